// The zk2 statements: UOPzk2 with its parse error and assembler entry, NOP, TRANSC_STMT,
// ARITH_STMT, and the statement builders UOPzk2Factory.
#include <nanobind/stl/optional.h>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/stmt_bind.hpp"
#include "bindings/zk2_enums.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_emitter.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

// These paths go to the binding helpers as the public module of the classes bound below, one path
// for each Python module that shows them. They are plain text, so a moved Python module has to be
// followed here by hand.
constexpr const char* kUopModule = "vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.uop_zk2";
constexpr const char* kNopModule = "vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.nop";
constexpr const char* kTranscModule =
    "vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.transc_stmt";
constexpr const char* kArithModule =
    "vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.arith_stmt";
constexpr const char* kEmitterModule = "vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_emitter";

// Shared by two binding blocks: grammar stores the mismatch class here, and uop_zk2 passes the
// whole struct to bind_parse_error. The grammar block therefore has to run before uop_zk2. The
// reference from PyErr_NewException is kept here for as long as the process runs.
ParseErrorClasses g_parse_error;  // UOPzk2ASMParseError and the grammar's mismatch

// Neither a register nor an immediate means that the operand is unset, which Python sees as None.
// source_from is the way back, so a value read from rs0 can be assigned to rs0 again.
nb::object source_to_python(const StmtSource& s) {
  if (auto* reg = std::get_if<RegPtr>(&s)) return nb::cast(*reg);
  if (auto* imm = std::get_if<IEEE754Ptr>(&s)) return nb::cast(*imm);
  return nb::none();
}

// None gives the variant's default state, which source_to_python reads back as None. refuse_kind
// has to throw, since no return follows it; the same holds for the two converters below.
StmtSource source_from(nb::handle h) {
  if (h.is_none()) return {};
  if (nb::isinstance<Registerzk2>(h)) return nb::cast<RegPtr>(h);
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  refuse_kind(h, "a source operand", "a Registerzk2, an IEEE754 or None");
}

std::shared_ptr<CalField> field_or_none(nb::handle h) {
  if (h.is_none()) return nullptr;
  if (nb::isinstance<CalField>(h)) return nb::cast<std::shared_ptr<CalField>>(h);
  refuse_kind(h, "field", "a CalField or None");
}

// Narrower than source_from: an IEEE754 immediate is refused, because rd, rd2 and rs2_1 hold a
// register pointer and have no room for a constant. A null pointer stands for None.
RegPtr register_or_none(nb::handle h) {
  if (h.is_none()) return nullptr;
  if (nb::isinstance<Registerzk2>(h)) return nb::cast<RegPtr>(h);
  refuse_kind(h, "a register operand", "a Registerzk2 or None");
}

// Takes two kinds more than source_from, plain Python ints and floats, and leaves None out. The
// tests also accept subclasses: True counts as an int, and a NumPy float64 as a float, while a
// NumPy int64 is no Python int and gives nullopt. An unknown kind is reported by the empty result
// and not thrown, so the wrappers below decide what to do about it.
std::optional<AsmOperand> asm_operand_from(nb::handle h) {
  if (nb::isinstance<Registerzk2>(h)) return nb::cast<RegPtr>(h);
  if (nb::isinstance<IEEE754>(h)) return nb::cast<IEEE754Ptr>(h);
  if (PyLong_Check(h.ptr())) return nb::cast<PyInt>(h);
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  return std::nullopt;
}

// Both wrappers are built on asm_operand_from, so a new operand kind is added there and reaches
// single operands and operand groups together.
constexpr auto asm_operand_or_refuse = operand_or_refuse<asm_operand_from>;
constexpr auto operand_group_from = group_from<OperandGroup, asm_operand_from>;

RegPtr result_register(nb::handle c) { return result_register_of<Registerzk2>(c, "Registerzk2"); }

// Accepts whatever Python can iterate, not just a list, and passes each item through need_text
// under the name "op". An empty iterable gives an empty vector.
std::vector<std::string> texts_from(nb::handle list) {
  std::vector<std::string> out;
  for (nb::handle item : list) out.push_back(need_text(item, "op"));
  return out;
}

}  // namespace

