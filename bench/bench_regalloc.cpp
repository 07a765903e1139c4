// Register placement on live ranges shaped like compiled neuron equations: expression
// trees emitted in post-order, with shared subexpressions and a few returned values
// that stay live past the last statement. Sizes as the compilers see them (20 to 60
// virtual registers, 16 free registers).
//
// The placement (a bounded search: on a few of the 60-register programs it stops at its
// node limit and logs so) is set beside a greedy left-to-right first fit on the same
// inputs; the closing table prints the time ratio and the sums of both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/common/register_allocation.hpp"

using vexakit::LiveRange;

namespace {

constexpr int kFree = 16;

// One program of about `target` statements. Every statement writes one virtual register.
std::vector<LiveRange> program_ranges(int target, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<int64_t> first, last;
  std::vector<int> roots;

  // Returns the virtual register of the subtree, or -1 for an argument or a constant.
  // A subexpression is mostly shared with a value computed shortly before, now and then
  // with any earlier one (a term that several equations use).
  auto emit = [&](auto&& self, int depth) -> int {
    const int made = static_cast<int>(first.size());
    if (made > 0 && u(rng) < 0.12) {
      if (u(rng) < 0.25) return std::uniform_int_distribution<int>(0, made - 1)(rng);
      const int back = std::geometric_distribution<int>(0.3)(rng);
      return std::max(0, made - 1 - back);
    }
    if (depth == 0 || u(rng) < 0.3) return -1;
    int a = self(self, depth - 1);
    int b = u(rng) < 0.8 ? self(self, depth - 1) : -1;
    int64_t s = static_cast<int64_t>(first.size());
    for (int r : {a, b})
      if (r >= 0) last[r] = std::max(last[r], s);
    first.push_back(s);
    last.push_back(s);
    return static_cast<int>(s);
  };
  while (static_cast<int>(first.size()) < target) {
    int r = emit(emit, 5);
    if (r >= 0 && (roots.empty() || roots.back() != r)) roots.push_back(r);
  }
  const int64_t n = static_cast<int64_t>(first.size());
  for (size_t j = 0; j < roots.size(); ++j) last[roots[j]] = std::max(last[roots[j]], n + int64_t(j));
  std::vector<LiveRange> ranges;
  for (size_t i = 0; i < first.size(); ++i) ranges.push_back({first[i], last[i]});
  return ranges;
}

bool overlap(const LiveRange& a, const LiveRange& b) {
  return !(a.last <= b.first || b.last <= a.first);
}

// Linear-scan baseline: each range, in order of its start, takes the lowest position
// free of conflicts.
int64_t greedy_sum(const std::vector<LiveRange>& ranges) {
  std::vector<int> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return ranges[a].first < ranges[b].first; });
  std::vector<int> pos(ranges.size(), -1);
  int64_t sum = 0;
  for (int i : order) {
    int p = 0;
    for (bool clash = true; clash; ++p) {
      clash = false;
      for (int j : order) {
        if (pos[j] == p && overlap(ranges[i], ranges[j])) clash = true;
      }
      if (!clash) break;
    }
    pos[i] = p;
    sum += p;
  }
  return sum;
}

// Most values live across one point: a program needing more than kFree is skipped.
int most_live(const std::vector<LiveRange>& ranges) {
  int most = 0;
  for (const auto& at : ranges) {
    int across = 0, inside = 0;
    for (const auto& r : ranges) {
      across += r.first <= at.first && at.first < r.last;
      inside += r.first < at.first && at.first < r.last;
    }
    most = std::max({most, across, inside + 1});
  }
  return most;
}

// Sixteen programs of about `size` virtual registers that fit in kFree registers.
std::vector<std::vector<LiveRange>> programs(int size) {
  std::vector<std::vector<LiveRange>> out;
  for (uint32_t seed = 1; out.size() < 16; ++seed) {
    auto ranges = program_ranges(size, seed * 7919u + size);
    if (most_live(ranges) <= kFree) out.push_back(std::move(ranges));
  }
  return out;
}

// One iteration places all sixteen programs of a size, so that every program counts
// alike; "sum" is the mean sum of positions per program.
void BM_Exact(benchmark::State& state) {
  const auto set = programs(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& ranges : set) benchmark::DoNotOptimize(vexakit::place_registers(ranges, kFree));
  }
  int64_t sum = 0;
  for (const auto& ranges : set) sum += vexakit::place_registers(ranges, kFree).cost();
  state.counters["sum"] = double(sum) / set.size();
}

void BM_Greedy(benchmark::State& state) {
  const auto set = programs(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& ranges : set) benchmark::DoNotOptimize(greedy_sum(ranges));
  }
  int64_t sum = 0;
  for (const auto& ranges : set) sum += greedy_sum(ranges);
  state.counters["sum"] = double(sum) / set.size();
}

BENCHMARK(BM_Exact)->Arg(20)->Arg(40)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Greedy)->Arg(20)->Arg(40)->Arg(60)->Unit(benchmark::kMicrosecond);

// Collects the runs so that the two methods can be set side by side at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: often read from logs

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      auto it = run.counters.find("sum");
      rows_[name.substr(slash + 1)][name.substr(0, slash)] = {
          run.GetAdjustedRealTime(), it == run.counters.end() ? 0.0 : double(it->second)};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nvirtual registers | exact/greedy time | exact sum | greedy sum\n");
    for (const auto& [size, cols] : rows_) {
      auto e = cols.find("BM_Exact"), g = cols.find("BM_Greedy");
      if (e == cols.end() || g == cols.end()) continue;
      std::printf("%17s | %17.1f | %9.2f | %10.2f\n", size.c_str(),
                  e->second.first / g->second.first, e->second.second, g->second.second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, std::pair<double, double>>> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
