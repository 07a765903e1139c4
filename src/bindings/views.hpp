// Python views of containers that a bound object keeps and its C++ side goes on working
// with (the statement list of a program, the tables of a compiler). Every read and write
// of a view goes to the container itself, so what a script changes through it is what the
// C++ side sees next; and the owner hands out one view object for the life of the owner.
//
// How to use, in a binding file:
//   nb::object v = cached_view(owner_handle, "_view_name", [&] {
//     return list_view<T>(owner_handle, [p] () -> std::vector<T>& { return p->items; },
//                         to_cpp, to_python);
//   });
// The owner's class must be bound with nb::dynamic_attr(): the view is kept in its
// __dict__. The view keeps its owner alive in turn (a script may hold the view alone), and
// both view classes take part in Python's cycle collection, so the pair is freed together.
// A closure of a view refers to C++ data of the owner only (never to a Python object, whose
// reference the collector could not see); a Python object a view needs goes in `keep`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bindings/common.hpp"

namespace vexakit::bindings {

// The object's view under `slot`, made by `make` on the first read.
template <class Make>
nb::object cached_view(nb::handle owner, const char* slot, Make make) {
  nb::object dict = nb::steal(PyObject_GenericGetDict(owner.ptr(), nullptr));
  if (!dict.is_valid()) throw nb::python_error();
  if (PyObject* v = PyDict_GetItemString(dict.ptr(), slot)) return nb::borrow(v);
  nb::object view = make();
  if (PyDict_SetItemString(dict.ptr(), slot, view.ptr()) != 0) throw nb::python_error();
  return view;
}

// What a view holds of Python: its owner, and any object of its own (`keep`).
struct OwnerRef {
  explicit OwnerRef(nb::handle owner) : owner(nb::borrow(owner)) {}
  nb::object owner;
  nb::object keep;
  void check() const;  // ReferenceError once the collector has cleared the view
};

// A sequence view: positions as Python lists take them (negative from the end).
struct ListView {
  OwnerRef owner;
  std::function<size_t()> size;
  std::function<nb::object(size_t)> get;
  std::function<void(size_t, nb::handle)> set;
  std::function<void(size_t, nb::handle)> insert;
  std::function<void(size_t)> erase;
};

// A mapping view: keys in the container's order.
struct MapView {
  OwnerRef owner;
  std::function<nb::list()> keys;
  std::function<nb::object(nb::handle)> get;  // KeyError when absent
  std::function<void(nb::handle, nb::handle)> set;
  std::function<bool(nb::handle)> contains;
};

template <class T, class Get, class ToCpp>
nb::object list_view(nb::handle owner, Get items, ToCpp to_cpp) {
  ListView v{OwnerRef(owner), nullptr, nullptr, nullptr, nullptr, nullptr};
  v.size = [items] { return items().size(); };
  v.get = [items](size_t i) { return nb::cast(items()[i]); };
  v.set = [items, to_cpp](size_t i, nb::handle h) { items()[i] = to_cpp(h); };
  v.insert = [items, to_cpp](size_t i, nb::handle h) {
    auto& list = items();
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), to_cpp(h));
  };
  v.erase = [items](size_t i) {
    auto& list = items();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  };
  return nb::cast(std::move(v));
}

}  // namespace vexakit::bindings
