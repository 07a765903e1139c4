/*
 * Packs a jump into two immediate loads and unpacks it again. parse_expr reads the pulse and the
 * three offsets, to_field turns an offset into bits, and the constructor joins them into the jump
 * word in field_0 and puts the pulse in field_1. asm_value() reverses this with to_int, so the bit
 * layout in the constructor and the positions in asm_value() must change together.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/branch_stmt.hpp"

namespace vexakit::zk1 {

namespace {

grammar::Parser branch_grammar() {
  using namespace grammar;
  const Parser digits = char_run("digits", [](char c) { return c >= '0' && c <= '9'; });
  const Parser pulse = named("pulse", suppress(literal("(")) + digits + suppress(literal(")")));
  // The group holds two parts when a minus is written and one when it is not; parse_expr takes the
  // sign from that count.
  const Parser offset = group(optional(literal("-")) + UOPzk1::get_constant_parser());
  return suppress(literal("JUMP")) + optional(pulse) + named("offsets", offset + zero_or_more(suppress(literal(",")) + offset));
}

}  // namespace

std::vector<BranchExpr> BRANCH_STMT::parse_expr(std::string_view expr, RegisterCollection&) {
  const grammar::Parser g = branch_grammar();
  const std::string refused = "不支持的 BRANCH_STMT 操作 " + std::string(expr);
  std::vector<BranchExpr> out;
  for (std::string_view piece : statement_pieces(expr)) {
    grammar::Match m;
    try {
      m = grammar::parse_all(g, piece);
    } catch (const grammar::Mismatch& e) {
      throw UOPzk1ASMParseError(refused, e);
    }
    const grammar::Tokens& offsets = *m.find("offsets");
    // The grammar accepts one or more offsets, so the count is checked here, where the error can
    // tell how many were given.
    if (offsets.size() != 3)
      throw ValueError("a JUMP statement takes 3 offsets, not " + std::to_string(offsets.size()) + ": expr = " +
                       py_quote(strip(piece)));
    BranchExpr e{kUopJump.value(), {}};
    if (const auto* p = m.find("pulse")) {
      auto v = parse_decimal(*p->front().text());
      if (!v) throw UOPzk1ASMParseError(refused);
      e.pulse = *v;
    }
    for (size_t i = 0; i < 3; ++i) {
      const grammar::Tokens& parts = *offsets[i].group();
      // Offsets are whole numbers: a decimal or a named constant has no offset to give.
      const PyInt* value = parts.back().value<PyInt>();
      if (!value) throw UOPzk1ASMParseError(refused);
      // "-1" arrives as a minus and the value 1, two parts, and becomes -1.
      e.offsets[i] = parts.size() == 2 ? -*value : *value;
    }
    out.push_back(e);
  }
  return out;
}

// The magnitude has 8 bits, so the range is -255 to 255 and 256 throws. An offset of -1 gives
// "100000001", 5 gives "000000101"; expr is used for the error text alone.
std::string BRANCH_STMT::to_field(PyInt offset, std::string_view expr) {
  const PyInt magnitude = offset < 0 ? -offset : offset;
  if (magnitude >= 256)
    throw ValueError("不支持的 JUMP 指令 expr = " + py_quote(expr) + ", abs(o) = " + to_string(magnitude) + " >= 256");
  return (offset < 0 ? "1" : "0") + dec2bin(magnitude, 8);
}

// The first character is the sign, the rest the magnitude: "100000101" gives -5. A set sign with
// magnitude zero reads as plain 0.
PyInt BRANCH_STMT::to_int(std::string_view field) {
  const PyInt magnitude = bin2dec(field.substr(1));
  return field.front() == '1' ? -magnitude : magnitude;
}

BRANCH_STMT::BRANCH_STMT(std::string_view expr, RegisterCollection& regs) : UOPzk1(OPType::ASSIGN_STMT) {
  if (expr.empty()) return;
  const std::string_view piece = single_statement(expr, "BRANCH_STMT");
  const BranchExpr e = parse_expr(piece, regs).front();
  // Five leading zeros and three 9-bit fields make 32 bits. For "JUMP 0, 0, -1" the word is 00000
  // 000000000 000000000 100000001.
  std::string word = "00000";
  for (PyInt o : e.offsets) word += to_field(o, piece);
  auto jump = std::make_shared<OPField>(OPCode::IMM_SET, std::vector<FieldValue>{IEEE754::from_text(word), regs.at("NONE_REG")});
  auto pulse = std::make_shared<OPField>(OPCode::IMM_SET, std::vector<FieldValue>{e.pulse, regs.at("CTRL_PULSE")});
  op_0 = op_1 = OPCode::IMM_SET;
  field_0 = std::move(jump);
  field_1 = std::move(pulse);
}

std::string BRANCH_STMT::asm_value() const {
  if (!field_0 || !field_1 || field_0->raw_fields.empty() || field_1->raw_fields.empty())
    throw ValueError("the BRANCH_STMT holds no jump (it was built from the empty text)");
  auto* jump = std::get_if<IEEE754Ptr>(&field_0->raw_fields.front());
  if (!jump) throw ValueError("the jump word of the BRANCH_STMT is not an IEEE754: " + value_repr(field_0->raw_fields.front()));
  const std::string bits = (*jump)->bin_value();
  PyInt pulse;
  // The constructor stores the pulse as a PyInt, but a field holding an enum member is read by its
  // value as well.
  if (auto* i = std::get_if<PyInt>(&field_1->raw_fields.front())) pulse = *i;
  else if (auto* m = std::get_if<IntEnumMember>(&field_1->raw_fields.front())) pulse = m->value();
  else throw ValueError("the pulse of the BRANCH_STMT is not an integer: " + value_repr(field_1->raw_fields.front()));
  // The offsets start at bits 5, 14 and 23 counted from the left, 9 characters each, after the
  // five padding zeros.
  return "JUMP(" + to_string(pulse) + ") " + to_string(to_int(bits.substr(5, 9))) + ", " +
         to_string(to_int(bits.substr(14, 9))) + ", " + to_string(to_int(bits.substr(23, 9)));
}

}  // namespace vexakit::zk1
