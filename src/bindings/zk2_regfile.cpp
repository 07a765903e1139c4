// zk2_regfile: RegisterBase, Registerzk2, RegisterCollection (and the user set they hold).
#include "bindings/register_bind.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"

using namespace vexakit;
using namespace vexakit::bindings;
using vexakit::zk2::RegisterCollection;
using vexakit::zk2::Registerzk2;
using vexakit::zk2::RegPtr;

namespace {

constexpr const char* kRegfileModule = "vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile";

// A user number to store: an int that fits 64 bits.
int64_t user_of(nb::handle v) {
  if (!PyLong_Check(v.ptr())) refuse_int_kind(v, "an entry of used_by");
  return int_arg_as<int64_t>(v, "an entry of used_by");
}

// The user number a value could be found under; nullopt for anything no set holds.
std::optional<int64_t> held_user(nb::handle v) {
  // A lookup is not an error for a value of the wrong type: asking whether "a" is in the set is
  // answered with False, whereas `user_of` is for storing and refuses such a value.
  if (!PyLong_Check(v.ptr())) return std::nullopt;
  auto k = int_value(v);
  // The range is checked before narrowing. Otherwise a wide value could wrap in the cast: 2**64 +
  // 5 would become 5 and match user 5.
  if (!k || *k < INT64_MIN || *k > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*k);
}

// The result is independent of the register, so the Python operations below can work on it without
// touching the C++ set.
nb::set as_python_set(const UserSet& s) {
  nb::set out;
  for (int64_t v : s) out.add(nb::int_(v));
  return out;
}

// The user set answers every set operation as Python's set does: the operators and the
// named methods give new Python sets; the in-place forms change the register's own set,
// which stays shared with the C++ side.
void bind_set_operations(nb::class_<UserSet>& users) {
  for (const char* op : {"__or__", "__and__", "__sub__", "__xor__", "__ror__", "__rand__", "__rsub__",
                         "__rxor__", "__le__", "__lt__", "__ge__", "__gt__", "union", "intersection",
                         "difference", "symmetric_difference", "issubset", "issuperset", "isdisjoint"}) {
    // The work is done by Python's own set method on a copy. An operator that cannot handle its
    // operand returns NotImplemented, which is passed on so that Python can try the other side.
    // Named methods take several arguments, so `union(a, b)` works through the same lambda.
    users.def(op, [op](const UserSet& s, nb::args args) { return as_python_set(s).attr(op)(*args); });
  }
  for (auto [op, set_op] : {std::pair{"__ior__", "__or__"}, {"__iand__", "__and__"}, {"__isub__", "__sub__"},
                            {"__ixor__", "__xor__"}}) {
    users.def(op, [set_op = set_op](nb::handle self, nb::handle other) -> nb::object {
      // The result is computed apart from the register's set, which is still unchanged if the
      // operation raises.
      nb::object result = as_python_set(nb::cast<const UserSet&>(self)).attr(set_op)(other);
      // For `s |= [1]` Python's set gives NotImplemented, since a list is no set. Returning it
      // here leaves the register's set alone and lets Python raise its usual TypeError.
      if (result.is(nb::handle(Py_NotImplemented))) return result;
      // Assigns into the existing object and does not replace it, so {1, 2} with `|= {3}` becomes
      // {1, 2, 3} for whoever holds this set. The conversion is finished before the assignment
      // starts.
      nb::cast<UserSet&>(self) = user_set_from(result);
      // An in-place operator must return its target: after `reg.used_by |= {3}` Python assigns the
      // returned object back through the `used_by` setter.
      return nb::borrow(self);
    }, nb::arg("other").none());
  }
  for (auto [op, set_op] : {std::pair{"intersection_update", "intersection"},
                            {"difference_update", "difference"},
                            {"symmetric_difference_update", "symmetric_difference"}}) {
    users.def(op, [set_op = set_op](UserSet& s, nb::args args) {
      // The arguments are unpacked into one call: {1, 2, 3} with `intersection_update([2, 3],
      // [3])` leaves {3}. These methods return None, as Python's do.
      s = user_set_from(as_python_set(s).attr(set_op)(*args));
    });
  }
}

}  // namespace

