// Small helpers the binding areas of every generation share.
#pragma once

#include <string>
#include <string_view>

#include "bindings/common.hpp"

namespace vexakit::bindings {

// Classes report the public module that re-exports them, so that their printable type
// names read as users import them.
inline void set_public_module(nb::handle cls, const char* module) {
  nb::setattr(cls, "__module__", nb::str(module));
}

// Python's own KeyError carrying an integer key (not its text).
[[noreturn]] inline void raise_int_key_error(long long key) {
  nb::object k = nb::int_(key);
  PyErr_SetObject(PyExc_KeyError, k.ptr());
  throw nb::python_error();
}

// repr(type(value)): "<class 'str'>".
inline std::string py_type_repr(nb::handle value) {
  return nb::cast<std::string>(nb::repr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))));
}

// A dict whose entries are also attributes (vexakit.attrdict.AttrDict).
inline nb::object attr_dict(nb::dict entries) {
  return nb::module_::import_("vexakit.attrdict").attr("AttrDict")(entries);
}

inline bool is_strict_int(nb::handle h) { return PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr()); }

}  // namespace vexakit::bindings
