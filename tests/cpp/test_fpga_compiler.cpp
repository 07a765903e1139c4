// The FPGA compiler from C++: a model compiled from its StableHLO text, the constant
// registers, and the refusals that reach callers without Python.
#include <gtest/gtest.h>

#include <string>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator.hpp"

using namespace vexakit;
using namespace vexakit::fpga;

namespace {

// V - x * 0.25, as JAX lowers it with the integer example arguments.
constexpr const char* kLeak = R"(module @jit_V attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.convert %arg1 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<2.500000e-01> : tensor<f32>
    %1 = stablehlo.multiply %0, %cst : tensor<f32>
    %2 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %3 = stablehlo.subtract %2, %1 : tensor<f32>
    return %3 : tensor<f32>
  }
}
)";

// -(a*b) + (a*b)*V + a**3.0 + b/4.0 + (-a)*(-b) + (V - a) + (-0.0)*a: every handler,
// the negation of a product read again, of arguments and of a constant.
constexpr const char* kMixed = R"(module @jit_V attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.multiply %arg1, %arg2 : tensor<i32>
    %1 = stablehlo.negate %0 : tensor<i32>
    %2 = stablehlo.multiply %0, %arg0 : tensor<i32>
    %3 = stablehlo.add %1, %2 : tensor<i32>
    %4 = stablehlo.convert %arg1 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<3.000000e+00> : tensor<f32>
    %5 = stablehlo.power %4, %cst : tensor<f32>
    %6 = stablehlo.convert %3 : (tensor<i32>) -> tensor<f32>
    %7 = stablehlo.add %6, %5 : tensor<f32>
    %8 = stablehlo.convert %arg2 : (tensor<i32>) -> tensor<f32>
    %cst_0 = stablehlo.constant dense<4.000000e+00> : tensor<f32>
    %9 = stablehlo.divide %8, %cst_0 : tensor<f32>
    %10 = stablehlo.add %7, %9 : tensor<f32>
    %11 = stablehlo.negate %arg1 : tensor<i32>
    %12 = stablehlo.negate %arg2 : tensor<i32>
    %13 = stablehlo.multiply %11, %12 : tensor<i32>
    %14 = stablehlo.convert %13 : (tensor<i32>) -> tensor<f32>
    %15 = stablehlo.add %10, %14 : tensor<f32>
    %16 = stablehlo.subtract %arg0, %arg1 : tensor<i32>
    %17 = stablehlo.convert %16 : (tensor<i32>) -> tensor<f32>
    %18 = stablehlo.add %15, %17 : tensor<f32>
    %cst_1 = stablehlo.constant dense<0.000000e+00> : tensor<f32>
    %19 = stablehlo.negate %cst_1 : tensor<f32>
    %20 = stablehlo.convert %arg1 : (tensor<i32>) -> tensor<f32>
    %21 = stablehlo.multiply %19, %20 : tensor<f32>
    %22 = stablehlo.add %18, %21 : tensor<f32>
    return %22 : tensor<f32>
  }
}
)";

// The argument names bind by position: V is %arg0 and x is %arg1, so the text computes V - 0.25 *
// x. Swapping the two names would compile a different equation without any error here.
FuncDict leak() { return {{"V", LoweredFunc{"V", {"V", "x"}, kLeak}}}; }

// Whole numbers and reals are kept as different types, so tau_ref is written as int64_t and the
// voltages as double. All four entries matter: a set holding V_reset alone is refused with
// KeyError in a later test.
const ModelConstants kConstants{{"V_reset", -68.0}, {"tau_ref", int64_t{2}}, {"V_th", -50.0}, {"V_rest", -65.0}};

}  // namespace

TEST(FpgaCompiler, CompilesAModelIntoOneStream) {
  for (int64_t bits : {3, 4}) {
    CompileAllResult r = UOPCompiler::compile_all(leak(), kConstants, {}, std::nullopt, {{"V", "update"}}, bits);
    ASSERT_EQ(r.i_compiler, nullptr);
    const auto& s = r.statements;
    // The size is unsigned, so s.size() - 4 on a stream of three statements would wrap to a huge
    // index. The ASSERT stops the test before that can happen.
    ASSERT_GT(s.size(), 8u);
    EXPECT_EQ(s[0]->op, Operator::SRAM_LOAD);
    // V_SET, SPIKE, SRAM_SAVE and END are built without trailing NOPs, so a stream that closes
    // with those four has V_SET fourth from the end. Padding added to one of them would move this
    // index.
    EXPECT_EQ(s[s.size() - 4]->op, Operator::V_SET);
    EXPECT_EQ(s[s.size() - 4]->a2, r.v_compiler->regs()->SR(0));
    EXPECT_EQ(s.back()->op, Operator::END);
    for (const UOPPtr& u : s) {
      // The builders leave 3 in every statement, so the 4-bit run passes only if the compiler has
      // widened each one, the NOPs included.
      EXPECT_EQ(u->result_bits, bits);
      // A field may be unset, as a2 is in a SPIKE statement, hence the null check. Virtual
      // registers are numbered from 32, so an index below 32 shows that the register merge reached
      // this field.
      for (const RegPtr& reg : {u->a1, u->a2, u->m1, u->m2, u->s, u->p})
        if (reg) { EXPECT_LT(reg->index, 32); }
      (void)u->word();
    }
    // V - 0.25 x: the product folds into MUL_P and the difference is written into V.
    std::vector<std::string> texts;
    // NOPs and the load and store statements are left out, so the last entry is the last
    // calculation and not the padding after it.
    for (const UOPPtr& u : s)
      if (u->op == Operator::CALCU) texts.push_back(u->text());
    ASSERT_GE(texts.size(), 2u);
    // There is no subtract operation in the expected text: a difference is an addition that reads
    // the negated register, here V_NEG.
    EXPECT_EQ(texts.back(), "CALCU: R0 = V_thresh + V_NEG");
  }
}

