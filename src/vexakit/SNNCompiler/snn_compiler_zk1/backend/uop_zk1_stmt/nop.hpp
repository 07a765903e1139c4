// The zk1 do-nothing statement: type NOP, both slots NOP with the NOP field (32 zero bits,
// ten one bits). One object may stand at several places of a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

class NOP : public UOPzk1 {
 public:
  NOP();
  // Accepts the text "NOP" (blanks around it allowed) and refuses every other text.
  explicit NOP(std::string_view expr);

  // "NOP" once per non-blank piece.
  static std::vector<std::string> parse_expr(std::string_view expr);

  std::string asm_value() const override { return "NOP"; }
  std::string class_path() const override { return std::string(kStatementModule) + ".NOP"; }
};

}  // namespace vexakit::zk1
