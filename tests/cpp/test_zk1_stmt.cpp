// zk1 statements: words and texts of the worked examples, the assignment slots, the
// arithmetic normalisation table, round trips through the assembler, and every line form
// and error of the assembler.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_emitter.hpp"

using namespace vexakit;
using namespace vexakit::zk1;

namespace {

RegisterCollectionPtr new_regs() { return std::make_shared<RegisterCollection>(); }

std::vector<UOPzk1Ptr> assemble(std::string_view text, RegisterCollectionPtr regs) {
  return UOPzk1::create_from_expr(text, std::move(regs)).collect();
}

// An empty result gives a null pointer after the recorded failure, so callers have to test the
// pointer before using it.
UOPzk1Ptr assemble_one(std::string_view text, RegisterCollectionPtr regs) {
  auto all = assemble(text, std::move(regs));
  EXPECT_EQ(all.size(), 1u) << text;
  return all.empty() ? nullptr : all.front();
}

// "OPCODE d0 d1 ..." of a slot.
std::string slot_text(OPCode op, const OPFieldPtr& f) {
  // For the register copies of an assignment the numbers are source, source, destination,
  // destination: REG_SET 2 4 1 3 is R1 = R2, R3 = R4. An immediate load has the 32-bit value
  // followed by its destination.
  std::string out(member_name(op));
  for (PyInt v : f->dec_fields()) out += " " + to_string(v);
  return out;
}

std::string word_of(const std::string& type, const std::string& op0, const std::string& f0,
                    const std::string& op1, const std::string& f1) {
  // 8 type bits, then twice 2 opcode bits and 42 field bits make 96 digits; the four underscores
  // bring the string to the 100 characters checked below.
  return type + "_" + op0 + "_" + f0 + "_" + op1 + "_" + f1;
}

}  // namespace

