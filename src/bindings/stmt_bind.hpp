// Binding helpers the statement areas of every generation share: text arguments, the
// parse error with its grammar mismatch as cause, statement lists, the lazy assembler
// sequence, operand values and groups, and the statement classes' common members.
#pragma once

#include <nanobind/stl/optional.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

// A str argument, or the TypeError that names it.
inline std::string need_text(nb::handle h, const char* name) {
  if (!nb::isinstance<nb::str>(h))
    refuse_kind(h, name, "a str");
  return nb::cast<std::string>(h);
}

// The KeyError of a register number that a collection does not hold: its argument is
// the number, as the collection's own lookup raises it.
inline PyObject* missing_number_error(const KeyError& e) {
  nb::object key = nb::steal(PyLong_FromString(e.what(), nullptr, 10));
  if (!key.is_valid()) {
    PyErr_Clear();
    key = nb::str(e.what());
  }
  return PyObject_CallOneArg(PyExc_KeyError, key.ptr());
}

// Raises the Python parse error `error_class` for `e`, with the grammar's mismatch (an
// instance of `mismatch_class`), or the lookup's KeyError, as its cause when there was one.
template <class ParseError>
void raise_parse_error(const ParseError& e, PyObject* error_class, PyObject* mismatch_class) {
  nb::object error = nb::steal(PyObject_CallOneArg(error_class, nb::str(e.what()).ptr()));
  if (e.cause() && mismatch_class) {
    PyObject* cause = PyObject_CallOneArg(mismatch_class, nb::str(e.cause()->what()).ptr());
    PyException_SetCause(error.ptr(), cause);  // steals the reference
  }
  if constexpr (requires { e.lookup_cause(); }) {
    if (e.lookup_cause()) PyException_SetCause(error.ptr(), missing_number_error(*e.lookup_cause()));
  }
  PyErr_SetObject(error_class, error.ptr());
}

// The Python classes of a generation's parse error (a ValueError) and of the grammar
// mismatch attached to it as cause; filled in when the module is bound.
struct ParseErrorClasses {
  PyObject* error = nullptr;
  PyObject* mismatch = nullptr;
};

// Creates the parse error class `name` in `m` (printed as `module`.`name`) and raises it
// for every C++ ParseError. `classes` lives as long as the module.
template <class ParseError>
void bind_parse_error(nb::module_& m, const char* module, const char* name, ParseErrorClasses& classes) {
  std::string qualified = std::string(module) + "." + name;
  classes.error = PyErr_NewException(qualified.c_str(), PyExc_ValueError, nullptr);
  m.attr(name) = nb::borrow(classes.error);
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void* payload) {
        try {
          std::rethrow_exception(p);
        } catch (const ParseError& e) {
          const auto* c = static_cast<const ParseErrorClasses*>(payload);
          raise_parse_error(e, c->error, c->mismatch);
        }
      },
      &classes);
}

template <class Ptr>
nb::list statement_list(const std::vector<Ptr>& list) {
  nb::list out;
  for (const auto& s : list) out.append(nb::cast(s));
  return out;
}

// The assembler's lazy sequence as a Python iterator.
template <class Sequence>
void bind_sequence(nb::module_& m, const char* name) {
  nb::class_<Sequence>(m, name)
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](Sequence& s) {
        auto next = s.next();
        if (!next) throw nb::stop_iteration();
        return *next;
      });
}

// A parsed operand group: signs as str, reals as float, nested groups as lists, values
// as their bound objects.
template <class Group>
nb::list group_to_python(const Group& g) {
  nb::list out;
  for (const auto& item : g)
    out.append(std::visit(
        [](const auto& x) -> nb::object {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) return nb::str(x.c_str());
          else if constexpr (std::is_same_v<T, double>) return nb::float_(x);
          else if constexpr (std::is_same_v<T, Group>) return group_to_python(x);
          else return nb::cast(x);
        },
        item.v));
  return out;
}

// An operand value (`operand_from`: the value, or nothing for a kind it does not take),
// or the ValueError that shows what was given.
template <auto operand_from>
auto operand_or_refuse(nb::handle h) {
  if (auto v = operand_from(h)) return *v;
  throw ValueError("不支持的类型 value = " + py_repr_of(h) + " type(value) = " + py_type_repr(h));
}

// An operand group from a list or tuple: str items are signs, lists and tuples nest, the
// rest are operand values as `operand_from` takes them; anything else is refused.
template <class Group, auto operand_from>
Group group_from(nb::handle list) {
  if (!PyList_Check(list.ptr()) && !PyTuple_Check(list.ptr()))
    refuse_kind(list, "an operand group", "a list");
  using Item = typename Group::value_type;
  Group out;
  for (nb::handle item : list) {
    if (nb::isinstance<nb::str>(item)) out.push_back({nb::cast<std::string>(item)});
    else if (auto v = operand_from(item)) out.push_back(std::visit([](const auto& x) { return Item{x}; }, *v));
    else if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) out.push_back({group_from<Group, operand_from>(item)});
    else throw TypeError("an operand group holds signs (str), operand values and nested lists, not " + py_repr_of(item));
  }
  return out;
}

