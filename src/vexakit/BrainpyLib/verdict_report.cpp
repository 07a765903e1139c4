#include "vexakit/BrainpyLib/verdict_report.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::verdict {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string shape_text(int64_t n) { return "(" + std::to_string(n) + ",)"; }

// Advances `i` to the next nonzero position of `row` (or its end).
int64_t next_spike(const Row<int32_t>& row, int64_t i) {
  while (i < row.size && row.data[i] == 0) ++i;
  return i;
}

// The absolute difference of position i, in single precision.
float difference(const Row<float>& hw, const Row<float>& sw, int64_t i) {
  return std::fabs(hw.at(i) - sw.at(i));
}

// Eight values at a time in AVX2's registers (loaded unaligned): a loop of unknown length
// is otherwise left scalar, and a largest real is no reduction the compiler may reorder
// (NaN). Wider vectors than the machine's are split by the compiler, which then makes a
// selection or a widening of them one element at a time.
using Floats = float __attribute__((vector_size(32), aligned(4), may_alias));
using Ints = int32_t __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int64_t kLanes = 8;

// Sums of int32 lanes without widening them: each value's high half (signed) and low half
// (unsigned) summed apart, exact while a lane adds at most 2^15 values (kSumBlock a sum).
struct LaneSums {
  Ints high{}, low{};
  // By reference and inlined: a vector passed by value to a function built without AVX is
  // an ABI some compilers refuse in the clones' default form.
  [[gnu::always_inline]] void add(const Ints& v) {
    high += v >> 16;
    low += v & 0xFFFF;
  }
  int64_t total() const {
    int64_t t = 0;
    for (int j = 0; j < kLanes; ++j) t += int64_t{high[j]} * 65536 + low[j];
    return t;
  }
};
constexpr int64_t kSumBlock = kLanes << 15;

