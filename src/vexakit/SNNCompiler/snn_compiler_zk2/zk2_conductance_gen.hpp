// The four-step programs of the conductance neuron models, shared by the channel and the
// temperature generators (they differ only in the register maps their compiled steps use).
//
// Every step is one whole-core program on one frame: a 161-word preamble, SRAM_LOAD and
// three filler NOPs, the step's body, an optional SPIKE_GEN, a filler NOP and SRAM_SAVE,
// then filler NOPs up to 769 words. Steps 1 and 4 are fixed: step 1 saves R3-R7 into
// R11-R15 and sets R7 to 10.0, step 4 restores them. Steps 2 and 3 hold compiled model
// equations and are built on the same frame with their own preamble and body.
#pragma once

#include <cstddef>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::zk2 {

// Words of every step program before its neuron section, and its padded length.
inline constexpr size_t kStepPreambleWords = 161;
inline constexpr size_t kStepProgramWords = 769;

// The preamble of the fixed steps: filler NOPs only.
Program nop_step_preamble();

// Places `body` on the step frame after `preamble`. The result's syn_calcu_len is 0 and
// its neu_calcu_len the words from SRAM_LOAD through SRAM_SAVE, plus 10. A body too long
// for the frame's padding leaves the program longer than 769 words; one that does not
// fit an NPU at all is a ValueError.
ProgramResult frame_step_program(Program preamble, const std::vector<UOPzk2Ptr>& body,
                                 bool spike_gen);

// Step 1: copies R3-R7 into R11-R15, then R7 = 10.0. Always 769 words, (0, 30).
ProgramResult conductance_step1();
// Step 4: copies R11-R15 back into R3-R7. Always 769 words, (0, 25).
ProgramResult conductance_step4();

// The preamble of the compiled steps: a filler NOP, SR0-SR15 from const_list[0..15]
// (IndexError when shorter), R0-R15 from the integers 146-161 (NCU 0), 128 filler NOPs.
Program init_step_preamble(const std::vector<WordArg>& const_list);
// Step 2: R2 = R6, the gate equations, then R7 = 11.0. (0, 33 + S).
ProgramResult conductance_step2(const std::vector<WordArg>& const_list, const std::vector<UOPzk2Ptr>& statements);
// Step 3: the membrane equations, then R6 = R2 and R7 = 12.0. (0, 30 + S).
ProgramResult conductance_step3(const std::vector<WordArg>& const_list, const std::vector<UOPzk2Ptr>& statements);

}  // namespace vexakit::zk2
