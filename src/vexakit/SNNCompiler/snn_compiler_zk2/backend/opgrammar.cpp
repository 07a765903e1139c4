/*
 * Builds the two leaf parsers that the zk2 statement grammars are composed from. In each, a token
 * pattern picks out the text and a conversion turns it into a value: a number, or a register
 * looked up in the caller's collection. The patterns are built once and shared, while the
 * conversion is attached on each call.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/opgrammar.hpp"

#include <cstdlib>
#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

grammar::Parser UOPParser::get_constant_parser() {
  static const grammar::Parser numeral =
      grammar::token(R"((?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)", "number");
  return grammar::convert(numeral, [](std::string_view text) -> std::any {
    // "12" stays an exact integer, while "12.0" and "1e3" go to strtod and become doubles.
    if (all_digits(text)) {
      try {
        if (auto v = parse_decimal(text)) return *v;
      } catch (const OverflowError&) {
        // wider than 128 bits: only its value as a real matters to an immediate
      }
    }
    return std::strtod(std::string(text).c_str(), nullptr);
  });
}

grammar::Parser UOPParser::get_register_parser(RegisterCollection& regs) {
  static const grammar::Parser name = grammar::token(R"(R(?:\d+|_[A-Za-z0-9_]+))", "register");
  return grammar::convert(name, [regs = &regs](std::string_view text) -> std::any {
    // Both spellings lead to one lookup: "R5" and "R_5" give the key "5".
    const std::string_view key = text.substr(text[1] == '_' ? 2 : 1);
    if (!all_digits(key)) return regs->at(key);
    // Eighteen digits fit an int64_t, so the cast below cannot wrap; a longer number ends in the
    // parse error.
    const auto number = key.size() <= 18 ? parse_decimal(key) : std::nullopt;
    if (number) {
      auto it = regs->regs.find(static_cast<int64_t>(*number));
      if (it != regs->regs.end()) return it->second;
    }
    throw UOPzk2ASMParseError("不支持的寄存器 reg_index_or_name = " + py_quote(key));
  });
}

}  // namespace vexakit::zk2