VEXAKIT_BINDING(grammar, 300) {
  // PyErr_NewException returns a new reference, which the global keeps. The module attribute set
  // next takes its own through nb::borrow, so deleting the attribute from the module would not
  // free the class the translator still raises.
  g_parse_error.mismatch = PyErr_NewException("vexakit._core.grammar.ParseMismatch", PyExc_Exception, nullptr);
  m.attr("ParseMismatch") = nb::borrow(g_parse_error.mismatch);
  // nanobind offers a C++ exception to its registered translators in turn. This one rethrows it
  // and catches grammar::Mismatch alone; another exception leaves the lambda and goes on to the
  // next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const grammar::Mismatch& e) {
      PyErr_SetString(g_parse_error.mismatch, e.what());
    }
  });
}

namespace {

// The register file an assembler text is read against: a collection, or the `regs`
// mapping of one (register number to register), whose very registers the text names.
RegisterCollectionPtr collection_of(nb::handle regs) {
  // A real collection is handed over as it is, so whatever the parser does to it is seen by the
  // caller. The mapping branch below builds a separate table instead.
  if (nb::isinstance<RegisterCollection>(regs)) return nb::cast<RegisterCollectionPtr>(regs);
  // The Mapping class is looked up once and kept in a static. Testing against it lets through dict
  // and other mapping types as well.
  static nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
  if (PyObject_IsInstance(regs.ptr(), mapping.ptr()) != 1)
    refuse_kind(regs, "regs", "a RegisterCollection or its regs dict");
  auto collection = std::make_shared<RegisterCollection>();
  // Cleared so that the table holds the caller's registers and nothing a new RegisterCollection
  // may bring along. A register number missing from the mapping then stays missing for the parser.
  collection->regs.clear();
  for (nb::handle key : regs) {
    if (!is_strict_int(key)) refuse_kind(key, "a key of regs", "an int");
    nb::object reg = regs[key];
    if (!nb::isinstance<Registerzk2>(reg)) refuse_kind(reg, "a value of regs", "a Registerzk2");
    // The pointer is stored, not a copy of the register, so a parsed statement refers to the
    // caller's own objects. The table itself is new: an entry added to it does not show up in the
    // caller's mapping.
    collection->regs[nb::cast<int64_t>(key)] = nb::cast<RegPtr>(reg);
  }
  return collection;
}

}  // namespace

