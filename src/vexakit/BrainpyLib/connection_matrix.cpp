#include "vexakit/BrainpyLib/connection_matrix.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"

namespace vexakit {

namespace {

void check_shape(const ConnectionMatrix& m) {
  if (m.indptr.size() != static_cast<size_t>(m.neuron_num) + 1)
    throw ValueError(fmt::format("indptr holds {} offsets, expected neuron_num + 1 = {}",
                                 m.indptr.size(), static_cast<size_t>(m.neuron_num) + 1));
  if (m.indptr.front() != 0) throw ValueError("indptr must start at 0");
  if (m.indptr.back() != m.indices.size())
    throw ValueError(fmt::format("indptr ends at {} but there are {} synapses",
                                 m.indptr.back(), m.indices.size()));
  if (m.values.size() != m.indices.size())
    throw ValueError(fmt::format("{} values for {} synapses", m.values.size(), m.indices.size()));
  if (!m.kinds.empty() && m.kinds.size() != m.indices.size())
    throw ValueError(fmt::format("{} value kinds for {} synapses", m.kinds.size(),
                                 m.indices.size()));
  if (!std::is_sorted(m.indptr.begin(), m.indptr.end()))
    throw ValueError("indptr must not decrease");
  for (uint32_t d : m.indices)
    if (d >= m.neuron_num)
      throw ValueError(fmt::format("destination {} outside 0..{}", d, m.neuron_num));
  for (uint8_t k : m.kinds)
    if (k > static_cast<uint8_t>(SynapseValueKind::UInt32))
      throw ValueError(fmt::format("unknown synapse value kind {}", k));
}

// Every source with synapses is listed once, and no other.
void check_sources(const ConnectionMatrix& m) {
  size_t with_rows = 0;
  for (uint32_t s = 0; s < m.neuron_num; ++s) with_rows += m.has_row(s);
  if (m.sources.size() != with_rows)
    throw ValueError(fmt::format("{} sources listed, {} have synapses", m.sources.size(),
                                 with_rows));
  std::vector<bool> seen(m.neuron_num, false);
  for (uint32_t s : m.sources) {
    if (s >= m.neuron_num || !m.has_row(s))
      throw ValueError(fmt::format("source {} is listed but has no synapses", s));
    if (seen[s]) throw ValueError(fmt::format("source {} is listed twice", s));
    seen[s] = true;
  }
}

bool finite_bits(uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

[[noreturn]] void refuse_weight(uint32_t s, uint32_t d, uint32_t bits) {
  throw ValueError(fmt::format("synapse {} -> {}: weight {} is not a finite number", s, d,
                               std::bit_cast<float>(bits)));
}

// Every single-precision weight is a finite number: a chip adds no NaN or infinity, and
// every road to a store (the extraction, a plain mapping, a holder made by hand) ends here.
void check_weights(const ConnectionMatrix& m) {
  for (uint32_t s = 0; s < m.neuron_num; ++s)
    for (size_t p = m.indptr[s]; p < m.indptr[s + 1]; ++p)
      if (m.kind_at(p) == SynapseValueKind::Float32 && !finite_bits(m.values[p]))
        refuse_weight(s, m.indices[p], m.values[p]);
}

// One value per (source, destination): a repeated pair would make lookups ambiguous. The
// refusal names a row's smallest repeated destination.
void check_pairs(const ConnectionMatrix& m) {
  std::vector<uint32_t> last(m.neuron_num, 0);  // 1 + the last source that reached d
  for (uint32_t s = 0; s < m.neuron_num; ++s) {
    const auto row = m.destinations(s);
    for (uint32_t d : row) {
      if (last[d] != s + 1) {
        last[d] = s + 1;
        continue;
      }
      std::vector<uint32_t> sorted(row.begin(), row.end());
      std::sort(sorted.begin(), sorted.end());
      const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
      throw ValueError(fmt::format("synapse ({}, {}) is given twice", s, *twice));
    }
  }
}

// A holder for neuron_num neurons and `writes` synapses takes some 16 bytes a neuron and 8
// a synapse while it is built: a size no machine here holds is refused as out of memory
// (MemoryError) before it is asked for, rather than left to the system to end the process.
void check_room(uint64_t neuron_num, uint64_t writes) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return;
  const uint64_t room = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  if (16 * neuron_num + 8 * writes > room) throw std::bad_alloc();
}

// The whole pages of a vector's reserved room, [first, last).
struct Room {
  uintptr_t first = 0, last = 0;
  template <class T>
  explicit Room(const std::vector<T>& v) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGE_SIZE));
    const auto begin = reinterpret_cast<uintptr_t>(v.data());
    first = (begin + page - 1) & ~(page - 1);
    last = std::max(first, (begin + v.capacity() * sizeof(T)) & ~(page - 1));
  }
};

