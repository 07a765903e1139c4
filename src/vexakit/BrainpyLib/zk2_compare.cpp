#include "vexakit/BrainpyLib/zk2_compare.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include <type_traits>

#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

using verdict::Row;

namespace {

template <class T>
constexpr ElementType kElement = ElementType::Float64;
template <> constexpr ElementType kElement<bool> = ElementType::Bool;
template <> constexpr ElementType kElement<int8_t> = ElementType::Int8;
template <> constexpr ElementType kElement<uint8_t> = ElementType::UInt8;
template <> constexpr ElementType kElement<int16_t> = ElementType::Int16;
template <> constexpr ElementType kElement<uint16_t> = ElementType::UInt16;
template <> constexpr ElementType kElement<int32_t> = ElementType::Int32;
template <> constexpr ElementType kElement<uint32_t> = ElementType::UInt32;
template <> constexpr ElementType kElement<int64_t> = ElementType::Int64;
template <> constexpr ElementType kElement<uint64_t> = ElementType::UInt64;
template <> constexpr ElementType kElement<float> = ElementType::Float32;

// A saved boolean as its byte: any byte but 0 is true, as NumPy reads it (a C++ bool
// holding another byte than 0 or 1 would be undefined).
struct BoolByte {
  uint8_t byte;
};

// f(pointer) with the array's data as a pointer to the type it holds.
template <class F>
decltype(auto) typed(const StepMatrix& a, F&& f) {
  switch (a.type) {
    case ElementType::Bool: return f(static_cast<const BoolByte*>(a.data));
    case ElementType::Int8: return f(static_cast<const int8_t*>(a.data));
    case ElementType::UInt8: return f(static_cast<const uint8_t*>(a.data));
    case ElementType::Int16: return f(static_cast<const int16_t*>(a.data));
    case ElementType::UInt16: return f(static_cast<const uint16_t*>(a.data));
    case ElementType::Int32: return f(static_cast<const int32_t*>(a.data));
    case ElementType::UInt32: return f(static_cast<const uint32_t*>(a.data));
    case ElementType::Int64: return f(static_cast<const int64_t*>(a.data));
    case ElementType::UInt64: return f(static_cast<const uint64_t*>(a.data));
    case ElementType::Float32: return f(static_cast<const float*>(a.data));
    case ElementType::Float64: break;
  }
  return f(static_cast<const double*>(a.data));
}

template <class T>
int32_t as_spike(T v) {
  if constexpr (std::is_same_v<T, BoolByte>) {
    return v.byte != 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Inside int32's range once cut toward zero; a NaN fails both comparisons.
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : INT32_MIN;
  } else {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
}

template <class T>
float as_value(T v) {
  if constexpr (std::is_same_v<T, BoolByte>) {
    return v.byte != 0 ? 1.0f : 0.0f;
  } else {
    if constexpr (std::is_same_v<T, double>) {
      constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
      if (std::isfinite(v) && std::fabs(v) >= kOverflow)
        return v > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
  }
}

// The conversions of the common types, eight values at a time in the widest registers
// the machine has (a loop of unknown length is otherwise left scalar). Each gives what the
// scalar conversion gives, value for value.
using Doubles = double __attribute__((vector_size(64), aligned(8), may_alias));
using Floats = float __attribute__((vector_size(32), aligned(4), may_alias));
using Ints = int32_t __attribute__((vector_size(32), aligned(4), may_alias));
using Longs = int64_t __attribute__((vector_size(64), aligned(8), may_alias));
using Bytes = uint8_t __attribute__((vector_size(8), aligned(1), may_alias));
constexpr int64_t kLanes = 8;

__attribute__((target_clones("avx512f", "avx2", "default")))
void doubles_to_values(const double* from, float* to, int64_t n) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  constexpr double kInf = std::numeric_limits<double>::infinity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Doubles v = *reinterpret_cast<const Doubles*>(from + i);
    v = v >= kOverflow ? kInf : v;
    v = v <= -kOverflow ? -kInf : v;
    *reinterpret_cast<Floats*>(to + i) = __builtin_convertvector(v, Floats);
  }
  for (; i < n; ++i) to[i] = as_value(from[i]);
}

void doubles_to_spikes(const double* from, int32_t* to, int64_t n) {
  int64_t i = 0;
#ifdef __SSE2__
  // The processor's truncating conversion gives INT32_MIN for a NaN and for a value outside
  // int32's range, as as_spike does (the compiler makes a branch a value of the portable
  // form).
  for (; i + 4 <= n; i += 4) {
    const __m128i low = _mm_cvttpd_epi32(_mm_loadu_pd(from + i));
    const __m128i high = _mm_cvttpd_epi32(_mm_loadu_pd(from + i + 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi64(low, high));
  }
#endif
  for (; i < n; ++i) to[i] = as_spike(from[i]);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void bools_to_spikes(const uint8_t* from, int32_t* to, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Bytes v = *reinterpret_cast<const Bytes*>(from + i);
    *reinterpret_cast<Ints*>(to + i) = __builtin_convertvector(v != 0, Ints) & 1;
  }
  for (; i < n; ++i) to[i] = from[i] != 0;
}

// The pages of `bytes` bytes from `data` mapped in one request before they are read: an
// array mapped from its file is otherwise given a page fault every few pages, which costs
// more than reading the file. Nothing changes where the system does not take the request.
void readied(const void* data, size_t bytes) {
#ifdef MADV_POPULATE_READ
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGE_SIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)data, (void)bytes;
#endif
}

size_t element_bytes(ElementType t) {
  switch (t) {
    case ElementType::Bool:
    case ElementType::Int8:
    case ElementType::UInt8: return 1;
    case ElementType::Int16:
    case ElementType::UInt16: return 2;
    case ElementType::Int32:
    case ElementType::UInt32:
    case ElementType::Float32: return 4;
    default: return 8;
  }
}

void check_row(const StepMatrix& a, int64_t step) {
  if (step < 0 || step >= a.rows)
    throw IndexError("index " + std::to_string(step) + " is out of bounds for axis 0 with size " +
                     std::to_string(a.rows));
}

// Columns [begin, begin + count) of row `step`, converted (in `buffer`) unless the array
// holds the comparison's type. A row's pages are readied when its first column is read.
template <class Out, class Convert>
Row<Out> converted(const StepMatrix& a, int64_t step, int64_t begin, int64_t count,
                   std::vector<Out>& buffer, Convert convert) {
  check_row(a, step);
  const size_t width = element_bytes(a.type);
  const int64_t at = step * a.columns + begin;
  if (begin == 0)
    readied(static_cast<const char*>(a.data) + at * width, static_cast<size_t>(a.columns) * width);
  if (a.type == kElement<Out>) return {static_cast<const Out*>(a.data) + at, count};
  buffer.resize(static_cast<size_t>(std::max<int64_t>(count, 1)));
  Out* to = buffer.data();
  if constexpr (std::is_same_v<Out, float>) {
    if (a.type == ElementType::Float64) {
      doubles_to_values(static_cast<const double*>(a.data) + at, to, count);
      return {to, count};
    }
  } else {
    if (a.type == ElementType::Float64) {
      doubles_to_spikes(static_cast<const double*>(a.data) + at, to, count);
      return {to, count};
    }
    if (a.type == ElementType::Bool) {
      bools_to_spikes(static_cast<const uint8_t*>(a.data) + at, to, count);
      return {to, count};
    }
  }
  typed(a, [&](const auto* data) {
    const auto* from = data + at;
    for (int64_t i = 0; i < count; ++i) to[i] = convert(from[i]);
  });
  return {to, count};
}

}  // namespace

