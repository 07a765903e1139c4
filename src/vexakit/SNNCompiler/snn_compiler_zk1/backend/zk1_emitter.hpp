// The zk1 statement builders: one operation of a compiled program becomes one statement
// text, which the statement kind of that operation parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1_stmt.hpp"

namespace vexakit::zk1 {

class UOPzk1Factory {
 public:
  UOPzk1Factory() : regs(std::make_shared<RegisterCollection>()) {}
  explicit UOPzk1Factory(RegisterCollectionPtr regs) : regs(std::move(regs)) {}

  // The collection the built statements resolve register names in; shared with its owner.
  RegisterCollectionPtr regs;

  // "R<c.index> = <a> <op> <b>". An immediate made from a raw pattern is written as the
  // number the pattern stands for, so that the statement holds that very pattern.
  std::string get_expr(const AsmOperand& a, const AsmOperand& b, const RegPtr& c, std::string_view op) const;

  // c = a + b, a - b, a * b: each a new one-statement list.
  std::vector<UOPzk1Ptr> add(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk1Ptr> subtract(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk1Ptr> multiply(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  // dst takes the value of src: "R<dst> = R<src>, R_NONE_REG = 0".
  std::vector<UOPzk1Ptr> move(const RegPtr& src, const RegPtr& dst) const;

 private:
  std::vector<UOPzk1Ptr> math(const AsmOperand& a, const AsmOperand& b, const RegPtr& c, std::string_view op) const;
};

}  // namespace vexakit::zk1
