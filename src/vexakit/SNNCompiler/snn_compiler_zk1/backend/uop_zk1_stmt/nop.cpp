/*
 * Builds the do-nothing statement and recognises its single text.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/nop.hpp"

namespace vexakit::zk1 {

NOP::NOP()
    : UOPzk1(OPType::NOP, OPCode::NOP, std::make_shared<OPField>(OPCode::NOP, std::vector<FieldValue>{}),
             OPCode::NOP, std::make_shared<OPField>(OPCode::NOP, std::vector<FieldValue>{})) {}

// The default constructor first builds both slots; other text then throws, so no object results.
NOP::NOP(std::string_view expr) : NOP() {
  if (strip(expr) != "NOP") throw UOPzk1ASMParseError("不支持的操作 " + std::string(expr));
}

std::vector<std::string> NOP::parse_expr(std::string_view expr) {
  std::vector<std::string> out;
  for (std::string_view piece : statement_pieces(expr)) {
    piece = strip(piece);
    // Blank pieces are dropped, so "NOP;;NOP" yields two entries.
    if (piece.empty()) continue;
    if (piece != "NOP") throw UOPzk1ASMParseError("不支持的操作 " + std::string(piece));
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace vexakit::zk1