TEST(Zk1Stmt, WorkedExampleWordsAndTexts) {
  auto regs = new_regs();
  // A 32-bit zero followed by two 5-bit register numbers that are both 31.
  const std::string nop_field = zeros(32) + "1111111111";
  struct Case {
    std::string text, word, asm_text;
  };
  // In the JUMP case the three offsets share one immediate. An offset is a sign bit worth 256 plus
  // its magnitude, so -1 becomes 257, and 2 is the pulse used when none is written. In the
  // arithmetic cases slot 0 adds and slot 1 multiplies; the half not in use works on 0 and R16 and
  // writes to R31. The SRAM cases pack four 5-bit registers into the low 20 bits of each field,
  // with 0 where no register is named.
  const std::vector<Case> cases{
      {"NOP", word_of("00000000", "00", nop_field, "00", nop_field), "NOP"},
      {"R3 = R1 + R2",
       "00000011_00_000000000000000000000000000000010001000011_01_000000000000000000000000000000001000011111",
       "R3 = R1 + R2"},
      {"R3 = R1 * 0.5",
       "00000011_01_000000000000000000000000000000001000011111_01_001111110000000000000000000000000000100011",
       "R3 = 0.500000000000000000000000000000000000000000000000000000000000 * R1"},
      {"JUMP 0, 0, -1",
       "00000010_01_000000000000000000000001000000011111111111_01_000000000000000000000000000000101111011111",
       "JUMP(2) 0, 0, -1"},
      // The assignment that loads the same two words is the same word.
      {"R_NONE_REG = 257, R_CTRL_PULSE = 2",
       "00000010_01_000000000000000000000001000000011111111111_01_000000000000000000000000000000101111011111",
       "R_NONE_REG = 257, R_CTRL_PULSE = 2"},
      {"R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]",
       word_of("00000001", "00", zeros(22) + "00001000100001100000", "00", zeros(42)),
       "R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]"},
      {"SRAM[0] = R1, SRAM[1] = R2, SRAM[2] = R3, SRAM[3] = R4, SRAM[4] = R5, SRAM[5] = R6, SRAM[6] = R7, "
       "SRAM[7] = R8",
       word_of("00000001", "01", zeros(22) + "00001000100001100100", "01", zeros(22) + "00101001100011101000"),
       "SRAM[0] = R1, SRAM[1] = R2, SRAM[2] = R3, SRAM[3] = R4, SRAM[4] = R5, SRAM[5] = R6, SRAM[6] = R7, "
       "SRAM[7] = R8"},
  };
  for (const auto& c : cases) {
    auto s = assemble_one(c.text, regs);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->bin_value_for_human(), c.word) << c.text;
    EXPECT_EQ(s->bin_value_for_human().size(), 100u);
    EXPECT_EQ(s->asm_value(), c.asm_text) << c.text;
  }
  // Subtracting a constant is encoded as adding its negative: the first 32 bits are the float32
  // pattern of -1.0, followed by R3 and R2.
  EXPECT_EQ(MATH_STMT("R2 = R3 - 1.0", *regs).field_0->bin_value(), "101111111000000000000000000000000001100010");
  // The text prints the double behind the constant, not the value after rounding to float32, which
  // for 0.1 would begin 0.10000000149. Rounding happens only when the word is formed.
  EXPECT_EQ(MATH_STMT("R3 = R1 * 0.1", *regs).asm_value(),
            "R3 = 0.100000000000000005551115123125782702118158340454101562500000 * R1");

  // Operand texts.
  const std::vector<std::pair<double, std::string>> reals{
      {0.4, "0.400000000000000022204460492503130808472633361816406250000000"},
      {-2.0, "-2.000000000000000000000000000000000000000000000000000000000000"},
      {1e20, "100000000000000000000.000000000000000000000000000000000000000000000000000000000000"},
      {1e-61, "0.000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& [x, text] : reals) EXPECT_EQ(UOPzk1::get_asm_value(IEEE754::from_real(x)), text);
  // An immediate made from an integer is a raw bit pattern and prints as that integer, although
  // 1077936128 is also the pattern of 3.0.
  EXPECT_EQ(UOPzk1::get_asm_value(IEEE754::from_int(1077936128)), "1077936128");
  EXPECT_EQ(UOPzk1::get_asm_value(regs->at(15)), "R15");
  // An alias never reaches the printed text: register 16 keeps its fixed name, and register 3,
  // which has none, prints by number.
  regs->at(16)->alias = "zero";
  regs->at(3)->alias = "test";
  EXPECT_EQ(UOPzk1::get_asm_value(regs->at(16)), "R_ZERO_REG");
  EXPECT_EQ(UOPzk1::get_asm_value(regs->at(3)), "R3");
  EXPECT_EQ(UOPzk1::get_asm_value(*member_by_name(IntEnumKind::CTRL_LEVEL, "CFG_EN")), "CTRL_LEVEL.CFG_EN");
  EXPECT_EQ(UOPzk1::get_asm_value(PyInt{5}), "5");
}

TEST(Zk1Stmt, AssignmentSlotsAndText) {
  auto regs = new_regs();
  // An unused slot names R31 for both sources and both destinations. A half-used slot is filled
  // differently, with the pair R31 = R16, which is why the cases below show 16 and 31 beside a
  // single copy.
  const std::string empty = "REG_SET 31 31 31 31";
  struct Case {
    std::string text, slot0, slot1, asm_text;
  };
  // A slot takes two copies of one kind or one immediate. Bus copies are placed first, then
  // register copies, then immediates, so the printed order can differ from the written one. The
  // filler pair is printed for a register slot but not for a bus slot. A negative integer only
  // gets its sign bit set: -3 is 2147483648 + 3 = 2147483651, which prints as a tiny negative
  // float.
  const std::vector<Case> cases{
      {"R2 = R3", "REG_SET 3 16 2 31", empty, "R2 = R3, R31 = R16"},
      {"R2 <= R3", "BUS_SET 3 16 2 31", empty, "R2 <= R3"},
      {"R1 = R2, R3 = R4", "REG_SET 2 4 1 3", empty, "R1 = R2, R3 = R4"},
      {"R1 = R2, R3 = R4, R5 = R6", "REG_SET 2 4 1 3", "REG_SET 6 16 5 31", "R1 = R2, R3 = R4, R5 = R6, R31 = R16"},
      {"R1 = R2, R3 <= R4, R5 = R6", "BUS_SET 4 16 3 31", "REG_SET 2 6 1 5", "R3 <= R4, R1 = R2, R5 = R6"},
      {"R2 = 3", "IMM_SET 3 2", empty, "R2 = 3"},
      {"R2 = 332.0", "IMM_SET 1134952448 2", empty,
       "R2 = 332.000000000000000000000000000000000000000000000000000000000000"},
      {"R2 = R3, R1 = 4", "REG_SET 3 16 2 31", "IMM_SET 4 1", "R2 = R3, R31 = R16, R1 = 4"},
      {"R1 = 4, R2 <= R3", "BUS_SET 3 16 2 31", "IMM_SET 4 1", "R2 <= R3, R1 = 4"},
      {"R1 = 1, R2 = 2", "IMM_SET 1 1", "IMM_SET 2 2", "R1 = 1, R2 = 2"},
      {"R_CTRL_LEVEL = UOP_JUMP", "IMM_SET 2 27", empty, "R_CTRL_LEVEL = CTRL_PULSE.UOP_JUMP"},
      {"R27 = R3", "REG_SET 3 16 27 31", empty, "R27 = R3, R31 = R16"},
      {"R5 = R3, R_NONE_REG = 0", "REG_SET 3 16 5 31", "IMM_SET 0 31", "R5 = R3, R31 = R16"},
      {"R_NONE_REG = 0", "IMM_SET 0 31", empty, "(error) 没有 ASSIGN_STMT 操作"},
      {"R1 = R1", "REG_SET 1 16 1 31", empty, "R1 = R1, R31 = R16"},
      {"R1 <= R1", "BUS_SET 1 16 1 31", empty, "R1 <= R1"},
      {"R1 = R1, R2 = R2", "REG_SET 1 2 1 2", empty, "(error) 没有 ASSIGN_STMT 操作"},
      {"R2 = 0.4", "IMM_SET 1053609165 2", empty, "R2 = 0.400000000000000022204460492503130808472633361816406250000000"},
      {"R2 = -1.5", "IMM_SET 3217031168 2", empty, "R2 = -1.500000000000000000000000000000000000000000000000000000000000"},
      {"R2 = (-1.5)", "IMM_SET 3217031168 2", empty, "R2 = -1.500000000000000000000000000000000000000000000000000000000000"},
      {"R2 = -3", "IMM_SET 2147483651 2", empty, "R2 = -0.000000000000000000000000000000000000000000004203895392974451"},
      {"R2 = 4294967295", "IMM_SET 4294967295 2", empty, "R2 = 4294967295"},
      {"R2=(R3)", "REG_SET 3 16 2 31", empty, "R2 = R3, R31 = R16"},
      {"R2 = +7", "IMM_SET 7 2", empty, "R2 = 7"},
  };
  for (const auto& c : cases) {
    ASSIGN_STMT s(c.text, *regs);
    EXPECT_EQ(slot_text(s.op_0, s.field_0), c.slot0) << c.text;
    EXPECT_EQ(slot_text(s.op_1, s.field_1), c.slot1) << c.text;
    std::string text;
    // Statements made up only of do-nothing slots do encode, but they have no text and throw. The
    // error is turned into a string so that one table covers both outcomes.
    try {
      text = s.asm_value();
    } catch (const ValueError& e) {
      text = std::string("(error) ") + e.what();
    }
    EXPECT_EQ(text, c.asm_text) << c.text;
  }
  // The registers a statement names are the collection's own.
  ASSIGN_STMT copy("R_ZERO_REG = R_TLASTSP_TMP0", *regs);
  // Pointer comparison: field entry 2 is the first destination, and it must be the collection's
  // register itself, not an equal copy.
  EXPECT_EQ(std::get<RegPtr>(copy.field_0->raw_fields[2]), regs->at("ZERO_REG"));
}

TEST(Zk1Stmt, StatementTextErrors) {
  auto regs = new_regs();
  using Check = std::function<void()>;
  struct Case {
    std::string text;
    Check build;
    std::string message;  // of the UOPzk1ASMParseError
  };
  // These wrappers delay the construction until error_text runs it. The text is captured by value
  // because the helper's argument is gone by then; regs is captured by reference and has to
  // outlive the table.
  auto assign = [&](std::string t) { return [t, &regs] { ASSIGN_STMT(t, *regs); }; };
  auto math = [&](std::string t) { return [t, &regs] { MATH_STMT(t, *regs); }; };
  auto branch = [&](std::string t) { return [t, &regs] { BRANCH_STMT(t, *regs); }; };
  auto memxfer = [&](std::string t) { return [t, &regs] { MEMXFER_STMT(t, *regs); }; };
  // The cases with too many operations count slots, not assignments. Five register copies need
  // three slots. R1 = R2, R3 <= R4, R5 = 1 needs three as well, because a register copy, a bus
  // copy and an immediate cannot share one.
  const std::vector<Case> cases{
      {"", assign("R2 = -R3"), "不支持负数寄存器 R2 = -R3"},
      {"", assign("R2 = (-R3)"), "不支持负数寄存器 R2 = (-R3)"},
      {"", assign("R2 <= 332.0"), "不支持的操作 R2 <= 332.0"},
      {"", assign("R2 <= -3"), "不支持的操作 R2 <= -3"},
      {"", assign("R_CTRL_LEVEL = UOP_JUMP, R2 = R3, R1 = 3"), "操作太多 R_CTRL_LEVEL = UOP_JUMP, R2 = R3, R1 = 3"},
      {"", assign("R1 = R2, R3 = R4, R5 = R6, R7 = R8, R9 = R10"), "操作太多 R1 = R2, R3 = R4, R5 = R6, R7 = R8, R9 = R10"},
      {"", assign("R1 = R2, R3 <= R4, R5 = 1"), "操作太多 R1 = R2, R3 <= R4, R5 = 1"},
      {"", assign("R1 = R2,"), "不支持的 ASSIGN_STMT 操作 R1 = R2,"},
      {"", assign("R1 = -R2 + R3"), "不支持的 ASSIGN_STMT 操作 R1 = -R2 + R3"},
      {"", assign("R2 = -(R3)"), "不支持的 ASSIGN_STMT 操作 R2 = -(R3)"},
      {"", assign("R2 = ((R3))"), "不支持的类型 src[-1] = [<R3 = 0, used by: []>] type(src[-1]) = <class 'list'>"},
      // Mended: these ended the whole assembly with an index error.
      {"", assign("R2 = ()"), "不支持的 ASSIGN_STMT 操作 R2 = ()"},
      {"", assign(";R2 = R3"), "ASSIGN_STMT encodes one statement; the statements after the first would be lost: expr = ';R2 = R3'"},
      {"", assign(" ;"), "不支持的 ASSIGN_STMT 操作 "},
      {"", math("R2 = () + R3"), "不支持的 MATH_STMT 操作 R2 = () + R3"},
      {"", memxfer(" , ,"), "the MEMXFER_STMT text holds no transfer: , ,"},
      // Mended: a second statement was dropped silently.
      {"", assign("R1 = R2; R3 = R4"), "ASSIGN_STMT encodes one statement; the statements after the first would be lost: expr = 'R1 = R2; R3 = R4'"},
      {"", math("R1 = R2 + R3; R4 = R5 * R6"), "MATH_STMT encodes one statement; the statements after the first would be lost: expr = 'R1 = R2 + R3; R4 = R5 * R6'"},
      {"", math("R1 = R2 + R3\nwhatever"), "MATH_STMT encodes one statement; the statements after the first would be lost: expr = 'R1 = R2 + R3\\nwhatever'"},
      {"", branch("JUMP 1, 2, 3; JUMP 1, 3, 2"), "BRANCH_STMT encodes one statement; the statements after the first would be lost: expr = 'JUMP 1, 2, 3; JUMP 1, 3, 2'"},
      {"", memxfer("R1 = SRAM[0]; SRAM[0] = R2"), "MEMXFER_STMT encodes one statement; the statements after the first would be lost: expr = 'R1 = SRAM[0]; SRAM[0] = R2'"},
      // Mended: the SRAM number was read and dropped.
      {"", memxfer("R1 = SRAM[3]"), "SRAM words are numbered 0 to 7 in order: transfer 0 must name SRAM[0], one_expr = 'R1 = SRAM[3]'"},
      {"", memxfer("R1 = SRAM[3 4]"), "SRAM words are numbered 0 to 7 in order: transfer 0 must name SRAM[0], one_expr = 'R1 = SRAM[3 4]'"},
      {"", memxfer("R1 = SRAM[0], SRAM[1] = R1"), "SRAM 操作不一致, 必须全为 SRAM 到寄存器或者寄存器到 SRAM. one_expr = 'R1 = SRAM[0], SRAM[1] = R1'"},
      {"", branch("JUMP 1.5, 0, 0"), "不支持的 BRANCH_STMT 操作 JUMP 1.5, 0, 0"},
      {"", branch("JUMP SPIKE, 0, 0"), "不支持的 BRANCH_STMT 操作 JUMP SPIKE, 0, 0"},
      {"", branch("JUMP(-2) 0, 0, 0"), "不支持的 BRANCH_STMT 操作 JUMP(-2) 0, 0, 0"},
      {"", branch("JUMP(SPIKE) 0, 0, 0"), "不支持的 BRANCH_STMT 操作 JUMP(SPIKE) 0, 0, 0"},
      {"", branch("JUMP +1, 0, 0"), "不支持的 BRANCH_STMT 操作 JUMP +1, 0, 0"},
      {"", branch("jump 1, 0, 0"), "不支持的 BRANCH_STMT 操作 jump 1, 0, 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<UOPzk1ASMParseError>(c.build), c.message);

  // Nine loads, R0 to R8, numbered correctly, so the limit of eight is the only rule broken.
  std::string memx = "R0 = SRAM[0]";
  for (int k = 1; k < 9; ++k) memx += ", R" + std::to_string(k) + " = SRAM[" + std::to_string(k) + "]";
  EXPECT_EQ(error_text<UOPzk1ASMParseError>(memxfer(memx)), "SRAM 操作支持最多 8 个寄存器, one_expr = '" + memx + "'");
  // From here the errors are mostly of other types than the parse error. The difference matters to
  // the assembler, which tries the next statement kind after a parse error but lets these through
  // to the caller. 4294967296 is 2 to the power 32, one more than 32 bits hold.
  EXPECT_EQ(error_text<ValueError>(assign("R2 = 4294967296")),
            "self.dec_value = 4294967296 太大. 位宽 self.bin_width = 32 不够");
  EXPECT_EQ(error_text<NotImplementedError>(math("R3 = 2 * 3")), "暂不支持纯常数运算 expr ='R3 = 2 * 3'");
  EXPECT_EQ(error_text<NotImplementedError>(math("R1 = 1 + 2")), "暂不支持纯常数运算 expr ='R1 = 1 + 2'");
  EXPECT_EQ(error_text<NotImplementedError>(math("R2 = -R3 - R4")), "暂不支持寄存器运算 expr ='R2 = -R3 - R4'");
  EXPECT_EQ(error_text<ValueError>(branch("JUMP 0, 0, 300")), "不支持的 JUMP 指令 expr = 'JUMP 0, 0, 300', abs(o) = 300 >= 256");
  EXPECT_EQ(error_text<ValueError>(branch("JUMP 0, 0")), "a JUMP statement takes 3 offsets, not 2: expr = 'JUMP 0, 0'");
  EXPECT_EQ(error_text<ValueError>(branch("JUMP(4294967296) 0, 0, 0")), "dec_value = 4294967296 太大. 位宽 bin_width = 32 不够");
  EXPECT_EQ(error_text<ValueError>(math("R3 = R1 * (1.2.3)")), "could not convert string to float: '1.2.3'");
  // Empty items between commas and a trailing comma are skipped and do not count as transfers, and
  // SRAM[01] is read as word 1.
  EXPECT_TRUE(MEMXFER_STMT("R1 = SRAM[0],, R2 = SRAM[01],", *regs).asm_value() == "R1 = SRAM[0], R2 = SRAM[1]");
}

TEST(Zk1Stmt, BranchAndMemoryTransferForms) {
  auto regs = new_regs();
  // parse_expr returns every statement of the text, whereas the constructor accepts one. It also
  // does not tolerate the closing semicolon that the constructor accepts below.
  const auto parsed = BRANCH_STMT::parse_expr("JUMP(130) 1, 2, -3;JUMP 1,2,- 3", *regs);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].pulse, 130);
  EXPECT_EQ(parsed[1].pulse, 2);
  EXPECT_EQ(parsed[1].offsets[2], -3);
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { BRANCH_STMT::parse_expr("JUMP 1, 2, 3;", *regs); }),
            "不支持的 BRANCH_STMT 操作 JUMP 1, 2, 3;");
  EXPECT_EQ(BRANCH_STMT("JUMP 1, 2, 3;", *regs).asm_value(), "JUMP(2) 1, 2, 3");
  // 255 is the largest magnitude in either direction, and an explicit pulse of 0 is kept, not
  // replaced by the default 2.
  EXPECT_EQ(BRANCH_STMT("JUMP(0) 255, -255, 0", *regs).asm_value(), "JUMP(0) 255, -255, 0");
  EXPECT_TRUE(BRANCH_STMT("JUMP 0, 0, 0", *regs).field_0->is_empty());
  // A blank text gives a statement with a type but null fields, so field_0 must be tested before
  // use.
  BRANCH_STMT blank("", *regs);
  EXPECT_EQ(blank.op_type, OPType::ASSIGN_STMT);
  EXPECT_FALSE(blank.field_0);

  // The transfer into R_NONE_REG is encoded but left out of the text. The second slot still gets
  // the load opcode, with an all-zero field.
  MEMXFER_STMT four("R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2], R_NONE_REG = SRAM[3]", *regs);
  EXPECT_EQ(four.op_1, OPCode::SRAM_LOAD);
  EXPECT_EQ(four.field_1->bin_value(), zeros(42));
  EXPECT_EQ(four.asm_value(), "R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]");
  EXPECT_EQ(MEMXFER_STMT("SRAM[0]=R0", *regs).asm_value(), "SRAM[0] = R0");
  // Unused positions encode as 0, the same number as R0. Even so, the store of R0 above is
  // printed.
  EXPECT_EQ(MEMXFER_STMT("SRAM[0] = R5, SRAM[1] = R5", *regs).field_0->dec_fields(),
            (std::vector<PyInt>{5, 5, 0, 0}));
}

