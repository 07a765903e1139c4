// The zk1 statements: UOPzk1 with its parse error, grammar elements and assembler entry,
// the five statement kinds, and the statement builders UOPzk1Factory.
#include <nanobind/stl/optional.h>

#include "bindings/common.hpp"
#include "bindings/stmt_bind.hpp"
#include "bindings/zk1_bind_util.hpp"
#include "bindings/zk1_enums.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_emitter.hpp"

using namespace vexakit;
using namespace vexakit::zk1;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

// Binds the zk1 statement classes and the factory that builds them. Text and operands from Python
// are checked and converted first, the C++ parsers or builders do the work, and their results go
// back as nested lists, tuples or statement objects. UOPzk1 has to be bound before the statement
// kinds, since nanobind must know a base class when a derived one is bound. The parse error
// classes sit in one shared global, set up while UOPzk1 is bound.
constexpr const char* kPackage = "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt";
constexpr const char* kUopModule = "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.uop_zk1";
constexpr const char* kEmitterModule = "vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_emitter";

ParseErrorClasses g_parse_error;  // UOPzk1ASMParseError and the grammar's mismatch

// Sorts a Python object into one of the operand types, trying each in turn: 1.5 becomes a double,
// while a str matches none and gives nullopt. Raising the error is left to the callers.
std::optional<AsmOperand> asm_operand_from(nb::handle h) {
  if (nb::isinstance<Registerzk1>(h)) return nb::cast<RegPtr>(h);
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  // Must come before the int test: these members are Python ints as well and would otherwise lose
  // their identity and become plain numbers.
  if (auto member = Zk1IntEnums::to_cpp(h.ptr())) return *member;
  // bool is a subclass of int, so True and False are taken as integers here.
  if (PyLong_Check(h.ptr())) return int_from(h);
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  return std::nullopt;
}

// The same converter in two forms: this one for a single operand, the next for the operand groups
// that preprocess_expr takes.
constexpr auto asm_operand_or_refuse = operand_or_refuse<asm_operand_from>;
constexpr auto operand_group_from = group_from<OperandGroup, asm_operand_from>;

// Fixes the register class and its name in messages, so that the function can be given to
// bind_factory as a template argument.
RegPtr result_register(nb::handle c) { return result_register_of<Registerzk1>(c, "Registerzk1"); }

// None becomes a null pointer, which is how a statement stores a missing field.
OPFieldPtr field_or_none(nb::handle h) {
  if (h.is_none()) return nullptr;
  if (!nb::isinstance<OPField>(h)) refuse_kind(h, "a field", "an OPField or None");
  return nb::cast<OPFieldPtr>(h);
}

// Tries the value types a token may hold, then its text; a token with none of them becomes None.
nb::object any_to_python(const grammar::Token& t) {
  if (auto* reg = t.value<RegPtr>()) return nb::cast(*reg);
  if (auto* imm = t.value<IEEE754Ptr>()) return nb::cast(*imm);
  if (auto* i = t.value<PyInt>()) return nb::cast(*i);
  if (auto* m = t.value<IntEnumMember>()) return nb::cast(*m);
  if (auto* text = t.text()) return nb::str(text->c_str());
  return nb::none();
}

// A grammar element as Python holds it: the element and the collection it reads.
struct GrammarElement {
  // Made by get_register_parser from a collection, or by get_constant_parser, which leaves `regs`
  // null.
  grammar::Parser parser;
  RegisterCollectionPtr regs;  // keeps the collection alive as long as the element
};

// Fixes UOPzk1 as the base class, so each kind inherits its Python attributes, such as op_type,
// fields and asm_value.
template <class Kind>
nb::class_<Kind, UOPzk1> bind_kind(nb::module_& m, const char* name, const char* module) {
  return bind_statement_kind<Kind, UOPzk1, RegisterCollection>(m, name, module);
}

}  // namespace

