#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_matmul_gen.hpp"

#include <string_view>

#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

namespace {

// Row i of the operands times the column block: the eight products Rk * R(8+k) summed as
// a tree into R15, with the NOPs each level of results needs before it is read.
constexpr std::string_view kProductSumTemplate =
    "\n"
    "            1: R_8  = R_0 * R_8; R_9 = R_1 * R_9\n"
    "            2: R_10 = R_2 * R_10; R_11 = R_3 * R_11\n"
    "            3: R_12 = R_4 * R_12; R_13 = R_5 * R_13\n"
    "            4: R_14 = R_6 * R_14; R_15 = R_7 * R_15\n"
    "            5: NOP\n"
    "            6: NOP\n"
    "            7: R_9 = R_8 + R_9; R_11 = R_10 + R_11\n"
    "            8: R_13 = R_12 + R_13; R_15 = R_14 + R_15\n"
    "            9: NOP\n"
    "            10: NOP\n"
    "            11: NOP\n"
    "            12: R_11 = R_9 + R_11; R_15 = R_13 + R_15\n"
    "            13: NOP\n"
    "            14: NOP\n"
    "            15: NOP\n"
    "            16: R_15 = R_11 + R_15\n"
    "            17: NOP\n"
    "            18: NOP\n"
    "            19: NOP\n"
    "        ";

// Element-wise product R(8+k) = Rk * R(8+k).
constexpr std::string_view kProductTemplate =
    "\n"
    "            1: R_8  = R_0 * R_8; R_9 = R_1 * R_9\n"
    "            2: R_10 = R_2 * R_10; R_11 = R_3 * R_11\n"
    "            3: R_12 = R_4 * R_12; R_13 = R_5 * R_13\n"
    "            4: R_14 = R_6 * R_14; R_15 = R_7 * R_15\n"
    "        ";

// Element-wise sum R(8+k) = Rk + R(8+k).
constexpr std::string_view kSumTemplate =
    "\n"
    "            1: R_8  = R_0 + R_8; R_9 = R_1 + R_9\n"
    "            2: R_10 = R_2 + R_10; R_11 = R_3 + R_11\n"
    "            3: R_12 = R_4 + R_12; R_13 = R_5 + R_13\n"
    "            4: R_14 = R_6 + R_14; R_15 = R_7 + R_15\n"
    "        ";

// The pairs (k, 8 + k) are walked two at a time: pair i in slot 1, pair i + 1 in slot 2.
constexpr int64_t kPairStarts[] = {0, 2, 4, 6};

const RegPtr& shared_register(const RegisterCollection& regs, int64_t n) {
  auto it = regs.SR_regs.find(n);
  if (it == regs.SR_regs.end()) throw KeyError(std::to_string(n));
  return it->second;
}

// Two register copies in one word: source0 -> general dest0 in slot 1, source1 -> general
// dest1 in slot 2, both sources of `kind`.
ProgramElement copy_pair(RS_OPType kind, const RegPtr& source0, const RegPtr& dest0,
                         const RegPtr& source1, const RegPtr& dest1) {
  auto w = std::make_shared<UOP_ASSIGN_R>();
  w->op_type = OPType::ASSIGN_REG;
  w->ncu = PyInt{0};
  w->alu1_op = ALU_OPType::ENABLE_OP;
  w->rs1_op = kind;
  w->rs1_reg = source0;
  w->rd1_op = RD_OPType::NCU_ER_RD_P;
  w->rd1_reg = dest0;
  w->alu2_op = ALU_OPType::ENABLE_OP;
  w->rs2_op = kind;
  w->rs2_reg = source1;
  w->rd2_op = RD_OPType::NCU_ER_RD_P;
  w->rd2_reg = dest1;
  return w;
}

// R(i + 8) -> Ri and R(i + 9) -> R(i + 1).
ProgramElement copy_high_to_low(const RegisterCollection& regs, int64_t i) {
  return copy_pair(RS_OPType::NCU_ER_P, regs.at(i + 8), regs.at(i), regs.at(i + 9), regs.at(i + 1));
}

// SRi -> R(i + 8) and SR(i + 1) -> R(i + 9).
ProgramElement copy_shared_to_high(const RegisterCollection& regs, int64_t i) {
  return copy_pair(RS_OPType::NCU_SR_P, shared_register(regs, i), regs.at(i + 8),
                   shared_register(regs, i + 1), regs.at(i + 9));
}

// SRi = 0 and SR(i + 1) = 0.
ProgramElement clear_shared_pair(const RegisterCollection& regs, int64_t i) {
  auto w = std::make_shared<UOP_ASSIGN_I>();
  w->op_type = OPType::ASSIGN_IMM;
  w->ncu = PyInt{0};
  w->imm = PyInt{0};
  w->alu_op_0 = ALU_OPType::ENABLE_OP;
  w->rd_op_0 = RD_OPType::NCU_SR_RD_P;
  w->rd_reg_0 = shared_register(regs, i);
  w->alu_op_1 = ALU_OPType::ENABLE_OP;
  w->rd_op_1 = RD_OPType::NCU_SR_RD_P;
  w->rd_reg_1 = shared_register(regs, i + 1);
  return w;
}

// BUS_LOAD, SRAM_LOAD, two filler NOPs, the element-wise template, three filler NOPs,
// BUS_SAVE, then filler NOPs to `boundary`.
void append_elementwise_section(Program& program, std::string_view text, size_t boundary) {
  append_rw(program, OPType::BUS_LOAD);
  append_rw(program, OPType::SRAM_LOAD);
  append_nops(program, 2);
  append_statements(program, assemble_template(text));
  append_nops(program, 3);
  append_rw(program, OPType::BUS_SAVE);
  pad_to(program, boundary);
}

}  // namespace

