/*
 * Builds the bit text of a statement's word and holds the text helpers that the statement kinds
 * share. bin_value writes the type and the two ALU codes, then takes the pieces of the operand
 * field and reorders them from slot by slot to word order; bin_value_for_uop drops the separators
 * from that result. The field has to be set, with the statement's own type, before either is
 * called, except for a NOP. In the text direction, split_zk2_lines cuts a program into lines,
 * expression_pieces cuts one line into expressions, and get_asm_value prints an operand for such a
 * line.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"

#include <array>

#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_basics.hpp"

namespace vexakit::zk2 {

namespace {

// The chip takes the operand sub-fields source by source, both ALU slots side by side;
// these are the positions in the per-slot field format, in word order.
constexpr std::array<int, 13> kCalcuRegOrder{0, 1, 2, 7, 8, 3, 4, 9, 10, 5, 6, 11, 12};
// Positions 5 and 6 move ahead of 3 and 4, which brings the sources of the two slots together; the
// asserts below check the length, not that each position occurs once.
constexpr std::array<int, 9> kCalcuImmOrder{0, 1, 2, 5, 6, 3, 4, 7, 8};
static_assert(kCalcuRegOrder.size() == kCalcuRegFormat.size());
static_assert(kCalcuImmOrder.size() == kCalcuImmFormat.size());


// Sixty decimals and no exponent: 0.5 becomes "0.5" followed by 59 zeros, and very small constants
// keep their digits.
std::string fixed60(double x) { return py_format_fixed(x, 60); }

std::string immediate_text(const IEEE754& imm) {
  // An integer made the immediate as its raw pattern: the text must carry the number that
  // pattern stands for, or the statement read back from it would hold another constant.
  if (std::holds_alternative<PyInt>(imm.raw_value)) return fixed60(imm.float_value());
  if (auto* d = std::get_if<double>(&imm.raw_value)) return fixed60(*d);
  // An immediate made from another immediate has no number of its own, so the chain is followed
  // down to the integer or real it began with.
  return immediate_text(*std::get<IEEE754Ptr>(imm.raw_value));
}

}  // namespace

std::vector<std::string_view> expression_pieces(std::string_view expr) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With "<=", text that ends in a separator gives one last empty piece, which is dropped below;
  // reaching the end sets start to size + 1 and stops the loop.
  while (start <= expr.size()) {
    size_t end = expr.find_first_of(";\n", start);
    if (end == std::string_view::npos) end = expr.size();
    const std::string_view piece = strip(expr.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

OperandGroup operand_group(const grammar::Tokens& tokens) {
  return operands::from_tokens<OperandGroup, RegPtr, IEEE754Ptr, PyInt, double>(tokens);
}

bool negated(const OperandGroup& group) { return operands::negated(group); }

// Returns the caller's own reference, so the result lives no longer than the argument; the pointer
// is read at once and must not be null.
const RegPtr& general_register(const RegPtr& reg) {
  if (is_shared_register(*reg))
    throw ValueError("the shared register " + reg->repr() + " cannot be used as the general register R" +
                     std::to_string(reg->index));
  return reg;
}

std::string UOPzk2::bin_value() const {
  std::vector<std::string> pieces{dec2bin(dec_value(op_type), 4), dec2bin(dec_value(op_0), 3),
                                  dec2bin(dec_value(op_1), 3)};
  auto operand_pieces = [&](std::span<const int> order) {
    // Type and field are public and can drift apart; the positions of one layout would then pick
    // pieces of another.
    if (!field || field->op_code != op_type)
      throw ValueError("the statement has no operand field of type " + std::string(member_name(op_type)));
    const auto all = field->all_bin_fields();
    for (int i : order) pieces.push_back(all.at(static_cast<size_t>(i)));
  };
  switch (op_type) {
    case OPType::CALCU_REG: operand_pieces(kCalcuRegOrder); break;
    case OPType::CALCU_IMM: operand_pieces(kCalcuImmOrder); break;
    // A NOP needs no field: zeros fill everything behind the 10 code bits.
    case OPType::NOP: pieces.emplace_back(kOperandFieldWidth, '0'); break;
    default:
      // Only these three kinds have an operand layout; anything else has no word.
      throw NotImplementedError("a statement of type " + py_quote(member_name(op_type)) +
                                " has no instruction word: only NOP, CALCU_REG and CALCU_IMM have an operand layout");
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '_';
    out += pieces[i];
  }
  return out;
}

std::string UOPzk2::bin_value_for_uop() const {
  std::string out;
  for (char c : bin_value())
    if (c != '_') out += c;
  return out;
}

std::string UOPzk2::class_path() const {
  return std::string(kStatementModule) + ".uop_zk2.UOPzk2";
}

std::string UOPzk2::asm_value() const {
  throw NotImplementedError("<class '" + class_path() + "'> 没有 `asm_value` 实现.");
}

std::string UOPzk2::get_asm_value(const AsmOperand& value) {
  if (auto* reg = std::get_if<RegPtr>(&value)) {
    const Registerzk2& r = *general_register(*reg);
    // A number above 15 has no place in a word, so such a register is printed by name, "R_None" if
    // it has none.
    if (r.index > 15) return "R_" + (r.name ? *r.name : std::string("None"));
    return "R" + std::to_string(r.index);
  }
  if (auto* i = std::get_if<PyInt>(&value)) return to_string(*i);
  if (auto* imm = std::get_if<IEEE754Ptr>(&value)) return immediate_text(**imm);
  return fixed60(std::get<double>(value));
}

// Blank lines stay in the result as empty texts, so there is one entry per input line; "a: R1 = R2
// + R3 // x" gives "R1 = R2 + R3".
std::vector<std::string> split_zk2_lines(std::string_view expr) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= expr.size()) {
    size_t end = expr.find('\n', start);
    if (end == std::string_view::npos) end = expr.size();
    std::string_view line = expr.substr(start, end - start);
    // Comments go before the label: a ":" inside a comment is no label.
    line = line.substr(0, line.find("//"));
    line = line.substr(0, line.find('#'));
    if (size_t colon = line.find(':'); colon != std::string_view::npos) line = line.substr(colon + 1);
    out.emplace_back(strip(line));
    start = end + 1;
  }
  return out;
}

}  // namespace vexakit::zk2
