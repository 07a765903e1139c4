// Shared by the FPGA bindings: the Operator enumeration as a Python enum.Enum made from
// the C++ table, and the checked conversion of register arguments.
#pragma once

#include <array>
#include <string>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/operator.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/register.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

inline constexpr const char* kFpgaRegisterModule = "vexakit.SNNCompiler.snn_compiler_FPGA.common.register";
inline constexpr const char* kFpgaOperatorModule = "vexakit.SNNCompiler.snn_compiler_FPGA.common.operator";
inline constexpr const char* kFpgaRegbankModule =
    "vexakit.SNNCompiler.snn_compiler_FPGA.common.proto_regbank";
inline constexpr const char* kFpgaUopModule = "vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop";
inline constexpr const char* kFpgaBuilderModule =
    "vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop_builder";

// The Python class Operator and its members by table position; set once when the
// extension is loaded and kept for the life of the interpreter.
struct FpgaOperatorEnum {
  static inline PyObject* cls = nullptr;
  static inline std::array<PyObject*, fpga::kOperators.size()> members{};

  static bool to_cpp(PyObject* obj, fpga::Operator& out) {
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i] && members[i] == obj) {
        out = static_cast<fpga::Operator>(i);
        return true;
      }
    return false;
  }
  static PyObject* to_python(fpga::Operator op) {
    PyObject* m = members[static_cast<size_t>(op)];
    Py_XINCREF(m);
    return m;
  }
};

// A register argument: an FPGA Register, or None where `none_ok` (no register).
inline fpga::RegPtr fpga_register_from(nb::handle h, const char* what, bool none_ok = true) {
  if (none_ok && h.is_none()) return nullptr;
  if (nb::isinstance<fpga::Register>(h)) return nb::cast<fpga::RegPtr>(h);
  refuse_kind(h, what, none_ok ? "a Register or None" : "a Register");
}

// A Python int (not a bool) that fits 64 bits.
inline int64_t strict_int(nb::handle h, const char* what) {
  if (!is_strict_int(h)) refuse_int_kind(h, what);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow) refuse_int_range(h, what, INT64_MIN, INT64_MAX);
  return v;
}

}  // namespace vexakit::bindings

namespace nanobind::detail {

template <>
struct type_caster<vexakit::fpga::Operator> {
  NB_TYPE_CASTER(vexakit::fpga::Operator, const_name("Operator"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    return ::vexakit::bindings::FpgaOperatorEnum::to_cpp(src.ptr(), value);
  }
  static handle from_cpp(vexakit::fpga::Operator op, rv_policy, cleanup_list*) noexcept {
    return ::vexakit::bindings::FpgaOperatorEnum::to_python(op);
  }
};

}  // namespace nanobind::detail
