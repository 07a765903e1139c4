// A C++ enum class as Python sees it: an enum.StrEnum made once from the C++ table when
// the extension loads, with the read-only properties `dec_value` and `operand`. The class
// and its members are kept for the life of the interpreter; the caster macro lets bound
// functions take and return the members.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common.hpp"

namespace vexakit::bindings {

template <class E, size_t N>
struct StrEnumClass {
  static inline PyObject* cls = nullptr;
  static inline std::array<PyObject*, N> members{};

  static bool to_cpp(PyObject* obj, E& out) {
    if (!cls || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(cls)) return false;
    for (size_t i = 0; i < N; ++i)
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

  // `entries` holds (member name, member value) in enumerator order.
  template <class Dec, class Operand>
  static void make(nb::module_& m, std::string_view class_name, const char* module,
                   const std::array<std::pair<std::string_view, std::string_view>, N>& entries, Dec dec,
                   Operand operand) {
    nb::list items;
    for (const auto& [name, value] : entries)
      items.append(nb::make_tuple(nb::str(name.data(), name.size()), nb::str(value.data(), value.size())));
    const nb::str name(class_name.data(), class_name.size());
    nb::object made = nb::module_::import_("enum").attr("StrEnum")(
        name, items, nb::arg("module") = module, nb::arg("qualname") = name);
    cls = made.inc_ref().ptr();
    for (size_t i = 0; i < N; ++i)
      members[i] = nb::getattr(made, nb::str(entries[i].first.data(), entries[i].first.size())).inc_ref().ptr();
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(made, "dec_value", property(nb::cpp_function([dec](E e) { return dec(e); })));
    nb::setattr(made, "operand", property(nb::cpp_function([operand](E e) { return operand(e); })));
    m.attr(name) = made;
  }
};

}  // namespace vexakit::bindings

#define VEXAKIT_STR_ENUM_CASTER(E, text, Holder)                                       \
  namespace nanobind::detail {                                                         \
  template <>                                                                          \
  struct type_caster<E> {                                                              \
    NB_TYPE_CASTER(E, const_name(text))                                                \
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {                    \
      return Holder::to_cpp(src.ptr(), value);                                         \
    }                                                                                  \
    static handle from_cpp(E e, rv_policy, cleanup_list*) noexcept {                   \
      return Holder::to_python(e);                                                     \
    }                                                                                  \
  };                                                                                   \
  }