// Every key of the table, on random float32 values: the normalised statement computes
// what the written expression does.
TEST(Zk1Stmt, ExpOpCodesComputeTheWrittenExpression) {
  auto regs = new_regs();
  // A fixed seed, so a failing case can be repeated. The values are positive, which leaves the key
  // as the only source of signs.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.125f, 1000.f);
  std::set<std::string> keys;
  for (const auto& row : EXP_OP_CODES) {
    keys.insert(std::string(row.key));
    for (int trial = 0; trial < 20; ++trial) {
      const float x = dist(rng), y = dist(rng);
      // A key is five characters: sign and kind of the first operand, the operator, then sign and
      // kind of the second, with r for a register.
      const char sa = row.key[0], ka = row.key[1], op = row.key[2], sb = row.key[3], kb = row.key[4];
      // Registers hold x (R1) and y (R2); constants are x and y themselves.
      auto operand = [&](char sign, char kind, int reg, float v, bool second) {
        // 60 decimals write these floats exactly: from 0.125 upwards a float32 has at most 26
        // binary places, hence at most 26 decimals. Parsing the constant therefore returns the
        // same bits.
        std::string t = kind == 'r' ? "R" + std::to_string(reg) : py_format_fixed(v, 60);
        if (sign == '-') t = second ? "(-" + t + ")" : "-" + t;
        return t;
      };
      const std::string text =
          "R5 = " + operand(sa, ka, 1, x, false) + " " + op + " " + operand(sb, kb, 2, y, true);
      // Forms without an encoding are refused whatever the values are, so one trial is enough and
      // the break goes on to the next key.
      if (row.action == "todo") {
        EXPECT_EQ(error_text<NotImplementedError>([&] { MATH_STMT(text, *regs); }),
                  "暂不支持寄存器运算 expr =" + py_quote(text));
        break;
      }
      MATH_STMT s(text, *regs);
      const float a = sa == '-' ? -x : x, b = sb == '-' ? -y : y;
      const float written = op == '+' ? a + b : op == '-' ? a - b : a * b;
      // Products are in slot 1 and sums in slot 0; the other slot holds the idle operation.
      const OPField& f = op == '*' ? *s.field_1 : *s.field_0;
      EXPECT_EQ(f.op_code, *row.code) << text;
      // Normalising may swap the operands, so a register is identified by its index: R1 stands for
      // x and R2 for y. An immediate already contains any sign moved into it.
      auto value_of = [&](const FieldValue& v) -> float {
        if (auto* imm = std::get_if<IEEE754Ptr>(&v)) return static_cast<float>((*imm)->float_value());
        return std::get<RegPtr>(v)->index == 1 ? x : y;
      };
      const float first = value_of(f.raw_fields[0]), second = value_of(f.raw_fields[1]);
      float computed = 0;
      switch (f.op_code) {
        case OPCode::IMM_ADD_POS: case OPCode::REG_ADD_POS: computed = first + second; break;
        case OPCode::IMM_ADD_NEG: case OPCode::REG_ADD_NEG: computed = first - second; break;
        case OPCode::IMM_MUL_POS: case OPCode::REG_MUL_POS: computed = first * second; break;
        default: computed = first * -second;
      }
      // Comparing bits also catches a wrong sign of zero or a different rounding, which a
      // comparison with a tolerance would hide.
      EXPECT_EQ(std::bit_cast<uint32_t>(computed), std::bit_cast<uint32_t>(written)) << text;
      EXPECT_EQ(std::get<RegPtr>(f.raw_fields[2])->index, 5);
    }
  }
  // Two signs for each operand, three operators and three kind pairs (two registers, or one
  // constant on either side) make 4 * 3 * 3 = 36. Using a set means that duplicate rows would fail
  // this too.
  EXPECT_EQ(keys.size(), 36u);
  // No key has two constants.
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([] {
              MATH_STMT::preprocess_expr({{IEEE754::from_real(3.0)}}, "+", {{IEEE754::from_real(4.0)}}, "x");
            }),
            "不支持的 MATH_STMT 操作 expr = 'x'");
  // An integer given directly is taken as a raw pattern, so dec_value stays 3. The text form
  // differs: a 2 in an arithmetic text is read as 2.0, as ArithmeticTexts shows.
  auto imm = MATH_STMT::preprocess_expr({{PyInt{3}}}, "+", {{regs->at(4)}}, "x");
  EXPECT_EQ(std::get<IEEE754Ptr>(imm.first)->dec_value, 3);
  EXPECT_EQ(imm.code, OPCode::IMM_ADD_POS);
  // An operand with no item has no sign to read, as on zk2: not a sign-less operand.
  EXPECT_EQ(error_text<IndexError>([] { MATH_STMT::preprocess_expr({}, "+", {}, "x"); }), "list index out of range");
}