// Rooms filled side by side made resident in requests of a piece of each at a time, so
// that the part about to be written comes first, where the system takes them: the room a
// holder fills is otherwise given a page fault at a time, which in a fresh process costs
// about as much as the merge's own work. Nothing changes where it is refused.
void make_resident(Room a, Room b) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPiece = uintptr_t{1} << 21;
  for (uintptr_t at = 0; at < std::max(a.last - a.first, b.last - b.first); at += kPiece)
    for (const Room& r : {a, b})
      if (r.first + at < r.last)
        ::madvise(reinterpret_cast<void*>(r.first + at), std::min(kPiece, r.last - r.first - at),
                  MADV_POPULATE_WRITE);
#endif
}

// The holder's room made resident by a thread of its own while the merge fills it (on a
// second core, the system's work on its pages is out of the merge's way): the merge
// faults in only what it reaches first. The rooms are taken before the thread starts
// (the vectors themselves are not read by it). Where no thread can be started, the room
// is made resident before the merge. The thread has ended once `wait` returns, and when
// the object is gone.
class MadeResident {
 public:
  template <class A, class B>
  MadeResident(const std::vector<A>& a, const std::vector<B>& b) {
    const Room ra(a), rb(b);
    try {
      thread_ = std::thread([ra, rb] { make_resident(ra, rb); });
    } catch (const std::system_error&) {
      make_resident(ra, rb);
    }
  }
  MadeResident(const MadeResident&) = delete;
  MadeResident& operator=(const MadeResident&) = delete;
  ~MadeResident() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

SynapseValueKind kind_of(uint8_t k) {
  if (k > static_cast<uint8_t>(SynapseValueKind::UInt32))
    throw ValueError(fmt::format("unknown synapse value kind {}", k));
  return static_cast<SynapseValueKind>(k);
}

// The value of a pair written again: the sum of its weights, as a network's layers add
// the weights of synapses that share a pair in every step. Single-precision weights are
// added in single precision, in write order; integer weights as 32-bit words, whose sum
// must fit in 32 bits read either as unsigned or as signed integers.
uint32_t summed(uint32_t s, uint32_t d, uint32_t held, uint32_t more, SynapseValueKind a,
                SynapseValueKind b) {
  if (a != b)
    throw ValueError(fmt::format(
        "synapse ({}, {}) is given twice, with a single-precision and an integer weight: "
        "their sum has no one kind",
        s, d));
  if (a == SynapseValueKind::Float32)
    return std::bit_cast<uint32_t>(std::bit_cast<float>(held) + std::bit_cast<float>(more));
  const uint64_t as_unsigned = uint64_t{held} + more;
  const int64_t as_signed = int64_t{static_cast<int32_t>(held)} + static_cast<int32_t>(more);
  if (as_unsigned > UINT32_MAX && (as_signed < INT32_MIN || as_signed > INT32_MAX))
    throw OverflowError(fmt::format(
        "synapse ({}, {}) is given twice, with integer weights whose sum does not fit in 32 "
        "bits",
        s, d));
  return static_cast<uint32_t>(as_unsigned);
}

}  // namespace

struct ConnectionMatrix::Lookup {
  std::once_flag made;
  std::vector<uint32_t> by_destination;
};

ConnectionMatrix ConnectionMatrix::assembled(uint32_t neuron_num, std::vector<uint32_t> indptr,
                                             std::vector<uint32_t> indices,
                                             std::vector<uint32_t> values,
                                             std::vector<uint8_t> kinds, SynapseValueKind kind,
                                             std::vector<uint32_t> sources) {
  ConnectionMatrix m;
  m.neuron_num = neuron_num;
  m.indptr = std::move(indptr);
  m.indices = std::move(indices);
  m.values = std::move(values);
  m.kinds = std::move(kinds);
  m.kind = kind;
  m.sources = std::move(sources);
  m.lookup_ = std::make_shared<Lookup>();
  return m;
}

ConnectionMatrix ConnectionMatrix::build(uint32_t neuron_num, std::vector<uint32_t> indptr,
                                         std::vector<uint32_t> indices,
                                         std::vector<uint32_t> values,
                                         std::vector<uint8_t> kinds, SynapseValueKind kind,
                                         std::vector<uint32_t> sources) {
  ConnectionMatrix m = assembled(neuron_num, std::move(indptr), std::move(indices),
                                 std::move(values), std::move(kinds), kind, std::move(sources));
  check_shape(m);
  check_sources(m);
  check_weights(m);
  check_pairs(m);
  return m;
}

