// The do-nothing statement: one instruction slot, the all-zero word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"

namespace vexakit::zk2 {

class NOP : public UOPzk2 {
 public:
  NOP() : UOPzk2(OPType::NOP, ALU_OPType::ENABLE_OP, ALU_OPType::ENABLE_OP) {}
  // Accepts "NOP" in any letter case, as it stands (no trimming); the empty text too.
  explicit NOP(std::string_view expr);

  // One "NOP" per comma-separated item.
  static std::vector<std::string> parse_expr(std::string_view expr);

  std::string asm_value() const override { return "NOP"; }
  std::string class_path() const override { return std::string(kStatementModule) + ".nop.NOP"; }
};

}  // namespace vexakit::zk2
