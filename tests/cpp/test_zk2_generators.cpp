#include <gtest/gtest.h>

#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_matmul_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_stmt_utils.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_subsample_gen.hpp"
#include "vexakit/support/errors.hpp"
#include "test_util.hpp"
#include "zk2_interpreter.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

// Runs the computing words of program[from..to] (both included). Transfer words move data
// between the registers and the memories, which the interpreter does not model; the tests
// set the registers those words would have loaded.
void run_range(Zk2Interpreter& cpu, const Program& program, size_t from, size_t to) {
  for (size_t i = from; i <= to; ++i) {
    const std::string word = bin_value_for_uop(program.at(i));
    const auto type = static_cast<OPType>(std::stoi(word.substr(0, 4), nullptr, 2));
    if (type == OPType::NOP || type == OPType::CALCU_REG || type == OPType::CALCU_IMM)
      cpu.execute(word);
  }
}

}  // namespace

// Section 1 leaves the dot product of operand row i and the column in SRi; sections 3 and
// 4 form element-wise products and sums of R0-R7 with R8-R15.
TEST(Zk2MatmulProgram, ComputesDotProductsProductsAndSums) {
  const Program program = UOP_zk2_GEMM().func_to_bin();
  ASSERT_EQ(program.size(), kMatrixProgramWords);

  Zk2Interpreter cpu;
  const float column[8] = {1, -2, 3, 4, -5, 6, 7, 8};
  for (size_t row = 0; row < 8; ++row) {
    for (size_t k = 0; k < 8; ++k) {
      cpu.R[k] = static_cast<float>(row + k);  // operand row, loaded by the row's bus load
      cpu.R[8 + k] = column[k];
    }
    run_range(cpu, program, 258 + 24 * row, 281 + 24 * row);
  }
  for (size_t row = 0; row < 8; ++row) {
    float dot = 0;
    for (size_t k = 0; k < 8; ++k) dot += static_cast<float>(row + k) * column[k];
    EXPECT_EQ(cpu.SR[row], dot) << "row " << row;
  }

  for (auto [from, to, is_product] : {std::tuple{641, 652, true}, std::tuple{769, 780, false}}) {
    for (size_t k = 0; k < 8; ++k) {
      cpu.R[k] = static_cast<float>(k + 1);
      cpu.R[8 + k] = 3;
    }
    run_range(cpu, program, from, to);
    for (size_t k = 0; k < 8; ++k)
      EXPECT_EQ(cpu.R[8 + k], is_product ? 3.0f * (k + 1) : 3.0f + (k + 1)) << k;
  }
}

// A pooling step leaves R8 - Rk in R0 and 10 in R2; the lane sum leaves a quarter of the
// sum of R8-R15 in R8, 101 in R9 and zeros in R10-R15.
TEST(Zk2PoolProgram, PoolingStepsAndLaneSum) {
  const Program program = UOP_zk2_Pool().func_to_bin();
  ASSERT_EQ(program.size(), kMatrixProgramWords);
  Zk2Interpreter cpu;
  for (size_t k = 8; k < 16; ++k) cpu.R[k] = static_cast<float>(k * k);

  for (size_t k = 9; k <= 15; ++k) {
    cpu.R[0] = cpu.R[2] = -1;
    run_range(cpu, program, 646 + 11 * (k - 9), 655 + 11 * (k - 9));
    EXPECT_EQ(cpu.R[0], cpu.R[8] - cpu.R[k]) << k;
    EXPECT_EQ(cpu.R[2], 10.0f);
  }

  float sum = 0;
  for (size_t k = 8; k < 16; ++k) sum += cpu.R[k];
  run_range(cpu, program, 774, 804);
  EXPECT_EQ(cpu.R[8], 0.25f * sum);
  EXPECT_EQ(cpu.R[9], 101.0f);
  for (size_t k = 10; k < 16; ++k) EXPECT_EQ(cpu.R[k], 0.0f) << k;
}

