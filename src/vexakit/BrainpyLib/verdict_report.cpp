#include "vexakit/BrainpyLib/verdict_report.hpp"

#include <cmath>
#include <cstring>
#include <map>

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

// Sixteen values at a time in the widest registers the machine has (loaded unaligned): a loop of unknown
// length is otherwise left scalar, and a largest real is no reduction the compiler may
// reorder (NaN).
using Floats = float __attribute__((vector_size(64), aligned(4), may_alias));
using Ints = int32_t __attribute__((vector_size(64), aligned(4), may_alias));
using Longs = int64_t __attribute__((vector_size(128), aligned(8), may_alias));
constexpr int64_t kLanes = 16;

__attribute__((target_clones("avx512f", "avx2", "default")))
int64_t sum(const int32_t* data, int64_t n) {
  Longs total{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    total += __builtin_convertvector(*reinterpret_cast<const Ints*>(data + i), Longs);
  }
  int64_t rest = 0;
  for (; i < n; ++i) rest += data[i];
  for (int j = 0; j < kLanes; ++j) rest += total[j];
  return rest;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
bool same_zeros(const int32_t* a, const int32_t* b, int64_t n) {
  Ints differ{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    differ |= (*reinterpret_cast<const Ints*>(a + i) == 0) ^
              (*reinterpret_cast<const Ints*>(b + i) == 0);
  }
  bool rest = false;
  for (; i < n; ++i) rest |= (a[i] == 0) != (b[i] == 0);
  for (int j = 0; j < kLanes; ++j) rest |= differ[j] != 0;
  return !rest;
}

// (the largest |hw - sw| that is a number, whether any is NaN) of n paired values.
__attribute__((target_clones("avx512f", "avx2", "default")))
std::pair<float, bool> largest_difference(const float* hw, const float* sw, int64_t n) {
  Floats largest{};
  Ints nan{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Floats d0 = *reinterpret_cast<const Floats*>(hw + i) - *reinterpret_cast<const Floats*>(sw + i);
    const Ints bits = reinterpret_cast<const Ints&>(d0) & 0x7FFFFFFF;  // |d|
    const Floats d = reinterpret_cast<const Floats&>(bits);
    nan |= d != d;
    largest = d > largest ? d : largest;
  }
  float most = 0;
  bool any_nan = false;
  for (; i < n; ++i) {
    const float d = std::fabs(hw[i] - sw[i]);
    any_nan |= d != d;
    most = d > most ? d : most;
  }
  for (int j = 0; j < kLanes; ++j) {
    any_nan |= nan[j] != 0;
    most = largest[j] > most ? largest[j] : most;
  }
  return {most, any_nan};
}

}  // namespace

int64_t paired_length(int64_t hw, int64_t sw) {
  if (hw == sw || sw == 1) return hw;
  if (hw == 1) return sw;
  throw ValueError("operands could not be broadcast together with shapes " + shape_text(hw) +
                   " " + shape_text(sw) + " ");
}

SpikeComparison compare_spikes(Row<int32_t> hw, Row<int32_t> sw) {
  SpikeComparison c;
  c.hw_count = sum(hw.data, hw.size);
  c.sw_count = sum(sw.data, sw.size);
  if (hw.size == sw.size) {
    // Rows of one length: the same neurons spike where every position is zero on both
    // sides or on neither.
    c.same_neurons = same_zeros(hw.data, sw.data, hw.size);
    return c;
  }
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

std::optional<ValueComparison> larger_difference(Row<float> hw, Row<float> sw, float than) {
  // The largest difference and whether any is NaN in one pass, then the first place of
  // the one found (the first NaN where there is one).
  const auto [largest, nan] = largest_difference(hw.data, sw.data, hw.size);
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

std::string tile_counts(std::span<const int64_t> neurons, int64_t neurons_per_tile) {
  if (neurons_per_tile < 1) throw ValueError("neurons per tile must be 1 or more");
  // Keys in order of first appearance, as a Python dict keeps them.
  std::vector<std::pair<int64_t, int64_t>> counts;
  std::map<int64_t, size_t> where;
  for (int64_t neuron : neurons) {
    const int64_t tile = neuron / neurons_per_tile;  // positions are never negative
    auto [it, fresh] = where.try_emplace(tile, counts.size());
    if (fresh) counts.emplace_back(tile, 0);
    ++counts[it->second].second;
  }
  std::string text = "{";
  for (size_t k = 0; k < counts.size(); ++k) {
    if (k) text += ", ";
    text += py_quote("iTile" + std::to_string(counts[k].first)) + ": " +
            std::to_string(counts[k].second);
  }
  return text + "}";
}

std::string mismatch_count_line(std::string_view quantity, std::span<const int64_t> neurons,
                                int64_t neurons_per_tile) {
  const std::string q(quantity);
  return std::string(kRed) + " iNeoron_" + q + "Diff_len = " +
         shape_text(static_cast<int64_t>(neurons.size())) + ",npu_check_" + q + " = " +
         tile_counts(neurons, neurons_per_tile) + std::string(kReset);
}

void report_mismatch(std::string_view label, std::string_view quantity,
                     std::span<const int64_t> neurons, int64_t neurons_per_tile) {
  out::println(mismatch_banner(label));
  out::println(mismatch_count_line(quantity, neurons, neurons_per_tile));
}

}  // namespace vexakit::verdict
