/*
 * Checks the text of the do-nothing statement, ignoring letter case; the constructor takes one
 * untrimmed word, while parse_expr splits a comma list and trims each item.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/nop.hpp"

#include <cctype>

namespace vexakit::zk2 {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


}  // namespace

NOP::NOP(std::string_view expr) : NOP() {
  if (!expr.empty() && upper(expr) != "NOP")
    throw UOPzk2ASMParseError("不支持的操作 " + std::string(expr));
}

std::vector<std::string> NOP::parse_expr(std::string_view expr) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = expr.find(',', start);
    // After the last comma the count is huge and substr clamps it to the rest. An empty item, as
    // in "NOP,,NOP", raises.
    const std::string piece = upper(strip(expr.substr(start, comma - start)));
    if (piece != "NOP") throw UOPzk2ASMParseError("不支持的操作 " + piece);
    out.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace vexakit::zk2
