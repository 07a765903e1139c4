// zk1 core programs and per-NPU programs over hand-written bodies, the 16-byte statement
// records, and the compiler driver's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/zk1_core_program.hpp"
#include "vexakit/SNNCompiler/zk1_progwriter.hpp"

using namespace vexakit;
using namespace vexakit::zk1;

namespace {

// Runs the lazy statement sequence to its end, so an error in any line of the text surfaces here.
// Line labels such as the 69: in lane_tail are dropped by the assembler and do not reach the
// statements.
std::vector<UOPzk1Ptr> assemble(std::string_view text, const RegisterCollectionPtr& regs) {
  return UOPzk1::create_from_expr(text, regs).collect();
}

// A register file as a compiler leaves it: the row variables as aliases, the results named.
RegisterCollectionPtr row_regs(bool lanes) {
  // In the one-lane layout the alias number is also the SRAM word that fp32_template loads into
  // it: SRAM[3] goes to R_V, register 3. With two lanes, registers 0 to 3 belong to lane 1 and 4
  // to 7 to lane 0.
  auto regs = std::make_shared<RegisterCollection>();
  const std::vector<std::pair<int, const char*>> aliases =
      lanes ? std::vector<std::pair<int, const char*>>{{0, "neu_en1"}, {1, "tlastsp1"}, {2, "V1"}, {3, "g1"},
                                                        {4, "neu_en0"}, {5, "tlastsp0"}, {6, "V0"}, {7, "g0"},
                                                        {10, "w1"}, {11, "w2"}}
            : std::vector<std::pair<int, const char*>>{{1, "neu_en"}, {2, "tlastsp"}, {3, "V"}, {4, "g1"},
                                                        {5, "g2"}, {10, "w1"}, {11, "w2"}};
  for (auto [i, name] : aliases) {
    regs->at(i)->alias = name;
    regs->at(i)->used_by = UserSet{-2};
  }
  // A result has its own register beside the row variable of the same name: with lanes, alias V0
  // is register 6 and result V0 is register 12. lane_tail therefore reads both in one sum and
  // copies R12 back into R_V0 afterwards.
  auto result = [&](int i, const char* name) {
    regs->at(i)->as_return = name;
    regs->at(i)->used_by = UserSet{1};
  };
  if (lanes) {
    result(12, "V0");
    result(13, "V1");
  } else {
    result(12, "delta_V");
  }
  return regs;
}

std::vector<UOPzk1Ptr> nops(size_t n, const RegisterCollectionPtr& regs) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "NOP\n";
  return assemble(text, regs);
}

// The compiler's two-lane tail (its lines 69 to 94 for cfg 3, or without 89-92 for cfg 2).
std::vector<UOPzk1Ptr> lane_tail(bool eight, const std::string& vth, const std::string& ix,
                                 const RegisterCollectionPtr& regs) {
  std::string text =
      "69: R12 = R_V0 + R12\n70: R13 = R_V1 + R13\n71: NOP\n72: NOP\n73: NOP\n"
      "74: R12 = R12 + " + ix + "\n75: R13 = R13 + " + ix + "\n76: NOP\n77: NOP\n78: NOP\n"
      "79: R_V_DIFF_REG0 = " + vth + " - R12  // V_diff\n80: R_V_DIFF_REG1 = " + vth + " - R13\n"
      "81: NOP\n82: NOP\n83: NOP\n84: R_V0 = R12, R_V1 = R13, R_CTRL_PULSE = V_SET\n"
      "85: R_CTRL_PULSE = 4096\n86: R_CTRL_PULSE = 135168\n87: R_CTRL_PULSE = 266240\n88: R_CTRL_PULSE = 397312\n";
  // The pulses continue in steps of 131072 from 4096: four of them end at 397312, eight at 4096 +
  // 7 * 131072 = 921600. These four lines make the difference between a tail of 22 and one of 26
  // statements.
  if (eight) text += "89: R_CTRL_PULSE = 528384\n90: R_CTRL_PULSE = 659456\n91: R_CTRL_PULSE = 790528\n92: R_CTRL_PULSE = 921600\n";
  text += "93: R_CTRL_PULSE = T_SET\n94: R_V_DIFF_REG0 = 0, R_V_DIFF_REG1 = 0\n";
  return assemble(text, regs);
}

