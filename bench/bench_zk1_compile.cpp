// Compile time of every float32 model of the zk1 program generator, from StableHLO text
// to the zk1 statement list (JAX lowering excluded: the texts are the test fixtures,
// lowered once), with the generator's constants and register map.
//
// Per model, side by side in one run:
//   Parse/<model>    the front end alone: texts read and merged into one program;
//   Compile/<model>  the whole compile_all: parsing, rewriting, placement, emission, tail.
// The counters give the statements emitted and, on Compile, the parse share of the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk1/flow/zk1_translator.hpp"

namespace fs = std::filesystem;
using vexakit::CompileConstants;
using vexakit::FuncDict;
using vexakit::LoweredFunc;
using vexakit::StableHLOProgram;
using vexakit::TextMap;
using vexakit::zk1::UOPzk1Compiler;

namespace {

const fs::path kModels = fs::path(VEXAKIT_TEST_DATA) / "zk1_models";

struct Model {
  FuncDict funcs;
  CompileConstants constants;
  TextMap predefined;
};

std::map<std::string, Model>& models() {
  static std::map<std::string, Model> all = [] {
    std::map<std::string, Model> out;
    for (const auto& e : fs::directory_iterator(kModels)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      const auto j = nlohmann::ordered_json::parse(in);
      Model m;
      for (const auto& f : j.at("functions"))
        m.funcs.push_back({f.at("key").get<std::string>(),
                           LoweredFunc{f.at("name").get<std::string>(), f.at("args").get<std::vector<std::string>>(),
                                       f.at("stablehlo").get<std::string>()}});
      for (const auto& [k, v] : j.at("constants").items()) {
        if (v.is_array()) m.constants.push_back({k, v.get<vexakit::NameList>()});
        else if (v.is_number_integer()) m.constants.push_back({k, vexakit::PyInt{v.get<int64_t>()}});
        else m.constants.push_back({k, v.get<double>()});
      }
      for (const auto& [k, v] : j.at("predefined_regs").items()) m.predefined.push_back({k, v.get<std::string>()});
      out.emplace(e.path().stem().string(), std::move(m));
    }
    return out;
  }();
  return all;
}

std::map<std::string, double>& parse_seconds() {
  static std::map<std::string, double> s;
  return s;
}

void parse(benchmark::State& state, const std::string& name) {
  auto [inputs, others] = vexakit::split_input_current(models().at(name).funcs);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!inputs.empty()) benchmark::DoNotOptimize(StableHLOProgram::load(inputs));
    benchmark::DoNotOptimize(StableHLOProgram::load(others));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  parse_seconds()[name] = total / static_cast<double>(state.iterations());
}

void compile(benchmark::State& state, const std::string& name) {
  const Model& m = models().at(name);
  size_t statements = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = UOPzk1Compiler::compile_all(m.funcs, m.constants, m.predefined);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    statements = result.statements.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["statements"] = static_cast<double>(statements);
  const double per_compile = total / static_cast<double>(state.iterations());
  if (auto it = parse_seconds().find(name); it != parse_seconds().end() && per_compile > 0)
    state.counters["parse_share"] = it->second / per_compile;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, m] : models()) {
    benchmark::RegisterBenchmark(("Parse/" + name).c_str(), parse, name)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Compile/" + name).c_str(), compile, name)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