TEST(FpgaCompiler, ConstantsAreNeverServedFromTheRefractoryRegister) {
  UOPCompiler c(leak());
  // The value is written straight into the record, with no alias and no user. A search by value
  // alone would find SR1 for the constant 3 and tie the model to a register it does not own.
  c.regs()->SR(1)->value = int64_t{3};
  RegPtr three = c.add_constant_reg(int64_t{3});
  EXPECT_NE(three, c.regs()->SR(1));
  // Constants are matched by number and not by type: the integer 3 and the real 3.0 share one
  // register. Zero goes to ZERO_REG and takes no further register.
  EXPECT_EQ(c.add_constant_reg(3.0), three);
  EXPECT_EQ(c.add_constant_reg(int64_t{0}), c.regs()->ZERO_REG());
}

TEST(FpgaCompiler, MissingConstantsAndUnknownStatementsAreRefused) {
  EXPECT_THROW(UOPCompiler::compile_all(leak(), {{"V_reset", -68.0}}), KeyError);
  UOPCompiler c(leak());
  // The model has only a handful of statements, so 99 is out of range and must raise IndexError.
  EXPECT_THROW(c.cmd_add(99), IndexError);
  RegPtr a = c.regs()->unused_dummy_reg(), b = c.regs()->unused_dummy_reg();
  // The uses 1..2 lie inside 0..3, so both virtual registers are live at the same time and cannot
  // share one real register.
  a->used_by = UserSet{0, 3};
  b->used_by = UserSet{1, 2};
  // With one result register left in the list, the overlap above makes placement impossible.
  c.regs()->valid_result_regs.resize(1);
  try {
    c.merge_regs();
    FAIL() << "placement should fail";
  } catch (const RuntimeError& e) {
    // rfind with position 0 returns 0 only when the message starts with this text. What follows
    // the line break is left open, so details there may change without breaking the test.
    EXPECT_EQ(std::string(e.what()).rfind("求解失败: INFEASIBLE. The equations keep 4 values live "
                                          "at once, and 1 register is free for them.\n",
                                          0),
              0u);
  }
}

TEST(FpgaCompiler, OperandsOfUnknownKindOrWithoutRegisterAreRefused) {
  UOPCompiler c(leak());
  // This is a reference into the compiler's own tree, so the edit takes effect only because it is
  // made before ir_stmts() walks the statements. Operand 0 of statement 0 is %arg1, the input of
  // the first convert.
  auto& first = c.parsed_ir().tree["func_body"]["statements"][0]["operands"][0];
  first = nlohmann::ordered_json{{"type", "window"}, {"value", 3}};
  try {
    c.ir_stmts();
    FAIL() << "operand kind should be refused";
  } catch (const NotImplementedError& e) {
    // The message shows the value as written in the tree: the string is quoted and the number 3 is
    // bare.
    EXPECT_STREQ(e.what(), "暂不支持 opr.type = 'window', opr.value = 3");
  }
  UOPCompiler d(leak());
  // Only the value changes and the operand's type stays, so the kind is accepted and the lookup by
  // argument name is what fails. The model knows V and x, not y.
  d.parsed_ir().tree["func_body"]["statements"][0]["operands"][0]["value"] = "y";
  try {
    d.ir_stmts();
    FAIL() << "an argument without a register should be refused";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "no register is bound to the function argument 'y'");
  }
}

TEST(FpgaCompiler, EveryHandlerLeavesOnlyRealRegisters) {
  for (int64_t bits : {3, 4}) {
    FuncDict mixed{{"V", LoweredFunc{"V", {"V", "a", "b"}, kMixed}}};
    CompileAllResult r = UOPCompiler::compile_all(mixed, kConstants, {}, std::nullopt, {{"V", "update"}}, bits);
    for (const UOPPtr& u : r.statements) {
      for (const RegPtr& reg : {u->a1, u->a2, u->m1, u->m2, u->s, u->p}) {
        if (!reg) continue;
        EXPECT_LT(reg->index, 32) << u->text();
        // The name is optional, so it is tested before it is read. A merged record takes over the
        // name of its real register, so a DUMMY_ prefix would betray one that the merge missed.
        EXPECT_FALSE(reg->name && reg->name->starts_with("DUMMY_")) << u->text();
      }
      (void)u->word();
    }
    // The negation step passes the number 1, which the builder turns into ONE_REG, so that
    // register must count as preloaded in the compiled result.
    EXPECT_TRUE(r.v_compiler->is_preloaded(r.v_compiler->regs()->ONE_REG()));
  }
}
