// The FPGA register record and register bank.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/proto_regbank.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"

using namespace vexakit;
using namespace vexakit::fpga;

namespace {

// The order of the list is kept, so the comparisons below check order as well as content. A
// register without a name appears as "None" instead of failing on the empty optional.
std::vector<std::string> names(const std::vector<RegPtr>& regs) {
  std::vector<std::string> out;
  for (const auto& r : regs) out.push_back(r->name.value_or("None"));
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(FpgaRegister, ReleaseUnsetsTheValueAndReplaceByLeavesNoUsers) {
  Register r(40, "DUMMY_40");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value));  // apart from the constant 0
  EXPECT_EQ(r.repr(), "<DUMMY_40 = None, used by: []>");
  // One call sets several fields by name. The value here is the integer 0, which is a set value
  // and must stay distinct from the unset state checked above.
  r.update({{"alias", std::string("x")}, {"value", int64_t{0}}, {"used_by", UserSet{3, 7}},
            {"as_arg", std::string("I")}});
  r.as_return = "V";
  EXPECT_EQ(r.first(), 3);
  EXPECT_EQ(r.last(), 7);
  // Release clears the value, the users, the alias and both role names, but the record keeps its
  // own name and can be used again.
  r.release();
  EXPECT_EQ(r.repr(), "<DUMMY_40 = None, used by: []>");
  EXPECT_FALSE(r.alias || r.as_arg || r.as_return);

  // The register merge: the virtual register now names R2 and hands its uses over.
  Register real(2, "R2");
  // real already lists 3 and 7, the uses of r, so its set is still {1, 3, 7} after the merge.
  real.used_by = {1, 3, 7};
  real.alias = "g";
  r.used_by = {3, 7};
  // The record is rewritten in place. Statements hold pointers to it and read its index when they
  // are encoded, so they name register 2 from here on without being edited one by one.
  r.replace_by(real);
  EXPECT_EQ(r.index, 2);
  EXPECT_EQ(*r.name, "R2");
  EXPECT_EQ(*r.alias, "g");
  EXPECT_TRUE(r.used_by.empty());
  EXPECT_EQ(real.used_by, (UserSet{1, 3, 7}));

  // zk2 registers keep their value 0.
  zk2::Registerzk2 z(3, "R3");
  z.value = 2.5;
  // The two kinds differ in what release leaves behind: 2.5 falls back to the number 0 here, and
  // unset is refused as a value with TypeError.
  z.release();
  EXPECT_EQ(z.repr(), "<R3 = 0, used by: []>");
  EXPECT_THROW(z.update("value", std::monostate{}), TypeError);
  r.update("value", std::monostate{});  // the FPGA record may be unset again
}

TEST(FpgaRegisterBank, LayoutAndWorkingListsPerWidth) {
  struct Case {
    int64_t bits;
    Names results, args;
  };
  // A 3-bit result field reaches numbers 0 to 7, so R8 and R9 can be results only with 4 bits. R7
  // is an argument register only with 4 bits as well: with 3 bits its number is the one NONE_REG
  // takes.
  for (const auto& c : std::vector<Case>{
           {3, {"R0", "R1", "R2", "R3", "R4"}, {"R2", "R3", "R4", "R8", "R9"}},
           {4, {"R0", "R1", "R2", "R3", "R4", "R8", "R9"}, {"R2", "R3", "R4", "R7", "R8", "R9"}}}) {
    RegisterCollection bank(c.bits);
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(bank.all_registers().size(), 32u);
    // Three ways to a register must agree: the map key, the record's index and field(n). A fresh
    // bank also has no alias and no user, since roles and constants are assigned on first read.
    for (const auto& [n, reg] : bank.all_registers()) {
      EXPECT_EQ(reg->index, n);
      EXPECT_EQ(*reg->name, kBankNames[static_cast<size_t>(n)]);
      EXPECT_EQ(reg, bank.field(static_cast<int>(n)));
      EXPECT_FALSE(reg->alias || reg->has_users());
    }
    EXPECT_EQ(*bank.MUL_P()->name, "MUL_P");
    // The shared registers fill the end of the bank: SR0 is 14 and SR17 is 31, so SR(k) has the
    // number 14 + k.
    EXPECT_EQ(bank.SR(0)->index, 14);
    EXPECT_EQ(names(bank.valid_result_regs), c.results);
    EXPECT_EQ(names(bank.valid_func_arg_regs), c.args);
    // The defaults are new lists of the bank's own registers.
    auto defaults = bank.default_valid_result_regs();
    EXPECT_EQ(defaults[0], bank.R(0));
    // Emptying the returned list must leave the bank's working list as it was, or one caller could
    // take registers away from all later ones.
    defaults.clear();
    EXPECT_EQ(names(bank.valid_result_regs), c.results);
  }
  EXPECT_EQ(error_text<NotImplementedError>([] { RegisterCollection bank(5); }), "暂不支持 5 位结果.");
  // A register handed in keeps its fields and is entered under its field's number.
  auto mine = std::make_shared<Register>(99, "mine");
  // The key "R3" decides the place in the map, number 3, while the record still says 99. The
  // number is therefore taken from the field and not from the record's index.
  RegisterCollectionBase bank(3, {{"R3", mine}});
  EXPECT_EQ(bank.all_registers().at(3), mine);
  EXPECT_EQ(mine->index, 99);
}