const std::vector<uint32_t>& ConnectionMatrix::by_destination() const {
  if (!lookup_) {
    static const std::vector<uint32_t> none;
    return none;
  }
  std::call_once(lookup_->made, [this] {
    bool sorted = true;
    for (uint32_t s = 0; s < neuron_num && sorted; ++s)
      sorted = std::is_sorted(indices.begin() + indptr[s], indices.begin() + indptr[s + 1]);
    if (sorted) return;
    // (destination, position) pairs sorted as one number: no comparison reads elsewhere.
    auto& order = lookup_->by_destination;
    order.resize(indices.size());
    std::vector<uint64_t> keyed;
    for (uint32_t s = 0; s < neuron_num; ++s) {
      const uint32_t b = indptr[s], e = indptr[s + 1];
      keyed.resize(e - b);
      for (uint32_t p = b; p < e; ++p) keyed[p - b] = uint64_t{indices[p]} << 32 | p;
      std::sort(keyed.begin(), keyed.end());
      for (uint32_t p = b; p < e; ++p) order[p] = static_cast<uint32_t>(keyed[p - b]);
    }
  });
  return lookup_->by_destination;
}

ConnectionMatrix ConnectionMatrix::from_writes(uint32_t neuron_num,
                                               std::span<const uint32_t> sources,
                                               std::span<const uint32_t> destinations,
                                               std::span<const uint32_t> values,
                                               std::span<const uint8_t> kinds,
                                               SynapseValueKind kind) {
  const size_t n_writes = sources.size();
  if (destinations.size() != n_writes || values.size() != n_writes)
    throw ValueError(fmt::format("{} sources, {} destinations and {} values do not match",
                                 n_writes, destinations.size(), values.size()));
  if (!kinds.empty() && kinds.size() != n_writes)
    throw ValueError(fmt::format("{} value kinds for {} writes", kinds.size(), n_writes));
  if (n_writes >= UINT32_MAX) throw OverflowError("too many synapses for 32-bit offsets");
  check_room(neuron_num, n_writes);
  constexpr uint32_t kNone = UINT32_MAX;

  // Counting pass: writes per source and each source's first write.
  std::vector<uint32_t> start(static_cast<size_t>(neuron_num) + 1, 0);
  std::vector<uint32_t> first_write(neuron_num, kNone);
  for (size_t w = 0; w < n_writes; ++w) {
    uint32_t s = sources[w], d = destinations[w];
    if (s >= neuron_num) throw ValueError(fmt::format("source {} outside 0..{}", s, neuron_num));
    if (d >= neuron_num)
      throw ValueError(fmt::format("destination {} outside 0..{}", d, neuron_num));
    if (first_write[s] == kNone) first_write[s] = static_cast<uint32_t>(w);
    ++start[s + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());

  // Stable bucket of the write numbers by source.
  std::vector<uint32_t> bucket(n_writes);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t w = 0; w < n_writes; ++w) bucket[fill[sources[w]]++] = static_cast<uint32_t>(w);
  }

  // Per row: the first write of a destination takes a place, later ones its value.
  std::vector<uint32_t> indptr(static_cast<size_t>(neuron_num) + 1, 0);
  std::vector<uint32_t> indices, out_values;
  std::vector<uint8_t> out_kinds;
  indices.reserve(n_writes);
  out_values.reserve(n_writes);
  if (!kinds.empty()) out_kinds.reserve(n_writes);
  std::vector<uint32_t> place(neuron_num, kNone);
  for (uint32_t s = 0; s < neuron_num; ++s) {
    const size_t row_begin = indices.size();
    for (uint32_t b = start[s]; b < start[s + 1]; ++b) {
      const uint32_t w = bucket[b], d = destinations[w];
      if (place[d] == kNone) {
        place[d] = static_cast<uint32_t>(indices.size());
        indices.push_back(d);
        out_values.push_back(values[w]);
        if (!kinds.empty()) out_kinds.push_back(kinds[w]);
      } else {
        out_values[place[d]] = summed(s, d, out_values[place[d]], values[w],
                                      kinds.empty() ? kind : kind_of(out_kinds[place[d]]),
                                      kinds.empty() ? kind : kind_of(kinds[w]));
      }
    }
    for (size_t p = row_begin; p < indices.size(); ++p) place[indices[p]] = kNone;
    indptr[s + 1] = static_cast<uint32_t>(indices.size());
  }
  bucket = {};
  place = {};

  std::vector<uint32_t> listed;
  for (uint32_t s = 0; s < neuron_num; ++s)
    if (first_write[s] != kNone) listed.push_back(s);
  std::sort(listed.begin(), listed.end(),
            [&](uint32_t a, uint32_t b) { return first_write[a] < first_write[b]; });
  indices.shrink_to_fit();
  out_values.shrink_to_fit();
  out_kinds.shrink_to_fit();
  // The merge makes rows of one synapse a pair, every source with a row listed once.
  ConnectionMatrix m = assembled(neuron_num, std::move(indptr), std::move(indices),
                                 std::move(out_values), std::move(out_kinds), kind,
                                 std::move(listed));
  check_weights(m);
  return m;
}

