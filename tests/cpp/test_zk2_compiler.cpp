/*
 * Small functions written as StableHLO text go through the zk2 compiler, and the checks look at
 * each stage: registers and live ranges, rewriting, allocation, emitted statements with their
 * NOPs, and the tails added after the equations. Where results matter, the emitted program runs in
 * an interpreter whose registers are then compared with ordinary float arithmetic or with the
 * outputs stored in the model files. The stages share one register collection per compiler,
 * changed in place, so a check on virtual registers has to come before allocation and a check on
 * final registers after it. When input currents are compiled apart, a second compiler takes over
 * the registers the first one left in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"
#include "vexakit/support/errors.hpp"
#include "stablehlo_text.hpp"
#include "test_util.hpp"
#include "zk2_models.hpp"
#include "zk2_interpreter.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// With no collection given, the compiler makes its own. No constants are passed either, so a test
// whose equations need a tail sets c->constants before it calls compile().
std::shared_ptr<UOPzk2Compiler> compiler(FuncDict funcs, RegisterCollectionPtr regs = nullptr) {
  return std::make_shared<UOPzk2Compiler>(std::move(funcs), TextMap{}, std::move(regs));
}

// A statement's result is either a register or a constant, since rewriting may fold a whole
// statement to a number. The throw makes a test fail at the lookup instead of going on with a
// wrong register.
RegPtr reg_of(const UOPzk2Compiler::ResultItem& item) {
  const RegPtr* r = std::get_if<RegPtr>(&item);
  if (!r) throw std::logic_error("a constant where a register was expected");
  return *r;
}

// Runs compiled statements with the named values loaded into the argument registers of
// each compiler; returns the interpreter for reading results.
Zk2Interpreter run(const std::vector<UOPzk2Ptr>& program, const std::vector<UOPzk2Compiler*>& compilers,
                   const std::map<std::string, float>& values) {
  Zk2Interpreter in;
  // All arguments are loaded before the first statement, for both compilers of a pair. The second
  // one's arguments therefore already hold their values while the first one's statements run.
  for (UOPzk2Compiler* c : compilers)
    for (const RegPtr& r : c->func_args())
      if (auto it = values.find(*r->as_arg); r->as_arg && it != values.end()) in.R[r->index] = it->second;
  in.run(program);
  return in;
}

// Call this only after compile(): until allocation a result sits in a virtual register, whose
// index is 1024 or more and names no real register of the interpreter.
float returned(const Zk2Interpreter& in, UOPzk2Compiler& c, const std::string& name) {
  return in.R[reg_of(c.get_return_reg(name))->index];
}

// --- the compiler base -----------------------------------------------------------------

TEST(Zk2CompilerBase, ArgumentsTakeTheLowestFreeRegisters) {
  // Six statements, numbered 0 to 5 and counting the constant: 0 adds V and I, 1 squares that, 2
  // is the constant, 3 adds it, 4 converts t and 5 returns the sum. The used_by sets below hold
  // these numbers.
  auto regs = std::make_shared<RegisterCollection>();
  auto c = compiler({{"V", fn({"V", "t", "I"}, op("%0", "add", "%arg0, %arg2") + op("%1", "multiply", "%0, %0") +
                                                    cst("%2", "1.0") + op("%3", "add", "%1, %2") +
                                                    op("%4", "convert", "%arg1") + op("%r", "add", "%3, %4"))}},
                    regs);
  EXPECT_EQ(c->regs, regs);
  EXPECT_EQ(c->uop_builder->regs, regs);
  auto& table = c->stablehlo_statements();
  const auto& args = c->func_args();
  ASSERT_EQ(args.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(args[i], regs->at(int64_t{i}));
  // The -1 is put there when an argument takes a free register and makes it live from the start; 4
  // is the convert that reads t. R3 stays unused, since three arguments need only R0 to R2.
  EXPECT_EQ(regs->at(int64_t{1})->repr(), "<R1(t) = 0, used by: [-1, 4], func_arg: t>");
  EXPECT_EQ(regs->at(int64_t{3})->repr(), "<R3 = 0, used by: []>");
  EXPECT_EQ(shown(*table[4][0]), "convert(R1)");
  EXPECT_EQ(table[4][0]->reg_index, 4);
  // Each statement has its own result register; the returned one lives past the end.
  EXPECT_EQ(reg_of(c->stmt_results.items()[0].second)->name, "DUMMY_1024");
  // Statement 5 writes the value, and 6, one past the last statement, keeps it live to the end so
  // that nothing computed later can take its register.
  EXPECT_EQ(reg_of(c->stmt_results.items()[5].second)->used_by, (UserSet{5, 6}));
  EXPECT_EQ(reg_of(c->stmt_results.items()[5].second)->as_return, "V");
  // Read twice, operands add their statement once.
  EXPECT_EQ(reg_of(c->stmt_results.items()[0].second)->used_by, (UserSet{0, 1}));

  auto fresh = compiler({{"V", fn({"V"}, op("%r", "add", "%arg0, %arg0"))}});
  EXPECT_NE(fresh->regs, nullptr);
  EXPECT_EQ(fresh->uop_builder->regs, fresh->regs);
}

TEST(Zk2CompilerBase, ArgumentsReuseRegistersThatCarryTheirName) {
  const std::string body = op("%0", "add", "%arg0, %arg1") + op("%r", "add", "%0, %arg2");
  {
    // The mark -2 belongs to a predefined register. V goes to R5 because the alias matches, and
    // the mark survives with reader 0 added but no -1. The argument t has no register of its own
    // name, so it gets the lowest free one, R0.
    auto regs = std::make_shared<RegisterCollection>();
    regs->at(int64_t{5})->update({{"alias", std::string("V")}, {"used_by", UserSet{-2}}});
    auto c = compiler({{"V", fn({"V", "t", "I"}, body)}}, regs);
    c->stablehlo_statements();
    EXPECT_EQ(c->func_args()[0], regs->at(int64_t{5}));
    EXPECT_EQ(regs->at(int64_t{5})->used_by, (UserSet{-2, 0}));
    EXPECT_EQ(c->func_args()[1], regs->at(int64_t{0}));
  }
  {
    // The mark -3 belongs to registers carried over from an earlier compiler. R0 is matched
    // through as_arg and R1 through alias, while R2 matches no argument and R4 carries -2 as well.
    auto regs = std::make_shared<RegisterCollection>();
    regs->at(int64_t{0})->update({{"as_arg", std::string("V")}, {"used_by", UserSet{-3}}});
    regs->at(int64_t{1})->update({{"alias", std::string("I")}, {"used_by", UserSet{-3}}});
    regs->at(int64_t{2})->update({{"used_by", UserSet{-3}}});
    regs->at(int64_t{4})->update({{"alias", std::string("w")}, {"used_by", UserSet{-3, -2}}});
    auto c = compiler({{"V", fn({"V", "t", "I"}, body)}}, regs);
    const auto& args = c->func_args();
    EXPECT_EQ(args[0], regs->at(int64_t{0}));
    // R2 is released in the end, yet t lands on R3: the carried registers still counted as taken
    // when t was placed.
    EXPECT_EQ(args[1], regs->at(int64_t{3}));
    EXPECT_EQ(args[2], regs->at(int64_t{1}));
    // Placing the arguments drops -3 and the old aliases, so a carried value does not stay live
    // without a reader. The sets of R0 and R1 are empty because the statements, which add the
    // readers, have not been built yet. R4 keeps both marks since -2 protects it.
    for (int64_t n : {0, 1, 2}) {
      EXPECT_TRUE(regs->at(n)->used_by.empty()) << n;
      EXPECT_FALSE(regs->at(n)->alias.has_value()) << n;
    }
    EXPECT_EQ(regs->at(int64_t{3})->used_by, (UserSet{-1}));
    EXPECT_EQ(regs->at(int64_t{4})->used_by, (UserSet{-3, -2}));
  }
}

TEST(Zk2CompilerBase, ReturnedValuesAreNamedAndOrdered) {
  // A group entry: its first equation's "V" takes the entry's key, the others keep theirs.
  auto eq = [](std::string ret, std::vector<std::string> args) {
    return std::make_shared<Func>(Func{args, fn(args, op("%r", "multiply", "%arg0, %arg1")), std::move(ret)});
  };
  // Statement numbers run on across functions: the group's two equations are statements 0 and 1,
  // and z takes 2 and 3. The keys of return_names are the statements that produce a returned
  // value, hence 0, 1 and 3, with 2 being z's intermediate sum.
  auto c = compiler({{"HR", std::vector<FuncPtr>{eq("V", {"V", "y"}), eq("y", {"y", "V"})}},
                     {"z", fn({"z", "V"}, op("%0", "add", "%arg0, %arg1") + op("%r", "add", "%0, %arg0"))}});
  const auto& names = c->return_names().items();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], (std::pair<int64_t, std::string>{0, "HR"}));
  EXPECT_EQ(names[1], (std::pair<int64_t, std::string>{1, "y"}));
  EXPECT_EQ(names[2], (std::pair<int64_t, std::string>{3, "z"}));
  c->stablehlo_statements();
  // N = 4 statements: returned values end at 4, 5 and 6.
  EXPECT_EQ(reg_of(c->get_result_reg(0))->used_by, (UserSet{0, 4}));
  EXPECT_EQ(reg_of(c->get_result_reg(1))->used_by, (UserSet{1, 5}));
  EXPECT_EQ(reg_of(c->get_result_reg(3))->used_by, (UserSet{3, 6}));
  // Asking twice for statement 2 must give one register and leave the counter of virtual registers
  // alone. Otherwise the writer of a value and its reader could end up with different registers.
  const int64_t next = c->regs->_dummy_index;
  EXPECT_EQ(reg_of(c->get_result_reg(2)), reg_of(c->get_result_reg(2)));
  EXPECT_EQ(c->regs->_dummy_index, next);
}

TEST(Zk2CompilerBase, ReplaceResultRegisterEverywhere) {
  const std::string body = op("%0", "multiply", "%arg0, %arg0") + op("%1", "add", "%0, %arg0") +
                           op("%r", "multiply", "%1, %0");
  auto c = compiler({{"V", fn({"V"}, body)}});
  auto& table = c->stablehlo_statements();
  const RegPtr d0 = reg_of(c->get_result_reg(0));
  // Replacing by a constant changes each operand that read the register and drops the register
  // from the collection. The statement that wrote it keeps its reg_index, because a constant has
  // no index to put there.
  c->replace_result_reg(d0, 2.5);
  EXPECT_EQ(shown(*table[1][0]), "add(2.5, R0)");
  EXPECT_EQ(shown(*table[2][0]), "multiply(DUMMY_1025, 2.5)");
  EXPECT_EQ(std::get<double>(c->get_result_reg(0)), 2.5);
  EXPECT_EQ(table[0][0]->reg_index, 0);
  EXPECT_FALSE(c->regs->regs.count(1024));

  const RegPtr d1 = reg_of(c->get_result_reg(1));
  const RegPtr r2 = c->regs->at(int64_t{2});
  // R2 gets a user of its own first, to show that the sets are merged: {-2} joined with {1, 2}
  // from the old register gives {-2, 1, 2}. Losing either side would shorten a live range.
  r2->used_by = UserSet{-2};
  // Before allocation reg_index holds the statement number. Setting it to the virtual register's
  // index, 1025, lets the replacement recognise it and move it to 2 with the operands.
  table[1][0]->reg_index = d1->index;
  c->replace_result_reg(d1, r2);
  EXPECT_EQ(shown(*table[2][0]), "multiply(R2, 2.5)");
  EXPECT_EQ(reg_of(c->get_result_reg(1)), r2);
  EXPECT_EQ(r2->used_by, (UserSet{-2, 1, 2}));
  EXPECT_EQ(table[1][0]->reg_index, 2);
  EXPECT_FALSE(c->regs->regs.count(1025));

  // A register held nowhere: nothing changes, not even the collection.
  const RegPtr stray = c->regs->get_dummy_reg();
  stray->used_by.insert(9);
  const std::string before = c->regs->repr();
  EXPECT_EQ(error_text<ValueError>([&] { c->replace_result_reg(stray, r2); }),
            "没有找到需要替换的寄存器 old_reg = <DUMMY_1027 = 0, used by: [9]> new_item = " + r2->repr());
  EXPECT_EQ(c->regs->repr(), before);
}

// --- rewriting ---------------------------------------------------------------------------

struct RewriteCase {
  std::string label;
  std::string body;  // its statement 2 (after two constants) is the one looked at
  // The operations statement 2 consists of after rewriting. The list is empty when the statement
  // was folded to a number or replaced by its own operand.
  std::vector<std::string> entry;
  std::string later;  // statement 3, an add of statement 2's result and the argument
};

TEST(Zk2Rewrite, EachCommandBecomesTheChipsOperations) {
  const std::string c4 = cst("%c", "4.0"), c1 = cst("%c", "1.0"), c6 = cst("%c", "6.0"), c3 = cst("%d", "3.0");
  const std::string two = cst("%d", "2.0"), half = cst("%d", "0.5");
  // Statements 0 and 1 are constants; statement 2 is rewritten; statement 3 reads it.
  const std::vector<RewriteCase> cases = {
      {"negate", c4 + two + op("%2", "negate", "%arg0"), {"subtract(int 0, R0)"}, "add(DUMMY_1026, R0)"},
      {"x / c", c4 + two + op("%2", "divide", "%arg0, %c"), {"multiply(R0, 0.25)"}, "add(DUMMY_1026, R0)"},
      {"c / x", c1 + two + op("%2", "divide", "%c, %arg0"), {"divide(1.0, R0)"}, "add(DUMMY_1026, R0)"},
      {"x / y", c1 + two + op("%2", "divide", "%arg0, %arg0"), {"divide(R0, R0)"}, "add(DUMMY_1026, R0)"},
      {"c / c", c6 + c3 + op("%2", "divide", "%c, %d"), {}, "add(2.0, R0)"},
      {"x / constant", c1 + two + op("%2", "divide", "%arg0, %d"), {"multiply(R0, 0.5)"}, "add(DUMMY_1026, R0)"},
      {"convert", c1 + two + op("%2", "convert", "%arg0"), {}, "add(R0, R0)"},
      {"c + c", c1 + two + op("%2", "add", "%c, %d"), {"add(1.0, 2.0)"}, "add(DUMMY_1026, R0)"},
      {"x ** 2", c1 + two + op("%2", "power", "%arg0, %d"), {"multiply(R0, R0)"}, "add(DUMMY_1026, R0)"},
      {"x ** 1", c1 + two + op("%2", "power", "%arg0, %c"), {}, "add(R0, R0)"},
      {"3 ** 2", cst("%c", "3.0") + two + op("%2", "power", "%c, %d"), {}, "add(9.0, R0)"},
      {"2 ** 0.5", cst("%c", "2.0") + half + op("%2", "power", "%c, %d"), {},
       "add(1.4142135623730951, R0)"},
      {"exp", c1 + two + op("%2", "exponential", "%arg0"), {"exponential(R0)"}, "add(DUMMY_1026, R0)"},
  };
  for (const auto& tc : cases) {
    auto c = compiler({{"V", fn({"x"}, tc.body + op("%r", "add", "%2, %arg0"))}});
    c->update_stablehlo_statements();
    // A constant emits no operation, because its value is written straight into the operands that
    // use it.
    EXPECT_TRUE(c->stablehlo_statements()[0].empty()) << tc.label;
    EXPECT_EQ(entry_texts(*c, 2), tc.entry) << tc.label;
    ASSERT_EQ(c->stablehlo_statements()[3].size(), 1u) << tc.label;
    EXPECT_EQ(shown(*c->stablehlo_statements()[3][0]), tc.later) << tc.label;
  }
}

TEST(Zk2Rewrite, RemovedStatementsHandTheirUsersOver) {
  // The convert is statement 0 and its result is read by statement 2. Once it is removed both
  // numbers pass to x, next to x's own -1 and the multiply at 1. Without the 2, x's register would
  // look free while the add still needs it.
  auto c = compiler({{"V", fn({"x"}, op("%0", "convert", "%arg0") + op("%1", "multiply", "%arg0, %arg0") +
                                         op("%r", "add", "%1, %0"))}});
  c->update_stablehlo_statements();
  // x now lives to the add that read the conversion; a second pass changes nothing.
  EXPECT_EQ(c->func_args()[0]->used_by, (UserSet{-1, 0, 1, 2}));
  // The pass edits the statement table and the registers in place, so running it again must find
  // nothing left to rewrite and add no users.
  const std::string before = c->regs->repr();
  c->update_stablehlo_statements();
  EXPECT_EQ(c->regs->repr(), before);
  EXPECT_EQ(entry_texts(*c, 2), (std::vector<std::string>{"add(DUMMY_1025, R0)"}));
}

TEST(Zk2Rewrite, Refusals) {
  const std::string c0 = cst("%c", "0.0"), e = cst("%c", "2.5");
  struct Case {
    std::string body;
    std::string message;
  };
  auto first = [](const std::string& body) { return compiler({{"V", fn({"x", "y"}, body)}}); };
  // These cases fail during rewriting, before any statement is emitted. A constant divisor of 0.0
  // fails because its reciprocal is needed at compile time. Powers need an exponent that is a
  // known whole number, negate needs a register, and maximum has no rewriting rule.
  EXPECT_EQ(error_text<ZeroDivisionError>(
                [&] { first(c0 + op("%r", "divide", "%arg0, %c"))->update_stablehlo_statements(); }),
            "float division by zero");
  EXPECT_EQ(error_text<ValueError>([&] { first(e + op("%r", "power", "%arg0, %c"))->update_stablehlo_statements(); }),
            "power: 暂不支持浮点数指数 operands[1] = 2.5");
  EXPECT_EQ(error_text<TypeError>([&] { first(op("%r", "power", "%arg0, %arg1"))->update_stablehlo_statements(); }),
            "power: 不支持非 float, type(operands[i]) = Registerzk2");
  EXPECT_EQ(error_text<TypeError>(
                [&] { first(e + op("%r", "negate", "%c"))->update_stablehlo_statements(); }),
            "negate: 不支持非 Registerzk2, type(operands[i]) = float");
  EXPECT_EQ(error_text<NotImplementedError>(
                [&] { first(op("%r", "maximum", "%arg0, %arg1"))->update_stablehlo_statements(); }),
            "暂不支持指令 maximum");
}

// --- emission ------------------------------------------------------------------------------

TEST(Zk2Emit, EachStatementIsFollowedByItsNops) {
  struct Case {
    std::string cmd;
    std::string operands;
    size_t count;
  };
  // The count includes the operation itself: add is followed by 4 NOPs, divide by 7, exponential
  // and log by 9.
  for (const Case& tc : {Case{"add", "%arg0, %arg1", 5}, Case{"divide", "%arg0, %arg1", 8},
                         Case{"exponential", "%arg0", 10}, Case{"log", "%arg0", 10}}) {
    auto c = compiler({{"V", fn({"x", "y"}, op("%r", tc.cmd, tc.operands))}});
    const auto& out = c->compile();
    ASSERT_EQ(out.size(), tc.count) << tc.cmd;
    // This compares pointers: the NOPs after one statement are a single object repeated.
    for (size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], out[1]) << tc.cmd;
    EXPECT_EQ(out[1]->asm_value(), "NOP");
  }
  // The first add fills places 0 to 4 and the second starts at 5, so place 6 is the second one's
  // first NOP. It must be a different object from the first one's.
  auto c = compiler({{"V", fn({"x"}, op("%0", "add", "%arg0, %arg0") + op("%r", "add", "%0, %arg0"))}});
  const auto& out = c->compile();
  EXPECT_NE(out[1], out[6]);
  // Compiled once: a later call hands back the same list.
  EXPECT_EQ(&c->compile(TextMap{{"V", "R3"}}), &out);
}

TEST(Zk2Emit, ProgramsComputeTheirEquations) {
  struct Case {
    std::string label;
    std::string body;
    std::function<float(float, float)> want;
  };
  const std::string k = cst("%c", "2.5");
  // The order of operands matters for c - x and c / x, so a swap would show in the result. The
  // wanted value for x / c is x * 0.4f and not x / 2.5f, since the compiled program multiplies by
  // the reciprocal and rounds accordingly.
  const std::vector<Case> cases = {
      // JAX puts the constant first in c * x, c - x and c / x.
      {"c * x", k + op("%r", "multiply", "%c, %arg0"), [](float x, float) { return 2.5f * x; }},
      {"c - x", k + op("%r", "subtract", "%c, %arg0"), [](float x, float) { return 2.5f - x; }},
      {"c / x", k + op("%r", "divide", "%c, %arg0"), [](float x, float) { return 2.5f / x; }},
      {"c + x", k + op("%r", "add", "%c, %arg0"), [](float x, float) { return 2.5f + x; }},
      {"x - c", k + op("%r", "subtract", "%arg0, %c"), [](float x, float) { return x - 2.5f; }},
      {"x / c", k + op("%r", "divide", "%arg0, %c"), [](float x, float) { return x * 0.4f; }},
      {"-x", op("%r", "negate", "%arg0"), [](float x, float) { return -x; }},
      {"x / y", op("%r", "divide", "%arg0, %arg1"), [](float x, float y) { return x / y; }},
      {"exp(log(x))", op("%0", "log", "%arg0") + op("%r", "exponential", "%0"),
       [](float x, float) { return std::exp(std::log(x)); }},
  };
  for (const auto& tc : cases) {
    auto c = compiler({{"V", fn({"x", "y"}, tc.body)}});
    const auto& out = c->compile();
    // The log case needs a positive x. The operands differ in size and sign, so exchanging them in
    // x / y would give a clearly different number.
    const float x = 3.25f, y = -1.5f;
    auto in = run(out, {c.get()}, {{"x", x}, {"y", y}});
    EXPECT_FLOAT_EQ(returned(in, *c, "V"), tc.want(x, y)) << tc.label;
  }
}

TEST(Zk2Emit, IntegralPowersComputeBaseToTheN) {
  // The base is a value that dies at the power, so allocation could reuse its register
  // for the result; the chain must still read the base after writing the result.
  for (double n : {-3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) {
    // With x = 1.3 the base is 1.95, and for n = 2 the result is 3.8025 + 0.25 = 4.0525. The final
    // add keeps the power from being the returned value, so base and power are both plain
    // temporaries that allocation may place on one register.
    const std::string body = cst("%h", "1.5") + op("%b", "multiply", "%arg0, %h") +
                             cst("%n", py_repr(n)) + op("%p", "power", "%b, %n") + op("%r", "add", "%p, %arg1");
    auto c = compiler({{"V", fn({"x", "y"}, body)}});
    const auto& out = c->compile();
    const float x = 1.3f, y = 0.25f;
    auto in = run(out, {c.get()}, {{"x", x}, {"y", y}});
    // The reference is computed in double precision, while the program multiplies in float and
    // rounds at each step. The tolerance is therefore relative to the wanted value.
    const double want = std::pow(1.5 * 1.3, n) + 0.25;
    EXPECT_NEAR(returned(in, *c, "V"), want, 1e-5 * std::fabs(want)) << "n = " << n;
  }
}

TEST(Zk2Emit, ReturnedValuesBindToPredefinedRegisters) {
  const std::string body = op("%0", "multiply", "%arg0, %arg1") + op("%r", "add", "%0, %arg0");
  auto c = compiler({{"W", fn({"V", "I", "t"}, body)}});
  // Sets up predefined registers by hand: R7 for the result W, and R9 for the argument t, which
  // the body never reads. The -2 is what keeps both from being released or given to another value.
  c->regs->at(std::string_view("R7"))->alias = "W";
  c->regs->at(std::string_view("R7"))->used_by.insert(-2);
  c->regs->at(std::string_view("R9"))->update({{"alias", std::string("t")}, {"used_by", UserSet{-1, -2}}});
  const RegPtr dummy = reg_of(c->get_result_reg(1));
  const auto& out = c->compile(TextMap{{"W", "R7"}});
  EXPECT_EQ(reg_of(c->get_return_reg("W"))->name, "R7");
  EXPECT_FALSE(c->regs->regs.count(dummy->index));
  // The multiply and its 4 NOPs fill places 0 to 4, so place 5 is the add that computes W. It
  // writes R7 directly, and the virtual register it had before is gone from the collection.
  EXPECT_EQ(out[5]->asm_value().substr(0, 5), "R7 = ");
  // The unread argument t was predefined (kept); nothing else took R9.
  EXPECT_EQ(c->regs->at(int64_t{9})->used_by, (UserSet{-1, -2}));
  EXPECT_EQ(error_text<ValueError>([&] { c->get_return_reg("X"); }), "没有找到函数结果寄存器 return_name = 'X'");

  // In place: the new V may go where V was read last; not while a later update reads V.
  const LoweredFunc v_next = fn({"V", "x"}, op("%r", "add", "%arg0, %arg1"));
  const LoweredFunc u_next = fn({"u", "V"}, op("%r", "multiply", "%arg0, %arg1"));
  auto in_place = UOPzk2Compiler::compile_all({{"V", v_next}}, {}, TextMap{{"V", "R7"}});
  EXPECT_EQ(reg_of(in_place.v_compiler->get_return_reg("V"))->name, "R7");
  // Statement 0 would put the new V into R7 and statement 1 would then compute u from it instead
  // of from the old V. The compiler refuses such a program with an error and does not produce
  // wrong numbers.
  EXPECT_EQ(error_text<ValueError>(
                [&] { UOPzk2Compiler::compile_all({{"V", v_next}, {"u", u_next}}, {}, TextMap{{"V", "R7"}}); }),
            "the result V would be written at statement 0 into the predefined register R7, whose earlier "
            "value statement 1 still reads");

  auto plain = compiler({{"W", fn({"V", "I", "t"}, body)}});
  plain->compile();
  // t was read by nobody: released, and its register R2 is the first free one.
  const RegPtr r = reg_of(plain->get_return_reg("W"));
  EXPECT_EQ(r->name, "R2");
  EXPECT_EQ(r->alias, "W");
  EXPECT_EQ(r->as_return, "W");
  EXPECT_FALSE(r->as_arg.has_value());
}

// --- allocation -----------------------------------------------------------------------------

TEST(Zk2Allocation, PlacesOnTheLowestFreeRegisters) {
  // A chain: each value is read for the last time by the statement computing the next.
  auto chain = compiler({{"V", fn({"x"}, op("%0", "multiply", "%arg0, %arg0") + op("%1", "add", "%0, %arg0") +
                                             op("%r", "multiply", "%1, %arg0"))}});
  chain->compile();
  // Value k is read last by statement k + 1, which writes the next value. Ranges that only touch
  // at one statement may share a register, so R1 serves all three while x keeps R0.
  for (int64_t k = 0; k < 3; ++k) EXPECT_EQ(reg_of(chain->get_result_reg(k))->name, "R1") << k;
  // Two values live together take the two lowest free registers.
  auto two = compiler({{"V", fn({"x"}, op("%0", "multiply", "%arg0, %arg0") + op("%1", "add", "%arg0, %arg0") +
                                           op("%r", "multiply", "%0, %1"))}});
  two->compile();
  // The first product is still waiting when the sum is computed, so they need two registers. The
  // names are compared as a set because either value may get R1.
  std::set<std::string> names{*reg_of(two->get_result_reg(0))->name, *reg_of(two->get_result_reg(1))->name};
  EXPECT_EQ(names, (std::set<std::string>{"R1", "R2"}));
}

TEST(Zk2Allocation, TooManyLiveValuesFailBeforeAnythingIsReplaced) {
  auto c = compiler({{"V", fn({"x"}, op("%0", "multiply", "%arg0, %arg0") + op("%1", "add", "%arg0, %arg0") +
                                         op("%2", "subtract", "%arg0, %arg0") + op("%3", "multiply", "%0, %1") +
                                         op("%r", "multiply", "%3, %2"))}});
  // Sixteen registers exist; x takes R0 and this marks R3 to R15 as predefined, which leaves R1
  // and R2. The first three results are all live when statement 3 starts, since %2 is read only by
  // the last multiply, so one value has no place.
  for (int64_t n = 3; n < 16; ++n) c->regs->at(n)->used_by = UserSet{-2};
  c->update_stablehlo_statements();
  const std::string before = c->regs->repr();
  EXPECT_EQ(error_text<RuntimeError>([&] { c->merge_regs(); }), "求解失败: INFEASIBLE. The equations keep 3 values live at once, and 2 registers are free "
            "for them.");
  EXPECT_EQ(c->regs->repr(), before);
  EXPECT_EQ(reg_of(c->get_result_reg(0))->name, "DUMMY_1024");
  EXPECT_FALSE(c->_compiled);
}

// --- tails ---------------------------------------------------------------------------------

std::vector<std::string> text_lines(const std::string& text) {
  // Blank lines and lines of spaces are kept, so the index of a line can be checked along with its
  // padding. A newline at the very end adds no extra line.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Zk2Tails, TemplateTexts) {
  const std::string ind(16, ' ');
  const CompileConstant d = 8.0, b = 0.1;
  // The text starts with a newline, so a step's number equals its index here. Trailing spaces are
  // part of the comparison. A double prints as -50.0 and a PyInt as -50, while the padding after
  // the value is fixed text.
  auto u = text_lines(UOPzk2Compiler::threshold_tail_text(UOPzk2Compiler::TailVariant::U, -50.0, &d));
  ASSERT_EQ(u.size(), 13u);
  EXPECT_EQ(u[0], "");
  EXPECT_EQ(u[1], ind + "1: R_V =  0 + R_V_d");
  EXPECT_EQ(u[6], ind + "6: R_0 = -50.0 - R_V  // R_0 = V_th - V  ");
  EXPECT_EQ(u[7], ind + "7: R_13 = 8.0 + R_u              ");
  EXPECT_EQ(u[12], ind);
  auto w = text_lines(UOPzk2Compiler::threshold_tail_text(UOPzk2Compiler::TailVariant::W, PyInt{-50}, &b));
  EXPECT_EQ(w[6], ind + "6: R_0 = -50 - R_V  // R_0 = V_th - V    ");
  EXPECT_EQ(w[7], ind + "7: R_13 = 0.1 + R_w         ");
  // The arguments alternate between target and source: R4 is copied into R2 and R5 into R3, and
  // the threshold steps then read the two targets.
  auto p = text_lines(UOPzk2Compiler::paired_tail_text("R2", "R4", "R3", "R5", -50.0));
  const std::string ip(12, ' ');
  EXPECT_EQ(p[1], ip + "1: R2 = 0 + R4");
  EXPECT_EQ(p[2], ip + "2: R3 = 0 + R5");
  EXPECT_EQ(p[6], ip + "6: R_0 = -50.0 - R2  // R_0 = V_th - V");
  EXPECT_EQ(p[7], ip + "7: R_1 = -50.0 - R3  // R_0 = V_th - V");
  EXPECT_EQ(p.size(), 13u);
}

// V_d = V + x and u_d = u * x (and w_d = w - x): the tail copies them back and leaves the
// threshold distance in R0 and the reset value in R13.
FuncDict tail_funcs(const std::vector<std::string>& names) {
  FuncDict out;
  for (const auto& n : names) {
    // Cuts off the two characters of "_d", so V_d becomes a function of V and x. Names passed in
    // must end that way.
    const std::string var = n.substr(0, n.size() - 2);
    // Everything except V_d is a product. With x = 1.5, u = 2.0 gives 3.0 and w = 3.0 gives 4.5,
    // the numbers the R13 checks add to d and b.
    out.push_back({n, fn({var, "x"}, op("%r", n == "V_d" ? "add" : "multiply", "%arg0, %arg1"))});
  }
  return out;
}

TEST(Zk2Tails, ThresholdTailRunsAfterTheEquations) {
  struct Case {
    std::vector<std::string> names;
    CompileConstants constants;
    size_t tail;
  };
  // V_d alone gets a tail of 10 statements, and one that also sets R13 has 11, using d with u_d
  // and b with w_d. When both are present u_d decides, so d is enough. Without V_d there is no
  // tail and no constants are needed.
  const std::vector<Case> cases = {
      {{"V_d"}, {{"V_th", -50.0}}, 10},
      {{"V_d", "u_d"}, {{"V_th", -50.0}, {"d", 8.0}}, 11},
      {{"V_d", "w_d"}, {{"V_th", PyInt{-50}}, {"b", 0.5}}, 11},
      {{"V_d", "u_d", "w_d"}, {{"V_th", -50.0}, {"d", 8.0}}, 11},
      {{"u_d"}, {}, 0},
  };
  // The state variables live in predefined registers, away from R0 and R13, above the
  // result registers and below them.
  for (const int v_reg : {5, 1}) {
    const TextMap predefined{{"V", "R" + std::to_string(v_reg)},
                             {"u", "R" + std::to_string(v_reg + 1)},
                             {"w", "R" + std::to_string(v_reg + 2)}};
    for (const auto& tc : cases) {
      auto all = UOPzk2Compiler::compile_all(tail_funcs(tc.names), tc.constants, predefined);
      const auto& out = all.statements;
      // Add and multiply both take 5 places with their NOPs, so the equations take 5 for each
      // name.
      const size_t body = 5 * tc.names.size();
      ASSERT_EQ(out.size(), body + tc.tail) << tc.names.size();
      auto in = run(out, {all.v_compiler.get()}, {{"V", -60.0f}, {"u", 2.0f}, {"w", 3.0f}, {"x", 1.5f}});
      if (!tc.tail) continue;
      const int64_t result = reg_of(all.v_compiler->get_return_reg("V_d"))->index;
      // Confirms that allocation really produced the layout this round is meant for, with the
      // result below V's register for 5 and above it for 1.
      EXPECT_EQ(v_reg == 5 ? result < v_reg : result > v_reg, true) << "R" << result;
      const float v = -58.5f;
      // V is -60.0 + 1.5 = -58.5 and R0 is -50.0 + 58.5 = 8.5, positive while V is below the
      // threshold. The numbers are all multiples of 0.5 and exact in float, so plain equality
      // holds.
      EXPECT_EQ(in.R[v_reg], v);
      EXPECT_EQ(in.R[0], -50.0f - v);
      if (tc.names.size() > 1 && tc.names[1] == "u_d") { EXPECT_EQ(in.R[13], 8.0f + 3.0f); }
      if (tc.names.size() > 1 && tc.names[1] == "w_d") { EXPECT_EQ(in.R[13], 0.5f + 4.5f); }
    }
  }
}

TEST(Zk2Tails, CrossingTailAddsTheBlockIntoTheThresholdTest) {
  // V_d = V + x and spike_block = y * y: R0 = V_th + (spike_block - V_d), which is
  // V_th - V_d exactly when the block is 0, wherever the allocation put spike_block.
  FuncDict funcs{{"V_d", fn({"V", "x"}, op("%r", "add", "%arg0, %arg1"))},
                 {"spike_block", fn({"y"}, op("%r", "multiply", "%arg0, %arg0"))}};
  auto all = UOPzk2Compiler::compile_all(funcs, CompileConstants{{"V_th", -50.0}}, TextMap{{"V", "R5"}});
  ASSERT_EQ(all.statements.size(), 10u + 11u);
  for (const float y : {0.0f, 3.0f}) {
    // V_d is -52.0 + 2.5 = -49.5, above the threshold. With y = 0 R0 is -0.5, negative as in a
    // plain crossing; with y = 3 the block is 9 and R0 becomes 8.5, which reads as not crossed.
    auto in = run(all.statements, {all.v_compiler.get()}, {{"V", -52.0f}, {"x", 2.5f}, {"y", y}});
    EXPECT_EQ(in.R[5], -49.5f);
    EXPECT_EQ(in.R[0], -50.0f + (y * y - -49.5f)) << y;
  }
  // A spike_block together with u_d is refused. Only the presence of the name in the message is
  // checked, not the full wording.
  EXPECT_NE(error_text<ValueError>([] {
              FuncDict both = tail_funcs({"V_d", "u_d"});
              both.push_back({"spike_block", fn({"y"}, op("%r", "multiply", "%arg0, %arg0"))});
              UOPzk2Compiler::compile_all(both, CompileConstants{{"V_th", -50.0}, {"d", 8.0}},
                                          TextMap{{"V", "R5"}, {"u", "R6"}});
            }).find("spike_block"),
            std::string::npos);
}

TEST(Zk2Tails, MissingPiecesAreNamed) {
  auto c = std::make_shared<UOPzk2Compiler>(tail_funcs({"V_d", "u_d"}), TextMap{}, nullptr,
                                            InsertionMap<int64_t, UOPzk2Compiler::ResultItem>{},
                                            CompileConstants{{"V_th", -50.0}});
  // The missing constant is noticed when the tail is built, after the equations. Their 10
  // statements are already in the result list, but the compiler must not count as compiled.
  EXPECT_EQ(error_text<KeyError>([&] { c->compile(); }), "d");
  EXPECT_FALSE(c->_compiled);
  EXPECT_EQ(c->uopzk2_results.size(), 10u);

  auto none = std::make_shared<UOPzk2Compiler>(tail_funcs({"V_d"}), TextMap{}, nullptr,
                                               InsertionMap<int64_t, UOPzk2Compiler::ResultItem>{}, std::nullopt);
  EXPECT_EQ(error_text<TypeError>([&] { none->compile(); }), "'NoneType' object is not subscriptable");

  // Returning V1 is enough to select the paired tail. With no V2 among the results it has nothing
  // to copy for the second value, and the message must point to it.
  auto paired = compiler({{"V1", fn({"V1", "V2"}, op("%r", "add", "%arg0, %arg1"))}});
  paired->constants = CompileConstants{{"V_th", -50.0}};
  EXPECT_NE(error_text<ValueError>([&] { paired->compile(); }).find("D_V2"), std::string::npos);
}

TEST(Zk2Tails, PairedTailCopiesBothValues) {
  // V1 and V2 live in R2 and R3; the tail leaves V_th - V1 in R0 and V_th - V2 in R1.
  auto regs = std::make_shared<RegisterCollection>();
  regs->at(int64_t{2})->update({{"alias", std::string("V1")}, {"used_by", UserSet{-2}}});
  regs->at(int64_t{3})->update({{"alias", std::string("V2")}, {"used_by", UserSet{-2}}});
  auto c = compiler({{"V1", fn({"V1", "V2"}, op("%r", "add", "%arg0, %arg1"))},
                     {"V2", fn({"V2", "V1"}, op("%r", "subtract", "%arg0, %arg1"))}},
                    regs);
  c->constants = CompileConstants{{"V_th", -50.0}};
  const auto& out = c->compile();
  EXPECT_EQ(out.size(), 10u + 11u);
  auto in = run(out, {c.get()}, {{"V1", -60.0f}, {"V2", -55.0f}});
  // Both equations write registers of their own and the tail copies them only at the end, so V2's
  // equation still reads the old V1: -55 + 60 = 5. Had V1 been overwritten first, it would be -55
  // + 115 = 60. The distances are -50 + 115 = 65 and -50 - 5 = -55.
  EXPECT_EQ(in.R[2], -115.0f);
  EXPECT_EQ(in.R[3], 5.0f);
  EXPECT_EQ(in.R[0], -50.0f + 115.0f);
  EXPECT_EQ(in.R[1], -55.0f);
}

// --- compile_all ------------------------------------------------------------------------------

TEST(Zk2CompileAll, InputCurrentsFirstThenTheMembrane) {
  // I = g * (E - V) with E = 2.0; V_d = V + I * 0.5.
  FuncDict funcs{
      {"V_d", fn({"V", "I"}, cst("%h", "0.5") + op("%0", "multiply", "%arg1, %h") + op("%r", "add", "%arg0, %0"))},
      {"I", fn({"V", "g"}, cst("%e", "2.0") + op("%0", "subtract", "%e, %arg0") + op("%r", "multiply", "%arg1, %0"))},
      {"i_lower", fn({"V"}, op("%r", "add", "%arg0, %arg0"))},
  };
  auto all = UOPzk2Compiler::compile_all(funcs, CompileConstants{{"V_th", -50.0}}, TextMap{{"V", "R3"}});
  ASSERT_TRUE(all.i_compiler);
  EXPECT_EQ(all.i_compiler->return_names().items().size(), 1u);
  EXPECT_EQ(all.v_compiler->return_names().items().size(), 2u);
  std::vector<UOPzk2Ptr> joined = all.i_compiler->uopzk2_results;
  joined.insert(joined.end(), all.v_compiler->uopzk2_results.begin(), all.v_compiler->uopzk2_results.end());
  EXPECT_EQ(all.statements, joined);
  // The predefined register came over from the input-current compiler too.
  EXPECT_TRUE(all.v_compiler->regs->at(int64_t{3})->used_by.count(-3));
  EXPECT_TRUE(all.v_compiler->regs->at(int64_t{3})->used_by.count(-2));
  EXPECT_EQ(all.v_compiler->func_args()[0]->name, "R3");
  // No value is loaded for I. The second compiler has to find it in the register where the first
  // left it: 0.25 * 62 = 15.5, which makes V_d -60 + 7.75 = -52.25.
  auto in = run(all.statements, {all.i_compiler.get(), all.v_compiler.get()},
                {{"V", -60.0f}, {"g", 0.25f}});
  const float current = 0.25f * (2.0f + 60.0f);
  EXPECT_FLOAT_EQ(returned(in, *all.i_compiler, "I"), current);
  EXPECT_FLOAT_EQ(returned(in, *all.v_compiler, "i_lower"), -120.0f);
  // The threshold tail copied V_d into V, the predefined register R3.
  EXPECT_FLOAT_EQ(in.R[3], -60.0f + current * 0.5f);

  // With no equation for I, V_d takes it as an ordinary argument and there is no first compiler.
  // In the opposite case below, the second compiler still exists but has emitted nothing.
  auto none = UOPzk2Compiler::compile_all({funcs[0]}, CompileConstants{{"V_th", -50.0}});
  EXPECT_FALSE(none.i_compiler);
  EXPECT_EQ(none.statements, none.v_compiler->uopzk2_results);

  auto only = UOPzk2Compiler::compile_all({funcs[1]});
  EXPECT_TRUE(only.v_compiler->uopzk2_results.empty());
  EXPECT_EQ(only.statements, only.i_compiler->uopzk2_results);

  EXPECT_EQ(error_text<KeyError>([&] { UOPzk2Compiler::compile_all(funcs, {}, TextMap{{"V", "R99"}}); }),
            "找不到寄存器 key = 'R99'.");
}

// --- the neuron models -----------------------------------------------------------------------

std::vector<fs::path> model_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kModels))
    if (e.path().extension() == ".json") out.push_back(e.path());
  // Directory order is unspecified; sorting makes the models run in the same order everywhere.
  std::sort(out.begin(), out.end());
  return out;
}

// The input current in a register of its own, as the program generators keep it, for
// the models that have one.
TextMap predefined(const Json& model) {
  for (const Json& f : model.at("functions")) {
    const auto args = f.at("args").get<std::vector<std::string>>();
    if (f.at("key") == "I" || std::find(args.begin(), args.end(), "I") != args.end()) return {{"I", "R9"}};
  }
  return {};
}

TEST(Zk2Models, CompiledStatementsStepLikeJax) {
  const auto files = model_files();
  // Without this check an empty or misplaced model directory would let the loop pass without
  // testing anything.
  ASSERT_GE(files.size(), 10u);
  for (const fs::path& file : files) {
    const Json model = load_model(file);
    auto all = UOPzk2Compiler::compile_all(model_funcs(model), std::nullopt, predefined(model));
    std::vector<UOPzk2Compiler*> compilers;
    if (all.i_compiler) compilers.push_back(all.i_compiler.get());
    compilers.push_back(all.v_compiler.get());
    for (const Json& tc : model.at("cases")) {
      std::map<std::string, float> state;
      // The tolerance is 64 * 2^-23, about 7.6e-6, times the largest magnitude among the inputs
      // and the wanted value. Starting at 1 keeps it from shrinking to almost nothing for small
      // states; a state with V = -65 allows about 5e-4.
      float scale = 1.0f;
      for (const auto& [k, v] : tc.at("in").items()) {
        state[k] = v.get<float>();
        scale = std::max(scale, std::fabs(state[k]));
      }
      Zk2Interpreter in = run(all.statements, compilers, state);
      for (const auto& [name, want] : tc.at("out").items()) {
        // The chip and JAX round each operation apart (a reciprocal product for a
        // division, their own exp): a few ulps of the state's scale.
        const float tolerance = 64.0f * std::ldexp(1.0f, -23) * std::max(scale, std::fabs(want.get<float>()));
        // Currents are returned by the first compiler if there is one. Asking the other compiler
        // would raise an error, since it does not know the name.
        UOPzk2Compiler* owner = name.starts_with("I") && all.i_compiler ? all.i_compiler.get() : all.v_compiler.get();
        const float got = returned(in, *owner, name);
        EXPECT_NEAR(got, want.get<float>(), tolerance) << file.stem() << " " << name << " from " << tc.at("in").dump();
      }
    }
  }
}

// Every virtual register went to a register free at allocation, and values sharing a
// register never overlap in their live ranges.
TEST(Zk2Models, RegisterAssignmentsAreValid) {
  for (const fs::path& file : model_files()) {
    const Json model = load_model(file);
    auto [inputs, others] = split_input_current(model_funcs(model));
    std::vector<std::shared_ptr<UOPzk2Compiler>> compilers;
    if (!inputs.empty()) compilers.push_back(compiler(inputs));
    compilers.push_back(compiler(others));
    const TextMap fixed = predefined(model);
    std::vector<RegPtr> used;
    for (const auto& c : compilers) {
      // Goes through the compilation steps one by one, to look at the registers just before and
      // just after merge_regs. Carried and predefined registers are marked first, and returns are
      // bound and unused arguments released before allocation, so that it sees the right set of
      // free registers.
      c->take_over(used);
      c->mark_predefined(fixed);
      c->update_stablehlo_statements();
      c->bind_returns(fixed);
      c->release_unused_args();
      struct Placed {
        int64_t id, first, last;
      };
      // One entry per virtual register (a removed statement shares its operand's).
      std::vector<Placed> placed;
      std::set<const Registerzk2*> seen;
      // Only values still in virtual registers are recorded, with the live range they have now.
      // Constants and returns already bound to a predefined register need no placement. The range
      // must be read here, because after merging a register carries the users of all the values
      // that share it.
      for (const auto& [id, item] : c->stmt_results.items())
        if (auto* r = std::get_if<RegPtr>(&item); r && (*r)->index >= 1024 && seen.insert(r->get()).second)
          placed.push_back({id, (*r)->first(), (*r)->last()});
      // A snapshot of the real registers in use before allocation. None of the virtual ones may be
      // placed on them, even where an argument is no longer read.
      std::set<int64_t> busy;
      for (const RegPtr& r : c->regs->used_regs()) busy.insert(r->index);
      c->merge_regs();
      c->name_results();
      EXPECT_TRUE(c->regs->dummy_regs().empty()) << file.stem();
      for (size_t a = 0; a < placed.size(); ++a) {
        const int64_t ra = reg_of(c->get_result_reg(placed[a].id))->index;
        EXPECT_LT(ra, 16) << file.stem();
        EXPECT_FALSE(busy.count(ra)) << file.stem() << " statement " << placed[a].id << " on R" << ra;
        for (size_t b = a + 1; b < placed.size(); ++b) {
          if (reg_of(c->get_result_reg(placed[b].id))->index != ra) continue;
          // Ranges may meet at one statement but not overlap: a value last read at statement 3 can
          // share with one first written at 3, because operands are read before the result is
          // stored.
          const bool apart = placed[a].last <= placed[b].first || placed[b].last <= placed[a].first;
          EXPECT_TRUE(apart) << file.stem() << ": statements " << placed[a].id << " and " << placed[b].id
                             << " share R" << ra;
        }
      }
      // Hands the registers still in use to the next compiler, which must keep clear of them or
      // reuse them by name.
      used = c->regs->used_regs();
    }
  }
}

}  // namespace