VEXAKIT_BINDING(uop_zk1, 830) {
  bind_parse_error<UOPzk1ASMParseError>(m, kUopModule, "UOPzk1ASMParseError", g_parse_error);
  // The global holds a raw pointer, so inc_ref() takes a reference of its own; without it nothing
  // here would keep the class alive once the temporary is gone.
  g_parse_error.mismatch = nb::module_::import_("vexakit._core.grammar").attr("ParseMismatch").inc_ref().ptr();

  bind_sequence<Zk1Assembler::Sequence>(m, "UOPzk1Sequence");

  nb::class_<GrammarElement>(m, "GrammarElement")
      .def(
          "parse_string",
          [](const GrammarElement& e, nb::handle text) {
            // One Python object for each token, in the order they were read.
            nb::list out;
            for (const auto& t : grammar::parse_all(e.parser, need_text(text, "text")).tokens)
              out.append(any_to_python(t));
            return out;
          },
          "text"_a.none());

  // Kept in a variable because the common methods, two class attributes and the public module name
  // are added to it further down.
  nb::class_<UOPzk1> base(m, "UOPzk1");
  // The defaults are turned into Python objects while this runs, so the Python classes of OPType
  // and OPCode must exist by then. UOPzk1() with no arguments is a NOP in both slots, with no
  // fields.
  base.def(
          "__init__",
          [](UOPzk1* self, OPType op_type, OPCode op_0, nb::handle field_0, OPCode op_1, nb::handle field_1) {
            new (self) UOPzk1(op_type, op_0, field_or_none(field_0), op_1, field_or_none(field_1));
          },
          "op_type"_a = OPType::NOP, "op_0"_a = OPCode::NOP, "field_0"_a = nb::none(), "op_1"_a = OPCode::NOP,
          "field_1"_a = nb::none())
      .def_rw("op_type", &UOPzk1::op_type)
      .def_rw("op_0", &UOPzk1::op_0)
      .def_rw("op_1", &UOPzk1::op_1)
      .def_prop_rw(
          "field_0", [](const UOPzk1& s) { return s.field_0; },
          [](UOPzk1& s, nb::handle f) { s.field_0 = field_or_none(f); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "field_1", [](const UOPzk1& s) { return s.field_1; },
          [](UOPzk1& s, nb::handle f) { s.field_1 = field_or_none(f); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("ops",
                   [](const UOPzk1& s) {
                     // A new list on each access: changing it does not change the statement, so
                     // op_0 or op_1 must be set instead.
                     nb::list out;
                     out.append(nb::cast(s.op_0));
                     out.append(nb::cast(s.op_1));
                     return out;
                   })
      .def_prop_ro("fields",
                   [](const UOPzk1& s) {
                     // Also a new list; a missing field shows up as None.
                     nb::list out;
                     out.append(nb::cast(s.field_0));
                     out.append(nb::cast(s.field_1));
                     return out;
                   })
      .def_prop_ro("bin_value_for_human", &UOPzk1::bin_value_for_human)
      .def_prop_ro("asm_value", &UOPzk1::asm_value)
      .def_static(
          "get_register_parser",
          [](RegisterCollectionPtr regs) { return GrammarElement{UOPzk1::get_register_parser(*regs), regs}; },
          "regs"_a)
      .def_static("get_constant_parser", [] { return GrammarElement{UOPzk1::get_constant_parser(), nullptr}; })
      .def_static(
          "create_from_expr",
          [](nb::handle expr, RegisterCollectionPtr regs) {
            // The text is checked first; the shared pointer is then moved into the call, which
            // takes over this reference to the collection.
            return UOPzk1::create_from_expr(need_text(expr, "expr"), std::move(regs));
          },
          "expr"_a.none(), "regs"_a);
  // The message passed here says that UOPzk1 has no parse_expr; the kinds bound below each define
  // their own.
  bind_statement_common<UOPzk1, asm_operand_or_refuse>(base, "UOPzk1 没有 `parse_expr` 实现.",
                                                       &UOPzk1::bin_value_for_human);
  // Register records of no collection, for the numbers the do-nothing operands name.
  base.attr("ZERO_REG") = nb::cast(std::make_shared<Registerzk1>(reg_index::ZERO_REG.value(), "ZERO_REG"));
  base.attr("NONE_REG") = nb::cast(std::make_shared<Registerzk1>(reg_index::NONE_REG.value(), "NONE_REG"));
  set_public_module(base, kUopModule);
}

VEXAKIT_BINDING(assign_stmt, 840) {
  bind_kind<ASSIGN_STMT>(m, "ASSIGN_STMT", "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.assign_stmt")
      .def_static("parse_expr",
      [](nb::handle expr, RegisterCollection& regs) {
        // The result is nested three deep: a list of pieces, each a list of assignments, each a
        // list [dst, op, source].
        nb::list out;
        for (const auto& piece : ASSIGN_STMT::parse_expr(need_text(expr, "expr"), regs)) {
          nb::list assignments;
          for (const auto& a : piece) {
            // The source is a variant; visiting it converts the alternative it holds, so Python
            // sees that value's own type.
            nb::object src = std::visit([](const auto& v) -> nb::object { return nb::cast(v); }, a.source);
            nb::list entry;
            entry.append(nb::cast(a.dst));
            entry.append(nb::str(a.op.c_str()));
            entry.append(src);
            assignments.append(entry);
          }
          out.append(assignments);
        }
        return out;
      },
      "expr"_a.none(), "regs"_a);
}

VEXAKIT_BINDING(math_stmt, 850) {
  // Maps each operator key to (action, code), with None where an operator has no code of its own.
  nb::dict codes;
  for (const auto& c : EXP_OP_CODES)
    codes[nb::str(c.key.data(), c.key.size())] =
        nb::make_tuple(nb::str(c.action.data(), c.action.size()), c.code ? nb::cast(*c.code) : nb::none());
  // Python gets only a read-only view: the dict behind it is not handed out, so assigning to an
  // item raises TypeError.
  m.attr("EXP_OP_CODES") = nb::module_::import_("types").attr("MappingProxyType")(codes);
  bind_kind<MATH_STMT>(m, "MATH_STMT", "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.math_stmt")
      .def_static("parse_expr",
      [](nb::handle expr, RegisterCollection& regs) {
        nb::list out;
        for (const auto& e : MATH_STMT::parse_expr(need_text(expr, "expr"), regs))
          out.append(binary_expr_to_python(e.dst, e));
        return out;
      },
      "expr"_a.none(), "regs"_a)
      .def_static("preprocess_expr",
      [](nb::handle a, nb::handle op, nb::handle b, nb::handle expr) {
        // Both texts are checked before the operands are converted, so a wrong `op` or `expr` is
        // reported ahead of a wrong `a` or `b`.
        const std::string op_text = need_text(op, "op");
        const std::string expr_text = need_text(expr, "expr");
        auto r = MATH_STMT::preprocess_expr(operand_group_from(a), op_text, operand_group_from(b), expr_text);
        nb::object first = std::visit([](const auto& v) -> nb::object { return nb::cast(v); }, r.first);
        // The order is (first operand, code, second operand). Only the first needs the visit
        // above, being a variant.
        return nb::make_tuple(first, r.code, r.second);
      },
      "a"_a, "op"_a.none(), "b"_a, "expr"_a.none());
}

VEXAKIT_BINDING(branch_stmt, 860) {
  bind_kind<BRANCH_STMT>(m, "BRANCH_STMT", "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.branch_stmt")
      .def_static("parse_expr",
      [](nb::handle expr, RegisterCollection& regs) {
        // Each entry is one flat list, the pulse followed by its offsets: two offsets make a list
        // of three items.
        nb::list out;
        for (const auto& e : BRANCH_STMT::parse_expr(need_text(expr, "expr"), regs)) {
          nb::list entry;
          entry.append(nb::cast(e.pulse));
          for (PyInt o : e.offsets) entry.append(nb::cast(o));
          out.append(entry);
        }
        return out;
      },
      "expr"_a.none(), "regs"_a);
}

VEXAKIT_BINDING(memxfer_stmt, 870) {
  bind_kind<MEMXFER_STMT>(m, "MEMXFER_STMT",
                          "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.memxfer_stmt")
      .def_static("parse_expr",
      [](nb::handle expr, RegisterCollection& regs) {
        nb::list out;
        for (const auto& group : MEMXFER_STMT::parse_expr(need_text(expr, "expr"), regs)) {
          nb::list pairs;
          // The order of a pair shows its direction: (register, index) for a load, (index,
          // register) otherwise.
          for (const auto& t : group)
            pairs.append(t.load ? nb::make_tuple(t.reg, nb::cast(t.index)) : nb::make_tuple(nb::cast(t.index), t.reg));
          out.append(pairs);
        }
        return out;
      },
      "expr"_a.none(), "regs"_a);
}

VEXAKIT_BINDING(zk1_nop, 880) {
  // `regs` is accepted and ignored, so a NOP can be parsed with the same two arguments as the
  // other kinds, or with the text alone.
  bind_nop<NOP, UOPzk1>(m, kPackage)
      .def_static(
          "parse_expr", [](nb::handle expr, nb::handle) { return NOP::parse_expr(need_text(expr, "expr")); },
          "expr"_a.none(), "regs"_a = nb::none());
}

VEXAKIT_BINDING(zk1_emitter, 890) {
  nb::class_<UOPzk1Factory> cls(m, "UOPzk1Factory");
  using Binary = std::vector<UOPzk1Ptr> (UOPzk1Factory::*)(const AsmOperand&, const AsmOperand&, const RegPtr&) const;
  // The three builders share one signature, so one wrapper serves them all: it converts both
  // operands with asm_operand_or_refuse and the destination with result_register. The Binary type
  // also picks the right overload when a name has several.
  bind_factory<UOPzk1Factory, asm_operand_or_refuse, result_register, Binary>(
      cls, {{"add", &UOPzk1Factory::add}, {"subtract", &UOPzk1Factory::subtract},
            {"multiply", &UOPzk1Factory::multiply}});
  cls.def(
          "move",
          [](const UOPzk1Factory& f, nb::handle src, nb::handle dst) {
            // Both ends must be registers, so unlike the arithmetic builders `move` takes no
            // immediate. The source is checked before the destination.
            for (nb::handle r : {src, dst})
              if (!nb::isinstance<Registerzk1>(r))
                refuse_kind(r, "a register of move", "a Registerzk1");
            return statement_list(f.move(nb::cast<RegPtr>(src), nb::cast<RegPtr>(dst)));
          },
          "src"_a.none(), "dst"_a.none())
      .def("__eq__",
           [](const UOPzk1Factory& f, nb::handle other) {
             // Factories are equal when their register collections are equal by content, even if
             // they are different objects. Comparing with another type gives False, not an error.
             return nb::isinstance<UOPzk1Factory>(other) && nb::cast<const UOPzk1Factory&>(other).regs->equals(*f.regs);
           },
           "other"_a.none())
      .def("__repr__", [](const UOPzk1Factory& f) { return "UOPzk1Factory(regs=" + f.regs->repr() + ")"; });
  // Equality goes by content, while the inherited hash goes by identity, so equal factories could
  // hash differently. With None, hash() raises TypeError, and a factory cannot be a dict key or
  // set member.
  cls.attr("__hash__") = nb::none();
  set_public_module(cls, kEmitterModule);
}