namespace {

// Single precision as NumPy rounds a double: to nearest, ties to even, an infinity past
// the range (a plain cast is undefined there).
float rounded_to_float(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::isfinite(v) && std::fabs(v) >= kOverflow) return v > 0 ? kInf : -kInf;
  return static_cast<float>(v);
}

// A layer's destination id k is inside when it is not negative and below `room`: one
// unsigned comparison with a bound below 2^31 (a negative id read unsigned is 2^31 or more).
uint32_t destination_room(const ConnectionMatrix::Part& p, uint32_t neuron_num) {
  return static_cast<uint32_t>(std::min<int64_t>(
      {std::max<int64_t>(int64_t{neuron_num} - p.dst0, 0), int64_t{p.dst_count},
       int64_t{1} << 31}));
}

// Thrown by the merge at a layer's id outside the network, which it meets in row order:
// the refusal names the first one in the layers' own order (check_layer_ids).
struct IdOutside {};

// One row's merge: the row's pairs gathered in write order into buffers as long as the
// longest row, their places found by an open-addressing table sized to the row (at most an
// eighth full, so that a look-up seldom probes twice). A slot holds the position in the
// holder of a pair, whose destination the row's buffer holds; a slot whose position lies
// outside the row being merged is left from an earlier row and counts as empty, so the
// table is never cleared. What the merge
// looks up and writes stays in the cache whatever the number of neurons, and the row goes
// to the holder in one copy.
class RowMerge {
 public:
  RowMerge(uint32_t longest_row, bool mixed, SynapseValueKind kind)
      : table_(size_t{1} << bits_for(longest_row), kEmpty),
        destinations_(longest_row),
        values_(longest_row),
        kinds_(mixed ? longest_row : 0),
        mixed_(mixed),
        kind_(kind) {}

  // Makes the merge ready for row s, of at most `pairs` pairs (1 or more), whose first
  // pair takes position `first` in the holder.
  void start_row(uint32_t s, uint32_t pairs, uint32_t first) {
    source_ = s;
    first_ = first;
    count_ = 0;
    bits_ = bits_for(pairs);
  }

  // Merges writes b .. e - 1 of one part, of kind k: get(w) gives write w's (destination,
  // value bits). The first write of a destination takes a place, later ones add their
  // value to it.
  template <class Get>
  void add(int64_t b, int64_t e, SynapseValueKind k, Get&& get) {
    if (mixed_) {
      count_ = run<true>(b, e, k, get);
    } else {
      count_ = run<false>(b, e, k, get);
    }
  }

  // The row's pairs appended to the holder's arrays; the position of its first weight
  // that is no finite number, or SIZE_MAX.
  size_t append_to(std::vector<uint32_t>& indices, std::vector<uint32_t>& values,
                   std::vector<uint8_t>& kinds) const {
    size_t infinite = SIZE_MAX;
    if (mixed_ || kind_ == SynapseValueKind::Float32) {
      // Looked for a place only where the row holds one: the test of all runs unbranched.
      uint32_t none = 0;
      for (uint32_t p = 0; p < count_; ++p) none |= ~values_[p] & 0x7F800000u ? 0 : 1;
      for (uint32_t p = 0; none && p < count_; ++p) {
        const bool real = !mixed_ || kinds_[p] == static_cast<uint8_t>(SynapseValueKind::Float32);
        if (real && !finite_bits(values_[p])) {
          infinite = indices.size() + p;
          break;
        }
      }
    }
    indices.insert(indices.end(), destinations_.begin(), destinations_.begin() + count_);
    values.insert(values.end(), values_.begin(), values_.begin() + count_);
    if (mixed_) kinds.insert(kinds.end(), kinds_.begin(), kinds_.begin() + count_);
    return infinite;
  }

