// The FPGA statement word, its operand accessors and the statement builders.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop_builder.hpp"
#include "vexakit/support/bitword.hpp"

using namespace vexakit;
using namespace vexakit::fpga;

namespace {

// The fields of a 32-bit word, read back by the layout as the chip's decoder would.
struct Decoded {
  uint32_t op, a1, a2, s, m1, m2, p;
};
// The layout is spelled out here a second time, apart from the encoder, so that a mistake in one
// shows up against the other. Both widths fill the word: 6+5+5+3+5+5+3 = 32 and 4+5+5+4+5+5+4 =
// 32.
Decoded decode(uint32_t w, int result_bits) {
  const int ob = result_bits == 3 ? 6 : 4;
  int shift = 32;
  // Fields are taken from the top bit down. With 3 result bits the first call moves shift from 32
  // to 26 and masks with 63. The calls share shift, so their order is the layout itself.
  auto take = [&](int width) {
    shift -= width;
    return (w >> shift) & ((1u << width) - 1);
  };
  Decoded d;
  d.op = take(ob);
  d.a1 = take(5);
  d.a2 = take(5);
  d.s = take(result_bits);
  d.m1 = take(5);
  d.m2 = take(5);
  d.p = take(result_bits);
  return d;
}

// An unset field is encoded as 0, the same bits as R0, so the decoded word cannot tell the two
// apart.
uint32_t index_of(const RegPtr& r) { return r ? static_cast<uint32_t>(r->index) : 0; }

std::string without_separators(std::string text) {
  std::erase(text, '_');
  return text;
}

}  // namespace

TEST(FpgaStmt, OperatorCodesFitBothOpFields) {
  for (const auto& op : kOperators) {
    // The op field has 6 bits with 3-bit results but only 4 with 4-bit results, so a code of 16 or
    // more would fit the first layout and not the second.
    EXPECT_LT(op.code, 16);
    EXPECT_EQ(operator_text(op.op), "Operator." + std::string(op.name));
  }
  EXPECT_EQ(operator_code(Operator::SRAM_SAVE), 5);  // the code the examples below use
}

TEST(FpgaStmt, WordsOfBothWidths) {
  RegisterCollection bank;
  UOP u;
  // A record made by hand has no registers set, so each field is 0. The NOPs from the builder are
  // different: they name ZERO_REG and NONE_REG and are not a zero word.
  EXPECT_EQ(u.value(), "000000_00000_00000_000_00000_00000_000");
  EXPECT_EQ(u.word(), 0u);
  EXPECT_EQ(u.text(), "NOP");

  u.op = Operator::SRAM_SAVE;
  u.a1 = bank.R(2);
  u.a2 = bank.R(3);
  u.s = bank.R(0);
  // SR17 has the number 31, which gives 11111 in both multiplier inputs.
  u.m1 = u.m2 = bank.SR(17);
  u.p = bank.NONE_REG();
  EXPECT_EQ(u.op_bits(), 6);
  EXPECT_EQ(u.value(), "000101_00010_00011_000_11111_11111_111");
  EXPECT_EQ(u.word(), 0x14431FFFu);
  u.result_bits = 4;  // nothing is kept between reads
  // The NONE_REG used above has the number 7 and would read 0111 in a 4-bit field. A register
  // numbered 15 gives the all-ones pattern of this width.
  u.p = std::make_shared<Register>(15, "p15");
  EXPECT_EQ(u.op_bits(), 4);
  EXPECT_EQ(u.value(), "0101_00010_00011_0000_11111_11111_1111");
  EXPECT_EQ(u.word(), 0x510C3FFFu);

  u.result_bits = 5;
  EXPECT_EQ(error_text<NotImplementedError>([&] { u.op_bits(); }), "暂不支持 5 位结果.");
  EXPECT_EQ(error_text<NotImplementedError>([&] { u.value(); }), "暂不支持 5 位结果.");
}

