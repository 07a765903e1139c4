// Binding helpers the statement areas of every generation share: text arguments, the
// parse error with its grammar mismatch as cause, statement lists, the lazy assembler
// sequence and parsed operand groups.
#pragma once

#include <nanobind/stl/optional.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

// A str argument, or the TypeError that names it.
inline std::string need_text(nb::handle h, const char* name) {
  if (!nb::isinstance<nb::str>(h))
    throw TypeError(std::string(name) + " 必须是 str, 而不是 " + nb::cast<std::string>(nb::type_name(h.type())));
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
        [fn](const Factory& f, nb::handle a, nb::handle b, nb::handle c) {
          const auto result = result_of(c);
          const auto ta = operand_of(a);
          return statement_list((f.*fn)(ta, operand_of(b), result));
        },
        nb::arg("a").none(), nb::arg("b").none(), nb::arg("c").none());
}

}  // namespace vexakit::bindings