VEXAKIT_BINDING(zk2_regfile, 120) {
  nb::class_<UserSet> users(m, "UserSet");
  users.def(nb::init<>())
      .def("add", [](UserSet& s, nb::handle v) { s.insert(user_of(v)); }, nb::arg("value").none())
      .def("discard", [](UserSet& s, nb::handle v) { if (auto u = held_user(v)) s.erase(*u); },
           nb::arg("value").none())
      .def(
          "remove",
          [](UserSet& s, nb::handle v) {
            auto u = held_user(v);
            // A value that no set could hold and a user that is merely absent end the same way.
            // The KeyError carries the caller's own object, as with Python's set.
            if (!u || !s.erase(*u)) {
              PyErr_SetObject(PyExc_KeyError, v.ptr());
              throw nb::python_error();
            }
          },
          nb::arg("value").none())
      .def("pop",
           [](UserSet& s) {
             if (s.empty()) throw KeyError("pop from an empty set");
             // The value is copied out first, because the erase invalidates the iterator it is
             // read through.
             const int64_t v = *s.begin();
             s.erase(s.begin());
             return v;
           })
      .def("clear", [](UserSet& s) { s.clear(); })
      .def(
          "update",
          [](UserSet& s, nb::handle items) {
            // Converting everything before the insert means a bad entry leaves the set unchanged.
            // It also covers `s.update(s)`, where inserting a container's own range into itself is
            // not allowed.
            UserSet more = user_set_from(items);
            s.insert(more.begin(), more.end());
          },
          nb::arg("items"))
      .def("copy",
           [](const UserSet& s) {
             nb::set out;
             for (int64_t v : s) out.add(nb::int_(v));
             return out;
           })
      .def("__contains__",
           [](const UserSet& s, nb::handle v) {
             auto u = held_user(v);
             return u && s.count(*u) > 0;
           },
           nb::arg("value").none())
      .def("__len__", [](const UserSet& s) { return s.size(); })
      .def("__bool__", [](const UserSet& s) { return !s.empty(); })
      .def("__iter__",
           [](const UserSet& s) {
             // Iteration runs over a snapshot, so a loop body may add or discard users without
             // invalidating a C++ iterator. The Python iterator keeps the list alive.
             nb::list items;
             for (int64_t v : s) items.append(nb::int_(v));
             return nb::iter(items);
           })
      .def("__eq__",
           [](const UserSet& s, nb::handle other) -> nb::object {
             if (nb::isinstance<UserSet>(other)) return nb::bool_(s == nb::cast<const UserSet&>(other));
             if (PySet_Check(other.ptr()) || PyFrozenSet_Check(other.ptr())) {
               try {
                 return nb::bool_(s == user_set_from(other));
               } catch (const TypeError&) {
                 // A Python set with entries that cannot be user numbers, such as {"a"}, is simply
                 // unequal; the comparison does not raise.
                 return nb::bool_(false);
               }
             }
             // Lets Python ask the other operand and then fall back to identity, so comparing with
             // a list gives False.
             return nb::borrow(Py_NotImplemented);
           },
           nb::arg("other").none())
      .def("__repr__", [](const UserSet& s) {
        // Braces alone would read as an empty dict.
        if (s.empty()) return std::string("set()");
        std::string out = "{";
        // The separator is added once something follows the opening brace: "{", then "{1", then
        // "{1, 2".
        for (int64_t v : s) out += (out.size() > 1 ? ", " : "") + std::to_string(v);
        return out + "}";
      });
  bind_set_operations(users);
  // A mutable set that compares by content must not be hashable. This has to be set by hand, since
  // adding `__eq__` to an existing type does not remove the inherited hash.
  users.attr("__hash__") = nb::none();
  // Makes `isinstance(s, MutableSet)` true. Registering adds no methods, which is why the set
  // methods are bound one by one.
  nb::module_::import_("collections.abc").attr("MutableSet").attr("register")(users);
  set_public_module(users, kRegfileModule);

  auto base = bind_register<RegisterBase>(m, "RegisterBase", kRegfileModule);
  // Setters marked `.none()` let None reach the conversion helpers. The `used_by` getter returns
  // the register's own set and keeps the register alive with it, so `reg.used_by.add(3)` changes
  // the register; its setter overwrites the contents of that same set, which a reference fetched
  // earlier will see.
  base.def_prop_rw(
          "index", [](const RegisterBase& r) { return r.index; },
          [](RegisterBase& r, nb::handle v) { r.index = std::get<int64_t>(field_value_from("index", v)); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "name", [](const RegisterBase& r) { return r.name; },
          [](RegisterBase& r, nb::handle v) { r.name = optional_text_from("name", v); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "used_by", [](RegisterBase& r) -> UserSet& { return r.used_by; },
          [](RegisterBase& r, nb::handle v) { r.used_by = user_set_from(v); },
          nb::for_getter(nb::rv_policy::reference_internal), nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "value", [](const RegisterBase& r) { return reg_value_to_python(r.value); },
          [](RegisterBase& r, nb::handle v) { r.value = reg_value_from(v); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "alias", [](const RegisterBase& r) { return r.alias; },
          [](RegisterBase& r, nb::handle v) { r.alias = optional_text_from("alias", v); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "as_arg", [](const RegisterBase& r) { return r.as_arg; },
          [](RegisterBase& r, nb::handle v) { r.as_arg = optional_text_from("as_arg", v); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "as_return", [](const RegisterBase& r) { return r.as_return; },
          [](RegisterBase& r, nb::handle v) { r.as_return = optional_text_from("as_return", v); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("short", &RegisterBase::short_name)
      .def_prop_ro("used_by_list", &RegisterBase::used_by_list)
      .def_prop_ro("first", &RegisterBase::first)
      .def_prop_ro("last", &RegisterBase::last)
      .def(
          "update",
          [](nb::handle self, nb::kwargs fields) {
            auto& reg = nb::cast<RegisterBase&>(self);
            // Fields are applied one by one in the order given, so when a later one raises, the
            // earlier ones have already changed.
            for (auto [key, value] : fields) {
              const auto field = nb::cast<std::string>(key);
              // An unknown name is passed to `update` with an empty value first, so the name is
              // dealt with before `field_value_from` looks at the value.
              if (!RegisterBase::is_field(field)) reg.update(field, std::monostate{});
              reg.update(field, field_value_from(field, value));
            }
            // Returns the same Python object, so calls can be chained.
            return nb::borrow(self);
          })
      .def("release", &RegisterBase::release)
      .def(
          "replace_by",
          [](nb::handle self, nb::handle reg) {
            // The argument is converted to a register before `replace_by` runs, so a failed
            // conversion leaves this register as it was.
            nb::cast<RegisterBase&>(self).replace_by(register_arg<RegisterBase>(reg));
            return nb::borrow(self);
          },
          nb::arg("reg").none())
      .def("__repr__", &RegisterBase::repr)
      .def("__str__", &RegisterBase::repr)
      .def("__eq__", &registers_equal, nb::arg("other").none())
      .def("__ne__", [](nb::handle self, nb::handle other) { return !registers_equal(self, other); },
           nb::arg("other").none())
      .def("__hash__",
           [](const RegisterBase& r) { return nb::hash(nb::str(r.hash_text().c_str())); });

  // Must come after `RegisterBase`, because nanobind needs a base class to be registered before a
  // class derived from it.
  bind_register<Registerzk2, RegisterBase>(m, "Registerzk2", kRegfileModule)
      .def_prop_ro("operand", &Registerzk2::operand);

  nb::class_<RegisterCollection> coll(m, "RegisterCollection");
  bind_register_file<RegisterCollection, Registerzk2>(coll, kRegfileModule);
  // Has no setter, so Python code cannot assign another map to `SR_regs`.
  coll.def_prop_ro("SR_regs", [](const RegisterCollection& c) { return register_map(c.SR_regs); });
}