TEST(FpgaRegisterBank, LookupsByNameAndAlias) {
  RegisterCollection bank;
  EXPECT_EQ(bank.get_reg_by_name("SR17"), bank.SR(17));
  // A lookup of several names answers in bank order, not in the order asked, so results must not
  // be paired with the names by position.
  EXPECT_EQ(names(bank.get_reg_by_name(std::vector<std::string>{"R4", "R3", "R2", "R1", "R0"})),
            (Names{"R0", "R1", "R2", "R3", "R4"}));
  // A name asked for twice comes back twice, side by side.
  EXPECT_EQ(names(bank.get_reg_by_name(std::vector<std::string>{"R1", "R0", "R1"})),
            (Names{"R0", "R1", "R1"}));
  EXPECT_TRUE(bank.get_reg_by_name(std::vector<std::string>{}).empty());
  // R10 is not in the bank, and r0 shows that the case of the letters counts.
  for (const char* missing : {"R10", "r0"})
    EXPECT_EQ(error_text<ValueError>([&] { bank.get_reg_by_name(missing); }),
              std::string("找不到寄存器 text ='") + missing + "', text_type = 'name'");
  // The alias exists only after the first ZERO_REG() call. Looking it up does not create it, so
  // the same search fails before that call and succeeds after it.
  EXPECT_EQ(error_text<ValueError>([&] { bank.get_reg_by_alias("ZERO_REG"); }),
            "找不到寄存器 text ='ZERO_REG', text_type = 'alias'");
  bank.ZERO_REG();
  EXPECT_EQ(bank.get_reg_by_alias("ZERO_REG"), bank.SR(17));
  bank.R(8)->alias = "x";
  // R8 got the alias first, yet R3 is found, so the order of assignment plays no part.
  bank.R(3)->alias = "x";
  EXPECT_EQ(bank.get_reg_by_alias("x"), bank.R(3));  // the lower number
}

TEST(FpgaRegisterBank, MembraneRolesAndTheSwitchToR5) {
  RegisterCollection bank;
  EXPECT_EQ(bank.neg_reg(), bank.R5_NEG());  // a first read of any role fixes V to R6
  EXPECT_EQ(bank.V(), bank.R(6));
  EXPECT_EQ(bank.V_NEG(), bank.R6_NEG());
  EXPECT_EQ(bank.pos_reg(), bank.R(5));
  // The user -1 stands for a role and not for a statement number. It keeps the register from
  // counting as free although no statement uses it yet.
  EXPECT_EQ(bank.R(6)->repr(), "<R6(V) = None, used by: [-1]>");
  EXPECT_EQ(bank.R6_NEG()->repr(), "<R6_NEG(V_NEG) = None, used by: [-1]>");

  // These lists were taken while V was R6. After either switch below they must be the same,
  // because no membrane register belongs to them.
  const auto results = names(bank.valid_result_regs), args = names(bank.valid_func_arg_regs);
  // Setting V or setting V_NEG has to move the whole pair, so both entry points are checked
  // against the same end state.
  for (int how = 0; how < 2; ++how) {
    RegisterCollection b;
    // Reading V first fixes it to R6, which gives the switch an old choice to undo.
    b.V();
    if (how == 0) b.set_V(b.R(5));
    else b.set_V_NEG(b.R5_NEG());
    EXPECT_EQ(b.V(), b.R(5));
    EXPECT_EQ(b.V_NEG(), b.R5_NEG());
    EXPECT_EQ(b.pos_reg(), b.R(6));
    EXPECT_EQ(b.neg_reg(), b.R6_NEG());
    EXPECT_EQ(b.R(5)->used_by, UserSet{-1});
    EXPECT_EQ(b.R5_NEG()->used_by, UserSet{-1});
    // The pair given up must lose its -1 users, and R6 its alias, or it would go on counting as
    // occupied and as V.
    EXPECT_FALSE(b.R(6)->has_users() || b.R6_NEG()->has_users() || b.R(6)->alias);
    EXPECT_EQ(names(b.valid_result_regs), results);
    EXPECT_EQ(names(b.valid_func_arg_regs), args);
  }
  EXPECT_EQ(error_text<RuntimeError>([&] { bank.set_V(bank.R(7)); }),
            "V 只能是 R5 或者 R6 而不是 <R7 = None, used by: []>");
  // R6 is a legal V but not a legal V_NEG, which must be one of the two negated registers. Both
  // refused calls leave V on R6.
  EXPECT_THROW(bank.set_V_NEG(bank.R(6)), RuntimeError);
  EXPECT_EQ(bank.V(), bank.R(6));
}

