// The exp/log statement: the natural exponential or logarithm of a register or an
// immediate into a register, in ALU slot 0.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"

namespace vexakit::zk2 {

struct TranscCode {
  std::string_view key;  // function name, "-", operand kind ("r" register, "i" immediate)
  OPType op_type;
  ALU_OPType alu;
};

inline constexpr std::array<TranscCode, 4> TRANSC_STMT_CODES{{
    {"exp-r", OPType::CALCU_REG, ALU_OPType::EXP_OP},
    {"exp-i", OPType::CALCU_IMM, ALU_OPType::EXP_OP},
    {"log-r", OPType::CALCU_REG, ALU_OPType::LN_OP},
    {"log-i", OPType::CALCU_IMM, ALU_OPType::LN_OP},
}};

// One parsed expression: destination, the function's name group, the operand group.
struct TranscExpr {
  RegPtr dest;
  std::vector<std::string> function;
  OperandGroup operand;
};

class TRANSC_STMT : public UOPzk2 {
 public:
  TRANSC_STMT() = default;
  // Builds the statement of `expr` ("R5 = exp(R4)", "R7 = log(-2.5)"); the empty text
  // leaves the base's defaults. A text that is no exp/log statement is refused with the
  // parse error; a second expression, which the statement cannot encode, is refused.
  TRANSC_STMT(std::string_view expr, RegisterCollection& regs);

  static std::vector<TranscExpr> parse_expr(std::string_view expr, RegisterCollection& regs);

  struct Prepared {
    StmtSource operand;  // the register, or the immediate with its sign folded in
    OPType op_type;
    ALU_OPType alu;
  };
  static Prepared preprocess_expr(const OperandGroup& a, const std::vector<std::string>& op,
                                  std::string_view expr);

  std::string asm_value() const override;  // "R5 = exp (R4)"
  std::string class_path() const override {
    return std::string(kStatementModule) + ".transc_stmt.TRANSC_STMT";
  }
};

}  // namespace vexakit::zk2
