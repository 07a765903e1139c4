/*
 * Builds the four whole-core step programs from short assembler texts, compiled statements and a
 * preamble. The step builders end in frame_step_program(), which lays the pieces on one frame and
 * counts the neuron section. The steps pass state through registers: step 1 saves R3-R7 and leaves
 * a mark in R7, step 2 takes V from R6 into R2, step 3 hands it back, both renew the mark, and
 * step 4 restores the saved values, so they must run in that order.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"

#include <string_view>
#include <utility>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_neuron_gen.hpp"

namespace vexakit::zk2 {

namespace {

// Saves the model state R3-R7 into R11-R15 and marks step 1 in R7 (10.0); four NOPs lie
// between the clearing of R7 and the addition that reads it.
constexpr std::string_view kSaveTemplate =
    "\n"
    "            1: R_11 =  0 + R_3\n"
    "            2: R_12 =  0 + R_4\n"
    "            3: R_13 =  0 + R_5\n"
    "            4: R_14 =  0 + R_6\n"
    "            5: R_15 =  0 + R_7\n"
    "            6: R_7 =  R_7 - R_7\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            7: NOP\n"
    "            7: R_7 =  10.0 + R_7\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            ";
// R_15 must take R_7 before the row that clears it, or step 4 would restore the cleared value. The
// size check pins the text, so an edit that changes its length must change this number too.
static_assert(kSaveTemplate.size() == 366);

// Restores R3-R7 from R11-R15.
constexpr std::string_view kRestoreTemplate =
    "\n"
    "            1: R_3 =  0 + R_11\n"
    "            2: R_4 =  0 + R_12\n"
    "            3: R_5 =  0 + R_13\n"
    "            4: R_6 =  0 + R_14\n"
    "            5: R_7 =  0 + R_15\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            8: NOP\n"
    "            ";
static_assert(kRestoreTemplate.size() == 244);

// Step 2 works on V in R2: it takes V from its home R6 before the gate equations.
constexpr std::string_view kGateEntryTemplate =
    "\n"
    "            6: R_2 = R_6 + 0.0\n"
    "            6: NOP\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            7: NOP\n"
    "            ";
static_assert(kGateEntryTemplate.size() == 120);

// Marks step 2 in R7 (11.0); four NOPs lie between the clearing and the addition.
constexpr std::string_view kGateExitTemplate =
    "\n"
    "            6: NOP\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            5: R_7 =  R_7 - R_7\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            7: NOP\n"
    "            7: R_7 =  11.0 + R_7\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            7: NOP\n"
    "            ";
static_assert(kGateExitTemplate.size() == 249);

// Hands the new V back to R6 and marks step 3 in R7 (12.0).
constexpr std::string_view kMembraneExitTemplate =
    "\n"
    "            6: NOP\n"
    "            5: NOP\n"
    "            6: R_6 = R_2 + 0.0\n"
    "            6: R_7 =  R_7 - R_7\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: NOP\n"
    "            7: NOP\n"
    "            7: R_7 =  12.0 + R_7\n"
    "            8: NOP\n"
    "            9: NOP\n"
    "            10: NOP\n"
    "            11: NOP\n"
    "            ";
static_assert(kMembraneExitTemplate.size() == 301);

constexpr int64_t kFirstErImmediate = 146;

// The neuron section is counted with 10 words more than it holds.
constexpr int64_t kNeuronSectionExtra = 10;

}  // namespace

Program nop_step_preamble() {
  Program preamble;
  append_nops(preamble, kStepPreambleWords);
  return preamble;
}

ProgramResult frame_step_program(Program preamble, const std::vector<UOPzk2Ptr>& body,
                                 bool spike_gen) {
  ProgramResult result;
  Program& program = result.uop_result;
  program = std::move(preamble);
  // Taken after the preamble is in place, so neu_calcu_len leaves the preamble out.
  const size_t section_start = program.size();
  append_rw(program, OPType::SRAM_LOAD);
  append_nops(program, 3);
  append_statements(program, body);
  if (spike_gen) append_rw(program, OPType::SPIKE_GEN);
  append_rw(program, OPType::NOP);
  append_rw(program, OPType::SRAM_SAVE);
  const size_t section_end = program.size();
  check_program_fits(section_end);
  // Padding comes after section_end is taken and is not counted. Behind a 161-word preamble a
  // section of 608 words just fills the 769; step 2 reaches that with 585 compiled statements.
  pad_to(program, kStepProgramWords);
  result.syn_calcu_len = 0;
  // In step 1 the body has 14 words, with 4 before it and 2 after: 20, and the extra 10 gives 30.
  result.neu_calcu_len =
      static_cast<int64_t>(section_end - section_start) + kNeuronSectionExtra;
  return result;
}

ProgramResult conductance_step1() {
  return frame_step_program(nop_step_preamble(), assemble_template(kSaveTemplate), false);
}

Program init_step_preamble(const std::vector<WordArg>& const_list) {
  Program preamble;
  preamble.reserve(kStepPreambleWords);
  // The parts add up to 1 + 16 + 16 + 128 = 161 words, so the neuron section starts at the same
  // word as in the fixed steps; changing one count moves it.
  append_rw(preamble, OPType::NOP);
  append_sr_loads(preamble, const_list, 0);
  append_er_loads(preamble, kFirstErImmediate, 0);
  append_nops(preamble, 128);
  return preamble;
}

ProgramResult conductance_step2(const std::vector<WordArg>& const_list, const std::vector<UOPzk2Ptr>& statements) {
  Program preamble = init_step_preamble(const_list);
  // The entry must precede the gate statements, which work on V in R2. Five entry words, 11 exit
  // words, 7 frame words and the extra 10 make the 33 added to S.
  std::vector<UOPzk2Ptr> body = assemble_template(kGateEntryTemplate);
  body.insert(body.end(), statements.begin(), statements.end());
  const auto exit = assemble_template(kGateExitTemplate);
  body.insert(body.end(), exit.begin(), exit.end());
  return frame_step_program(std::move(preamble), body, true);
}

ProgramResult conductance_step3(const std::vector<WordArg>& const_list, const std::vector<UOPzk2Ptr>& statements) {
  Program preamble = init_step_preamble(const_list);
  // No entry copy is made here, so the membrane statements must leave the new V in R2, where the
  // exit picks it up. The exit's 13 words, 7 frame words and the extra 10 make 30 + S.
  std::vector<UOPzk2Ptr> body = statements;
  const auto exit = assemble_template(kMembraneExitTemplate);
  body.insert(body.end(), exit.begin(), exit.end());
  return frame_step_program(std::move(preamble), body, true);
}

ProgramResult conductance_step4() {
  return frame_step_program(nop_step_preamble(), assemble_template(kRestoreTemplate), false);
}

}  // namespace vexakit::zk2
