// Binding helpers every register file shares: the register record's constructor and
// field conversions, and the lookup, hand-out and release surface of a RegisterFile.
#pragma once

#include <nanobind/stl/optional.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/common/register_file.hpp"

namespace vexakit::bindings {

// Supplies the pieces from which register bindings are assembled: bind_register makes the class of
// a register record, and bind_register_file adds the common surface to a collection class. Field
// arguments arrive as raw handles and pass through converters that refuse a wrong kind by the
// field's name. init_register and field_value_from share these converters, so both apply the same
// checks.
inline UserSet user_set_from(nb::handle items) {
  if (nb::isinstance<UserSet>(items)) return nb::cast<const UserSet&>(items);
  // A str is iterable as well; without this test an empty one would pass as an empty set.
  if (nb::isinstance<nb::str>(items) || !nb::hasattr(items, "__iter__"))
    refuse_kind(items, "used_by", "a set of ints");
  UserSet out;
  for (nb::handle item : items) {
    if (!PyLong_Check(item.ptr())) refuse_int_kind(item, "an entry of used_by");
    out.insert(int_arg_as<int64_t>(item, "an entry of used_by"));
  }
  return out;
}

// Keeps the kind of number: 1 is stored as an integer and 1.0 as a double. None is refused, so the
// state that reg_value_to_python shows as None cannot be set through here.
inline RegValue reg_value_from(nb::handle v) {
  if (PyLong_Check(v.ptr())) return int_arg_as<int64_t>(v, "value");
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  refuse_kind(v, "value", "an int or a float");
}

inline nb::object reg_value_to_python(const RegValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return nb::int_(*i);
  if (auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  return nb::none();  // a register without a constant (FPGA)
}

// Keeps "no text" apart from empty text: None gives nullopt, while "" stays a present, empty
// string.
inline std::optional<std::string> optional_text_from(std::string_view field, nb::handle v) {
  if (v.is_none()) return std::nullopt;
  if (nb::isinstance<nb::str>(v)) return nb::cast<std::string>(v);
  refuse_kind(v, "the register field " + std::string(field), "a str or None");
}

// Picks the converter by field name. Any name other than index, used_by and value is treated as
// optional text, so an unknown name is not refused here.
inline RegFieldValue field_value_from(std::string_view field, nb::handle v) {
  if (field == "index") {
    if (!PyLong_Check(v.ptr())) refuse_int_kind(v, "the register field index");
    return int_arg_as<int64_t>(v, "index");
  }
  if (field == "used_by") return user_set_from(v);
  if (field == "value") {
    RegValue value = reg_value_from(v);
    if (auto* i = std::get_if<int64_t>(&value)) return *i;
    // reg_value_from yields only an integer or a double, so once the integer is ruled out this get
    // cannot fail.
    return std::get<double>(value);
  }
  auto text = optional_text_from(field, v);
  if (text) return *text;
  return std::monostate{};
}

// The fields the constructor takes, by position or by name, in their order.
template <class R>
void init_register(R* self, nb::handle index, nb::handle name, nb::handle used_by, nb::handle value,
                   nb::handle alias, nb::handle as_arg, nb::handle as_return) {
  auto reg = R(std::get<int64_t>(field_value_from("index", index)), optional_text_from("name", name));
  // None leaves the set as R's constructor made it, while an empty set passed in replaces it.
  if (!used_by.is_none()) reg.used_by = user_set_from(used_by);
  reg.value = reg_value_from(value);
  reg.alias = optional_text_from("alias", alias);
  reg.as_arg = optional_text_from("as_arg", as_arg);
  reg.as_return = optional_text_from("as_return", as_return);
  // self is raw storage up to this point; a refused argument has thrown before it, so no partly
  // filled register is left there.
  new (self) R(std::move(reg));
}

// Returns the class so that the caller can add further members. A class given as Base must already
// be bound when this runs.
template <class R, class... Base>
nb::class_<R, Base...> bind_register(nb::module_& m, const char* name, const char* module) {
  nb::class_<R, Base...> cls(m, name);
  cls.def("__init__", &init_register<R>, nb::arg("index").none() = -1,
          nb::arg("name") = nb::none(), nb::arg("used_by") = nb::none(),
          nb::arg("value") = 0, nb::arg("alias") = nb::none(), nb::arg("as_arg") = nb::none(),
          nb::arg("as_return") = nb::none());
  set_public_module(cls, module);
  return cls;
}

// A register argument: what is not a register has none of its fields, as Python would
// find when it reads them (bind the argument with .none(), so None reaches this).
template <class Reg>
Reg& register_arg(nb::handle h) {
  if (!nb::isinstance<Reg>(h))
    throw AttributeError("'" + nb::cast<std::string>(nb::type_name(h.type())) + "' object has no attribute 'index'");
  return nb::cast<Reg&>(h);
}

// Registers of different classes are never equal.
inline bool registers_equal(nb::handle self, nb::handle other) {
  // The type test must come first, since it keeps other from being cast to RegisterBase when it is
  // no register.
  return Py_TYPE(self.ptr()) == Py_TYPE(other.ptr()) &&
         nb::cast<const RegisterBase&>(self).equals(nb::cast<const RegisterBase&>(other));
}

// Builds a new dict in ascending number order on each call, so adding or deleting entries in
// Python does not alter the collection.
template <class Ptr>
nb::dict register_map(const std::map<int64_t, Ptr>& regs) {
  nb::dict out;
  for (const auto& [n, reg] : regs) out[nb::int_(n)] = nb::cast(reg);
  return out;
}

template <class Ptr>
nb::list register_list(const std::vector<Ptr>& regs) {
  nb::list out;
  for (const auto& reg : regs) out.append(nb::cast(reg));
  return out;
}

// regs[key]: an int (an int enumeration member included) by number, a str by name or alias.
template <class Coll>
auto lookup(const Coll& c, nb::handle key) {
  if (PyLong_Check(key.ptr())) {
    int overflow = 0;
    const long long k = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // On overflow the conversion returns -1, so k must not be looked up then: 2**70 counts as
    // missing instead of finding a register numbered -1.
    auto it = overflow ? c.regs.end() : c.regs.find(k);
    if (it == c.regs.end()) {
      // The KeyError carries the number itself, as a dict's would, and not a message.
      PyErr_SetObject(PyExc_KeyError, nb::int_(key).ptr());
      throw nb::python_error();
    }
    return it->second;
  }
  if (nb::isinstance<nb::str>(key)) return c.at(nb::cast<std::string>(key));
  throw KeyError(Coll::missing_key_message(py_repr_of(key)));
}

// The operations a register collection inherits from RegisterFile.
template <class Coll, class Reg>
void bind_register_file(nb::class_<Coll>& coll, const char* module) {
  coll.def(nb::init<>())
      .def_prop_ro("regs", [](const Coll& c) { return register_map(c.regs); })
      .def_prop_rw(
          "_dummy_index", [](const Coll& c) { return c._dummy_index; },
          [](Coll& c, nb::handle v) { c._dummy_index = int_arg_as<int64_t>(v, "_dummy_index"); },
          nb::for_setter(nb::arg("value").none()))
      .def("__getitem__", &lookup<Coll>, nb::arg("key").none())
      .def("__getattr__",
           [](const Coll& c, const std::string& name) {
             // Python's own protocols probe dunder names and expect AttributeError.
             if (name.size() > 4 && name.rfind("__", 0) == 0 && name.substr(name.size() - 2) == "__")
               throw AttributeError("'RegisterCollection' object has no attribute '" + name + "'");
             // Python calls __getattr__ only after normal lookup fails, so a register named like a
             // bound member, say "release", has to be read as regs["release"] or by number.
             return c.at(name);
           })
      .def("get_unused_reg", [](const Coll& c) { return c.get_unused_reg(); })
      .def("get_dummy_reg", &Coll::get_dummy_reg)
      .def(
          "release",
          [](Coll& c, nb::handle arg) {
            Reg& reg = register_arg<Reg>(arg);
            // An index from virtual_from upwards must be present in regs, or a key error is raised
            // before release runs; lower indices go straight on to release.
            if (reg.index >= c.layout().virtual_from && !c.regs.count(reg.index))
              raise_int_key_error(reg.index);
            c.release(reg);
          },
          nb::arg("reg").none())
      .def_prop_ro("used_regs", [](const Coll& c) { return register_list(c.used_regs()); })
      .def_prop_ro("unused_regs", [](const Coll& c) { return register_list(c.unused_regs()); })
      .def_prop_ro("dummy_regs", [](const Coll& c) { return register_list(c.dummy_regs()); })
      .def("__eq__",
           [](const Coll& c, nb::handle other) {
             return nb::isinstance<Coll>(other) && c.equals(nb::cast<const Coll&>(other));
           },
           nb::arg("other").none())
      .def("__repr__", &Coll::repr);
  // Set by hand for the same reason as in any class given __eq__ after its creation: Python would
  // otherwise keep the inherited hash.
  coll.attr("__hash__") = nb::none();
  set_public_module(coll, module);
}

}  // namespace vexakit::bindings
