/*
 * Turns arithmetic text into the fields of one zk2 instruction word and back into text. The
 * constructor parses the expressions, looks up the sign-and-kind pattern of each in
 * ARITH_STMT_CODES to get its operand order, ALU operation and second-source kind, and packs the
 * result into a CalField. It also keeps the normalised operands in the statement's members, and
 * asm_value prints from those, so the printed text may order the operands differently from the
 * source. Two expressions share a word only in the register form; an immediate form holds one.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/arith_stmt.hpp"

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/opgrammar.hpp"

namespace vexakit::zk2 {

namespace {


// dest "=" operand operator operand. An operand is an optionally signed register or
// number, or a parenthesised one (which may nest). The operators "* (-)" and "/ (-)"
// negate the second operand: the text form writes a negated second source that way.
grammar::Parser arith_grammar(RegisterCollection& regs) {
  using namespace grammar;
  const Parser reg = UOPParser::get_register_parser(regs);
  const Parser value = reg | UOPParser::get_constant_parser();
  const Parser sign = literal("+") | literal("-");
  const Parser parenthesised = recursive("parenthesised operand", [&](const Parser& self) {
    return group(suppress(literal("(")) + optional(sign) + (value | self) + suppress(literal(")")));
  });
  const Parser operand = group(optional(sign) + value) | parenthesised;
  // The "(-)" is captured under its own name, so "op" stays a bare "*" or "/" and parse_expr moves
  // the negation into operand b.
  const Parser negate_second =
      named("negate", suppress(literal("(") + literal("-") + literal(")")));
  const Parser op = ((literal("*") | literal("/")) + negate_second) | literal("+") | literal("-") |
                    literal("*") | literal("/");
  return named("dest", reg) + suppress(literal("=")) + named("a", operand) + named("op", op) +
         named("b", operand);
}

// Reverses the table's encoding: subtraction is held as ADD_OP with kind NCU_ER_N, so that pair
// prints "-", and MUL_OP with NCU_ER_N prints "* (-)", which the grammar reads back. A missing
// kind or another operation raises KeyError.
std::string_view symbol(ALU_OPType alu, std::optional<RS_OPType> kind) {
  if (kind) {
    const bool n = *kind == RS_OPType::NCU_ER_N;
    if (*kind == RS_OPType::NCU_ER_P || n) {
      if (alu == ALU_OPType::ADD_OP) return n ? "-" : "+";
      if (alu == ALU_OPType::MUL_OP) return n ? "* (-)" : "*";
      if (alu == ALU_OPType::DIV_OP) return n ? "/ (-)" : "/";
    }
  }
  throw KeyError("(" + enum_repr(alu) + ", " + (kind ? enum_repr(*kind) : std::string("None")) + ")");
}

// A source that holds neither a register nor an immediate has no text and raises.
AsmOperand printable_source(const StmtSource& s) {
  if (auto* reg = std::get_if<RegPtr>(&s)) return *reg;
  if (auto* imm = std::get_if<IEEE754Ptr>(&s)) return *imm;
  throw ValueError("没有 ARITH_STMT 操作");
}

// For the register form, whose source fields have no room for a 32-bit immediate; one that arrives
// here raises.
const RegPtr& general_source(const StmtSource& s) {
  if (auto* reg = std::get_if<RegPtr>(&s)) return general_register(*reg);
  throw ValueError("数值是 IEEE754, 字段长度必须是 32, field = " + std::get<IEEE754Ptr>(s)->repr() +
                   ", length = 4");
}

}  // namespace

std::vector<ArithExpr> ARITH_STMT::parse_expr(std::string_view expr, RegisterCollection& regs) {
  const grammar::Parser g = arith_grammar(regs);
  std::vector<ArithExpr> out;
  for (const std::string_view piece : expression_pieces(expr)) {
    grammar::Match m;
    try {
      m = grammar::parse_all(g, piece);
    } catch (const grammar::Mismatch& e) {
      throw UOPzk2ASMParseError("不支持的 ARITH_STMT 操作 " + std::string(piece), e);
    }
    ArithExpr parsed;
    parsed.dest = *m.find("dest")->front().value<RegPtr>();
    parsed.a = operand_group(*m.find("a")->front().group());
    parsed.op = *m.find("op")->front().text();
    parsed.b = operand_group(*m.find("b")->front().group());
    // Folds "* (-)" into the sign of b, because the pattern table knows only signed operands. In
    // "R4 * (-) R2" the unsigned b gains a "-", which gives the pattern "+r*-r"; in "R4 * (-) -R2"
    // the two minuses cancel to "+".
    if (m.find("negate")) {
      auto* sign = std::get_if<std::string>(&parsed.b.front().v);
      if (sign && (*sign == "-" || *sign == "+"))
        *sign = *sign == "-" ? "+" : "-";
      else
        parsed.b.insert(parsed.b.begin(), OperandItem{std::string("-")});
    }
    number_to_immediate(parsed.a);
    number_to_immediate(parsed.b);
    out.push_back(std::move(parsed));
  }
  return out;
}

std::string ARITH_STMT::pattern_key(const OperandGroup& a, std::string_view op, const OperandGroup& b) {
  return operands::key_part<RegPtr>(a) + std::string(op) + operands::key_part<RegPtr>(b);
}

// Brings one expression into the chip's shape through its table row. "-R4 + R2" has the pattern
// "-r++r", whose row says swap, ADD_OP and NCU_ER_N: R2 becomes the first source and R4 the
// negated second, which computes R2 - R4. "R2 - 1.5" has "+r-+i", whose "swap-" puts -1.5 first
// and adds R2.
ARITH_STMT::Normalised ARITH_STMT::preprocess_expr(const OperandGroup& a, std::string_view op,
                                                   const OperandGroup& b, std::string_view expr) {
  const std::string key = pattern_key(a, op, b);
  const ArithCode* row = nullptr;
  for (const auto& c : ARITH_STMT_CODES)
    if (c.key == key) row = &c;
  // The table has no row for a register divided by an immediate, so "R1 / 2.0" ends here.
  if (!row) throw UOPzk2ASMParseError("不支持的 ARITH_STMT 操作 expr = " + py_quote(expr));
  if (row->action == "todo") throw NotImplementedError("暂不支持寄存器运算 expr =" + py_quote(expr));

  const auto [first, second] = operands::arrange(row->action, a, b, "ARITH_STMT");
  const auto source = operands::first_source<RegPtr>(first);
  if (!source)
    throw UOPzk2ASMParseError("不支持的 ARITH_STMT 操作 expr = " + py_quote(expr) + ", a = " +
                              group_repr(first));
  StmtSource first_source;
  std::visit([&](const auto& s) { first_source = s; }, *source);
  // Only the register itself is taken from the second operand; its sign is already expressed by
  // the row's rs_type.
  auto* second_reg = std::get_if<RegPtr>(&last_item(second).v);
  if (!second_reg)
    throw UOPzk2ASMParseError("不支持的 ARITH_STMT 操作 expr = " + py_quote(expr) + ", a = " +
                              group_repr(second));
  return {first_source, row->optype, row->alu_code, row->rs_type, *second_reg};
}

ARITH_STMT::ARITH_STMT(std::string_view expr, RegisterCollection& regs) {
  if (expr.empty()) return;
  // The first expression is also parsed alone, so a fault in it is reported before the later text
  // is read, and text with no expression ahead of its first separator is refused.
  const std::string_view first_piece = expr.substr(0, expr.find_first_of(";\n"));
  const auto firsts = parse_expr(first_piece, regs);
  if (firsts.empty())
    throw UOPzk2ASMParseError("不支持的 ARITH_STMT 操作 " + std::string(strip(first_piece)));
  const auto all = parse_expr(expr, regs);
  // Two ALU slots: a third expression would be lost.
  if (all.size() > 2)
    throw NotImplementedError("ARITH_STMT encodes at most two expressions: expr = " + py_quote(expr));
  // Normalised ahead of the first expression, so when both have unsupported patterns the error
  // raised is the second one's, quoting the whole text.
  std::optional<Normalised> second;
  if (all.size() == 2) second = preprocess_expr(all[1].a, all[1].op, all[1].b, expr);

  // No table row has two immediates; this check reports such an expression as unsupported before
  // the lookup would call it a parse error.
  const ArithExpr& e = firsts.front();
  if (operands::holds<IEEE754Ptr>(e.a) && operands::holds<IEEE754Ptr>(e.b))
    throw NotImplementedError("暂不支持纯常数运算 expr =" + py_quote(first_piece));
  const Normalised first = preprocess_expr(e.a, e.op, e.b, first_piece);
  rs_type = first.rs_type;
  op_type = first.op_type;
  const PyInt kind = dec_value(first.rs_type);
  const RegPtr& second_src = general_register(first.second);
  const RegPtr& dest = general_register(e.dest);

  // CalField receives these values by position, so their order and number matter. The register
  // form passes twelve, six for each ALU slot: 0, first source, kind, second source, 0,
  // destination.
  std::vector<CalValue> values;
  if (op_type == OPType::CALCU_REG) {
    const RegPtr& first_src = general_source(first.first);
    values = {PyInt{0}, first_src, kind, second_src, PyInt{0}, dest};
    if (second) {
      const RegPtr& dest2 = general_register(all[1].dest);
      if (auto* imm = std::get_if<IEEE754Ptr>(&second->first))
        values.insert(values.end(), {PyInt{0}, *imm});  // refused by the field: no room for it
      else
        values.insert(values.end(), {PyInt{0}, general_source(second->first)});
      values.insert(values.end(), {PyInt{dec_value(second->rs_type)},
                                   general_register(second->second), PyInt{0}, dest2});
    } else {
      // With one expression the second slot still needs its six values, so fixed ones fill it and
      // op_1 becomes NOP_OP.
      values.insert(values.end(), {PyInt{3}, PyInt{10}, PyInt{3}, PyInt{10}, PyInt{0}, PyInt{0}});
    }
    field = std::make_shared<CalField>(op_type, values);
    op_0 = first.alu;
    op_1 = second ? second->alu : ALU_OPType::NOP_OP;
    // These members are set only for a second expression; asm_value reads them only when op_1 is
    // not NOP_OP.
    if (second) {
      rs2_0 = second->first;
      rs2_1 = second->second;
      rs2_type = second->rs_type;
      rd2 = all[1].dest;
    }
  } else {
    // The immediate form drives ALU slot 0 only; a second expression would be lost.
    if (second)
      throw NotImplementedError("an operation with an immediate drives the only ALU slot of its word; "
                                "a second expression cannot be encoded: expr = " +
                                py_quote(expr));
    // The immediate form passes nine values: the immediate stands where the leading 0 and the
    // first register were, and four fixed values close the list. Rows marked CALCU_IMM put the
    // immediate first, so std::get finds it.
    values = {std::get<IEEE754Ptr>(first.first), kind, second_src, PyInt{0}, dest,
              PyInt{3}, PyInt{10}, PyInt{0}, PyInt{0}};
    field = std::make_shared<CalField>(op_type, values);
    op_0 = first.alu;
    op_1 = ALU_OPType::NOP_OP;
  }
  // Stored in normalised order, matching rs_type, which describes rs1; exchanging the two would
  // negate the wrong operand when printed.
  rs0 = first.first;
  rs1 = first.second;
  rd = e.dest;
}

// A statement built from empty text has no field and raises here. "R1 = -R4 + R2" prints as "R1 =
// R2 - R4", since the swapped sources are what was stored.
std::string ARITH_STMT::asm_value() const {
  if (!field) throw ValueError("没有 ARITH_STMT 操作");
  if (op_type != OPType::CALCU_REG && op_type != OPType::CALCU_IMM) throw KeyError(enum_repr(op_type));
  auto slot = [](const RegPtr& dest, const StmtSource& a, std::string_view sym, const StmtSource& b) {
    return get_asm_value(dest) + " = " + get_asm_value(printable_source(a)) + " " + std::string(sym) +
           " " + get_asm_value(printable_source(b));
  };
  std::string text = slot(rd, rs0, symbol(op_0, rs_type), rs1);
  if (op_1 != ALU_OPType::NOP_OP) text += "; " + slot(rd2, rs2_0, symbol(op_1, rs2_type), rs2_1);
  return text;
}

}  // namespace vexakit::zk2
