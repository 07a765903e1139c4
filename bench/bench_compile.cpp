// Compile time of every neuron model the kit ships, from StableHLO text to the zk2
// statement list (JAX lowering excluded: the texts are the test fixtures, lowered once).
//
// Per model, side by side in one run:
//   Parse/<model>    the front end alone: texts read and merged into one program;
//   Compile/<model>  the whole compile_all: parsing, rewriting, allocation, emission.
// The counters give the statements emitted and, on Compile, the parse share of the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"

namespace fs = std::filesystem;
using vexakit::FuncDict;
using vexakit::LoweredFunc;
using vexakit::StableHLOProgram;
using vexakit::zk2::UOPzk2Compiler;

namespace {

const fs::path kModels = fs::path(VEXAKIT_TEST_DATA) / "zk2_models";

std::map<std::string, FuncDict>& models() {
  static std::map<std::string, FuncDict> all = [] {
    std::map<std::string, FuncDict> out;
    for (const auto& e : fs::directory_iterator(kModels)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      const auto model = nlohmann::ordered_json::parse(in);
      FuncDict funcs;
      for (const auto& f : model.at("functions"))
        funcs.push_back({f.at("key").get<std::string>(),
                         LoweredFunc{f.at("name").get<std::string>(), f.at("args").get<std::vector<std::string>>(),
                                     f.at("stablehlo").get<std::string>()}});
      out.emplace(e.path().stem().string(), std::move(funcs));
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
  const FuncDict& funcs = models().at(name);
  auto [inputs, others] = vexakit::split_input_current(funcs);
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
  const FuncDict& funcs = models().at(name);
  size_t statements = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = UOPzk2Compiler::compile_all(funcs);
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
  for (const auto& [name, funcs] : models()) {
    benchmark::RegisterBenchmark(("Parse/" + name).c_str(), parse, name)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Compile/" + name).c_str(), compile, name)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