TEST(Zk1Stmt, ArithmeticTexts) {
  auto regs = new_regs();
  const std::string two = "2.000000000000000000000000000000000000000000000000000000000000";
  // A leading minus on a register is removed by rewriting: -R1 + R2 becomes R2 - R1, and in -R2 *
  // -R4 the signs cancel. The last case prints only because of its minus sign: with +0 it equals
  // the idle half of the adder, which counts as no operation.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"R3 = -R1 + R2", "R3 = R2 - R1"},
      {"R3 = 2 + R4", "R3 = " + two + " + R4"},
      {"R3 = -2 - R4", "R3 = -" + two + " - R4"},
      {"R3 = -R1 - 2.0", "R3 = -" + two + " - R1"},
      {"R3 = 2 * -R4", "R3 = " + two + " * (-R4)"},
      {"R3 = -R2 * R4", "R3 = R4 * (-R2)"},
      {"R3 = -R2 * -R4", "R3 = R2 * R4"},
      {"R2 = CFG_EN * R3", "R2 = 1.000000000000000000000000000000000000000000000000000000000000 * R3"},
      {"R31 = -0 + R16", "R_NONE_REG = -0.000000000000000000000000000000000000000000000000000000000000 + R_ZERO_REG"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(MATH_STMT(text, *regs).asm_value(), printed) << text;
  EXPECT_EQ(error_text<ValueError>([&] { MATH_STMT("R31 = 0 + R16", *regs).asm_value(); }), "没有 MATH_STMT 操作");
  // The blank statement has an opcode but no fields. Asking for its word has to throw, since there
  // are no operands to encode.
  MATH_STMT blank("", *regs);
  EXPECT_EQ(blank.op_0, OPCode::NOP);
  EXPECT_EQ(error_text<ValueError>([&] { blank.bin_value_for_human(); }),
            "the statement has no operand fields, so it has no instruction word: "
            "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.math_stmt.MATH_STMT");
  UOPzk1 base;
  EXPECT_EQ(error_text<NotImplementedError>([&] { base.asm_value(); }),
            "<class 'vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.uop_zk1.UOPzk1'> 没有 `asm_value` 实现.");
}

// Random statements of every kind, printed and assembled again, give the same word.
TEST(Zk1Stmt, PrintedStatementsAssembleToTheSameWord) {
  auto regs = new_regs();
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Registers 0-30: R_NONE_REG (31) is what the do-nothing forms name (see below).
  auto reg = [&] {
    // Registers 16 to 30 are written by name and the lower ones by number, so both spellings are
    // parsed.
    const int n = pick(0, 30);
    return n < 16 ? "R" + std::to_string(n) : "R_" + *regs->at(n)->name;
  };
  auto real = [&] {
    const float v = std::uniform_real_distribution<float>(0.f, 1e6f)(rng);
    // Half of the values are scaled by 1e-30 to reach very small floats; 60 decimals still leave
    // them enough digits to round to the same float32.
    return py_format_fixed(static_cast<double>(v) * (pick(0, 1) ? 1.0 : 1e-30), 60);
  };
  auto constant = [&]() -> std::string {
    switch (pick(0, 3)) {
      // 0x7F7FFFFF is the pattern of the largest finite float32.
      case 0: return std::to_string(pick(0, 0x7F7FFFFF));  // no NaN pattern: negation would print "nan"
      case 1: return real();
      case 2: return "SPIKE";
      default: return "CTRL_LEVEL.CFG_EN";
    }
  };
  auto sign = [&] { return pick(0, 2) == 0 ? std::string("-") : std::string(); };
  auto assignment_text = [&] {
    // Within two slots, with no pair a do-nothing slot would swallow.
    std::vector<std::string> parts;
    const int shape = pick(0, 4);
    auto copy = [&](const char* op) {
      std::string d, s;
      // A copy of a register onto itself is drawn again, because a slot full of such copies is
      // left out of the text and the round trip would change the word.
      do {
        d = reg();
        s = reg();
      } while (d == s);
      parts.push_back(d + " " + op + " " + s);
    };
    auto load = [&] {
      std::string c = constant();
      // The sign goes on numbers and, because of its dot, on CTRL_LEVEL.CFG_EN; the bare SPIKE
      // stays unsigned.
      if (c.find('.') != std::string::npos || std::isdigit(static_cast<unsigned char>(c[0]))) c = sign() + c;
      parts.push_back(reg() + " = " + c);
    };
    if (shape == 0) for (int i = pick(1, 4); i > 0; --i) copy("=");
    if (shape == 1) for (int i = pick(1, 4); i > 0; --i) copy("<=");
    // A register copy, a bus copy and an immediate need three slots, one too many. All three are
    // built and shuffled, and one is dropped, so each pair can occur in either order.
    if (shape == 2) { copy("="); copy("<="); load(); std::shuffle(parts.begin(), parts.end(), rng); parts.pop_back(); }
    if (shape == 3) { load(); load(); }
    if (shape == 4) { copy(pick(0, 1) ? "=" : "<="); load(); std::shuffle(parts.begin(), parts.end(), rng); }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
  };
  auto math_text = [&] {
    for (;;) {
      // If the first operand is a constant, the second is forced to be a register, since
      // arithmetic on two constants is refused.
      const bool a_reg = pick(0, 1), b_reg = !a_reg || pick(0, 1);
      const char* ops[] = {"+", "-", "*"};
      std::string a = sign() + (a_reg ? reg() : real());
      std::string b = sign() + (b_reg ? reg() : real());
      if (pick(0, 1)) b = "(" + b + ")";
      std::string text = reg() + " = " + a + " " + ops[pick(0, 2)] + " " + b;
      if (a.rfind("-R", 0) == 0 && b.find("-R") != std::string::npos && text.find(" * ") == std::string::npos)
        continue;  // the two forms the chip cannot compute
      return text;
    }
  };
  auto branch_text = [&] {
    std::string t = pick(0, 1) ? "JUMP(" + std::to_string(pick(0, 40000)) + ") " : "JUMP ";
    for (int i = 0; i < 3; ++i) t += (i ? ", " : "") + std::to_string(pick(-255, 255));
    return t;
  };
  auto memxfer_text = [&] {
    const bool load = pick(0, 1);
    std::string t;
    // The SRAM numbers have to run from 0 without a gap, so only the count and the registers are
    // random.
    for (int k = 0, n = pick(1, 8); k < n; ++k) {
      const std::string sram = "SRAM[" + std::to_string(k) + "]";
      t += (k ? ", " : "") + (load ? reg() + " = " + sram : sram + " = " + reg());
    }
    return t;
  };
  for (int i = 0; i < 400; ++i) {
    std::string text;
    switch (i % 5) {
      case 0: text = assignment_text(); break;
      case 1: text = math_text(); break;
      case 2: text = branch_text(); break;
      case 3: text = memxfer_text(); break;
      default: text = "NOP";
    }
    const auto first = assemble_one(text, regs);
    ASSERT_TRUE(first);
    const std::string printed = first->asm_value();
    const auto again = assemble_one(printed, regs);
    ASSERT_TRUE(again) << printed;
    // The words are compared, not the texts: the assembler may reorder assignments or swap
    // operands, but the printed form has to encode the same bits.
    EXPECT_EQ(again->bin_value_for_human(), first->bin_value_for_human()) << text << " -> " << printed;
  }

  // The do-nothing slots the text leaves out: each assembles to another word, or to no text.
  const std::vector<std::pair<std::string, std::string>> normalised{
      {"R5 = R3, R_NONE_REG = 0", "R5 = R3, R31 = R16"},  // the text of UOPzk1Factory.move
      {"R1 = R1, R2 = R2, R3 = 4", "R3 = 4"},
      {"R31 = R31, R1 = R2", "R1 = R2"},
      {"R31 <= R16, R1 <= R2", "R1 <= R2"},
  };
  for (const auto& [text, printed] : normalised) {
    const auto s = assemble_one(text, regs);
    EXPECT_EQ(s->asm_value(), printed);
    // In the first case the written load of 0 into R31 is an immediate slot, while its printed
    // text leaves that slot unused, so the opcodes already differ. Such texts must not be used to
    // reproduce a word exactly.
    EXPECT_NE(assemble_one(printed, regs)->bin_value_for_human(), s->bin_value_for_human()) << text;
  }
  // A transfer of R_NONE_REG is left out of the text, and the SRAM numbers after it no
  // longer match their positions: the text is refused rather than read as other words.
  const auto skipped = assemble_one("R1 = SRAM[0], R_NONE_REG = SRAM[1], R2 = SRAM[2]", regs);
  EXPECT_EQ(skipped->asm_value(), "R1 = SRAM[0], R2 = SRAM[2]");
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { assemble(skipped->asm_value(), regs); }),
            "无法解析 R1 = SRAM[0], R2 = SRAM[2]");
}

