#include "vexakit/Mapping/synfold.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vexakit/SNNCompiler/common/numerics.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

// The formats' codes are their places in the chip sheet's list.
NumberFormat parse_number_format(std::string_view dtype) {
  for (size_t code = 0; code < chip_sheet::kFormats.size(); ++code)
    if (dtype == chip_sheet::kFormats[code]) return static_cast<NumberFormat>(code);
  throw KeyError(py_quote(dtype));
}

std::string_view number_format_name(NumberFormat f) {
  const auto code = static_cast<size_t>(f);
  return code < chip_sheet::kFormats.size() ? chip_sheet::kFormats[code] : "?";
}

int values_per_word(NumberFormat f) {
  return static_cast<int>(chip_sheet::kZk2.values_per_word.at(static_cast<size_t>(f)));
}

// ---- encoders -----------------------------------------------------------------------------

uint32_t encode_fp32(double w) { return IEEE754::float_to_ieee754(w); }

uint32_t encode_fp16(double w) {
  const uint64_t bits = std::bit_cast<uint64_t>(w);
  const uint32_t sign = static_cast<uint32_t>(bits >> 48) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7FF) return sign | (fraction ? 0x7E00u : 0x7C00u);
  if (exponent == 0) return sign;  // double subnormals are far below half's smallest step
  const int e = exponent - 1023;
  if (e > 15) return sign | 0x7C00u;
  // Round the 53-bit significand to the 11 bits of a normal half (fewer below 2^-14),
  // ties to even; a carry out of the significand moves into the exponent field.
  const uint64_t significand = (uint64_t{1} << 52) | fraction;
  const int shift = 42 + (e < -14 ? -14 - e : 0);
  if (shift > 63) return sign;
  uint64_t q = significand >> shift;
  const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (q & 1))) ++q;
  if (e < -14) return sign | static_cast<uint32_t>(q);
  const uint32_t magnitude = (static_cast<uint32_t>(e + 14) << 10) + static_cast<uint32_t>(q);
  return sign | (magnitude >= 0x7C00u ? 0x7C00u : magnitude);
}

uint32_t encode_int8(double w) {
  return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(quantize(w, 0, 8))));
}

uint32_t encode_weight(NumberFormat f, double w) {
  switch (f) {
    case NumberFormat::FP32: return encode_fp32(w);
    case NumberFormat::FP16:
    case NumberFormat::INT16: return encode_fp16(w);
    case NumberFormat::INT8: return encode_int8(w);
  }
  return 0;
}

double synapse_weight(const ConnectionMatrix& m, size_t pos) {
  if (m.kind_at(pos) == SynapseValueKind::UInt32) return static_cast<double>(m.values[pos]);
  return static_cast<double>(m.float_at(pos));
}

// ---- what a number format makes of a value -------------------------------------------------

namespace {

double stored_number(NumberFormat f, ValueRole role, double v) {
  switch (f) {
    case NumberFormat::FP32:
      return static_cast<double>(std::bit_cast<float>(encode_fp32(v)));
    case NumberFormat::FP16:
      return decode_fp16(encode_fp16(v));
    case NumberFormat::INT16:
      return role == ValueRole::weight ? decode_fp16(encode_fp16(v)) : std::floor(v);
    case NumberFormat::INT8:
      return role == ValueRole::weight
                 ? static_cast<double>(static_cast<int8_t>(encode_int8(v) & 0xFFu))
                 : std::floor(v);
  }
  return v;
}

}  // namespace

StoredValue stored_value(NumberFormat f, ValueRole role, double v) {
  const double s = stored_number(f, role, v);
  if (s == v || (std::isnan(s) && std::isnan(v))) return {s, ValueChange::kept};
  if (std::isinf(s)) return {s, ValueChange::infinite};
  // An int8 weight is the nearest whole number, held at -128 or 127 beyond them.
  if (f == NumberFormat::INT8 && role == ValueRole::weight && s != std::nearbyint(v))
    return {s, ValueChange::clipped};
  if (s == 0.0) return {s, ValueChange::zeroed};
  return {s, ValueChange::rounded};
}