 private:
  // No position is 2^32 - 1: the holder has fewer synapses.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // A table of 2^bits slots holds at least eight times the pairs (8 slots at least, and
  // 2^32 at most, which every 32-bit destination fits in).
  static int bits_for(uint32_t pairs) {
    return pairs <= 1 ? 3 : std::min(32, static_cast<int>(std::bit_width(8 * uint64_t{pairs} - 1)));
  }
  // The loop of `add`, apart so that what it reads stays in registers: the pairs counted
  // so far are returned.
  template <bool kMixed, class Get>
  __attribute__((noinline)) uint32_t run(int64_t b, int64_t e, SynapseValueKind k, Get get) {
    uint32_t* const table = table_.data();
    uint32_t* const destinations = destinations_.data();
    uint32_t* const values = values_.data();
    uint8_t* const kinds = kinds_.data();
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << bits_) - 1);
    const int shift = 32 - bits_;
    const uint32_t first = first_;
    uint32_t count = count_;
    for (int64_t w = b; w < e; ++w) {
      const auto [d, v] = get(w);
      uint32_t h = (d * 0x9E3779B1u) >> shift;
      for (;;) {
        const uint32_t pos = table[h] - first;
        if (pos >= count) [[likely]] {
          table[h] = first + count;
          destinations[count] = d;
          values[count] = v;
          if constexpr (kMixed) kinds[count] = static_cast<uint8_t>(k);
          ++count;
          break;
        }
        if (destinations[pos] == d) {
          again(pos, d, v, k);
          break;
        }
        h = (h + 1) & mask;
      }
    }
    return count;
  }
  // A destination written again in the row: its value is the sum.
  __attribute__((noinline)) void again(uint32_t pos, uint32_t d, uint32_t v, SynapseValueKind k) {
    const SynapseValueKind held = mixed_ ? kind_of(kinds_[pos]) : kind_;
    values_[pos] = summed(source_, d, values_[pos], v, held, k);
  }

  std::vector<uint32_t> table_;
  std::vector<uint32_t> destinations_, values_;
  std::vector<uint8_t> kinds_;
  bool mixed_;
  SynapseValueKind kind_;
  uint32_t source_ = 0, first_ = 0, count_ = 0;
  int bits_ = 3;
};

// A part as rows of sources: a layer's own, or its writes bucketed by source (stably).
struct PartRows {
  const ConnectionMatrix::Part* part;
  uint32_t src_end = 0;
  uint32_t weight_bits = 0;         // a layer's one weight for all, rounded once
  uint32_t room = 0;                // a layer's destination ids lie below it
  std::vector<uint32_t> start;      // writes: per source, where its writes begin
  std::vector<uint32_t> order;      // writes: the write numbers, source after source
  std::pair<int64_t, int64_t> row(uint32_t s) const {
    if (part->indptr.empty()) return {start[s], start[s + 1]};
    if (s < part->src0 || s >= src_end) return {0, 0};
    return {part->indptr[s - part->src0], part->indptr[s - part->src0 + 1]};
  }
  // Merges this part's synapses of source s, in order; the part's form is looked at once
  // a row, not once a synapse. A layer's ids are checked as they are read (IdOutside), so
  // no pass of its own goes over them.
  void merge_row(uint32_t s, RowMerge& merge) const {
    const auto [b, e] = row(s);
    if (b == e) return;
    const auto& p = *part;
    if (p.indptr.empty()) {
      const uint32_t* const written = order.data();
      const uint32_t* const destinations = p.destinations.data();
      const uint32_t* const values = p.values.data();
      merge.add(b, e, p.kind, [=](int64_t k) __attribute__((always_inline)) {
        const uint32_t w = written[k];
        return std::pair{destinations[w], values[w]};
      });
      return;
    }
    const int32_t* const ids = p.indices.data();
    const uint32_t limit = room, dst0 = p.dst0;
    const auto to = [=](int64_t k) __attribute__((always_inline)) {
      const uint32_t id = static_cast<uint32_t>(ids[k]);
      if (id >= limit) [[unlikely]]
        throw IdOutside{};
      return dst0 + id;
    };
    if (!p.float_weights.empty()) {
      const float* const weights = p.float_weights.data();
      merge.add(b, e, p.kind, [=](int64_t k) __attribute__((always_inline)) {
        return std::pair{to(k), std::bit_cast<uint32_t>(weights[k])};
      });
    } else if (!p.double_weights.empty()) {
      const double* const weights = p.double_weights.data();
      merge.add(b, e, p.kind, [=](int64_t k) __attribute__((always_inline)) {
        return std::pair{to(k), std::bit_cast<uint32_t>(rounded_to_float(weights[k]))};
      });
    } else {
      const uint32_t bits = weight_bits;
      merge.add(b, e, p.kind, [=](int64_t k) __attribute__((always_inline)) {
        return std::pair{to(k), bits};
      });
    }
  }
};