__attribute__((target_clones("avx512f", "avx2", "default")))
int64_t sum(const int32_t* data, int64_t n) {
  int64_t rest = 0, i = 0;
  while (i + kLanes <= n) {
    LaneSums sums;
    for (const int64_t end = std::min(n, i + kSumBlock); i + kLanes <= end; i += kLanes)
      sums.add(*reinterpret_cast<const Ints*>(data + i));
    rest += sums.total();
  }
  for (; i < n; ++i) rest += data[i];
  return rest;
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
SpikeTally tally_spikes(const int32_t* hw, const int32_t* sw, int64_t n) {
  SpikeTally t;
  Ints zeros{}, differ{}, least{};
  int64_t i = 0;
  while (i + kLanes <= n) {
    LaneSums hs, ss;
    // `differ` counts -1 a lane per position that differs: at most 2^15 a block too.
    for (const int64_t end = std::min(n, i + kSumBlock); i + kLanes <= end; i += kLanes) {
      const Ints h = *reinterpret_cast<const Ints*>(hw + i);
      const Ints s = *reinterpret_cast<const Ints*>(sw + i);
      hs.add(h);
      ss.add(s);
      zeros |= (h == 0) ^ (s == 0);
      differ += h != s;
      least |= (h == INT32_MIN) | (s == INT32_MIN);
    }
    t.hw += hs.total();
    t.sw += ss.total();
    for (int j = 0; j < kLanes; ++j) t.differ -= differ[j];
    differ = Ints{};
  }
  for (; i < n; ++i) {
    t.hw += hw[i];
    t.sw += sw[i];
    t.zeros_differ |= (hw[i] == 0) != (sw[i] == 0);
    t.differ += hw[i] != sw[i];
    t.least |= hw[i] == INT32_MIN || sw[i] == INT32_MIN;
  }
  for (int j = 0; j < kLanes; ++j) {
    t.zeros_differ |= zeros[j] != 0;
    t.least |= least[j] != 0;
  }
  return t;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
DifferenceTally tally_differences(const float* hw, const float* sw, int64_t n, float bound) {
  DifferenceTally t;
  Floats largest{};
  Ints nan{}, beyond{};
  int64_t i = 0;
  while (i + kLanes <= n) {
    for (const int64_t end = std::min(n, i + kSumBlock); i + kLanes <= end; i += kLanes) {
      const Floats d0 = *reinterpret_cast<const Floats*>(hw + i) -
                        *reinterpret_cast<const Floats*>(sw + i);
      const Ints bits = reinterpret_cast<const Ints&>(d0) & 0x7FFFFFFF;  // |d|
      const Floats d = reinterpret_cast<const Floats&>(bits);
      nan |= d != d;
      largest = d > largest ? d : largest;
      beyond += d > bound;  // -1 a lane where it exceeds
    }
    for (int j = 0; j < kLanes; ++j) t.beyond -= beyond[j];
    beyond = Ints{};
  }
  for (; i < n; ++i) {
    const float d = std::fabs(hw[i] - sw[i]);
    t.nan |= d != d;
    t.largest = d > t.largest ? d : t.largest;
    t.beyond += d > bound;
  }
  for (int j = 0; j < kLanes; ++j) {
    t.nan |= nan[j] != 0;
    t.largest = largest[j] > t.largest ? largest[j] : t.largest;
  }
  return t;
}

namespace {

}  // namespace

int available_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void on_two_threads(bool threaded, const std::function<void()>& work) {
  std::optional<std::jthread> helper;  // joined however this function is left
  if (threaded) {
    try {
      helper.emplace(work);
    } catch (const std::system_error&) {
      // No second thread to be had: this one does all the work.
    }
  }
  work();
}

int64_t paired_length(int64_t hw, int64_t sw) {
  if (hw == sw || sw == 1) return hw;
  if (hw == 1) return sw;
  throw ValueError("operands could not be broadcast together with shapes " + shape_text(hw) +
                   " " + shape_text(sw) + " ");
}

SpikeComparison compare_spikes(Row<int32_t> hw, Row<int32_t> sw) {
  SpikeComparison c;
  if (hw.size == sw.size) {
    // Rows of one length: the same neurons spike where every position is zero on both
    // sides or on neither.
    const SpikeTally t = tally_spikes(hw.data, sw.data, hw.size);
    c.hw_count = t.hw;
    c.sw_count = t.sw;
    c.same_neurons = !t.zeros_differ;
    return c;
  }
  c.hw_count = sum(hw.data, hw.size);
  c.sw_count = sum(sw.data, sw.size);
  // The nonzero positions of each row, walked side by side.
  int64_t a = next_spike(hw, 0), b = next_spike(sw, 0);
  while (a < hw.size && b < sw.size && a == b) {
    a = next_spike(hw, a + 1);
    b = next_spike(sw, b + 1);
  }
  c.same_neurons = a == hw.size && b == sw.size;
  return c;
}

std::vector<int64_t> spike_mismatches(Row<int32_t> hw, Row<int32_t> sw) {
  const int64_t n = paired_length(hw.size, sw.size);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i)
    if (hw.at(i) != sw.at(i)) out.push_back(i);
  return out;
}

Tolerance::Tolerance(double max_diff) : max_(max_diff) {
  if (!std::isfinite(max_diff) || max_diff < 0)
    throw ValueError("max_diff must be a finite number of 0 or more, not " + py_repr(max_diff) +
                     ": the tolerance of the V and accumulator comparisons");
}

float Tolerance::bound() const {
  // The float nearest max_diff, one step down where it lies above it; past float's range,
  // the largest finite float (only an infinite difference exceeds it).
  float b = static_cast<float>(max_);
  if (static_cast<double>(b) > max_) b = std::nextafter(b, -std::numeric_limits<float>::infinity());
  return b;
}

std::optional<ValueComparison> larger_difference(Row<float> hw, Row<float> sw, float than) {
  // The largest difference and whether any is NaN in one pass, then the first place of
  // the one found (the first NaN where there is one).
  const auto [largest, nan, _] = tally_differences(hw.data, sw.data, hw.size,
                                                   std::numeric_limits<float>::infinity());
  if (!nan && !(largest > than)) return std::nullopt;
  int64_t at = 0;
  if (nan) {
    while (!std::isnan(difference(hw, sw, at))) ++at;
  } else {
    while (difference(hw, sw, at) != largest) ++at;
  }
  ValueComparison c;
  c.largest = difference(hw, sw, at);
  c.at = at;
  return c;
}

ValueComparison compare_values(Row<float> hw, Row<float> sw, const Tolerance& tolerance) {
  const int64_t n = paired_length(hw.size, sw.size);
  if (n == 0)
    throw ValueError("zero-size array to reduction operation maximum which has no identity");
  ValueComparison c;
  if (hw.size == sw.size) {
    c = *larger_difference(hw, sw, -1.0f);  // a difference is 0 or more, or NaN
  } else {
    c.largest = difference(hw, sw, 0);
    for (int64_t i = 0; i < n && !std::isnan(c.largest); ++i) {
      const float d = difference(hw, sw, i);
      if (std::isnan(d) || d > c.largest) {
        c.largest = d;
        c.at = i;
      }
    }
  }
  c.failed = std::isnan(c.largest) || tolerance.exceeded_by(c.largest);
  return c;
}

std::vector<int64_t> values_beyond(Row<float> hw, Row<float> sw, const Tolerance& tolerance) {
  const int64_t n = paired_length(hw.size, sw.size);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i)
    if (tolerance.exceeded_by(difference(hw, sw, i))) out.push_back(i);
  return out;
}