void ChangeTally::add(double v, const StoredValue& s) {
  ++values;
  const size_t k = static_cast<size_t>(s.change);
  if (counts[k]++ == 0) first[k] = {v, s.value};
}

namespace {

// The population of each neuron id below `neurons`.
std::vector<uint32_t> population_of(std::span<const int64_t> bounds, int64_t neurons) {
  if (bounds.size() < 2 || bounds.front() != 0)
    throw ValueError("population bounds must start at 0 and hold at least one population");
  for (size_t p = 1; p < bounds.size(); ++p)
    if (bounds[p] < bounds[p - 1])
      throw ValueError(fmt::format("population bounds must rise: {} after {}", bounds[p],
                                   bounds[p - 1]));
  const uint32_t last = static_cast<uint32_t>(bounds.size() - 2);
  std::vector<uint32_t> of(static_cast<size_t>(std::max<int64_t>(neurons, 0)), last);
  for (uint32_t p = 0; p < last; ++p)
    for (int64_t n = bounds[p]; n < std::min(bounds[p + 1], neurons); ++n)
      of[static_cast<size_t>(n)] = p;
  return of;
}

}  // namespace

std::vector<ChangeTally> tally_weight_changes(const ConnectionMatrix& m, NumberFormat f,
                                              std::span<const int64_t> bounds) {
  const auto of = population_of(bounds, m.neuron_num);
  const size_t pops = bounds.size() - 1;
  std::vector<ChangeTally> tallies(pops * pops);
  for (uint32_t source = 0; source < m.neuron_num; ++source)
    for (size_t p = m.indptr[source]; p < m.indptr[source + 1]; ++p) {
      const double w = synapse_weight(m, p);
      tallies[of[source] * pops + of[m.indices[p]]].add(w, stored_value(f, ValueRole::weight, w));
    }
  return tallies;
}

bool weights_kept(const ConnectionMatrix& m, NumberFormat f) {
  // A network's weights repeat (a projection has one, or a few): the last weight found
  // kept is not weighed again.
  bool any_kept = false;
  uint32_t kept_bits = 0;
  SynapseValueKind kept_kind = m.kind;
  const size_t synapses = m.size();
  for (size_t p = 0; p < synapses; ++p) {
    const SynapseValueKind kind = m.kind_at(p);
    if (any_kept && m.values[p] == kept_bits && kind == kept_kind) continue;
    if (stored_value(f, ValueRole::weight, synapse_weight(m, p)).change != ValueChange::kept)
      return false;
    any_kept = true, kept_bits = m.values[p], kept_kind = kind;
  }
  return true;
}

bool states_kept(NumberFormat f, std::span<const double> values) {
  for (double v : values)
    if (stored_value(f, ValueRole::state, v).change != ValueChange::kept) return false;
  return true;
}

std::pair<std::vector<double>, std::vector<ChangeTally>> store_states(
    NumberFormat f, std::span<const double> values, std::span<const int64_t> bounds) {
  const auto of = population_of(bounds, static_cast<int64_t>(values.size()));
  std::vector<double> stored(values.size());
  std::vector<ChangeTally> tallies(bounds.size() - 1);
  for (size_t n = 0; n < values.size(); ++n) {
    const StoredValue s = stored_value(f, ValueRole::state, values[n]);
    stored[n] = s.value;
    tallies[of[n]].add(values[n], s);
  }
  return {std::move(stored), std::move(tallies)};
}

// ---- geometry -------------------------------------------------------------------------------