TEST(FpgaStmt, FieldsTooNarrowAreRefused) {
  RegisterCollection bank;
  struct Case {
    const char* field;
    int64_t index;
    int64_t result_bits;
    std::string message;
  };
  // The message compares the bits a number needs with the bits of its field: 8 is 1000 and needs 4
  // of 3, 40 is 101000 and needs 6 of 5. A negative number has no such width and gets its own
  // text.
  const std::vector<Case> cases{
      {"s", 8, 3, "寄存器 s reg_value.index = 8 宽度 4 > 3"},
      {"a1", 40, 3, "寄存器 a1 reg_value.index = 40 宽度 6 > 5"},
      {"m2", 32, 4, "寄存器 m2 reg_value.index = 32 宽度 6 > 5"},  // a virtual register left over
      {"p", 16, 4, "寄存器 p reg_value.index = 16 宽度 5 > 4"},
      {"a2", -1, 3, "register field a2 reg_value.index = -1 is negative: a field holds a register number from 0"},
  };
  for (const auto& c : cases) {
    UOP u;
    u.result_bits = c.result_bits;
    u.reg_field(c.field) = std::make_shared<Register>(c.index, "X");
    EXPECT_EQ(error_text<RuntimeError>([&] { u.value(); }), c.message);
    // The integer word must refuse with the same message as the text, so neither path can let a
    // cut-off number through.
    EXPECT_EQ(error_text<RuntimeError>([&] { u.word(); }), c.message);
  }
  UOP u;
  u.s = std::make_shared<Register>(15, "X");  // fits 4 bits
  u.result_bits = 4;
  EXPECT_EQ(u.value(), "0000_00000_00000_1111_00000_00000_0000");
  // NONE_REG's all-ones number would read R7 in an input field.
  u.m1 = bank.NONE_REG();
  EXPECT_EQ(error_text<RuntimeError>([&] { u.value(); }),
            "register field m1 reg_value.index = 7 is NONE_REG, which only the result fields s and p may hold");
  u.m1 = nullptr;
  // The fields now add up to 4+6+6+4+6+6+4 = 36 bits, which a text can show but a 32-bit word
  // cannot hold.
  u.input_bits = 6;  // the text follows the field, the integer word must be 32 bits
  EXPECT_EQ(u.value(), "0000_000000_000000_1111_000000_000000_0000");
  EXPECT_THROW(u.word(), RuntimeError);
}

TEST(FpgaStmt, RandomStatementsRoundTripThroughTheWord) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
  // statement comes back on the next run. Taking the remainder avoids the library distributions,
  // whose results may differ between platforms.
  std::mt19937 rng(21);
  for (int64_t bits : {3, 4}) {
    RegisterCollection bank(bits);
    std::vector<RegPtr> inputs, results;
    for (const auto& [n, reg] : bank.all_registers()) {
      inputs.push_back(reg);
      // Results are limited to numbers the field can hold, 0 to 7 or 0 to 15. A larger one would
      // be refused instead of making the round trip.
      if (reg->index < (1 << bits)) results.push_back(reg);
    }
    inputs.push_back(nullptr);
    results.push_back(nullptr);
    // NONE_REG joins the results only, since an input field that holds it is refused.
    results.push_back(bank.NONE_REG());
    auto pick = [&](const std::vector<RegPtr>& from) { return from[rng() % from.size()]; };
    for (int i = 0; i < 300; ++i) {
      UOP u;
      u.op = kOperators[rng() % kOperators.size()].op;
      u.a1 = pick(inputs);
      u.a2 = pick(inputs);
      u.m1 = pick(inputs);
      u.m2 = pick(inputs);
      u.s = pick(results);
      u.p = pick(results);
      u.result_bits = bits;
      const uint32_t w = u.word();
      const Decoded d = decode(w, static_cast<int>(bits));
      EXPECT_EQ(d.op, operator_code(u.op));
      EXPECT_EQ(d.a1, index_of(u.a1));
      EXPECT_EQ(d.a2, index_of(u.a2));
      EXPECT_EQ(d.s, index_of(u.s));
      EXPECT_EQ(d.m1, index_of(u.m1));
      EXPECT_EQ(d.m2, index_of(u.m2));
      EXPECT_EQ(d.p, index_of(u.p));
      const std::string text = u.value();
      // Seven fields need six separators. A wrong count ends the test here, before the text is
      // read back as a number.
      ASSERT_EQ(std::count(text.begin(), text.end(), '_'), 6);
      // The word is checked along three paths: decoded by field, read from the text with its
      // separators, and read from the bare digits.
      EXPECT_EQ(bin2dec(text), static_cast<PyInt>(w));
      EXPECT_EQ(bits_to_u64(without_separators(text)), w);
    }
  }
}

