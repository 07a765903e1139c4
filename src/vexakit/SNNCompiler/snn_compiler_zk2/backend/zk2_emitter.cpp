/*
 * Builds statements by way of text: the operands and the result register are printed into one line
 * of assembler, and the matching statement class parses that line against the factory's register
 * collection. Arithmetic goes through get_expr and arith, exp and log through get_explog_expr and
 * transc. Each public operation only supplies its operator and returns a list of one new
 * statement, so what a statement accepts is decided by its parser.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_emitter.hpp"

namespace vexakit::zk2 {

namespace {

// The result register is written by number whatever it is; it must be a general one.
std::string result_text(const RegPtr& c) {
  // A missing result is refused here, before its index is read.
  if (!c) throw ValueError("表达式不支持类型 c = None, 只支持 Registerzk2");
  return "R" + std::to_string(general_register(c)->index);
}

}  // namespace

std::string UOPzk2Factory::get_expr(const AsmOperand& a, const AsmOperand& b, const RegPtr& c,
                                    std::string_view op) const {
  // The result is checked before the operands are printed, so a bad result register is the error
  // reported when several arguments are wrong.
  const std::string result = result_text(c);
  const std::string ta = UOPzk2::get_asm_value(a);
  const std::string tb = UOPzk2::get_asm_value(b);
  return result + " = " + ta + " " + std::string(op) + " " + tb;
}

std::string UOPzk2Factory::get_explog_expr(const AsmOperand& a, const RegPtr& c,
                                           std::string_view op) const {
  // Exponential of R4 into R5 gives "R5 = exp(R4)"; the function name is passed through unchecked
  // and left to the parser.
  const std::string result = result_text(c);
  return result + " = " + std::string(op) + "(" + UOPzk2::get_asm_value(a) + ")";
}

std::vector<UOPzk2Ptr> UOPzk2Factory::arith(const AsmOperand& a, const AsmOperand& b,
                                            const RegPtr& c, std::string_view op) const {
  // The collection is dereferenced at each build, so regs must not be null by then; replacing it
  // affects later statements only.
  return {std::make_shared<ARITH_STMT>(get_expr(a, b, c, op), *regs)};
}

std::vector<UOPzk2Ptr> UOPzk2Factory::transc(const AsmOperand& a, const RegPtr& c,
                                             std::string_view op) const {
  return {std::make_shared<TRANSC_STMT>(get_explog_expr(a, c, op), *regs)};
}

std::vector<UOPzk2Ptr> UOPzk2Factory::add(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const {
  return arith(a, b, c, "+");
}
std::vector<UOPzk2Ptr> UOPzk2Factory::subtract(const AsmOperand& a, const AsmOperand& b,
                                               const RegPtr& c) const {
  return arith(a, b, c, "-");
}
std::vector<UOPzk2Ptr> UOPzk2Factory::multiply(const AsmOperand& a, const AsmOperand& b,
                                               const RegPtr& c) const {
  return arith(a, b, c, "*");
}
std::vector<UOPzk2Ptr> UOPzk2Factory::divide(const AsmOperand& a, const AsmOperand& b,
                                             const RegPtr& c) const {
  return arith(a, b, c, "/");
}
std::vector<UOPzk2Ptr> UOPzk2Factory::exponential(const AsmOperand& a, const RegPtr& c) const {
  return transc(a, c, "exp");
}
std::vector<UOPzk2Ptr> UOPzk2Factory::log(const AsmOperand& a, const RegPtr& c) const {
  return transc(a, c, "log");
}

}  // namespace vexakit::zk2