namespace {

// Destination slots of a row and where each slot's id and two words go. word0 is the
// excitatory, upper-half or only word, word1 the inhibitory or lower-half word.
enum class Lanes : uint8_t {
  ExcInh,  // every source of the group in one word: word0 if it is excitatory, else word1
  Halves,  // first half of the group in word1, second half in word0
  All,     // every source of the group in word0
};

struct LayoutSpec {
  int split, base;
  int slot_width;  // row elements per destination slot
  int word0_at, word1_at;  // within the slot; the local id is always at 0; -1: not kept
  Lanes lanes;
};

constexpr LayoutSpec kLayouts[] = {
    {1, 1, 8, 2, 3, Lanes::ExcInh},   // [id, 0, exc, inh, 0, 0, 0, 0]
    {1, 2, 8, 3, 6, Lanes::Halves},   // [id, 0, 0, upper, 0, 0, lower, 0]
    {2, 1, 4, 2, 3, Lanes::ExcInh},   // [id, 0, exc, inh] twice
    {2, 2, 4, 2, 3, Lanes::Halves},   // [id, 0, upper, lower] twice
    {4, 1, 2, 1, -1, Lanes::All},     // [id, word] four times
};
static_assert(sizeof(kLayouts) / sizeof(kLayouts[0]) == 5);
// The slots of a row fill it: the layouts above are written for a row of eight words.
static_assert([] {
  for (const LayoutSpec& s : kLayouts)
    if (s.split * s.slot_width != static_cast<int>(std::tuple_size_v<SramRow>)) return false;
  return true;
}(), "chip sheet zk2.memory_line_words: the synapse row layouts split a row of eight words");


const LayoutSpec& spec_of(RowLayout layout) { return kLayouts[static_cast<int>(layout)]; }

}  // namespace

int TransformGeometry::sources_per_group() const {
  return values_per_word(dtype) * base;  // sources sharing a 32-bit word
}

TransformGeometry make_geometry(int64_t ex_num, int64_t ih_num, int64_t base, int64_t split,
                                std::string_view dtype, int64_t n_row, int64_t n_col,
                                int64_t tile_npu_num) {
  if ((base != 1 && base != 2) || (split != 1 && split != 2 && split != 4))
    throw ValueError("base should be [1, 2] and split should be in [1, 2, 4].");
  if (!row_layout_for(static_cast<int>(split), static_cast<int>(base)))
    throw ValueError(fmt::format("Split {} with Base {} has no packing kernel ({})", split, base,
                                 kernel_name(static_cast<int>(split), static_cast<int>(base))));
  // Bounds far beyond any chip keep every product below 2^63.
  constexpr int64_t kMaxNeurons = int64_t{1} << 40, kMaxSide = chip_sheet::kMaxMeshSide;
  if (ex_num < 0 || ih_num < 0 || ex_num > kMaxNeurons || ih_num > kMaxNeurons)
    throw ValueError(fmt::format("neuron counts must lie in 0 .. {}", kMaxNeurons));
  if (n_row < 0 || n_col < 0 || n_row > kMaxSide || n_col > kMaxSide ||
      n_row * n_col > chip_sheet::kMaxMeshTiles)
    throw ValueError(fmt::format("a layout of {} x {} tiles is not supported", n_row, n_col));
  if (tile_npu_num < 1 || tile_npu_num > kMaxSide)
    throw ValueError(fmt::format("Tile_NpuNum must lie in 1 .. {}", kMaxSide));
  TransformGeometry g;
  g.base = static_cast<int>(base);
  g.split = static_cast<int>(split);
  g.dtype = parse_number_format(dtype);
  g.ex_num = ex_num;
  g.ih_num = ih_num;
  g.tile_num = n_row * n_col;
  g.npu_num = g.tile_num * chip_sheet::kZk2.tile_npus;
  g.neurons_per_npu = chip_sheet::kZk2.neurons_per_npu(static_cast<size_t>(g.dtype)) * g.base;
  g.neurons_per_tile = tile_npu_num * g.neurons_per_npu;
  g.total_num = div_round_up(ex_num + ih_num, g.neurons_per_tile) * g.neurons_per_tile;
  return g;
}

std::optional<RowLayout> row_layout_for(int split, int base) {
  for (int i = 0; i < 5; ++i)
    if (kLayouts[i].split == split && kLayouts[i].base == base) return static_cast<RowLayout>(i);
  return std::nullopt;
}

std::string kernel_name(int split, int base) {
  return fmt::format("transform_sp{}_b{}", split, base);
}

bool keeps_populations_apart(RowLayout layout) { return spec_of(layout).lanes == Lanes::ExcInh; }