TEST(Zk1Assembler, LineForms) {
  auto regs = new_regs();
  regs->at(3)->alias = "test";
  auto texts = [&](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& s : assemble(text, regs)) out.push_back(s->asm_value());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts("NOP; NOP\nNOP"), (V{"NOP", "NOP", "NOP"}));
  EXPECT_EQ(texts("NOP; NOP\r\nNOP\r\n"), (V{"NOP", "NOP", "NOP"}));
  // The number before the colon is only a label: it is removed, and repeated or missing numbers
  // change nothing. A line with a label and nothing else yields no statement.
  EXPECT_EQ(texts("  17: JUMP 0, 0, -1  // ndma rd wait"), (V{"JUMP(2) 0, 0, -1"}));
  EXPECT_EQ(texts("88: NOP\n88: NOP"), (V{"NOP", "NOP"}));
  EXPECT_EQ(texts("12:\n// comment\n# comment\n   \n;;"), V{});
  // Mended: the colon of a comment made the comment the statement.
  EXPECT_EQ(texts("R1 = R2 // note: R3 = R4"), (V{"R1 = R2, R31 = R16"}));
  EXPECT_EQ(texts("5: R1 = R2 // note: R3 = R4"), (V{"R1 = R2, R31 = R16"}));
  EXPECT_EQ(texts("R1 = R2 # note: R3 = R4"), (V{"R1 = R2, R31 = R16"}));
  EXPECT_EQ(texts("R_V_DIFF_REG1 = 0, R_V_DIFF_REG0 = 0"), (V{"R_V_DIFF_REG1 = 0, R_V_DIFF_REG0 = 0"}));
  // Register and constant tokens.
  for (const char* token : {"R3", "R_3", "R_03", "R 3", "R_test", "R_R3"})
    EXPECT_EQ(texts(std::string("R1 = ") + token), (V{"R1 = R3, R31 = R16"})) << token;
  EXPECT_EQ(texts("R1 = R31; R1 = R_NONE_REG"), (V{"R1 = R31, R31 = R16", "R1 = R31, R31 = R16"}));
  const std::vector<std::pair<std::string, std::string>> constants{
      {"4", "4"}, {"007", "7"}, {"0.4", "0.400000000000000022204460492503130808472633361816406250000000"},
      {"4.", "4.000000000000000000000000000000000000000000000000000000000000"},
      {".5", "0.500000000000000000000000000000000000000000000000000000000000"},
      {"SPIKE", "CTRL_PULSE.SPIKE"}, {"CTRL_PULSE.SPIKE", "CTRL_PULSE.SPIKE"}, {"CFG_EN", "CTRL_LEVEL.CFG_EN"},
      {"REG_INDEX.ZERO_REG", "REG_INDEX.ZERO_REG"},
  };
  for (const auto& [token, printed] : constants) EXPECT_EQ(texts("R1 = " + token), (V{"R1 = " + printed})) << token;
  // The enum member stands for its number here: the source is an immediate 16, not the contents of
  // register 16.
  EXPECT_EQ(ASSIGN_STMT("R1 = REG_INDEX.ZERO_REG", *regs).field_0->dec_fields()[0], 16);
}