std::array<uint32_t, 4> words_of(const std::string& text, const RegisterCollectionPtr& regs) {
  return record_words(*assemble(text, regs).at(0));
}

TemplateValues fp32_values() {
  TemplateValues v;
  v.neu_num = 1024;
  v.refractory = 6;
  v.reset = model_constant_text(-65, "V_rst");
  v.weight_phase = 20000;
  return v;
}

// The float32 template as its lines read, with the body-dependent offsets written out.
std::string fp32_template(size_t n) {
  // The template has 38 statements before the body and 14 after it, so p_n is the position of the
  // first statement behind the body.
  const auto p_n = static_cast<int64_t>(38 + n);
  const std::string row = "R_0 = SRAM[0], R_neu_en = SRAM[1], R_tlastsp = SRAM[2], R_V = SRAM[3], R_g1 = SRAM[4], "
                          "R_g2 = SRAM[5], R_6 = SRAM[6], R_7 = SRAM[7]";
  // The load just before the body puts SRAM[2] into R_TLASTSP_TMP0 and not into R_tlastsp. The
  // statement after the body must copy it over before this store runs, because the store takes
  // SRAM[2] from R_tlastsp.
  const std::string store = "SRAM[0] = R_0, SRAM[1] = R_neu_en, SRAM[2] = R_tlastsp, SRAM[3] = R_V, "
                            "SRAM[4] = R_g1, SRAM[5] = R_g2, SRAM[6] = R_6, SRAM[7] = R_7";
  std::ostringstream t;
  // Offsets work out when added to the jump's own position. The jump at p_n + 2 carries 32 - p_n
  // and so reaches 34 for any n; the one at p_n + 5 reaches 17, the one at p_n + 12 reaches 10.
  // Forward, 35 + n + 5 is p_n + 2, just past the body and its store. Inserting a template line
  // means recomputing all of these.
  t << "R_CTRL_LEVEL = CFG_EN, R_ZERO_REG = 0\nR_STEP_REG = 0, R_PHASE = 0\n"
       "R_CHIP_NPU_ID = 0, R_NEU_NUMS = 1024\nR_TRST_REG1 = 6, R_TRST_REG0 = 6\n"
       "R_VRST_REG1 = -65.0, R_VRST_REG0 = -65.0\nR_V_DIFF_REG1 = 0, R_V_DIFF_REG0 = 0\n"
       "R_TLASTSP_TMP1 = 0, R_TLASTSP_TMP0 = 0\nR_NONE_REG = 0, R_CTRL_PULSE = LFSR_INIT_SET\n"
       "R_NONE_REG = 1, R_CTRL_PULSE = LFSR_SET\nNOP\nNOP\nR_CTRL_LEVEL = NPU_RST_EN, R_NONE_REG = 0\n"
       "JUMP 0, 0, -1\nNOP\nR_PHASE = 32800, R_CTRL_PULSE = TIMER_SET\nR_CTRL_LEVEL = 68, R_NONE_REG = 0\n"
       "JUMP 0, 0, -1\nNOP\nR_PHASE = 20000, R_CTRL_PULSE = TIMER_SET\nR_CTRL_LEVEL = 12, R_NONE_REG = 0\n"
       "JUMP 13, -1, 1\nNOP\nR_w1 <= R_8, R_w2 <= R_9, R_CTRL_PULSE = WRIGHT_RX_READY\nNOP\n"
    << row << "\nR_g1 = R_w1 + R_g1\nR_g2 = R_w2 + R_g2\nNOP\nNOP\nNOP\nNOP\n" << store
    << "\nJUMP(32770) 0, 0, -13\nNOP\nR_CTRL_LEVEL = 20, R_CTRL_PULSE = NPU_SET\nJUMP 0, " << n + 5
    << ", 1\nNOP\nR_0 = SRAM[0], R_neu_en = SRAM[1], R_TLASTSP_TMP0 = SRAM[2], R_V = SRAM[3], "
       "R_g1 = SRAM[4], R_g2 = SRAM[5], R_6 = SRAM[6], R_7 = SRAM[7]\n"
       "R_tlastsp = R_TLASTSP_TMP0, R_NONE_REG = 0\n"
    << store << "\nJUMP(2050) 0, 0, " << 32 - p_n << "\nNOP\nR_CTRL_LEVEL = 36, R_CTRL_PULSE = 1024\nJUMP(130) 0, "
    << 12 - p_n << ", 1\nNOP\nR_PHASE = 32800, R_CTRL_PULSE = 1025\nR_CTRL_LEVEL = 132\nJUMP 0, 0, -1\nNOP\n"
       "R_CTRL_LEVEL = 4\nJUMP 0, 0, " << -2 - p_n << "\nR_CTRL_LEVEL = 2, R_CTRL_PULSE = 4\n";
  return t.str();
}

}  // namespace