std::string_view weight_word_rule(RowLayout layout) {
  switch (spec_of(layout).lanes) {
    case Lanes::ExcInh:
      return "file a first-population source's weight in the word added into w1 and every "
             "later source's in the word added into w2";
    case Lanes::Halves:
      return "file the first half of each source row group in one weight word and the second "
             "half in the other, whatever population a source belongs to";
    case Lanes::All:
      return "file every source of a row group in one weight word";
  }
  return "";
}

std::vector<std::pair<int, int>> settings_keeping_populations_apart() {
  std::vector<std::pair<int, int>> out;
  for (const LayoutSpec& spec : kLayouts)
    if (spec.lanes == Lanes::ExcInh) out.emplace_back(spec.split, spec.base);
  return out;
}

// ---- engine -----------------------------------------------------------------------------------

namespace {

// One destination of the group being packed.
struct Entry {
  uint32_t destination;
  uint32_t npu;
  uint32_t local;
  uint32_t word[2];
};

IndexError beyond_the_grid(uint32_t destination, int64_t source, uint64_t npu,
                           const TransformGeometry& g) {
  return IndexError(fmt::format(
      "destination {} of source {} lies in NPU {}, beyond the {} NPUs of the {}-tile grid",
      destination, source, npu, g.npu_num, g.tile_num));
}

// Refuses destinations beyond the grid before anything is packed, and counts the
// synapses landing in each NPU (an upper bound for its rows with one destination a row).
std::vector<size_t> synapses_per_npu(const ConnectionMatrix& m, const TransformGeometry& g) {
  std::vector<size_t> per_npu(static_cast<size_t>(g.npu_num), 0);
  const int64_t sources = std::min<int64_t>(g.total_num, m.neuron_num);
  if (sources <= 0) return per_npu;
  for (uint32_t s = 0; s < sources; ++s) {
    for (size_t p = m.indptr[s]; p < m.indptr[s + 1]; ++p) {
      const int64_t npu = m.indices[p] / g.neurons_per_npu;
      if (npu >= g.npu_num) throw beyond_the_grid(m.indices[p], s, static_cast<uint64_t>(npu), g);
      ++per_npu[static_cast<size_t>(npu)];
    }
  }
  return per_npu;
}

}  // namespace

namespace {

// The rows into the NPU's rows and counts.
struct KeepRows final : RowSink {
  PackedSynapses& out;
  explicit KeepRows(PackedSynapses& o) : out(o) {}
  void row(uint32_t npu, int64_t group, const SramRow& r) override {
    out.rows[npu].push_back(r);
    ++out.counts[static_cast<size_t>(npu * out.groups + group)];
  }
};

const LayoutSpec& checked_layout(const TransformGeometry& g) {
  const auto layout = row_layout_for(g.split, g.base);
  if (!layout)
    throw ValueError(fmt::format("Split {} with Base {} has no packing kernel ({})", g.split,
                                 g.base, kernel_name(g.split, g.base)));
  return spec_of(*layout);
}

}  // namespace

