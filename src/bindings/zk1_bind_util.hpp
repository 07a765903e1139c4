// Conversions shared by the zk1 bindings: operand values between Python and C++.
#pragma once

#include <string>
#include <vector>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/zk1_enums.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

// A Python int as the kit's 128-bit integer; wider ones are refused, never truncated.
inline PyInt int_from(nb::handle h) {
  PyInt out;
  if (!nb::try_cast<PyInt>(h, out)) throw OverflowError("int too large to convert");
  return out;
}

// An operand value of an operand field; anything else is the field's type error.
inline zk1::FieldValue field_value_from(nb::handle h) {
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  if (auto member = Zk1IntEnums::to_cpp(h.ptr())) return *member;
  if (PyLong_Check(h.ptr())) return int_from(h);
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  if (nb::isinstance<zk1::Registerzk1>(h)) return nb::cast<zk1::RegPtr>(h);
  throw TypeError("field = " + py_repr_of(h) + " (" + nb::cast<std::string>(nb::type_name(h.type())) +
                  ") 类型不对, 只能是 str, int, float, IEEE754 或者 Registerzk1");
}

inline std::vector<zk1::FieldValue> field_values_from(nb::handle list) {
  std::vector<zk1::FieldValue> out;
  for (nb::handle item : list) out.push_back(field_value_from(item));
  return out;
}

inline nb::object field_value_to_python(const zk1::FieldValue& v) {
  if (auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) return nb::str(s->c_str(), s->size());
  return std::visit([](const auto& x) -> nb::object { return nb::cast(x); }, v);
}

}  // namespace vexakit::bindings
