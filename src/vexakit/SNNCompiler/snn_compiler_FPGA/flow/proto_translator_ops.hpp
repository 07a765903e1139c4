// The FPGA compiler's views of its program: the merged program, the names of the values
// it returns, a register for every argument, and every IR statement with its operands
// bound to registers (a virtual result register per statement).
//
// Each view is computed on first read and kept; a computation that fails keeps nothing,
// while what it did to the registers stays done.
#pragma once

#include <optional>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator_core.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/frontend/proto_ir_intake.hpp"

namespace vexakit::fpga {

class UOPCompilerBaseWithMethods : public UOPCompilerBase {
 public:
  using UOPCompilerBase::UOPCompilerBase;

  // The merged program; return operand i is named after the i-th key of `func`.
  StableHLOProgram& parsed_ir();
  const StableHLOProgram::Ptr& parsed_ir_ptr();
  // Statement number -> output name, in output order.
  const InsertionMap<int64_t, std::string>& return_names();
  // Binding order -> argument register (predefined names first).
  const std::vector<RegPtr>& func_args();
  // A new virtual result register for the statement, recorded in _reg_results.
  RegPtr get_result_reg(int64_t stmt_id);
  // Makes `reg` the statement's result: every operand holding the old result reads `reg`,
  // which takes over the old register's users.
  void update_result_reg(int64_t stmt_id, const RegPtr& reg);
  std::vector<IRStatementPtr>& ir_stmts();

  // The number N of IR statements.
  int64_t statement_count();
  // The argument register carrying `name` as its argument name, or nullptr.
  RegPtr arg_reg_named(std::string_view name);

 private:
  RegPtr bind_operand(nlohmann::ordered_json& op, int64_t id);

  StableHLOProgram::Ptr parsed_ir_;
  std::optional<InsertionMap<int64_t, std::string>> return_names_;
  std::optional<std::vector<RegPtr>> func_args_;
  std::optional<std::vector<IRStatementPtr>> ir_stmts_;
};

}  // namespace vexakit::fpga