TEST(Zk1CoreProgram, Fp32TemplateWordsForEveryBodyLength) {
  // 0 is the empty body and 204 the longest that fits: 204 + 52 template statements fill the 256
  // exactly, which leaves no padding to check.
  for (size_t n : {0u, 1u, 100u, 204u}) {
    auto regs = row_regs(false);
    const auto body = nops(n, regs);
    const auto program = core_program(NumberFormat::kFloat32, fp32_values(), body, regs);
    ASSERT_EQ(program.size(), 256u) << n;
    const auto expected = assemble(fp32_template(n), regs);
    ASSERT_EQ(expected.size(), 52u);
    for (size_t i = 0; i < 52; ++i) {
      // Template statements 0 to 37 keep their position; from 38 on they are pushed back by the
      // body's length.
      const size_t pos = i < 38 ? i : i + n;
      EXPECT_EQ(record_words(*program[pos]), record_words(*expected[i])) << "n " << n << " template statement " << i;
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(program[38 + i], body[i]);  // the body itself, shared
    const auto nop = words_of("NOP", regs);
    for (size_t pos = 52 + n; pos < 256; ++pos) EXPECT_EQ(record_words(*program[pos]), nop);
  }
}

TEST(Zk1CoreProgram, GoldenFp32Records) {
  // The whole program of a 100-statement body: each 16-byte record as 32 hex digits, then
  // the statement it holds.
  auto regs = row_regs(false);
  const auto program = core_program(NumberFormat::kFloat32, fp32_values(), nops(100, regs), regs);
  std::vector<std::string> listing;
  for (const auto& s : program) {
    const auto w = record_words(*s);
    // Word 3 is printed first, so the 32 digits read as one 128-bit number with the highest bits
    // on the left. The statement type is then in digits 9 and 10.
    listing.push_back(fmt::format("{:08x}{:08x}{:08x}{:08x}  {}", w[3], w[2], w[1], w[0], s->asm_value()));
  }
  expect_golden(VEXAKIT_TEST_DATA "/zk1_progs/fp32_n100_records.hex", listing);
}

TEST(Zk1CoreProgram, JumpOffsetsFollowTheBody) {
  struct Case {
    NumberFormat format;
    size_t n;
    std::array<std::string, 4> jumps;  // lines 36, 85, 88, 95
  };
  // For n = 100, p_n is 138, which gives 32 - 138 = -106, 12 - 138 = -126 and -2 - 138 = -140; the
  // forward jump is 100 + 5. For n = 77, p_n is 115.
  const Case cases[] = {
      {NumberFormat::kFloat32, 100, {"JUMP 0, 105, 1", "JUMP(2050) 0, 0, -106", "JUMP(130) 0, -126, 1", "JUMP 0, 0, -140"}},
      {NumberFormat::kInt8, 77, {"JUMP 0, 82, 1", "JUMP(2050) 0, 0, -83", "JUMP(130) 0, -103, 1", "JUMP 0, 0, -117"}},
  };
  for (const Case& c : cases) {
    auto regs = row_regs(c.format != NumberFormat::kFloat32);
    const auto program = core_program(c.format, fp32_values(), nops(c.n, regs), regs);
    const size_t at[] = {35, 38 + c.n + 2, 38 + c.n + 5, 38 + c.n + 12};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(record_words(*program[at[k]]), words_of(c.jumps[k], regs)) << c.jumps[k];
  }
}

TEST(Zk1CoreProgram, IntegerLinesAndValues) {
  auto regs = row_regs(true);
  TemplateValues v;
  v.neu_num = 7166;
  // 6 in each of four byte lanes is 0x06060606 = 101058054, the number expected in both R_TRST
  // registers below.
  v.refractory = lane_word(6, 8).word;
  v.reset = "0";
  v.weight_phase = 60558;
  const auto program = core_program(NumberFormat::kInt8, v, nops(77, regs), regs);
  EXPECT_EQ(record_words(*program[3]), words_of("R_TRST_REG1 = 101058054, R_TRST_REG0 = 101058054", regs));
  // The integer formats cross the two weights: R_8 goes to register 11 and R_9 to register 10,
  // whereas the fp32 template moves R_8 to w1 (10) and R_9 to w2 (11).
  EXPECT_EQ(record_words(*program[22]), words_of("R_11 <= R_8, R_10 <= R_9, R_CTRL_PULSE = WRIGHT_RX_READY", regs));
  EXPECT_EQ(record_words(*program[25]), words_of("R7 = R10 + R7", regs));
  // Both lanes need their saved value back here, lane 0 into register 5 and lane 1 into register
  // 1.
  EXPECT_EQ(record_words(*program[38 + 77]),
            words_of("R5 = R_TLASTSP_TMP0, R1 = R_TLASTSP_TMP1, R_NONE_REG = 0", regs));
}

TEST(Zk1CoreProgram, RefusesBeforeAssembling) {
  auto regs = row_regs(false);
  // 205 is the first length over 256 statements. At 216 the last backward jump would be -2 - 254 =
  // -256, which the JUMP statement refuses as well, so the expected message shows that the length
  // is checked before any jump is assembled.
  for (size_t n : {205u, 210u, 216u}) {
    const std::string msg = error_text<ValueError>([&] { core_program(NumberFormat::kFloat32, fp32_values(), nops(n, regs), regs); });
    EXPECT_NE(msg.find("has " + std::to_string(n) + " statements"), std::string::npos) << msg;
  }
  TemplateValues bad = fp32_values();
  bad.total_step = -1;
  EXPECT_NE(error_text<ValueError>([&] { core_program(NumberFormat::kFloat32, bad, nops(3, regs), regs); }).find("total_step = -1"),
            std::string::npos);
  EXPECT_NE(error_text<ValueError>([&] { number_format(1); }).find("fp16"), std::string::npos);
}

TEST(Zk1CoreProgram, NpuProgramsReplaceTheTailLinesTheyFind) {
  // int8: 51 statements ahead of the 26-line tail, as the built-in model compiles.
  auto regs = row_regs(true);
  const std::string vth100 = lane_word(100, 8).text();
  auto body = nops(51, regs);
  for (auto& s : lane_tail(true, vth100, "0.0", regs)) body.push_back(s);
  TemplateValues v;
  const auto program = core_program(NumberFormat::kInt8, v, body, regs);
  // A copy of the statement pointers, against which the loop below detects a replaced entry in the
  // stored program.
  const auto stored = program;
  const CompiledTail tail{"0.0", vth100};

  // NPU k's threshold 20 + 6k, one lane unit below: the chip spikes where it minus V is
  // negative, at V >= 20 + 6k.
  const auto npu0 = npu_program(program, 77, NumberFormat::kInt8, regs, 0, 1024, false, tail);
  EXPECT_EQ(record_words(*npu0[99]), words_of("R_V_DIFF_REG0 = " + lane_word(19, 8).text() + " - R12", regs));
  EXPECT_EQ(record_words(*npu0[100]), words_of("R_V_DIFF_REG1 = " + lane_word(19, 8).text() + " - R13", regs));
  EXPECT_EQ(npu0[94], program[94]);  // NPUs 0 to 14 keep the stored input-current lines
  const auto npu15 = npu_program(program, 77, NumberFormat::kInt8, regs, 15, 1024, true, tail);
  const std::string vth110 = lane_word(109, 8).text();
  EXPECT_EQ(record_words(*npu15[99]), words_of("R_V_DIFF_REG0 = " + vth110 + " - R12", regs));
  EXPECT_EQ(record_words(*npu15[100]), words_of("R_V_DIFF_REG1 = " + vth110 + " - R13", regs));
  const std::string ix1 = lane_word(1, 8).text();
  EXPECT_EQ(record_words(*npu15[94]), words_of("R12 = R12 + " + ix1, regs));
  EXPECT_EQ(record_words(*npu15[95]), words_of("R13 = R13 + " + ix1, regs));
  EXPECT_EQ(record_words(*npu15[2]), words_of("R_CHIP_NPU_ID = 15, R_NEU_NUMS = 1024", regs));
  for (size_t i = 0; i < 256; ++i) {
    // Pointer equality: apart from the five replaced positions, the per-NPU program shares its
    // statements with the stored one. Changing a shared statement in place would therefore change
    // every program that holds it.
    if (i != 2 && i != 94 && i != 95 && i != 99 && i != 100) { EXPECT_EQ(npu15[i], program[i]) << i; }
    EXPECT_EQ(program[i], stored[i]);  // the stored program is never changed
  }

  // int16: 62 statements ahead of the 22-line tail; the input-current lines are 105, 106.
  auto regs16 = row_regs(true);
  const std::string vth10 = lane_word(10, 16).text(), ix0 = lane_word(0, 16).text();
  auto body16 = nops(62, regs16);
  for (auto& s : lane_tail(false, vth10, ix0, regs16)) body16.push_back(s);
  const auto program16 = core_program(NumberFormat::kInt16, v, body16, regs16);
  const auto npu16 = npu_program(program16, 84, NumberFormat::kInt16, regs16, 15, 5120, true, {ix0, vth10});
  const std::string ix2 = lane_word(2, 16).text();
  EXPECT_EQ(record_words(*npu16[105]), words_of("R12 = R12 + " + ix2, regs16));
  EXPECT_EQ(record_words(*npu16[106]), words_of("R13 = R13 + " + ix2, regs16));
  EXPECT_EQ(npu16[107], program16[107]);

  // A body without the tail lines: refused, naming the line.
  auto bare = nops(77, regs);
  const auto plain = core_program(NumberFormat::kInt8, v, bare, regs);
  const std::string msg = error_text<ValueError>([&] { npu_program(plain, 77, NumberFormat::kInt8, regs, 3, 1024, false, tail); });
  EXPECT_NE(msg.find("tail line 79"), std::string::npos) << msg;
  EXPECT_NE(error_text<ValueError>([&] { npu_program(program, 77, NumberFormat::kInt8, regs, 16, 1024, false, tail); }).find("npu_id = 16"),
            std::string::npos);
}

TEST(Zk1CoreProgram, LaneWordsAndHardwareWords) {
  EXPECT_EQ(lane_word(100, 8).word, 0x64646464u);
  EXPECT_EQ(lane_word(100, 8).text(),
            "16852366222828966510592.000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(lane_word(20, 8).text(), "0.000000000000000000000000007476050206219083977773776061008506");
  EXPECT_EQ(lane_word(10, 16).word, 0x000A000Au);
  EXPECT_EQ(lane_word(10, 16).text(), "0.000000000000000000000000000000000000000918368974564555363771");
  // 255 and 0x7F80 fit their lanes, but the repeated words 0xFFFFFFFF and 0x7F807F80 are float32
  // NaN patterns, which have no decimal text. The others fail on range, sign or an unsupported
  // lane width.
  for (auto [value, bits] : {std::pair{255, 8}, {0x7F80, 16}, {256, 8}, {-1, 16}, {3, 12}})
    EXPECT_NE(error_text<ValueError>([value = value, bits = bits] { lane_word(value, bits); }), "(no error)") << value << "/" << bits;
  // Every lane word of the built-in models reads back through the assembler to itself.
  auto regs = row_regs(true);
  // The text is the word's bit pattern read as a float32, often a tiny one. Its 60 decimals must
  // suffice to get the same bits back as from the plain integer.
  for (auto [value, bits] : {std::pair{5, 16}, {1, 16}, {10, 16}, {2, 16}, {6, 8}, {1, 8}, {100, 8}, {20, 8}, {110, 8}})
    EXPECT_EQ(words_of("R_PHASE = " + lane_word(value, bits).text(), regs), words_of("R_PHASE = " + std::to_string(lane_word(value, bits).word), regs));

  EXPECT_EQ(hardware_word(0, 0, 0, 1024), 1024u);
  // The arguments take 15, 4, 2 and 11 bits from the top: 2 * 2048 + 1024 = 5120. The largest
  // value of each field together gives 32 one bits.
  EXPECT_EQ(hardware_word(0, 0, 2, 1024), 5120u);
  EXPECT_EQ(hardware_word(0, 0, 3, 500), 6644u);
  EXPECT_EQ(hardware_word(32767, 15, 3, 2047), 4294967295u);
  // Three fields are too large here, yet the last one is reported; with that corrected, the third
  // is. The check runs from the lowest field upwards.
  EXPECT_EQ(error_text<ValueError>([] { hardware_word(0, 16, 4, 2048); }), "dec_value = 2048 太大. 位宽 bin_width = 11 不够");
  EXPECT_EQ(error_text<ValueError>([] { hardware_word(0, 16, 4, 5); }), "dec_value = 4 太大. 位宽 bin_width = 2 不够");
  EXPECT_EQ(error_text<TypeError>([] { hardware_word(0, 0, 0, -1); }), "dec_value 必须是正数 (dec_value = -1)");
  EXPECT_EQ(model_constant_text(1e-05, "x"), "0.000009999999747378751635551452636718750000000000000000000000");
  EXPECT_NE(error_text<ValueError>([] { model_constant_text(1e39, "V_rst"); }).find("V_rst"), std::string::npos);
}

TEST(Zk1CoreProgram, RecordWords) {
  UOPzk1 s(OPType::MEMXFER_STMT, OPCode::NOP, std::make_shared<OPField>(), OPCode::NOP, std::make_shared<OPField>());
  s.field_0->dec_value = 0;
  s.field_1->dec_value = 0;
  EXPECT_EQ(record_words(s), (std::array<uint32_t, 4>{0, 0, 0x01000000u, 0}));
  s.op_type = OPType::NOP;
  s.field_1->dec_value = 1;
  EXPECT_EQ(record_words(s), (std::array<uint32_t, 4>{1, 0, 0, 0}));
  s.field_0->dec_value = (PyInt{1} << 42) - 1;
  s.field_1->dec_value = (PyInt{1} << 42) - 1;
  s.op_1 = OPCode::BUS_SET;
  // From bit 0 upwards the record holds field_1 (42 bits), op_1 (2), field_0 (42), op_0 (2) and
  // the type (8), 96 bits in all, so word 3 stays 0. BUS_SET is binary 10 at bits 42 and 43, which
  // clears bit 10 of word 1 and gives 0xFFFFFBFF.
  EXPECT_EQ(record_words(s), (std::array<uint32_t, 4>{0xFFFFFFFFu, 0xFFFFFBFFu, 0x003FFFFFu, 0}));
  s.field_0->dec_value = PyInt{1} << 42;
  EXPECT_NE(error_text<ValueError>([&] { record_words(s); }).find("位宽 bin_width = 42"), std::string::npos);
}

TEST(Zk1Driver, ControlWordsAndAddresses) {
  // 20000 fp32 neurons: 20 NPUs on 2 chips.
  const auto w = control_words(20, 2, 0);
  EXPECT_EQ(w.on, (std::vector<uint32_t>{0xFFFF0000u + 572, 0xF0000000u + 572}));
  EXPECT_EQ(w.after, (std::vector<uint32_t>{0xFFFF0000u + 63, 0xF0000000u + 63}));
  EXPECT_EQ(w.all0, (std::vector<uint32_t>{0xFFFF0000u + 60, 0xF0000000u + 60}));
  EXPECT_EQ(w.spike, (std::vector<uint32_t>{0xFFFF0000u + 62, 0xF0000000u + 62}));
  EXPECT_EQ(control_words(3, 1, 3).on, (std::vector<uint32_t>{0xE0000000u + 192 + 572}));
  EXPECT_EQ(control_words(1, 1, 0).after, (std::vector<uint32_t>{0x80000000u + 63}));
  EXPECT_EQ(control_words(32, 2, 2).spike, (std::vector<uint32_t>{0xFFFF0000u + 128 + 62, 0xFFFF0000u + 128 + 62}));
  EXPECT_TRUE(control_words(0, 0, 0).on.empty());
  // Where the index list ends: a word for each row of the chips' 16 NPUs, four a 16-byte
  // entry (int16's 4094 neurons take 1024 rows of four, the last one half); fp32's for
  // a format without a zk1 layout.
  for (int64_t cfg : {0, 1, 2, 3, 7}) EXPECT_EQ(ndma_start_address(2, true, cfg), 8192) << cfg;
  EXPECT_EQ(ndma_start_address(2, false, 0), 131072);
  EXPECT_EQ(ndma_start_address(0, true, 0), 0);
  EXPECT_THROW(ndma_start_address(-1, true, 0), ValueError);
  EXPECT_NE(error_text<ValueError>([] { check_chip_npus(17); }).find("Tile_NpuNum must be 16 for zk1 programs, not 17"), std::string::npos);
  EXPECT_NE(error_text<ValueError>([] { control_words(1, 1, 4); }).find("cfg = 4"), std::string::npos);
}

TEST(Zk1Driver, Remote4Partitions) {
  auto tiles = [](int64_t row, int64_t col) {
    // Sorted because the order in which the tiles come back is not part of what is tested. The
    // group size is the column count, capped at 4.
    std::vector<std::pair<int64_t, int64_t>> out = remote4_partitions(row, col, col < 4 ? col : 4);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto six = tiles(6, 6);
  ASSERT_EQ(six.size(), 24u);
  // Six rows hold one whole group of four, so 4 * 6 = 24 tiles are listed and the last two rows
  // are left out. The second number is the row within the group, counted from 1. Two rows with a
  // group size of four give nothing at all.
  for (int64_t t = 0; t < 24; ++t) EXPECT_EQ(six[static_cast<size_t>(t)], std::make_pair(t, t / 6 + 1));
  const auto eight = tiles(8, 2);
  std::vector<std::pair<int64_t, int64_t>> want;
  for (int64_t t = 0; t < 16; ++t) want.emplace_back(t, (t / 2) % 2 + 1);
  EXPECT_EQ(eight, want);
  EXPECT_TRUE(tiles(2, 6).empty());
}
