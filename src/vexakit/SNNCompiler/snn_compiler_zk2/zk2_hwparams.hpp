// Where the zk2 neuron programs keep their values: the register maps the compiled
// equations are placed around, and the three single words of the point-neuron program
// that depend on them (weight accumulation and the two reset words).
//
// Registers the fixed program words and the tails write are never given to a state:
//   - R0, R1 and R13: the threshold tails write V_th - V into R0 (R1 for a second value)
//     and the reset value of the second state (u + d, w + b) into R13;
//   - R14 and R15: the synapse block's load delivers the step's inhibitory and excitatory
//     weight sums there;
//   - in the four-step programs, R6 and R7: R6 holds V between the programs (step 2 copies
//     it into R2, step 3 copies R2 back) and R7 the step mark. V itself is worked on in R2.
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

// A point-neuron model's registers: V in R2, up to three further states in R3-R5, the
// input current I in R6, synaptic states in R7-R10 and the weight sums of up to two
// presynaptic groups in R11-R12.
struct PointNeuronRegisters {
  TextMap predefined_regs;
  std::vector<int64_t> reg_var_list;   // what the reset word sets: V, or nothing
  std::vector<int64_t> reg_wacc_list;  // accumulators of the weight sums
};
PointNeuronRegisters point_neuron_registers(const std::vector<std::string>& remaining_params,
                                            const std::vector<std::string>& synapse_states,
                                            const std::vector<std::string>& weight_inputs,
                                            bool resets);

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