std::string step_prefix(int64_t step) { return "iStep = " + std::to_string(step) + ", "; }

std::string spike_text(const SpikeComparison& c) {
  return std::string("s_comp = ") + (c.same_neurons ? "True" : "False") +
         ", hw_count = " + std::to_string(c.hw_count) + ", sw_count = " + std::to_string(c.sw_count);
}

std::string largest_text(std::string_view name, const ValueComparison& c) {
  return std::string(name) + " = " + py_str_float32(c.largest) + ", ii=" + std::to_string(c.at);
}

std::string mismatch_banner(std::string_view label) {
  return std::string(kRed) + std::string(34, '-') + std::string(label) + std::string(53, '-') +
         std::string(kReset);
}

void TileCounts::add(int64_t tile, int64_t count) {
  if (count == 0) return;
  total += count;
  if (!tiles.empty() && tiles.back().first == tile)
    tiles.back().second += count;
  else
    tiles.emplace_back(tile, count);
}

void TileCounts::append(const TileCounts& later) {
  for (const auto& [tile, count] : later.tiles) add(tile, count);
}

TileCounts count_per_tile(std::span<const int64_t> neurons, int64_t neurons_per_tile) {
  if (neurons_per_tile < 1) throw ValueError("neurons per tile must be 1 or more");
  // Keys in order of first appearance, as a Python dict keeps them.
  TileCounts counts;
  std::map<int64_t, size_t> where;
  for (int64_t neuron : neurons) {
    const int64_t tile = neuron / neurons_per_tile;  // positions are never negative
    auto [it, fresh] = where.try_emplace(tile, counts.tiles.size());
    if (fresh) counts.tiles.emplace_back(tile, 0);
    ++counts.tiles[it->second].second;
  }
  counts.total = static_cast<int64_t>(neurons.size());
  return counts;
}

std::string tile_counts(const TileCounts& counts) {
  std::string text = "{";
  for (size_t k = 0; k < counts.tiles.size(); ++k) {
    if (k) text += ", ";
    text += py_quote("iTile" + std::to_string(counts.tiles[k].first)) + ": " +
            std::to_string(counts.tiles[k].second);
  }
  return text + "}";
}

std::string tile_counts(std::span<const int64_t> neurons, int64_t neurons_per_tile) {
  return tile_counts(count_per_tile(neurons, neurons_per_tile));
}

std::string mismatch_count_line(std::string_view quantity, const TileCounts& counts) {
  const std::string q(quantity);
  return std::string(kRed) + " iNeoron_" + q + "Diff_len = " + shape_text(counts.total) +
         ",npu_check_" + q + " = " + tile_counts(counts) + std::string(kReset);
}

std::string mismatch_count_line(std::string_view quantity, std::span<const int64_t> neurons,
                                int64_t neurons_per_tile) {
  return mismatch_count_line(quantity, count_per_tile(neurons, neurons_per_tile));
}

void report_mismatch(std::string_view label, std::string_view quantity,
                     const TileCounts& counts) {
  out::println(mismatch_banner(label));
  out::println(mismatch_count_line(quantity, counts));
}

void report_mismatch(std::string_view label, std::string_view quantity,
                     std::span<const int64_t> neurons, int64_t neurons_per_tile) {
  report_mismatch(label, quantity, count_per_tile(neurons, neurons_per_tile));
}

}  // namespace vexakit::verdict