VEXAKIT_BINDING(uop_zk2, 310) {
  bind_parse_error<UOPzk2ASMParseError>(m, kUopModule, "UOPzk2ASMParseError", g_parse_error);

  bind_sequence<Zk2Assembler::Sequence>(m, "UOPzk2Sequence");

  nb::class_<UOPzk2> base(m, "UOPzk2");
  // The enum defaults are cast to Python objects while this block runs, so OPType and ALU_OPType
  // have to be bound earlier. The setters further down use the same converters as the constructor,
  // which keeps both ways of filling a field equally strict.
  base.def(
          "__init__",
          [](UOPzk2* self, nb::handle op_type, nb::handle op_0, nb::handle op_1, nb::handle field,
             nb::handle rs0, nb::handle rs1, nb::handle rd) {
            // nanobind passes raw storage, and the object is built in place. The arguments are
            // converted before the constructor starts, so a refused one leaves no half-made
            // statement behind.
            new (self) UOPzk2(enum_arg<OPType>(op_type, "op_type"), enum_arg<ALU_OPType>(op_0, "op_0"),
                              enum_arg<ALU_OPType>(op_1, "op_1"), field_or_none(field), source_from(rs0),
                              source_from(rs1), register_or_none(rd));
          },
          "op_type"_a.none() = OPType::CALCU_REG, "op_0"_a.none() = ALU_OPType::ADD_OP,
          "op_1"_a.none() = ALU_OPType::NOP_OP, "field"_a.none() = nb::none(), "rs0"_a.none() = nb::none(),
          "rs1"_a.none() = nb::none(), "rd"_a.none() = nb::none())
      .def_prop_rw(
          "op_type", [](const UOPzk2& s) { return s.op_type; },
          [](UOPzk2& s, nb::handle v) { s.op_type = enum_arg<OPType>(v, "op_type"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "op_0", [](const UOPzk2& s) { return s.op_0; },
          [](UOPzk2& s, nb::handle v) { s.op_0 = enum_arg<ALU_OPType>(v, "op_0"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "op_1", [](const UOPzk2& s) { return s.op_1; },
          [](UOPzk2& s, nb::handle v) { s.op_1 = enum_arg<ALU_OPType>(v, "op_1"); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "field", [](const UOPzk2& s) { return s.field; },
          [](UOPzk2& s, nb::handle f) { s.field = field_or_none(f); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs0", [](const UOPzk2& s) { return source_to_python(s.rs0); },
          [](UOPzk2& s, nb::handle v) { s.rs0 = source_from(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs1", [](const UOPzk2& s) { return source_to_python(s.rs1); },
          [](UOPzk2& s, nb::handle v) { s.rs1 = source_from(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rd", [](const UOPzk2& s) { return s.rd; },
          [](UOPzk2& s, nb::handle v) { s.rd = register_or_none(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs_type", [](const UOPzk2& s) { return s.rs_type; },
          [](UOPzk2& s, nb::handle v) {
            // None clears the field. The explicit std::optional gives both arms of the conditional
            // a common type, since nullopt and a bare enum value have none.
            s.rs_type = v.is_none() ? std::nullopt : std::optional(enum_arg<RS_OPType>(v, "rs_type"));
          }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs2_0", [](const UOPzk2& s) { return source_to_python(s.rs2_0); },
          [](UOPzk2& s, nb::handle v) { s.rs2_0 = source_from(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs2_1", [](const UOPzk2& s) { return s.rs2_1; },
          [](UOPzk2& s, nb::handle v) { s.rs2_1 = register_or_none(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rs2_type", [](const UOPzk2& s) { return s.rs2_type; },
          [](UOPzk2& s, nb::handle v) {
            s.rs2_type = v.is_none() ? std::nullopt : std::optional(enum_arg<RS_OPType>(v, "rs2_type"));
          }, nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "rd2", [](const UOPzk2& s) { return s.rd2; },
          [](UOPzk2& s, nb::handle v) { s.rd2 = register_or_none(v); }, nb::for_setter(nb::arg("value").none()))
      .def_prop_ro("ops",
                   [](const UOPzk2& s) {
                     // The list is made anew on each read, so changing it does not change the
                     // statement; op_type, op_0 and op_1 have to be assigned for that.
                     nb::list out;
                     out.append(nb::cast(s.op_type));
                     out.append(nb::cast(s.op_0));
                     out.append(nb::cast(s.op_1));
                     return out;
                   })
      .def_prop_ro("bin_value", &UOPzk2::bin_value)
      .def_prop_ro("bin_value_for_uop", &UOPzk2::bin_value_for_uop)
      .def_prop_ro("asm_value", &UOPzk2::asm_value)
      .def_static(
          "create_from_expr",
          [](nb::handle expr, nb::handle regs) {
            return UOPzk2::create_from_expr(need_text(expr, "expr"), collection_of(regs));
          },
          "expr"_a.none(), "regs"_a.none());
  // The Chinese text says that UOPzk2 has no `parse_expr` implementation. NOP, TRANSC_STMT and
  // ARITH_STMT define their own below.
  bind_statement_common<UOPzk2, asm_operand_or_refuse>(base, "UOPzk2 没有 `parse_expr` 实现.", &UOPzk2::bin_value);
  set_public_module(base, kUopModule);
}

VEXAKIT_BINDING(nop, 320) {
  // parse_expr takes regs and ignores it, so a caller can use the same two arguments for NOP as
  // for the other statement kinds.
  bind_nop<NOP, UOPzk2>(m, kNopModule)
      .def_static(
          "parse_expr",
          [](nb::handle expr, nb::handle) { return NOP::parse_expr(need_text(expr, "expr")); },
          "expr"_a.none(), "regs"_a.none());
}

VEXAKIT_BINDING(transc_stmt, 330) {
  nb::dict codes;
  // The keys are built from pointer and length, so they need no terminating zero. The dict is a
  // copy made at import: editing it in Python leaves the engine's table as it was.
  for (const auto& c : TRANSC_STMT_CODES)
    codes[nb::str(c.key.data(), c.key.size())] = nb::make_tuple(c.op_type, c.alu);
  m.attr("TRANSC_STMT_CODES") = codes;

  bind_statement_kind<TRANSC_STMT, UOPzk2, RegisterCollection>(m, "TRANSC_STMT", kTranscModule)
      .def_static(
          "parse_expr",
          [](nb::handle expr, RegisterCollection& regs) {
            // Each parsed expression becomes a tuple (dest, function names, operand group). regs
            // is a RegisterCollection reference here, so the plain mapping that create_from_expr
            // accepts is refused by nanobind, and so is None.
            nb::list out;
            for (const auto& e : TRANSC_STMT::parse_expr(need_text(expr, "expr"), regs)) {
              nb::list function;
              for (const auto& t : e.function) function.append(nb::str(t.c_str()));
              out.append(nb::make_tuple(e.dest, function, group_to_python(e.operand)));
            }
            return out;
          },
          "expr"_a.none(), "regs"_a)
      .def_static(
          "preprocess_expr",
          [](nb::handle a, nb::handle op, nb::handle expr) {
            auto p = TRANSC_STMT::preprocess_expr(operand_group_from(a), texts_from(op), need_text(expr, "expr"));
            return nb::make_tuple(source_to_python(p.operand), p.op_type, p.alu);
          },
          "a"_a, "op"_a, "expr"_a.none());
}

VEXAKIT_BINDING(arith_stmt, 340) {
  nb::dict codes;
  for (const auto& c : ARITH_STMT_CODES) {
    nb::dict row;
    const bool todo = c.action == "todo";
    row["action"] = nb::str(c.action.data(), c.action.size());
    row["optype"] = todo ? nb::none() : nb::cast(c.optype);
    row["alu_code"] = todo ? nb::none() : nb::cast(c.alu_code);
    row["rs_type"] = todo ? nb::none() : nb::cast(c.rs_type);
    codes[nb::str(c.key.data(), c.key.size())] = attr_dict(row);
  }
  m.attr("ARITH_STMT_CODES") = codes;

  bind_statement_kind<ARITH_STMT, UOPzk2, RegisterCollection>(m, "ARITH_STMT", kArithModule)
      .def_static(
          "parse_expr",
          [](nb::handle expr, RegisterCollection& regs) {
            nb::list out;
            for (const auto& e : ARITH_STMT::parse_expr(need_text(expr, "expr"), regs))
              out.append(binary_expr_to_python(e.dest, e));
            return out;
          },
          "expr"_a.none(), "regs"_a)
      .def_static(
          "preprocess_expr",
          [](nb::handle a, nb::handle op, nb::handle b, nb::handle expr) {
            // The two texts are read in statements of their own, op first, so with both wrong the
            // refusal is always about op. The operand groups are converted inside the call, after
            // both texts.
            const std::string op_text = need_text(op, "op");
            const std::string expr_text = need_text(expr, "expr");
            auto r = ARITH_STMT::preprocess_expr(operand_group_from(a), op_text, operand_group_from(b), expr_text);
            // first may be a register, an immediate or nothing and needs source_to_python; second
            // is cast directly.
            return nb::make_tuple(source_to_python(r.first), r.op_type, r.alu, r.rs_type, r.second);
          },
          "a"_a, "op"_a.none(), "b"_a, "expr"_a.none());
}

VEXAKIT_BINDING(zk2_emitter, 350) {
  nb::class_<UOPzk2Factory> cls(m, "UOPzk2Factory");
  using Binary = std::vector<UOPzk2Ptr> (UOPzk2Factory::*)(const AsmOperand&, const AsmOperand&,
                                                           const RegPtr&) const;
  // Binary fixes the one signature the four members share: two operands, a result register, and a
  // list of statements back. A member with another signature cannot join this table and needs its
  // own binding, as get_explog_expr does.
  bind_factory<UOPzk2Factory, asm_operand_or_refuse, result_register, Binary>(
      cls, {{"add", &UOPzk2Factory::add},
            {"subtract", &UOPzk2Factory::subtract},
            {"multiply", &UOPzk2Factory::multiply},
            {"divide", &UOPzk2Factory::divide}});
  cls.def(
          "get_explog_expr",
          [](const UOPzk2Factory& f, nb::handle a, nb::handle c, nb::handle op) {
            // The arguments are checked in the order op, c, a, held by separate statements because
            // C++ leaves the order within a call open. A call with a bad op and a bad c is thus
            // refused for op.
            const std::string op_text = need_text(op, "op");
            const RegPtr result = result_register(c);
            return f.get_explog_expr(asm_operand_or_refuse(a), result, op_text);
          },
          "a"_a.none(), "c"_a.none(), "op"_a.none());
  using Unary = std::vector<UOPzk2Ptr> (UOPzk2Factory::*)(const AsmOperand&, const RegPtr&) const;
  // Binds one member that takes an operand and a result register. The inner lambda copies fn
  // because it lives on in the bound method after this helper has returned; cls may be captured by
  // reference since the helper is used only in this block.
  auto unary = [&](const char* name, Unary fn) {
    cls.def(
        name,
        [fn](const UOPzk2Factory& f, nb::handle a, nb::handle c) {
          const RegPtr result = result_register(c);
          return statement_list((f.*fn)(asm_operand_or_refuse(a), result));
        },
        "a"_a.none(), "c"_a.none());
  };
  unary("exponential", &UOPzk2Factory::exponential);
  unary("log", &UOPzk2Factory::log);
  set_public_module(cls, kEmitterModule);
}
