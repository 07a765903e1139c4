// The view classes of views.hpp, as Python sees them: a mutable sequence and a mutable
// mapping that read and write the C++ container behind them.
#include "bindings/views.hpp"

#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

// Builds Python's sequence and mapping behaviour from the closures that a ListView or MapView
// carries. Single items are read and written through the closures directly, while slices,
// comparison, repr and list iteration work on a plain copy from as_list or as_dict. The closures
// reach into C++ data of the owner, so the owner is checked before one is called. When the
// collector breaks the cycle of owner and view, view_clear sets the owner to None, and a later use
// of the view ends here in ReferenceError instead of touching that data.
void OwnerRef::check() const {
  if (!owner.is_valid() || owner.is_none()) {
    PyErr_SetString(PyExc_ReferenceError, "the object this view belongs to no longer exists");
    throw nb::python_error();
  }
}

namespace {

// Cycle collection: a view and its owner refer to each other.
template <class View>
int view_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which the collector must be told of
  // too.
  Py_VISIT(Py_TYPE(self));
  // The collector can reach an object whose C++ part is not constructed yet; there is no OwnerRef
  // to read in it then.
  if (!nb::inst_ready(self)) return 0;
  const OwnerRef& ref = nb::inst_ptr<View>(self)->owner;
  Py_VISIT(ref.owner.ptr());
  // Py_VISIT skips a null pointer, so a view that never set `keep` needs no test.
  Py_VISIT(ref.keep.ptr());
  return 0;
}

template <class View>
int view_clear(PyObject* self) {
  OwnerRef& ref = nb::inst_ptr<View>(self)->owner;
  // None, and not a null handle, marks the view as cleared; check() accepts neither. The closures
  // stay in place but are no longer reached.
  ref.owner = nb::none();
  ref.keep = nb::none();
  return 0;
}

template <class View>
PyType_Slot view_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&view_traverse<View>)},
                            {Py_tp_clear, reinterpret_cast<void*>(&view_clear<View>)},
                            {0, nullptr}};

// Turns a Python index into a container position. With 5 items, -1 becomes 4, while 5 and -6 raise
// IndexError. With `insert` set the index is clamped as list.insert does it: 9 becomes 5, the end,
// and -9 becomes 0.
size_t position(const ListView& v, nb::handle index, bool insert = false) {
  v.owner.check();
  const auto n = static_cast<PyInt>(v.size());
  PyInt i = int_arg(index, "index");
  if (i < 0) i += n;
  if (insert) return static_cast<size_t>(i < 0 ? 0 : i > n ? n : i);
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return static_cast<size_t>(i);
}

// Copies the items as they stand now. A loop over the view runs on such a copy, so items added or
// removed inside the loop do not disturb it.
nb::list as_list(const ListView& v) {
  v.owner.check();
  nb::list out;
  for (size_t i = 0; i < v.size(); ++i) out.append(v.get(i));
  return out;
}

// A dict keeps insertion order, so the copy has the order of keys(), and so do the values() and
// items() taken from it.
nb::dict as_dict(const MapView& v) {
  v.owner.check();
  nb::dict out;
  for (nb::handle key : v.keys()) out[key] = v.get(key);
  return out;
}

