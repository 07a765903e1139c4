// The memory-transfer statement: up to eight registers loaded from ("R1 = SRAM[0]") or
// saved to ("SRAM[0] = R1") the SRAM words of the neuron being processed, all one way.
// The k-th operation moves SRAM word k; its register takes slot k of the statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

struct SramTransfer {
  bool load;   // SRAM to register
  RegPtr reg;
  PyInt index; // the SRAM word, which is the operation's position
};

class MEMXFER_STMT : public UOPzk1 {
 public:
  static constexpr size_t kMaxRegisters = 8;

  // The empty text leaves the base's defaults (no fields).
  MEMXFER_STMT(std::string_view expr, RegisterCollection& regs);

  // One group of transfers per piece (a blank piece gives an empty group).
  static std::vector<std::vector<SramTransfer>> parse_expr(std::string_view expr, RegisterCollection& regs);

  std::string asm_value() const override;
  std::string class_path() const override { return std::string(kStatementModule) + ".memxfer_stmt.MEMXFER_STMT"; }
};

}  // namespace vexakit::zk1
