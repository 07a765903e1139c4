// Number texts and logging, exposed so that tests compare them with Python itself.
#include "bindings/common.hpp"
#include "vexakit/support/bitword.hpp"
#include "vexakit/support/logging.hpp"

// Exposes the C++ text formatters and the log and print outputs as plain module functions, with no
// state of its own.
VEXAKIT_BINDING(support, 100) {
  using namespace vexakit;
  m.def("py_repr", &py_repr, nb::arg("x"));
  m.def("py_str_float32", &py_str_float32, nb::arg("x"));
  m.def("py_format_fixed", &py_format_fixed, nb::arg("x"), nb::arg("digits"));
  m.def("py_format_general", &py_format_general, nb::arg("x"), nb::arg("precision"));
  m.def("py_quote", &py_quote, nb::arg("s"));
  m.def(
      "numpy_int_array_text",
      [](const std::vector<int64_t>& values) { return numpy_int_array_text(values); },
      nb::arg("values"));
  // The text goes in as an argument of the fixed format "{}", so braces in it are not read as
  // placeholders.
  m.def("log_info", [](std::string_view s) { log::info("{}", s); });
  m.def("print_text", [](std::string_view s) { out::print(s); });
}
