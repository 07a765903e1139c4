/*
 * Turns texts such as "R1 = SRAM[0], R2 = SRAM[1]" into a statement and prints such a statement
 * back. The constructor takes one statement, lets parse_expr check and collect its transfers, then
 * writes their registers into two fields of four slots each. The slot position is all that records
 * the SRAM word, and the shared operation code is all that records the direction, so printing
 * rebuilds both from there.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/memxfer_stmt.hpp"

namespace vexakit::zk1 {

namespace {

// The names "load", "save", "sram" and "reg" are the keys parse_expr looks up in the match, so the
// two must change together. The register element refers to regs, which must outlive the parser.
grammar::Parser memxfer_grammar(RegisterCollection& regs) {
  using namespace grammar;
  const Parser digits = char_run("digits", [](char c) { return c >= '0' && c <= '9'; });
  // A run of digits ends only at a non-digit, so a second run appears only after a blank: "SRAM[1
  // 2]" matches with two tokens, and parse_expr then refuses it by the token count.
  const Parser sram = named("sram", suppress(literal("SRAM") + literal("[")) + digits + zero_or_more(digits) +
                                        suppress(literal("]")));
  const Parser reg = named("reg", UOPzk1::get_register_parser(regs));
  return named("load", reg + suppress(literal("=")) + sram) | named("save", sram + suppress(literal("=")) + reg);
}

// Works on text, so a number of any length can be compared without overflow: "007" gives "7" and
// "000" gives "0".
std::string_view without_leading_zeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

// The register number an operand names, or -1 for an operand that names none.
PyInt register_number(const AsmOperand& operand) {
  if (auto* reg = std::get_if<RegPtr>(&operand)) return (*reg)->index;
  if (auto* i = std::get_if<PyInt>(&operand)) return *i;
  if (auto* m = std::get_if<IntEnumMember>(&operand)) return m->value();
  return -1;
}

}  // namespace

std::vector<std::vector<SramTransfer>> MEMXFER_STMT::parse_expr(std::string_view expr, RegisterCollection& regs) {
  const grammar::Parser g = memxfer_grammar(regs);
  std::vector<std::vector<SramTransfer>> out;
  for (std::string_view piece : statement_pieces(expr)) {
    std::vector<SramTransfer> group;
    size_t start = 0;
    // The last part sets comma to piece.size() and start one past it, which ends the loop. A blank
    // piece passes through once and leaves its group empty.
    while (start <= piece.size()) {
      size_t comma = piece.find(',', start);
      if (comma == std::string_view::npos) comma = piece.size();
      const std::string_view part = strip(piece.substr(start, comma - start));
      start = comma + 1;
      // Blank parts between commas do not advance the position, because the position is the
      // group's size.
      if (part.empty()) continue;
      const grammar::Match m = grammar::parse_all(g, part);
      const bool load = m.find("load") != nullptr;
      // One operation code describes the whole statement, so each transfer must go the same way as
      // the group's first.
      if (!group.empty() && group.front().load != load)
        throw UOPzk1ASMParseError("SRAM 操作不一致, 必须全为 SRAM 到寄存器或者寄存器到 SRAM. one_expr = " + py_quote(piece));
      if (group.size() == kMaxRegisters)
        throw UOPzk1ASMParseError("SRAM 操作支持最多 8 个寄存器, one_expr = " + py_quote(piece));
      // The word moved is the operation's position; a number written otherwise would be
      // dropped silently, so it must name that position.
      const grammar::Tokens& sram = *m.find("sram");
      const std::string position = std::to_string(group.size());
      if (sram.size() != 1 || without_leading_zeros(*sram.front().text()) != position)
        throw UOPzk1ASMParseError("SRAM words are numbered 0 to 7 in order: transfer " + position +
                                  " must name SRAM[" + position + "], one_expr = " + py_quote(piece));
      group.push_back({load, *m.find("reg")->front().value<RegPtr>(), static_cast<PyInt>(group.size())});
    }
    out.push_back(std::move(group));
  }
  return out;
}

MEMXFER_STMT::MEMXFER_STMT(std::string_view expr, RegisterCollection& regs) : UOPzk1(OPType::MEMXFER_STMT) {
  if (expr.empty()) return;
  const std::string_view piece = single_statement(expr, "MEMXFER_STMT");
  // The piece holds no separator, so parse_expr returns exactly one group and front() exists. Text
  // made only of blanks gets this far and is refused below as holding no transfer.
  const auto transfers = parse_expr(piece, regs).front();
  if (transfers.empty()) throw UOPzk1ASMParseError("the MEMXFER_STMT text holds no transfer: " + std::string(strip(piece)));
  op_0 = op_1 = transfers.front().load ? OPCode::SRAM_LOAD : OPCode::SRAM_SAVE;
  field_0 = std::make_shared<OPField>(op_0);
  field_1 = std::make_shared<OPField>(op_1);
  // Transfer 5, for example, goes to field_1, slot 1. Slots without a transfer keep the binary
  // text the OPField constructor put there, which asm_value uses to recognise them.
  for (size_t k = 0; k < transfers.size(); ++k)
    (k < 4 ? field_0 : field_1)->update_field(transfers[k].reg, static_cast<PyInt>(k % 4));
}

std::string MEMXFER_STMT::asm_value() const {
  if (!field_0 || !field_1) throw ValueError("the MEMXFER_STMT holds no transfer (it was built from the empty text)");
  std::string out;
  size_t n = 0;
  for (const OPField* f : {field_0.get(), field_1.get()}) {
    for (const FieldValue& v : f->raw_fields) {
      // The position advances for skipped slots too, so a register in slot 1 of field_1 is printed
      // with SRAM[5] whatever stands before it.
      const size_t position = n++;
      if (std::holds_alternative<std::string>(v)) continue;  // a slot never set
      const AsmOperand operand = asm_operand_of(v);
      if (register_number(operand) == reg_index::NONE_REG.value()) continue;
      const std::string text = get_asm_value(operand);
      const std::string sram = "SRAM[" + std::to_string(position) + "]";
      if (!out.empty()) out += ", ";
      out += op_0 == OPCode::SRAM_LOAD ? text + " = " + sram : sram + " = " + text;
    }
  }
  return out;
}

}  // namespace vexakit::zk1