void append_head_block(Program& program, const RegisterCollection& regs) {
  append_nops(program, 1 + 128);
  append_rw(program, OPType::BUS_LOAD);
  append_nops(program, 4);
  for (int64_t i : kPairStarts) program.push_back(copy_high_to_low(regs, i));
  append_nops(program, 3);
  append_rw(program, OPType::SRAM_SAVE);
  pad_to(program, kMatrixSection1);
}

std::shared_ptr<UOP_RC> UOP_zk2_GEMM::get_sum_sr(int64_t id) {
  const RegisterCollection regs;
  const RegPtr& sr = shared_register(regs, id);
  return rc_word(OPType::CALCU_REG, {ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, regs.at(15),
                                     RS_OPType::NCU_SR_P, sr, RD_OPType::NCU_SR_RD_P, sr});
}

Program UOP_zk2_GEMM::func_to_bin() const {
  const RegisterCollection regs;
  Program program;
  program.reserve(kMatrixProgramWords);
  append_head_block(program, regs);

  // Section 1: eight row blocks, each ending by adding its dot product into SR<row>. Each
  // block is assembled anew so that no two positions share an object.
  append_rw(program, OPType::SRAM_LOAD);
  for (int64_t row = 0; row < 8; ++row) {
    append_rw(program, OPType::BUS_LOAD);
    append_nops(program, 3);
    append_statements(program, assemble_template(kProductSumTemplate));
    program.push_back(get_sum_sr(row));
  }
  pad_to(program, kMatrixSection2);

  // Section 2: the accumulators out through R8-R15 onto the bus, then cleared.
  for (int64_t i : kPairStarts) program.push_back(copy_shared_to_high(regs, i));
  append_nops(program, 3);
  append_rw(program, OPType::BUS_SAVE);
  append_nops(program, 3);
  for (int64_t i : kPairStarts) program.push_back(clear_shared_pair(regs, i));
  pad_to(program, kMatrixSection3);

  append_elementwise_section(program, kProductTemplate, kMatrixSection4);
  append_elementwise_section(program, kSumTemplate, kMatrixProgramWords);
  return program;
}

}  // namespace vexakit::zk2
