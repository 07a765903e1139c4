// The floating-point statement: one addition or subtraction in slot 0, or one
// multiplication in slot 1, normalised to the chip's two shapes (an immediate or a
// register first, a register second whose sign the operation code carries).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

// How written operands become the slot's operands, keyed by the pattern of the written
// operation: sign and kind ("r" register, "i" immediate) of the first operand, the
// operator, sign and kind of the second. Actions: "" keeps the order, "swap" exchanges
// the operands, "swap-" puts the negated second operand first, "swap+" puts the second
// operand first without its sign, "todo" marks what would need both registers negated.
struct ExpOpCode {
  std::string_view key;
  std::string_view action;
  std::optional<OPCode> code;  // none for "todo"
};

namespace exp_codes_detail {
inline constexpr auto IAP = OPCode::IMM_ADD_POS, IAN = OPCode::IMM_ADD_NEG, IMP = OPCode::IMM_MUL_POS,
                      IMN = OPCode::IMM_MUL_NEG, RAP = OPCode::REG_ADD_POS, RAN = OPCode::REG_ADD_NEG,
                      RMP = OPCode::REG_MUL_POS, RMN = OPCode::REG_MUL_NEG;
}  // namespace exp_codes_detail

inline constexpr std::array<ExpOpCode, 36> EXP_OP_CODES = [] {
  using namespace exp_codes_detail;
  return std::array<ExpOpCode, 36>{{
      {"+i++r", "", IAP},      {"+i+-r", "", IAN},      {"+i-+r", "", IAN},      {"+i--r", "", IAP},
      {"+i*+r", "", IMP},      {"+i*-r", "", IMN},      {"-i++r", "", IAP},      {"-i+-r", "", IAN},
      {"-i-+r", "", IAN},      {"-i--r", "", IAP},      {"-i*+r", "", IMP},      {"-i*-r", "", IMN},
      {"+r++r", "", RAP},      {"+r+-r", "", RAN},      {"+r-+r", "", RAN},      {"+r--r", "", RAP},
      {"+r*+r", "", RMP},      {"+r*-r", "", RMN},      {"-r++r", "swap", RAN},  {"-r+-r", "todo", {}},
      {"-r-+r", "todo", {}},   {"-r--r", "swap", RAN},  {"-r*+r", "swap", RMN},  {"-r*-r", "", RMP},
      {"+r++i", "swap", IAP},  {"-r++i", "swap", IAN},  {"+r-+i", "swap-", IAP}, {"-r-+i", "swap-", IAN},
      {"+r*+i", "swap", IMP},  {"-r*+i", "swap", IMN},  {"+r+-i", "swap", IAP},  {"-r+-i", "swap", IAN},
      {"+r--i", "swap+", IAP}, {"-r--i", "swap+", IAN}, {"+r*-i", "swap", IMP},  {"-r*-i", "swap", IMN},
  }};
}();

struct MathExpr {
  RegPtr dst;
  OperandGroup a;
  std::string op;  // "+", "-" or "*"
  OperandGroup b;
};

class MATH_STMT : public UOPzk1 {
 public:
  // The empty text leaves the base's defaults (no fields).
  MATH_STMT(std::string_view expr, RegisterCollection& regs);

  // One operation per non-blank piece; every number becomes an immediate.
  static std::vector<MathExpr> parse_expr(std::string_view expr, RegisterCollection& regs);

  struct Normalised {
    std::variant<RegPtr, IEEE754Ptr> first;  // an immediate exactly for the IMM_ codes
    OPCode code;
    RegPtr second;
  };
  static Normalised preprocess_expr(const OperandGroup& a, std::string_view op, const OperandGroup& b,
                                    std::string_view expr);
  // The five-character pattern of a written operation, "+r-+i".
  static std::string pattern_key(const OperandGroup& a, std::string_view op, const OperandGroup& b);

  std::string asm_value() const override;
  std::string class_path() const override { return std::string(kStatementModule) + ".math_stmt.MATH_STMT"; }
};

}  // namespace vexakit::zk1
