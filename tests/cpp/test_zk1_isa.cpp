// zk1 numbers, registers, codes and the 42-bit operand field.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_isa.hpp"

using namespace vexakit;
using namespace vexakit::zk1;

// Register indices must run 16 to 31 with no gaps, since the position in kRegIndex gives the
// number. The combined pulse value 65536 + 131072 = 196608 is looked up as one value and is not a
// member.
TEST(Zk1Numerics, EnumerationsAndEmptyTable) {
  ASSERT_EQ(kRegIndex.size(), 16u);
  for (size_t i = 0; i < kRegIndex.size(); ++i) EXPECT_EQ(kRegIndex[i].value, 16 + static_cast<int64_t>(i));
  EXPECT_EQ(kCtrlPulse.size(), 20u);
  for (int64_t v : {131072, 262144, 65536 + 131072}) EXPECT_FALSE(member_by_value(IntEnumKind::CTRL_PULSE, v));
  EXPECT_EQ(member_by_name(IntEnumKind::CTRL_LEVEL, "CFG_EN")->text(), "CTRL_LEVEL.CFG_EN");
  EXPECT_FALSE(member_by_name(IntEnumKind::CTRL_PULSE, "CFG_EN"));
  // The encoded do-nothing fields.
  const std::string z = "10000", n = "11111";
  // Each pattern totals 42 bits: leading zeros, then 5-bit register slots, as in 22 + 4 * 5 or 32
  // + 2 * 5. A slot idles at 16 or 31 depending on the opcode, so all-zero bits are not the
  // do-nothing encoding.
  const std::vector<std::pair<OPCode, std::string>> empty{
      {OPCode::NOP, zeros(32) + n + n},
      {OPCode::SRAM_LOAD, zeros(22) + z + z + z + z},
      {OPCode::REG_SET, zeros(22) + n + n + n + n},
      {OPCode::IMM_SET, zeros(32) + n + n},
      {OPCode::BUS_SET, zeros(22) + z + z + n + n},
      {OPCode::REG_MUL_NEG, zeros(27) + z + z + n},
      {OPCode::IMM_ADD_NEG, zeros(32) + z + n},
  };
  for (const auto& [op, bits] : empty) {
    const auto f = OPField(op).empty_field();
    EXPECT_EQ(f->bin_value(), bits) << member_name(op);
    EXPECT_TRUE(f->is_empty()) << member_name(op);
  }
}

TEST(Zk1Regfile, LayoutLookupAndOperands) {
  RegisterCollection c;
  ASSERT_EQ(c.regs.size(), 32u);
  EXPECT_TRUE(c.used_regs().empty());
  EXPECT_EQ(c.unused_regs().size(), 16u);
  // The special register already carries the user -2, yet used_regs() above is empty, so that
  // marker must not count as real use.
  EXPECT_EQ(c.at(31)->repr(), "<NONE_REG = 0, used by: [-2]>");
  EXPECT_EQ(c.at("ZERO_REG"), c.at(16));
  EXPECT_EQ(error_text<KeyError>([&] { c.at("R16"); }), "找不到寄存器 key = 'R16'.");
  EXPECT_EQ(c.at(0)->operand(), "00000");
  EXPECT_EQ(c.at(16)->operand(), "10000");
  // A dummy can be created and named, but its number 1024 exceeds 31, the largest 5-bit value, so
  // encoding it throws.
  auto d = c.get_dummy_reg();
  EXPECT_EQ(*d->name, "DUMMY_1024");
  EXPECT_EQ(error_text<ValueError>([&] { d->operand(); }), "dec_value = 1024 太大. 位宽 bin_width = 5 不够");
  c.at(2)->alias = "V";
  c.at(3)->alias = "V";
  // With a duplicate alias, the lookup returns the lower-numbered register.
  EXPECT_EQ(c.at("V"), c.at(2));
}

TEST(Zk1Isa, CodesAndTheirTexts) {
  EXPECT_EQ(dec_value(OPType::BRANCH_STMT), 2);
  EXPECT_EQ(operand(OPType::BRANCH_STMT), "00010");
  EXPECT_EQ(operand(OPType::MATH_STMT), "00011");
  // These opcodes share the code 00, so the two bits alone do not identify an operation.
  for (auto op : {OPCode::NOP, OPCode::SRAM_LOAD, OPCode::REG_SET, OPCode::REG_ADD_POS, OPCode::REG_MUL_POS})
    EXPECT_EQ(operand(op), "00");
  EXPECT_EQ(operand(OPCode::REG_ADD_NEG), "10");
  EXPECT_EQ(operand(OPCode::IMM_MUL_NEG), "11");
  EXPECT_EQ(dec_value(OPCode::BUS_SET), 2);
}

