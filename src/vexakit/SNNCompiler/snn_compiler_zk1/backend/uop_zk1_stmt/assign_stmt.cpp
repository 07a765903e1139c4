/*
 * Translates assignment text into the two operation slots of a statement and prints the slots back
 * as text. parse_expr checks syntax, operand kinds and capacity; the constructor takes the single
 * parsed statement, pairs up register copies and bus transfers and fills the slots. The
 * constructor indexes the slots without a bounds check and so relies on the capacity limit in
 * parse_expr. asm_value() reads the fields in slot order, which need not be the order of the text
 * that was parsed.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/assign_stmt.hpp"

namespace vexakit::zk1 {

namespace {

// dst ("=" | "<=") source, then any number of ", dst op source".
grammar::Parser assign_grammar(RegisterCollection& regs) {
  using namespace grammar;
  // The group makes one token per assignment, with destination, operator and source at positions
  // 0, 1 and 2, where parse_expr reads them.
  const Parser one = group(UOPzk1::get_register_parser(regs) + (literal("<=") | literal("=")) + operand_parser(regs));
  return one + zero_or_more(suppress(literal(",")) + one);
}

// The constant of an assignment is the 32-bit word as written: an integer is the raw
// pattern, a member its value (and its name in the text), a decimal its binary32 pattern.
IEEE754Ptr constant_word(const OperandItem& item) {
  if (auto* i = std::get_if<PyInt>(&item.v)) return IEEE754::from_int(*i);
  if (auto* m = std::get_if<IntEnumMember>(&item.v)) return std::make_shared<MemberImmediate>(*m);
  // parse_expr has dealt with registers and nested groups by now; std::get throws on a kind other
  // than IEEE754Ptr.
  return std::get<IEEE754Ptr>(item.v);
}

// An odd copy or transfer takes a whole slot, and the two kinds never share one. Two copies and an
// immediate need 1 + 0 + 1 = 2 slots and fit; three copies and an immediate need 2 + 0 + 1 = 3 and
// do not.
struct Capacity {
  int reg_set = 0, bus_set = 0, imm_set = 0;  // copies and transfers pair up in one slot
  int slots() const { return (reg_set + 1) / 2 + (bus_set + 1) / 2 + imm_set; }
};

}  // namespace

std::vector<std::vector<Assignment>> ASSIGN_STMT::parse_expr(std::string_view expr, RegisterCollection& regs) {
  const grammar::Parser g = assign_grammar(regs);
  std::vector<std::vector<Assignment>> out;
  for (std::string_view raw : statement_pieces(expr)) {
    const std::string_view piece = strip(raw);
    if (piece.empty()) continue;
    const std::string refused = "不支持的 ASSIGN_STMT 操作 " + std::string(piece);
    grammar::Match m;
    try {
      m = grammar::parse_all(g, piece);
    } catch (const grammar::Mismatch& e) {
      throw UOPzk1ASMParseError(refused, e);
    }
    std::vector<Assignment> assignments;
    Capacity count;
    for (const auto& token : m.tokens) {
      const grammar::Tokens& parts = *token.group();
      const RegPtr dst = *parts[0].value<RegPtr>();
      const std::string op = *parts[1].text();
      const OperandGroup src = operand_group(*parts[2].group());
      if (src.empty()) throw UOPzk1ASMParseError(refused);  // "()" holds no operand
      const OperandItem& operand = src.back();
      const bool negative = negated(src);
      if (auto* reg = std::get_if<RegPtr>(&operand.v)) {
        // The fields of a copy or transfer hold just register operands, so there is no place for a
        // sign.
        if (negative) throw UOPzk1ASMParseError("不支持负数寄存器 " + std::string(piece));
        (op == "=" ? count.reg_set : count.bus_set) += 1;
        assignments.push_back({dst, op, *reg});
      } else if (std::holds_alternative<OperandGroup>(operand.v)) {
        throw UOPzk1ASMParseError("不支持的类型 src[-1] = " + group_repr(std::get<OperandGroup>(operand.v)) +
                                  " type(src[-1]) = <class 'list'>");
      } else {
        // The constructor files a constant as IMM_SET without looking at its operator, so "<="
        // with a constant has to be refused here.
        if (op != "=") throw UOPzk1ASMParseError("不支持的操作 " + std::string(piece));
        IEEE754Ptr word = constant_word(operand);
        if (negative) word = word->negate();
        count.imm_set += 1;
        assignments.push_back({dst, op, word});
      }
      // Checked after each assignment: four copies give 2 slots and pass, a fifth gives 3 and
      // throws.
      if (count.slots() > 2) throw UOPzk1ASMParseError("操作太多 " + std::string(piece));
    }
    out.push_back(std::move(assignments));
  }
  return out;
}

ASSIGN_STMT::ASSIGN_STMT(std::string_view expr, RegisterCollection& regs) : UOPzk1(OPType::ASSIGN_STMT) {
  if (expr.empty()) return;
  // Both slots start as empty REG_SET fields, so a slot that gets no assignment still has an
  // operation code and is skipped by asm_value().
  field_0 = OPField(OPCode::REG_SET).empty_field();
  field_1 = OPField(OPCode::REG_SET).empty_field();
  const std::string_view piece = single_statement(expr, "ASSIGN_STMT");
  const auto parsed = parse_expr(piece, regs);
  if (parsed.empty()) throw UOPzk1ASMParseError("不支持的 ASSIGN_STMT 操作 " + std::string(strip(piece)));

  using Pair = std::pair<FieldValue, RegPtr>;  // (source, destination)
  std::vector<Pair> imm_set;
  std::vector<std::vector<Pair>> reg_set, bus_set;
  for (const auto& a : parsed.front()) {
    if (auto* imm = std::get_if<IEEE754Ptr>(&a.source)) {
      imm_set.push_back({*imm, a.dst});
      continue;
    }
    auto& groups = a.op == "=" ? reg_set : bus_set;
    // A new group opens when there is none or the last one is full, so three copies become a pair
    // and a single.
    if (groups.empty() || groups.back().size() == 2) groups.emplace_back();
    groups.back().push_back({std::get<RegPtr>(a.source), a.dst});
  }

  OPField* slots[] = {field_0.get(), field_1.get()};
  size_t slot = 0;
  auto place_pairs = [&](const std::vector<std::vector<Pair>>& groups, OPCode op) {
    for (const auto& g : groups) {
      OPField& f = *slots[slot++];
      f.op_code = op;
      // The fields run source, source, destination, destination. A lone "R2 = R3" is stored as R3,
      // ZERO_REG, R2, NONE_REG, the second half being filler.
      if (g.size() == 2) f.set_fields({g[0].first, g[1].first, g[0].second, g[1].second});
      else f.set_fields({g[0].first, regs.at("ZERO_REG"), g[0].second, regs.at("NONE_REG")});
    }
  };
  // Transfers take the first slots, then copies, then immediates, whatever the text order: "R2 =
  // 3, R4 <= R5" puts the BUS_SET in field_0 and the IMM_SET in field_1.
  place_pairs(bus_set, OPCode::BUS_SET);
  place_pairs(reg_set, OPCode::REG_SET);
  for (const auto& [c, d] : imm_set) {
    OPField& f = *slots[slot++];
    f.op_code = OPCode::IMM_SET;
    f.set_fields({c, d});
  }
  // Read after placement, because place_pairs and the immediate loop change the codes of the
  // slots.
  op_0 = field_0->op_code;
  op_1 = field_1->op_code;
}

std::string ASSIGN_STMT::asm_value() const {
  if (!field_0 || !field_1) throw ValueError("没有 ASSIGN_STMT 操作");
  std::vector<std::string> texts;
  for (const OPField* f : {field_0.get(), field_1.get()}) {
    if (f->is_empty()) continue;
    const auto empty = field_layout(f->op_code).empty;
    const std::string name(member_name(f->op_code));
    try {
      if (f->op_code == OPCode::REG_SET || f->op_code == OPCode::BUS_SET) {
        const std::string op = f->op_code == OPCode::REG_SET ? "=" : "<=";
        const auto d = f->dec_fields();
        // The register number that an empty field holds at position i, used to recognise a half
        // that carries no assignment.
        auto number = [&](size_t i) -> PyInt { return std::get<IntEnumMember>(empty_operand_value(empty[i])).value(); };
        // Sources are d[0] and d[1], destinations d[2] and d[3]. When both halves copy a register
        // onto itself, as in "R2 = R2, R3 = R3", the field gives no text.
        if (d[0] == d[2] && d[1] == d[3]) continue;
        if (d[0] != number(0) || d[2] != number(2))
          texts.push_back("R" + to_string(d[2]) + " " + op + " R" + to_string(d[0]));
        if (d[1] != number(1) || d[3] != number(3))
          texts.push_back("R" + to_string(d[3]) + " " + op + " R" + to_string(d[1]));
      } else if (f->op_code == OPCode::IMM_SET) {
        // Stored as constant, destination; printed the other way round.
        if (f->raw_fields.size() != 2) throw ValueError("not enough values to unpack (expected 2)");
        texts.push_back(get_asm_value(asm_operand_of(f->raw_fields[1])) + " = " +
                        get_asm_value(asm_operand_of(f->raw_fields[0])));
      } else {
        throw NotImplementedError("暂不支持 " + name);
      }
    } catch (const NotImplementedError&) {
      // Passes on unchanged, while a ValueError below is thrown again with the operation's name in
      // front.
      throw;
    } catch (const ValueError& e) {
      throw ValueError(name + " [" + py_quote(e.what()) + "] 不匹配");
    }
  }
  // Reached with no text when the fields were empty or held nothing but self-copies.
  if (texts.empty()) throw ValueError("没有 ASSIGN_STMT 操作");
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out;
}

}  // namespace vexakit::zk1
