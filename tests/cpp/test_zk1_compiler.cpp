/*
 * Follows equations through the zk1 compiler pass by pass: binding arguments, rewriting to add,
 * subtract and multiply, merging virtual registers onto R0 to R15, emitting statements with NOPs
 * and moves, and appending the tail that does threshold and reset. Later tests compile whole
 * models with compile_all, run the statements on Zk1Interpreter and compare its registers with
 * float32 arithmetic or with stored results. Order matters: registers are marked before arguments
 * bind to them, input currents compile before the membrane, and the registers in use pass from the
 * first compiler to the second through take_over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/SNNCompiler/snn_compiler_zk1/flow/zk1_translator.hpp"
#include "vexakit/support/errors.hpp"
#include "stablehlo_text.hpp"
#include "test_util.hpp"
#include "zk1_interpreter.hpp"

using namespace vexakit;
using namespace vexakit::zk1;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Gives a bare compiler with an empty text map, so that a test can call single passes and look at
// the tables between them, which compile_all does not allow.
std::shared_ptr<UOPzk1Compiler> compiler(FuncDict funcs) {
  return std::make_shared<UOPzk1Compiler>(std::move(funcs), TextMap{});
}

// A result is either a register or a folded constant. A constant here ends the test with an
// exception, so callers can use the returned register without a null check.
RegPtr reg_of(const UOPzk1Compiler::ResultItem& item) {
  const RegPtr* r = std::get_if<RegPtr>(&item);
  if (!r) throw std::logic_error("a constant where a register was expected");
  return *r;
}

// Programs are compared as text because two compilations make different statement objects, whose
// pointers would differ even when the instructions agree.
std::vector<std::string> asm_texts(const std::vector<UOPzk1Ptr>& program) {
  std::vector<std::string> out;
  for (const auto& s : program) out.push_back(s->asm_value());
  return out;
}

std::string sixty(double v) { return py_format_fixed(v, 60); }

// The allowed error grows with the size of the values: 32 ulps at scale 4 give 32 * 4 / 2^23,
// about 1.5e-5. The floor of 1 keeps the bound from shrinking towards zero when the values are
// small.
float ulp_tolerance(float scale, float ulps) { return ulps * std::ldexp(1.0f, -23) * std::max(scale, 1.0f); }

// --- record and program access --------------------------------------------------------

TEST(Zk1CompilerBase, ArgumentsResultsAndReturnUsers) {
  // The statements are numbered 0 to 3 in this order, and those numbers are what the used_by sets
  // below contain.
  const std::string body = op("%0", "multiply", "%arg0, %arg2") + op("%1", "add", "%0, %arg1") +
                           op("%2", "convert", "%arg1") + op("%r", "add", "%1, %2");
  auto c = compiler({{"V", fn({"V", "t", "I"}, body)}});
  auto& table = c->stablehlo_statements();
  ASSERT_EQ(table.size(), 4u);
  const auto& args = c->func_args();
  const char* names[] = {"V", "t", "I"};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(args[k]->index, static_cast<int64_t>(k));
    EXPECT_EQ(args[k]->alias, names[k]);
    EXPECT_EQ(args[k]->as_arg, names[k]);
  }
  // A used_by set mixes statement numbers with negative marks. Here t is read by the add (1) and
  // the convert (2), and -1 is a mark. Later tests show -2 on predefined and reserved registers
  // and -3 on registers taken over from another compiler.
  EXPECT_EQ(args[1]->used_by, (UserSet{-1, 1, 2}));
  for (int64_t k = 0; k < 4; ++k) {
    const RegPtr r = reg_of(c->get_result_reg(k));
    // Results start on virtual registers numbered from 1024, far above R0 to R15, so an index
    // alone tells whether a value has been placed yet. Statement 2 here gets DUMMY_1026.
    EXPECT_EQ(r->index, 1024 + k);
    EXPECT_EQ(r->name, "DUMMY_" + std::to_string(1024 + k));
  }
  // The returned value lives past the last statement: N + its position.
  EXPECT_EQ(reg_of(c->get_result_reg(3))->used_by, (UserSet{3, 4}));
  EXPECT_EQ(reg_of(c->get_result_reg(3))->as_return, "V");

  // A register taken over with nothing but -3 is released even when an argument binds to
  // it by name; it stays that argument's register.
  auto taken = compiler({{"V", fn({"I", "V"}, op("%r", "add", "%arg0, %arg1"))}});
  taken->regs->at(int64_t{5})->update({{"alias", std::string("I")}, {"used_by", UserSet{-3}}});
  taken->regs->at(int64_t{7})->update({{"alias", std::string("x")}, {"used_by", UserSet{-3}}});
  taken->stablehlo_statements();
  EXPECT_EQ(taken->func_args()[0]->index, 5);
  EXPECT_FALSE(taken->func_args()[0]->alias.has_value());
  // The mark -3 is gone and only the reader, statement 0, remains, so R5 is free again once that
  // statement has read it.
  EXPECT_EQ(taken->func_args()[0]->used_by, (UserSet{0}));
  EXPECT_TRUE(taken->regs->at(int64_t{7})->used_by.empty());
}

// --- rewriting ------------------------------------------------------------------------

TEST(Zk1Rewrite, RuleTable) {
  // One row gives a function body, the statement to look at and what should be left of it.
  // Constants count as statements too, so in "divide by constant" the constant is 0 and the
  // division is 1. An empty entry means the statement was removed and its value, if constant, is
  // found in stmt_results.
  struct Case {
    std::string name, body;
    size_t id;
    std::vector<std::string> entry;
    std::optional<double> folded;  // what stmt_results holds for a removed statement
  };
  // A single statement may become several or none. The cube turns into two multiplications, the
  // second reading the virtual register the first one wrote, while a convert or a power of one
  // vanishes and its readers name the argument's register directly, as in add(R0, R0).
  const std::vector<Case> cases = {
      {"negate", op("%r", "negate", "%arg0"), 0, {"subtract(int 0, R0)"}, {}},
      {"divide by constant", cst("%c", "4.0") + op("%r", "divide", "%arg0, %c"), 1, {"multiply(R0, 0.25)"}, {}},
      {"constant division", cst("%a", "1.0") + cst("%b", "4.0") + op("%d", "divide", "%a, %b") +
                                op("%r", "add", "%arg0, %d"),
       2, {}, 0.25},
      {"convert", op("%0", "convert", "%arg0") + op("%r", "add", "%0, %0"), 1, {"add(R0, R0)"}, {}},
      {"square", cst("%e", "2.0") + op("%r", "power", "%arg0, %e"), 1, {"multiply(R0, R0)"}, {}},
      {"cube", cst("%e", "3.0") + op("%r", "power", "%arg0, %e"), 1,
       {"multiply(R0, R0)", "multiply(DUMMY_1025, R0)"}, {}},
      {"power one", cst("%e", "1.0") + op("%p", "power", "%arg0, %e") + op("%r", "add", "%p, %p"), 2,
       {"add(R0, R0)"}, {}},
      {"power zero", cst("%e", "0.0") + op("%p", "power", "%arg0, %e") + op("%r", "add", "%p, %arg0"), 1, {},
       1.0},
      {"constant power", cst("%b", "3.0") + cst("%e", "2.0") + op("%p", "power", "%b, %e") +
                             op("%r", "add", "%p, %arg0"),
       2, {}, 9.0},
      // Two constants fold as the chip would compute them, in float32, each operand in its
      // place (a difference, like a quotient, tells its operands apart).
      {"constant sum", cst("%a", "0.1") + cst("%b", "0.2") + op("%s", "add", "%a, %b") +
                           op("%r", "multiply", "%s, %arg0"),
       2, {}, static_cast<double>(0.1f + 0.2f)},
      {"constant difference", cst("%a", "2.0") + cst("%b", "0.5") + op("%s", "subtract", "%a, %b") +
                                  op("%r", "multiply", "%s, %arg0"),
       2, {}, 1.5},
      {"constant difference of float32s", cst("%a", "0.3") + cst("%b", "0.1") + op("%s", "subtract", "%a, %b") +
                                              op("%r", "multiply", "%s, %arg0"),
       2, {}, static_cast<double>(0.3f - 0.1f)},
      {"constant product", cst("%a", "3.0") + cst("%b", "0.1") + op("%s", "multiply", "%a, %b") +
                               op("%r", "multiply", "%s, %arg0"),
       2, {}, static_cast<double>(3.0f * 0.1f)},
      {"negated constant", cst("%a", "2.5") + op("%n", "negate", "%a") + op("%r", "add", "%n, %arg0"), 1, {},
       -2.5},
  };
  for (const Case& tc : cases) {
    auto c = compiler({{"V", fn({"x"}, tc.body)}});
    c->update_stablehlo_statements();
    EXPECT_EQ(entry_texts(*c, tc.id), tc.entry) << tc.name;
    if (tc.folded) {
      // get_if gives null for a register as well as for a null pointer, so the assertion below
      // covers both before the value is read.
      const auto* d = std::get_if<double>(c->stmt_results.find(static_cast<int64_t>(tc.id)));
      ASSERT_NE(d, nullptr) << tc.name;
      EXPECT_EQ(*d, *tc.folded) << tc.name;
    }
    // Whatever the body contained, only these three commands may reach the later passes. A rule
    // that left a divide or power behind would be caught here even in a statement the row does not
    // name.
    for (const auto& entry : c->stablehlo_statements())
      for (const auto& s : entry)
        EXPECT_TRUE(s->cmd == "add" || s->cmd == "subtract" || s->cmd == "multiply") << tc.name << ": " << s->cmd;
  }
  // A folded constant reaches the statement that reads it.
  auto later = compiler({{"V", fn({"x"}, cst("%a", "1.0") + cst("%b", "4.0") + op("%d", "divide", "%a, %b") +
                                             op("%r", "add", "%arg0, %d"))}});
  // The division is statement 2 and gives 1.0 / 4.0 = 0.25. Statement 3 has to show that number in
  // place of an operand that no longer has a statement of its own.
  later->update_stablehlo_statements();
  EXPECT_EQ(entry_texts(*later, 3), std::vector<std::string>{"add(R0, 0.25)"});
}

TEST(Zk1Rewrite, Refusals) {
  // This only builds the compiler. The refusal comes from update_stablehlo_statements(), so each
  // check calls that inside error_text, and some keep the compiler to inspect it after the throw.
  auto fails = [](const std::string& body) {
    return compiler({{"V", fn({"x", "y"}, body)}});
  };
  const std::string divide_by_zero = cst("%z", "0.0") + op("%r", "divide", "%arg0, %z");
  EXPECT_EQ(error_text<ZeroDivisionError>([&] { fails(divide_by_zero)->update_stablehlo_statements(); }),
            "float division by zero");
  EXPECT_EQ(error_text<TypeError>([&] { fails(op("%r", "divide", "%arg0, %arg1"))->update_stablehlo_statements(); }),
            "divide: 不支持非 float, type(operands[i]) = Registerzk1");
  // A constant power without a real value would be complex: refused as a result of that type.
  const std::string complex_power = cst("%b", "-8.0") + cst("%e", "0.5") + op("%p", "power", "%b, %e") +
                                     op("%r", "add", "%p, %arg0");
  // The square root of -8 has no real value. The text names Python's complex type, and the
  // expected error is a TypeError, not a ValueError.
  EXPECT_EQ(error_text<TypeError>([&] { fails(complex_power)->update_stablehlo_statements(); }),
            "不支持 type(new_item) = <class 'complex'>");
  const std::string fractional = cst("%e", "2.5") + op("%r", "power", "%arg0, %e");
  EXPECT_EQ(error_text<ValueError>([&] { fails(fractional)->update_stablehlo_statements(); }),
            "power: 暂不支持浮点数指数 operands[1] = 2.5");
  // zk1 cannot divide: a negative power of a register never becomes a division.
  for (const std::string e : {"-1.0", "-3.0"}) {
    // The compiler is kept in a variable because its statement table is read again after the
    // exception, to see that no divide was left in it on the way to the refusal.
    auto c = fails(cst("%e", e) + op("%r", "power", "%arg0, %e"));
    const std::string text = error_text<ValueError>([&] { c->update_stablehlo_statements(); });
    EXPECT_EQ(text, "power: a negative exponent (operands[1] = " + e + ") needs a division, which the chip of Registerzk1 does not have");
    for (const auto& entry : c->stablehlo_statements())
      for (const auto& s : entry) EXPECT_NE(s->cmd, "divide");
  }
  for (const std::string cmd : {"exponential", "log"})
    EXPECT_EQ(error_text<NotImplementedError>([&] { fails(op("%r", cmd, "%arg0"))->update_stablehlo_statements(); }),
              "暂不支持指令 " + cmd);
  // A second call changes nothing.
  auto c = fails(op("%r", "negate", "%arg0"));
  // The passes can be run by hand and then again by compile(), as the last test does, so a second
  // run has to leave finished statements alone: subtract(int 0, R0) must stay exactly that.
  c->update_stablehlo_statements();
  c->update_stablehlo_statements();
  EXPECT_EQ(entry_texts(*c, 0), std::vector<std::string>{"subtract(int 0, R0)"});
  EXPECT_EQ(error_text<ValueError>([&] { c->get_return_reg("u"); }), "没有找到函数结果寄存器 return_name = 'u'");
}

// --- register merge -------------------------------------------------------------------

TEST(Zk1Merge, ThreeRegistersOnThreeFree) {
  // Marking R0 to R2 and R6 to R15 as used leaves R3, R4 and R5 free. The three virtual registers
  // are then placed in stmt_results by hand, so merge_regs() can be tested on chosen live ranges
  // without any equations.
  auto c = compiler({});
  c->stablehlo_statements();
  for (int64_t n = 0; n < 16; ++n)
    if (n < 3 || n > 5) c->regs->at(n)->used_by = UserSet{-2};
  // First and last statement of each value. The first two overlap between 1 and 2 and need
  // different registers. The third begins at 3, just where the second ends, which does not count
  // as an overlap, so it may share with either.
  const std::pair<int64_t, int64_t> ranges[] = {{0, 2}, {1, 3}, {3, 4}};
  std::vector<RegPtr> dummies;
  for (size_t i = 0; i < 3; ++i) {
    RegPtr r = c->regs->get_dummy_reg();
    r->used_by = UserSet{ranges[i].first, ranges[i].second};
    c->stmt_results.set(static_cast<int64_t>(i), r);
    dummies.push_back(r);
  }
  c->merge_regs();
  int64_t sum = 0;
  std::set<int64_t> ab;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t n = reg_of(*c->stmt_results.find(static_cast<int64_t>(i)))->index;
    sum += n - 3;
    if (i < 2) ab.insert(n);
  }
  // The merge prefers low registers: the best offsets from R3 are 0 and 1 for the overlapping pair
  // and 0 for the third value, a sum of 1. Which of the pair gets R3 is left open, so that is
  // compared as a set.
  EXPECT_EQ(sum, 1);
  EXPECT_EQ(reg_of(*c->stmt_results.find(2))->name, "R3");
  EXPECT_EQ(ab, (std::set<int64_t>{3, 4}));
  EXPECT_TRUE(c->regs->dummy_regs().empty());

  // Two live together on one free register: nothing substituted.
  auto tight = compiler({});
  // Only R0 stays free, while the ranges 0 to 2 and 1 to 3 overlap, so no assignment exists.
  tight->stablehlo_statements();
  for (int64_t n = 1; n < 16; ++n) tight->regs->at(n)->used_by = UserSet{-2};
  for (int64_t i = 0; i < 2; ++i) {
    RegPtr r = tight->regs->get_dummy_reg();
    r->used_by = UserSet{i, i + 2};
    tight->stmt_results.set(i, r);
  }
  // The description of the registers is taken before the attempt. A merge that replaced one value
  // and then gave up would leave the tables half changed, and the comparison after the refusal
  // would show it.
  const std::string before = tight->regs->repr();
  EXPECT_EQ(error_text<RuntimeError>([&] { tight->merge_regs(); }), "求解失败: INFEASIBLE. The equations keep 2 values live at once, and 1 register is free "
            "for them.");
  EXPECT_EQ(tight->regs->repr(), before);

  // Nothing virtual in use: nothing to solve, nothing changes.
  auto none = compiler({});
  none->stablehlo_statements();
  const std::string fresh = none->regs->repr();
  none->merge_regs();
  EXPECT_EQ(none->regs->repr(), fresh);
}

// --- emission, moves, tails -----------------------------------------------------------

TEST(Zk1Emit, OperationsNopsAndMoves) {
  // V' = 0.5 * V - 0.1: two operations, then the copy into V's own register.
  const std::string body = cst("%h", "0.5") + op("%0", "multiply", "%h, %arg0") + cst("%t", "0.1") +
                           op("%r", "subtract", "%0, %t");
  // Eleven statements are expected: each of the two operations takes five places, itself and four
  // NOPs, and one move ends the program. The operations therefore sit at 0 and 5 and the move at
  // 10.
  auto c = compiler({{"V", fn({"V"}, body)}});
  const auto& out = c->compile();
  ASSERT_EQ(out.size(), 11u);
  for (size_t op_at : {0u, 5u}) {
    EXPECT_EQ(out[op_at]->op_type, OPType::MATH_STMT);
    // The comparison is between pointers, so the four places must hold the very same object.
    // Changing one NOP in place would change all four after that operation, but not those after
    // the other operation.
    for (size_t k = 1; k <= 4; ++k) EXPECT_EQ(out[op_at + k], out[op_at + 1]) << "one NOP object, four places";
    EXPECT_EQ(out[op_at + 1]->asm_value(), "NOP");
  }
  EXPECT_NE(out[1], out[6]);
  EXPECT_EQ(out[10]->op_type, OPType::ASSIGN_STMT);
  EXPECT_EQ(out[10]->asm_value(), "R0 = R1, R31 = R16");
  // A subtracted constant is written as the addition of its negative. The result overwrites R1,
  // which held the product, since that value has its last reader here.
  EXPECT_EQ(out[5]->asm_value(), "R1 = " + sixty(-0.1f) + " + R1");

  Zk1Interpreter in;
  in.set(0, 3.0f);
  in.run(out);
  // Equality is exact: adding -0.1f and subtracting 0.1f round the same way in float32.
  EXPECT_EQ(in.get(0), 0.5f * 3.0f - 0.1f);

  // No tail for "V"; compile again gives the same list.
  const auto again = asm_texts(c->compile());
  EXPECT_EQ(again, asm_texts(out));
}

TEST(Zk1Emit, GResultsWriteTheirRegisterUnlessReadLater) {
  // g1 in place: its only reader is its own statement.
  auto in_place = UOPzk1Compiler::compile_all({{"g1", fn({"g1"}, cst("%k", "0.5") + op("%r", "multiply", "%k, %arg0"))}},
                                              CompileConstants{}, TextMap{{"g1", "R4"}});
  // One operation and its four NOPs, with no move behind them, show that the result went straight
  // to R4.
  EXPECT_EQ(in_place.statements.size(), 5u);
  EXPECT_EQ(in_place.statements[0]->asm_value(), "R4 = " + sixty(0.5) + " * R4");

  // g1 computed before V reads the old g1: kept in its own register, copied at the end.
  const LoweredFunc g = fn({"g1"}, cst("%k", "0.5") + op("%r", "multiply", "%k, %arg0"));
  const LoweredFunc v = fn({"V", "g1"}, op("%r", "add", "%arg0, %arg1"));
  // The order of the functions makes the conflict: g1 is computed first, but V still needs the old
  // value. With g1 = 2.0 and V = 1.25 the sum must be 3.25. Had g1 been overwritten early, V would
  // have read 1.0 and come out as 2.25.
  auto late = UOPzk1Compiler::compile_all({{"g1", g}, {"V", v}}, CompileConstants{},
                                          TextMap{{"V", "R3"}, {"g1", "R4"}});
  Zk1Interpreter in;
  in.set(3, 1.25f);
  in.set(4, 2.0f);
  in.run(late.statements);
  EXPECT_EQ(in.get(3), 1.25f + 2.0f);
  EXPECT_EQ(in.get(4), 1.0f);
  const RegPtr g1 = reg_of(late.v_compiler->get_return_reg("g1"));
  EXPECT_NE(g1->index, 4);
  const auto texts = asm_texts(late.statements);
  // The delayed result needs exactly one copy into the state register. None would lose the update.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "R4 = R" + std::to_string(g1->index) + ", R31 = R16"), 1);
}

// Values for every placeholder, as compile writes them.
Zk1TailValues tail_values() {
  Zk1TailValues v;
  v.V_th = UOPzk1Compiler::constant_text("V_th", -50.0);
  v.d = UOPzk1Compiler::constant_text("d", PyInt{8});
  v.V_rst = UOPzk1Compiler::constant_text("V_rst", PyInt{-65});
  // A constant given as text is passed on as it stands, so the tail below shows 0.5, while numbers
  // are spelled out with sixty decimals.
  v.I_x = UOPzk1Compiler::constant_text("I_x", std::string("0.5"));
  v.param = "u";
  // R9 stands for two placeholders, PARAM_0 and D_V1. They are checked in different tails, the
  // first in delta_V_p and the second in two_lane_8.
  v.PARAM_0 = "R9";
  v.D_V0 = "R8";
  v.D_V1 = "R9";
  return v;
}

// Splits a tail into its lines. The text has to begin with a line break and end with one followed
// by sixteen spaces. That last piece is checked here but not counted, so the sizes below are
// numbers of real lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 1;  // after the leading line break
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(text.substr(start), std::string(16, ' '));
  return out;
}

TEST(Zk1Tails, TextsAndCounts) {
  const Zk1TailValues v = tail_values();
  const std::string pad(16, ' ');
  // The number before each colon belongs to the text and is compared with it, as are trailing
  // spaces. These labels are neither in order nor unique: 85 stands before 84, and 86 to 88 come
  // twice.
  const std::vector<std::string> vdu = {
      "79: R_V_DIFF_REG0 = " + sixty(-50.0) + " - R_V_d  // V_diff = Reg_V - V_th",
      "80: R_13 = " + sixty(8.0) + " + R_u_d   ",
      "81: R_u = R_u_d  // u = u_new, held or not",
      "82: NOP",
      "83: NOP",
      "85: NOP",
      "84: R_V = R_V_d, R_CTRL_PULSE = V_SET  // V = V_new if V_diff[31] = 0 else V_reset ",
      "89: R_VRST_REG0 = R_13",
      "86: NOP",
      "87: NOP",
      "88: NOP",
      "88: NOP          ",
      "86: R_u = R_u, R_CTRL_PULSE = V_SET  // u = u_new + d if V_diff[31] = 1",
      "87: R_VRST_REG0 = " + sixty(-65.0),
      "88: NOP",
      "88: NOP",
      "93: R_CTRL_PULSE = SPIKE                 //  if V_diff[31] = 1",
      "94: R_CTRL_PULSE = T_SET",
      "95: R_V_DIFF_REG0 = 0, R_CTRL_PULSE = 0 // reset V_diff",
  };
  std::vector<std::string> got = lines_of(UOPzk1Compiler::tail_text(Zk1Tail::V_d_u, v));
  // The lengths must agree before the loop, which uses the positions of the expected list to index
  // the other one.
  ASSERT_EQ(got.size(), vdu.size());
  for (size_t i = 0; i < vdu.size(); ++i) EXPECT_EQ(got[i], pad + vdu[i]) << "line " << i + 1;

  // These are the lengths by which the compile_all tests below recognise a tail, so a line added
  // to a tail has to be counted there too.
  const std::pair<Zk1Tail, size_t> counts[] = {{Zk1Tail::V_d, 13},       {Zk1Tail::V_d_u, 19},
                                               {Zk1Tail::delta_V, 19},   {Zk1Tail::delta_V_p, 20},
                                               {Zk1Tail::two_lane_4, 22}, {Zk1Tail::two_lane_8, 26}};
  for (const auto& [tail, n] : counts) {
    const std::string text = UOPzk1Compiler::tail_text(tail, v);
    EXPECT_EQ(lines_of(text).size(), n);
  }
  const auto p = lines_of(UOPzk1Compiler::tail_text(Zk1Tail::delta_V_p, v));
  EXPECT_EQ(p[1], pad + "70: R9 = R_u + R9");
  EXPECT_EQ(p[5], pad + "74: R_delta_V = R_delta_V + 0.5");
  EXPECT_EQ(p[16], pad + "85: R_u = R9, R_CTRL_PULSE = V_SET  ");
  // The lane pulses: SPIKE + k * 131072 as plain integers.
  const auto eight = lines_of(UOPzk1Compiler::tail_text(Zk1Tail::two_lane_8, v));
  const auto four = lines_of(UOPzk1Compiler::tail_text(Zk1Tail::two_lane_4, v));
  // Both texts have sixteen lines before the first pulse. For k = 1 the pulse is 4096 + 131072 =
  // 135168. The shorter tail has four pulses, then T_SET at index 20 and one more line, which
  // makes 22. The longer one has eight and reaches 26.
  for (int k = 0; k < 8; ++k) {
    const std::string pulse = "R_CTRL_PULSE = " + std::to_string(4096 + k * 131072);
    EXPECT_NE(eight[16 + k].find(pulse), std::string::npos) << eight[16 + k];
    if (k < 4) { EXPECT_NE(four[16 + k].find(pulse), std::string::npos) << four[16 + k]; }
  }
  EXPECT_EQ(four[20], pad + "93: R_CTRL_PULSE = T_SET");
  EXPECT_EQ(eight[0], pad + "69: R8 = R_V0 + R8");
  EXPECT_EQ(eight[15], pad + "84: R_V0 = R8, R_V1 = R9, R_CTRL_PULSE = V_SET  // V = new_V if V < V_th else V");
}

TEST(Zk1Tails, ConstantsReadBackAsTheirFloat32) {
  struct Case {
    CompileConstant value;
    float want;
  };
  const Case cases[] = {{PyInt{-65}, -65.0f}, {-50.0, -50.0f}, {1e-05, 1e-05f}, {1e20, 1e20f},
                        {0.1, 0.1f},          {PyInt{0}, 0.0f}, {-0.0, -0.0f}};
  for (const Case& tc : cases) {
    // The constant makes the full trip: written as text, parsed as part of a statement, and
    // executed. What counts is the value that arrives in the register, not the spelling of the
    // number.
    const std::string text = UOPzk1Compiler::constant_text("V_rst", tc.value);
    auto regs = std::make_shared<RegisterCollection>();
    auto program = UOPzk1::create_from_expr("R_VRST_REG0 = " + text, regs);
    Zk1Interpreter in;
    while (auto s = program.next()) in.run(**s);
    // The bits are compared rather than the floats, because -0.0 == 0.0 would hide a lost sign.
    // Register 22 is where the interpreter keeps R_VRST_REG0.
    EXPECT_EQ(std::bit_cast<uint32_t>(in.get(22)), std::bit_cast<uint32_t>(tc.want)) << text;
  }
  EXPECT_EQ(UOPzk1Compiler::constant_text("V_th", std::string("0.000123")), "0.000123");
  // NaN has no usable spelling in a statement, so it is refused when the text is made.
  EXPECT_THROW(UOPzk1Compiler::constant_text("V_th", std::nan("")), ValueError);
}

// A model whose functions return the given names, each x * 2 over its own argument.
FuncDict returning(const std::vector<std::string>& names) {
  FuncDict funcs;
  for (const std::string& n : names)
    funcs.push_back({n, fn({n + "_in"}, cst("%k", "2.0") + op("%r", "multiply", "%k, %arg0"))});
  return funcs;
}

TEST(Zk1Tails, ChosenByTheReturnedNames) {
  struct Case {
    std::vector<std::string> names;
    CompileConstants constants;
    TextMap predefined;
    size_t tail;  // statements after the operations and moves
  };
  const CompileConstants base{{"V_th", -50.0}, {"I_x", 0.0}, {"d", 2.0}, {"V_rst", -65.0}};
  // Copies the shared constants and adds to the copy, so one row's cfg or neurons_params does not
  // reach the next row.
  auto with = [&](std::vector<std::pair<std::string, CompileConstant>> more) {
    CompileConstants c = base;
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  // The returned names pick the tail. With V0 and V1 the constant cfg decides as well: 2 gives the
  // 22-line tail and 3 the 26-line one. Returning both V_d and delta_V brings both tails, 13 + 19
  // statements.
  const std::vector<Case> cases = {
      {{"V_d"}, base, {{"V", "R3"}}, 13},
      {{"V_d", "u_d"}, base, {{"V", "R3"}, {"u", "R6"}}, 19},
      {{"delta_V"}, with({{"neurons_params", NameList{}}}), {{"V", "R3"}}, 19},
      {{"delta_V", "u"}, with({{"neurons_params", NameList{"u"}}}), {{"V", "R3"}, {"u", "R6"}}, 20},
      {{"V0", "V1"}, with({{"cfg", PyInt{2}}}), {{"V0", "R6"}, {"V1", "R2"}}, 22},
      {{"V0", "V1"}, with({{"cfg", PyInt{3}}}), {{"V0", "R6"}, {"V1", "R2"}}, 26},
      {{"V_d", "delta_V"}, with({{"neurons_params", NameList{}}}), {{"V", "R3"}}, 13 + 19},
  };
  for (const Case& tc : cases) {
    auto all = UOPzk1Compiler::compile_all(returning(tc.names), tc.constants, tc.predefined);
    // Each function is one multiplication with four NOPs. There are no moves, as the tail writes
    // the state registers itself. For V_d and u_d that makes 5 * 2 + 19 = 29 statements.
    EXPECT_EQ(all.statements.size(), 5 * tc.names.size() + tc.tail) << tc.names.front();
  }
  // A two-lane model without a tail for its cfg, or without V1; a missing constant.
  EXPECT_THROW(UOPzk1Compiler::compile_all(returning({"V0", "V1"}), with({{"cfg", PyInt{0}}}), {}), ValueError);
  EXPECT_THROW(UOPzk1Compiler::compile_all(returning({"V0"}), with({{"cfg", PyInt{2}}}), {}), ValueError);
  // The constants are empty, and the error names the missing key, here V_th.
  EXPECT_EQ(error_text<KeyError>([&] { UOPzk1Compiler::compile_all(returning({"V_d"}), CompileConstants{}, {}); }),
            "V_th");
}

// The model of the two-lane example: each lane's change, added to the lane by the tail.
FuncDict two_lanes() {
  return {{"V0", fn({"V0", "g"}, cst("%h", "0.5") + op("%0", "multiply", "%arg0, %h") + op("%r", "add", "%0, %arg1"))},
          {"V1", fn({"V1", "g"}, cst("%q", "0.25") + op("%0", "multiply", "%arg0, %q") +
                                     op("%r", "subtract", "%0, %arg1"))}};
}

TEST(Zk1Tails, TwoLaneTailReadsTheStateRegisters) {
  // V0's state on R6 above its result register, which also carries the alias "V0".
  const CompileConstants constants{{"V_th", 10.0}, {"I_x", 1.0}, {"cfg", PyInt{2}}};
  auto all = UOPzk1Compiler::compile_all(two_lanes(), constants, TextMap{{"V0", "R6"}, {"V1", "R2"}, {"g", "R7"}});
  const RegPtr d_v0 = reg_of(all.v_compiler->get_return_reg("V0"));
  // The check below needs the result to lie under R6. Both registers answer to the name V0, and a
  // search from R0 upwards would meet the result before the state.
  ASSERT_LT(d_v0->index, 6);
  // The two-lane tail for cfg 2 has 22 statements at the end of the program, so counting back from
  // the end finds its first one whatever the body's length.
  const size_t tail = all.statements.size() - 22;
  const std::string d = "R" + std::to_string(d_v0->index);
  EXPECT_EQ(all.statements[tail]->asm_value(), d + " = R6 + " + d);

  Zk1Interpreter in;
  in.set(6, 2.0f);
  in.set(2, 3.0f);
  in.set(7, 1.0f);
  in.run(all.statements);
  // With these inputs dv0 is 2.0 and dv1 is -0.25. Adding the old state and I_x gives 5.0 and
  // 3.75, both under the threshold of 10, so no reset hides the sums.
  const float dv0 = 2.0f * 0.5f + 1.0f, dv1 = 3.0f * 0.25f - 1.0f;
  EXPECT_EQ(in.get(6), 2.0f + dv0 + 1.0f);
  EXPECT_EQ(in.get(2), 3.0f + dv1 + 1.0f);

  // Only the result carries the name: no state to read, the collection's KeyError.
  FuncDict stateless = two_lanes();
  // The function for V0 now reads x, and V0 is not predefined either, so no register holds an old
  // V0 for the tail to add to.
  stateless[0].second = fn({"x", "g"}, op("%r", "add", "%arg0, %arg1"));
  EXPECT_EQ(error_text<KeyError>([&] { UOPzk1Compiler::compile_all(stateless, constants, TextMap{{"V1", "R2"}}); }),
            "找不到寄存器 key = 'V0'.");
}

// Every tail with its state registers predefined above and below the result registers of
// the same variables: the tail reads the state, never the new value.
TEST(Zk1Tails, StateRegistersAboveAndBelowTheResults) {
  const LoweredFunc half_plus_g = fn({"V", "g"}, cst("%h", "0.5") + op("%0", "multiply", "%arg0, %h") +
                                                     op("%r", "add", "%0, %arg1"));
  const LoweredFunc quarter_minus_g = fn({"u", "g"}, cst("%q", "0.25") + op("%0", "multiply", "%arg0, %q") +
                                                         op("%r", "subtract", "%0, %arg1"));
  const float V = 2.0f, u = 3.0f, g = 1.0f, I_x = 1.0f;
  // dV is 2.0 and du is -0.25. All the sums in the table stay below V_th = 10, so neither V_rst
  // nor d shows up in an expected value.
  const float dV = V * 0.5f + g, du = u * 0.25f - g;
  struct Case {
    std::string tail;
    FuncDict funcs;
    CompileConstants constants;
    std::vector<std::pair<std::string, std::string>> state_and_result;  // variable, returned name
    std::vector<float> expected;                                         // per variable
  };
  const CompileConstants base{{"V_th", 10.0}, {"I_x", 1.0}, {"d", 8.0}, {"V_rst", -5.0}};
  auto with = [&](std::pair<std::string, CompileConstant> more) {
    CompileConstants c = base;
    c.push_back(std::move(more));
    return c;
  };
  // Two kinds of result are told apart here. V_d and u_d are the new values and replace the state,
  // giving 2.0 and -0.25, while delta_V and the lanes are added to it together with I_x, giving
  // 2.0 + 2.0 + 1.0 = 5.0.
  const std::vector<Case> cases = {
      {"V_d", {{"V_d", half_plus_g}}, base, {{"V", "V_d"}}, {dV}},
      {"V_d-u", {{"V_d", half_plus_g}, {"u_d", quarter_minus_g}}, base, {{"V", "V_d"}, {"u", "u_d"}}, {dV, du}},
      {"delta_V", {{"delta_V", half_plus_g}}, with({"neurons_params", NameList{}}), {{"V", "delta_V"}},
       {V + dV + I_x}},
      {"delta_V-p", {{"delta_V", half_plus_g}, {"u", quarter_minus_g}}, with({"neurons_params", NameList{"u"}}),
       {{"V", "delta_V"}, {"u", "u"}}, {V + dV + I_x, u + du}},
      {"two-lane-4", two_lanes(), with({"cfg", PyInt{2}}), {{"V0", "V0"}, {"V1", "V1"}},
       {V + dV + I_x, u + (u * 0.25f - g) + I_x}},
      {"two-lane-8", two_lanes(), with({"cfg", PyInt{3}}), {{"V0", "V0"}, {"V1", "V1"}},
       {V + dV + I_x, u + (u * 0.25f - g) + I_x}},
  };
  // The two placements: states on the lowest registers or on the highest (R13 stays the
  // V_d-u tail's scratch).
  const std::pair<std::string, std::vector<int>> placements[] = {{"below", {0, 1, 2}}, {"above", {15, 14, 12}}};
  for (const Case& tc : cases) {
    for (const auto& [where, numbers] : placements) {
      const std::string label = tc.tail + ", state " + where + " the result";
      TextMap predefined;
      for (size_t k = 0; k < tc.state_and_result.size(); ++k)
        predefined.push_back({tc.state_and_result[k].first, "R" + std::to_string(numbers[k])});
      // g takes the third number whether the model has one state or two, so the inputs below can
      // be loaded in the same way for every row.
      predefined.push_back({"g", "R" + std::to_string(numbers[2])});
      auto all = UOPzk1Compiler::compile_all(tc.funcs, tc.constants, predefined);
      Zk1Interpreter in;
      in.set(numbers[0], V);
      in.set(numbers[1], u);
      in.set(numbers[2], g);
      in.run(all.statements);
      for (size_t k = 0; k < tc.state_and_result.size(); ++k) {
        const int result = static_cast<int>(reg_of(all.v_compiler->get_return_reg(tc.state_and_result[k].second))->index);
        // This confirms that the placement named in the label really came about. If the compiler
        // chose other result registers, the value check alone could pass without testing the
        // intended order.
        EXPECT_EQ(where == "below" ? numbers[k] < result : numbers[k] > result, true) << label << ": R" << result;
        EXPECT_EQ(in.get(numbers[k]), tc.expected[k]) << label << ", " << tc.state_and_result[k].first;
      }
    }
  }
}

TEST(Zk1Tails, Register13StaysClearForTheVdUTail) {
  // Six products live together: without the reservation the sixth would reach R13.
  std::string body;
  for (int k = 0; k < 6; ++k) body += cst("%k" + std::to_string(k), std::to_string(1.0 + 0.1 * k)) +
                                      op("%t" + std::to_string(k), "multiply", "%k" + std::to_string(k) + ", %arg0");
  body += op("%s1", "add", "%t0, %t1") + op("%s2", "add", "%s1, %t2") + op("%s3", "add", "%s2, %t3") +
          op("%s4", "add", "%s3, %t4") + op("%r", "add", "%s4, %t5");
  const LoweredFunc v = fn({"V"}, body);
  const LoweredFunc u = fn({"u", "V"}, cst("%h", "0.5") + op("%0", "multiply", "%h, %arg0") +
                                           op("%r", "add", "%0, %arg1"));
  TextMap predefined;
  // R0 to R7 are all taken, with V on R3, u on R6 and unused names on the rest. The temporaries
  // must start at R8, which is what brings the sixth of them to R13.
  for (int n = 0; n < 8; ++n) predefined.push_back({n == 3 ? "V" : n == 6 ? "u" : "s" + std::to_string(n), "R" + std::to_string(n)});
  const CompileConstants constants{{"V_th", 30.0}, {"d", 8.0}, {"V_rst", -65.0}};
  auto all = UOPzk1Compiler::compile_all({{"V_d", v}, {"u_d", u}}, constants, predefined);
  const auto& c = *all.v_compiler;
  // The reservation uses the same mark as a predefined register, so the merge passes over R13
  // without a rule of its own.
  EXPECT_EQ(c.regs->at(int64_t{13})->used_by, (UserSet{-2}));
  EXPECT_NE(reg_of(all.v_compiler->get_return_reg("V_d"))->index, 13);
  EXPECT_NE(reg_of(all.v_compiler->get_return_reg("u_d"))->index, 13);
  size_t highest = 0;
  // Reads the target register of each operation from its text: "R14 = ..." gives 14. The tail
  // writes names that begin with R_ instead of a number, so the scan has to stop there before stoi
  // sees one.
  for (const auto& s : all.statements) {
    if (s->op_type != OPType::MATH_STMT) continue;
    const std::string text = s->asm_value();
    if (text.starts_with("R_")) break;  // the tail
    highest = std::max(highest, static_cast<size_t>(std::stoi(text.substr(1, text.find(' ') - 1))));
  }
  // Without R13 the free registers are R8 to R12, then R14 and R15. Six values alive together
  // therefore take R8 to R12 and R14.
  EXPECT_EQ(highest, 14u) << "the temporaries skip R13";

  for (const float V : {20.0f, 25.0f}) {  // below and past the threshold
    Zk1Interpreter in;
    in.set(3, V);
    in.set(6, 4.0f);
    // Register 22 holds the reset value on entry. The interpreter starts without it, so the test
    // has to load it.
    in.set(22, -65.0f);
    in.run(all.statements);
    float v_d = 0.0f;
    for (int k = 0; k < 6; ++k) v_d += static_cast<float>(1.0 + 0.1 * k) * V;
    // u_d reads the V from before the step. The new V is written only by the tail, after both
    // equations have been computed.
    const float u_d = 0.5f * 4.0f + V;
    const bool spike = 30.0f - v_d < 0.0f;
    EXPECT_NEAR(in.get(3), spike ? -65.0f : v_d, ulp_tolerance(v_d, 8)) << V;
    EXPECT_NEAR(in.get(6), spike ? u_d + 8.0f : u_d, ulp_tolerance(u_d, 8)) << V;
    // The tail puts R13 into this register for a while to form the new u, then writes V_rst back.
    // The next step relies on finding the reset value here again.
    EXPECT_EQ(in.get(22), -65.0f);
  }

  // R13 predefined for something else: refused.
  TextMap taken = predefined;
  // The tail writes R13 as scratch, which would destroy a value the user has placed there, so the
  // two demands cannot be combined.
  taken.push_back({"x", "R13"});
  EXPECT_THROW(UOPzk1Compiler::compile_all({{"V_d", v}, {"u_d", u}}, constants, taken), ValueError);
}

// --- two-compiler entry ---------------------------------------------------------------

TEST(Zk1CompileAll, InputCurrentsFirstThenTheMembrane) {
  const LoweredFunc f = fn({"V0", "I0"}, op("%r", "add", "%arg0, %arg1"));
  const LoweredFunc g = fn({"g0", "V0"}, op("%r", "multiply", "%arg0, %arg1"));
  auto alone = UOPzk1Compiler::compile_all({{"V", f}}, CompileConstants{});
  // No function name begins with I, so there is no first compiler, and callers must check this
  // pointer before they use it.
  EXPECT_EQ(alone.i_compiler, nullptr);
  EXPECT_EQ(alone.statements, alone.v_compiler->uopzk1_results);
  // The mark -3 comes only from take_over, and with a single compiler there was nothing to take
  // over.
  for (const RegPtr& r : alone.v_compiler->regs->used_regs()) EXPECT_FALSE(r->used_by.count(-3));

  // By hand, to see the membrane compiler's registers as its compile starts.
  const TextMap predefined{{"V0", "R6"}};
  // The split looks for a capital I: I0 goes to the inputs, while i0 stays with the others next to
  // V0.
  auto [inputs, others] = split_input_current({{"V0", f}, {"I0", g}, {"i0", g}});
  EXPECT_EQ(inputs.size(), 1u);
  EXPECT_EQ(others.size(), 2u);
  auto i = compiler({{"I0", g}});
  auto v = compiler({{"V0", f}});
  // The order is part of the contract. The input compiler finishes first, then its used registers
  // are taken over, and only then are the predefined ones marked. R6 therefore carries both marks,
  // -3 and -2, and the other used registers just -3.
  i->mark_predefined(predefined);
  i->compile();
  v->take_over(i->regs->used_regs());
  v->mark_predefined(predefined);
  EXPECT_EQ(v->regs->at(int64_t{6})->alias, "V0");
  EXPECT_EQ(v->regs->at(int64_t{6})->used_by, (UserSet{-3, -2}));
  for (const RegPtr& r : v->regs->used_regs())
    if (r->index != 6) { EXPECT_EQ(r->used_by, (UserSet{-3})) << r->repr(); }
  const RegPtr i0 = reg_of(i->get_return_reg("I0"));
  // The register that holds the input current keeps its name across the handover. That is how the
  // argument I0 of the membrane function finds the value computed before it.
  EXPECT_EQ(v->regs->at(i0->index)->alias, "I0");

  // (Returning "V0" itself would select the two-lane tail, which needs "V1".)
  auto all = UOPzk1Compiler::compile_all({{"W", f}, {"I0", g}}, CompileConstants{}, predefined);
  ASSERT_NE(all.i_compiler, nullptr);
  // W is listed before I0, yet the statements for I0 must open the program, because W reads the
  // current they produce.
  const auto& first = all.i_compiler->uopzk1_results;
  ASSERT_GE(all.statements.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.statements.begin()));
  // A predefined name must point to a register that exists, and R99 does not.
  EXPECT_THROW(UOPzk1Compiler::compile_all({{"V", f}}, CompileConstants{}, TextMap{{"V", "R99"}}), KeyError);

  // Every name begins with "I": the membrane compiler is still made, empty, and compiled second.
  auto only_i = UOPzk1Compiler::compile_all({{"I", g}}, CompileConstants{});
  ASSERT_NE(only_i.i_compiler, nullptr);
  EXPECT_TRUE(only_i.v_compiler->uopzk1_results.empty());
  EXPECT_EQ(only_i.statements, only_i.i_compiler->uopzk1_results);
}

// The interpreter's own reading of the words the programs around the body use.
TEST(Zk1Interpreter, RowTransfersAndBusCopies) {
  auto regs = std::make_shared<RegisterCollection>();
  const std::string text =
      "R7 = SRAM[0], R6 = SRAM[1], R5 = SRAM[2], R4 = SRAM[3], R3 = SRAM[4], R2 = SRAM[5], R1 = SRAM[6], R0 = SRAM[7]\n"
      "R9 <= R7, R8 = R0\n"
      "SRAM[0] = R0, SRAM[1] = R1, SRAM[2] = R2, SRAM[3] = R3, SRAM[4] = R4, SRAM[5] = R5, SRAM[6] = R6, SRAM[7] = R7";
  // The line's words 0..7 are SRAM[3], [2], [1], [0], [7], [6], [5], [4].
  Zk1Interpreter in;
  // Each word gets its own number, so a register's content tells which word it came from. After
  // the reversal, word 3 is SRAM[0] and holds R0, which was loaded from SRAM[7], word 4: 104, or
  // 107 - 3.
  for (uint32_t k = 0; k < 8; ++k) in.line[k] = 100 + k;
  auto program = UOPzk1::create_from_expr(text, regs);
  while (auto s = program.next()) in.run(**s);
  EXPECT_EQ(in.bits[9], 103u);  // R7 = SRAM[0], word 3
  EXPECT_EQ(in.bits[8], 104u);  // R0 = SRAM[7], word 4
  EXPECT_EQ(in.bits[3], 107u);  // R3 = SRAM[4], word 7
  // Stored back, SRAM[k] holds what SRAM[7 - k] held: the line reversed as a whole.
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(in.line[k], 107 - k) << k;
}

// --- the float32 models of the program generator --------------------------------------

const fs::path kModels = fs::path(VEXAKIT_TEST_DATA) / "zk1_models";

std::vector<fs::path> model_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kModels))
    if (e.path().extension() == ".json") out.push_back(e.path());
  // A directory is listed in no fixed order. Sorting makes the models run, and any failures
  // appear, in the same order on each system.
  std::sort(out.begin(), out.end());
  return out;
}

// One model as read from its JSON file: what compile_all needs, and the cases with inputs and
// expected outputs, which stay as JSON until a test reads them.
struct Model {
  std::string name;
  FuncDict funcs;
  CompileConstants constants;
  TextMap predefined;
  Json cases;
};

// Reads one model file. A missing key makes at() throw, so an incomplete file stops the test
// instead of giving a model with gaps. The ordered JSON type keeps functions and constants in the
// order of the file.
Model load(const fs::path& file) {
  std::ifstream in(file);
  const Json j = Json::parse(in);
  Model m{j.at("model").get<std::string>(), {}, {}, {}, j.at("cases")};
  for (const auto& f : j.at("functions"))
    m.funcs.push_back({f.at("key").get<std::string>(),
                       LoweredFunc{f.at("name").get<std::string>(), f.at("args").get<std::vector<std::string>>(),
                                   f.at("stablehlo").get<std::string>()}});
  // The type in the file is kept: a list becomes a NameList, 8 a PyInt and 8.0 a double. The
  // integer test has to come before the fallback, which would turn 8 into a double as well.
  for (const auto& [k, v] : j.at("constants").items()) {
    if (v.is_array()) m.constants.push_back({k, v.get<NameList>()});
    else if (v.is_number_integer()) m.constants.push_back({k, PyInt{v.get<int64_t>()}});
    else m.constants.push_back({k, v.get<double>()});
  }
  for (const auto& [k, v] : j.at("predefined_regs").items()) m.predefined.push_back({k, v.get<std::string>()});
  return m;
}

// Finds a constant by name and widens an integer to double. A key that is absent, or that holds a
// list of names, ends in an exception rather than in a made-up number.
double number(const CompileConstants& c, const std::string& key) {
  for (const auto& [k, v] : c)
    if (k == key) return std::holds_alternative<PyInt>(v) ? static_cast<double>(std::get<PyInt>(v)) : std::get<double>(v);
  throw std::logic_error("no constant " + key);
}

TEST(Zk1Models, CompiledStatementsStepLikeJax) {
  const auto files = model_files();
  ASSERT_EQ(files.size(), 8u);
  for (const fs::path& file : files) {
    const Model m = load(file);
    auto all = UOPzk1Compiler::compile_all(m.funcs, m.constants, m.predefined,
                                           TextMap{{"g1", "update"}, {"g2", "update"}});
    const bool izh = m.name.starts_with("Izhikevich");
    const auto v_th = static_cast<float>(number(m.constants, "V_th"));
    const auto v_rst = static_cast<float>(number(m.constants, "V_rst"));
    size_t spikes = 0, checked = 0;
    for (const Json& tc : m.cases) {
      const Json& x = tc.at("in");
      const Json& want = tc.at("out");
      Zk1Interpreter in;
      // The state goes straight into fixed registers, so this table has to agree with the
      // predefined registers in the model files. If V moved there, it would have to move here too.
      const std::pair<int, const char*> state[] = {{3, "V"}, {6, "u"}, {4, "g1"}, {5, "g2"}, {10, "w1"}, {11, "w2"}};
      float scale = 1.0f;
      for (const auto& [r, name] : state) {
        in.set(r, x.at(name).get<float>());
        scale = std::max(scale, std::fabs(x.at(name).get<float>()));
      }
      in.set(22, v_rst);  // the program prelude loads the reset value
      in.run(all.statements);
      const float v_d = want.at("V_d").get<float>();
      // Izhikevich's square reaches a few hundred before the step scales it down.
      const float tol = ulp_tolerance(izh ? scale * scale : scale * 4, 32);
      // Within the tolerance, rounding alone could put the two computations on different sides of
      // the threshold, one resetting V and the other not. Such cases are left out and are not
      // counted in checked.
      if (std::fabs(v_d - v_th) <= tol) continue;  // too close to call the side
      // The side is decided as the tail does it, by the sign of V_th - V_d, so a value equal to
      // the threshold gives no spike.
      const bool spike = v_th - v_d < 0.0f;
      spikes += spike;
      ++checked;
      const std::string where = m.name + " from " + x.dump();
      EXPECT_NEAR(in.get(3), spike ? v_rst : v_d, tol) << where;
      // Only these models return u_d. A spike adds d to it, and otherwise the new value is kept as
      // it is.
      if (izh) {
        const float u_d = want.at("u_d").get<float>();
        const float d = static_cast<float>(number(m.constants, "d"));
        EXPECT_NEAR(in.get(6), spike ? u_d + d : u_d, ulp_tolerance(scale, 32)) << where;
      }
      EXPECT_NEAR(in.get(4), want.at("g1").get<float>(), ulp_tolerance(scale, 16)) << where;
      EXPECT_NEAR(in.get(5), want.at("g2").get<float>(), ulp_tolerance(scale, 16)) << where;
      EXPECT_EQ(in.get(22), v_rst) << where;
    }
    // A model must show both outcomes, at least one spike and at least one checked case without.
    // Otherwise half of the tail would go untested, and a model whose cases were all skipped fails
    // here as well.
    EXPECT_GT(spikes, 0u) << m.name;
    EXPECT_LT(spikes, checked) << m.name;
  }
}

// Every virtual register went to a register free at placement (not an argument,
// predefined, taken-over or the tail's R13), and values sharing a register never
// overlap in their live ranges.
TEST(Zk1Models, RegisterAssignmentsAreValid) {
  for (const fs::path& file : model_files()) {
    const Model m = load(file);
    auto [inputs, others] = split_input_current(m.funcs);
    // The input compiler comes first and the other second, as in compile_all. The registers in use
    // travel between them in the variable below, which is empty for the first.
    std::vector<std::shared_ptr<UOPzk1Compiler>> compilers{compiler(inputs), compiler(others)};
    std::vector<RegPtr> used;
    for (const auto& c : compilers) {
      // The passes are called one by one so that the test can stop just before merge_regs() and
      // see the virtual registers. The tail's scratch register has to be reserved by then, or the
      // merge could hand it out.
      c->take_over(used);
      c->constants = m.constants;
      c->mark_predefined(m.predefined);
      c->update_stablehlo_statements();
      c->bind_g_results();
      c->release_unused_args();
      c->reserve_tail_scratch();
      struct Placed {
        int64_t id, first, last;
      };
      // The live ranges are noted now, because the merge replaces these virtual registers in
      // stmt_results. Only the statement number leads from a range to its final register
      // afterwards.
      std::vector<Placed> placed;
      // Several statements can share one virtual register. Recording it once keeps the pairwise
      // check from comparing a value with itself and reporting an overlap.
      std::set<const Registerzk1*> seen;
      for (const auto& [id, item] : c->stmt_results.items())
        if (auto* r = std::get_if<RegPtr>(&item); r && (*r)->index >= 1024 && seen.insert(r->get()).second)
          placed.push_back({id, (*r)->first(), (*r)->last()});
      // These registers are occupied before the merge, so none of them may be given to a new
      // value.
      std::set<int64_t> busy;
      for (const RegPtr& r : c->regs->used_regs()) busy.insert(r->index);
      // For an Izhikevich model the second compiler must already hold R13. For other models the
      // check passes either way.
      if (c == compilers.back()) { EXPECT_TRUE(busy.count(13) || !m.name.starts_with("Izhikevich")) << m.name; }
      c->merge_regs();
      c->name_results();
      EXPECT_TRUE(c->regs->dummy_regs().empty()) << m.name;
      for (size_t a = 0; a < placed.size(); ++a) {
        // Looks the statement up again after the merge, when its result must be one of R0 to R15.
        const int64_t ra = reg_of(c->get_result_reg(placed[a].id))->index;
        EXPECT_LT(ra, 16) << m.name;
        EXPECT_FALSE(busy.count(ra)) << m.name << " statement " << placed[a].id << " on R" << ra;
        for (size_t b = a + 1; b < placed.size(); ++b) {
          if (reg_of(c->get_result_reg(placed[b].id))->index != ra) continue;
          // Ranges may touch: a value last read at statement 5 and one written at statement 5 can
          // share a register, since the operands are read before the result is stored. Ranges 2 to
          // 5 and 4 to 7 could not.
          const bool apart = placed[a].last <= placed[b].first || placed[b].last <= placed[a].first;
          EXPECT_TRUE(apart) << m.name << ": statements " << placed[a].id << " and " << placed[b].id << " share R" << ra;
        }
      }
      // compile() now completes the program on top of the passes already run. The registers it
      // leaves in use are then handed to the next compiler's take_over.
      c->compile();
      used = c->regs->used_regs();
    }
  }
}

}  // namespace
