/*
 * Lays out a point neuron's whole program: register loads for every NCU, then the synapse block,
 * then the neuron block wrapped around the compiled statements. Words are appended strictly in
 * order, and the block starts are fixed constants, so the number of words ahead of each block must
 * match them. The two lengths returned beside the program are computed from those same constants.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_neuron_gen.hpp"

#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

namespace {

// The synapse block start depends on this count: 1 + 8 * 16 + 8 * 16 = 257.
constexpr int64_t kNcuGroups = chip_sheet::kZk2.npu_ncus;  // the NCUs whose registers load
constexpr int64_t kFirstErImmediate = 146;
// A short neuron block is filled to 128 words (385 + 128 = 513), and the 256 NOPs of kTailRun then
// bring the program to 769.
constexpr size_t kShortTailEnd = 513;
constexpr size_t kTailRun = 256;
constexpr int64_t kLongSectionExtra = 10;

std::shared_ptr<UOP_ASSIGN_I> load_word(int64_t ncu, Immediate imm, RD_OPType kind, const RegPtr& reg) {
  auto w = std::make_shared<UOP_ASSIGN_I>();
  w->op_type = OPType::ASSIGN_IMM;
  w->ncu = PyInt{ncu};
  w->imm = std::move(imm);
  w->rd_op_0 = kind;
  w->rd_reg_0 = reg;
  w->rd_op_1 = kind;
  w->rd_reg_1 = reg;
  return w;
}

}  // namespace

// Entries past the sixteenth are ignored. A short list throws in mid-loop, leaving the words
// already appended in the program.
void append_sr_loads(Program& program, const std::vector<Immediate>& const_list, int64_t ncu) {
  const RegisterCollection regs;
  for (int64_t k = 0; k < 16; ++k) {
    if (static_cast<size_t>(k) >= const_list.size()) throw IndexError("list index out of range");
    program.push_back(load_word(ncu, const_list[static_cast<size_t>(k)], RD_OPType::NCU_SR_RD_P, regs.SR_regs.at(k)));
  }
}

void append_er_loads(Program& program, int64_t first, int64_t ncu) {
  const RegisterCollection regs;
  for (int64_t j = 0; j < 16; ++j)
    program.push_back(load_word(ncu, PyInt{first + j}, RD_OPType::NCU_ER_RD_P, regs.at(j)));
}

ProgramResult point_neuron_program(const std::vector<Immediate>& const_list,
                                   const std::vector<UOPzk2Ptr>& statements, const PointNeuronWords& words) {
  // Tested up front so that a short list fails before any word is built.
  if (const_list.size() < 16) throw IndexError("list index out of range");
  ProgramResult result;
  Program& p = result.uop_result;
  p.reserve(kPointProgramWords);
  append_rw(p, OPType::NOP);
  for (int64_t n = 0; n < kNcuGroups; ++n) append_sr_loads(p, const_list, n);
  for (int64_t n = 0; n < kNcuGroups; ++n) append_er_loads(p, kFirstErImmediate + 16 * n, n);

  append_rw(p, OPType::BUS_LOAD);
  append_rw(p, OPType::SRAM_LOAD);
  append_nops(p, 3);
  p.push_back(words.w_acc);
  append_nops(p, 5);
  append_rw(p, OPType::SRAM_SAVE);
  pad_to(p, kNeuronBlockStart);
  // Taken after padding, so it is 385 - 257 = 128 and covers the filler NOPs.
  result.syn_calcu_len = static_cast<int64_t>(p.size() - kSynapseBlockStart);

  append_rw(p, OPType::SRAM_LOAD);
  append_nops(p, 3);
  append_statements(p, statements);
  append_nops(p, 3);
  p.push_back(words.vset);
  if (words.vset_v3) p.push_back(*words.vset_v3);
  append_rw(p, OPType::SPIKE_GEN);
  append_rw(p, OPType::NOP);
  append_rw(p, OPType::SRAM_SAVE);
  // Measured before padding, because the fit check and the long-block length need the real end of
  // the code.
  const size_t end = p.size();
  check_program_fits(end);
  if (end < kShortTailEnd) {
    pad_to(p, kShortTailEnd);
    result.neu_calcu_len = static_cast<int64_t>(p.size() - kNeuronBlockStart);
    append_nops(p, kTailRun);
  } else {
    pad_to(p, kPointProgramWords);
    // Counts from the unpadded end: an end of 600 gives 600 - 385 + 10 = 225. An end of exactly
    // 513 already takes this branch and gives 138. Past 769 words the padding adds nothing.
    result.neu_calcu_len = static_cast<int64_t>(end - kNeuronBlockStart) + kLongSectionExtra;
  }
  return result;
}

}  // namespace vexakit::zk2
