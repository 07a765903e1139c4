#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_emitter.hpp"

#include <cmath>

namespace vexakit::zk1 {

namespace {

// Whether an immediate was made from a raw pattern (an integer or a member), following
// copies to their source.
bool made_from_pattern(const IEEE754& imm) {
  if (auto* inner = std::get_if<IEEE754Ptr>(&imm.raw_value)) return *inner && made_from_pattern(**inner);
  return std::holds_alternative<PyInt>(imm.raw_value);
}

// The operand text of an arithmetic statement. The statement reads every number as a
// value, so an immediate holding a raw pattern is written as the value of that pattern.
std::string math_operand_text(const AsmOperand& v) {
  if (auto* imm = std::get_if<IEEE754Ptr>(&v); imm && *imm && made_from_pattern(**imm)) {
    const double value = (*imm)->float_value();
    if (!std::isfinite(value))
      throw ValueError("the immediate " + (*imm)->repr() + " is not a finite float and cannot be written into a MATH_STMT");
    return py_format_fixed(value, 60);
  }
  return UOPzk1::get_asm_value(v);
}

}  // namespace

std::string UOPzk1Factory::get_expr(const AsmOperand& a, const AsmOperand& b, const RegPtr& c,
                                    std::string_view op) const {
  if (!c) throw ValueError("表达式不支持类型 c = None, 只支持 Registerzk1");
  const std::string ta = math_operand_text(a);
  const std::string tb = math_operand_text(b);
  return "R" + std::to_string(c->index) + " = " + ta + " " + std::string(op) + " " + tb;
}

std::vector<UOPzk1Ptr> UOPzk1Factory::math(const AsmOperand& a, const AsmOperand& b, const RegPtr& c,
                                           std::string_view op) const {
  return {std::make_shared<MATH_STMT>(get_expr(a, b, c, op), *regs)};
}

std::vector<UOPzk1Ptr> UOPzk1Factory::add(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const {
  return math(a, b, c, "+");
}
std::vector<UOPzk1Ptr> UOPzk1Factory::subtract(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const {
  return math(a, b, c, "-");
}
std::vector<UOPzk1Ptr> UOPzk1Factory::multiply(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const {
  return math(a, b, c, "*");
}

std::vector<UOPzk1Ptr> UOPzk1Factory::move(const RegPtr& src, const RegPtr& dst) const {
  if (!src || !dst) throw ValueError("move takes two Registerzk1 registers, not None");
  const std::string text =
      "R" + std::to_string(dst->index) + " = R" + std::to_string(src->index) + ", R_NONE_REG = 0";
  return {std::make_shared<ASSIGN_STMT>(text, *regs)};
}

}  // namespace vexakit::zk1