// The shape of a layer: offsets that rise from 0 within its indices, weights for all its
// synapses, no synapse from a row past the network.
void check_layer(const ConnectionMatrix::Part& p, uint32_t neuron_num, size_t at) {
  const int64_t rows = static_cast<int64_t>(p.indptr.size()) - 1;
  if (p.indptr.front() != 0 || !std::is_sorted(p.indptr.begin(), p.indptr.end()) ||
      p.indptr.back() > static_cast<int64_t>(p.indices.size()))
    throw ValueError(fmt::format("part {}: indptr must rise from 0 to at most its {} indices",
                                 at, p.indices.size()));
  const int64_t count = p.indptr.back();
  if ((!p.float_weights.empty() && static_cast<int64_t>(p.float_weights.size()) < count) ||
      (!p.double_weights.empty() && static_cast<int64_t>(p.double_weights.size()) < count))
    throw ValueError(fmt::format("part {}: fewer weights than its {} synapses", at, count));
  if (rows > 0 && int64_t{p.src0} + rows > neuron_num)
    for (int64_t r = std::max<int64_t>(0, int64_t{neuron_num} - p.src0); r < rows; ++r)
      if (p.indptr[r] != p.indptr[r + 1])
        throw ValueError(fmt::format("source {} outside 0..{}", p.src0 + r, neuron_num));
}

// The refusal of the first destination id outside the network, in the layers' order and
// each layer's own: the merge's other refusals come after it, as if every id were checked
// before the merge began. Returns when every id lies inside.
void check_layer_ids(std::span<const ConnectionMatrix::Part> parts, uint32_t neuron_num) {
  for (size_t at = 0; at < parts.size(); ++at) {
    const ConnectionMatrix::Part& p = parts[at];
    if (p.indptr.empty()) continue;
    for (int64_t k = 0; k < p.indptr.back(); ++k) {
      if (p.indices[k] < 0 || int64_t{p.dst0} + p.indices[k] >= neuron_num)
        throw ValueError(fmt::format("destination {} outside 0..{}",
                                     int64_t{p.dst0} + p.indices[k], neuron_num));
      if (p.indices[k] >= int64_t{p.dst_count})
        throw ValueError(fmt::format("part {}: destination index {} outside its {} destinations",
                                     at, p.indices[k], p.dst_count));
    }
  }
}

constexpr uint32_t kNoWrite = UINT32_MAX;

// Every layer's shape checked, and the room the holder needs for all the parts' writes
// (each a synapse) checked before anything is counted.
void check_parts(uint32_t neuron_num, std::span<const ConnectionMatrix::Part> parts) {
  uint64_t all_writes = 0;
  for (size_t at = 0; at < parts.size(); ++at) {
    const ConnectionMatrix::Part& p = parts[at];
    if (!p.indptr.empty()) check_layer(p, neuron_num, at);
    all_writes += p.indptr.empty() ? p.sources.size() : static_cast<uint64_t>(p.indptr.back());
  }
  if (all_writes >= UINT32_MAX) throw OverflowError("too many synapses for 32-bit offsets");
  check_room(neuron_num, all_writes);
}

// The counting pass: synapses per source (start[s + 1]) and each source's first write,
// with each part's rows, no array per synapse.
struct CountedWrites {
  std::vector<uint32_t> start;
  std::vector<uint32_t> first_write;
  std::vector<PartRows> rows;
  uint64_t writes = 0;
  bool mixed = false;  // parts of more than one value kind

  // A layer's rows, its writes numbered from `writes` on.
  void count_layer(PartRows& r, uint32_t neuron_num) {
    const ConnectionMatrix::Part& p = *r.part;
    const int64_t layer_rows = static_cast<int64_t>(p.indptr.size()) - 1;
    r.src_end = static_cast<uint32_t>(std::min<int64_t>(int64_t{p.src0} + layer_rows, neuron_num));
    for (uint32_t s = p.src0; s < r.src_end; ++s) {
      const auto [b, e] = r.row(s);
      if (b == e) continue;
      start[s + 1] += static_cast<uint32_t>(e - b);
      if (first_write[s] == kNoWrite) first_write[s] = static_cast<uint32_t>(writes + b);
    }
    writes += static_cast<uint64_t>(p.indptr.back());
  }

