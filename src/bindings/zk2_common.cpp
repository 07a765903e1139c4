// zk2_numerics (IBinary, IEEE754) and zk2_basics (UOPzk2_FIELD_FORMAT).
#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_basics.hpp"
#include "vexakit/SNNCompiler/common/numerics.hpp"

using vexakit::IBinary;
using vexakit::IEEE754;
using vexakit::IEEE754Ptr;
using vexakit::PyInt;

namespace {

using namespace vexakit::bindings;

// The kind that is stored decides the kind Python gets: an int, a float, or the IEEE754 object
// itself. std::get on the last line would throw for any other alternative.
nb::object raw_to_python(const IEEE754::Raw& raw) {
  if (auto* i = std::get_if<PyInt>(&raw)) return nb::cast(*i);
  if (auto* d = std::get_if<double>(&raw)) return nb::float_(*d);
  return nb::cast(std::get<IEEE754Ptr>(raw));
}

// An integer value that is checked against a width: one that does not fit the kit's
// 128 bits is still refused with the message of the check it fails (it is negative, or
// at least 2**127 and so too wide for any width up to 127).
PyInt value_for_width(nb::handle value, std::string_view label, PyInt width) {
  // Kinds other than int are refused first, since int_value and int_text below are meant for
  // Python ints.
  if (!PyLong_Check(value.ptr())) refuse_int_kind(value, label);
  // The usual way out. The value is returned without being compared with width, and what follows
  // deals with ints that have no 128-bit form.
  if (auto v = int_value(value)) return *v;
  const std::string text = int_text(value);
  // The sign is read off the decimal text, as there is no C++ integer to compare with zero.
  if (text.front() == '-')
    throw vexakit::TypeError("dec_value 必须是正数 (" + std::string(label) + " = " + text + ")");
  // A width of 127 holds values up to 2**127 - 1, just below the smallest positive value that can
  // get here. From width 128 on such a value might fit, so the message about the width would no
  // longer be certain and the range refusal below is used.
  if (width >= 0 && width < 128) {
    // dec2bin passes the label "dec_value" and the constructor "self.dec_value", so the label also
    // settles how the width is spelt in the message.
    const std::string width_label = label == "dec_value" ? "bin_width" : "self.bin_width";
    throw vexakit::ValueError(std::string(label) + " = " + text + " 太大. 位宽 " + width_label +
                              " = " + vexakit::to_string(width) + " 不够");
  }
  // Reached by a positive value with a negative width or one of 128 and more. The helper has to
  // throw, because no value is returned after it.
  refuse_int_range(value, label, std::numeric_limits<PyInt>::min(), std::numeric_limits<PyInt>::max());
}

// Python converts an int to a real exactly or raises OverflowError; so does this.
double int_as_real(nb::handle value) {
  const double d = PyLong_AsDouble(value.ptr());
  // -1.0 is also the proper result for the int -1, so the pending Python error is what tells a
  // failure apart. It is passed on as it stands.
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

IEEE754Ptr ieee754_from_int(nb::handle value) {
  // An int without a 128-bit form goes on as text. A negative one gets the message about the sign.
  // A positive one is at least 2**127 and cannot fit in 32 bits, so the width message holds
  // without a comparison.
  if (auto v = int_value(value)) return IEEE754::from_int(*v);
  const std::string text = int_text(value);
  if (text.front() == '-') throw vexakit::ValueError("value = " + text + " 不是正数");
  throw vexakit::ValueError("self.dec_value = " + text + " 太大. 位宽 self.bin_width = 32 不够");
}

// Dispatch on the Python kind in the order the kit tests it: immediate, int, float, str.
IEEE754Ptr ieee754_from(nb::handle value) {
  if (nb::isinstance<IEEE754>(value)) return IEEE754::from_copy(nb::cast<IEEE754Ptr>(value));
  // Python's bool is a subclass of int, so True and False take this branch as well.
  if (PyLong_Check(value.ptr())) return ieee754_from_int(value);
  if (PyFloat_Check(value.ptr())) return IEEE754::from_real(PyFloat_AsDouble(value.ptr()));
  if (nb::isinstance<nb::str>(value)) return IEEE754::from_text(nb::cast<std::string>(value));
  // Must throw, because the function has nothing to return for other kinds.
  IEEE754::refuse_kind(py_repr_of(value));
}

std::string text_arg(nb::handle h, std::string_view what) {
  if (!nb::isinstance<nb::str>(h))
    refuse_kind(h, what, "a str");
  return nb::cast<std::string>(h);
}

bool same_value(const IBinary& self, nb::handle other) {
  // Another type compares as unequal instead of raising, so IBinary(3) == 3 is False. IEEE754 is
  // bound as a subclass of IBinary and passes this test.
  if (!nb::isinstance<IBinary>(other)) return false;
  return self.equals(nb::cast<const IBinary&>(other));
}

}  // namespace

VEXAKIT_BINDING(zk2_numerics, 110) {
  // The constructor and setter arguments are handles with .none(), so that None and wrong types
  // reach the checks above and get their messages instead of nanobind's.
  nb::class_<IBinary>(m, "IBinary")
      .def(
          "__init__",
          [](IBinary* self, nb::handle dec_value, nb::handle bin_width) {
            // The width is converted first because value_for_width needs it to word a refusal.
            // When both arguments are bad, the width is therefore the one reported.
            const PyInt width = int_arg(bin_width, "bin_width");
            // A str goes to the constructor that reads text. Anything else has to be an int.
            if (nb::isinstance<nb::str>(dec_value))
              new (self) IBinary(nb::cast<std::string>(dec_value), width);
            else
              new (self) IBinary(value_for_width(dec_value, "self.dec_value", width), width);
          },
          nb::arg("dec_value").none() = 0, nb::arg("bin_width").none() = 32)
      .def_prop_rw(
          "dec_value", [](const IBinary& b) { return b.dec_value; },
          [](IBinary& b, nb::handle v) { b.dec_value = int_arg(v, "dec_value"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "bin_width", [](const IBinary& b) { return b.bin_width; },
          [](IBinary& b, nb::handle v) { b.bin_width = int_arg(v, "bin_width"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "bin_value", [](const IBinary& b) { return b.bin_value(); },
          [](IBinary& b, nb::handle text) { b.set_bin_value(text_arg(text, "bin_value")); },
          nb::for_setter(nb::arg("value").none()))
      .def_static(
          "dec2bin",
          [](nb::handle dec_value, nb::handle bin_width) {
            const PyInt width = int_arg(bin_width, "bin_width");
            return IBinary::dec2bin(value_for_width(dec_value, "dec_value", width), width);
          },
          nb::arg("dec_value").none(), nb::arg("bin_width").none() = 32)
      .def_static(
          "bin2dec", [](nb::handle text) { return IBinary::bin2dec(text_arg(text, "bin_value")); },
          nb::arg("bin_value").none())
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
            // The dispatcher returns a finished object of its own, while self is raw storage that
            // must be built in place, so the two values are copied over from it.
            IEEE754Ptr made = ieee754_from(value);
            new (self) IEEE754(made->dec_value, made->raw_value);
          },
          nb::arg("value").none())
      .def_prop_rw(
          "raw_value", [](const IEEE754& v) { return raw_to_python(v.raw_value); },
          [](IEEE754& v, nb::handle value) {
            // An IEEE754 is stored by pointer, so raw_value then refers to the caller's object and
            // not to a copy. The setter changes raw_value alone and does not work out dec_value
            // anew.
            if (nb::isinstance<IEEE754>(value))
              v.raw_value = nb::cast<IEEE754Ptr>(value);
            else if (PyLong_Check(value.ptr()))
              v.raw_value = int_arg(value, "raw_value");
            else if (PyFloat_Check(value.ptr()))
              v.raw_value = PyFloat_AsDouble(value.ptr());
            else
              throw vexakit::TypeError("raw_value must be IEEE754, int or float");
          },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "float_value", &IEEE754::float_value,
          [](IEEE754& v, nb::handle value) {
            // An int that fits is handed over exactly, without a detour through double that could
            // round it: 2**53 + 1 would turn into 2**53.
            if (PyLong_Check(value.ptr())) {
              auto exact = int_value(value);
              if (exact) v.set_float_value(*exact);
              else v.set_float_value(int_as_real(value));  // too large for binary32 anyway
            } else if (PyFloat_Check(value.ptr())) {
              v.set_float_value(PyFloat_AsDouble(value.ptr()));
            } else {
              throw vexakit::TypeError("float_value must be int or float");
            }
          },
          nb::for_setter(nb::arg("value").none()))
      .def_static(
          "float_to_ieee754",
          [](nb::handle x) -> uint32_t {
            if (PyLong_Check(x.ptr())) return IEEE754::float_to_ieee754(int_as_real(x));
            if (PyFloat_Check(x.ptr())) return IEEE754::float_to_ieee754(PyFloat_AsDouble(x.ptr()));
            throw vexakit::TypeError("required argument is not a float");
          },
          nb::arg("x").none())
      .def_static(
          "ieee754_to_float",
          [](nb::handle x) { return IEEE754::ieee754_to_float(int_arg(x, "x", 0, 0xFFFFFFFF)); },
          nb::arg("x").none())
      .def("__neg__", &IEEE754::negate)
      .def("__repr__", &IEEE754::repr);
}

VEXAKIT_BINDING(zk2_basics, 110) {
  // The table is copied into a plain dict of lists when the module is set up, so changing it from
  // Python leaves the C++ table as it was.
  nb::dict table;
  for (const auto& f : vexakit::zk2::UOPzk2_FIELD_FORMAT) {
    nb::list widths;
    for (int w : f.widths) widths.append(w);
    // The length is passed with the pointer, so the key need not end in a zero byte.
    table[nb::str(f.key.data(), f.key.size())] = widths;
  }
  m.attr("UOPzk2_FIELD_FORMAT") = table;
}
