/*
 * Pins the zk2 instruction encoding bit by bit, from the enum codes up to whole 64-bit words and
 * back to readable text. A word object takes operation kinds, registers and immediates in its
 * members; bin_value_for_uop turns them into 64 characters, while fields, all_bin_fields and repr
 * show the same members as separate values. Only bin_fields stores the result that bin_value
 * returns, so it has to run again after a member changes. CalField encodes the 54 bits behind the
 * type and ALU codes on its own, from a format table. The last tests assemble statements or take
 * raw words and compare the disassembler's listing, and many others compare the exact text of a
 * refusal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_disasm.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_basics.hpp"
#include "test_util.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

// The codes as the chip tables list them, member by member.
const std::vector<std::pair<OPType, std::string>> kOpTypes = {
    {OPType::NOP, "0000"},        {OPType::SRAM_LOAD, "0001"},  {OPType::SRAM_SAVE, "0010"},
    {OPType::BUS_LOAD, "0011"},   {OPType::BUS_SAVE, "0100"},   {OPType::ASSIGN_REG, "0101"},
    {OPType::ASSIGN_IMM, "0110"}, {OPType::CALCU_REG, "0111"},  {OPType::CALCU_IMM, "1000"},
    {OPType::VSET, "1001"},       {OPType::SPIKE_GEN, "1010"}};
// A word holds two of these three-bit codes right behind the four-bit type, one for each of its
// two ALU slots, which makes up the ten leading bits of the calculating words.
const std::vector<std::pair<ALU_OPType, std::string>> kAluOps = {
    {ALU_OPType::ENABLE_OP, "000"}, {ALU_OPType::NOP_OP, "001"}, {ALU_OPType::ADD_OP, "010"},
    {ALU_OPType::MUL_OP, "011"},    {ALU_OPType::EXP_OP, "100"}, {ALU_OPType::LN_OP, "101"},
    {ALU_OPType::DIV_OP, "110"}};
// The kind forms the upper two bits of a six-bit source piece and the register number the lower
// four, so 100101 is SR5. Under ALU_OUT the number selects an ALU result instead of a register.
const std::vector<std::pair<RS_OPType, std::string>> kRsOps = {
    {RS_OPType::NCU_ER_P, "00"}, {RS_OPType::NCU_ER_N, "01"}, {RS_OPType::NCU_SR_P, "10"},
    {RS_OPType::ALU_OUT, "11"}};
// A destination piece has five bits, this kind bit and then the number: 10111 is SR7 and 00101 is
// R5.
const std::vector<std::pair<RD_OPType, std::string>> kRdOps = {{RD_OPType::NCU_ER_RD_P, "0"},
                                                               {RD_OPType::NCU_SR_RD_P, "1"}};

}  // namespace

// The type codes equal the position in kOpTypes, so the order of that table matters; the other
// three tables are compared by their bits alone.
TEST(Zk2Codes, TablesGiveCodeAndOperandByPosition) {
  for (size_t i = 0; i < kOpTypes.size(); ++i) {
    EXPECT_EQ(dec_value(kOpTypes[i].first), static_cast<int>(i));
    EXPECT_EQ(operand(kOpTypes[i].first), kOpTypes[i].second);
  }
  for (const auto& [op, bits] : kAluOps) EXPECT_EQ(operand(op), bits);
  for (const auto& [op, bits] : kRsOps) EXPECT_EQ(operand(op), bits);
  for (const auto& [op, bits] : kRdOps) EXPECT_EQ(operand(op), bits);
  EXPECT_EQ(operand(ALUOUT_OPType::add_S0), "0000");
  // Code 10 marks an idle source: with kind 11 in front it gives the 111010 seen in the default
  // words below.
  EXPECT_EQ(dec_value(ALUOUT_OPType::alu_none), 10);
  // A member's name and its value differ in case here, and lookup goes by the name, so the two are
  // not interchangeable.
  EXPECT_EQ(member_name(ALUOUT_OPType::add_S0), "add_S0");
  EXPECT_EQ(member_value(ALUOUT_OPType::add_S0), "ADD_S0");
  EXPECT_EQ(member_by_name<ALUOUT_OPType>("in_Z1"), ALUOUT_OPType::in_Z1);
  EXPECT_EQ(member_by_name<ALUOUT_OPType>("IN_Z1"), std::nullopt);  // looked up by name
  EXPECT_EQ(enum_repr(ALUOUT_OPType::add_S0), "<ALUOUT_OPType.add_S0: 'ADD_S0'>");
}

// A negative k shifts right and rounds toward minus infinity, as Python does: -5 by one place
// gives -3, not -2, and -1 stays -1. Results may pass 64 bits, as the shift by 70 shows, but a
// shift of 1 by 127 raises.
TEST(Zk2Codes, Bitshift) {
  const PyInt one = 1;
  struct Case {
    PyInt num, k, result;
  } cases[] = {{1, 0, 1},  {1, 7, 128}, {12, -2, 3},      {-1, -3, -1},
               {1, -1, 0}, {1, 8, 256}, {1, 70, one << 70}, {-5, -1, -3}};
  for (const auto& c : cases) EXPECT_EQ(bitshift(c.num, c.k), c.result);
  EXPECT_THROW(bitshift(1, 127), OverflowError);
}

// Every word kind and every code, each as the exact 64 characters of its word.
TEST(Zk2Words, EveryKindAndCodeGivesItsExactWord) {
  // The case lambdas hold references to regs, R and SR and run only in the last loop, so all three
  // must live until the end of the test.
  RegisterCollection regs;
  auto R = [&](int n) { return regs.regs.at(n); };
  auto SR = [&](int n) { return regs.SR_regs.at(n); };
  struct Case {
    std::string name;
    std::function<std::string()> word;
    std::string expected;
  };
  // The expected strings are split where the pieces meet. An ASSIGN_I word is 10 + 4 + 8 + 32 + 5
  // + 5 bits, an RC word 10 + 20 + 4 * 6 + 2 * 5, and an IC word 10 + 32 + 2 * 6 + 2 * 5; each
  // adds up to 64.
  std::vector<Case> cases = {
      {"RW default", [] { return UOP_RW().bin_value_for_uop(); }, zeros(64)},
      {"ASSIGN_I default", [] { return UOP_ASSIGN_I().bin_value_for_uop(); },
       "0110000001" "0000" "00000000" + zeros(32) + "10000" "10000"},
      {"ASSIGN_I NCU 3, 1.0 into R5",
       [&] {
         UOP_ASSIGN_I w;
         w.ncu = PyInt{3};
         w.imm = 1.0;
         w.rd_op_0 = w.rd_op_1 = RD_OPType::NCU_ER_RD_P;
         w.rd_reg_0 = w.rd_reg_1 = R(5);
         return w.bin_value_for_uop();
       },
       "0110000001" "0000" "00000100" "00111111100000000000000000000000" "00101" "00101"},
      {"ASSIGN_I integer immediate is the raw pattern",
       [] {
         // In this word an integer goes in bit for bit: 146 is 10010010. The IC word further down
         // converts an integer to a float instead.
         UOP_ASSIGN_I w;
         w.imm = PyInt{146};
         return w.bin_value_for_uop();
       },
       "0110000001" "0000" "00000000" "00000000000000000000000010010010" "10000" "10000"},
      {"ASSIGN_R default", [] { return UOP_ASSIGN_R().bin_value_for_uop(); },
       "0101000000" + zeros(24) + "00000000" "000000" "111010" "00000" "00000"},
      {"ASSIGN_R SR to R",
       [&] {
         UOP_ASSIGN_R w;
         w.rs1_op = w.rs2_op = RS_OPType::NCU_SR_P;
         w.rs1_reg = SR(2);
         w.rs2_reg = SR(5);
         w.rd1_reg = R(3);
         w.rd2_reg = R(4);
         return w.bin_value_for_uop();
       },
       "0101000000" + zeros(24) + "00000000" "100010" "100101" "00011" "00100"},
      {"RC default", [] { return UOP_RC().bin_value_for_uop(); },
       "0111010001" + zeros(20) + "000000" "111010" "000000" "111010" "00000" "00000"},
      {"RC accumulate into SR3",
       [&] {
         // The word interleaves the slots: first source of slot 0, first of slot 1, second of slot
         // 0, second of slot 1. So R3 (000011) and SR3 (100011) stand with an idle 111010 between
         // them, though both feed slot 0.
         UOP_RC w;
         w.rs1_reg_0 = R(3);
         w.rs1_op_1 = RS_OPType::NCU_SR_P;
         w.rs1_reg_1 = SR(3);
         w.rd1_op = RD_OPType::NCU_SR_RD_P;
         w.rd1_reg = SR(3);
         return w.bin_value_for_uop();
       },
       "0111010001" + zeros(20) + "000011" "111010" "100011" "111010" "10011" "00000"},
      {"RC VSET",
       [] {
         // VSET shares the RC layout; just the type and the first ALU code differ from the default
         // word.
         UOP_RC w;
         w.op_type = OPType::VSET;
         w.alu1_op = ALU_OPType::ENABLE_OP;
         return w.bin_value_for_uop();
       },
       "1001000001" + zeros(20) + "000000" "111010" "000000" "111010" "00000" "00000"},
      {"IC default", [] { return UOP_IC().bin_value_for_uop(); }, "1000010010" + zeros(54)},
      {"IC full word",
       [&] {
         // Every piece gets its own value, so two swapped pieces would show. 1.5 is 0x3FC00000,
         // SR5 is 100101, R3 is 000011, SR7 is 10111 and R9 is 01001.
         UOP_IC w;
         w.imm = 1.5;
         w.alu1_op = ALU_OPType::MUL_OP;
         w.rs1_op = RS_OPType::NCU_SR_P;
         w.rs1_reg = SR(5);
         w.rd1_op = RD_OPType::NCU_SR_RD_P;
         w.rd1_reg = SR(7);
         w.alu2_op = ALU_OPType::NOP_OP;
         w.rs2_reg = R(3);
         w.rd2_reg = R(9);
         return w.bin_value_for_uop();
       },
       "1000011001" "00111111110000000000000000000000" "100101" "000011" "10111" "01001"},
      {"IC integer immediate is a number",
       [] {
         // The integer 3 becomes 3.0, pattern 0x40400000, and not the raw bits 11.
         UOP_IC w;
         w.imm = PyInt{3};
         return w.bin_value_for_uop();
       },
       "1000010010" "01000000010000000000000000000000" + zeros(22)},
      {"IC negative zero",
       [] {
         // Negative zero must keep its sign bit, which a check such as imm == 0 would lose.
         UOP_IC w;
         w.imm = -0.0;
         return w.bin_value_for_uop();
       },
       "1000010010" "1" + zeros(53)},
  };
  for (const auto& [op, bits] : kOpTypes)
    cases.push_back({"RW " + bits,
                     [op = op] {
                       // The code is copied into the lambda by op = op, since the lambda runs
                       // after the loop has moved on.
                       UOP_RW w;
                       w.op_type = op;
                       return w.bin_value_for_uop();
                     },
                     bits + zeros(60)});
  for (const auto& [op, bits] : kAluOps)
    cases.push_back({"IC ALU " + bits,
                     [op = op] {
                       UOP_IC w;
                       w.alu1_op = op;
                       w.alu2_op = op;
                       return w.bin_value_for_uop();
                     },
                     "1000" + bits + bits + zeros(54)});
  // The register is R6 in all four cases, so the two kind bits can come only from rs2_op_1 and not
  // from the bank the register belongs to.
  for (const auto& [op, bits] : kRsOps)
    cases.push_back({"RC source " + bits,
                     [&, op = op] {
                       UOP_RC w;
                       w.rs2_op_1 = op;
                       w.rs2_reg_1 = R(6);
                       return w.bin_value_for_uop();
                     },
                     "0111010001" + zeros(20) + "000000" "111010" "000000" + bits + "0110" +
                         "00000" "00000"});
  // R12 is kept for both kinds, so the leading bit of the last piece follows rd2_op alone: 01100,
  // then 11100.
  for (const auto& [op, bits] : kRdOps)
    cases.push_back({"IC destination " + bits,
                     [&, op = op] {
                       UOP_IC w;
                       w.rd2_op = op;
                       w.rd2_reg = R(12);
                       return w.bin_value_for_uop();
                     },
                     "1000010010" + zeros(32) + "000000" "000000" "00000" + bits + "1100"});
  for (const auto& c : cases) EXPECT_EQ(c.word(), c.expected) << c.name;
}

// The views list members slot by slot, with sources and destination of slot 0 before those of slot
// 1, which is not the order of the pieces in the word. In the RC list, 3 and 10 are the idle
// source of each slot.
TEST(Zk2Words, ViewsOfTheDefaultWords) {
  EXPECT_EQ(UOP_RW().repr(), "<UOP_RW:[0]>");
  EXPECT_EQ(UOP_RW().str(), "UOP_RW:NOP");
  EXPECT_EQ(UOP_ASSIGN_I().repr(), "<UOP_ASSIGN_I:[6, 0, 0, 0, 1, 0, 1, 1, 0]>");
  EXPECT_EQ(UOP_ASSIGN_I().str(), "UOP_ASSIGN_I:ASSIGN_IMM 0.0");
  EXPECT_EQ(UOP_ASSIGN_R().repr(), "<UOP_ASSIGN_R:[5, 0, 0, 0, 0, 0, 0, 0, 3, 10, 0, 0]>");
  EXPECT_EQ(UOP_ASSIGN_R().str(), "UOP_ASSIGN_R:ASSIGN_REG 0");
  EXPECT_EQ(UOP_RC().repr(), "<UOP_RC:[7, 2, 0, 0, 0, 0, 0, 0, 1, 3, 10, 3, 10, 0, 0]>");
  EXPECT_EQ(UOP_IC().repr(), "<UOP_IC:[8, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0]>");
  EXPECT_EQ(UOP_IC().str(), "UOP_IC:CALCU_IMM");

  std::string all;
  // Joined, the pieces give 44 characters, because this view leaves out the 20 filler bits of an
  // RC word.
  for (const auto& [name, bits] : UOP_RC().all_bin_fields()) all += bits;
  EXPECT_EQ(all, "0111" "010" "00" "0000" "00" "0000" "0" "0000" "001" "11" "1010" "11" "1010" "0"
                 "0000");
  EXPECT_EQ(UOP_ASSIGN_I().all_bin_fields()[1].second, "00000000");
}

// Words of one kind point to the same default register object, so a change made through that
// pointer would show in every word that still has the default. Assign a new register to a member
// instead of altering the one it points to.
TEST(Zk2Words, DefaultRegistersAreSharedObjects) {
  UOP_IC a, b;
  EXPECT_EQ(std::get<RegPtr>(a.rs1_reg), std::get<RegPtr>(b.rs1_reg));
  EXPECT_NE(std::get<RegPtr>(a.rs1_reg), std::get<RegPtr>(a.rd1_reg));  // a file per default
  EXPECT_EQ(*std::get<RegPtr>(UOP_ASSIGN_I().rd_reg_0)->name, "SR0");
  EXPECT_EQ(std::get<RegPtr>(UOP_ASSIGN_R().rs2_reg)->index, 10);
}

TEST(Zk2Words, BinFieldsStoresTheWordAndNothingElseDoes) {
  RegisterCollection regs;
  UOP_ASSIGN_R w;
  w.ncu = PyInt{3};
  const std::string word = w.bin_value_for_uop();
  // The select starts at character 34, after the 10 leading bits and 24 filler bits of an ASSIGN_R
  // word.
  EXPECT_EQ(word.substr(34, 8), "00000100");
  EXPECT_EQ(w.bin_value(), zeros(64));  // reading the word does not store it
  auto pieces = w.bin_fields();
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces[2].name, "ncu_assign");
  EXPECT_EQ(w.bin_value(), word);
  EXPECT_EQ(w.dec_value, static_cast<PyInt>(bits_to_u64(word)));
  w.rd2_reg = regs.regs.at(4);
  EXPECT_EQ(w.bin_value(), word);  // stale until read again
  w.bin_fields();
  EXPECT_EQ(w.bin_value(), w.bin_value_for_uop());
}

// The number counts from 1 and sets bit ncu - 1, so 3 gives 00000100. Zero and negative numbers
// select nothing and raise no error when the word is built.
TEST(Zk2Words, NcuSelectsOneOfEightNcus) {
  struct Case {
    PyInt ncu;
    const char* bits;
  } cases[] = {{1, "00000001"}, {3, "00000100"}, {8, "10000000"}, {0, "00000000"}, {-3, "00000000"}};
  for (const auto& c : cases) {
    UOP_ASSIGN_I w;
    w.ncu = c.ncu;
    EXPECT_EQ(w.bin_value_for_uop().substr(14, 8), c.bits);
  }
  // Nine would set bit 8, which is 256 and needs nine bits, so the eight-bit piece refuses it.
  UOP_ASSIGN_I nine;
  nine.ncu = PyInt{9};
  EXPECT_EQ(error_text([&] { nine.bin_value_for_uop(); }),
            "self.dec_value = 256 太大. 位宽 self.bin_width = 8 不够");
  EXPECT_EQ(nine.all_bin_fields()[1].second, "00001001");  // the number itself, not the select
  UOP_ASSIGN_I negative;
  negative.ncu = PyInt{-3};
  // The word accepts -3 as selecting nothing, but this view has to write the number itself in
  // binary and cannot do so for a negative one.
  EXPECT_THROW(negative.all_bin_fields(), TypeError);
}

// Positions differ between the views: rd1_reg is entry 6 among the members but piece 5 of the
// word, because a piece joins kind and number. 00111 is therefore kind 0 followed by register 7.
TEST(Zk2Words, IntegerRegistersPassTheViews) {
  UOP_ASSIGN_R w;
  w.rd1_reg = PyInt{7};
  const auto f = w.fields();
  EXPECT_EQ(std::get<RegPtr>(f[6].second)->index, 7);
  EXPECT_EQ(w.all_bin_fields()[6].second, "0111");
  EXPECT_EQ(w.bin_fields()[5].bits, "00111");
  UOP_IC ic;
  ic.rs1_reg = PyInt{5};
  EXPECT_EQ(ic.all_bin_fields()[4].second, "0101");
}

// Messages print values and types the way Python does, which is why a register type appears with
// its module path. Each word kind lists the value kinds it knows, and the text must match exactly.
TEST(Zk2Words, KindCheckNamesTheFirstRefusedValue) {
  const std::string reg_type =
      "<class 'vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile.Registerzk2'>";
  RegisterCollection regs;
  struct Case {
    std::function<std::string()> view;
    std::string message;
  } cases[] = {
      {[&] {
         UOP_RW w;
         w.op_type = regs.regs.at(1);
         return w.repr();
       },
       "field = <R1 = 0, used by: []> (" + reg_type + ") 类型不对, 只能是 OPType"},
      {[] {
         UOP_ASSIGN_I w;
         w.alu_op_0 = RS_OPType::NCU_ER_N;
         return w.bin_value_for_uop();
       },
       "field = <RS_OPType.NCU_ER_N: 'NCU_ER_N'> (<enum 'RS_OPType'>) 类型不对, 只能是 OPType, "
       "ALU_OPType, RD_OPType, int, float, IEEE754 或者 Registerzk2"},
      {[] {
         // A plain number is refused as a source here, although the test above passes one as
         // rd1_reg of the same word kind.
         UOP_ASSIGN_R w;
         w.rs1_reg = PyInt{7};
         return w.bin_value_for_uop();
       },
       "field = 7 (<class 'int'>) 类型不对, 只能是 OPType, ALU_OPType, RD_OPType, int或者 "
       "Registerzk2"},
      {[] {
         UOP_RC w;
         w.op_type = PyInt{7};
         return w.repr();
       },
       "field = 7 (<class 'int'>) 类型不对, 只能是 OPType, ALU_OPType, RS_OPType, RD_OPType, "
       "int或者 Registerzk2"},
      {[] {
         // Two members hold odd values; the message names the 5 in alu1_op, which comes before
         // rs1_reg in the field order, although the 1.5 was assigned first.
         UOP_IC w;
         w.rs1_reg = 1.5;
         w.alu1_op = PyInt{5};
         return w.repr();
       },
       "field = 5 (<class 'int'>) 类型不对, 只能是 OPType, ALU_OPType, RS_OPType, RD_OPType, "
       "float, IEEE754, int或者 Registerzk2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.view), c.message);
}

// A register number outside 0-15 never reaches a neighbouring field, even where the piece
// would have room for it.
TEST(Zk2Words, RegisterNumbersOutsideTheBankAreRefused) {
  // The helper builds registers with numbers that the 16 entries of a bank do not have.
  RegisterCollection regs;
  auto reg = [](int64_t n) { return std::make_shared<Registerzk2>(n); };
  struct Case {
    const char* name;
    std::function<void()> build;
    const char* message;
  } cases[] = {
      {"source 16 as NCU_ER_P",
       [&] {
         // Added to kind 00, the number 16 would fill the six-bit piece as 010000, which reads as
         // NCU_ER_N with register 0. The four-bit check on the number has to come before the two
         // are joined.
         UOP_RC w;
         w.rs1_reg_0 = reg(16);
         w.bin_value_for_uop();
       },
       "dec_value = 16 太大. 位宽 bin_width = 4 不够"},
      {"ALU_OUT with -1",
       [&] {
         // Kind 11 stands for 48 in the piece; 48 - 1 = 47 is 101111, which would read as SR15.
         UOP_RC w;
         w.rs2_reg_1 = reg(-1);
         w.bin_value_for_uop();
       },
       "dec_value 必须是正数 (dec_value = -1)"},
      {"destination 16 as NCU_ER_RD_P",
       [&] {
         // In a five-bit destination, 16 under kind 0 would be 10000, the code of SR0.
         UOP_IC w;
         w.rd2_reg = reg(16);
         w.bin_value_for_uop();
       },
       "dec_value = 16 太大. 位宽 bin_width = 4 不够"},
      {"assign destination 20",
       [&] {
         // 20 is 10100 and would read as SR4; a number given as an integer passes the same check
         // as a register.
         UOP_ASSIGN_R w;
         w.rd1_reg = PyInt{20};
         w.bin_fields();
       },
       "dec_value = 20 太大. 位宽 bin_width = 4 不够"},
      {"virtual register: the piece's own check",
       [&] {
         // The virtual register has number 1024 and the default kind SR adds 16, hence 1040. Here
         // the width of the whole piece catches it, as the self. prefix in the message shows.
         UOP_ASSIGN_I w;
         w.rd_reg_1 = regs.get_dummy_reg();
         w.bin_value_for_uop();
       },
       "self.dec_value = 1040 太大. 位宽 self.bin_width = 5 不够"},
      {"unnumbered register under kind 0",
       [&] {
         UOP_IC w;
         w.rs1_reg = reg(-1);
         w.bin_value_for_uop();
       },
       "dec_value 必须是正数 (self.dec_value = -1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.build), c.message) << c.name;
  }
  UOP_RC w;
  w.rs1_reg_0 = reg(16);
  EXPECT_THROW(w.bin_fields(), ValueError);
  EXPECT_EQ(w.bin_value(), zeros(64));  // a failed read stores nothing
}

// The 54 bits start with 20 filler zeros. Then each slot follows whole: 00 1010 00 1010 0 0110 for
// slot 0 and 00 1010 00 1010 0 1001 for slot 1. This grouping differs from the interleaved pieces
// of an RC word.
TEST(CalField, EncodesByTheFormatTable) {
  CalField reg(OPType::CALCU_REG, {PyInt{0}, PyInt{10}, PyInt{0}, PyInt{10}, PyInt{0}, PyInt{6},
                                   PyInt{0}, PyInt{10}, PyInt{0}, PyInt{10}, PyInt{0}, PyInt{9}});
  EXPECT_EQ(reg.bin_value(), "000000000000000000000010100010100011000101000101001001");
  EXPECT_EQ(reg.str(), "[0, 10, 0, 10, 0, 6, 0, 10, 0, 10, 0, 9]");
  // This view counts the filler as a piece, 1 + 12 = 13, while bin_fields holds the values alone;
  // indexes into the two are therefore not the same.
  EXPECT_EQ(reg.all_bin_fields().size(), 13u);
  EXPECT_EQ(reg.all_bin_fields()[0], zeros(20));
  reg.update_field(PyInt{5}, 1);
  EXPECT_EQ(reg.bin_fields()[1], "0101");
  EXPECT_EQ(reg.bin_fields()[3], "1010");

  // The immediate takes the first 32 bits and leaves room for one register source per slot: 32 + 2
  // * (2 + 4 + 1 + 4) = 54. 35.6 is rounded to single precision, whose pattern read as an integer
  // is 1108239974.
  CalField imm(OPType::CALCU_IMM, {35.6, PyInt{0}, PyInt{10}, PyInt{0}, PyInt{6}, PyInt{0},
                                   PyInt{9}, PyInt{0}, PyInt{7}});
  EXPECT_EQ(imm.bin_fields()[0], "01000010000011100110011001100110");
  EXPECT_EQ(imm.dec_fields(), (std::vector<PyInt>{1108239974, 0, 10, 0, 6, 0, 9, 0, 7}));
  EXPECT_EQ(imm.repr(), "CALCU_IMM: [<IEEE754:1108239974:35.60>, 0, 10, 0, 6, 0, 9, 0, 7]");
  imm.update_field(PyInt{5}, 0);  // an integer immediate is its raw pattern
  EXPECT_EQ(imm.bin_fields()[0], zeros(29) + "101");
  EXPECT_EQ(std::get<IEEE754Ptr>(imm.fields()[0])->dec_value, 5);

  // NOP has no values at all, and its 54 bits are a single filler piece.
  CalField nop(OPType::NOP);
  EXPECT_EQ(nop.bin_value(), zeros(54));
  EXPECT_TRUE(nop.fields().empty() && nop.bin_fields().empty());
  EXPECT_EQ(nop.all_bin_fields(), std::vector<std::string>{zeros(54)});
  EXPECT_EQ(nop.repr(), "NOP: []");
  nop.set_fields({});  // no values and nothing to encode
  EXPECT_EQ(nop.bin_value(), zeros(54));
}

// All cases run on the same field, so a refusal that changed a bit would show at once. Position 0
// is the 32-bit immediate, position 1 a two-bit kind and position 2 a four-bit number; floats fit
// only the first and registers only a four-bit place.
TEST(CalField, RefusalsLeaveTheFieldAsItWas) {
  RegisterCollection regs;
  auto values = [](CalValue first) {
    return std::vector<CalValue>{first,    PyInt{0}, PyInt{10}, PyInt{0}, PyInt{6},
                                 PyInt{0}, PyInt{9}, PyInt{0},  PyInt{7}};
  };
  CalField f(OPType::CALCU_IMM, values(1.0));
  const std::string before = f.bin_value();
  struct Case {
    std::function<void()> change;
    const char* message;
  } cases[] = {
      {[&] { f.update_field(1.5, 2); }, "数值是 float, 字段长度必须是 32, field = 1.5, length = 4"},
      {[&] { f.update_field(regs.regs.at(3), 1); },
       "数值是 Registerzk2, 字段长度必须是 4, field = <R3 = 0, used by: []>, length = 2"},
      {[&] { f.update_field(IEEE754::from_real(1.0), 2); },
       "数值是 IEEE754, 字段长度必须是 32, field = <IEEE754:1065353216:1.00>, length = 4"},
      {[&] { f.update_field(PyInt{-1}, 2); }, "整数 (寄存器编号) field = -1 必须是正数"},
      {[&] { f.update_field(regs.get_dummy_reg(), 2); },
       "dec_value = 1024 太大. 位宽 bin_width = 4 不够"},
      {[&] { f.update_field(PyInt{16}, 2); }, "dec_value = 16 太大. 位宽 bin_width = 4 不够"},
      {[&] { f.update_field(PyInt{0}, 9); }, "list assignment index out of range"},
      {[&] { f.set_fields({PyInt{0}}); }, "字段长度不对: 1 != 9"},
      {[&] { f.update_field(std::string("x"), 0); },
       "field = 'x' (<class 'str'>) 类型不对, 只能是int, float, IEEE754 或者 Registerzk2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.change), c.message);
    EXPECT_EQ(f.bin_value(), before);
  }
  f.update_field(PyInt{0}, -1);  // counts from the end, as a list does
  EXPECT_EQ(f.bin_fields()[8], "0000");
  // A type without a CalField format is refused in the constructor, with or without values.
  EXPECT_EQ(error_text([] { (void)CalField(OPType::VSET); }), "不支持的 self.op_code.name = 'VSET'");
  EXPECT_THROW(CalField(OPType::SRAM_LOAD, {}), NotImplementedError);
  // Built without values, the field keeps its zero pieces as texts, which no writer takes.
  CalField blank;
  // The error names a leftover '00' and not the new 5, so an update checks the other values of the
  // field as well.
  EXPECT_EQ(error_text([&] { blank.update_field(PyInt{5}, 1); }),
            "field = '00' (<class 'str'>) 类型不对, 只能是int, float, IEEE754 或者 Registerzk2");
}

// Rounds alternate between the two calculating types, and the fixed seed makes a failure
// repeatable.
TEST(CalField, RandomValuesDecodeBack) {
  std::mt19937 rng(11);
  RegisterCollection regs;
  auto pick = [&](int n) { return static_cast<PyInt>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    const bool with_imm = round % 2;
    const OPType op = with_imm ? OPType::CALCU_IMM : OPType::CALCU_REG;
    std::vector<CalValue> values;
    std::vector<CalFieldValue> expected;
    const std::span<const int> format = *field_format(member_name(op));
    for (int w : format) {
      // A negative width in the format marks filler, which takes no value and is not returned by
      // fields.
      if (w < 0) continue;
      if (w == 32) {
        std::uniform_real_distribution<float> real(-1e6f, 1e6f);
        auto imm = IEEE754::from_real(real(rng));
        values.push_back(imm);
        expected.push_back(imm);
      } else if (w == 4 && rng() % 2) {
        auto reg = rng() % 2 ? regs.regs.at(pick(16)) : regs.SR_regs.at(pick(16));
        values.push_back(reg);
        // Only the number survives decoding: R5 and SR5 both come back as the integer 5, because
        // the bank belongs to the kind value in front.
        expected.push_back(PyInt{reg->index});
      } else {
        // The draw covers the full range of the width, so two bits give 0 to 3 and one bit gives 0
        // or 1.
        const PyInt v = pick(1 << w);
        values.push_back(v);
        expected.push_back(v);
      }
    }
    CalField f(op, values);
    const auto decoded = f.fields();
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      if (auto* imm = std::get_if<IEEE754Ptr>(&expected[i]))
        EXPECT_EQ(std::get<IEEE754Ptr>(decoded[i])->dec_value, (*imm)->dec_value);
      else
        EXPECT_EQ(std::get<PyInt>(decoded[i]), std::get<PyInt>(expected[i]));
    }
  }
}

// Statements read back as the text they were assembled from, behind their type; the sign
// of a subtraction stays on its source, where the word holds it.
TEST(Zk2Disassembler, StatementsReadBackAsTheirText) {
  // A lone dash after the semicolon stands for an idle second slot. Subtracting 1.5 is listed as
  // adding -1.5, since the sign goes into the immediate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"R_3 = R_1 / R_2", "CALCU_REG R3 = R1 / R2; -"},
      {"R_3 = exp(R_1)", "CALCU_REG R3 = exp(R1); -"},
      {"R_4 = log(R_2)", "CALCU_REG R4 = log(R2); -"},
      {"R_3 = -R_1 + R_2; R_5 = R_6 * R_7", "CALCU_REG R3 = R2 + -R1; R5 = R6 * R7"},
      {"R_1 = R_2 - 1.5", "CALCU_IMM R1 = -1.5 + R2; -"},
      {"NOP", "NOP"},
  };
  for (const auto& [text, listing] : cases) {
    // Every text gets a fresh register collection, so no case depends on registers used by an
    // earlier one.
    const auto s = UOPzk2::create_from_expr(text, std::make_shared<RegisterCollection>()).collect().at(0);
    // The conversion must be unsigned: CALCU_IMM starts with 1000, so its word sets the top bit
    // and would overflow a signed 64-bit parse.
    EXPECT_EQ(disassemble(std::stoull(s->bin_value_for_uop(), nullptr, 2)), listing) << text;
  }
}

// In the word built here, 10 << 6 | 3 << 3 | 1 forms the ten leading bits: type, MUL and NOP. 0x30
// is ALU_OUT with result 0, 0x23 is SR3, 0x12 is SR2, and both 0x3A pieces are the idle sources of
// slot 1.
TEST(Zk2Disassembler, InstructionWordsShowEveryFieldTheyHold) {
  // SPIKE_GEN, slot 0 MUL of ALU result add_S0 and SR3 into SR2, slot 1 idle.
  constexpr uint64_t spike = uint64_t{10 << 6 | 3 << 3 | 1} << 54 | uint64_t{0x30} << 28 |
                             uint64_t{0x3A} << 22 | uint64_t{0x23} << 16 | uint64_t{0x3A} << 10 |
                             uint64_t{0x12} << 5;
  // An idle slot prints as a dash only if its destination is also zero; the word ending in 901 has
  // destination R1 there, so the listing spells it out. Nonzero reserved bits and unknown types
  // are shown too, so no content of a word is dropped silently.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0x3000000000000000, "BUS_LOAD"},
      {0x1000000000000005, "SRAM_LOAD reserved 5"},
      {0x5000000000082401, "ASSIGN_REG ncu 00000000: R0 = R8; R1 = R9"},
      {0x5000000000608509, "ASSIGN_REG ncu 00000001: R8 = SR0; R9 = SR1"},
      {0x6000000000000211, "ASSIGN_IMM ncu 00000000: SR0 = 0.0; SR1 = 0.0"},
      {0x74400000FEA0EA00, "CALCU_REG SR0 = R15 + SR0; -"},
      {0x744000008E88E901, "CALCU_REG R8 = R8 + R8; R1 = idle(ALU_NONE)"},
      {0x904000008E88E900, "VSET R8 = R8; -"},
      {spike, "SPIKE_GEN SR2 = ADD_S0 * SR3; -"},
      {0xF000000000000001, "type 15 F000000000000001"},
  };
  for (const auto& [word, listing] : cases) EXPECT_EQ(disassemble(word), listing) << std::hex << word;
}
