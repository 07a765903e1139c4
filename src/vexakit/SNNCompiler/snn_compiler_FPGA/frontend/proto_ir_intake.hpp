// The FPGA compiler's front end: the shared reader and merge of update functions, read
// the FPGA way (arguments keep their names in the merged statements, and every input
// current reads as the one argument "I"), and the IR statement the compiler works on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/register.hpp"
#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"

namespace vexakit::fpga {

inline constexpr MergeOptions kFpgaMerge{.input_current_as_I = true, .named_arg_operands = true};

// The merged program of a model's functions, read the FPGA way.
inline StableHLOProgram::Ptr load_parsed_ir(const FuncDict& func) {
  return StableHLOProgram::load(func, kFpgaMerge);
}

// One IR statement with every operand bound to a register.
struct IRStatement {
  int64_t reg_index = 0;
  std::string cmd;  // the command text as read ("multiply", "subtract"...)
  std::vector<RegPtr> operands;

  bool operator==(const IRStatement& other) const = default;
};

using IRStatementPtr = std::shared_ptr<IRStatement>;

}  // namespace vexakit::fpga
