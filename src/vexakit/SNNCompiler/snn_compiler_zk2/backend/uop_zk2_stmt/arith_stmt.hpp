// The add, subtract, multiply and divide statement: one expression per ALU slot,
// normalised to the chip's shape (an immediate is always the first source, only the
// second source can be negated, subtraction is addition of the negation).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"

namespace vexakit::zk2 {

// How written operands become the slot's sources, keyed by the pattern of the written
// expression: sign and kind ("r" register, "i" immediate) of the first operand, the
// operator, sign and kind of the second. Actions: "" keeps the order, "swap" exchanges
// the operands, "swap-" puts the negated second operand first, "swap+" puts the second
// operand first without its sign, "todo" marks a pattern the chip cannot compute in one
// slot.
struct ArithCode {
  std::string_view key;
  std::string_view action;
  OPType optype;       // not meaningful for "todo"
  ALU_OPType alu_code;
  RS_OPType rs_type;   // the kind of the second source
};

namespace arith_codes_detail {
inline constexpr auto IMM = OPType::CALCU_IMM, REG = OPType::CALCU_REG;
inline constexpr auto ADD = ALU_OPType::ADD_OP, MUL = ALU_OPType::MUL_OP, DIV = ALU_OPType::DIV_OP;
inline constexpr auto P = RS_OPType::NCU_ER_P, N = RS_OPType::NCU_ER_N;
}  // namespace arith_codes_detail

inline constexpr std::array<ArithCode, 44> ARITH_STMT_CODES = [] {
  using namespace arith_codes_detail;
  return std::array<ArithCode, 44>{{
      {"+i++r", "", IMM, ADD, P},      {"+i+-r", "", IMM, ADD, N},
      {"+i-+r", "", IMM, ADD, N},      {"+i--r", "", IMM, ADD, P},
      {"+i*+r", "", IMM, MUL, P},      {"+i*-r", "", IMM, MUL, N},
      {"-i++r", "", IMM, ADD, P},      {"-i+-r", "", IMM, ADD, N},
      {"-i-+r", "", IMM, ADD, N},      {"-i--r", "", IMM, ADD, P},
      {"-i*+r", "", IMM, MUL, P},      {"-i*-r", "", IMM, MUL, N},
      {"+r++r", "", REG, ADD, P},      {"+r+-r", "", REG, ADD, N},
      {"+r-+r", "", REG, ADD, N},      {"+r--r", "", REG, ADD, P},
      {"+r*+r", "", REG, MUL, P},      {"+r*-r", "", REG, MUL, N},
      {"-r++r", "swap", REG, ADD, N},  {"-r+-r", "todo", REG, ADD, P},
      {"-r-+r", "todo", REG, ADD, P},  {"-r--r", "swap", REG, ADD, N},
      {"-r*+r", "swap", REG, MUL, N},  {"-r*-r", "", REG, MUL, P},
      {"+r++i", "swap", IMM, ADD, P},  {"-r++i", "swap", IMM, ADD, N},
      {"+r-+i", "swap-", IMM, ADD, P}, {"-r-+i", "swap-", IMM, ADD, N},
      {"+r*+i", "swap", IMM, MUL, P},  {"-r*+i", "swap", IMM, MUL, N},
      {"+r+-i", "swap", IMM, ADD, P},  {"-r+-i", "swap", IMM, ADD, N},
      {"+r--i", "swap+", IMM, ADD, P}, {"-r--i", "swap+", IMM, ADD, N},
      {"+r*-i", "swap", IMM, MUL, P},  {"-r*-i", "swap", IMM, MUL, N},
      {"+i/+r", "", IMM, DIV, P},      {"+i/-r", "", IMM, DIV, N},
      {"-i/+r", "", IMM, DIV, P},      {"-i/-r", "", IMM, DIV, N},
      {"+r/+r", "", REG, DIV, P},      {"+r/-r", "", REG, DIV, N},
      {"-r/+r", "", REG, DIV, N},      {"-r/-r", "todo", REG, DIV, P},
  }};
}();

// One parsed expression: destination, operand a, operator, operand b.
struct ArithExpr {
  RegPtr dest;
  OperandGroup a;
  std::string op;
  OperandGroup b;
};

class ARITH_STMT : public UOPzk2 {
 public:
  ARITH_STMT() = default;
  // Builds the statement of one or two expressions joined by ";". The empty text leaves
  // the base's defaults.
  ARITH_STMT(std::string_view expr, RegisterCollection& regs);

  static std::vector<ArithExpr> parse_expr(std::string_view expr, RegisterCollection& regs);

  struct Normalised {
    StmtSource first;  // an immediate exactly when op_type is CALCU_IMM
    OPType op_type;
    ALU_OPType alu;
    RS_OPType rs_type;
    RegPtr second;
  };
  static Normalised preprocess_expr(const OperandGroup& a, std::string_view op,
                                    const OperandGroup& b, std::string_view expr);
  // The five-character pattern of a written expression, "+r-+i".
  static std::string pattern_key(const OperandGroup& a, std::string_view op, const OperandGroup& b);

  std::string asm_value() const override;  // the normalised statement: "R3 = R4 * (-) R2"
  std::string class_path() const override {
    return std::string(kStatementModule) + ".arith_stmt.ARITH_STMT";
  }
};

}  // namespace vexakit::zk2
