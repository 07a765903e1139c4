/*
 * Recognizes the three statement shapes behind d / (1 - exp(x)) by regular expression and returns
 * their register numbers as text. The program overload of expr_match gives the header's template a
 * NOP test and a text reader; the template then calls the matchers and, for each one-minus
 * statement, print_match_block. The slice helper and the VSET builder stand apart from that path.
 * The only lasting state is the compiled patterns, each built on first use.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_stmt_utils.hpp"

#include <regex>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"

namespace vexakit::zk2 {

namespace {

// The constant needs a point and at least one zero: "1.0" and "1.000" match, "1" and "1." do not.
const std::regex& one_minus_pattern() {
  static const std::regex re(R"(^R(\d+)\s*=\s*1\.0+\s*-\s*R(\d+)$)");
  return re;
}
const std::regex& exponential_pattern() {
  // At least one blank must stand between "exp" and the parenthesis, so "exp(R3)" does not match.
  static const std::regex re(R"(^R(\d+)\s*=\s*exp\s+\(R(\d+)\)$)");
  return re;
}
const std::regex& division_pattern() {
  static const std::regex re(R"(^R(\d+)\s*=\s*R(\d+)\s*/\s*R(\d+)$)");
  return re;
}

// The captured groups of a whole-text match. As with a pattern ending in "$", the match
// may also stop just before one final line break.
template <size_t N>
std::optional<std::array<std::string, N>> captures(const std::regex& re, std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  bool found = std::regex_match(text.begin(), text.end(), m, re);
  // The emptiness test must come first, since back() is undefined on an empty text. A single line
  // break is dropped, so a text ending in two still fails.
  if (!found && !text.empty() && text.back() == '\n')
    found = std::regex_match(text.begin(), text.end() - 1, m, re);
  if (!found) return std::nullopt;
  std::array<std::string, N> out;
  // Group 0 is the whole match, so captures start at 1, and N must not exceed the pattern's group
  // count.
  for (size_t i = 0; i < N; ++i) out[i] = m[i + 1].str();
  return out;
}

const char* truth(bool b) { return b ? "True" : "False"; }

// The name Python gives the class of an instruction word.
std::string word_class_name(const ProgramElement& element) {
  return std::visit(
      [](const auto& e) -> std::string {
        using W = typename std::decay_t<decltype(e)>::element_type;
        if constexpr (std::is_same_v<W, UOPzk2>) return "UOPzk2";
        else return std::string(W::kClassName);
      },
      element);
}

}  // namespace

std::optional<std::array<std::string, 2>> match_one_minus(std::string_view text) {
  return captures<2>(one_minus_pattern(), text);
}
std::optional<std::array<std::string, 2>> match_exponential(std::string_view text) {
  return captures<2>(exponential_pattern(), text);
}
std::optional<std::array<std::string, 3>> match_division(std::string_view text) {
  return captures<3>(division_pattern(), text);
}

void print_match_block(std::string_view current, std::string_view previous, bool prev_exp,
                       std::string_view next, bool next_div) {
  std::string block;
  block += "  当前行: " + std::string(current) + "\n";
  block += "  前一个指令: " + std::string(previous.empty() ? "无" : previous) + "\n";
  block += "  前一个指令是 exp 指令: " + std::string(truth(prev_exp)) + "\n";
  block += "  后一个指令: " + std::string(next.empty() ? "无" : next) + "\n";
  block += "  后一个指令是除法指令: " + std::string(truth(next_div)) + "\n";
  block += "\n";
  out::print(block);
}

std::vector<MatchEntry<ProgramElement>> expr_match(const Program& expr) {
  const auto is_nop = [](const ProgramElement& e) {
    // statement_of gives null for an instruction word, so a word does not count as a NOP: it stays
    // among the compared lines and raises in asm_text once its text is read.
    const UOPzk2Ptr* s = statement_of(e);
    return s && dynamic_cast<const NOP*>(s->get()) != nullptr;
  };
  const auto asm_text = [](const ProgramElement& e) {
    const UOPzk2Ptr* s = statement_of(e);
    if (!s)
      throw AttributeError("'" + word_class_name(e) + "' object has no attribute 'asm_value'");
    return (*s)->asm_value();
  };
  return expr_match(expr, is_nop, asm_text);
}

size_t slice_bound(int64_t bound, size_t length) {
  const auto len = static_cast<int64_t>(length);
  // With length 5, -2 becomes 3, -7 becomes 0 and 9 becomes 5.
  if (bound < 0) bound = bound < -len ? 0 : bound + len;
  return static_cast<size_t>(bound > len ? len : bound);
}

std::shared_ptr<UOP_RC> get_tmp_vset(std::span<const int64_t> reg_var_list) {
  if (reg_var_list.size() < 2) throw IndexError("list index out of range");
  const RegisterCollection regs;
  // Built in order, so that of two bad numbers the first is the one named.
  const RcSlot slot1 = copy_slot(RS_OPType::NCU_SR_P, regs.SR_regs.at(14), regs.at(reg_var_list[0]));
  const RcSlot slot2 = copy_slot(RS_OPType::NCU_ER_P, regs.at(15), regs.at(reg_var_list[1]));
  return rc_word(OPType::VSET, slot1, slot2);
}

}  // namespace vexakit::zk2