TEST(FpgaStmt, PrintedForms) {
  RegisterCollection bank;
  UOPFactory f(std::make_shared<RegisterCollection>());
  const auto& regs = *f.regs;
  struct Case {
    std::vector<UOPPtr> list;
    std::string text;
  };
  // R2 is printed by its argument name I, while R3 and R4, which have no such name, appear under
  // their register names.
  regs.R(2)->as_arg = "I";
  // A half whose two inputs are both ZERO_REG is not printed: a plain multiply shows only its
  // product, and add(0, 0) leaves nothing after the prefix. Without a given target the sum goes to
  // ADD_S and the product to MUL_P.
  const std::vector<Case> cases{
      {f.add(regs.R(2), regs.R(3), regs.R(4)), "CALCU: R4 = I + R3"},
      {f.multiply(regs.R(3), 1), "CALCU: MUL_P = R3 * ONE_REG"},
      {f.add(0, regs.R(3)), "CALCU: ADD_S = ZERO_REG + R3"},  // one zero register is printed
      {f.add_multiply(regs.R(3), regs.R(4), regs.R(8), regs.R(9)),
       "CALCU: ADD_S = R3 + R4, MUL_P = R8 * R9"},
      {f.add(0, 0), "CALCU: "},
      {f.spike(regs.R(0)), "SPIKE: delta V = R0"},
      {f.sram_load(), "SRAM_LOAD"},
      {f.end(), "END"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.list.front()->text(), c.text);
  // SR0 already has the alias ONE_REG from the multiply case above. V_SET still prints the
  // register's own name with its value, and R6 likewise instead of V.
  regs.SR(0)->value = -65.0;
  EXPECT_EQ(f.v_set(regs.R(0), regs.SR(0)).front()->text(),
            "V_SET: delta V = R0, V_reset = SR0:-65.0, V = R6");
}

TEST(FpgaStmt, OperandAccessors) {
  RegisterCollection bank;
  const RegPtr r2 = bank.R(2), r3 = bank.R(3), r4 = bank.R(4);
  UOP nop;
  for (const auto& r : nop.input_regs()) EXPECT_EQ(r, nullptr);
  UOP only;
  only.a1 = r2;
  only.s = r3;
  // The inputs come in the order a1, a2, m1, m2, with unset ones kept as null so that positions
  // stay fixed. The result s is not among them.
  EXPECT_EQ(only.input_regs(), (std::array<RegPtr, 4>{r2, nullptr, nullptr, nullptr}));

  struct Case {
    Operator op;
    std::vector<std::string> names;
    bool by_operand;
    bool replaced;
    // Results stand last here, while the builder test below lists s between a2 and m1.
    std::array<RegPtr, 6> after;  // a1 a2 m1 m2 s p
  };
  // R2 starts in a1, m2 and s. update_regs without names replaces all three. update_operand
  // changes the inputs of a CALCU, so s keeps R2, and it leaves a V_SET alone and returns false.
  // With names given, only those fields are looked at, and one match is enough for true.
  const std::vector<Case> cases{
      {Operator::CALCU, {}, false, true, {r4, nullptr, nullptr, r4, r4, nullptr}},
      {Operator::CALCU, {}, true, true, {r4, nullptr, nullptr, r4, r2, nullptr}},
      {Operator::V_SET, {}, true, false, {r2, nullptr, nullptr, r2, r2, nullptr}},
      {Operator::V_SET, {"m2", "p"}, false, true, {r2, nullptr, nullptr, r4, r2, nullptr}},
  };
  for (const auto& c : cases) {
    UOP u;
    u.op = c.op;
    u.a1 = u.m2 = u.s = r2;
    const bool replaced = c.by_operand ? u.update_operand(r2, r4) : u.update_regs(r2, r4, c.names);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ((std::array<RegPtr, 6>{u.a1, u.a2, u.m1, u.m2, u.s, u.p}), c.after);
  }
  UOP u;
  EXPECT_FALSE(u.update_regs(r2, r4));
  EXPECT_TRUE(u.update_regs(nullptr, r3, {"p"}));  // an unset field matches an unset argument
  EXPECT_EQ(u.p, r3);
  // op is not a register field, so naming it is an error and not a field that fails to match.
  EXPECT_THROW(u.update_regs(r2, r4, {"a1", "op"}), ValueError);

  // reg_result
  EXPECT_EQ(error_text<ValueError>([&] { u.reg_result(); }), "操作 NOP 没有结果寄存器");
  EXPECT_EQ(error_text<ValueError>([&] { u.set_reg_result(r2); }), "Operator.NOP 没有结果寄存器");
  // A CALCU may write s, p or both, and only op_label says which. While the label is unknown,
  // reading and setting the result are both refused.
  u.op = Operator::CALCU;
  EXPECT_EQ(error_text<ValueError>([&] { u.reg_result(); }), "不能得到结果寄存器: 未知操作 unknown");
  EXPECT_EQ(error_text<ValueError>([&] { u.set_reg_result(r2); }), "不能设置结果寄存器: 未知操作 unknown");
  u.op_label = "add";
  u.set_reg_result(r2);
  EXPECT_EQ(u.s, r2);
  EXPECT_EQ(std::get<RegPtr>(u.reg_result()), r2);
  u.op_label = "mul";
  // Setting the product leaves s as it was, so the combined label below finds R2 in s and R4 in p.
  u.set_reg_result(r4);
  EXPECT_EQ(u.p, r4);
  u.op_label = "add_mul";
  const auto pair = std::get<std::pair<RegPtr, RegPtr>>(u.reg_result());
  EXPECT_EQ(pair, std::make_pair(r2, r4));
  // Under add_mul a single register is ambiguous, so only a pair, sum first and product second, is
  // accepted.
  EXPECT_EQ(error_text<ValueError>([&] { u.set_reg_result(r3); }),
            "运算的结果不能为 <R3 = None, used by: []>.");
  u.set_reg_result(pair);
  EXPECT_EQ(u.s, r2);
  EXPECT_EQ(u.p, r4);
}

TEST(FpgaBuilder, GetRegMapsZeroAndOneToTheConstantRegisters) {
  UOPFactory f(std::make_shared<RegisterCollection>());
  EXPECT_EQ(f.get_reg(f.regs->R(4)), f.regs->R(4));
  // The three spellings of zero compare equal, -0.0 included, so the sign of a negative zero does
  // not survive this mapping.
  for (IntOrReg v : {IntOrReg{int64_t{0}}, IntOrReg{0.0}, IntOrReg{-0.0}})
    EXPECT_EQ(f.get_reg(v), f.regs->ZERO_REG());
  for (IntOrReg v : {IntOrReg{int64_t{1}}, IntOrReg{1.0}}) EXPECT_EQ(f.get_reg(v), f.regs->ONE_REG());
  // Only 0 and 1 have constant registers here. Any other number has to reach the builder as a
  // register that already holds it.
  EXPECT_EQ(error_text<ValueError>([&] { f.get_reg(int64_t{2}); }), "不支持的 int_or_reg = 2");
  EXPECT_EQ(error_text<ValueError>([&] { f.get_reg(0.5); }), "不支持的 int_or_reg = 0.5");
  EXPECT_EQ(error_text<ValueError>([&] { f.get_reg(RegPtr{}); }), "不支持的 int_or_reg = None");

  // An operand read before a refused one stays reserved.
  UOPFactory g(std::make_shared<RegisterCollection>());
  // The 1 is turned into ONE_REG, which reserves SR0, before 2.0 throws, and nothing undoes that.
  EXPECT_THROW(g.add(1, 2.0), ValueError);
  EXPECT_EQ(g.regs->SR(0)->alias, "ONE_REG");
}

TEST(FpgaBuilder, EveryBuilderFillsItsFields) {
  UOPFactory f(std::make_shared<RegisterCollection>());
  auto& b = *f.regs;
  // These are the factory's own registers, not those of another bank. The checks below compare
  // pointers, so an equal register from elsewhere would fail.
  const RegPtr Z = b.ZERO_REG(), N = b.NONE_REG(), R0 = b.R(0), R1 = b.R(1), R2 = b.R(2),
               R3 = b.R(3), R4 = b.R(4), R8 = b.R(8);
  struct Case {
    const char* what;
    std::vector<UOPPtr> list;
    size_t nops;
    Operator op;
    std::array<RegPtr, 6> regs;  // a1 a2 s m1 m2 p
    std::string label;
  };
  // A calculation is followed by five NOPs, a load by two and the closing statements by none. The
  // unused half of a calculation reads ZERO_REG and writes to NONE_REG. SPIKE leaves a2 unset,
  // which is encoded as 0.
  const std::vector<Case> cases{
      {"add", f.add(R2, R3), 5, Operator::CALCU, {R2, R3, b.ADD_S(), Z, Z, N}, "add"},
      {"add c", f.add(R2, 1, R4), 5, Operator::CALCU, {R2, b.ONE_REG(), R4, Z, Z, N}, "add"},
      {"multiply", f.multiply(R2, 0), 5, Operator::CALCU, {Z, Z, N, R2, Z, b.MUL_P()}, "mul"},
      {"multiply c", f.multiply(R2, R3, R4), 5, Operator::CALCU, {Z, Z, N, R2, R3, R4}, "mul"},
      {"move", f.move(R2, R4), 5, Operator::CALCU, {R2, Z, R4, Z, Z, N}, "add"},
      {"move no dst", f.move(R2, nullptr), 5, Operator::CALCU, {R2, Z, b.ADD_S(), Z, Z, N}, "add"},
      {"add_multiply", f.add_multiply(R2, R3, R4, R8), 5, Operator::CALCU,
       {R2, R3, b.ADD_S(), R4, R8, b.MUL_P()}, "add_mul"},
      {"add_multiply s p", f.add_multiply(R2, R3, R4, R8, R0, R1), 5, Operator::CALCU,
       {R2, R3, R0, R4, R8, R1}, "add_mul"},
      // The negation step passes numbers: they read the constant registers.
      {"add_multiply numbers", f.add_multiply(b.neg_reg(), 0, b.pos_reg(), 1, R0, R1), 5,
       Operator::CALCU, {b.R5_NEG(), Z, R0, b.R(5), b.ONE_REG(), R1}, "add_mul"},
      {"sram_load", f.sram_load(), 2, Operator::SRAM_LOAD, {Z, Z, N, Z, Z, N}, "unknown"},
      {"v_set", f.v_set(R0, b.SR(0)), 0, Operator::V_SET, {R0, b.SR(0), b.V(), Z, Z, N}, "unknown"},
      {"spike", f.spike(R0), 0, Operator::SPIKE, {R0, nullptr, N, Z, Z, N}, "unknown"},
      {"sram_save", f.sram_save(), 0, Operator::SRAM_SAVE, {Z, Z, N, Z, Z, N}, "unknown"},
      {"end", f.end(), 0, Operator::END, {Z, Z, N, Z, Z, N}, "unknown"},
  };
  std::vector<const UOP*> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.list.size(), c.nops + 1);
    const UOP& head = *c.list.front();
    EXPECT_EQ(head.op, c.op);
    // Comparing records and not numbers tells NONE_REG from R7, which share the number 7 at this
    // width.
    EXPECT_EQ((std::array<RegPtr, 6>{head.a1, head.a2, head.s, head.m1, head.m2, head.p}), c.regs);
    EXPECT_EQ(head.op_label, c.label);
    for (const auto& s : c.list) {
      EXPECT_EQ(s->result_bits, 3);
      EXPECT_EQ(s->input_bits, 5);
      // Fields are edited in place on single statements later, so one NOP object used in two
      // places would carry a change from one to the other.
      EXPECT_EQ(std::find(seen.begin(), seen.end(), s.get()), seen.end());  // never shared
      seen.push_back(s.get());
    }
    for (size_t i = 1; i < c.list.size(); ++i) {
      const UOP& nop = *c.list[i];
      EXPECT_EQ(nop.op, Operator::NOP);
      EXPECT_EQ((std::array<RegPtr, 6>{nop.a1, nop.a2, nop.s, nop.m1, nop.m2, nop.p}),
                (std::array<RegPtr, 6>{Z, Z, N, Z, Z, N}));
      EXPECT_EQ(nop.op_label, "unknown");
    }
  }
  // move is add with 0.
  auto moved = f.move(R2, R4), added = f.add(R2, 0, R4);
  // The contents are compared through the pointers, since the two calls return separate objects.
  for (size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(*moved[i], *added[i]);
  // A 4-bit bank's statements still leave with the record's widths; the caller widens them.
  UOPFactory wide(std::make_shared<RegisterCollection>(4));
  auto load = wide.sram_load();
  // Widening the load does not reach the NOP behind it, so a caller has to set the width on each
  // statement of the list. The bank has 4 bits, so NONE_REG is 15 and fills the result fields with
  // ones.
  load[0]->result_bits = 4;
  EXPECT_EQ(load[1]->result_bits, 3);
  EXPECT_EQ(load[0]->value(), "0100_11111_11111_1111_11111_11111_1111");
}
