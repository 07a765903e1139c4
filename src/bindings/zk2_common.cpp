// zk2_numerics (IBinary, IEEE754) and zk2_basics (UOPzk2_FIELD_FORMAT).
#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_basics.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_numerics.hpp"

using vexakit::IBinary;
using vexakit::IEEE754;
using vexakit::IEEE754Ptr;
using vexakit::PyInt;

namespace {

nb::object raw_to_python(const IEEE754::Raw& raw) {
  if (auto* i = std::get_if<PyInt>(&raw)) return nb::cast(*i);
  if (auto* d = std::get_if<double>(&raw)) return nb::float_(*d);
  return nb::cast(std::get<IEEE754Ptr>(raw));
}

// Dispatch on the Python kind in the order the kit tests it: immediate, int, float, str.
IEEE754Ptr ieee754_from(nb::handle value) {
  if (nb::isinstance<IEEE754>(value)) return IEEE754::from_copy(nb::cast<IEEE754Ptr>(value));
  if (PyLong_Check(value.ptr())) return IEEE754::from_int(nb::cast<PyInt>(value));
  if (PyFloat_Check(value.ptr())) return IEEE754::from_real(PyFloat_AsDouble(value.ptr()));
  if (nb::isinstance<nb::str>(value)) return IEEE754::from_text(nb::cast<std::string>(value));
  IEEE754::refuse_kind(vexakit::bindings::py_repr_of(value));
}

bool same_value(const IBinary& self, nb::handle other) {
  if (!nb::isinstance<IBinary>(other)) return false;
  return self.equals(nb::cast<const IBinary&>(other));
}

}  // namespace

VEXAKIT_BINDING(zk2_numerics, 110) {
  nb::class_<IBinary>(m, "IBinary")
      .def(nb::init<PyInt, PyInt>(), nb::arg("dec_value").noconvert() = 0,
           nb::arg("bin_width").noconvert() = 32)
      .def(nb::init<std::string_view, PyInt>(), nb::arg("dec_value"),
           nb::arg("bin_width").noconvert() = 32)
      .def_rw("dec_value", &IBinary::dec_value)
      .def_rw("bin_width", &IBinary::bin_width)
      .def_prop_rw(
          "bin_value", [](const IBinary& b) { return b.bin_value(); },
          [](IBinary& b, nb::handle text) {
            if (!nb::isinstance<nb::str>(text))
              throw vexakit::TypeError("bin_value must be str, not " +
                                       nb::cast<std::string>(nb::type_name(text.type())));
            b.set_bin_value(nb::cast<std::string>(text));
          })
      .def_static("dec2bin", &IBinary::dec2bin, nb::arg("dec_value").noconvert(),
                  nb::arg("bin_width").noconvert() = 32)
      .def_static("bin2dec", &IBinary::bin2dec, nb::arg("bin_value"))
      .def("__int__", [](const IBinary& b) { return b.dec_value; })
      .def("__str__", &IBinary::str)
      .def("__repr__", &IBinary::repr)
      .def("__eq__", &same_value, nb::arg("other").none())
      .def("__ne__", [](const IBinary& b, nb::handle o) { return !same_value(b, o); },
           nb::arg("other").none());

  nb::class_<IEEE754, IBinary>(m, "IEEE754")
      .def(
          "__init__",
          [](IEEE754* self, nb::handle value) {
            IEEE754Ptr made = ieee754_from(value);
            new (self) IEEE754(made->dec_value, made->raw_value);
          },
          nb::arg("value"))
      .def_prop_rw(
          "raw_value", [](const IEEE754& v) { return raw_to_python(v.raw_value); },
          [](IEEE754& v, nb::handle value) {
            if (nb::isinstance<IEEE754>(value))
              v.raw_value = nb::cast<IEEE754Ptr>(value);
            else if (PyLong_Check(value.ptr()))
              v.raw_value = nb::cast<PyInt>(value);
            else if (PyFloat_Check(value.ptr()))
              v.raw_value = PyFloat_AsDouble(value.ptr());
            else
              throw vexakit::TypeError("raw_value must be IEEE754, int or float");
          })
      .def_prop_rw(
          "float_value", &IEEE754::float_value,
          [](IEEE754& v, nb::handle value) {
            if (PyLong_Check(value.ptr()))
              v.set_float_value(nb::cast<PyInt>(value));
            else if (PyFloat_Check(value.ptr()))
              v.set_float_value(PyFloat_AsDouble(value.ptr()));
            else
              throw vexakit::TypeError("float_value must be int or float");
          })
      .def_static(
          "float_to_ieee754",
          [](nb::handle x) -> uint32_t {
            if (PyLong_Check(x.ptr()))
              return IEEE754::float_to_ieee754(static_cast<double>(nb::cast<PyInt>(x)));
            if (PyFloat_Check(x.ptr())) return IEEE754::float_to_ieee754(PyFloat_AsDouble(x.ptr()));
            throw vexakit::TypeError("required argument is not a float");
          },
          nb::arg("x"))
      .def_static("ieee754_to_float", &IEEE754::ieee754_to_float, nb::arg("x").noconvert())
      .def("__neg__", &IEEE754::negate)
      .def("__repr__", &IEEE754::repr);
}

VEXAKIT_BINDING(zk2_basics, 110) {
  nb::dict table;
  for (const auto& f : vexakit::zk2::UOPzk2_FIELD_FORMAT) {
    nb::list widths;
    for (int w : f.widths) widths.append(w);
    table[nb::str(f.key.data(), f.key.size())] = widths;
  }
  m.attr("UOPzk2_FIELD_FORMAT") = table;
}