// Step 1 saves R3-R7 into R11-R15 and marks R7 with 10.0; step 4 brings R3-R7 back.
TEST(Zk2ConductanceSteps, Step4RestoresWhatStep1Saved) {
  const ProgramResult step1 = conductance_step1();
  const ProgramResult step4 = conductance_step4();
  EXPECT_EQ(step1.uop_result.size(), kStepProgramWords);
  EXPECT_EQ(step4.uop_result.size(), kStepProgramWords);
  EXPECT_EQ(step1.syn_calcu_len, 0);
  EXPECT_EQ(step1.neu_calcu_len, 30);
  EXPECT_EQ(step4.syn_calcu_len, 0);
  EXPECT_EQ(step4.neu_calcu_len, 25);

  Zk2Interpreter cpu;
  for (size_t k = 0; k < 16; ++k) cpu.R[k] = static_cast<float>(100 + k);
  run_range(cpu, step1.uop_result, 0, kStepProgramWords - 1);
  for (size_t k = 3; k <= 7; ++k) EXPECT_EQ(cpu.R[8 + k], 100.0f + k) << k;
  EXPECT_EQ(cpu.R[7], 10.0f);

  for (size_t k = 3; k <= 7; ++k) cpu.R[k] = -1;
  run_range(cpu, step4.uop_result, 0, kStepProgramWords - 1);
  for (size_t k = 3; k <= 7; ++k) EXPECT_EQ(cpu.R[k], 100.0f + k) << k;
}

// The frame pads to 769 words, grows past it without padding, and refuses a program that
// no NPU can hold instead of letting the image writer cut it.
TEST(Zk2ConductanceSteps, FrameLengthsAndTheNpuLimit) {
  struct Case {
    size_t body;
    bool spike_gen;
    size_t words;
    int64_t neu_calcu_len;
  } cases[] = {
      {0, true, 769, 17},        // SRAM_LOAD, 3 NOPs, SPIKE_GEN, NOP, SRAM_SAVE: 7 words
      {601, true, 769, 618},     // ends exactly at word 768
      {602, true, 770, 619},     // one word past the frame: kept, not padded
      {856, true, 1024, 873},    // the last word an NPU holds
      {857, false, 1024, 873},
  };
  for (const auto& c : cases) {
    const auto r = frame_step_program(nop_step_preamble(), nop_statements(c.body), c.spike_gen);
    EXPECT_EQ(r.uop_result.size(), c.words) << c.body;
    EXPECT_EQ(r.neu_calcu_len, c.neu_calcu_len) << c.body;
    EXPECT_EQ(r.syn_calcu_len, 0);
  }
  try {
    frame_step_program(nop_step_preamble(), nop_statements(857), true);
    FAIL() << "a 1025-word program was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "program of 1025 words does not fit the 1024-word instruction memory of an NPU");
  }
}

// The three statement shapes the one-minus search reads, on the texts statements print
// and on near misses.
TEST(Zk2StatementPatterns, WholeTextMatches) {
  using Two = std::optional<std::array<std::string, 2>>;
  const std::string sixty = "1." + std::string(60, '0');
  struct Case {
    std::string text;
    Two expected;
  } one_minus[] = {
      {"R5 = 1.0 - R6", Two{{"5", "6"}}},
      {"R15 = " + sixty + " - R0", Two{{"15", "0"}}},
      {"R5=1.00-R6\n", Two{{"5", "6"}}},  // one final line break is allowed
      {"R5 = 1.0 - R6\n\n", std::nullopt},
      {"R5 = 1 - R6", std::nullopt},
      {"R5 = 1. - R6", std::nullopt},
      {"R5 = 1.5 - R6", std::nullopt},
      {"R5 = -1.0 - R6", std::nullopt},
      {"R_V = 1.0 - R6", std::nullopt},
      {"R5 = 1.0 - R_DUMMY_1024", std::nullopt},
      {" R5 = 1.0 - R6", std::nullopt},
  };
  for (const auto& c : one_minus) EXPECT_EQ(match_one_minus(c.text), c.expected) << c.text;

  EXPECT_EQ(match_exponential("R6 = exp (R7)"), (Two{{"6", "7"}}));
  EXPECT_EQ(match_exponential("R6 = exp(R7)"), std::nullopt);
  EXPECT_EQ(match_division("R8 = R9 / R5"), (std::optional<std::array<std::string, 3>>{{"8", "9", "5"}}));
  EXPECT_EQ(match_division("R8 = R9 / (-) R5"), std::nullopt);
}
