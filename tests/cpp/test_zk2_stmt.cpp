/*
 * Checks the zk2 assembler from source line to 64-bit instruction word and back. A line is parsed
 * into a statement object, which normalises its operands, resolves registers through a shared
 * collection, and then yields both a canonical text and a word. The table tests fix exact texts,
 * words and error messages; the randomised ones check properties instead, namely that normalising
 * keeps the float32 result on an interpreter and that printed text assembles to the same word. The
 * factory tests at the end take the same route, starting from operand objects instead of text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_emitter.hpp"
#include "test_util.hpp"
#include "zk2_interpreter.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

// Builds the expected text of a whole number with sixty decimals. It works on text, so the sign of
// "-0" survives.
std::string fixed60(std::string_view integral) { return std::string(integral) + "." + zeros(60); }

// Statements are produced lazily; collect runs the sequence to its end, so an error on any line is
// thrown from here.
std::vector<UOPzk2Ptr> assemble(std::string_view text, const RegisterCollectionPtr& regs) {
  return UOPzk2::create_from_expr(text, regs).collect();
}

// The count check keeps a line that yields no statement, or several, from being judged by its
// first one alone.
UOPzk2Ptr one(std::string_view text, const RegisterCollectionPtr& regs) {
  auto list = assemble(text, regs);
  if (list.size() != 1) throw std::logic_error("expected one statement from " + std::string(text));
  return list.front();
}

// Keeps what follows the last dot of the class path. With no dot, rfind gives npos, adding 1 wraps
// to 0, and the whole path is returned.
std::string kind_of(const UOPzk2& s) {
  const std::string path = s.class_path();
  return path.substr(path.rfind('.') + 1);
}

}  // namespace

// Every line form the assembler meets, with the statement kind, text and word it gives.
TEST(Zk2Assembler, LineTable) {
  auto regs = std::make_shared<RegisterCollection>();
  // The last row writes R_V_reset and needs this alias to arrive at R7.
  regs->regs.at(7)->alias = "V_reset";
  // Register words hold twenty zero bits where immediate words start their 32-bit constant;
  // immediate words have two source fields of six bits fewer, so both forms come to 64 bits.
  const std::string z20 = zeros(20);
  // The word is split by field: 4 bits of statement type, two 3-bit ALU operations, the constant
  // or padding, 6-bit sources and 5-bit destinations. A source is a 2-bit kind and a register
  // number, so 010010 is R2 negated and 000010 is plain R2; 111010 fills the sources of an idle
  // second operation. A constant that has to be negated is printed from its float32 value, hence
  // -0.10000000149 for R2 - 0.1, while 0.1 + R2 keeps the digits of the double. Their patterns
  // differ in the sign bit alone.
  struct Case {
    std::string line, kind, text, word;
  } cases[] = {
      {"7: NOP", "NOP", "NOP", zeros(64)},
      {"  12:   nop   # done", "NOP", "NOP", zeros(64)},
      {"R5 = exp(R4)", "TRANSC_STMT", "R5 = exp (R4)",
       "0111" "100" "001" + z20 + "000100" "111010" "000100" "111010" "00101" "00000"},
      {"R8 = log (R1)", "TRANSC_STMT", "R8 = log (R1)",
       "0111" "101" "001" + z20 + "000001" "111010" "000001" "111010" "01000" "00000"},
      {"R7 = exp(50.0)", "TRANSC_STMT", "R7 = exp (" + fixed60("50") + ")",
       "1000" "100" "001" "01000010010010000000000000000000" "111010" "111010" "00111" "00000"},
      {"R10 = log(-100.0)", "TRANSC_STMT", "R10 = log (" + fixed60("-100") + ")",
       "1000" "101" "001" "11000010110010000000000000000000" "111010" "111010" "01010" "00000"},
      {"6: R_0 = R_1 - R_2  // R_0 = V_th - V", "ARITH_STMT", "R0 = R1 - R2",
       "0111" "010" "001" + z20 + "000001" "111010" "010010" "111010" "00000" "00000"},
      {"R2 = 3 + R4", "ARITH_STMT", "R2 = " + fixed60("3") + " + R4",
       "1000" "010" "001" "01000000010000000000000000000000" "000100" "111010" "00010" "00000"},
      {"1: R_8  = R_0 * R_8; R_9 = R_1 * R_9", "ARITH_STMT", "R8 = R0 * R8; R9 = R1 * R9",
       "0111" "011" "011" + z20 + "000000" "000001" "001000" "001001" "01000" "01001"},
      {"R1 = R2 / R3; R4 = R5 * R6", "ARITH_STMT", "R1 = R2 / R3; R4 = R5 * R6",
       "0111" "110" "011" + z20 + "000010" "000101" "000011" "000110" "00001" "00100"},
      {"R3 = R4 * (-R2)", "ARITH_STMT", "R3 = R4 * (-) R2",
       "0111" "011" "001" + z20 + "000100" "111010" "010010" "111010" "00011" "00000"},
      {"R3 = R4 * (-) R2", "ARITH_STMT", "R3 = R4 * (-) R2",
       "0111" "011" "001" + z20 + "000100" "111010" "010010" "111010" "00011" "00000"},
      {"R3 = -R2 / R4", "ARITH_STMT", "R3 = R2 / (-) R4",
       "0111" "110" "001" + z20 + "000010" "111010" "010100" "111010" "00011" "00000"},
      {"R3 = 2 / -R4", "ARITH_STMT", "R3 = " + fixed60("2") + " / (-) R4",
       "1000" "110" "001" "01000000000000000000000000000000" "010100" "111010" "00011" "00000"},
      {"R1 = R2 - 0", "ARITH_STMT", "R1 = " + fixed60("-0") + " + R2",
       "1000" "010" "001" "1" + zeros(31) + "000010" "111010" "00001" "00000"},
      {"R1 = 0 - R2", "ARITH_STMT", "R1 = " + fixed60("0") + " - R2",
       "1000" "010" "001" + zeros(32) + "010010" "111010" "00001" "00000"},
      {"R1 = R2 - 0.1", "ARITH_STMT",
       "R1 = -0.100000001490116119384765625000000000000000000000000000000000 + R2",
       "1000" "010" "001" "10111101110011001100110011001101" "000010" "111010" "00001" "00000"},
      {"R1 = 0.1 + R2", "ARITH_STMT",
       "R1 = 0.100000000000000005551115123125782702118158340454101562500000 + R2",
       "1000" "010" "001" "00111101110011001100110011001101" "000010" "111010" "00001" "00000"},
      {"R1 = R2 - (-3)", "ARITH_STMT", "R1 = " + fixed60("3") + " + R2",
       "1000" "010" "001" "01000000010000000000000000000000" "000010" "111010" "00001" "00000"},
      {"R1 = R2 + (-3)", "ARITH_STMT", "R1 = " + fixed60("-3") + " + R2",
       "1000" "010" "001" "11000000010000000000000000000000" "000010" "111010" "00001" "00000"},
      {"R1 = -R2 * -R3", "ARITH_STMT", "R1 = R2 * R3",
       "0111" "011" "001" + z20 + "000010" "111010" "000011" "111010" "00001" "00000"},
      // A ":" inside a comment is no label: the comment goes first.
      {"R1 = R2 + R3 // note: R4 = R5 + R6", "ARITH_STMT", "R1 = R2 + R3",
       "0111" "010" "001" + z20 + "000010" "111010" "000011" "111010" "00001" "00000"},
      {"R1=R2+R3", "ARITH_STMT", "R1 = R2 + R3",
       "0111" "010" "001" + z20 + "000010" "111010" "000011" "111010" "00001" "00000"},
      {"R_V_reset = R_3 + 1.5 # by alias", "ARITH_STMT", "R7 = 1.5" + zeros(59) + " + R3",
       "1000" "010" "001" "00111111110000000000000000000000" "000011" "111010" "00111" "00000"},
  };
  std::string program;
  for (const auto& c : cases) {
    const auto s = one(c.line, regs);
    EXPECT_EQ(kind_of(*s), c.kind) << c.line;
    EXPECT_EQ(s->asm_value(), c.text) << c.line;
    EXPECT_EQ(s->bin_value_for_uop(), c.word) << c.line;
    // The text form assembles back to the same word.
    EXPECT_EQ(one(s->asm_value(), regs)->bin_value_for_uop(), c.word) << c.line;
    // Surrounds each line with input that must yield nothing: an empty line, a bare label,
    // whole-line comments and a carriage return.
    program += c.line + "\n\n12:\n// only a comment\n   # another\r\n";
  }
  const auto all = assemble(program, regs);
  // Equal counts show that the filler lines gave no statements, which also makes index i line up
  // with its table row.
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->bin_value_for_uop(), cases[i].word);
}

TEST(Zk2Assembler, ErrorsSurfaceWhenTheirLineIsReached) {
  auto regs = std::make_shared<RegisterCollection>();
  EXPECT_TRUE(assemble("", regs).empty());
  EXPECT_TRUE(assemble("3:\n  // x\n# y\n\n", regs).empty());

  // Nothing is checked up front: the two good lines come out first, and the bad third line throws
  // only when it is asked for.
  auto seq = UOPzk2::create_from_expr("NOP\nR1 = R2 + R3\nR1 = R2 / 3\nNOP", regs);
  EXPECT_TRUE(seq.next());
  EXPECT_TRUE(seq.next());
  EXPECT_EQ(error_text([&] { seq.next(); }), "无法解析 R1 = R2 / 3");
  EXPECT_FALSE(seq.next());  // the sequence ends at its error

  EXPECT_THROW(assemble("NOP\n x: yz ", regs), UOPzk2ASMParseError);
  // The message quotes the line after its label, its comment and the surrounding blanks have been
  // removed.
  EXPECT_EQ(error_text([&] { assemble(" 5:  frobnicate  // now", regs); }), "无法解析 frobnicate");
  // Errors other than refusals end the assembly as they are.
  EXPECT_EQ(error_text([&] { assemble("R1 = -R2 + -R3", regs); }),
            "暂不支持寄存器运算 expr ='R1 = -R2 + -R3'");
  EXPECT_THROW(assemble("R1 = 2 + 3", regs), NotImplementedError);
  // The form R_nothing is looked up by the name after the underscore and shows the lookup's own
  // message, whereas R16 below ends in the general parse message.
  EXPECT_EQ(error_text([&] { assemble("R_nothing = R1 + R2", regs); }),
            "找不到寄存器 key = 'nothing'.");
  EXPECT_EQ(error_text([&] { assemble("R1 = R16 + R2", regs); }), "无法解析 R1 = R16 + R2");
}

TEST(Zk2Statement, WordNeedsAnOperandLayout) {
  UOPzk2 s;
  EXPECT_EQ(std::get<0>(s.ops()), OPType::CALCU_REG);
  EXPECT_THROW(s.bin_value(), ValueError);  // no operand field
  // The type decides here: a statement with a field attached still has no word if its type has no
  // layout.
  s.op_type = OPType::VSET;
  s.field = std::make_shared<CalField>();
  EXPECT_EQ(error_text([&] { s.bin_value_for_uop(); }), "a statement of type 'VSET' has no instruction word: only NOP, CALCU_REG and CALCU_IMM have an operand layout");
  s.op_type = OPType::CALCU_IMM;  // a field of another kind
  EXPECT_THROW(s.bin_value(), ValueError);
  // The field from above is still attached, but a NOP ignores it: after the ten opcode bits come
  // 54 zeros in a single run.
  s.op_type = OPType::NOP;
  s.op_0 = s.op_1 = ALU_OPType::ENABLE_OP;
  EXPECT_EQ(s.bin_value(), "0000_000_000_" + zeros(54));
  EXPECT_EQ(error_text([&] { UOPzk2().asm_value(); }),
            "<class 'vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.uop_zk2.UOPzk2'> "
            "没有 `asm_value` 实现.");
}

TEST(Zk2Statement, SeparatedWordFollowsChipOrder) {
  // The field lists one operation after the other, each as first source, second source,
  // destination, and each of those as a pair of kind and number. The word interleaves them: both
  // first sources, both second sources, both destinations. So the pair 1, 2, second in the list,
  // appears as 01_0010 in third place, behind the idle operation's 11_1010.
  UOPzk2 s(OPType::CALCU_REG, ALU_OPType::ADD_OP, ALU_OPType::NOP_OP,
           std::make_shared<CalField>(OPType::CALCU_REG,
                                      std::vector<CalValue>{PyInt{0}, PyInt{1}, PyInt{1}, PyInt{2},
                                                            PyInt{0}, PyInt{3}, PyInt{3}, PyInt{10},
                                                            PyInt{3}, PyInt{10}, PyInt{0}, PyInt{0}}));
  EXPECT_EQ(s.bin_value(),
            "0111_010_001_00000000000000000000_00_0001_11_1010_01_0010_11_1010_0_0011_0_0000");
  // With an immediate, the constant takes the place of the first source: 0.5 becomes its float32
  // bits, followed by R4, the idle source and the two destinations.
  UOPzk2 imm(OPType::CALCU_IMM, ALU_OPType::MUL_OP, ALU_OPType::NOP_OP,
             std::make_shared<CalField>(OPType::CALCU_IMM,
                                        std::vector<CalValue>{0.5, PyInt{0}, PyInt{4}, PyInt{0},
                                                              PyInt{5}, PyInt{3}, PyInt{10}, PyInt{0},
                                                              PyInt{0}}));
  EXPECT_EQ(imm.bin_value(),
            "1000_011_001_00111111000000000000000000000000_00_0100_11_1010_0_0101_0_0000");
  // Same bits as the separated form, with the underscores taken out.
  EXPECT_EQ(imm.bin_value_for_uop(),
            "1000011001001111110000000000000000000000000001001110100010100000");
}

TEST(Zk2Statement, OperandTexts) {
  RegisterCollection regs;
  auto dummy = regs.get_dummy_reg();
  // Each kind of operand has its own spelling: an integer is printed bare, a real with sixty
  // decimals, and a virtual register in the R_ form, which is the one that looks a register up by
  // name.
  struct Case {
    AsmOperand value;
    std::string text;
  } cases[] = {
      {regs.regs.at(15), "R15"},
      {dummy, "R_DUMMY_1024"},
      {PyInt{7}, "7"},
      {IEEE754::from_real(0.5), "0.5" + zeros(59)},
      {IEEE754::from_real(0.1), "0.1000000000000000055511151231257827021181583404541015625" + zeros(5)},
      // A pattern given as an integer is written as the number it stands for.
      {IEEE754::from_int(1065353216), fixed60("1")},
      {IEEE754::from_copy(IEEE754::from_real(2.0)), fixed60("2")},
      {-1.25, "-1.25" + zeros(58)},
  };
  for (const auto& c : cases) EXPECT_EQ(UOPzk2::get_asm_value(c.value), c.text);
  // SR3 written as "R3" would stand for the general register.
  EXPECT_EQ(error_text([&] { UOPzk2::get_asm_value(regs.SR_regs.at(3)); }),
            "the shared register <SR3 = 0, used by: []> cannot be used as the general register R3");
}

TEST(Zk2Nop, AcceptsOnlyNop) {
  NOP plain;
  EXPECT_EQ(plain.asm_value(), "NOP");
  // 64 bits plus the three underscores that set off the opcode fields.
  EXPECT_EQ(plain.bin_value().size(), 67u);
  EXPECT_EQ(plain.bin_value_for_uop(), zeros(64));
  EXPECT_NO_THROW(NOP("nop"));
  EXPECT_NO_THROW(NOP("NoP"));
  EXPECT_NO_THROW(NOP(""));
  // The constructor ignores case but does not trim, so a leading blank is refused here, while
  // parse_expr below accepts one.
  EXPECT_EQ(error_text([] { NOP(" NOP"); }), "不支持的操作  NOP");
  EXPECT_THROW(NOP("NOP; NOP"), UOPzk2ASMParseError);
  EXPECT_THROW(NOP("NOP, NOP"), UOPzk2ASMParseError);
  // parse_expr splits at commas, trims each piece and puts it in upper case. That is why the next
  // message shows R=3 for the input r=3, and why a trailing comma fails on an empty piece.
  EXPECT_EQ(NOP::parse_expr(" nop , NOP"), (std::vector<std::string>{"NOP", "NOP"}));
  EXPECT_EQ(error_text([] { NOP::parse_expr("NOP, r=3"); }), "不支持的操作 R=3");
  EXPECT_EQ(error_text([] { NOP::parse_expr("NOP,"); }), "不支持的操作 ");
}

TEST(Zk2Transc, FormsAndRefusals) {
  RegisterCollection regs;
  const TRANSC_STMT reg_form("R5 = exp(R4)", regs);
  EXPECT_EQ(reg_form.op_type, OPType::CALCU_REG);
  EXPECT_EQ(std::get<RegPtr>(reg_form.rs0), regs.regs.at(4));
  EXPECT_EQ(reg_form.rd, regs.regs.at(5));
  // exp has one operand but a register word has two source fields per operation, so R4 is written
  // into both. The 3, 10 pairs mark the idle second operation.
  EXPECT_EQ(reg_form.field->dec_fields(), (std::vector<PyInt>{0, 4, 0, 4, 0, 5, 3, 10, 3, 10, 0, 0}));
  // An integer constant is the number, as the equal real.
  EXPECT_EQ(TRANSC_STMT("R1 = log(3)", regs).bin_value(), TRANSC_STMT("R1 = log(3.0)", regs).bin_value());
  EXPECT_EQ(TRANSC_STMT("R1 = log(2.5);  ", regs).asm_value(), "R1 = log (2.5" + zeros(59) + ")");

  // Empty text builds a statement with no operation; it fails only once its text is asked for.
  const TRANSC_STMT empty("", regs);
  EXPECT_EQ(empty.field, nullptr);
  EXPECT_EQ(error_text([&] { empty.asm_value(); }), "没有 TRANSC_STMT 操作");

  // Unlike NOP, the function name is case-sensitive. A minus is accepted on a constant but not on
  // a register, so exp(-R4) is refused although exp(-2.0) assembles.
  for (const char* bad : {"R5 = EXP(R4)", "R5 = expm(R4)", "R5 = exp R4", "R5 = exp(R4) + 1",
                          "R5 = exp()", "R5 = exp(-R4)", "R5 = -exp(R4)", "R5 exp(R4)", "NOP"})
    EXPECT_EQ(error_text([&] { TRANSC_STMT(bad, regs); }), std::string("不支持的 TRANSC_STMT 操作 ") + bad)
        << bad;
  // The statement has one ALU operation: a second expression is refused, not dropped.
  EXPECT_THROW(TRANSC_STMT("R5 = exp(R4); R6 = R1 + R2", regs), NotImplementedError);
  EXPECT_THROW(TRANSC_STMT("R5 = exp(R4)\nR6 = exp(R4)", regs), NotImplementedError);
  EXPECT_THROW(TRANSC_STMT("R_DUMMY = exp(R4)", regs), KeyError);
  EXPECT_EQ(error_text([&] { TRANSC_STMT(std::string("R") + "1 = exp(R" + std::to_string(16) + ")", regs); }),
            "不支持的寄存器 reg_index_or_name = '16'");
}

TEST(Zk2Arith, PreprocessExamples) {
  RegisterCollection regs;
  auto R = [&](int n) { return OperandItem{regs.regs.at(n)}; };
  auto imm = [](double x) { return OperandItem{IEEE754::from_real(x)}; };
  const OperandItem minus{std::string("-")};
  // A key spells sign and kind of the left operand, the operator, then sign and kind of the right
  // one: R2 - 5 is +r-+i. Normalising puts a constant first and folds minus signs into it, giving
  // -5 + R2 with pattern C0A00000. A minus left on a register must end up on the second source, so
  // -R2 * R4 swaps to R4 * (-)R2; division cannot swap, so -R2 / R4 moves the sign and becomes R2
  // / (-)R4.
  struct Case {
    OperandGroup a;
    std::string op;
    OperandGroup b;
    std::string key;
    std::optional<uint32_t> pattern;  // of an immediate first source
    int first_reg;
    ALU_OPType alu;
    RS_OPType kind;
    int second;
  } cases[] = {
      {{R(2)}, "-", {imm(5)}, "+r-+i", 0xC0A00000u, -1, ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, 2},
      {{minus, imm(2)}, "-", {R(4)}, "-i-+r", 0xC0000000u, -1, ALU_OPType::ADD_OP, RS_OPType::NCU_ER_N, 4},
      {{R(2)}, "-", {minus, imm(3)}, "+r--i", 0x40400000u, -1, ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, 2},
      {{R(7)}, "+", {R(8)}, "+r++r", std::nullopt, 7, ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, 8},
      {{minus, R(2)}, "*", {R(4)}, "-r*+r", std::nullopt, 4, ALU_OPType::MUL_OP, RS_OPType::NCU_ER_N, 2},
      {{minus, R(2)}, "/", {R(4)}, "-r/+r", std::nullopt, 2, ALU_OPType::DIV_OP, RS_OPType::NCU_ER_N, 4},
      {{imm(2)}, "/", {minus, R(4)}, "+i/-r", 0x40000000u, -1, ALU_OPType::DIV_OP, RS_OPType::NCU_ER_N, 4},
      // An integer is a raw pattern here, not the number.
      {{OperandItem{PyInt{3}}}, "+", {R(4)}, "+i++r", 3u, -1, ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ARITH_STMT::pattern_key(c.a, c.op, c.b), c.key);
    const auto n = ARITH_STMT::preprocess_expr(c.a, c.op, c.b, "expr");
    // A row with a pattern expects an immediate first source, and its first_reg of -1 is never
    // read.
    if (c.pattern) {
      EXPECT_EQ(n.op_type, OPType::CALCU_IMM) << c.key;
      EXPECT_EQ(std::get<IEEE754Ptr>(n.first)->pattern(), *c.pattern) << c.key;
    } else {
      EXPECT_EQ(n.op_type, OPType::CALCU_REG) << c.key;
      EXPECT_EQ(std::get<RegPtr>(n.first)->index, c.first_reg) << c.key;
    }
    EXPECT_EQ(n.alu, c.alu) << c.key;
    EXPECT_EQ(n.rs_type, c.kind) << c.key;
    EXPECT_EQ(n.second->index, c.second) << c.key;
  }
  // The constant can only be the first source, and division does not allow the operands to change
  // places.
  EXPECT_EQ(error_text([&] { ARITH_STMT::preprocess_expr({R(1)}, "/", {imm(2)}, "R3 = R1 / 2"); }),
            "不支持的 ARITH_STMT 操作 expr = 'R3 = R1 / 2'");
  EXPECT_THROW(ARITH_STMT::preprocess_expr({minus, imm(1)}, "+", {minus, imm(2)}, "e"), UOPzk2ASMParseError);
  EXPECT_EQ(error_text([&] { ARITH_STMT::preprocess_expr({minus, R(1)}, "/", {minus, R(2)}, "e"); }),
            "暂不支持寄存器运算 expr ='e'");
  // The integer stands for raw bits, so a minus in front of it is refused instead of being
  // applied.
  EXPECT_THROW(ARITH_STMT::preprocess_expr({minus, OperandItem{PyInt{3}}}, "+", {R(4)}, "e"), ValueError);
}

TEST(Zk2Arith, ConstructionRefusals) {
  RegisterCollection regs;
  struct Case {
    std::string text, message;
  } cases[] = {
      {"R1 = 2 + 3", "暂不支持纯常数运算 expr ='R1 = 2 + 3'"},
      {"R1 = R2 + R3; R4 = 2 + R5",
       "数值是 IEEE754, 字段长度必须是 32, field = <IEEE754:1073741824:2.00>, length = 4"},
      {"R_DUMMY_1024 = R1 + R2", "dec_value = 1024 太大. 位宽 bin_width = 4 不够"},
      {"R3 = (R4) * -(R2)", "不支持的 ARITH_STMT 操作 R3 = (R4) * -(R2)"},
      {"R3 = R4 % R2", "不支持的 ARITH_STMT 操作 R3 = R4 % R2"},
      {"R3 = R4 * ()", "不支持的 ARITH_STMT 操作 R3 = R4 * ()"},
      {"R0 = exp(R3)", "不支持的 ARITH_STMT 操作 R0 = exp(R3)"},
      {"R1 = R2 + R3; R4 = 2 + 3", "不支持的 ARITH_STMT 操作 expr = 'R1 = R2 + R3; R4 = 2 + 3'"},
      {"; R1 = R2 + R3", "不支持的 ARITH_STMT 操作 "},
      // Encoded or refused, never silently dropped:
      {"R2 = -3 + R3; R4 = 0 + R3",
       "an operation with an immediate drives the only ALU slot of its word; a second expression cannot be encoded: "
       "expr = 'R2 = -3 + R3; R4 = 0 + R3'"},
      {"R1 = R2 + R3; R4 = R5 * R6; R7 = R8 - R9",
       "ARITH_STMT encodes at most two expressions: expr = 'R1 = R2 + R3; R4 = R5 * R6; R7 = R8 - R9'"},
  };
  // Creates DUMMY_1024 so that the third row gets past the name lookup and fails on the width of
  // its number.
  regs.get_dummy_reg();
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { ARITH_STMT(c.text, regs); }), c.message) << c.text;

  // Empty pieces after the last expression are dropped and leave the second slot idle; the table
  // above shows that a leading semicolon is refused.
  const ARITH_STMT trailing("R1 = R2 + R3;  ;", regs);
  EXPECT_EQ(trailing.op_1, ALU_OPType::NOP_OP);
  const ARITH_STMT empty("", regs);
  EXPECT_EQ(empty.field, nullptr);
  EXPECT_EQ(error_text([&] { empty.asm_value(); }), "没有 ARITH_STMT 操作");
  const ARITH_STMT two("R1 = R2 * R3; R4 = R5 + R6", regs);
  // Two groups of six, one per expression: sources 2 and 3 with destination 1, then 5 and 6 with
  // destination 4. The leading zero of each pair marks a source without a minus.
  EXPECT_EQ(two.field->dec_fields(), (std::vector<PyInt>{0, 2, 0, 3, 0, 1, 0, 5, 0, 6, 0, 4}));
  EXPECT_EQ(two.rd2, regs.regs.at(4));
  EXPECT_EQ(two.rs2_type, RS_OPType::NCU_ER_P);
}

// The normalised statement computes, in float32 on the chip, exactly what the written
// expression computes, for every pattern with an encoding; the others are refused.
TEST(Zk2Arith, NormalisationKeepsTheValue) {
  auto regs = std::make_shared<RegisterCollection>();
  // A fixed seed repeats the same generator sequence on each run, so a failing case can be
  // reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  for (const ArithCode& code : ARITH_STMT_CODES) {
    const std::string key(code.key);
    // Writes one side of the expression from its key characters. Constants get sixty decimals so
    // that the text reads back as the same float32.
    auto operand = [](char sign, char kind, int reg, float value) {
      std::string text = sign == '-' ? "-" : "";
      return text + (kind == 'r' ? "R" + std::to_string(reg) : py_format_fixed(value, 60));
    };
    for (int round = 0; round < 25; ++round) {
      // Only the magnitudes are used below; the signs come from the key, so each pattern is tested
      // with exactly the signs it names.
      const float x = dist(rng), y = dist(rng);
      const std::string text =
          "R0 = " + operand(key[0], key[1], 1, std::fabs(x)) + " " + key[2] + " " +
          operand(key[3], key[4], 2, std::fabs(y));
      // The refusal depends on the pattern and not on the values, so one round is enough.
      if (code.action == "todo") {
        EXPECT_THROW(one(text, regs), NotImplementedError) << text;
        break;
      }
      const float a = key[0] == '-' ? -std::fabs(x) : std::fabs(x);
      const float b = key[3] == '-' ? -std::fabs(y) : std::fabs(y);
      float expected = 0;
      switch (key[2]) {
        case '+': expected = a + b; break;
        case '-': expected = a - b; break;
        case '*': expected = a * b; break;
        default: expected = a / b; break;
      }
      Zk2Interpreter chip;
      // The registers hold magnitudes without their sign. If the encoding lost a minus, the result
      // would differ from expected.
      chip.R[1] = std::fabs(x);
      chip.R[2] = std::fabs(y);
      chip.run(*one(text, regs));
      // Compares bits instead of values, because == would treat -0 and +0 as equal and a NaN as
      // unequal to itself.
      uint32_t got_bits, expected_bits;
      std::memcpy(&got_bits, &chip.R[0], 4);
      std::memcpy(&expected_bits, &expected, 4);
      EXPECT_EQ(got_bits, expected_bits) << text << " gives " << chip.R[0] << ", not " << expected;
    }
  }
  // Patterns outside the table: two constants, or a register divided by a constant.
  for (const char* text : {"R0 = R1 / 2", "R0 = -R1 / -2"})
    EXPECT_EQ(error_text([&] { one(text, regs); }), std::string("无法解析 ") + text);
}

TEST(Zk2Transc, InterpreterRunsExpAndLog) {
  auto regs = std::make_shared<RegisterCollection>();
  Zk2Interpreter chip;
  chip.R[4] = 1.5f;
  // Later lines read what earlier ones wrote: R6 needs R5, and R8 needs R6 and R7. The paired line
  // also shows that both ALU slots of one word are carried out.
  chip.run(assemble("R5 = exp(R4)\nR6 = log(R5)\nR7 = exp(-2.0)\nR8 = R6 * R7; R9 = R4 - R4\nNOP", regs));
  // Exact equality is intended: the expected values use the float overloads, so a result worked
  // out in double precision and rounded late could differ in the last bit.
  EXPECT_EQ(chip.R[5], std::exp(1.5f));
  EXPECT_EQ(chip.R[6], std::log(std::exp(1.5f)));
  EXPECT_EQ(chip.R[7], std::exp(-2.0f));
  EXPECT_EQ(chip.R[8], chip.R[6] * chip.R[7]);
  EXPECT_EQ(chip.R[9], 0.0f);
}

// Random statements, printed and assembled again, give the same word.
TEST(Zk2Assembler, TextFormsAssembleBackToTheSameWord) {
  auto regs = std::make_shared<RegisterCollection>();
  std::mt19937 rng(17);
  auto reg = [&] { return "R" + std::to_string(rng() % 16); };
  auto constant = [&] {
    // Spreads the constants evenly over the exponents instead of the values. The top is 3.4e38,
    // just below the float32 maximum of about 3.4028e38, and the bottom, near 1e-41, reaches the
    // subnormal numbers.
    const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-40, 38)(rng));
    const float v = static_cast<float>(magnitude * std::uniform_real_distribution<double>(0.1, 3.4)(rng));
    return py_format_fixed(v, 60);
  };
  std::vector<const ArithCode*> supported, registers_only;
  for (const auto& c : ARITH_STMT_CODES) {
    if (c.action == "todo") continue;
    supported.push_back(&c);
    if (c.key[1] == 'r' && c.key[4] == 'r') registers_only.push_back(&c);
  }
  auto expression = [&](const ArithCode& c) {
    auto side = [&](char sign, char kind) {
      const std::string value = kind == 'r' ? reg() : constant();
      if (sign == '+') return value;
      // Both spellings of a negative operand, -R3 and (-R3), have to be understood, so one is
      // picked at random.
      return rng() % 2 ? "-" + value : "(-" + value + ")";
    };
    return reg() + " = " + side(c.key[0], c.key[1]) + " " + c.key[2] + " " + side(c.key[3], c.key[4]);
  };
  for (int round = 0; round < 600; ++round) {
    std::string text;
    // Of the 600 rounds, 300 are single expressions, 150 are pairs and 150 are exp or log.
    switch (round % 4) {
      case 0:
      case 1: text = expression(*supported[rng() % supported.size()]); break;
      case 2:
        text = expression(*registers_only[rng() % registers_only.size()]) + "; " +
               expression(*registers_only[rng() % registers_only.size()]);
        break;
      default:
        // The optional minus is attached to constants only, since exp and log refuse a negated
        // register.
        text = reg() + (rng() % 2 ? " = exp(" : " = log(") +
               (rng() % 2 ? reg() : (rng() % 2 ? "-" : "") + constant()) + ")";
    }
    const auto s = one(text, regs);
    const auto again = one(s->asm_value(), regs);
    EXPECT_EQ(again->bin_value_for_uop(), s->bin_value_for_uop()) << text << "\n" << s->asm_value();
    // The printed text may differ from the input, as constants move and signs fold, but printing
    // it a second time must change nothing more.
    EXPECT_EQ(again->asm_value(), s->asm_value());
  }
}

TEST(Zk2Factory, BuildsOneStatementFromOneLine) {
  UOPzk2Factory f;
  const auto& r = f.regs->regs;
  // Arguments run first operand, second operand, destination, then operator, while the text puts
  // the destination first.
  EXPECT_EQ(f.get_expr(r.at(6), r.at(3), r.at(2), "+"), "R2 = R6 + R3");
  EXPECT_EQ(f.get_expr(PyInt{0}, r.at(3), r.at(0), "+"), "R0 = 0 + R3");
  EXPECT_EQ(f.get_expr(15.0, r.at(3), r.at(0), "/"), "R0 = " + fixed60("15") + " / R3");
  EXPECT_EQ(f.get_explog_expr(r.at(3), r.at(0), "exp"), "R0 = exp(R3)");
  EXPECT_EQ(f.get_explog_expr(r.at(0), r.at(3), "exp"), "R3 = exp(R0)");
  EXPECT_EQ(f.get_expr(0.5, r.at(1), r.at(1), "*"), f.get_expr(IEEE754::from_real(0.5), r.at(1), r.at(1), "*"));

  // The pattern passes through text on its way into the statement: it is written as the number 3
  // and must come back as the same bits.
  const auto raw = f.add(IEEE754::from_int(0x40400000), r.at(1), r.at(2));  // the pattern of 3.0
  EXPECT_EQ(std::get<IEEE754Ptr>(raw[0]->rs0)->pattern(), 0x40400000u);

  const auto added = f.add(r.at(6), r.at(3), r.at(2));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->asm_value(), "R2 = R6 + R3");
  // The factory's statements are normalised like any parsed line, so R6 - 2 prints as -2 + R6.
  EXPECT_EQ(f.subtract(r.at(6), 2.0, r.at(2))[0]->asm_value(), "R2 = " + fixed60("-2") + " + R6");
  EXPECT_EQ(f.multiply(r.at(1), r.at(2), r.at(3))[0]->asm_value(), "R3 = R1 * R2");
  EXPECT_EQ(f.divide(1.0, r.at(2), r.at(3))[0]->asm_value(), "R3 = " + fixed60("1") + " / R2");
  EXPECT_EQ(f.exponential(r.at(3), r.at(0))[0]->asm_value(), "R0 = exp (R3)");
  EXPECT_EQ(f.log(r.at(3), r.at(0))[0]->asm_value(), "R0 = log (R3)");
  // Equal arguments still give a new statement object on each call.
  EXPECT_NE(f.add(r.at(1), r.at(2), r.at(3))[0], f.add(r.at(1), r.at(2), r.at(3))[0]);

  EXPECT_EQ(error_text([&] { f.add(r.at(1), r.at(2), nullptr); }),
            "表达式不支持类型 c = None, 只支持 Registerzk2");
  // Shared registers have no text in a statement: R<n> would name the general one.
  EXPECT_THROW(f.add(f.regs->SR_regs.at(1), r.at(2), r.at(3)), ValueError);
  EXPECT_THROW(f.exponential(r.at(2), f.regs->SR_regs.at(3)), ValueError);
  EXPECT_THROW(f.divide(r.at(1), 2.0, r.at(3)), UOPzk2ASMParseError);
  // Each factory made without arguments owns its own register collection, so marking registers in
  // one leaves the other alone.
  EXPECT_NE(UOPzk2Factory().regs, UOPzk2Factory().regs);
}