TEST(FpgaRegisterBank, ConstantRegistersAndPlaceholder) {
  RegisterCollection bank;
  EXPECT_TRUE(bank.used_shared_reg().empty());
  // Reading a constant register reserves it: it gets its alias, its value and the user -2. Zero
  // sits at the far end, on SR17, while ONE_REG takes the first free shared register, SR0 here.
  const RegPtr zero = bank.ZERO_REG();
  EXPECT_EQ(zero, bank.SR(17));
  EXPECT_EQ(zero->repr(), "<SR17(ZERO_REG) = 0, used by: [-2]>");
  EXPECT_EQ(bank.ZERO_REG(), zero);
  EXPECT_EQ(names(bank.used_shared_reg()), Names{"SR17"});
  EXPECT_EQ(bank.ONE_REG(), bank.SR(0));
  EXPECT_EQ(bank.SR(0)->repr(), "<SR0(ONE_REG) = 1, used by: [-2]>");

  RegisterCollection marked;
  // With SR0 and SR1 taken, the search from the front stops at SR2, and ONE_REG follows the same
  // search instead of insisting on SR0.
  marked.SR(0)->used_by = {-2};
  marked.SR(1)->used_by = {-2};
  EXPECT_EQ(marked.unused_shared_reg(), marked.SR(2));
  EXPECT_EQ(marked.unused_shared_reg(), marked.SR(2));  // not marked by being handed out
  EXPECT_EQ(marked.ONE_REG(), marked.SR(2));
  for (int k = 0; k < kSharedCount; ++k) marked.SR(k)->used_by.insert(-2);
  EXPECT_EQ(error_text<RuntimeError>([&] { marked.unused_shared_reg(); }), "找不到没有使用过的共享寄存器.");
  RegisterCollection full;
  for (int k = 0; k < kSharedCount; ++k) full.SR(k)->used_by.insert(-2);
  EXPECT_THROW(full.ONE_REG(), RuntimeError);
  // SR4 is now the single free shared register, so the repeated read has only one place to land.
  full.SR(4)->release();
  EXPECT_EQ(full.ONE_REG(), full.SR(4));  // a failed first read kept nothing

  for (int64_t bits : {3, 4}) {
    RegisterCollection b(bits);
    const RegPtr none = b.NONE_REG();
    // The number is all ones in the result field: 2^3 - 1 = 7 and 2^4 - 1 = 15. With 3 bits it
    // equals the number of R7, so the two are told apart by record and not by number.
    EXPECT_EQ(none->index, bits == 3 ? 7 : 15);
    EXPECT_EQ(*none->name, "NONE_REG");
    EXPECT_EQ(b.NONE_REG(), none);
    // NONE_REG lives outside the numbered map, so the bank still counts 32 registers and a search
    // by name does not find it.
    EXPECT_EQ(b.all_registers().size(), 32u);
    EXPECT_THROW(b.get_reg_by_name("NONE_REG"), ValueError);
  }
  RegisterCollection wide;
  // The width is read when NONE_REG is first asked for, not fixed at construction. The refused
  // read keeps nothing, so going back to 3 gives 7.
  wide.result_bits = 5;
  EXPECT_EQ(error_text<NotImplementedError>([&] { wide.NONE_REG(); }), "暂不支持 5 位结果.");
  wide.result_bits = 3;
  EXPECT_EQ(wide.NONE_REG()->index, 7);
}