// For each error: the assembler either tries the next kind (and at the end refuses the
// text) or stops with the error as it is.
TEST(Zk1Assembler, ErrorsEitherTryTheNextKindOrStop) {
  auto regs = new_regs();
  struct Case {
    std::string text;
    std::string kind;  // of the error that reaches the caller
    std::string message;
  };
  auto refused = [](std::string t) { return "无法解析 " + t; };
  // Only one label is removed, so a second one makes the text unreadable. R40 ends as an
  // unreadable text while R_FOO stops with the lookup error itself: a bad number is turned into a
  // parse error, an unknown name is not. ZERO_REG needs R_ or REG_INDEX. in front.
  const std::vector<Case> cases{
      {"12: 13: NOP", "parse", refused("13: NOP")},
      {"R1 = R40", "parse", refused("R1 = R40")},
      {"R1 = ZERO_REG", "parse", refused("R1 = ZERO_REG")},
      {"R1 = CTRL_PULSE.FOO", "parse", refused("R1 = CTRL_PULSE.FOO")},
      {"R1 = cfg_en", "parse", refused("R1 = cfg_en")},
      {"R1 = 1E5", "parse", refused("R1 = 1E5")},
      {"r1 = R2", "parse", refused("r1 = R2")},
      {"R12x = R1", "parse", refused("R12x = R1")},
      {"R2 = ()", "parse", refused("R2 = ()")},
      {"R1 = SRAM[3]", "parse", refused("R1 = SRAM[3]")},
      {"R1 = R2 + R3 + R4", "parse", refused("R1 = R2 + R3 + R4")},
      {"JUMP 0, 0, 0 0", "parse", refused("JUMP 0, 0, 0 0")},
      {"R1 = R_FOO", "key", "找不到寄存器 key = 'FOO'."},
      {"R1 = 1.2.3", "value", "could not convert string to float: '1.2.3'"},
      {"R2 = 4294967296", "value", "self.dec_value = 4294967296 太大. 位宽 self.bin_width = 32 不够"},
      {"JUMP 0, 0, 300", "value", "不支持的 JUMP 指令 expr = 'JUMP 0, 0, 300', abs(o) = 300 >= 256"},
      {"R3 = 2 * 3", "not implemented", "暂不支持纯常数运算 expr ='R3 = 2 * 3'"},
      {"R1 = R_DUMMY_1024 + R2", "value", "dec_value = 1024 太大. 位宽 bin_width = 5 不够"},
  };
  // Creates the register that the R_DUMMY_1024 case names. The name then resolves, but its index
  // 1024 does not fit the 5-bit register number, so the error comes from encoding.
  regs->get_dummy_reg();
  for (const auto& c : cases) {
    std::string kind, message;
    try {
      assemble("NOP\n" + c.text, regs);
      kind = "(none)";
    } catch (const UOPzk1ASMParseError& e) {
      kind = "parse", message = e.what();
    } catch (const KeyError& e) {
      kind = "key", message = e.what();
    } catch (const NotImplementedError& e) {
      kind = "not implemented", message = e.what();
    } catch (const ValueError& e) {
      kind = "value", message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
  // Statements come one by one: those before a bad text are already out.
  auto seq = UOPzk1::create_from_expr("NOP // a; b", regs);
  EXPECT_TRUE(seq.next());
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { seq.next(); }), "无法解析 b");
  EXPECT_FALSE(seq.next());

  // The tokens on their own.
  auto constant = [](std::string_view t) { return grammar::parse_all(UOPzk1::get_constant_parser(), t); };
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { constant("CTRL_PULSE.FOO"); }), "<enum 'CTRL_PULSE'> 没有 FOO 成员");
  // ZERO_REG is refused although SPIKE and CFG_EN are accepted bare: register indices need their
  // enum name in front.
  for (const char* t : {"FOO.SPIKE", "SPIKE.", "ZERO_REG", "IEEE754.SPIKE"})
    EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { constant(t); }), std::string("不支持的常量 ") + t);
  EXPECT_EQ(error_text<ValueError>([&] { constant("."); }), "could not convert string to float: '.'");
  auto reg = [&](std::string_view t) { return grammar::parse_all(UOPzk1::get_register_parser(*regs), t); };
  EXPECT_EQ(error_text<UOPzk1ASMParseError>([&] { reg("R40"); }), "不支持的寄存器 reg_index_or_name = '40'");
  // The collection's miss travels along as the cause, naming the number looked up.
  for (const char* token : {"R40", "R_040"}) {
    try {
      grammar::parse_all(UOPzk1::get_register_parser(*regs), token);
      ADD_FAILURE() << token;
    } catch (const UOPzk1ASMParseError& e) {
      ASSERT_TRUE(e.lookup_cause().has_value()) << token;
      // The index is looked up as a number, so R_040 reports 40 without its leading zero.
      EXPECT_EQ(std::string(e.lookup_cause()->what()), "40");
      EXPECT_FALSE(e.cause().has_value());
    }
  }
  // These do not have the form of a register at all, so the grammar reports a mismatch. R40 has
  // the form and fails only at the lookup, hence its different error type.
  for (const char* t : {"r1", "R_", "R"}) EXPECT_THROW(reg(t), grammar::Mismatch) << t;
}