// The packing itself: every source row group's synapses gathered, then written out in
// the row layout of the geometry's Split and Base, each completed row handed to `sink`.
void pack_rows(const ConnectionMatrix& m, const TransformGeometry& g, RowSink& sink) {
  const LayoutSpec& spec = checked_layout(g);
  const int n = g.sources_per_group();
  const int dests_per_row = static_cast<int>(std::tuple_size_v<SramRow>) / spec.slot_width;

  // Lane of group position s: which word and how far up.
  std::array<int, 8> lane_word{}, lane_shift{};
  for (int s = 0; s < n; ++s) {
    if (spec.lanes == Lanes::Halves) {
      const int h = n / 2;
      lane_word[s] = s < h ? 1 : 0;
      lane_shift[s] = (s % h) * (32 / h);
    } else {
      lane_word[s] = 0;
      lane_shift[s] = s * (32 / n);
    }
  }
  const bool tile_local = spec.split == 1 && spec.base == 1 && g.dtype == NumberFormat::FP32;
  // Single-precision weights into an fp32 image: the stored pattern is the word (the
  // holder keeps finite weights only, which the encoder gives back as they are).
  const bool stored_words = g.dtype == NumberFormat::FP32 && m.kinds.empty() &&
                            m.kind == SynapseValueKind::Float32;

  std::vector<int32_t> slot(m.neuron_num, -1);  // entry of a destination in this group
  std::vector<Entry> entries;
  std::vector<SramRow> pending(static_cast<size_t>(g.npu_num));
  std::vector<uint8_t> fill(static_cast<size_t>(g.npu_num), 0);
  std::vector<uint32_t> open_npus;

  const int64_t groups = g.groups();
  const int64_t source_end = std::min<int64_t>(g.total_num, m.neuron_num);
  for (int64_t group = 0; group < groups; ++group) {
    const int64_t first = group * n;
    if (first >= source_end) break;  // the remaining sources have no synapses
    // Gather: one entry per destination, in the order the group's sources first reach it.
    for (int s = 0; s < n; ++s) {
      const int64_t source = first + s;
      if (source >= source_end) break;
      const bool excitatory = source < g.ex_num;
      const int word = spec.lanes == Lanes::ExcInh ? (excitatory ? 0 : 1) : lane_word[s];
      for (size_t p = m.indptr[source]; p < m.indptr[source + 1]; ++p) {
        const uint32_t d = m.indices[p];
        const uint32_t encoded =
            stored_words ? m.values[p] : encode_weight(g.dtype, synapse_weight(m, p));
        const uint32_t lane = encoded << lane_shift[s];
        int32_t& e = slot[d];
        if (e < 0) {
          e = static_cast<int32_t>(entries.size());
          const uint32_t npu = static_cast<uint32_t>(d / g.neurons_per_npu);
          const uint32_t local =
              tile_local ? static_cast<uint32_t>(d % g.neurons_per_tile)
                         : static_cast<uint32_t>(d - npu * g.neurons_per_npu);
          entries.push_back({d, npu, local, {0, 0}});
        }
        entries[static_cast<size_t>(e)].word[word] |= lane;
      }
    }
    // Emit: each NPU's destinations in entry order, dests_per_row to a row; a partly
    // filled row closes the NPU's rows of the group.
    for (const Entry& e : entries) {
      slot[e.destination] = -1;
      SramRow& row = pending[e.npu];
      uint8_t& f = fill[e.npu];
      if (f == 0) {
        row = {};
        if (dests_per_row > 1) open_npus.push_back(e.npu);
      }
      const int at = f * spec.slot_width;
      row[at] = e.local;
      row[at + spec.word0_at] = e.word[0];
      if (spec.word1_at >= 0) row[at + spec.word1_at] = e.word[1];
      if (++f == dests_per_row) {
        sink.row(e.npu, group, row);
        f = 0;
      }
    }
    for (uint32_t npu : open_npus) {
      if (fill[npu] == 0) continue;
      sink.row(npu, group, pending[npu]);
      fill[npu] = 0;
    }
    open_npus.clear();
    entries.clear();
  }
}

PackedSynapses pack_synapses(const ConnectionMatrix& m, const TransformGeometry& g) {
  const LayoutSpec& spec = checked_layout(g);
  PackedSynapses out;
  out.npu_num = g.npu_num;
  out.groups = g.groups();
  out.rows.resize(static_cast<size_t>(g.npu_num));
  out.counts.assign(static_cast<size_t>(g.npu_num * out.groups), 0);
  {
    // With one source per group every synapse is its own destination slot, so the
    // synapses landing in an NPU size its rows; with more, sources share slots and the
    // rows grow as needed instead of reserving up to n times too much.
    const auto per_npu = synapses_per_npu(m, g);
    const size_t dests_per_row = std::tuple_size_v<SramRow> / static_cast<size_t>(spec.slot_width);
    if (g.sources_per_group() == 1)
      for (size_t p = 0; p < per_npu.size(); ++p)
        out.rows[p].reserve((per_npu[p] + dests_per_row - 1) / dests_per_row);
  }
  KeepRows sink(out);
  pack_rows(m, g, sink);
  return out;
}

