#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/math_stmt.hpp"

namespace vexakit::zk1 {

namespace {

grammar::Parser math_grammar(RegisterCollection& regs) {
  using namespace grammar;
  const Parser op = literal("+") | literal("-") | literal("*");
  return named("dst", UOPzk1::get_register_parser(regs)) + suppress(literal("=")) +
         named("a", operand_parser(regs)) + named("op", op) + named("b", operand_parser(regs));
}

bool is_register(const OperandGroup& g) { return !g.empty() && std::holds_alternative<RegPtr>(g.back().v); }
bool is_immediate(const OperandGroup& g) { return !g.empty() && std::holds_alternative<IEEE754Ptr>(g.back().v); }

// A number written as an operand is the binary32 pattern of its value.
void number_to_immediate(OperandGroup& group) {
  auto& last = group.back().v;
  if (auto* i = std::get_if<PyInt>(&last)) last = IEEE754::from_real(static_cast<double>(*i));
  else if (auto* m = std::get_if<IntEnumMember>(&last)) last = IEEE754::from_real(static_cast<double>(m->value()));
  else if (auto* d = std::get_if<double>(&last)) last = IEEE754::from_real(*d);
}

const OperandItem& last_item(const OperandGroup& g) {
  if (g.empty()) throw IndexError("list index out of range");
  return g.back();
}

// The negation of a written operand, as "swap-" places it first.
OperandItem negation(const OperandItem& item) {
  if (auto* imm = std::get_if<IEEE754Ptr>(&item.v)) return {(*imm)->negate()};
  if (auto* i = std::get_if<PyInt>(&item.v)) return {-*i};
  if (auto* m = std::get_if<IntEnumMember>(&item.v)) return {PyInt{-m->value()}};
  if (auto* d = std::get_if<double>(&item.v)) return {-*d};
  throw TypeError("bad operand type for unary -: " + group_repr({item}));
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
    MathExpr parsed{*m.find("dst")->front().value<RegPtr>(), operand_group(*m.find("a")->front().group()),
                    *m.find("op")->front().text(), operand_group(*m.find("b")->front().group())};
    if (parsed.a.empty() || parsed.b.empty()) throw UOPzk1ASMParseError(refused);  // "()" holds no operand
    number_to_immediate(parsed.a);
    number_to_immediate(parsed.b);
    out.push_back(std::move(parsed));
  }
  return out;
}

std::string MATH_STMT::pattern_key(const OperandGroup& a, std::string_view op, const OperandGroup& b) {
  auto part = [](const OperandGroup& g) {
    return std::string(1, negated(g) ? '-' : '+') + (is_register(g) ? 'r' : 'i');
  };
  return part(a) + std::string(op) + part(b);
}

MATH_STMT::Normalised MATH_STMT::preprocess_expr(const OperandGroup& a, std::string_view op, const OperandGroup& b,
                                                 std::string_view expr) {
  const std::string key = pattern_key(a, op, b);
  const ExpOpCode* row = nullptr;
  for (const auto& c : EXP_OP_CODES)
    if (c.key == key) row = &c;
  if (!row) throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr));
  if (!row->code) throw NotImplementedError("暂不支持寄存器运算 expr =" + py_quote(expr));

  OperandGroup first = a, second = b;
  if (row->action == "swap") {
    std::swap(first, second);
  } else if (row->action == "swap-") {
    first = {negation(last_item(b))};
    second = a;
  } else if (row->action == "swap+") {
    first = {last_item(b)};
    second = a;
  }

  std::variant<RegPtr, IEEE754Ptr> first_value;
  const auto& head = last_item(first).v;
  const bool minus = negated(first);
  if (auto* imm = std::get_if<IEEE754Ptr>(&head)) {
    first_value = IEEE754::from_copy(minus ? (*imm)->negate() : *imm);
  } else if (auto* i = std::get_if<PyInt>(&head)) {
    first_value = IEEE754::from_int(minus ? -*i : *i);  // a raw word; negative is refused there
  } else if (auto* m = std::get_if<IntEnumMember>(&head)) {
    first_value = IEEE754::from_int(minus ? -m->value() : m->value());
  } else if (auto* reg = std::get_if<RegPtr>(&head)) {
    first_value = *reg;  // a written sign is accounted for by the row
  } else {
    throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr) + ", a = " + group_repr(first));
  }
  auto* second_reg = std::get_if<RegPtr>(&last_item(second).v);
  if (!second_reg)
    throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 expr = " + py_quote(expr) + ", a = " + group_repr(second));
  return {first_value, *row->code, *second_reg};
}

MATH_STMT::MATH_STMT(std::string_view expr, RegisterCollection& regs) : UOPzk1(OPType::MATH_STMT) {
  if (expr.empty()) return;
  field_0 = OPField(OPCode::IMM_ADD_POS).empty_field();
  field_1 = OPField(OPCode::IMM_MUL_POS).empty_field();
  const std::string_view piece = single_statement(expr, "MATH_STMT");
  const auto parsed = parse_expr(piece, regs);
  if (parsed.empty()) throw UOPzk1ASMParseError("不支持的 MATH_STMT 操作 " + std::string(strip(piece)));
  const MathExpr& e = parsed.front();
  if (is_immediate(e.a) && is_immediate(e.b))
    throw NotImplementedError("暂不支持纯常数运算 expr =" + py_quote(piece));
  const Normalised n = preprocess_expr(e.a, e.op, e.b, piece);
  FieldValue first = std::visit([](const auto& v) -> FieldValue { return v; }, n.first);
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
    if (f->raw_fields.size() != 3) throw ValueError("not enough values to unpack (expected 3)");
    const std::string a = get_asm_value(asm_operand_of(f->raw_fields[0]));
    const std::string b = get_asm_value(asm_operand_of(f->raw_fields[1]));
    const std::string dst = get_asm_value(asm_operand_of(f->raw_fields[2]));
    switch (f->op_code) {
      case OPCode::IMM_ADD_POS: case OPCode::REG_ADD_POS: parts.push_back(dst + " = " + a + " + " + b); break;
      case OPCode::IMM_ADD_NEG: case OPCode::REG_ADD_NEG: parts.push_back(dst + " = " + a + " - " + b); break;
      case OPCode::IMM_MUL_POS: case OPCode::REG_MUL_POS: parts.push_back(dst + " = " + a + " * " + b); break;
      case OPCode::IMM_MUL_NEG: case OPCode::REG_MUL_NEG: parts.push_back(dst + " = " + a + " * (-" + b + ")"); break;
      default: throw NotImplementedError("暂不支持 " + std::string(member_name(f->op_code)));
    }
  }
  if (parts.empty()) throw ValueError("没有 MATH_STMT 操作");
  return join(parts);
}

}  // namespace vexakit::zk1
