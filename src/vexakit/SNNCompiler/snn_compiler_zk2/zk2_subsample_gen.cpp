#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_subsample_gen.hpp"

#include <string>
#include <string_view>

namespace vexakit::zk2 {

namespace {

// The pooling-step template after its first row, which names the step's two registers.
constexpr std::string_view kPoolingStepHead = "\n            1: R_0 = R_";
constexpr std::string_view kPoolingStepTail =
    "\n"
    "            2: R_2 = 0.0 * R_2\n"
    "            3: NOP\n"
    "            4: NOP\n"
    "            4: NOP\n"
    "            4: R_2 = R_2 + 10.0\n"
    "            4: NOP\n"
    "            4: NOP\n"
    "            4: NOP\n"
    "            4: NOP\n"
    "\n"
    "        ";
static_assert(kPoolingStepTail.size() == 206);

// R8 = 0.25 * (R8 + ... + R15) as a tree, R9 = 101, R10-R15 cleared. The trailing blanks
// of some rows are part of the stored text; the assembler strips them.
constexpr std::string_view kLaneSumTemplate =
    "\n"
    "            1: R_8 = R_8 + R_9; R_10 = R_10 + R_11\n"
    "            2: R_12 = R_12 + R_13; R_14 = R_14 + R_15\n"
    "            3: NOP\n"
    "            4: NOP\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: R_8 = R_8 + R_10; R_12 = R_12 + R_14\n"
    "            8: NOP\n"
    "            9: NOP\n"
    "            10: NOP\n"
    "            11: NOP\n"
    "            12: R_8 = R_8 + R_12\n"
    "            13: NOP\n"
    "            14: NOP\n"
    "            15: NOP\n"
    "            16: NOP\n"
    "            17: R_8 = R_8 * 0.25\n"
    "            18: NOP\n"
    "            19: NOP\n"
    "            20: NOP\n"
    "            21: R_9 = R_9 * 0.0 \n"
    "            22: NOP\n"
    "            22: NOP\n"
    "            22: NOP\n"
    "            22: R_9 = R_9 + 101\n"
    "            22: R_10 = R_10 * 0.0          \n"
    "            22: R_11 = R_11 * 0.0           \n"
    "            22: R_12 = R_12 * 0.0           \n"
    "            22: R_13 = R_13 * 0.0           \n"
    "            22: R_14 = R_14 * 0.0           \n"
    "            22: R_15 = R_15 * 0.0           \n"
    "\n"
    "        ";
static_assert(kLaneSumTemplate.size() == 921);

// The registers a pooling step runs over: R9 to R15, each against R8.
constexpr int64_t kPoolingFirst = 9;
constexpr int64_t kPoolingLast = 15;
constexpr int64_t kPoolingBase = 8;

// VSET: Rb from R8 through ALU slot 1; slot 2 idle.
ProgramElement pooling_vset(int64_t b) {
  const RegisterCollection regs;
  return rc_word(OPType::VSET, copy_slot(RS_OPType::NCU_ER_P, regs.at(8), regs.at(b)));
}

// BUS_LOAD, SRAM_LOAD, three filler NOPs, `body`, three filler NOPs, BUS_SAVE, SRAM_SAVE,
// then filler NOPs to `boundary`.
void append_pool_section(Program& program, const Program& body, size_t boundary) {
  append_rw(program, OPType::BUS_LOAD);
  append_rw(program, OPType::SRAM_LOAD);
  append_nops(program, 3);
  program.insert(program.end(), body.begin(), body.end());
  append_nops(program, 3);
  append_rw(program, OPType::BUS_SAVE);
  append_rw(program, OPType::SRAM_SAVE);
  pad_to(program, boundary);
}

}  // namespace

Program UOP_zk2_Pool::get_pooling_vset(int64_t a, int64_t b) {
  std::string text(kPoolingStepHead);
  text += std::to_string(b) + " - R_" + std::to_string(a);
  text += kPoolingStepTail;
  Program step;
  append_statements(step, assemble_template(text));
  step.push_back(pooling_vset(b));
  return step;
}

Program UOP_zk2_Pool::func_to_bin() const {
  const RegisterCollection regs;
  Program program;
  program.reserve(kMatrixProgramWords);
  append_head_block(program, regs);
  pad_to(program, kMatrixSection2);
  pad_to(program, kMatrixSection3);

  Program steps;
  for (int64_t k = kPoolingFirst; k <= kPoolingLast; ++k) {
    Program step = get_pooling_vset(k, kPoolingBase);
    steps.insert(steps.end(), step.begin(), step.end());
  }
  append_pool_section(program, steps, kMatrixSection4);

  Program lane_sum;
  append_statements(lane_sum, assemble_template(kLaneSumTemplate));
  append_pool_section(program, lane_sum, kMatrixProgramWords);
  return program;
}

}  // namespace vexakit::zk2
