// The zk1 enumerations as Python sees them: CTRL_LEVEL, CTRL_PULSE and REG_INDEX as
// integer enumerations (vexakit.named_intenum.NamedIntEnum), OPType and OPCode as string
// enumerations with `dec_value` and `operand`. The classes are made once by the
// zk1_numerics and zk1_isa bindings; the casters below let every bound function take and
// return their members.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "bindings/common.hpp"
#include "bindings/str_enum.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_isa.hpp"

namespace vexakit::bindings {

inline constexpr const char* kZk1NumericsModule = "vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics";
inline constexpr const char* kZk1RegfileModule = "vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile";
inline constexpr const char* kZk1IsaModule = "vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_isa";

// The integer enumerations: class and members by position, kept for the interpreter's life.
struct Zk1IntEnums {
  static inline std::array<PyObject*, 3> cls{};
  static inline std::array<std::vector<PyObject*>, 3> members{};

  static std::optional<zk1::IntEnumMember> to_cpp(PyObject* obj) {
    for (size_t k = 0; k < cls.size(); ++k) {
      if (!cls[k] || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(cls[k])) continue;
      for (size_t i = 0; i < members[k].size(); ++i)
        if (members[k][i] == obj) return zk1::IntEnumMember{static_cast<zk1::IntEnumKind>(k), static_cast<uint8_t>(i)};
    }
    return std::nullopt;
  }
  static PyObject* to_python(zk1::IntEnumMember m) {
    PyObject* obj = members[static_cast<size_t>(m.kind)][m.pos];
    Py_XINCREF(obj);
    return obj;
  }
};

// OPType and OPCode.
template <class E>
using Zk1CodeEnum = StrEnumClass<E, zk1::CodeTable<E>::kMembers.size()>;

}  // namespace vexakit::bindings

namespace nanobind::detail {

template <>
struct type_caster<vexakit::zk1::IntEnumMember> {
  NB_TYPE_CASTER(vexakit::zk1::IntEnumMember, const_name("IntEnum"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    auto m = ::vexakit::bindings::Zk1IntEnums::to_cpp(src.ptr());
    if (!m) return false;
    value = *m;
    return true;
  }
  static handle from_cpp(vexakit::zk1::IntEnumMember m, rv_policy, cleanup_list*) noexcept {
    return ::vexakit::bindings::Zk1IntEnums::to_python(m);
  }
};

}  // namespace nanobind::detail

VEXAKIT_STR_ENUM_CASTER(vexakit::zk1::OPType, "OPType", vexakit::bindings::Zk1CodeEnum<vexakit::zk1::OPType>)
VEXAKIT_STR_ENUM_CASTER(vexakit::zk1::OPCode, "OPCode", vexakit::bindings::Zk1CodeEnum<vexakit::zk1::OPCode>)
