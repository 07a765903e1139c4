// Statement utilities for scripts that inspect or rewrite compiled zk2 programs:
//   - expr_match finds the runs exponential, one-minus, division that compute
//     d / (1 - exp(x)), printing a diagnostic block for every one-minus statement;
//   - replace_statements replaces a closed range of a list with other elements;
//   - get_tmp_vset builds the VSET word that writes two general registers.
// The first two are templates over the element type, so that they serve C++ programs
// and, through the binding, lists of any Python objects alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::zk2 {

// The captured register numbers, as digit texts, when a statement text reads
//   R<a> = 1.0... - R<b>           -> {a, b}       (one minus a register)
//   R<a> = exp (R<b>)              -> {a, b}       (exponential of a register)
//   R<a> = R<b> / R<c>             -> {a, b, c}    (register divided by register)
// Only the "R<n>" form of R0-R15 matches; a text may end with one line break.
std::optional<std::array<std::string, 2>> match_one_minus(std::string_view text);
std::optional<std::array<std::string, 2>> match_exponential(std::string_view text);
std::optional<std::array<std::string, 3>> match_division(std::string_view text);

// Prints the six-line diagnostic block of one one-minus statement.
void print_match_block(std::string_view current, std::string_view previous, bool prev_exp,
                       std::string_view next, bool next_div);

// (position in the input, element).
template <class Elem>
using MatchEntry = std::pair<size_t, Elem>;

// `is_nop(e)` tells the NOP statements apart; `asm_text(e)` gives an element's assembler
// text and raises for an element that has none. Texts are read only when needed, so
// blocks printed before a failing element stay printed.
template <class Elem, class IsNop, class AsmText>
std::vector<MatchEntry<Elem>> expr_match(const std::vector<Elem>& expr, IsNop is_nop,
                                         AsmText asm_text) {
  std::vector<MatchEntry<Elem>> lines;
  for (size_t pos = 0; pos < expr.size(); ++pos)
    if (!is_nop(expr[pos])) lines.emplace_back(pos, expr[pos]);

  std::vector<MatchEntry<Elem>> collected;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string current = asm_text(lines[k].second);
    const auto one_minus = match_one_minus(current);
    if (!one_minus) continue;
    const std::string& current_left = (*one_minus)[0];
    const std::string& current_right = (*one_minus)[1];

    bool prev_exp = false;
    std::string prev_content;
    if (k > 0) {
      prev_content = asm_text(lines[k - 1].second);
      const auto exp = match_exponential(prev_content);
      prev_exp = exp && (*exp)[0] == current_right;
    }
    bool next_div = false;
    std::string next_content;
    if (k + 1 < lines.size()) {
      next_content = asm_text(lines[k + 1].second);
      const auto div = match_division(next_content);
      next_div = div && (*div)[2] == current_left;
    }
    print_match_block(current, prev_content, prev_exp, next_content, next_div);
    if (prev_exp && next_div) {
      collected.push_back(lines[k - 1]);
      collected.push_back(lines[k]);
      collected.push_back(lines[k + 1]);
    }
  }
  return collected;
}

// expr_match over a zk2 program: instruction words have no assembler text
// (AttributeError).
std::vector<MatchEntry<ProgramElement>> expr_match(const Program& expr);

// A slice bound as Python takes it: a negative bound counts from the end, then the bound
// is clamped to 0..length.
size_t slice_bound(int64_t bound, size_t length);

// A copy of `statements` without the elements idx_sta..idx_end (both included, as
// Python's slice [idx_sta:idx_end + 1]), then with `replacement` inserted at idx_sta of
// the shortened list. The input is left as it is.
template <class T>
std::vector<T> replace_statements(const std::vector<T>& statements, int64_t idx_sta,
                                  int64_t idx_end, const std::vector<T>& replacement) {
  std::vector<T> result(statements);
  const int64_t stop = idx_end == std::numeric_limits<int64_t>::max() ? idx_end : idx_end + 1;
  const size_t lo = slice_bound(idx_sta, result.size());
  const size_t hi = slice_bound(stop, result.size());
  if (hi > lo) result.erase(result.begin() + lo, result.begin() + hi);
  const size_t at = slice_bound(idx_sta, result.size());
  result.insert(result.begin() + at, replacement.begin(), replacement.end());
  return result;
}

// VSET: R<reg_var_list[0]> from SR14 in ALU slot 1, R<reg_var_list[1]> from R15 in slot 2.
// Entries after the second are ignored; fewer than two is an IndexError, a number that
// names no general register a KeyError.
std::shared_ptr<UOP_RC> get_tmp_vset(std::span<const int64_t> reg_var_list);

}  // namespace vexakit::zk2