void bind_list_view(nb::module_& m) {
  nb::class_<ListView> cls(m, "ListView", nb::type_slots(view_slots<ListView>));
  cls.def("__len__", [](const ListView& v) { v.owner.check(); return v.size(); })
      .def("__getitem__",
           [](const ListView& v, nb::handle key) -> nb::object {
             // A slice gives a plain list, with bounds and step worked out by Python itself.
             // Assigning to an item of that list does not reach the container.
             if (PySlice_Check(key.ptr())) return as_list(v).attr("__getitem__")(key);
             return v.get(position(v, key));
           },
           nb::arg("index").none())
      .def("__setitem__", [](ListView& v, nb::handle key, nb::handle value) { v.set(position(v, key), value); },
           nb::arg("index").none(), nb::arg("value").none())
      .def("__delitem__", [](ListView& v, nb::handle key) { v.erase(position(v, key)); }, nb::arg("index").none())
      .def("insert", [](ListView& v, nb::handle key, nb::handle value) { v.insert(position(v, key, true), value); },
           nb::arg("index").none(), nb::arg("value").none())
      .def("append", [](ListView& v, nb::handle value) { v.owner.check(); v.insert(v.size(), value); },
           nb::arg("value").none())
      .def("extend",
           [](ListView& v, nb::handle values) {
             v.owner.check();
             nb::list items = nb::list(values);  // all converted before any is added
             // size() is asked again on each turn, so that a value lands behind the one just
             // added.
             for (nb::handle value : items) v.insert(v.size(), value);
           },
           nb::arg("values").none())
      .def("pop",
           [](ListView& v, nb::handle key) {
             // None stands for -1, the last item. On an empty view -1 + 0 is still negative, so
             // position() raises IndexError.
             const size_t i = position(v, key.is_none() ? nb::int_(-1) : nb::borrow(key));
             // Read before the erase, which moves the later items down and would leave another one
             // at i.
             nb::object out = v.get(i);
             v.erase(i);
             return out;
           },
           nb::arg("index").none() = nb::none())
      .def("clear", [](ListView& v) { v.owner.check(); while (v.size()) v.erase(v.size() - 1); })
      .def("__iter__", [](const ListView& v) { return nb::iter(as_list(v)); })
      .def("__contains__", [](const ListView& v, nb::handle x) {
             // The result is 1, 0 or -1; -1 means that comparing an item raised, and that
             // exception is passed on.
             const int found = PySequence_Contains(as_list(v).ptr(), x.ptr());
             if (found < 0) throw nb::python_error();
             return found == 1;
           },
           nb::arg("value").none())
      .def("__eq__", [](const ListView& v, nb::handle other) {
             // Compared as a Python list would be: equal to a list or view with equal items, but
             // not to a tuple of them.
             nb::object mine = as_list(v);
             if (nb::isinstance<ListView>(other)) return mine.equal(as_list(nb::cast<const ListView&>(other)));
             return mine.equal(other);
           }, nb::arg("other").none())
      .def("__repr__", [](const ListView& v) { return nb::repr(as_list(v)); });
  // The view can change and compares by content, so like a list it cannot be hashed or used as a
  // dict key.
  cls.attr("__hash__") = nb::none();
  // Registration makes isinstance(view, MutableSequence) true but adds no methods; reverse or
  // remove, for instance, would have to be defined above.
  nb::module_::import_("collections.abc").attr("MutableSequence").attr("register")(cls);
}

void bind_map_view(nb::module_& m) {
  nb::class_<MapView> cls(m, "MapView", nb::type_slots(view_slots<MapView>));
  cls.def("__len__", [](const MapView& v) { v.owner.check(); return nb::len(v.keys()); })
      .def("__getitem__", [](const MapView& v, nb::handle key) { v.owner.check(); return v.get(key); },
           nb::arg("key").none())
      .def("__setitem__",
           [](MapView& v, nb::handle key, nb::handle value) { v.owner.check(); v.set(key, value); },
           nb::arg("key").none(), nb::arg("value").none())
      .def("__delitem__",
           [](MapView&, nb::handle) { throw TypeError("the entries of this mapping cannot be deleted, only replaced"); },
           nb::arg("key").none())
      .def("__contains__", [](const MapView& v, nb::handle key) { v.owner.check(); return v.contains(key); },
           nb::arg("key").none())
      .def("__iter__", [](const MapView& v) { v.owner.check(); return nb::iter(v.keys()); })
      .def("keys", [](const MapView& v) { v.owner.check(); return v.keys(); })
      .def("values", [](const MapView& v) { return as_dict(v).attr("values")(); })
      .def("items", [](const MapView& v) { return as_dict(v).attr("items")(); })
      .def("get",
           [](const MapView& v, nb::handle key, nb::handle fallback) -> nb::object {
             v.owner.check();
             // Asking contains first avoids the KeyError of get. The fallback arrives as a
             // borrowed handle, so it needs a reference of its own to be returned.
             return v.contains(key) ? v.get(key) : nb::borrow(fallback);
           },
           nb::arg("key").none(), nb::arg("default").none() = nb::none())
      .def("__eq__", [](const MapView& v, nb::handle other) {
             // Dict comparison ignores order: two views with the same entries in different order
             // are equal.
             nb::object mine = as_dict(v);
             if (nb::isinstance<MapView>(other)) return mine.equal(as_dict(nb::cast<const MapView&>(other)));
             return mine.equal(other);
           }, nb::arg("other").none())
      .def("__repr__", [](const MapView& v) { return nb::repr(as_dict(v)); });
  cls.attr("__hash__") = nb::none();
  // register() does not check the methods of the class, so the refusing __delitem__ does not stand
  // in its way.
  nb::module_::import_("collections.abc").attr("MutableMapping").attr("register")(cls);
}

}  // namespace
}  // namespace vexakit::bindings

// Bound before every area that hands out a view.
VEXAKIT_BINDING(support, 105) {
  vexakit::bindings::bind_list_view(m);
  vexakit::bindings::bind_map_view(m);
}
