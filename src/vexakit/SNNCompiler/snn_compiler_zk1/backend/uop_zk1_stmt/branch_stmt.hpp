// The jump statement "JUMP(pulse) a, b, c": three signed offsets packed into one 32-bit
// jump word loaded into NONE_REG, and the control pulse loaded into CTRL_PULSE. Its word
// is that of an assignment of two immediates.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

struct BranchExpr {
  PyInt pulse;  // UOP_JUMP unless written
  std::array<PyInt, 3> offsets;
};

class BRANCH_STMT : public UOPzk1 {
 public:
  // The empty text leaves the base's defaults (no fields).
  BRANCH_STMT(std::string_view expr, RegisterCollection& regs);

  // One entry per piece; an empty piece is refused like any text that is no jump.
  static std::vector<BranchExpr> parse_expr(std::string_view expr, RegisterCollection& regs);

  // An offset as its 9-bit sign-and-magnitude field, and back.
  static std::string to_field(PyInt offset, std::string_view expr);
  static PyInt to_int(std::string_view field);

  std::string asm_value() const override;  // always with the pulse: "JUMP(2) 0, 0, -1"
  std::string class_path() const override { return std::string(kStatementModule) + ".branch_stmt.BRANCH_STMT"; }
};

}  // namespace vexakit::zk1
