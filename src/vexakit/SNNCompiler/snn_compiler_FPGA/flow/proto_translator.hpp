// The FPGA neuron-equation compiler: every IR statement of a model's update functions
// becomes FPGA statements (one CALCU adds and multiplies, five NOP give the unit its
// pipeline time), outputs are written back to their variables' registers, the membrane
// compiler appends the threshold test, and single-use results are read straight from the
// adder and multiplier outputs before the virtual registers are placed on real ones.
//
// The unit cannot subtract, negate, divide or raise to a power: a negation goes through
// the negation ports (V_NEG reads -V; neg_reg reads -pos_reg), a division by a constant
// multiplies by its reciprocal, an integral power becomes a multiplication chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator_ops.hpp"

namespace vexakit::fpga {

class UOPCompiler;
using UOPCompilerPtr = std::shared_ptr<UOPCompiler>;

// Virtual register -> the real register it was placed on, in placement order.
using MergeMap = std::vector<std::pair<RegPtr, RegPtr>>;

// The model constants compile_all reads; absent keys are refused before anything compiles.
using ModelConstants = std::vector<std::pair<std::string, Number>>;

struct CompileAllResult {
  UOPCompilerPtr i_compiler;  // null without an input-current function
  UOPCompilerPtr v_compiler;
  std::vector<UOPPtr> statements;  // load prefix, input-current list, membrane list
};

class UOPCompiler : public UOPCompilerBaseWithMethods {
 public:
  using UOPCompilerBaseWithMethods::UOPCompilerBaseWithMethods;

  std::optional<std::vector<UOPPtr>> _final_uop_result;

  int64_t get_stmt_id_by_reg(const RegPtr& reg);
  UserSet get_used_by_others(int64_t stmt_id, const RegPtr& reg) const;
  RegPtr get_negated(int64_t stmt_id, const RegPtr& opr);

  RegPtr cmd_constant(int64_t stmt_id);
  RegPtr cmd_convert(int64_t stmt_id);
  RegPtr cmd_add(int64_t stmt_id);
  RegPtr cmd_multiply(int64_t stmt_id);
  RegPtr cmd_power(int64_t stmt_id);
  RegPtr cmd_negate(int64_t stmt_id);
  RegPtr cmd_divide(int64_t stmt_id);
  RegPtr cmd_subtract(int64_t stmt_id);
  // The handler of a command text, or nullptr.
  using Handler = RegPtr (UOPCompiler::*)(int64_t);
  static Handler handler(std::string_view cmd);

  void compile();
  MergeMap optimize();
  MergeMap merge_regs();
  void try_use_result_reg();
  const std::vector<UOPPtr>& get_uop_result();

  static CompileAllResult compile_all(FuncDict func, const ModelConstants& preload_constants,
                                      const TextMap& predefined_regs = {},
                                      std::optional<FuncDict> i_func = std::nullopt,
                                      const TextMap& update_method = {},
                                      std::optional<int64_t> result_bits = std::nullopt);

 private:
  // Checked access: IndexError for a statement or operand that is not there, KeyError for a
  // statement without a result register.
  IRStatement& stmt_at(int64_t stmt_id);
  std::vector<RegPtr> operands_of(int64_t stmt_id, size_t count);
  RegPtr result_of(int64_t stmt_id);
  // Makes `target` hold the statement's result: the CALCU that writes the result writes
  // `target` and every reader reads it; without such a CALCU a move at write-back index
  // `ir_id` copies the value (and ir_id advances).
  void write_output(int64_t stmt_id, const std::string& name, const RegPtr& target, int64_t& ir_id,
                    bool refuse_old_reads);
  // The first IR statement after stmt_id that reads the variable register (or -V through
  // V_NEG), or -1.
  int64_t later_reader(int64_t stmt_id, const RegPtr& var);
  // Every operand, emitted input and recorded result naming `old_reg` names `new_reg`.
  void rename_everywhere(const RegPtr& old_reg, const RegPtr& new_reg);
  // -value of a preloaded constant.
  RegPtr negated_constant(int64_t stmt_id, const RegPtr& opr, const UserSet& others);
  bool is_protected(const RegPtr& reg);
};

}  // namespace vexakit::fpga