template <class T>
StepMatrix StepMatrix::of(const T* data, int64_t rows, int64_t columns) {
  return {data, kElement<T>, rows, columns};
}
template StepMatrix StepMatrix::of(const bool*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const int8_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const uint8_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const int16_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const uint16_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const int32_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const uint32_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const int64_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const uint64_t*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const float*, int64_t, int64_t);
template StepMatrix StepMatrix::of(const double*, int64_t, int64_t);

Row<int32_t> StepMatrix::spikes(int64_t step, std::vector<int32_t>& buffer) const {
  return spikes(step, 0, columns, buffer);
}

Row<int32_t> StepMatrix::spikes(int64_t step, int64_t begin, int64_t count,
                                std::vector<int32_t>& buffer) const {
  return converted(*this, step, begin, count, buffer, [](auto v) { return as_spike(v); });
}

Row<float> StepMatrix::values(int64_t step, std::vector<float>& buffer) const {
  return values(step, 0, columns, buffer);
}

Row<float> StepMatrix::values(int64_t step, int64_t begin, int64_t count,
                              std::vector<float>& buffer) const {
  return converted(*this, step, begin, count, buffer, [](auto v) { return as_value(v); });
}

namespace {

// Whether any of n reals is no finite number: its difference with itself is then NaN,
// never 0 (eight at a time, no branch a value).
__attribute__((target_clones("avx512f", "avx2", "default")))
bool any_doubles_not_finite(const double* data, int64_t n) {
  Longs bad{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Doubles v = *reinterpret_cast<const Doubles*>(data + i);
    bad |= !(v - v == 0.0);
  }
  bool tail = false;
  for (; i < n; ++i) tail |= !std::isfinite(data[i]);
  for (int j = 0; j < kLanes; ++j) tail |= bad[j] != 0;
  return tail;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
bool any_floats_not_finite(const float* data, int64_t n) {
  Ints bad{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Floats v = *reinterpret_cast<const Floats*>(data + i);
    bad |= !(v - v == 0.0f);
  }
  bool tail = false;
  for (; i < n; ++i) tail |= !std::isfinite(data[i]);
  for (int j = 0; j < kLanes; ++j) tail |= bad[j] != 0;
  return tail;
}

}  // namespace


namespace {

constexpr int64_t kNpusPerTile = chip_sheet::kZk2.tile_npus;

int64_t neurons_per_tile(int64_t neurons_per_npu) {
  if (neurons_per_npu < 1) throw ValueError("neurons per NPU must be 1 or more");
  return neurons_per_npu * kNpusPerTile;
}

// The value a V line shows for neuron ii: with a one-neuron reference, the value paired
// with every hardware neuron.
std::string value_at(const Row<float>& row, int64_t i) { return py_str_float32(row.at(i)); }

// The columns a step is compared in at a time where both rows are as long: what is
// converted is compared while it is in the cache.
constexpr int64_t kChunk = 4096;

struct ValueBuffers {
  std::vector<float> hw, sw;
};

// Whether columns [begin, begin + count) of row `step` hold a real that is no number.
bool not_finite(const StepMatrix& a, int64_t step, int64_t begin, int64_t count) {
  const int64_t at = step * a.columns + begin;
  if (a.type == ElementType::Float64)
    return any_doubles_not_finite(static_cast<const double*>(a.data) + at, count);
  if (a.type == ElementType::Float32)
    return any_floats_not_finite(static_cast<const float*>(a.data) + at, count);
  return false;
}

// Spikes of one step; nullopt where a real spike array holds a value that is no number
// (converted, the same one on both sides would be an equal spike and pass).
std::optional<verdict::SpikeComparison> spike_step(const StepMatrix& hw, const StepMatrix& sw,
                                                   int64_t step,
                                                   std::vector<int32_t>& hw_buffer,
                                                   std::vector<int32_t>& sw_buffer) {
  if (hw.columns != sw.columns || hw.columns == 0) {
    const Row<int32_t> h = hw.spikes(step, hw_buffer), s = sw.spikes(step, sw_buffer);
    if (not_finite(hw, step, 0, hw.columns) || not_finite(sw, step, 0, sw.columns))
      return std::nullopt;
    const verdict::SpikeComparison c = verdict::compare_spikes(h, s);
    verdict::paired_length(h.size, s.size);
    return c;
  }
  verdict::SpikeComparison c;
  for (int64_t b = 0; b < hw.columns; b += kChunk) {
    const int64_t n = std::min(kChunk, hw.columns - b);
    const Row<int32_t> h = hw.spikes(step, b, n, hw_buffer), s = sw.spikes(step, b, n, sw_buffer);
    if (not_finite(hw, step, b, n) || not_finite(sw, step, b, n)) return std::nullopt;
    const verdict::SpikeComparison k = verdict::compare_spikes(h, s);
    c.hw_count += k.hw_count;
    c.sw_count += k.sw_count;
    c.same_neurons = c.same_neurons && k.same_neurons;
  }
  return c;
}

// One real quantity of one step: the largest difference and its first place (the first
// NaN where there is one), as compare_values gives it of the whole rows.
verdict::ValueComparison value_step(const StepMatrix& hw, const StepMatrix& sw, int64_t step,
                                    const verdict::Tolerance& tolerance,
                                    ValueBuffers& buffers) {
  if (hw.columns != sw.columns || hw.columns == 0)
    return verdict::compare_values(hw.values(step, buffers.hw), sw.values(step, buffers.sw),
                                   tolerance);
  // A chunk's place is looked for only where it holds a larger difference than the
  // chunks before (or the first NaN, which no later chunk replaces).
  verdict::ValueComparison c;
  for (int64_t b = 0; b < hw.columns && !std::isnan(c.largest); b += kChunk) {
    const int64_t n = std::min(kChunk, hw.columns - b);
    const auto k = verdict::larger_difference(hw.values(step, b, n, buffers.hw),
                                              sw.values(step, b, n, buffers.sw),
                                              b == 0 ? -1.0f : c.largest);
    if (k) {
      c.largest = k->largest;
      c.at = b + k->at;
    }
  }
  c.failed = std::isnan(c.largest) || tolerance.exceeded_by(c.largest);
  return c;
}

// The value a line shows of position `at` of a row (a one-neuron row's one value).
std::string value_text(const StepMatrix& a, int64_t step, int64_t at, std::vector<float>& buffer) {
  return py_str_float32(a.values(step, a.columns == 1 ? 0 : at, 1, buffer).data[0]);
}

}  // namespace

std::optional<bool> compare_steps(const StepArrays& a, int64_t last_step, double max_diff,
                                  bool print_log, int64_t neurons_per_npu) {
  if (last_step < 0)
    throw ValueError("nStep must be 0 or more to give a verdict, not " + std::to_string(last_step));
  const verdict::Tolerance tolerance(max_diff);
  const int64_t per_tile = neurons_per_tile(neurons_per_npu);
  const bool spikes = a.hw_s && a.sw_s;
  const bool potentials = a.hw_v && a.sw_v;
  const bool accumulators = a.hw_wacc1 && a.sw_wacc1;
  // Every step is compared before a line is printed: an array refused shows no line. The
  // arrays are read once, a chunk of each row at a time; a failing step's rows are read
  // again for its report.
  struct Step {
    verdict::SpikeComparison s;
    verdict::ValueComparison v, w;
  };
  std::vector<Step> steps;
  std::vector<int32_t> hw_spikes, sw_spikes;
  ValueBuffers rows;
  bool any_failed = false;
  for (int64_t step = 0; step <= last_step; ++step) {
    Step r;
    if (spikes) {
      const auto s = spike_step(*a.hw_s, *a.sw_s, step, hw_spikes, sw_spikes);
      if (!s) return std::nullopt;
      r.s = *s;
    }
    if (potentials) r.v = value_step(*a.hw_v, *a.sw_v, step, tolerance, rows);
    if (accumulators) r.w = value_step(*a.hw_wacc1, *a.sw_wacc1, step, tolerance, rows);
    any_failed = any_failed || (spikes && r.s.failed()) || (potentials && r.v.failed) ||
                 (accumulators && r.w.failed);
    if (print_log) steps.push_back(r);
  }
  for (int64_t step = 0; step < static_cast<int64_t>(steps.size()); ++step) {
    const Step& r = steps[static_cast<size_t>(step)];
    const std::string prefix = verdict::step_prefix(step);
    if (spikes) out::println(prefix + verdict::spike_text(r.s));
    if (potentials)
      out::println(prefix + verdict::largest_text("v_comp_max", r.v) + ", hw_v=" +
                   value_text(*a.hw_v, step, r.v.at, rows.hw) + ", sw_v=" +
                   value_text(*a.sw_v, step, r.v.at, rows.sw));
    if (accumulators) out::println(prefix + verdict::largest_text("wacc_comp_max", r.w));
    if (spikes && r.s.failed())
      verdict::report_mismatch(verdict::kSpikeLabel, "s",
                               verdict::spike_mismatches(a.hw_s->spikes(step, hw_spikes),
                                                         a.sw_s->spikes(step, sw_spikes)),
                               per_tile);
    if (potentials && r.v.failed)
      verdict::report_mismatch(verdict::kVLabel, "v",
                               verdict::values_beyond(a.hw_v->values(step, rows.hw),
                                                      a.sw_v->values(step, rows.sw), tolerance),
                               per_tile);
    if (accumulators && r.w.failed)
      verdict::report_mismatch(verdict::kAccumulatorLabel, "w",
                               verdict::values_beyond(a.hw_wacc1->values(step, rows.hw),
                                                      a.sw_wacc1->values(step, rows.sw),
                                                      tolerance),
                               per_tile);
  }
  return any_failed;
}

bool compare_replicas(const ReplicaRows& r, double max_diff, bool print_log,
                      int64_t neurons_per_npu, std::string_view upload_dir) {
  const verdict::Tolerance tolerance(max_diff);
  const int64_t per_tile = neurons_per_tile(neurons_per_npu);
  const bool spikes = r.hw_s && r.sw_s;
  const bool potentials = r.hw_v && r.sw_v;
  verdict::SpikeComparison s;
  if (spikes) {
    s = verdict::compare_spikes(*r.hw_s, *r.sw_s);
    verdict::paired_length(r.hw_s->size, r.sw_s->size);
  }
  verdict::ValueComparison v;
  if (potentials) v = verdict::compare_values(*r.hw_v, *r.sw_v, tolerance);

  const bool spike_flag = spikes && s.failed();
  const bool v_flag = potentials && v.failed;
  if (spikes && print_log) out::println(verdict::spike_text(s));
  if (potentials && print_log)
    out::println(verdict::largest_text("v_comp_max", v) + ", hw_v=" + value_at(*r.hw_v, v.at) +
                 ", sw_v" + value_at(*r.sw_v, v.at));
  if (!spike_flag && !v_flag) {
    out::println("Test passed for " + std::string(upload_dir));
    return false;
  }
  if (print_log) {
    if (spike_flag)
      verdict::report_mismatch(verdict::kSpikeLabel, "s", verdict::spike_mismatches(*r.hw_s, *r.sw_s),
                               per_tile);
    if (v_flag)
      verdict::report_mismatch(verdict::kVLabel, "v",
                               verdict::values_beyond(*r.hw_v, *r.sw_v, tolerance), per_tile);
  }
  return true;
}

}  // namespace vexakit::zk2