TEST(FpgaRegisterBank, ArgumentRegistersAreHandedOutFromTheEnd) {
  struct Case {
    int64_t bits;
    Names order;
  };
  for (const auto& c : std::vector<Case>{{3, {"R9", "R8", "R4", "R3", "R2"}},
                                         {4, {"R9", "R8", "R7", "R4", "R3", "R2"}}}) {
    RegisterCollection bank(c.bits);
    Names got;
    for (size_t i = 0; i < c.order.size(); ++i) {
      got.push_back(*bank.unused_arg_reg()->name);
      // R9 is in both lists with 4 bits, so handing it out as an argument must also remove it from
      // the results. Otherwise the register merge could place a value on top of the argument.
      if (i == 0 && c.bits == 4) {
        EXPECT_EQ(names(bank.valid_result_regs), (Names{"R0", "R1", "R2", "R3", "R4", "R8"}));
      }
    }
    EXPECT_EQ(got, c.order);
    // Each register handed out leaves the list, so the call after the last one has nothing to give
    // and raises.
    EXPECT_TRUE(bank.valid_func_arg_regs.empty());
    EXPECT_EQ(error_text<RuntimeError>([&] { bank.unused_arg_reg(); }), "找不到未被占用的函数参数寄存器");
  }
  // A register with users stays listed and is passed over.
  RegisterCollection bank;
  bank.R(9)->used_by = {-1};
  EXPECT_EQ(bank.unused_arg_reg(), bank.R(8));
  EXPECT_EQ(names(bank.valid_func_arg_regs), (Names{"R2", "R3", "R4", "R9"}));
}

TEST(FpgaRegisterBank, UseAndReleaseKeepEachRegisterListedOnce) {
  RegisterCollection bank;
  // Marking R2 as used by statement 4 takes it off both lists at once, because it serves as a
  // result and as an argument.
  bank.use_reg(bank.R(2), 4);
  EXPECT_EQ(bank.R(2)->used_by, UserSet{4});
  EXPECT_EQ(names(bank.valid_result_regs), (Names{"R0", "R1", "R3", "R4"}));
  EXPECT_EQ(names(bank.valid_func_arg_regs), (Names{"R3", "R4", "R8", "R9"}));
  bank.release_reg(bank.R(2));
  EXPECT_FALSE(bank.R(2)->has_users());
  // A released register goes to the end of both lists, not back to its old place. Arguments are
  // handed out from the end, so R2 would be the next one given.
  const Names results{"R0", "R1", "R3", "R4", "R2"}, args{"R3", "R4", "R8", "R9", "R2"};
  EXPECT_EQ(names(bank.valid_result_regs), results);
  EXPECT_EQ(names(bank.valid_func_arg_regs), args);
  // Released again, or released while listed: still one entry each, so the register
  // merge cannot place two overlapping values on it.
  bank.release_reg(bank.R(2));
  bank.release_reg(bank.R(0));
  EXPECT_EQ(names(bank.valid_result_regs), results);
  EXPECT_EQ(names(bank.valid_func_arg_regs), args);
  // Registers outside both default lists change no list.
  EXPECT_EQ(bank.use_reg(bank.SR(3)), bank.SR(3));
  bank.release_reg(bank.R(5));
  EXPECT_EQ(names(bank.valid_result_regs), results);
  EXPECT_FALSE(bank.SR(3)->has_users());
}

TEST(FpgaRegisterBank, VirtualRegistersAreNumberedOnAndListedByFirstUse) {
  RegisterCollection bank;
  // Numbers go on from the real registers 0 to 31, so the first virtual one is 32. That no longer
  // fits a 5-bit input field, which is why each must be merged before encoding.
  RegPtr d32 = bank.unused_dummy_reg();
  RegPtr d33 = bank.unused_dummy_reg();
  EXPECT_EQ(d32->repr(), "<DUMMY_32 = None, used by: []>");
  EXPECT_EQ(d33->index, 33);
  EXPECT_EQ(bank.all_registers().at(33), d33);
  EXPECT_TRUE(bank.dummy_regs().empty());
  // The order follows the first use: 33 is first used at 2 and 32 at 5. A virtual register without
  // users is not listed at all.
  d32->used_by = {5, 9};
  d33->used_by = {2};
  EXPECT_EQ(names(bank.dummy_regs()), (Names{"DUMMY_33", "DUMMY_32"}));
  // Both now start at 5, and the tie goes to the lower number.
  d33->used_by = {5};
  EXPECT_EQ(names(bank.dummy_regs()), (Names{"DUMMY_32", "DUMMY_33"}));
  // After a merge the virtual register is none any more, and numbers are never reused.
  d32->replace_by(*bank.R(1));
  EXPECT_EQ(names(bank.dummy_regs()), (Names{"DUMMY_33"}));
  // Two records carry the name R1 after the merge, and the search must return the bank's own.
  EXPECT_EQ(bank.get_reg_by_name("R1"), bank.R(1));
  EXPECT_EQ(bank.unused_dummy_reg()->index, 34);
}
