// Where the zk2 neuron programs keep their values: the register maps the compiled
// equations are placed around, and the single words of the point-neuron program that
// depend on them (weight accumulation, the two reset words, the clearing of weight sums).
//
// A point neuron's values live in its parameter page line: slot k is loaded into R(2 + k)
// before each block and saved after it, and no other general register keeps anything from
// one neuron, step or synaptic event to the next. So:
//   - every state and every weight accumulator is a page register R2-R7;
//   - the input current an output model computes is scratch, R8, written before read;
//   - the threshold tails write V_th - V into R0 (R1 for a second value) and the reset
//     value of the second state (u + d, w + b) into R13;
//   - the synapse block's BUS_LOAD delivers the arriving line's excitatory and inhibitory
//     weight into R15 and R14;
//   - in the four-step programs, R6 holds V between the programs (step 2 copies it into
//     R2, step 3 copies R2 back) and R7 the step mark. V itself is worked on in R2.
// Each map names only the variables its function set reads, because every register a map
// names stays reserved for the whole compilation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/common/compiler_base.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::zk2 {

// Registers loaded with the step's weight sums before the accumulation word.
inline constexpr int64_t kExcitatoryWeightReg = 15;
inline constexpr int64_t kInhibitoryWeightReg = 14;
// Presynaptic groups a point-neuron program takes a weight sum from: the synapse block
// loads two sums a step (the registers above), one per group.
inline constexpr int64_t kPresynapticWeightSums = 2;
// Register the tails leave the second state's reset value in.
inline constexpr int64_t kResetValueReg = 13;
// Shared registers of the constant list the reset words read.
inline constexpr int64_t kResetPotentialSR = 14;

// Words of a point neuron's parameter page line; slot k is loaded into R(kFirstPageReg + k).
inline constexpr int64_t kPageSlots = 6;
inline constexpr int64_t kFirstPageReg = 2;
inline constexpr std::string_view kUnusedSlotPrefix = "unused page slot ";
// Scratch register of a computed input current.
inline constexpr int64_t kInputReg = 8;

// A point-neuron model's registers: each named page slot in its page register, the input
// current in R8 when an output model computes it.
struct PointNeuronRegisters {
  TextMap predefined_regs;
  std::vector<int64_t> reg_var_list;   // what the reset word sets: V, or nothing
  std::vector<int64_t> reg_wacc_list;  // accumulators of the arriving weights
};
// `page_slots`: slot k's name, "" for a slot the program leaves alone (named
// kUnusedSlotPrefix + k in the map, reserved so that no temporary lands there); V must be
// slot 0.
// `accumulators`: one or two of the named slots, the first taking R15's weight, the second
// R14's. ValueError for more than six slots, a name twice, V elsewhere, or accumulators
// that are not page words.
PointNeuronRegisters point_neuron_registers(const std::vector<std::string>& page_slots,
                                            const std::vector<std::string>& accumulators,
                                            bool computed_input, bool resets);

// The statements that clear the page registers `regs` (r := r - r) after the compiled
// statements read them, and the NOPs that let the last one settle before the page is
// saved; nothing for no register.
std::vector<UOPzk2Ptr> clear_words(std::span<const int64_t> regs);

// The three maps of a four-step model: every variable, the gate step (V and the gates)
// and the membrane step (V, the gates and I).
struct StepRegisterMaps {
  TextMap all, gate_step, membrane_step;
};
StepRegisterMaps hh_channel_registers();
StepRegisterMaps hh_temp_registers();

// ValueError unless base is 1 or 2 and split 1, 2 or 4.
void check_layout(int64_t base, int64_t split);

// Adds the excitatory weight sum into the first accumulator and, with a second one, the
// inhibitory sum into it.
std::shared_ptr<UOP_RC> w_acc_word(int64_t base, int64_t split, std::span<const int64_t> reg_wacc_list);
// Sets V (register reg_var_list[0]) to the reset potential (SR14) on a spike; a filler NOP
// for a model without reset. With three numbers its second slot also copies register
// reg_var_list[2] (a general register, or SRk as kSharedSourceBase + k) into general
// register reg_var_list[1] on the spike: what a refractory program keeps of the spike.
inline constexpr int64_t kSharedSourceBase = 16;
ProgramElement vset_word(int64_t base, std::span<const int64_t> reg_var_list);
// Sets the second state to the value the tail left in R13 on a spike.
std::shared_ptr<UOP_RC> vset_v3_word(int64_t base, std::span<const int64_t> reg_list);

}  // namespace vexakit::zk2
