#include "vexakit/BrainpyLib/zk2_compare.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#ifdef __x86_64__
#include <immintrin.h>
#elif defined(__SSE2__)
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

// The processor's truncating conversion gives INT32_MIN for a NaN and for a value outside
// int32's range, as as_spike does (the compiler makes a branch a value of the portable
// form): four values an instruction with AVX, two without.
#ifdef __x86_64__
__attribute__((target("avx")))
void doubles_to_spikes_avx(const double* from, int32_t* to, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm256_cvttpd_epi32(_mm256_loadu_pd(from + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 4),
                     _mm256_cvttpd_epi32(_mm256_loadu_pd(from + i + 4)));
  }
  for (; i < n; ++i) to[i] = as_spike(from[i]);
}
#endif

void doubles_to_spikes(const double* from, int32_t* to, int64_t n) {
#ifdef __x86_64__
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) return doubles_to_spikes_avx(from, to, n);
#endif
  int64_t i = 0;
#ifdef __SSE2__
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

void check_row(const StepMatrix& a, int64_t step) {
  if (step < 0 || step >= a.rows)
    throw IndexError("index " + std::to_string(step) + " is out of bounds for axis 0 with size " +
                     std::to_string(a.rows));
}

// Columns [begin, begin + count) of row `step`, converted (in `buffer`) unless the array
// holds the comparison's type.
template <class Out, class Convert>
Row<Out> converted(const StepMatrix& a, int64_t step, int64_t begin, int64_t count,
                   std::vector<Out>& buffer, Convert convert) {
  check_row(a, step);
  const int64_t at = step * a.columns + begin;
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

int64_t neurons_per_tile(int64_t neurons_per_npu) {
  if (neurons_per_npu < 1) throw ValueError("neurons per NPU must be 1 or more");
  return neurons_per_npu * kNpusPerTile;
}

// The value a V line shows for neuron ii: with a one-neuron reference, the value paired
// with every hardware neuron.
std::string value_at(const Row<float>& row, int64_t i) { return py_str_float32(row.at(i)); }

// The columns compared at a time where both rows are as long: what is converted is
// compared while it is in the cache.
constexpr int64_t kChunk = 4096;
// The columns of a row a thread compares at a time: long enough that taking a piece costs
// nothing beside it, short enough that the two threads share a row of a large run.
constexpr int64_t kPiece = 16 * kChunk;
// Below this many values in all, a second thread costs more than it saves.
constexpr int64_t kThreadedValues = int64_t{1} << 18;

struct ValueBuffers {
  std::vector<float> hw, sw;
};

struct Buffers {
  std::vector<int32_t> hw_s, sw_s;
  ValueBuffers values;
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

// The spikes of one step, or of a piece of it, with the mismatching neurons counted per
// tile; `not_finite` where a real spike array holds a value that is no number (converted,
// the same one on both sides would be an equal spike and pass).
struct SpikeStep {
  verdict::SpikeComparison c;
  verdict::TileCounts differ;
  bool not_finite = false;
};

// A real quantity of one step, or of a piece of it: the largest difference and its first
// place (the first NaN where there is one), the values there, and the neurons beyond the
// tolerance counted per tile. A piece starts below any difference.
struct ValueStep {
  verdict::ValueComparison c{-1.0f, 0, false};
  float hw_at = 0, sw_at = 0;
  verdict::TileCounts beyond;
  // The piece after this one, in column order: its first NaN or larger difference.
  void append(const ValueStep& later) {
    if (!std::isnan(c.largest) && (std::isnan(later.c.largest) || later.c.largest > c.largest)) {
      c = later.c;
      hw_at = later.hw_at;
      sw_at = later.sw_at;
    }
    beyond.append(later.beyond);
  }
};

// The end of the stretch of columns from `at` that lies in one tile and one chunk.
int64_t chunk_end(int64_t at, int64_t end, int64_t per_tile) {
  return std::min({at + kChunk, end, (at / per_tile + 1) * per_tile});
}

// Columns [begin, end) of two spike rows of one length, read once.
SpikeStep spike_piece(const StepMatrix& hw, const StepMatrix& sw, int64_t step, int64_t begin,
                      int64_t end, int64_t per_tile, Buffers& buffers) {
  SpikeStep r;
  for (int64_t at = begin; at < end;) {
    const int64_t stop = chunk_end(at, end, per_tile), n = stop - at;
    const Row<int32_t> h = hw.spikes(step, at, n, buffers.hw_s);
    const Row<int32_t> s = sw.spikes(step, at, n, buffers.sw_s);
    const verdict::SpikeTally t = verdict::tally_spikes(h.data, s.data, n);
    if (t.least && (not_finite(hw, step, at, n) || not_finite(sw, step, at, n))) {
      r.not_finite = true;
      return r;
    }
    r.c.hw_count += t.hw;
    r.c.sw_count += t.sw;
    r.c.same_neurons = r.c.same_neurons && !t.zeros_differ;
    r.differ.add(at / per_tile, t.differ);
    at = stop;
  }
  return r;
}

// Columns [begin, end) of two value rows of one length, read once. A chunk's place is
// looked for only where it holds a larger difference than the chunks before (or the first
// NaN, which no later chunk replaces).
ValueStep value_piece(const StepMatrix& hw, const StepMatrix& sw, int64_t step, int64_t begin,
                      int64_t end, int64_t per_tile, float bound, ValueBuffers& buffers) {
  ValueStep r;
  for (int64_t at = begin; at < end;) {
    const int64_t stop = chunk_end(at, end, per_tile), n = stop - at;
    const Row<float> h = hw.values(step, at, n, buffers.hw);
    const Row<float> s = sw.values(step, at, n, buffers.sw);
    const verdict::DifferenceTally t = verdict::tally_differences(h.data, s.data, n, bound);
    if (!std::isnan(r.c.largest) && (t.nan || t.largest > r.c.largest)) {
      const auto k = verdict::larger_difference(h, s, r.c.largest);
      r.c.largest = k->largest;
      r.c.at = at + k->at;
      r.hw_at = h.data[k->at];
      r.sw_at = s.data[k->at];
    }
    r.beyond.add(at / per_tile, t.beyond);
    at = stop;
  }
  return r;
}

// The spikes of one step of rows of other lengths (a one-neuron reference).
std::optional<SpikeStep> spike_row(const StepMatrix& hw, const StepMatrix& sw, int64_t step,
                                   int64_t per_tile, Buffers& buffers) {
  const Row<int32_t> h = hw.spikes(step, buffers.hw_s), s = sw.spikes(step, buffers.sw_s);
  if (not_finite(hw, step, 0, hw.columns) || not_finite(sw, step, 0, sw.columns))
    return std::nullopt;
  SpikeStep r;
  r.c = verdict::compare_spikes(h, s);
  verdict::paired_length(h.size, s.size);
  if (r.c.failed()) r.differ = verdict::count_per_tile(verdict::spike_mismatches(h, s), per_tile);
  return r;
}

// A real quantity of one step of rows of other lengths (a one-neuron reference).
ValueStep value_row(const StepMatrix& hw, const StepMatrix& sw, int64_t step,
                    const verdict::Tolerance& tolerance, int64_t per_tile,
                    ValueBuffers& buffers) {
  const Row<float> h = hw.values(step, buffers.hw), s = sw.values(step, buffers.sw);
  ValueStep r;
  r.c = verdict::compare_values(h, s, tolerance);
  r.hw_at = h.at(r.c.at);
  r.sw_at = s.at(r.c.at);
  if (r.c.failed)
    r.beyond = verdict::count_per_tile(verdict::values_beyond(h, s, tolerance), per_tile);
  return r;
}

// One compared quantity: spikes (compared as int32) or values (as float32).
struct Quantity {
  const StepMatrix* hw;
  const StepMatrix* sw;
  bool spikes;
  // Rows of one length are compared a piece at a time by the threads; others (a
  // one-neuron reference) a row at a time once the pieces are done.
  bool in_pieces() const { return hw->columns == sw->columns && hw->columns > 0; }
};

// Each piece of every row, read once by up to two threads taking the next piece in turn:
// what each piece holds, in step, quantity and column order. Where rows are narrow, a
// thread takes a piece of several rows at once, so that it reads some kPiece values of each
// array at a time. The arrays' pages are mapped as they are read (the system maps a run of
// them at each fault, which cost less than asking for each piece's pages at once: 4.6 GB
// of arrays took a tenth longer). Stops early, with the pieces after left empty, where one
// finds a spike that is no number.
class PieceWork {
 public:
  PieceWork(const std::vector<Quantity>& quantities, int64_t steps, int64_t per_tile,
            float bound)
      : quantities_(quantities), steps_(steps), per_tile_(per_tile), bound_(bound) {
    int64_t values = 0, widest = 1;
    for (size_t q = 0; q < quantities.size(); ++q) {
      if (!quantities[q].in_pieces()) continue;
      const int64_t columns = quantities[q].hw->columns;
      for (int64_t b = 0; b < columns; b += kPiece)
        plan_.push_back({q, b, std::min(b + kPiece, columns)});
      values += columns;
      widest = std::max(widest, columns);
    }
    const int64_t pieces = static_cast<int64_t>(plan_.size()) * steps;
    spikes_.resize(static_cast<size_t>(pieces));
    values_.resize(static_cast<size_t>(pieces));
    rows_a_unit_ = std::max<int64_t>(1, kPiece / widest);
    units_ = static_cast<int64_t>(plan_.size()) * ((steps + rows_a_unit_ - 1) / rows_a_unit_);
    threaded_ = values * steps >= kThreadedValues && verdict::available_cores() >= 2;
  }

  // False where a spike array holds a value that is no number.
  bool run() {
    if (units_ == 0) return true;
    verdict::on_two_threads(threaded_, [this] { work(); });
    if (failure_) std::rethrow_exception(failure_);
    return !stop_.load();
  }

  // The pieces of quantity `q` in `step` (a SpikeStep or a ValueStep each), in column
  // order.
  template <class Piece, class F>
  void each(int64_t step, size_t q, F&& f) const {
    const std::vector<Piece>* pieces;
    if constexpr (std::is_same_v<Piece, SpikeStep>)
      pieces = &spikes_;
    else
      pieces = &values_;
    for (size_t k = 0; k < plan_.size(); ++k)
      if (plan_[k].quantity == q) f((*pieces)[static_cast<size_t>(step) * plan_.size() + k]);
  }

 private:
  struct Item {
    size_t quantity;
    int64_t begin, end;
  };

  void work() {
    try {
      Buffers buffers;
      const auto items = static_cast<int64_t>(plan_.size());
      for (int64_t u; !stop_.load(std::memory_order_relaxed) && (u = next_++) < units_;) {
        const Item& item = plan_[static_cast<size_t>(u % items)];
        const Quantity& q = quantities_[item.quantity];
        const int64_t first = u / items * rows_a_unit_;
        const int64_t last = std::min(first + rows_a_unit_, steps_);
        for (int64_t step = first; step < last; ++step) {
          const auto at = static_cast<size_t>(step * items + u % items);
          if (q.spikes) {
            spikes_[at] = spike_piece(*q.hw, *q.sw, step, item.begin, item.end, per_tile_,
                                      buffers);
            if (spikes_[at].not_finite) {
              stop_ = true;
              break;
            }
          } else {
            values_[at] = value_piece(*q.hw, *q.sw, step, item.begin, item.end, per_tile_,
                                      bound_, buffers.values);
          }
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
      stop_ = true;
    }
  }

  const std::vector<Quantity>& quantities_;
  const int64_t steps_, per_tile_;
  const float bound_;
  std::vector<Item> plan_;  // the pieces of one step
  std::vector<SpikeStep> spikes_;
  std::vector<ValueStep> values_;
  int64_t rows_a_unit_ = 1, units_ = 0;
  bool threaded_ = false;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

// The first step an array lacks, before any is read: IndexError as NumPy words it.
void check_rows(const std::vector<Quantity>& quantities, int64_t last_step) {
  const StepMatrix* shortest = nullptr;
  for (const Quantity& q : quantities)
    for (const StepMatrix* a : {q.hw, q.sw})
      if (!shortest || a->rows < shortest->rows) shortest = a;
  if (shortest) check_row(*shortest, std::min(last_step, shortest->rows));
}

}  // namespace

std::optional<bool> compare_steps(const StepArrays& a, int64_t last_step, double max_diff,
                                  bool print_log, int64_t neurons_per_npu) {
  if (last_step < 0)
    throw ValueError("nStep must be 0 or more to give a verdict, not " + std::to_string(last_step));
  const verdict::Tolerance tolerance(max_diff);
  const int64_t per_tile = neurons_per_tile(neurons_per_npu);
  // The compared quantities, in the order their lines print: spikes, V, wacc1.
  std::vector<Quantity> quantities;
  std::optional<size_t> spikes, potentials, accumulators;
  auto compared = [&](const std::optional<StepMatrix>& hw, const std::optional<StepMatrix>& sw,
                      bool as_spikes, std::optional<size_t>& index) {
    if (!hw || !sw) return;
    index = quantities.size();
    quantities.push_back({&*hw, &*sw, as_spikes});
  };
  compared(a.hw_s, a.sw_s, true, spikes);
  compared(a.hw_v, a.sw_v, false, potentials);
  compared(a.hw_wacc1, a.sw_wacc1, false, accumulators);
  check_rows(quantities, last_step);

  // Every step is compared before a line is printed: an array refused shows no line. Each
  // array is read once, a piece of a row at a time, and what a report shows of a failing
  // step (its mismatches counted per tile) is counted as it is read.
  PieceWork pieces(quantities, last_step + 1, per_tile, tolerance.bound());
  if (!pieces.run()) return std::nullopt;
  struct Step {
    SpikeStep s;
    ValueStep v, w;
  };
  std::vector<Step> steps;
  Buffers buffers;
  bool any_failed = false;
  for (int64_t step = 0; step <= last_step; ++step) {
    Step r;
    auto value = [&](size_t q, ValueStep& into) {
      if (quantities[q].in_pieces()) {
        pieces.each<ValueStep>(step, q, [&](const ValueStep& piece) { into.append(piece); });
        into.c.failed = std::isnan(into.c.largest) || tolerance.exceeded_by(into.c.largest);
      } else {
        into = value_row(*quantities[q].hw, *quantities[q].sw, step, tolerance, per_tile,
                         buffers.values);
      }
    };
    if (spikes) {
      if (quantities[*spikes].in_pieces()) {
        pieces.each<SpikeStep>(step, *spikes, [&](const SpikeStep& piece) {
          r.s.c.hw_count += piece.c.hw_count;
          r.s.c.sw_count += piece.c.sw_count;
          r.s.c.same_neurons = r.s.c.same_neurons && piece.c.same_neurons;
          r.s.differ.append(piece.differ);
        });
      } else {
        auto s = spike_row(*quantities[*spikes].hw, *quantities[*spikes].sw, step, per_tile,
                           buffers);
        if (!s) return std::nullopt;
        r.s = std::move(*s);
      }
    }
    if (potentials) value(*potentials, r.v);
    if (accumulators) value(*accumulators, r.w);
    const bool failed = (spikes && r.s.c.failed()) || (potentials && r.v.c.failed) ||
                        (accumulators && r.w.c.failed);
    any_failed = any_failed || failed;
    if (print_log) steps.push_back(std::move(r));
  }
  for (int64_t step = 0; step < static_cast<int64_t>(steps.size()); ++step) {
    const Step& r = steps[static_cast<size_t>(step)];
    const std::string prefix = verdict::step_prefix(step);
    if (spikes) out::println(prefix + verdict::spike_text(r.s.c));
    if (potentials)
      out::println(prefix + verdict::largest_text("v_comp_max", r.v.c) +
                   ", hw_v=" + py_str_float32(r.v.hw_at) + ", sw_v=" + py_str_float32(r.v.sw_at));
    if (accumulators) out::println(prefix + verdict::largest_text("wacc_comp_max", r.w.c));
    if (spikes && r.s.c.failed()) verdict::report_mismatch(verdict::kSpikeLabel, "s", r.s.differ);
    if (potentials && r.v.c.failed) verdict::report_mismatch(verdict::kVLabel, "v", r.v.beyond);
    if (accumulators && r.w.c.failed)
      verdict::report_mismatch(verdict::kAccumulatorLabel, "w", r.w.beyond);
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