// The result register of a builder, or the ValueError naming the one class it takes.
template <class Register>
std::shared_ptr<Register> result_register_of(nb::handle c, const char* register_class) {
  if (!nb::isinstance<Register>(c))
    throw ValueError("表达式不支持类型 c = " + py_repr_of(c) + ", 只支持 " + register_class);
  return nb::cast<std::shared_ptr<Register>>(c);
}

// A parsed two-operand expression as Python lists it: [result, a, op, b].
template <class Dest, class Expr>
nb::list binary_expr_to_python(const Dest& dest, const Expr& e) {
  nb::list entry;
  entry.append(nb::cast(dest));
  entry.append(group_to_python(e.a));
  entry.append(nb::str(e.op.c_str()));
  entry.append(group_to_python(e.b));
  return entry;
}

// A statement kind made from one expression text read against a register collection.
template <class Kind, class Base, class Collection>
nb::class_<Kind, Base> bind_statement_kind(nb::module_& m, const char* name, const char* module) {
  nb::class_<Kind, Base> cls(m, name);
  cls.def(
      "__init__",
      [](Kind* self, nb::handle expr, Collection& regs) { new (self) Kind(need_text(expr, "expr"), regs); },
      nb::arg("expr").none(), nb::arg("regs"));
  set_public_module(cls, module);
  return cls;
}

// The do-nothing statement: from its text, or the plain one without.
template <class Nop, class Base>
nb::class_<Nop, Base> bind_nop(nb::module_& m, const char* module) {
  nb::class_<Nop, Base> cls(m, "NOP");
  cls.def(
      "__init__",
      [](Nop* self, nb::handle expr, nb::handle) {
        if (expr.is_none()) new (self) Nop();
        else new (self) Nop(need_text(expr, "expr"));
      },
      nb::arg("expr") = nb::none(), nb::arg("regs") = nb::none());
  set_public_module(cls, module);
  return cls;
}

// The members every statement class offers alike: `parse_expr` (a kind's own; the base
// class has none), `get_asm_value` of an operand, and its printable forms.
template <class Stmt, auto operand_of>
void bind_statement_common(nb::class_<Stmt>& cls, const char* no_parse_expr, std::string (Stmt::*text)() const) {
  cls.def_static(
         "parse_expr",
         [no_parse_expr](nb::handle expr, nb::handle) {
           need_text(expr, "expr");
           throw NotImplementedError(no_parse_expr);
         },
         nb::arg("expr").none(), nb::arg("regs").none())
      .def_static(
          "get_asm_value", [](nb::handle value) { return Stmt::get_asm_value(operand_of(value)); },
          nb::arg("value").none())
      .def("__repr__", &Stmt::asm_value)
      .def("__str__", text);
}

// The constructor (`regs`, default a new collection), `regs`, `get_expr` and the
// two-operand builders of a statement factory. The result register is checked before
// the operands, as the builders do.
template <class Factory, auto operand_of, auto result_of, class Binary>
void bind_factory(nb::class_<Factory>& cls, std::initializer_list<std::pair<const char*, Binary>> builders) {
  using CollectionPtr = decltype(Factory::regs);
  cls.def(
         "__init__",
         [](Factory* self, std::optional<CollectionPtr> regs) {
           if (regs) new (self) Factory(*regs);
           else new (self) Factory();
         },
         nb::arg("regs") = nb::none())
      .def_rw("regs", &Factory::regs)
      .def(
          "get_expr",
          [](const Factory& f, nb::handle a, nb::handle b, nb::handle c, nb::handle op) {
            const std::string op_text = need_text(op, "op");
            const auto result = result_of(c);
            const auto ta = operand_of(a);
            return f.get_expr(ta, operand_of(b), result, op_text);
          },
          nb::arg("a").none(), nb::arg("b").none(), nb::arg("c").none(), nb::arg("op").none());
  for (const auto& [name, fn] : builders)
    cls.def(
        name,
        [fn = fn](const Factory& f, nb::handle a, nb::handle b, nb::handle c) {
          const auto result = result_of(c);
          const auto ta = operand_of(a);
          return statement_list((f.*fn)(ta, operand_of(b), result));
        },
        nb::arg("a").none(), nb::arg("b").none(), nb::arg("c").none());
}

}  // namespace vexakit::bindings