TEST(Zk1Emitter, BuildersWriteOneStatementEach) {
  auto regs = new_regs();
  UOPzk1Factory f(regs);
  // The operands come first and the destination third, before the operator. A named register is
  // written by name as an operand but by number as a destination, as R16 = R_ZERO_REG * 0.5 shows.
  EXPECT_EQ(f.get_expr(PyInt{0}, regs->at(3), regs->at(0), "+"), "R0 = 0 + R3");
  EXPECT_EQ(f.get_expr(regs->at(6), regs->at(3), regs->at(2), "-"), "R2 = R6 - R3");
  EXPECT_EQ(f.get_expr(regs->at(16), 0.5, regs->at(16), "*"),
            "R16 = R_ZERO_REG * 0.500000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(f.get_expr(IEEE754::from_real(0.5), regs->at(1), regs->at(2), "*"),
            f.get_expr(0.5, regs->at(1), regs->at(2), "*"));
  // The destination must be a register, and a null pointer is refused before any text is built.
  EXPECT_EQ(error_text<ValueError>([&] { f.get_expr(PyInt{0}, regs->at(3), nullptr, "+"); }),
            "表达式不支持类型 c = None, 只支持 Registerzk1");
  const auto sum = f.add(regs->at(6), regs->at(3), regs->at(2));
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0]->asm_value(), "R2 = R6 + R3");
  EXPECT_EQ(f.subtract(regs->at(6), regs->at(3), regs->at(2))[0]->asm_value(), "R2 = R6 - R3");
  EXPECT_EQ(f.multiply(regs->at(6), regs->at(3), regs->at(2))[0]->asm_value(), "R2 = R6 * R3");
  const auto moved = f.move(regs->at(1), regs->at(0));
  ASSERT_EQ(moved.size(), 1u);
  // move(source, destination) fills slot 1 with a load of 0 into R31 instead of leaving it unused.
  // The text shows only the filler pair of slot 0, so assembling that text does not give this word
  // again.
  EXPECT_EQ(moved[0]->op_0, OPCode::REG_SET);
  EXPECT_EQ(moved[0]->op_1, OPCode::IMM_SET);
  EXPECT_EQ(moved[0]->asm_value(), "R0 = R1, R31 = R16");
  // Mended: an immediate holding a raw pattern (3.0 here) was written as that integer,
  // which the statement read back as 1077936128.0.
  const auto three = f.add(IEEE754::from_int(1077936128), regs->at(1), regs->at(2));
  EXPECT_EQ(std::get<IEEE754Ptr>(three[0]->field_0->raw_fields[0])->dec_value, 1077936128);
  // 0x7FC00000 is a float32 NaN. The builder writes its statement as text, and a NaN has no
  // decimal form the assembler could read back.
  EXPECT_EQ(error_text<ValueError>([&] { f.add(IEEE754::from_int(0x7FC00000), regs->at(1), regs->at(2)); }),
            "the immediate <IEEE754:2143289344:nan> is not a finite float and cannot be written into a MATH_STMT");
}