namespace {

// The packing gives each destination one entry per source row group, and an NPU's
// entries of a group fill its rows `split` to a row, the last one partly: so the rows
// follow from the destinations a group reaches in each NPU. Calls
// reached(group, npu, destinations) for every group and NPU it reaches, groups in order;
// the packing's IndexError for a destination beyond the grid.
template <class Reached>
void for_each_reach(const ConnectionMatrix& m, const TransformGeometry& g, Reached&& reached) {
  const int n = g.sources_per_group();
  const int64_t source_end = std::min<int64_t>(g.total_num, m.neuron_num);
  if (source_end <= 0) return;
  const uint64_t per_npu = static_cast<uint64_t>(g.neurons_per_npu);
  const int shift = std::has_single_bit(per_npu) ? std::countr_zero(per_npu) : -1;
  // seen[d]: 1 + the last group that reached destination d; count[npu]: its destinations
  // in the current group.
  std::vector<uint32_t> seen(m.neuron_num, 0);
  std::vector<uint32_t> count(static_cast<size_t>(g.npu_num), 0);
  std::vector<uint32_t> touched;
  touched.reserve(static_cast<size_t>(g.npu_num));
  for (int64_t first = 0, group = 0; first < source_end; first += n, ++group) {
    const uint32_t mark = static_cast<uint32_t>(group + 1);
    const int64_t last = std::min<int64_t>(first + n, source_end);
    for (int64_t s = first; s < last; ++s) {
      for (size_t p = m.indptr[s]; p < m.indptr[s + 1]; ++p) {
        const uint32_t d = m.indices[p];
        if (seen[d] == mark) continue;
        seen[d] = mark;
        const uint64_t npu = shift >= 0 ? d >> shift : d / per_npu;
        if (npu >= static_cast<uint64_t>(g.npu_num)) throw beyond_the_grid(d, s, npu, g);
        if (count[npu]++ == 0) touched.push_back(static_cast<uint32_t>(npu));
      }
    }
    for (uint32_t npu : touched) {
      reached(group, npu, count[npu]);
      count[npu] = 0;
    }
    touched.clear();
  }
}

}  // namespace

namespace {

// An empty tally of every Split with a row layout at the geometry's Base.
std::vector<SplitTally> empty_tallies(const TransformGeometry& g) {
  std::vector<SplitTally> out;
  for (int split : {1, 2, 4})
    if (row_layout_for(split, g.base))
      out.push_back({split, {std::vector<int64_t>(static_cast<size_t>(g.npu_num), 0), 0}});
  return out;
}

void add_reach(std::vector<SplitTally>& tallies, uint32_t npu, uint32_t destinations) {
  for (auto& [split, tally] : tallies) {
    const int64_t rows = (destinations + split - 1) / split;
    tally.rows_per_npu[npu] += rows;
    tally.most_group_rows = std::max(tally.most_group_rows, rows);
  }
}

}  // namespace

std::vector<SplitTally> tally_rows_by_split(const ConnectionMatrix& m,
                                            const TransformGeometry& g) {
  std::vector<SplitTally> out = empty_tallies(g);
  for_each_reach(m, g, [&](int64_t, uint32_t npu, uint32_t destinations) {
    add_reach(out, npu, destinations);
  });
  return out;
}

std::vector<uint16_t> group_rows(const ConnectionMatrix& m, const TransformGeometry& g,
                                 std::vector<SplitTally>* tallies) {
  checked_layout(g);
  const int64_t groups = g.groups();
  std::vector<uint16_t> rows(static_cast<size_t>(g.npu_num * groups), 0);
  if (tallies) *tallies = empty_tallies(g);
  for_each_reach(m, g, [&](int64_t group, uint32_t npu, uint32_t destinations) {
    rows[static_cast<size_t>(npu * groups + group)] =
        static_cast<uint16_t>((destinations + g.split - 1) / g.split);
    if (tallies) add_reach(*tallies, npu, destinations);
  });
  return rows;
}

RowTally tally_rows(const ConnectionMatrix& m, const TransformGeometry& g) {
  checked_layout(g);
  for (auto& [split, tally] : tally_rows_by_split(m, g))
    if (split == g.split) return std::move(tally);
  return {};
}

}  // namespace vexakit::zk2
