/*
 * Pins down how the zk2 register bank tracks occupied registers, and how a single register names,
 * prints, compares and encodes itself. Whether a register is free or used depends on its `used_by`
 * set, so the tests edit that set directly and then ask the collection again. Virtual registers
 * live in the same `regs` map as the sixteen real ones but are numbered from 1024, which gives
 * release two outcomes: a virtual entry is erased, a real one is cleared in place. Each test
 * builds its own registers, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"
#include "test_util.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

TEST(RegisterCollection, NewFileHoldsR0ToR15AndSR0ToSR15) {
  RegisterCollection c;
  ASSERT_EQ(c.regs.size(), 16u);
  ASSERT_EQ(c.SR_regs.size(), 16u);
  for (int64_t n = 0; n < 16; ++n) {
    EXPECT_EQ(c.regs.at(n)->index, n);
    EXPECT_EQ(*c.regs.at(n)->name, "R" + std::to_string(n));
    EXPECT_EQ(*c.SR_regs.at(n)->name, "SR" + std::to_string(n));
    // R3 and SR3 share a number, so they must be separate objects; otherwise occupying one would
    // occupy the other.
    EXPECT_NE(c.regs.at(n), c.SR_regs.at(n));
  }
  EXPECT_EQ(c._dummy_index, 1024);
  EXPECT_EQ(c.unused_regs().size(), 16u);
  EXPECT_TRUE(c.used_regs().empty());
  EXPECT_TRUE(c.dummy_regs().empty());
  EXPECT_EQ(c.get_unused_reg(), c.regs.at(0));
  EXPECT_EQ(c.get_unused_reg(), c.regs.at(0));  // not marked by being handed out
  EXPECT_EQ(c.regs.at(15)->repr(), "<R15 = 0, used by: []>");
}

TEST(RegisterCollection, HandsOutFreeRegistersUntilAllSixteenAreUsed) {
  RegisterCollection c;
  for (int64_t n = 0; n < 4; ++n) c.regs.at(n)->used_by.insert(n);
  EXPECT_EQ(c.get_unused_reg(), c.regs.at(4));
  EXPECT_EQ(c.used_regs().size(), 4u);
  // A lone -1 counts as a user like any other number, so R4 to R15 are now occupied and the search
  // has nothing left.
  for (int64_t n = 4; n < 16; ++n) c.regs.at(n)->used_by.insert(-1);
  // The SR registers are all free, yet never handed out.
  EXPECT_EQ(error_text([&] { c.get_unused_reg(); }), "找不到未被占用的寄存器");
  EXPECT_THROW(c.get_unused_reg(), RuntimeError);
}

TEST(RegisterCollection, VirtualRegistersComeAndGoByNumber) {
  RegisterCollection c;
  auto d0 = c.get_dummy_reg();
  auto d1 = c.get_dummy_reg();
  EXPECT_EQ(*d0->name, "DUMMY_1024");
  EXPECT_EQ(*d1->name, "DUMMY_1025");
  // The map is ordered by number, so the newest virtual register, 1025, is its last entry.
  EXPECT_EQ(std::prev(c.regs.end())->second, d1);
  EXPECT_TRUE(c.dummy_regs().empty());  // no users yet
  d0->used_by.insert(3);
  ASSERT_EQ(c.dummy_regs().size(), 1u);
  EXPECT_EQ(c.dummy_regs()[0], d0);
  EXPECT_EQ(c.at(1025), d1);
  EXPECT_EQ(c.at("DUMMY_1025"), d1);

  c.release(*d0);
  EXPECT_EQ(c.regs.count(1024), 0u);
  EXPECT_EQ(d0->used_by, UserSet{3});  // the object itself is left as it was
  // Numbers are not reused: 1024 has been released, yet the next register is 1026, so an old name
  // cannot come to mean a new register.
  EXPECT_EQ(*c.get_dummy_reg()->name, "DUMMY_1026");
  // The entry went with the first release, so the second fails on the missing key 1024 instead of
  // passing silently.
  EXPECT_EQ(error_text([&] { c.release(*d0); }), "1024");
  EXPECT_THROW(c.release(*d0), KeyError);
  EXPECT_THROW(c.at(1024), KeyError);
}

TEST(RegisterCollection, ReleasingARealRegisterResetsItInPlace) {
  RegisterCollection c;
  auto r3 = c.regs.at(3);
  r3->update({{"used_by", UserSet{1, 2}}, {"alias", std::string("V")},
              {"as_arg", std::string("V")}, {"value", int64_t{7}}});
  c.release(*r3);
  // Same object, not a replacement: whoever still holds r3 goes on seeing the bank's register 3.
  EXPECT_EQ(c.regs.at(3), r3);
  EXPECT_EQ(r3->repr(), "<R3 = 0, used by: []>");
  EXPECT_FALSE(r3->alias || r3->as_arg || r3->as_return);
}

TEST(RegisterCollection, LookupByNameAndAlias) {
  RegisterCollection c;
  c.regs.at(2)->alias = "V";
  EXPECT_EQ(c.at("V"), c.regs.at(2));
  EXPECT_EQ(c.at("R2"), c.regs.at(2));
  // An alias on an earlier register wins over a later register's name.
  c.regs.at(1)->alias = "R5";
  EXPECT_EQ(c.at("R5"), c.regs.at(1));
  // SR2 lives in the other map, R16 lies past the last real register, and the text 3 is taken as a
  // name, not as the number 3.
  for (const char* key : {"SR2", "R16", "3"})
    EXPECT_EQ(error_text([&] { c.at(key); }), std::string("找不到寄存器 key = '") + key + "'.");
  EXPECT_EQ(error_text([&] { c.at(16); }), "16");
}

TEST(RegisterCollection, EqualityAndPrintableForm) {
  RegisterCollection a, b;
  EXPECT_TRUE(a.equals(b));
  b.regs.at(0)->used_by.insert(1);
  EXPECT_FALSE(a.equals(b));
  const std::string text = a.repr();
  EXPECT_EQ(text.rfind("RegisterCollection(regs={0: <R0 = 0, used by: []>, 1: ", 0), 0u);
  EXPECT_NE(text.find("SR_regs={0: <SR0 = 0, used by: []>"), std::string::npos);
  EXPECT_NE(text.find("}, _dummy_index=1024)"), std::string::npos);
}

TEST(RegisterBase, LiveRangeAndListing) {
  RegisterBase r;
  r.used_by = {5, -1, 3};
  EXPECT_EQ(r.first(), -1);
  EXPECT_EQ(r.last(), 5);
  EXPECT_EQ(r.used_by_list(), (std::vector<int64_t>{-1, 3, 5}));
  RegisterBase none;
  // Without users there is no range to report, so both calls throw rather than return a number
  // such as -1, which is a valid user.
  EXPECT_EQ(error_text([&] { none.first(); }), "找不到第一次使用的语句, 寄存器没有使用者.");
  EXPECT_EQ(error_text([&] { none.last(); }), "找不到最后一次使用的语句, 寄存器没有使用者");
}

TEST(RegisterBase, ShortName) {
  struct Case {
    std::optional<std::string> name, alias, as_arg, expected;
  } cases[] = {
      {"R1", std::nullopt, std::nullopt, "R1"},
      {"R1", "V", std::nullopt, "V"},
      {"R1", "V", "I", "I"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"R1", "", "", "R1"},  // empty texts count as absent
  };
  for (const auto& c : cases) {
    RegisterBase r(1, c.name);
    r.alias = c.alias;
    r.as_arg = c.as_arg;
    EXPECT_EQ(r.short_name(), c.expected);
  }
}

TEST(RegisterBase, PrintableForm) {
  // No name is given here, so the printed R1 is built from the index; an empty name falls back the
  // same way.
  RegisterBase r(1);
  r.used_by = {1, 2};
  r.value = int64_t{3};
  r.alias = "V_reset";
  r.as_arg = r.as_return = "I";
  EXPECT_EQ(r.repr(), "<R1(V_reset) = 3, used by: [1, 2], func_arg: I, func_return: I>");
  EXPECT_EQ(RegisterBase().repr(), "<R-1 = 0, used by: []>");
  EXPECT_EQ(RegisterBase(4, "").repr(), "<R4 = 0, used by: []>");
  RegisterBase fpga(14, "SR0");
  fpga.value = 0.5;  // the FPGA bank keeps constants here
  EXPECT_EQ(fpga.repr(), "<SR0 = 0.5, used by: []>");
}

TEST(RegisterBase, UpdateSetsInOrderAndStopsAtAnUnknownField) {
  Registerzk2 r(0, "R0");
  EXPECT_EQ(&r.update({{"alias", std::string("V")}}), &r);
  // Fields are set one after another with no rollback: the alias is already W when colour is
  // refused.
  EXPECT_EQ(error_text([&] { r.update({{"alias", std::string("W")}, {"colour", int64_t{1}}}); }),
            "Registerzk2 没有 colour 成员");
  EXPECT_EQ(*r.alias, "W");
  EXPECT_THROW(RegisterBase().update("colour", std::monostate{}), AttributeError);
  EXPECT_EQ(error_text([] { RegisterBase().update("colour", std::monostate{}); }),
            "RegisterBase 没有 colour 成员");
  EXPECT_THROW(r.update("index", std::string("3")), TypeError);
}

TEST(RegisterBase, ReplaceByKeepsItsOwnUsers) {
  RegisterCollection c;
  auto r1 = c.regs.at(1), r2 = c.regs.at(2);
  r1->used_by = {1, 2};
  r2->used_by = {3, 4};
  // Takes over r2's name and number but not its users; the later insertion of 9 shows that the two
  // sets stay separate.
  r1->replace_by(*r2);
  EXPECT_EQ(r1->repr(), "<R2 = 0, used by: [1, 2]>");
  EXPECT_EQ(r2->used_by, (UserSet{3, 4}));
  r1->used_by.insert(9);
  EXPECT_EQ(r2->used_by.count(9), 0u);
}

TEST(RegisterBase, EqualityAndHashText) {
  Registerzk2 a(3, "R3"), b(3, "R3");
  b.used_by = {1};
  // Users take part in equality but not in this text, so it stays the same while a register gains
  // and loses users.
  EXPECT_EQ(a.hash_text(), b.hash_text());  // name and index alone
  EXPECT_FALSE(a.equals(b));
  b.used_by.clear();
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(RegisterBase(3, "R3").equals(a));  // different classes
  EXPECT_EQ(RegisterBase().hash_text(), "None, -1");
}

TEST(Registerzk2, OperandIsTheFourBitNumber) {
  RegisterCollection c;
  EXPECT_EQ(c.regs.at(0)->operand(), "0000");
  EXPECT_EQ(c.regs.at(15)->operand(), "1111");
  // 1024 needs eleven bits, so a virtual register has to give way to a real one before its
  // statement can be encoded.
  EXPECT_EQ(error_text([&] { c.get_dummy_reg()->operand(); }),
            "dec_value = 1024 太大. 位宽 bin_width = 4 不够");
  EXPECT_THROW(Registerzk2().operand(), TypeError);
}
