/*
 * Turns "dest = exp (operand)" or the log form into one zk2 instruction word and back into text.
 * The constructor parses the first expression, preprocess_expr picks the operation code from the
 * function name and the operand's kind, and the values are packed into a CalField. The operand may
 * be a register or a constant, and the two kinds use different value lists. One statement holds a
 * single operation, so further expressions are refused rather than dropped.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/transc_stmt.hpp"

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/opgrammar.hpp"

namespace vexakit::zk2 {

namespace {


// dest "=" (exp | log) "(" operand ")". A sign is read only before a constant: before
// the function or a register it would be silently dropped from what the chip computes.
grammar::Parser transc_grammar(RegisterCollection& regs) {
  using namespace grammar;
  const Parser reg = UOPParser::get_register_parser(regs);
  const Parser constant = UOPParser::get_constant_parser();
  const Parser sign = literal("+") | literal("-");
  const Parser function = group(keyword("exp") | keyword("log"));
  // The optional sign belongs to the constant branch alone: "exp(-1.5)" parses, while "exp(-R2)"
  // is a mismatch that parse_expr reports as a parse error.
  const Parser operand =
      group(suppress(literal("(")) + (reg | (optional(sign) + constant)) + suppress(literal(")")));
  return named("dest", reg) + suppress(literal("=")) + named("function", function) +
         named("operand", operand);
}

}  // namespace

std::vector<TranscExpr> TRANSC_STMT::parse_expr(std::string_view expr, RegisterCollection& regs) {
  const grammar::Parser g = transc_grammar(regs);
  std::vector<TranscExpr> out;
  for (const std::string_view piece : expression_pieces(expr)) {
    grammar::Match m;
    try {
      m = grammar::parse_all(g, piece);
    } catch (const grammar::Mismatch& e) {
      throw UOPzk2ASMParseError("不支持的 TRANSC_STMT 操作 " + std::string(piece), e);
    }
    TranscExpr parsed;
    parsed.dest = *m.find("dest")->front().value<RegPtr>();
    for (const auto& t : *m.find("function")->front().group()) parsed.function.push_back(*t.text());
    parsed.operand = operand_group(*m.find("operand")->front().group());
    number_to_immediate(parsed.operand);
    out.push_back(std::move(parsed));
  }
  return out;
}

// Looks up the function name joined with the operand's kind, such as "exp-r" or "log-i". The
// operand is the last item of its group, since a sign can only stand ahead of it.
TRANSC_STMT::Prepared TRANSC_STMT::preprocess_expr(const OperandGroup& a,
                                                   const std::vector<std::string>& op,
                                                   std::string_view expr) {
  if (op.empty() || a.empty()) throw IndexError("list index out of range");
  const auto& last = a.back().v;
  // Whatever is not a register counts as "-i" here; the final branch below refuses an item that is
  // not an immediate either.
  const std::string key = op.back() + (std::holds_alternative<RegPtr>(last) ? "-r" : "-i");
  const TranscCode* code = nullptr;
  for (const auto& c : TRANSC_STMT_CODES)
    if (c.key == key) code = &c;
  if (!code) throw KeyError(py_quote(key));
  StmtSource operand;
  // The value list for an immediate has no place for a source sign, so a minus is folded into the
  // constant itself: "exp(-1.5)" carries -1.5.
  if (auto* imm = std::get_if<IEEE754Ptr>(&last))
    operand = IEEE754::from_copy(negated(a) ? (*imm)->negate() : *imm);
  else if (auto* reg = std::get_if<RegPtr>(&last))
    operand = *reg;
  else
    throw UOPzk2ASMParseError("不支持的 TRANSC_STMT 操作 expr = " + py_quote(expr) + ", a = " +
                              group_repr(a));
  return {operand, code->op_type, code->alu};
}

TRANSC_STMT::TRANSC_STMT(std::string_view expr, RegisterCollection& regs) {
  if (expr.empty()) return;
  // Only the text before the first separator is parsed. What follows may be blanks and more
  // separators, so "R1 = exp(R2);" passes, but "R1 = exp(R2); R3 = log(R4)" raises.
  const size_t cut = expr.find_first_of(";\n");
  const std::string_view first = expr.substr(0, cut);
  const auto entries = parse_expr(first, regs);
  if (entries.empty()) throw UOPzk2ASMParseError("不支持的 TRANSC_STMT 操作 " + std::string(strip(first)));
  // The statement has one ALU operation; a further expression would be lost.
  if (cut != std::string_view::npos && !strip(expr.substr(cut), " \t\r\n\f\v;").empty())
    throw NotImplementedError("TRANSC_STMT holds one operation; a second expression cannot be encoded: expr = " +
                              py_quote(expr));

  const TranscExpr& e = entries.front();
  const Prepared p = preprocess_expr(e.operand, e.function, first);
  const RegPtr& dest = general_register(e.dest);
  // The values are positional, as in ARITH_STMT: twelve for a register operand, nine for an
  // immediate.
  std::vector<CalValue> values;
  if (auto* reg = std::get_if<RegPtr>(&p.operand)) {
    const RegPtr& src = general_register(*reg);
    // The one operand fills both source positions of the first slot, and the last six values are
    // the same filler ARITH_STMT uses for an idle second slot.
    values = {PyInt{0}, src, PyInt{0}, src, PyInt{0}, dest,
              PyInt{3}, PyInt{10}, PyInt{3}, PyInt{10}, PyInt{0}, PyInt{0}};
  } else {
    // The immediate takes the first position, and a fixed pair stands where ARITH_STMT puts the
    // kind and the second register.
    values = {std::get<IEEE754Ptr>(p.operand), PyInt{3}, PyInt{10}, PyInt{0}, dest,
              PyInt{3},                         PyInt{10}, PyInt{0}, PyInt{0}};
  }
  field = std::make_shared<CalField>(p.op_type, values);
  op_type = p.op_type;
  op_0 = p.alu;
  op_1 = ALU_OPType::NOP_OP;
  // Both sources record the same operand; asm_value prints it once, from rs0.
  rs0 = rs1 = p.operand;
  rd = e.dest;
}

// Prints a form the grammar can read again, such as "R1 = exp (R2)". A statement built from empty
// text has no field and raises before its operation is looked at.
std::string TRANSC_STMT::asm_value() const {
  if (!field) throw ValueError("没有 TRANSC_STMT 操作");
  std::string name;
  if (op_0 == ALU_OPType::EXP_OP) name = "exp";
  else if (op_0 == ALU_OPType::LN_OP) name = "log";
  else throw KeyError(enum_repr(op_0));
  AsmOperand operand = std::holds_alternative<RegPtr>(rs0) ? AsmOperand(std::get<RegPtr>(rs0))
                                                           : AsmOperand(std::get<IEEE754Ptr>(rs0));
  return get_asm_value(rd) + " = " + name + " (" + get_asm_value(operand) + ")";
}

}  // namespace vexakit::zk2