  // A list of writes, checked, and its writes' order by source.
  void count_list(PartRows& r, uint32_t neuron_num) {
    const ConnectionMatrix::Part& p = *r.part;
    const size_t n = p.sources.size();
    if (p.destinations.size() != n || p.values.size() != n)
      throw ValueError(fmt::format("{} sources, {} destinations and {} values do not match", n,
                                   p.destinations.size(), p.values.size()));
    r.start.assign(static_cast<size_t>(neuron_num) + 1, 0);
    for (size_t w = 0; w < n; ++w) {
      const uint32_t s = p.sources[w], d = p.destinations[w];
      if (s >= neuron_num) throw ValueError(fmt::format("source {} outside 0..{}", s, neuron_num));
      if (d >= neuron_num)
        throw ValueError(fmt::format("destination {} outside 0..{}", d, neuron_num));
      if (first_write[s] == kNoWrite) first_write[s] = static_cast<uint32_t>(writes + w);
      ++start[s + 1];
      ++r.start[s + 1];
    }
    std::partial_sum(r.start.begin(), r.start.end(), r.start.begin());
    r.order.resize(n);
    std::vector<uint32_t> fill(r.start.begin(), r.start.end() - 1);
    for (size_t w = 0; w < n; ++w) r.order[static_cast<size_t>(fill[p.sources[w]]++)] = static_cast<uint32_t>(w);
    writes += n;
  }
};

CountedWrites count_writes(uint32_t neuron_num, std::span<const ConnectionMatrix::Part> parts) {
  CountedWrites c;
  c.start.assign(static_cast<size_t>(neuron_num) + 1, 0);
  c.first_write.assign(neuron_num, kNoWrite);
  c.rows.reserve(parts.size());
  for (const ConnectionMatrix::Part& p : parts) {
    PartRows r{&p, 0, std::bit_cast<uint32_t>(rounded_to_float(p.weight)),
               destination_room(p, neuron_num), {}, {}};
    if (!p.indptr.empty())
      c.count_layer(r, neuron_num);
    else
      c.count_list(r, neuron_num);
    if (c.rows.size() && p.kind != parts[0].kind) c.mixed = true;
    c.rows.push_back(std::move(r));
  }
  return c;
}

// The merged rows: per row, parts in order, the first write of a destination takes a
// place and later ones add their value to it.
struct MergedRows {
  std::vector<uint32_t> indptr, indices, values;
  std::vector<uint8_t> kinds;
};

MergedRows merge_rows(uint32_t neuron_num, std::span<const ConnectionMatrix::Part> parts,
                      const CountedWrites& counted) {
  MergedRows out;
  out.indptr.assign(static_cast<size_t>(neuron_num) + 1, 0);
  auto &indptr = out.indptr, &indices = out.indices, &values = out.values;
  indices.reserve(counted.writes);
  values.reserve(counted.writes);
  if (counted.mixed) out.kinds.reserve(counted.writes);
  MadeResident resident(indices, values);
  const SynapseValueKind kind = parts.empty() ? SynapseValueKind::Float32 : parts[0].kind;
  const std::vector<uint32_t>& start = counted.start;
  // A row holds at most as many pairs as it has writes, and as the network has neurons.
  const uint32_t longest = std::min(start.empty() ? 0 : *std::max_element(start.begin(), start.end()),
                                    neuron_num);
  RowMerge merge(longest, counted.mixed, kind);
  // The first weight that is no finite number (check_weights' refusal, found as each row
  // is done and given once the merge is, as the merge's own refusals come first).
  size_t infinite = SIZE_MAX;
  uint32_t infinite_source = 0;
  try {
    for (uint32_t s = 0; s < neuron_num; ++s) {
      if (start[s + 1] != 0) {
        merge.start_row(s, std::min(start[s + 1], neuron_num),
                        static_cast<uint32_t>(indices.size()));
        for (const PartRows& r : counted.rows) r.merge_row(s, merge);
        const size_t at = merge.append_to(indices, values, out.kinds);
        if (at != SIZE_MAX && infinite == SIZE_MAX) infinite = at, infinite_source = s;
      }
      indptr[s + 1] = static_cast<uint32_t>(indices.size());
    }
  } catch (const IdOutside&) {
    check_layer_ids(parts, neuron_num);  // names it
    throw RuntimeError("a destination id was outside the network, and then was not");
  } catch (const Error&) {
    check_layer_ids(parts, neuron_num);  // an id outside is named before the merge's refusal
    throw;
  }
  resident.wait();
  if (infinite != SIZE_MAX) refuse_weight(infinite_source, indices[infinite], values[infinite]);
  return out;
}

