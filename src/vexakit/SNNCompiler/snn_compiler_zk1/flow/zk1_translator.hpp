// The zk1 neuron-equation compiler: the update functions of one neuron model become
// add, subtract and multiply statements on the sixteen general registers, each followed
// by four NOPs, then copies of the returned values into the registers named after them
// and the threshold, spike and reset tail of the model family.
//
// compile() runs: rewriting into add, subtract and multiply; binding of "g1" and "g2"
// into their registers; release of unread arguments; the scratch register of the V_d-u
// tail; register placement; naming of the result registers; emission, moves and tails.
// compile_all() compiles a model's input-current functions (names beginning with "I")
// first and hands the registers they leave in use to the membrane compiler.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/common/neuron_compiler.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_emitter.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_regfile.hpp"

namespace vexakit::zk1 {

struct Zk1Target {
  using Register = Registerzk1;
  using Collection = RegisterCollection;
  using Builder = UOPzk1Factory;
  static constexpr std::string_view register_kind = "Registerzk1";
  // zk1's arithmetic unit adds, subtracts and multiplies; it cannot divide.
  static constexpr bool no_division = true;
  static std::span<const RewriteRule> rewrite_rules();
};

using UOPzk1CompilerBase = CompilerBase<Zk1Target>;

// The model tails, by the returned names that select them.
enum class Zk1Tail {
  V_d,         // "V_d": threshold, write-back of V, spike
  V_d_u,       // "V_d" with "u_d": also u, with d added on a spike
  delta_V,     // "delta_V": V + delta_V + I_x, threshold, write-back
  delta_V_p,   // "delta_V" updating one more parameter
  two_lane_4,  // "V0" and "V1", cfg 2: four lane pulses
  two_lane_8,  // "V0" and "V1", cfg 3: eight lane pulses
};

// The values a tail text is written with; absent ones are not read by that tail.
struct Zk1TailValues {
  std::string V_th, d, V_rst, I_x;  // constant texts
  std::string param;                // first name of neurons_params
  std::string PARAM_0, D_V0, D_V1;  // register names
};

class UOPzk1Compiler : public NeuronCompiler<Zk1Target> {
 public:
  using NeuronCompiler<Zk1Target>::NeuronCompiler;

  // The general register the V_d-u tail uses as scratch.
  static constexpr int64_t kTailScratch = 13;

  std::vector<UOPzk1Ptr> uopzk1_results;

  // The statement list; the record's own list, refilled on every call unless the record
  // was made compiled.
  const std::vector<UOPzk1Ptr>& compile();

  // Stages of compile after rewriting, in order.
  void bind_g_results();
  void reserve_tail_scratch();
  void emit();
  void append_moves();
  void append_tails();

  // The text of one tail: a line break, then each line after 16 blanks with a line break,
  // then 16 blanks.
  static std::string tail_text(Zk1Tail tail, const Zk1TailValues& values);
  // A constant as a tail writes it: text unchanged, a number as the builders write a
  // float (60 decimals), so that it reads back as the float32 of its value.
  static std::string constant_text(std::string_view name, const CompileConstant& value);

  struct CompileAllResult {
    std::shared_ptr<UOPzk1Compiler> i_compiler;  // null when no name begins with "I"
    std::shared_ptr<UOPzk1Compiler> v_compiler;
    std::vector<UOPzk1Ptr> statements;           // the very statements of both, in turn
  };
  static CompileAllResult compile_all(const FuncDict& funcs,
                                      const std::optional<CompileConstants>& constants = std::nullopt,
                                      const std::optional<TextMap>& predefined_regs = std::nullopt,
                                      const std::optional<TextMap>& update_method = std::nullopt);
  // The hand-over and compilation of compile_all on compilers already made (the input-
  // current one may be null).
  static std::vector<UOPzk1Ptr> compile_in_turn(const std::shared_ptr<UOPzk1Compiler>& i_compiler,
                                                const std::shared_ptr<UOPzk1Compiler>& v_compiler,
                                                const std::optional<CompileConstants>& constants,
                                                const TextMap& predefined_regs);
  // compile_in_turn's entry: the predefined registers are marked by the caller.
  const std::vector<UOPzk1Ptr>& compile(const TextMap&) { return compile(); }

 private:
  bool tail_scratch_reserved_ = false;  // a later compile keeps the reservation it made

  RegPtr returned_register(std::string_view name) const;
  // The register that holds the variable `name` before the update: KeyError when only
  // the result of that name carries it.
  RegPtr state_register(std::string_view name) const;
  // The first entry of neurons_params when the delta_V tail with a parameter is chosen.
  std::optional<std::string> tail_parameter() const;
  // Assembles a tail; the names of `results` and `states` read their result and state
  // registers, whatever else carries the same alias.
  void append_text(const std::string& text, const std::vector<std::string>& results,
                   const std::vector<std::string>& states);
};

using UOPzk1CompilerPtr = std::shared_ptr<UOPzk1Compiler>;

}  // namespace vexakit::zk1

extern template class vexakit::CompilerBase<vexakit::zk1::Zk1Target>;
