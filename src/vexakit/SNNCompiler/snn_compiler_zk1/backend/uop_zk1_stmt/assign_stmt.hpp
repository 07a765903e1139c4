// The assignment statement: register copies ("R2 = R3", REG_SET), bus transfers
// ("R2 <= R3", BUS_SET) and immediate loads ("R2 = 3", IMM_SET), as many as its two
// operation slots hold.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

struct Assignment {
  RegPtr dst;
  std::string op;                           // "=" or "<="
  std::variant<RegPtr, IEEE754Ptr> source;  // a register, or a 32-bit constant
};

class ASSIGN_STMT : public UOPzk1 {
 public:
  // The empty text leaves the base's defaults (no fields).
  ASSIGN_STMT(std::string_view expr, RegisterCollection& regs);

  // One list of assignments per non-blank piece of the text.
  static std::vector<std::vector<Assignment>> parse_expr(std::string_view expr, RegisterCollection& regs);

  std::string asm_value() const override;
  std::string class_path() const override { return std::string(kStatementModule) + ".assign_stmt.ASSIGN_STMT"; }
};

}  // namespace vexakit::zk1
