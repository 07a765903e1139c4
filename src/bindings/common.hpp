// Shared by every binding file: the registration macro, the Python-int caster for
// PyInt, and helpers that give Python's own printable forms.
//
// Each binding area registers itself with VEXAKIT_BINDING(submodule, order); the
// extension calls them by ascending order, each with the submodule vexakit._core.<name>.
// Orders: 100 support and zk2 common, 200 zk2 isa, 300 zk2 statements, 400 zk2 compiler,
// 500 zk2 generators and drivers, 600 network extraction, 700 mapping, 800 zk1/FPGA,
// 900 graph path. A base class must be bound before the classes derived from it.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "vexakit/support/numtext.hpp"

namespace nb = nanobind;

namespace vexakit::bindings {

using BindFn = void (*)(nb::module_&);
struct Registration {
  int order;
  const char* name;
  BindFn fn;
};
std::vector<Registration>& registry();
struct Registrar {
  Registrar(int order, const char* name, BindFn fn) { registry().push_back({order, name, fn}); }
};

// repr() of any Python object, as the kit's messages show values of foreign kinds.
inline std::string py_repr_of(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

}  // namespace vexakit::bindings

#define VEXAKIT_BINDING(name, order)                                                   \
  static void vexakit_bind_##name(nb::module_&);                                       \
  static ::vexakit::bindings::Registrar vexakit_registrar_##name(order, #name,         \
                                                                  vexakit_bind_##name); \
  static void vexakit_bind_##name(nb::module_& m)

namespace nanobind::detail {

// Python int <-> 128-bit integer, never from a float (integers are raw patterns in the
// kit, reals are converted: the two must not mix across the binding).
template <>
struct type_caster<vexakit::PyInt> {
  NB_TYPE_CASTER(vexakit::PyInt, const_name("int"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (!PyLong_Check(src.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value = v;
      return true;
    }
    PyObject* text = PyObject_Str(src.ptr());
    if (!text) {
      PyErr_Clear();
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    bool ok = false;
    try {
      if (auto parsed = vexakit::parse_decimal(std::string_view(s, static_cast<size_t>(n)))) {
        value = *parsed;
        ok = true;
      }
    } catch (...) {
    }
    Py_DECREF(text);
    return ok;
  }

  static handle from_cpp(vexakit::PyInt v, rv_policy, cleanup_list*) noexcept {
    if (v >= LLONG_MIN && v <= LLONG_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
    std::string text = vexakit::to_string(v);
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }
};

}  // namespace nanobind::detail