// The sources with a row, in the order of their first write.
std::vector<uint32_t> listed_sources(const std::vector<uint32_t>& first_write,
                                     const std::vector<uint32_t>& indptr) {
  std::vector<uint32_t> listed;
  for (uint32_t s = 0; s < first_write.size(); ++s)
    if (first_write[s] != kNoWrite && indptr[s] != indptr[s + 1]) listed.push_back(s);
  // Layers write their rows in source order, so the list is often in order already.
  const auto by_first_write = [&](uint32_t a, uint32_t b) { return first_write[a] < first_write[b]; };
  if (!std::is_sorted(listed.begin(), listed.end(), by_first_write))
    std::sort(listed.begin(), listed.end(), by_first_write);
  return listed;
}

}  // namespace

ConnectionMatrix ConnectionMatrix::from_parts(uint32_t neuron_num, std::span<const Part> parts) {
  check_parts(neuron_num, parts);
  CountedWrites counted = count_writes(neuron_num, parts);
  MergedRows merged = merge_rows(neuron_num, parts, counted);
  counted.rows.clear();
  std::vector<uint32_t> listed = listed_sources(counted.first_write, merged.indptr);
  // Pairs merged: the room they held is given back when it is a good part of the whole
  // (a copy of the arrays, which would raise the peak by half the holder otherwise).
  if (merged.indices.size() < merged.indices.capacity() - merged.indices.capacity() / 8) {
    merged.indices.shrink_to_fit();
    merged.values.shrink_to_fit();
    merged.kinds.shrink_to_fit();
  }
  const SynapseValueKind kind = parts.empty() ? SynapseValueKind::Float32 : parts[0].kind;
  // The merge makes rows of one synapse a pair, every source with a row listed once.
  return assembled(neuron_num, std::move(merged.indptr), std::move(merged.indices),
                   std::move(merged.values), std::move(merged.kinds),
                   counted.mixed ? SynapseValueKind::Float32 : kind, std::move(listed));
}

std::pair<size_t, size_t> ConnectionMatrix::row(uint32_t source) const {
  if (source >= neuron_num) return {0, 0};
  return {indptr[source], indptr[source + 1]};
}

std::span<const uint32_t> ConnectionMatrix::destinations(uint32_t source) const {
  auto [b, e] = row(source);
  return std::span<const uint32_t>(indices.data() + b, e - b);
}

std::optional<size_t> ConnectionMatrix::find(uint32_t source, uint32_t destination) const {
  auto [b, e] = row(source);
  if (b == e) return std::nullopt;
  const std::vector<uint32_t>& by_destination = this->by_destination();
  if (by_destination.empty()) {
    auto first = indices.begin() + b, last = indices.begin() + e;
    auto it = std::lower_bound(first, last, destination);
    if (it == last || *it != destination) return std::nullopt;
    return static_cast<size_t>(it - indices.begin());
  }
  auto first = by_destination.begin() + b, last = by_destination.begin() + e;
  auto it = std::lower_bound(first, last, destination,
                             [&](uint32_t pos, uint32_t d) { return indices[pos] < d; });
  if (it == last || indices[*it] != destination) return std::nullopt;
  return static_cast<size_t>(*it);
}

// Sixteen running bounds at once, in the widest registers the machine has.
__attribute__((target_clones("avx512f", "avx2", "default")))
std::optional<std::pair<int32_t, int32_t>> id_bounds(std::span<const int32_t> ids) {
  if (ids.empty()) return std::nullopt;
  using Lanes = int32_t __attribute__((vector_size(64)));
  Lanes least = Lanes{} + ids[0], greatest = least;
  size_t k = 0;
  for (; k + 16 <= ids.size(); k += 16) {
    Lanes v;
    std::memcpy(&v, ids.data() + k, sizeof v);
    least = v < least ? v : least;
    greatest = v > greatest ? v : greatest;
  }
  int32_t lo = least[0], hi = greatest[0];
  for (int j = 1; j < 16; ++j) lo = std::min<int32_t>(lo, least[j]), hi = std::max<int32_t>(hi, greatest[j]);
  for (; k < ids.size(); ++k) lo = std::min(lo, ids[k]), hi = std::max(hi, ids[k]);
  return std::pair{lo, hi};
}

float ConnectionMatrix::float_at(size_t pos) const { return std::bit_cast<float>(values[pos]); }

}  // namespace vexakit
