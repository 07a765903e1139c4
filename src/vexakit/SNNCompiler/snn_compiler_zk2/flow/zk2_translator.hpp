// The zk2 neuron-equation compiler: the update functions of one neuron model become
// register-allocated zk2 statements, each followed by the NOPs its operation needs, and
// a threshold tail chosen by the names of the returned values.
//
// compile() runs, once per object: rewriting into add, subtract, multiply, divide,
// exponential and log; binding of returned values to predefined registers; release of
// unread arguments; register allocation; naming of the result registers; emission; tails.
// compile_all() compiles a model's input-current functions (names beginning with "I")
// first and hands the registers they leave in use to the membrane compiler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/common/neuron_compiler.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator_core.hpp"

namespace vexakit::zk2 {

class UOPzk2Compiler : public NeuronCompiler<Zk2Target> {
 public:
  using NeuronCompiler<Zk2Target>::NeuronCompiler;

  std::vector<UOPzk2Ptr> uopzk2_results;

  // The statement list, kept: a later call returns it whatever its argument.
  const std::vector<UOPzk2Ptr>& compile(const std::optional<TextMap>& predefined_regs = std::nullopt);

  // Stages of compile, in order after binding and allocation.
  void emit();
  void append_tails();

  // The threshold tail for the returned names: "V_d" alone, with "u_d", or with "w_d"
  // (extra is d or b), or with "spike_block" (Crossing); and the tail of the paired values
  // V1 and V2.
  //
  // Crossing serves a model that spikes where V crosses V_th upward (BrainPy's HH: V below
  // V_th before the step, at or above it after). Its program returns "spike_block", 0 for
  // a neuron that started the step below V_th and a large positive amount (or +inf) for
  // one that did not; the tail puts V_th + (spike_block - V) into R0, which is V_th - V
  // exactly where spike_block is 0 and above zero elsewhere, so the spike test R0 <= 0
  // fires once per crossing. It reads spike_block from its own register, whichever
  // register the allocation gave it, R0 included.
  enum class TailVariant { V, U, W, Crossing };
  static std::string threshold_tail_text(TailVariant variant, const CompileConstant& v_th,
                                         const CompileConstant* extra);
  static std::string paired_tail_text(std::string_view rd_v1, std::string_view d_v1, std::string_view rd_v2,
                                      std::string_view d_v2, const CompileConstant& v_th);

  struct CompileAllResult {
    std::shared_ptr<UOPzk2Compiler> i_compiler;  // null when no name begins with "I"
    std::shared_ptr<UOPzk2Compiler> v_compiler;
    std::vector<UOPzk2Ptr> statements;           // the very statements of both, in turn
  };
  static CompileAllResult compile_all(const FuncDict& funcs,
                                      const std::optional<CompileConstants>& constants = std::nullopt,
                                      const std::optional<TextMap>& predefined_regs = std::nullopt,
                                      const std::optional<TextMap>& update_method = std::nullopt);
  // The hand-over and compilation of compile_all on compilers already made (the input-
  // current one may be null).
  static std::vector<UOPzk2Ptr> compile_in_turn(const std::shared_ptr<UOPzk2Compiler>& i_compiler,
                                                const std::shared_ptr<UOPzk2Compiler>& v_compiler,
                                                const std::optional<CompileConstants>& constants,
                                                const TextMap& predefined_regs);

 private:
  bool returned(std::string_view name) const;
  void append_text(const std::string& text);
};

using UOPzk2CompilerPtr = std::shared_ptr<UOPzk2Compiler>;

}  // namespace vexakit::zk2
