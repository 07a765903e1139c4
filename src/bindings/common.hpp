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

#include <limits>
#include <optional>
#include <string>
#include <string_view>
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

// --- integer arguments ------------------------------------------------------------------
// Every integer that crosses the binding and sets a size, a width, a count, an index or a
// register number is read through these, so that no Python int wraps, truncates or shows
// a C++ library text. Use them on an nb::handle argument (bind it with .none() so that
// None reaches the check):
//   PyInt v      = int_arg(h, "bin_width");                 // any int of up to 128 bits
//   int64_t n    = int_arg_as<int64_t>(h, "index");         // the range of the C++ type
//   size_t count = size_arg(h, "steps", kMaxSteps);         // 0 to a bound of the caller
// A value of another kind is a TypeError "<what> must be an int, not <type>" (a bool is an
// int, as in Python; test is_strict_int first where it must not be); a value
// outside the range an OverflowError "<what> = <value> lies outside [<lo>, <hi>]".
// A parameter typed int64_t (or PyInt, past 128 bits) is refused by nanobind's overload
// resolution instead, with its own text: one that a user's value reaches is a handle.

// The value of a Python int, or nullopt when it needs more than 128 bits.
std::optional<PyInt> int_value(nb::handle h);
// The decimal text of a Python int of any size, as messages show it.
std::string int_text(nb::handle h);

// The TypeError "<what> must be <expected>, not <type>" of an argument of a wrong kind.
[[noreturn]] void refuse_kind(nb::handle h, std::string_view what, std::string_view expected);
[[noreturn]] void refuse_int_kind(nb::handle h, std::string_view what);
[[noreturn]] void refuse_int_range(nb::handle h, std::string_view what, PyInt lo, PyInt hi);

inline PyInt int_arg(nb::handle h, std::string_view what,
                     PyInt lo = std::numeric_limits<PyInt>::min(),
                     PyInt hi = std::numeric_limits<PyInt>::max()) {
  if (!PyLong_Check(h.ptr())) refuse_int_kind(h, what);
  auto v = int_value(h);
  if (!v || *v < lo || *v > hi) refuse_int_range(h, what, lo, hi);
  return *v;
}

template <class T>
T int_arg_as(nb::handle h, std::string_view what) {
  return static_cast<T>(int_arg(h, what, static_cast<PyInt>(std::numeric_limits<T>::min()),
                                static_cast<PyInt>(std::numeric_limits<T>::max())));
}

inline size_t size_arg(nb::handle h, std::string_view what, size_t max) {
  return static_cast<size_t>(int_arg(h, what, 0, static_cast<PyInt>(max)));
}

// An index word of a synapse image as the stores write it; ValueError for a value that is
// no 32-bit word.
uint32_t index_word_arg(int64_t word);

// --- texts the operating system takes ---------------------------------------------------
// A path or a word of a tool's command line, as bytes: from a Python text (or path object)
// by the file system's encoding, so that a path that is no UTF-8 (as os.fsdecode gives it)
// keeps its bytes, and back to a text the same way. The kit's paths are texts in Python;
// an argument typed std::string would refuse such a one in nanobind's own words.
struct OsText : std::string {
  OsText() = default;
  OsText(std::string s) : std::string(std::move(s)) {}  // NOLINT: a text as it is
};

// The texts as the core takes them, and back.
std::vector<std::string> os_texts(const std::vector<OsText>& texts);
std::vector<OsText> os_texts(const std::vector<std::string>& texts);

// Python's str of a message of the core's: its bytes that are no UTF-8 (a path's) kept as
// os.fsdecode keeps them.
nb::str message_text(std::string_view text);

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
    auto v = vexakit::bindings::int_value(src);
    if (!v) return false;
    value = *v;
    return true;
  }

  static handle from_cpp(vexakit::PyInt v, rv_policy, cleanup_list*) noexcept {
    if (v >= LLONG_MIN && v <= LLONG_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
    std::string text = vexakit::to_string(v);
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }
};

template <>
struct type_caster<vexakit::bindings::OsText> {
  NB_TYPE_CASTER(vexakit::bindings::OsText, const_name("str"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (!PyUnicode_Check(src.ptr()) && !PyObject_HasAttrString(src.ptr(), "__fspath__"))
      return false;
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(src.ptr(), &bytes)) {
      PyErr_Clear();
      return false;
    }
    value.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
  }

  static handle from_cpp(const vexakit::bindings::OsText& v, rv_policy, cleanup_list*) noexcept {
    return PyUnicode_DecodeFSDefaultAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};

}  // namespace nanobind::detail
