// How zk1 and zk2 read written operands (one reading, in the compiler layer): the cases
// where the two targets' readings used to differ, each through both targets' arithmetic
// normalisation, and the members only zk1's operands hold.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/math_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/arith_stmt.hpp"

using namespace vexakit;

namespace {

// What a target's normalisation makes of a = R1 (or what `a` says), op, b: the first
// source as "R<n>" or its immediate's pattern, or the error's text.
template <class Stmt, class RegPtr, class Group>
std::string first_of(const Group& a, const std::string& op, const Group& b) {
  try {
    const auto n = Stmt::preprocess_expr(a, op, b, "x");
    std::variant<std::monostate, RegPtr, IEEE754Ptr> first;
    std::visit([&](const auto& s) { first = s; }, n.first);
    if (auto* imm = std::get_if<IEEE754Ptr>(&first)) return "imm " + std::to_string((*imm)->pattern());
    return "R" + std::to_string(std::get<RegPtr>(first)->index);
  } catch (const std::exception& e) {
    return e.what();
  }
}

constexpr auto zk1_first = first_of<zk1::MATH_STMT, zk1::RegPtr, zk1::OperandGroup>;
constexpr auto zk2_first = first_of<zk2::ARITH_STMT, zk2::RegPtr, zk2::OperandGroup>;

}  // namespace

TEST(Operands, BothTargetsNormaliseAlike) {
  auto regs1 = std::make_shared<zk1::RegisterCollection>();
  auto regs2 = std::make_shared<zk2::RegisterCollection>();
  // Each written form once per target: a is R1, b as written (an integer or a real value,
  // its sign, or itself in parentheses).
  struct Case {
    std::string op;
    bool b_minus;
    std::variant<int, double> b_value;
    bool nested;
    std::string zk1, zk2;
  } cases[] = {
      // "swap-" negates an integer: a negative raw pattern is refused on both targets.
      {"-", false, 3, false, "value = -3 不是正数", "value = -3 不是正数"},
      // "swap+" drops the written sign: the pattern of 3.
      {"-", true, 3, false, "imm 3", "imm 3"},
      // A real written as the value (no immediate yet): negated, then no source kind.
      {"-", false, 2.5, false, "不支持的 MATH_STMT 操作 expr = 'x', a = [-2.5]",
       "不支持的 ARITH_STMT 操作 expr = 'x', a = [-2.5]"},
      // A nested group under "swap": named in the error as the list it is.
      {"+", false, 2.5, true, "不支持的 MATH_STMT 操作 expr = 'x', a = [[2.5]]",
       "不支持的 ARITH_STMT 操作 expr = 'x', a = [[2.5]]"},
  };
  for (const auto& c : cases) {
    auto b_of = [&](auto group_tag) {
      using Group = decltype(group_tag);
      using Item = typename Group::value_type;
      Group b(1);
      if (auto* i = std::get_if<int>(&c.b_value)) b[0].v = PyInt{*i};
      else b[0].v = std::get<double>(c.b_value);
      if (c.nested) b = Group{Item{b}};
      if (c.b_minus) b.insert(b.begin(), Item{std::string("-")});
      return b;
    };
    const auto b1 = b_of(zk1::OperandGroup{});
    const auto b2 = b_of(zk2::OperandGroup{});
    EXPECT_EQ(zk1_first(zk1::OperandGroup{{regs1->at(1)}}, c.op, b1), c.zk1)
        << zk1::group_repr(b1);
    EXPECT_EQ(zk2_first(zk2::OperandGroup{{regs2->regs.at(1)}}, c.op, b2), c.zk2)
        << zk2::group_repr(b2);
  }
  // An operand with no item: no sign to read, on either target.
  EXPECT_EQ(error_text<IndexError>([] { zk1::MATH_STMT::pattern_key({}, "+", {}); }), "list index out of range");
  EXPECT_EQ(error_text<IndexError>([] { zk2::ARITH_STMT::pattern_key({}, "+", {}); }), "list index out of range");
}

TEST(Operands, Zk1MembersCountAsTheirValue) {
  auto regs = std::make_shared<zk1::RegisterCollection>();
  const zk1::OperandItem jump{zk1::kUopJump}, minus{std::string("-")}, r1{regs->at(1)}, r4{regs->at(4)};
  // As the first operand: the member's value as a raw pattern; signed, refused.
  EXPECT_EQ(zk1_first(zk1::OperandGroup{jump}, "+", zk1::OperandGroup{r4}), "imm 2");
  EXPECT_EQ(zk1_first(zk1::OperandGroup{minus, jump}, "+", zk1::OperandGroup{r4}),
            "value = -2 不是正数");
  // Second under "swap-" and "swap+", and nested in the error text.
  EXPECT_EQ(zk1_first(zk1::OperandGroup{r1}, "-", zk1::OperandGroup{jump}),
            "value = -2 不是正数");
  EXPECT_EQ(zk1_first(zk1::OperandGroup{r1}, "-", zk1::OperandGroup{minus, jump}), "imm 2");
  EXPECT_EQ(zk1_first(zk1::OperandGroup{r1}, "+",
                                     zk1::OperandGroup{zk1::OperandItem{zk1::OperandGroup{jump}}}),
            "不支持的 MATH_STMT 操作 expr = 'x', a = [[<CTRL_PULSE.UOP_JUMP: 2>]]");
  // A member written as an operand's value is the binary32 of its value.
  zk1::OperandGroup written{minus, jump};
  zk1::number_to_immediate(written);
  EXPECT_EQ(std::get<IEEE754Ptr>(written.back().v)->pattern(), 0x40000000u);
  EXPECT_EQ(std::get<PyInt>(operands::negation(jump).v), -2);
}

TEST(Operands, ArrangeRefusesAnUnknownAction) {
  const zk2::OperandGroup a{zk2::OperandItem{PyInt{1}}}, b{zk2::OperandItem{PyInt{2}}};
  EXPECT_EQ(error_text<NotImplementedError>([&] { operands::arrange("twist", a, b, "ARITH_STMT"); }),
            "不支持的 ARITH_STMT 预处理操作 action = 'twist'");
  const zk1::OperandGroup a1{zk1::OperandItem{PyInt{1}}}, b1{zk1::OperandItem{PyInt{2}}};
  EXPECT_EQ(error_text<NotImplementedError>([&] { operands::arrange("todo", a1, b1, "MATH_STMT"); }),
            "不支持的 MATH_STMT 预处理操作 action = 'todo'");
  // A register has no negation.
  auto regs = std::make_shared<zk2::RegisterCollection>();
  EXPECT_THROW(operands::arrange("swap-", a, zk2::OperandGroup{{regs->regs.at(2)}}, "ARITH_STMT"), TypeError);
}
