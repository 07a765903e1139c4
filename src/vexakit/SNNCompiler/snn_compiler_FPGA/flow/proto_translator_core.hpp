// The record of one FPGA compilation: the functions it compiles, its register bank (held
// through the statement builders), the registers preloaded with constants before the
// program runs, and the per-statement tables the compiler fills.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/common/compiler_base.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop_builder.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/proto_regbank.hpp"

namespace vexakit::fpga {

class UOPCompilerBase {
 public:
  // `uop_builder` given: it keeps its own bank and `result_bits` is not applied to it.
  explicit UOPCompilerBase(FuncDict func, int64_t result_bits = 3, TextMap update_method = {},
                           std::shared_ptr<UOPFactory> uop_builder = nullptr);
  virtual ~UOPCompilerBase() = default;
  UOPCompilerBase(const UOPCompilerBase&) = delete;
  UOPCompilerBase& operator=(const UOPCompilerBase&) = delete;

  FuncDict func;  // lowered, keyed by the name of the value each computes
  RegPtr V_thresh;
  RegPtr V_reset;
  bool is_i_func = false;
  std::string i_reg_name;
  TextMap used_arg_names;        // argument name -> register name, bound first
  RegisterList used_shared_regs;  // the shared registers the finished program uses
  TextMap update_method;          // output name -> "acc" or "update"
  std::shared_ptr<UOPFactory> uop_builder;
  RegisterList preload_constants;  // loaded before the program runs; each listed once
  std::string uop_info_str;
  InsertionMap<int64_t, RegPtr> _reg_results;
  InsertionMap<int64_t, std::vector<UOPPtr>> _uop_results;
  bool _compiled = false;
  int64_t result_bits = 3;

  const RegisterCollectionPtr& regs() const { return uop_builder->regs; }

  // A preloaded register holding `value`: one already preloaded with an equal value, the
  // zero or one register, or the first free shared register.
  RegPtr add_constant_reg(const Number& value);
  // Enters a register in preload_constants unless it is there.
  void add_preload(const RegPtr& reg);
  void remove_preload(const RegPtr& reg) { preload_constants.remove_first(reg); }
  bool is_preloaded(const RegPtr& reg) const { return preload_constants.contains(reg); }

  // The list of a statement, created empty on first use.
  std::vector<UOPPtr>& uop_list(int64_t stmt_id);
  void append(int64_t stmt_id, const std::vector<UOPPtr>& uops);
};

// Numeric equality of a register value with a number (2 == 2.0); an unset value equals none.
bool value_equals(const RegValue& held, const Number& value);
// A number as Python prints it: 4 for an int, 4.0 and 1e-05 for floats.
std::string number_text(const Number& value);
std::optional<Number> number_of(const RegValue& value);

}  // namespace vexakit::fpga
