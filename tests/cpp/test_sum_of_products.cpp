// Models whose update sums many products, all live at once before the sum: the zk2 and
// zk1 programs compiled from them, run on float32 registers, give what JAX computes,
// and the model with more values live at once than registers is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/SNNCompiler/snn_compiler_zk1/flow/zk1_translator.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"
#include "vexakit/support/errors.hpp"
#include "zk1_interpreter.hpp"
#include "zk2_interpreter.hpp"

using namespace vexakit;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const fs::path kDir = fs::path(VEXAKIT_TEST_DATA) / "sum_products";

struct Model {
  std::string name;
  FuncDict funcs;
  Json cases;
};

std::vector<Model> models() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kDir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Model> out;
  for (const fs::path& p : files) {
    std::ifstream in(p);
    const Json j = Json::parse(in);
    Model m{j.at("model").get<std::string>(), {}, j.at("cases")};
    for (const Json& f : j.at("functions"))
      m.funcs.push_back({f.at("key").get<std::string>(),
                         LoweredFunc{f.at("name").get<std::string>(), f.at("args").get<std::vector<std::string>>(),
                                     f.at("stablehlo").get<std::string>()}});
    out.push_back(std::move(m));
  }
  return out;
}

// The one model that needs more registers than a chip has: thirteen products, each
// with two shifted operands, beside V, u and I.
bool fits(const Model& m) { return m.name != "products13_u"; }

void put(zk2::Zk2Interpreter& in, int64_t r, float v) { in.R[static_cast<size_t>(r)] = v; }
float take(const zk2::Zk2Interpreter& in, int64_t r) { return in.R[static_cast<size_t>(r)]; }
void put(zk1::Zk1Interpreter& in, int64_t r, float v) { in.set(static_cast<int>(r), v); }
float take(const zk1::Zk1Interpreter& in, int64_t r) { return in.get(static_cast<int>(r)); }

// Runs one chip's program on every case, the state loaded into the argument registers,
// and compares each returned value with JAX's.
template <class Interpreter, class Compiled>
void check_cases(const Model& m, const std::string& chip, const Compiled& all) {
  auto& c = *all.v_compiler;
  using RegPtr = typename std::remove_reference_t<decltype(c)>::RegPtr;
  for (const Json& tc : m.cases) {
    Interpreter in;
    float scale = 1.0f;
    for (const auto& r : c.func_args()) {
      const float v = tc.at("in").at(*r->as_arg).template get<float>();
      put(in, r->index, v);
      scale = std::max(scale, std::fabs(v));
    }
    in.run(all.statements);
    for (const auto& [name, want] : tc.at("out").items()) {
      const auto item = c.get_return_reg(name);
      const RegPtr* reg = std::get_if<RegPtr>(&item);
      ASSERT_NE(reg, nullptr) << m.name << " " << name;
      // Both round every operation to float32 in the same order; the products and their
      // sum reach a few hundred times the square of the state's scale.
      const float tolerance = 256.0f * std::ldexp(1.0f, -23) * scale * scale;
      EXPECT_NEAR(take(in, (*reg)->index), want.template get<float>(), tolerance)
          << chip << " " << m.name << " " << name << " from " << tc.at("in").dump();
    }
  }
}

TEST(SumOfProducts, ProgramsComputeTheirEquations) {
  const auto all = models();
  ASSERT_EQ(all.size(), 12u);
  for (const Model& m : all) {
    if (!fits(m)) continue;
    check_cases<zk2::Zk2Interpreter>(m, "zk2", zk2::UOPzk2Compiler::compile_all(m.funcs));
    check_cases<zk1::Zk1Interpreter>(m, "zk1", zk1::UOPzk1Compiler::compile_all(m.funcs, CompileConstants{}));
  }
}

TEST(SumOfProducts, TooManyLiveValuesAreRefused) {
  for (const Model& m : models()) {
    if (fits(m)) continue;
    try {
      zk2::UOPzk2Compiler::compile_all(m.funcs);
      ADD_FAILURE() << "zk2 compiled " << m.name;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "求解失败: INFEASIBLE. The equations keep 14 values live at once, "
                              "and 13 registers are free for them.");
    }
    try {
      zk1::UOPzk1Compiler::compile_all(m.funcs, CompileConstants{});
      ADD_FAILURE() << "zk1 compiled " << m.name;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "求解失败: INFEASIBLE. The equations keep 14 values live at once, "
                              "and 13 registers are free for them.");
    }
  }
}

}  // namespace
