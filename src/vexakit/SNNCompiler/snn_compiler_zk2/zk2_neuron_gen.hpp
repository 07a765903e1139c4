// The whole-core program of a point-neuron network, and the immediate loads it shares
// with the compiled steps of the four-step programs.
//
// Layout (769 words unless the neuron block runs past word 768):
//   0         filler NOP
//   1-128     SR0-SR15 from the constant list, one group of 16 per NCU number 0-7
//   129-256   R0-R15 from the integers 146-273, grouped the same way
//   257-384   synapse block: BUS_LOAD, SRAM_LOAD, 3 NOPs, weight accumulation (262),
//             5 NOPs, SRAM_SAVE, filler NOPs
//   385-      neuron block: SRAM_LOAD, 3 NOPs, the compiled statements, 3 NOPs, the reset
//             word (and the second state's reset word), SPIKE_GEN, NOP, SRAM_SAVE
//   then      filler NOPs up to word 768
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::zk2 {

// An immediate of the constant list: a real (its single-precision pattern), an integer
// or an IEEE754 (their raw patterns).
using Immediate = WordArg;

// The words loading SR0-SR15 from const_list[0..15] for NCU number `ncu`; IndexError when
// the list is shorter than 16.
void append_sr_loads(Program& program, const std::vector<Immediate>& const_list, int64_t ncu);
// The words loading R0-R15 with the integers first, first + 1, ... for NCU number `ncu`.
void append_er_loads(Program& program, int64_t first, int64_t ncu);

inline constexpr size_t kSynapseBlockStart = 257;
inline constexpr size_t kNeuronBlockStart = 385;
inline constexpr size_t kPointProgramWords = 769;

struct PointNeuronWords {
  ProgramElement w_acc;
  ProgramElement vset;
  std::optional<ProgramElement> vset_v3;
};

// The program around `statements`. A program longer than an NPU's instruction memory is a
// ValueError rather than a program the image writer would cut short.
ProgramResult point_neuron_program(const std::vector<Immediate>& const_list,
                                   const std::vector<UOPzk2Ptr>& statements, const PointNeuronWords& words);

}  // namespace vexakit::zk2
