// The zk2 statement builders: one operation of a rewritten program becomes one line of
// assembler text, which the statement kind of that operation parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"

namespace vexakit::zk2 {

class UOPzk2Factory {
 public:
  UOPzk2Factory() : regs(std::make_shared<RegisterCollection>()) {}
  explicit UOPzk2Factory(RegisterCollectionPtr regs) : regs(std::move(regs)) {}

  // The collection the built statements resolve register names in; read at each build.
  RegisterCollectionPtr regs;

  // "R<c> = <a> <op> <b>"
  std::string get_expr(const AsmOperand& a, const AsmOperand& b, const RegPtr& c, std::string_view op) const;
  // "R<c> = <op>(<a>)"
  std::string get_explog_expr(const AsmOperand& a, const RegPtr& c, std::string_view op) const;

  // c = a + b, a - b, a * b, a / b, exp(a), log(a): each a new one-statement list.
  std::vector<UOPzk2Ptr> add(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk2Ptr> subtract(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk2Ptr> multiply(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk2Ptr> divide(const AsmOperand& a, const AsmOperand& b, const RegPtr& c) const;
  std::vector<UOPzk2Ptr> exponential(const AsmOperand& a, const RegPtr& c) const;
  std::vector<UOPzk2Ptr> log(const AsmOperand& a, const RegPtr& c) const;

 private:
  std::vector<UOPzk2Ptr> arith(const AsmOperand& a, const AsmOperand& b, const RegPtr& c,
                               std::string_view op) const;
  std::vector<UOPzk2Ptr> transc(const AsmOperand& a, const RegPtr& c, std::string_view op) const;
};

}  // namespace vexakit::zk2
