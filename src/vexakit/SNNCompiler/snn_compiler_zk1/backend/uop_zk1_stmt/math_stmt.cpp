/*
 * Encodes one addition, subtraction or multiplication per statement and prints it back. parse_expr
 * splits the text into destination, operands and operator; preprocess_expr looks the combination
 * up in EXP_OP_CODES to get the operation code and the operand order the fields need. The
 * constructor then puts additions and subtractions in field_0 and multiplications in field_1,
 * leaving the other slot empty. asm_value() prints whichever slots are filled.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/math_stmt.hpp"

namespace vexakit::zk1 {

namespace {

grammar::Parser math_grammar(RegisterCollection& regs) {
  using namespace grammar;
  const Parser op = literal("+") | literal("-") | literal("*");
  // The parts are named because parse_expr fetches them by name; the equals sign is suppressed and
  // leaves no token.
  return named("dst", UOPzk1::get_register_parser(regs)) + suppress(literal("=")) +
         named("a", operand_parser(regs)) + named("op", op) + named("b", operand_parser(regs));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

std::vector<MathExpr> MATH_STMT::parse_expr(std::string_view expr, RegisterCollection& regs) {
  const grammar::Parser g = math_grammar(regs);
  std::vector<MathExpr> out;
  for (std::string_view raw : statement_pieces(expr)) {
    const std::string_view piece = strip(raw);
    if (piece.empty()) continue;
    const std::string refused = "不支持的 MATH_STMT 操作 " + std::string(piece);
    grammar::Match m;
    try {
      m = grammar::parse_all(g, piece);
    } catch (const grammar::Mismatch& e) {
      throw UOPzk1ASMParseError(refused, e);
    }
    // The lookups are dereferenced unchecked: the grammar has none of the four parts optional, so
    // a successful match holds them all.
    MathExpr parsed{*m.find("dst")->front().value<RegPtr>(), operand_group(*m.find("a")->front().group()),
                    *m.find("op")->front().text(), operand_group(*m.find("b")->front().group())};
    if (parsed.a.empty() || parsed.b.empty()) throw UOPzk1ASMParseError(refused);  // "()" holds no operand
    // Done before the constructor tests both operands for IEEE754Ptr and before the pattern key is
    // built, so both work on the converted operands.
    number_to_immediate(parsed.a);
    number_to_immediate(parsed.b);
    out.push_back(std::move(parsed));
  }
  return out;
}

// The operator stands between the two operand parts, so the key depends on which side an operand
// was written.
std::string MATH_STMT::pattern_key(const OperandGroup& a, std::string_view op, const OperandGroup& b) {
  return operands::key_part<RegPtr>(a) + std::string(op) + operands::key_part<RegPtr>(b);
}

// Two refusals are kept apart: a combination with no row in the table is a parse error, while a
// row without a code is a known form that is not implemented. The loop does not stop at a match,
// so with equal keys the last row would count.
MATH_STMT::Normalised MATH_STMT::preprocess_expr(const OperandGroup& a, std::string_view op, const OperandGroup& b,
                                                 std::string_view expr) {
  const std::string key = pattern_key(a, op, b);
  const ExpOpCode* row = nullptr;
  for (const auto& c : EXP_OP_CODES)
    if (c.key == key) row = &c;
  if (!row) throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr));
  if (!row->code) throw NotImplementedError("暂不支持寄存器运算 expr =" + py_quote(expr));

  // The row's action decides how the operands are arranged, so the checks below look at the
  // arranged pair and not at a and b as written.
  const auto [first, second] = operands::arrange(row->action, a, b, "MATH_STMT");
  const auto first_value = operands::first_source<RegPtr>(first);
  if (!first_value)
    throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr) + ", a = " + group_repr(first));
  // The second field must be a register; a constant can stand in the first position alone.
  auto* second_reg = std::get_if<RegPtr>(&last_item(second).v);
  if (!second_reg)
    throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr) + ", a = " + group_repr(second));
  return {*first_value, *row->code, *second_reg};
}

MATH_STMT::MATH_STMT(std::string_view expr, RegisterCollection& regs) : UOPzk1(OPType::MATH_STMT) {
  if (expr.empty()) return;
  // Each slot starts empty with a code of its own kind, addition in field_0 and multiplication in
  // field_1, so the unused one still gives op_0 or op_1 a value.
  field_0 = OPField(OPCode::IMM_ADD_POS).empty_field();
  field_1 = OPField(OPCode::IMM_MUL_POS).empty_field();
  const std::string_view piece = single_statement(expr, "MATH_STMT");
  const auto parsed = parse_expr(piece, regs);
  if (parsed.empty()) throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 " + std::string(strip(piece)));
  const MathExpr& e = parsed.front();
  // Refused before the table lookup, so two constants get this message and not the one for an
  // unknown pattern.
  if (operands::holds<IEEE754Ptr>(e.a) && operands::holds<IEEE754Ptr>(e.b))
    throw NotImplementedError("暂不支持纯常数运算 expr =" + py_quote(piece));
  const Normalised n = preprocess_expr(e.a, e.op, e.b, piece);
  // n.first is a variant of its own type; the visit moves whichever alternative it holds into a
  // FieldValue.
  FieldValue first = std::visit([](const auto& v) -> FieldValue { return v; }, n.first);
  // The fields run first operand, second operand, destination, the order asm_value() reads. "R1 =
  // R2 * R3" fills field_1, while a "-" goes to field_0 like a "+".
  auto field = std::make_shared<OPField>(n.code, std::vector<FieldValue>{first, n.second, e.dst});
  (e.op == "*" ? field_1 : field_0) = std::move(field);
  op_0 = field_0->op_code;
  op_1 = field_1->op_code;
}

std::string MATH_STMT::asm_value() const {
  if (!field_0 || !field_1) throw ValueError("没有 MATH_STMT 操作");
  std::vector<std::string> parts;
  for (const OPField* f : {field_0.get(), field_1.get()}) {
    if (f->is_empty()) continue;
    // Guards the three index reads below against a field of another shape.
    if (f->raw_fields.size() != 3) throw ValueError("not enough values to unpack (expected 3)");
    const std::string a = get_asm_value(asm_operand_of(f->raw_fields[0]));
    const std::string b = get_asm_value(asm_operand_of(f->raw_fields[1]));
    const std::string dst = get_asm_value(asm_operand_of(f->raw_fields[2]));
    // The immediate and register codes of an operation share a text, since the first operand
    // already prints as what it is. A negative multiplication shows its sign on the second
    // operand, as in "R1 = R2 * (-R3)".
    switch (f->op_code) {
      case OPCode::IMM_ADD_POS: case OPCode::REG_ADD_POS: parts.push_back(dst + " = " + a + " + " + b); break;
      case OPCode::IMM_ADD_NEG: case OPCode::REG_ADD_NEG: parts.push_back(dst + " = " + a + " - " + b); break;
      case OPCode::IMM_MUL_POS: case OPCode::REG_MUL_POS: parts.push_back(dst + " = " + a + " * " + b); break;
      case OPCode::IMM_MUL_NEG: case OPCode::REG_MUL_NEG: parts.push_back(dst + " = " + a + " * (-" + b + ")"); break;
      default: throw NotImplementedError("暂不支持 " + std::string(member_name(f->op_code)));
    }
  }
  // Both slots were empty, so there is no statement to print.
  if (parts.empty()) throw ValueError("没有 MATH_STMT 操作");
  return join(parts);
}

}  // namespace vexakit::zk1