TEST(Zk1Isa, FieldEncodingAndDecoding) {
  OPField regs(OPCode::REG_SET, {PyInt{21}, PyInt{10}, PyInt{31}, PyInt{1}});
  EXPECT_EQ(regs.bin_value(), "000000000000000000000010101010101111100001");
  EXPECT_EQ(regs.all_bin_fields(),
            (std::vector<std::string>{zeros(22), "10101", "01010", "11111", "00001"}));
  EXPECT_EQ(regs.repr(), "[21, 10, 31, 1]");
  EXPECT_FALSE(regs.is_empty());

  OPField imm(OPCode::IMM_SET, {21.3, PyInt{10}});
  // The float 21.3 becomes its 32-bit IEEE 754 pattern, followed by 01010 for register 10. The
  // last five ones are filler that the caller does not supply.
  EXPECT_EQ(imm.bin_value(), "010000011010101001100110011001100101011111");
  EXPECT_EQ(imm.repr(), "[<IEEE754:1101686374:21.30>, 10]");
  imm.set_fields({PyInt{21}, PyInt{10}});  // an integer is the raw pattern
  EXPECT_EQ(imm.repr(), "[<IEEE754:21:0.00>, 10]");
  // Emptiness depends on bits, not numeric value: -0.0 equals 0.0 but sets the sign bit.
  EXPECT_FALSE(OPField(OPCode::IMM_SET, {-0.0, PyInt{31}}).is_empty());
  EXPECT_TRUE(OPField(OPCode::SRAM_SAVE, {PyInt{16}, PyInt{16}, PyInt{16}, PyInt{16}}).is_empty());

  OPField blank(OPCode::REG_SET);
  // Updating slot 1 leaves the other slots as binary strings, which repr() prints as 0. For
  // REG_SET this blank state differs from empty_field(), whose slots are 31.
  blank.update_field(PyInt{3}, 1);
  EXPECT_EQ(blank.repr(), "[0, 3, 0, 0]");
  EXPECT_TRUE(std::holds_alternative<std::string>(blank.raw_fields[0]));
  EXPECT_EQ(OPField(OPCode::NOP).repr(), "[]");
  const OPField mixed(OPCode::REG_SET,
                      {std::string("0b01010"), std::make_shared<Registerzk1>(7), PyInt{0}, PyInt{0}});
  // A 0b prefix is dropped before the width counts, and a register object encodes as its number,
  // here 7 as 00111.
  EXPECT_EQ(mixed.bin_fields()[0], "01010");
  EXPECT_EQ(mixed.bin_fields()[1], "00111");
}

TEST(Zk1Isa, FieldErrorsLeaveTheFieldAsItWas) {
  OPField f(OPCode::REG_SET, {PyInt{1}, PyInt{2}, PyInt{3}, PyInt{4}});
  const std::string before = f.bin_value();
  auto reg = std::make_shared<Registerzk1>(7);
  // The last case has five characters, so it passes the width check and fails only when the joined
  // 42-character string is parsed. Even that late failure must not leave new values behind.
  const std::vector<std::pair<std::vector<FieldValue>, std::string>> cases{
      {{PyInt{1}}, "字段长度不对: 1 != 4"},
      {{std::string("0101"), PyInt{0}, PyInt{0}, PyInt{0}}, "二进制 field = '0101' 长度不对, 应该是 5"},
      {{PyInt{0}, 1.5, PyInt{0}, PyInt{0}}, "数值是 float, 字段长度必须是 32, field = 1.5, length = 5"},
      {{PyInt{0}, PyInt{0}, PyInt{-1}, PyInt{0}}, "整数 (寄存器编号) field = -1 必须是正数"},
      {{PyInt{0}, PyInt{0}, PyInt{0}, PyInt{32}}, "dec_value = 32 太大. 位宽 bin_width = 5 不够"},
      {{PyInt{0}, PyInt{0}, PyInt{0}, std::string("0_101")}, "invalid literal for int() with base 2: '" +
                                                                  zeros(22) + "000000000000000" + "0_101'"},
  };
  for (const auto& [values, message] : cases) {
    // The init-capture is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    EXPECT_EQ(error_text<ValueError>([&f, &values = values] { f.set_fields(values); }), message);
    EXPECT_EQ(f.bin_value(), before);
    EXPECT_EQ(f.raw_fields.size(), 4u);
  }
  // A register fits only a 5-bit slot, and the first IMM_SET slot is the 32-bit immediate.
  EXPECT_EQ(error_text<ValueError>([&] { OPField(OPCode::IMM_SET, {reg, PyInt{0}}); }),
            "数值是 Registerzk1, 字段长度必须是 5, field = <R7 = 0, used by: []>, length = 32");
  EXPECT_EQ(error_text<IndexError>([&] { f.update_field(PyInt{0}, 4); }), "list assignment index out of range");
  // Negative indices count from the end, so -1 replaces the fourth value, while index 4 is out of
  // range.
  f.update_field(PyInt{9}, -1);
  EXPECT_EQ(f.repr(), "[1, 2, 3, 9]");
}
