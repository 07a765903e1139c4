// The zk2 code enumerations as Python sees them: string-valued enum.StrEnum classes,
// made from the C++ tables by the zk2_isa binding, with `dec_value` and `operand`. The
// casters below let every bound function take and return their members.
#pragma once

#include <array>
#include <string>

#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"

namespace vexakit::bindings {

// The Python class of enumeration E and its members by code; set once when the
// extension is loaded and kept for the life of the interpreter.
template <class E>
struct Zk2Enum {
  static constexpr size_t kCount = zk2::EnumTable<E>::kMembers.size();
  static inline PyObject* cls = nullptr;
  static inline std::array<PyObject*, kCount> members{};

  static bool is_member(PyObject* obj) { return cls && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(cls); }
  static bool to_cpp(PyObject* obj, E& out) {
    if (!is_member(obj)) return false;
    for (size_t i = 0; i < kCount; ++i)
      if (members[i] == obj) {
        out = static_cast<E>(i);
        return true;
      }
    return false;
  }
  static PyObject* to_python(E e) {
    PyObject* m = members[static_cast<size_t>(e)];
    Py_XINCREF(m);
    return m;
  }
};

// A member of E given from Python, or the TypeError "<what> 只能是 <E>, 而不是 <type>"
// (bind the argument as an nb::handle with .none(), so None reaches the check too).
template <class E>
E enum_arg(nb::handle h, std::string_view what) {
  E out;
  if (!Zk2Enum<E>::to_cpp(h.ptr(), out))
    throw TypeError(std::string(what) + " 只能是 " + std::string(zk2::EnumTable<E>::kName) +
                    ", 而不是 " + nb::cast<std::string>(nb::type_name(h.type())));
  return out;
}

}  // namespace vexakit::bindings

namespace nanobind::detail {

#define VEXAKIT_ZK2_ENUM_CASTER(E, text)                                               \
  template <>                                                                          \
  struct type_caster<E> {                                                              \
    NB_TYPE_CASTER(E, const_name(text))                                                \
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {                    \
      return ::vexakit::bindings::Zk2Enum<E>::to_cpp(src.ptr(), value);                \
    }                                                                                  \
    static handle from_cpp(E e, rv_policy, cleanup_list*) noexcept {                   \
      return ::vexakit::bindings::Zk2Enum<E>::to_python(e);                            \
    }                                                                                  \
  };

VEXAKIT_ZK2_ENUM_CASTER(vexakit::zk2::OPType, "OPType")
VEXAKIT_ZK2_ENUM_CASTER(vexakit::zk2::ALU_OPType, "ALU_OPType")
VEXAKIT_ZK2_ENUM_CASTER(vexakit::zk2::ALUOUT_OPType, "ALUOUT_OPType")
VEXAKIT_ZK2_ENUM_CASTER(vexakit::zk2::RS_OPType, "RS_OPType")
VEXAKIT_ZK2_ENUM_CASTER(vexakit::zk2::RD_OPType, "RD_OPType")

#undef VEXAKIT_ZK2_ENUM_CASTER

}  // namespace nanobind::detail
