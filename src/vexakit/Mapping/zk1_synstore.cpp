#include "vexakit/Mapping/zk1_synstore.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"

namespace vexakit::zk1 {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

int64_t checked_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw OverflowError("zk1 layout size past 64 bits");
  return r;
}

int64_t checked_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw OverflowError("zk1 layout size past 64 bits");
  return r;
}

// Single precision as NumPy rounds it: to nearest, ties to even, infinite past the range
// (a plain cast is undefined there).
float to_float32(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::isfinite(v) && std::fabs(v) >= kOverflow) return v > 0 ? kInf : -kInf;
  return static_cast<float>(v);
}

// Single-precision bits of a synapse weight; an integer weight counts by its signed value.
uint32_t fp32_weight_bits(const ConnectionMatrix& c, size_t pos) {
  if (c.kind_at(pos) == SynapseValueKind::Float32) return c.values[pos];
  return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(c.values[pos])));
}

// The signed 8-bit pattern of an integer-path weight: a real loses its fraction toward
// zero; anything outside -128..127 is refused rather than wrapped.
uint8_t int8_weight_byte(const ConnectionMatrix& c, size_t pos, uint32_t source,
                         uint32_t destination) {
  int64_t w = 0;
  if (c.kind_at(pos) == SynapseValueKind::UInt32) {
    w = static_cast<int32_t>(c.values[pos]);
  } else {
    const float f = std::bit_cast<float>(c.values[pos]);
    if (!std::isfinite(f))
      throw ValueError(fmt::format("synapse {} -> {}: weight {} is not a finite number", source,
                                   destination, f));
    const double cut = std::trunc(static_cast<double>(f));
    if (cut < -128.0 || cut > 127.0)
      throw ValueError(fmt::format(
          "synapse {} -> {}: weight {} lies outside the signed 8-bit range -128..127", source,
          destination, f));
    w = static_cast<int64_t>(cut);
  }
  if (w < -128 || w > 127)
    throw ValueError(fmt::format(
        "synapse {} -> {}: weight {} lies outside the signed 8-bit range -128..127", source,
        destination, w));
  return static_cast<uint8_t>(w & 0xFF);
}

[[noreturn]] void unsupported_format(int64_t cfg) {
  const std::string message = fmt::format("Config.yaml cfg mode is {}, not INT8/16 mode.", cfg);
  log::error("{}", message);
  throw ValueError(message);
}

// Tile of a destination: a shift when a tile holds a power of two neurons (fp32 and
// int8 with the default layout), a division otherwise. Called once per synapse.
struct TileOf {
  uint64_t per_tile;
  int shift;
  explicit TileOf(int64_t neuron_per_tile)
      : per_tile(static_cast<uint64_t>(neuron_per_tile)),
        shift(std::has_single_bit(per_tile) ? std::countr_zero(per_tile) : -1) {}
  uint64_t operator()(uint32_t d) const { return shift >= 0 ? d >> shift : d / per_tile; }
};

// One pass over the rows fills what is asked of it.
struct Pass {
  bool index = false;     // counts per source (group) into [index_at, index_at + units)
  size_t index_at = 0;
  bool entries = false;   // entries appended at the end of each tile's words
  std::string* trace = nullptr;
  // The synapses per destination tile: counted (and the rows checked) by the first pass
  // that is given an empty one, read by the passes after it.
  std::vector<uint64_t>* per_tile = nullptr;
};

// The sources visited, every id below neuron_num; ValueError for a source past them that
// has synapses.
uint64_t network_sources(const ConnectionMatrix& c, const Zk1Layout& L) {
  const uint64_t rows = std::min<uint64_t>(c.neuron_num, static_cast<uint64_t>(L.neuron_num));
  for (uint64_t s = rows; s < c.neuron_num; ++s)
    if (c.has_row(static_cast<uint32_t>(s)))
      throw ValueError(fmt::format("source {} has synapses but lies outside the {} neurons of "
                                   "the network", s, L.neuron_num));
  return rows;
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_destination(const Zk1Layout& L, uint64_t s,
                                                              uint32_t d) {
  throw IndexError(fmt::format("synapse {} -> {}: the destination lies outside the {} tiles of "
                               "{} neurons of the layout",
                               s, d, L.tile_num, L.neuron_per_tile));
}

// The tile of synapse s -> d; IndexError for a destination past the layout's tiles.
// Called once a synapse: inline.
[[gnu::always_inline]] inline uint64_t destination_tile(const TileOf& tile_of, const Zk1Layout& L,
                                                        uint64_t s, uint32_t d) {
  const uint64_t t = tile_of(d);
  if (t >= static_cast<uint64_t>(L.tile_num)) [[unlikely]]
    refuse_destination(L, s, d);
  return t;
}

// Sources visited: every id below neuron_num, in ascending order. Checks that no source
// outside the network has synapses and that every destination lies in the layout, and
// returns the synapses per destination tile; with `index`, each source's synapses in a
// tile are counted into that tile's words at index_at + source as well.
std::vector<uint64_t> synapses_per_tile(const ConnectionMatrix& c, const Zk1Layout& L,
                                        TileWords* index = nullptr, size_t index_at = 0) {
  const uint64_t rows = network_sources(c, L);
  std::vector<uint64_t> per_tile(static_cast<size_t>(L.tile_num), 0);
  const TileOf tile_of(L.neuron_per_tile);
  for (uint64_t s = 0; s < rows; ++s) {
    for (uint32_t d : c.destinations(static_cast<uint32_t>(s))) {
      const uint64_t t = destination_tile(tile_of, L, s, d);
      ++per_tile[t];
      if (index) ++(*index)[t][index_at + s];
    }
  }
  return per_tile;
}

// Each source's synapses in a tile counted into that tile's words at index_at + source,
// over rows that an earlier pass checked.
void count_index(const ConnectionMatrix& c, const Zk1Layout& L, TileWords& tiles,
                 size_t index_at) {
  const uint64_t rows = std::min<uint64_t>(c.neuron_num, static_cast<uint64_t>(L.neuron_num));
  const TileOf tile_of(L.neuron_per_tile);
  for (uint64_t s = 0; s < rows; ++s)
    for (uint32_t d : c.destinations(static_cast<uint32_t>(s))) ++tiles[tile_of(d)][index_at + s];
}

// The synapses per tile of a pass: the ones an earlier pass counted, or counted now.
const std::vector<uint64_t>& tile_counts(const ConnectionMatrix& c, const Zk1Layout& L,
                                         const Pass& pass, std::vector<uint64_t>& own) {
  std::vector<uint64_t>& counts = pass.per_tile ? *pass.per_tile : own;
  if (counts.size() != static_cast<size_t>(L.tile_num) || L.tile_num == 0)
    counts = synapses_per_tile(c, L);
  return counts;
}

// An entry: two weight words, the destination's place in its tile, and a zero word.
[[gnu::always_inline]] inline void push_entry(std::vector<uint32_t>& words, uint32_t w0, uint32_t w1, uint32_t local) {
  words.push_back(w0);
  words.push_back(w1);
  words.push_back(local);
  words.push_back(0);
  static_assert(kEntryWords == 4);
}

void reserve_entries(TileWords& tiles, const std::vector<uint64_t>& per_tile) {
  for (size_t t = 0; t < tiles.size(); ++t)
    tiles[t].reserve(tiles[t].size() + kEntryWords * per_tile[t]);
}

// fp32: one entry per synapse; the first population's weight in word 1, the others' in
// word 0.
void fp32_pass(const ConnectionMatrix& c, const Zk1Layout& L, int64_t ex_neuron_num,
               TileWords& tiles, const Pass& pass) {
  if (pass.index) {
    // Rows an earlier pass checked and counted (the index room's) are only counted into
    // the index; else the index counts come with the check of the rows, in the same walk.
    if (pass.per_tile && !pass.per_tile->empty())
      count_index(c, L, tiles, pass.index_at);
    else if (auto counted = synapses_per_tile(c, L, &tiles, pass.index_at); pass.per_tile)
      *pass.per_tile = std::move(counted);
    if (!pass.entries) return;
  }
  std::vector<uint64_t> own;
  reserve_entries(tiles, tile_counts(c, L, pass, own));
  const uint64_t rows = std::min<uint64_t>(c.neuron_num, static_cast<uint64_t>(L.neuron_num));
  const uint64_t npt = static_cast<uint64_t>(L.neuron_per_tile);
  const TileOf tile_of(L.neuron_per_tile);
  for (uint64_t s = 0; s < rows; ++s) {
    const auto [begin, end] = c.row(static_cast<uint32_t>(s));
    const bool excitatory = static_cast<int64_t>(s) < ex_neuron_num;
    for (size_t p = begin; p < end; ++p) {
      const uint32_t d = c.indices[p];
      const uint64_t t = tile_of(d);
      const uint32_t bits = fp32_weight_bits(c, p);
      const uint32_t local = static_cast<uint32_t>(d - t * npt);
      if (excitatory)
        push_entry(tiles[t], 0, bits, local);
      else
        push_entry(tiles[t], bits, 0, local);
    }
  }
}

// int8 / int16: one entry per source group and destination, destinations in the order
// they first appear in the group, weights packed by slot.
void int_pass(const ConnectionMatrix& c, const Zk1Layout& L, TileWords& tiles,
              const Pass& pass) {
  const int64_t G = L.group_size();
  std::vector<uint64_t> own;
  const auto& per_tile = tile_counts(c, L, pass, own);
  if (pass.entries) reserve_entries(tiles, per_tile);
  const uint64_t rows = std::min<uint64_t>(c.neuron_num, static_cast<uint64_t>(L.neuron_num));
  const uint64_t npt = static_cast<uint64_t>(L.neuron_per_tile);
  const TileOf tile_of(L.neuron_per_tile);
  const uint64_t groups = static_cast<uint64_t>((L.neuron_num + G - 1) / G);
  const int lane_shift = static_cast<int>(64 / G);  // each 32-bit word holds G / 2 lanes
  const int half = static_cast<int>(G / 2);

  // Per group: the entry of each destination reached so far, destinations in first-seen
  // order, and G weight bytes per entry. Reused from group to group.
  std::vector<uint32_t> entry_of(static_cast<size_t>(L.tile_num * L.neuron_per_tile), kNone);
  std::vector<uint32_t> dests;
  std::vector<uint8_t> bytes;
  for (uint64_t k = 0; k < groups; ++k) {
    const uint64_t first = k * static_cast<uint64_t>(G);
    const uint64_t last = std::min(rows, first + static_cast<uint64_t>(G));
    for (uint64_t s = first; s < last; ++s) {
      const auto [begin, end] = c.row(static_cast<uint32_t>(s));
      const size_t slot = static_cast<size_t>(s - first);
      for (size_t p = begin; p < end; ++p) {
        const uint32_t d = c.indices[p];
        if (pass.trace)
          fmt::format_to(std::back_inserter(*pass.trace), "src: {}, src_cnt: {}\t\t", s, s + 1);
        uint32_t e = entry_of[d];
        if (e == kNone) {
          e = static_cast<uint32_t>(dests.size());
          entry_of[d] = e;
          dests.push_back(d);
          if (pass.entries) bytes.resize(bytes.size() + static_cast<size_t>(G), 0);
        }
        if (pass.entries)
          bytes[e * static_cast<size_t>(G) + slot] =
              int8_weight_byte(c, p, static_cast<uint32_t>(s), d);
      }
    }
    for (size_t e = 0; e < dests.size(); ++e) {
      const uint32_t d = dests[e];
      const uint64_t t = tile_of(d);
      auto& words = tiles[t];
      if (pass.index) ++words[pass.index_at + k];
      if (pass.entries) {
        const uint8_t* b = bytes.data() + e * static_cast<size_t>(G);
        uint32_t w1 = 0, w2 = 0;
        for (int i = 0; i < half; ++i) {
          w1 |= static_cast<uint32_t>(b[i]) << (lane_shift * i);
          w2 |= static_cast<uint32_t>(b[half + i]) << (lane_shift * i);
        }
        push_entry(words, w1, w2, static_cast<uint32_t>(d - t * npt));
      }
      entry_of[d] = kNone;
    }
    dests.clear();
    bytes.clear();
  }
}

// What holds a zk1 tile, for the refusals of a network its index words cannot list: no
// setting changes it (Npu_NeuronNum follows Dtype, Tile_NpuNum is fixed), so the way on
// is the network's synapses.
std::string zk1_tile_text(const Zk1Layout& L) {
  return fmt::format("a zk1 tile holds {} neurons ({} NPUs of {}, fixed by Dtype), and no "
                     "setting gives it fewer or more room",
                     L.neuron_per_tile, L.tile_npu_num, L.npu_neuron_num);
}

[[noreturn]] void refuse_count(int64_t tile, const std::string& what, int64_t count,
                               const Zk1Layout& L) {
  throw ValueError(fmt::format(
      "tile {}: {} has {} entries in the tile, more than the {} that an index word "
      "counts; {}: build the network with fewer synapses from each source into the "
      "neurons of one tile (a lower connection probability or fan-out)",
      tile, what, count, kMaxCount, zk1_tile_text(L)));
}

// `total`: the tile's entries, all of them.
[[noreturn]] void refuse_address(int64_t tile, const std::string& what, int64_t start,
                                 int64_t total, const Zk1Layout& L) {
  const int64_t room = kMaxAddress - L.weight_addr_0 + 1;
  const int64_t per = std::max<int64_t>(L.neuron_per_tile, 1);
  throw ValueError(fmt::format(
      "tile {}: the entries of {} start at address {}, past the {} that an index word "
      "holds: the synapses into the tile's neurons take {} entries of {} bytes ({} a "
      "neuron), where its weight file addresses {} from address {} ({} a neuron); {}: "
      "build the network with fewer synapses into the neurons of each tile (a lower "
      "connection probability or fan-in)",
      tile, what, start, kMaxAddress, total, kEntryWords * 4, total / per, room, L.weight_addr_0,
      room / per,
      zk1_tile_text(L)));
}

// Index word j of a list of `units` sources or groups, and then its padding words.
std::string index_word_name(int64_t j, int64_t units, const char* unit) {
  return j < units ? fmt::format("{} {}", unit, j) : std::string("the padding words");
}

// Counts in [at, at + index_words) become index words: start address (running from
// weight_addr_0, per tile) shifted by 10, plus the count. A field that would overflow
// is an error naming the tile and the source or group, how far over it is and the way on.
void finish_index(std::vector<uint32_t>& words, size_t at, int64_t n, int64_t tile,
                  const Zk1Layout& L, int64_t units, const char* unit) {
  int64_t start = L.weight_addr_0;
  for (int64_t j = 0; j < n; ++j) {
    uint32_t& w = words[at + static_cast<size_t>(j)];
    const int64_t count = w;
    if (count > kMaxCount) refuse_count(tile, index_word_name(j, units, unit), count, L);
    if (start > kMaxAddress) {
      // The words before j hold their addresses already; the counts from j on are plain.
      int64_t total = start - L.weight_addr_0;
      for (int64_t k = j; k < n; ++k) total += words[at + static_cast<size_t>(k)];
      refuse_address(tile, index_word_name(j, units, unit), start, total, L);
    }
    w = static_cast<uint32_t>((start << kFanout) + count);
    start += count;
  }
}

// How one tile's index words take their counts, source after source (or group after
// group), as finish_index takes them: the first word it would refuse, found without them.
struct IndexRoom {
  int64_t start;             // the next word's start address
  int64_t entries = 0;       // the tile's entries so far
  int64_t refused_at = -1;   // the first word refused, -1 while none is
  int64_t count = 0;         // its count, when the count is what is refused
  bool address = false;      // whether its start address is what is refused
  int64_t refused_start = 0;

  // The `count` entries of word j (words with none need not be taken); `words`: the
  // tile's index words, padding included.
  void take(int64_t j, int64_t count_j, int64_t words) {
    entries += count_j;
    if (refused_at >= 0 && refused_at < j) return;
    if (refused_at == j) {  // its start was refused; a count past its field is said first
      if (count_j > kMaxCount) address = false, count = count_j;
      return;
    }
    if (count_j > kMaxCount) {
      refused_at = j, count = count_j;
      return;
    }
    start += count_j;
    if (start > kMaxAddress && j + 1 < words) refused_at = j + 1, address = true, refused_start = start;
  }
};

// What finish_index refuses of every tile's index words, from one pass over the rows that
// keeps a few numbers a tile (and on the integer paths one mark a neuron, which finds each
// group's destinations): a network whose entries the index words cannot list is refused,
// as finish_index refuses it, before any tile's words are made. The rows are checked as
// synapses_per_tile checks them; returns the synapses per destination tile.
std::vector<uint64_t> check_index_room(const ConnectionMatrix& c, const Zk1Layout& L,
                                       int64_t units, int64_t words, const char* unit) {
  const uint64_t rows = network_sources(c, L);
  const bool integer = L.integer_path();
  const uint64_t G = integer ? static_cast<uint64_t>(L.group_size()) : 1;
  const size_t tiles = static_cast<size_t>(L.tile_num);
  std::vector<IndexRoom> room(tiles, IndexRoom{.start = L.weight_addr_0});
  std::vector<uint64_t> per_tile(tiles, 0);
  std::vector<uint32_t> here(tiles, 0);  // the current word's entries in each tile
  std::vector<uint32_t> touched;
  // seen[d]: 1 + the last group that reached destination d (a group's entry per destination).
  std::vector<uint32_t> seen(integer ? static_cast<size_t>(L.tile_num * L.neuron_per_tile) : 0, 0);
  const TileOf tile_of(L.neuron_per_tile);
  for (uint64_t first = 0, j = 0; first < rows; first += G, ++j) {
    const uint64_t last = std::min(rows, first + G);
    for (uint64_t s = first; s < last; ++s) {
      for (uint32_t d : c.destinations(static_cast<uint32_t>(s))) {
        const uint64_t t = destination_tile(tile_of, L, s, d);
        ++per_tile[t];
        if (integer) {
          if (seen[d] == j + 1) continue;
          seen[d] = static_cast<uint32_t>(j + 1);
        }
        if (here[t]++ == 0) touched.push_back(static_cast<uint32_t>(t));
      }
    }
    for (uint32_t t : touched) {
      room[t].take(static_cast<int64_t>(j), here[t], words);
      here[t] = 0;
    }
    touched.clear();
  }
  for (size_t t = 0; t < tiles; ++t) {
    const IndexRoom& r = room[t];
    if (r.refused_at < 0) continue;
    const std::string what = index_word_name(r.refused_at, units, unit);
    if (r.address) refuse_address(static_cast<int64_t>(t), what, r.refused_start, r.entries, L);
    refuse_count(static_cast<int64_t>(t), what, r.count, L);
  }
  return per_tile;
}

// The index words need a first address that fits, before the lists are allocated.
void check_first_address(const Zk1Layout& L) {
  if (L.tile_num > 0 && L.weight_addr_0 > kMaxAddress)
    throw ValueError(fmt::format("weight_addr_0 {} of {} tiles lies past the {} that an index "
                                 "word holds", L.weight_addr_0, L.tile_num, kMaxAddress));
}

int64_t index_units(const Zk1Layout& L) {
  if (!L.integer_path()) return L.neuron_num;
  const int64_t G = L.group_size();
  const int64_t groups = (L.neuron_num + G - 1) / G;
  if (L.tile_num > 0 && groups > L.index_words())
    throw ValueError(fmt::format(
        "the {} source groups of {} neurons do not fit the {} index words of a tile's weight "
        "file, which end where its entries start (weight_addr_0 {}, in 16-byte units)",
        groups, L.neuron_num, L.index_words(), L.weight_addr_0));
  return groups;
}

void write_trace(const std::optional<std::filesystem::path>& path, const std::string& text) {
  if (path) append_bytes_to_file(*path, text);
}

// ---- initial values -------------------------------------------------------------------

// The neurons of tile t: full tiles hold neuron_per_tile, the last the rest.
int64_t tile_neurons(const Zk1Layout& L, int64_t t) {
  return t + 1 < L.tile_num ? L.neuron_per_tile : L.neuron_num - (L.tile_num - 1) * L.neuron_per_tile;
}

void check_fp32_slots(const Zk1Layout& L) {
  if (L.neuron_per_tile > kInitSlots)
    throw ValueError(fmt::format("a tile of {} neurons does not fit the {} slots of the "
                                 "initial-value section", L.neuron_per_tile, kInitSlots));
}

// One initial V per neuron, counted from the last tile's first neuron on.
void check_v_init(const Zk1Layout& L, size_t v_count) {
  const int64_t before_last = L.tile_num > 0 ? (L.tile_num - 1) * L.neuron_per_tile : 0;
  const int64_t need = L.neuron_num - before_last;
  const int64_t have = std::max<int64_t>(0, static_cast<int64_t>(v_count) - before_last);
  if (have != need)
    throw ValueError(fmt::format("last tile len(V_init) is {}, need {}.", have, need));
}

void check_row_states(const Zk1Layout& L, std::span<const std::span<const double>> states) {
  if (states.size() > kRowStates)
    throw ValueError(fmt::format("{} states beside V do not fit the {} words (SRAM[6] and "
                                 "SRAM[7]) that a zk1 fp32 neuron row holds for them",
                                 states.size(), kRowStates));
  for (size_t k = 0; k < states.size(); ++k)
    if (static_cast<int64_t>(states[k].size()) != L.neuron_num)
      throw ValueError(fmt::format("row state {} holds {} initial values, need one per neuron "
                                   "({})", k, states[k].size(), L.neuron_num));
}

void check_fp32_init(const Zk1Layout& L, size_t v_count,
                     std::span<const std::span<const double>> states) {
  check_fp32_slots(L);
  check_v_init(L, v_count);
  check_row_states(L, states);
}

uint32_t fp32_bits(double v) { return std::bit_cast<uint32_t>(to_float32(v)); }

template <class W>
void fill_fp32_init(const Zk1Layout& L, std::span<const double> v,
                    std::span<const std::span<const double>> states, int64_t t, W* row) {
  const int64_t n = tile_neurons(L, t);
  const int64_t first = t * L.neuron_per_tile;
  // A file word is a whole number: the writer cuts the real fill toward zero.
  const W no_state = static_cast<W>(kNoStateFill);
  for (int64_t s = 0; s < n; ++s) {
    W* slot = row + s * kInitWordsPerSlot;
    slot[kRowEnable] = 1;
    slot[kRowLastSpike] = kNeverSpiked32;
    slot[kRowV] = fp32_bits(v[static_cast<size_t>(first + s)]);
    if (states.empty()) slot[row_state_word(0)] = no_state;
    for (size_t k = 0; k < states.size(); ++k)
      slot[row_state_word(k)] = fp32_bits(states[k][static_cast<size_t>(first + s)]);
  }
}

struct IntInit {
  int64_t group_size;
  int lane_bits;         // 8 (int8) or 16 (int16)
  uint32_t never_spiked;  // kNeverSpiked32's counterpart in every lane
  int64_t group_per_chip;
  int64_t groups;        // groups of the network, a partial last one included
  int64_t slots(const Zk1Layout& L, int64_t t) const {
    return t + 1 < L.tile_num ? group_per_chip : groups - (L.tile_num - 1) * group_per_chip;
  }
  int64_t half() const { return group_size / 2; }
};

IntInit check_int_init(const Zk1Layout& L) {
  IntInit I{};
  I.group_size = L.group_size();
  I.lane_bits = static_cast<int>(64 / I.group_size);  // a word holds half a group's lanes
  I.never_spiked = 0;  // every lane's top bit
  for (int b = I.lane_bits - 1; b < 32; b += I.lane_bits) I.never_spiked |= uint32_t{1} << b;
  I.group_per_chip = L.neuron_per_tile / I.group_size;
  I.groups = (L.neuron_num + I.group_size - 1) / I.group_size;
  if (I.group_per_chip > kInitSlots)
    throw ValueError(fmt::format("{} groups per tile do not fit the {} slots of the "
                                 "initial-value section", I.group_per_chip, kInitSlots));
  if (L.tile_num == 0) return I;
  if (!L.group_to_disable)
    throw TypeError("group_to_disable must be an integer, not None");
  const int64_t D = *L.group_to_disable;
  for (int64_t t = 0; t < L.tile_num; ++t) {
    const int64_t m = I.slots(L, t);
    if (m > kInitSlots)
      throw ValueError(fmt::format("tile {}: {} groups do not fit the {} slots of the "
                                   "initial-value section", t, m, kInitSlots));
    if (D < 0 || D > m)
      throw ValueError(fmt::format("group_to_disable {} lies outside 0..{}, the groups of "
                                   "tile {}", D, m, t));
  }
  return I;
}

template <class W>
void fill_int_init(const Zk1Layout& L, const IntInit& I, int64_t t, W* row) {
  const int64_t m = I.slots(L, t);
  const int64_t D = L.group_to_disable.value_or(0);
  const int64_t half = I.half();
  for (int64_t g = 0; g < m; ++g) {
    const int64_t first = (t * I.group_per_chip + g) * I.group_size;
    const int64_t present = std::min(I.group_size, L.neuron_num - first);
    for (int64_t h = 0; h < 2; ++h) {
      const int base = static_cast<int>(h) * kLaneGroupWords;  // SRAM[base] to SRAM[base + 3]
      uint32_t enable = 0;
      for (int64_t i = 0; i < half && h * half + i < present; ++i)
        enable |= 1u << (I.lane_bits * static_cast<int>(i));
      W* slot = row + g * kInitWordsPerSlot;
      slot[line_word(base)] = g < D ? 0 : enable;
      slot[line_word(base + 1)] = I.never_spiked;
    }
  }
}

void check_init_words(const Zk1Layout& L, std::span<const uint32_t> words) {
  const auto want = static_cast<size_t>(L.tile_num * kInitWords);
  if (words.size() != want)
    throw ValueError(fmt::format("init_value holds {} words, need {} ({} tiles of {})",
                                 words.size(), want, L.tile_num, kInitWords));
}

// The words as the file holds them, little-endian: the words' own bytes on a
// little-endian host, else a swapped copy kept in `swapped`.
std::string_view file_bytes(std::span<const uint32_t> words, std::vector<uint32_t>& swapped) {
  if constexpr (std::endian::native == std::endian::big) {
    swapped.assign(words.begin(), words.end());
    for (auto& w : swapped) w = __builtin_bswap32(w);
    words = swapped;
  }
  return {reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t)};
}

// What a weight file's checks found: the integer paths' initial-value plan, the index
// words' units (sources or groups) and the synapses per destination tile.
struct FileChecks {
  IntInit init{};
  int64_t units = 0;
  std::vector<uint64_t> per_tile;
};

// Every check of the weight files that precedes their words, in the order weight_files
// makes them: those that do not need the rows first, then the index words' room, from
// the counts (a network whose entries a tile's index words cannot list is refused before
// any tile's words are made).
FileChecks check_weight_files(const ConnectionMatrix& c, const Zk1Layout& L,
                              int64_t ex_neuron_num,
                              std::optional<std::span<const uint32_t>> init_words,
                              size_t v_count, std::span<const std::span<const double>> states) {
  FileChecks out;
  const bool integer = L.integer_path();
  if (integer) {
    out.init = check_int_init(L);
  } else {
    if (ex_neuron_num < 0 || ex_neuron_num > L.neuron_num)
      throw ValueError(fmt::format("population_sizes[0] {} lies outside 0..{}", ex_neuron_num,
                                   L.neuron_num));
    if (init_words) {
      check_fp32_slots(L);
      check_init_words(L, *init_words);
    } else {
      check_fp32_init(L, v_count, states);
    }
  }
  check_first_address(L);
  out.units = index_units(L);
  out.per_tile = check_index_room(c, L, out.units, L.index_words(), integer ? "group" : "source");
  return out;
}

}  // namespace

// ---- layout ---------------------------------------------------------------------------

Zk1Layout Zk1Layout::make(int64_t neuron_num, int64_t cfg, int64_t npu_neuron_num,
                          int64_t tile_npu_num, std::optional<int64_t> group_to_disable) {
  if (neuron_num < 0)
    throw ValueError(fmt::format("neuron_num must not be negative, got {}", neuron_num));
  if (npu_neuron_num < 0 || tile_npu_num < 0)
    throw ValueError(fmt::format("Npu_NeuronNum ({}) and Tile_NpuNum ({}) must not be negative",
                                 npu_neuron_num, tile_npu_num));
  Zk1Layout L;
  L.neuron_num = neuron_num;
  L.cfg = cfg;
  L.npu_neuron_num = npu_neuron_num;
  L.tile_npu_num = tile_npu_num;
  L.neuron_per_tile = checked_mul(npu_neuron_num, tile_npu_num);
  if (L.neuron_per_tile == 0)
    throw ZeroDivisionError("division by zero: Npu_NeuronNum * Tile_NpuNum is 0");
  L.tile_num = neuron_num / L.neuron_per_tile + (neuron_num % L.neuron_per_tile != 0);
  // The address the chip's tools fix (chip_sheet::Zk1Sheet::first_entry_address): the
  // products are checked here, where the configuration's numbers may be any size.
  const auto& sheet = chip_sheet::kZk1;
  const int64_t npu_entries = sheet.rows_per_npu(sheet.layout_code(cfg)) / sheet.entry_words;
  checked_mul(npu_entries,
              checked_add(checked_mul(sheet.tile_npus, L.tile_num), tile_npu_num));
  checked_mul(checked_mul(npu_neuron_num, sheet.line_words), sheet.memory_lines);
  L.weight_addr_0 = sheet.first_entry_address(L.tile_num, tile_npu_num, npu_neuron_num, cfg);
  L.group_to_disable = group_to_disable;
  return L;
}

int64_t Zk1Layout::group_size() const {
  if (!integer_path()) unsupported_format(cfg);
  return chip_sheet::kZk1.row_neurons_of(cfg);
}

int64_t Zk1Layout::index_words() const {
  if (tile_num == 0) return 0;
  // fp32: a word for every neuron place of the layout (where weight_addr_0 puts the
  // initial-value section when the tiles hold the chip's NPUs).
  if (!integer_path()) return checked_mul(neuron_per_tile, tile_num);
  // An index word's address counts entries (16-byte units) from the file's start, so the
  // entries start at byte 16 * weight_addr_0 and the index list fills what the
  // initial-value section leaves before it: a word for every row of the chip's NPUs (a
  // group of sources), 64 fewer in all for int16, whose NPUs end in half a row. Groups
  // past the list are refused (index_units).
  const int64_t words = checked_mul(kEntryWords, weight_addr_0) - kInitWords;
  if (words < 0)
    throw ValueError(fmt::format("weight_addr_0 {} lies inside the {} words of the "
                                 "initial-value section", weight_addr_0, kInitWords));
  return words;
}

// ---- store ----------------------------------------------------------------------------

zk1_synstore::zk1_synstore(const ConnectionMatrix& conn, Zk1Layout layout,
                           std::span<const double> v_init,
                           std::vector<std::span<const double>> row_states)
    : conn_(conn), layout_(std::move(layout)), v_init_(v_init), row_states_(std::move(row_states)) {}

TileWords zk1_synstore::weight_addr() const {
  const auto& L = layout_;
  check_first_address(L);
  const int64_t n = checked_mul(L.neuron_per_tile, L.tile_num);
  TileWords tiles(static_cast<size_t>(L.tile_num), std::vector<uint32_t>(static_cast<size_t>(n), 0));
  fp32_pass(conn_, L, 0, tiles, Pass{.index = true});
  for (int64_t t = 0; t < L.tile_num; ++t)
    finish_index(tiles[t], 0, n, t, L, L.neuron_num, "source");
  return tiles;
}

TileWords zk1_synstore::weight_addr_int(const std::optional<std::filesystem::path>& trace) const {
  const auto& L = layout_;
  L.group_size();
  check_first_address(L);
  const int64_t units = index_units(L);
  TileWords tiles(static_cast<size_t>(L.tile_num),
                  std::vector<uint32_t>(static_cast<size_t>(L.index_words()), 0));
  std::string text;
  int_pass(conn_, L, tiles, Pass{.index = true, .trace = trace ? &text : nullptr});
  for (int64_t t = 0; t < L.tile_num; ++t)
    finish_index(tiles[t], 0, L.index_words(), t, L, units, "group");
  write_trace(trace, text);
  return tiles;
}

std::vector<double> zk1_synstore::default_init_value() const {
  const auto& L = layout_;
  check_fp32_init(L, v_init_.size(), row_states_);
  std::vector<double> rows(static_cast<size_t>(L.tile_num * kInitWords), 0.0);
  for (int64_t t = 0; t < L.tile_num; ++t)
    fill_fp32_init(L, v_init_, row_states_, t, rows.data() + t * kInitWords);
  return rows;
}

std::vector<int64_t> zk1_synstore::init_value_int() const {
  const auto& L = layout_;
  const IntInit I = check_int_init(L);
  std::vector<int64_t> rows(static_cast<size_t>(L.tile_num * kInitWords), 0);
  for (int64_t t = 0; t < L.tile_num; ++t)
    fill_int_init(L, I, t, rows.data() + t * kInitWords);
  return rows;
}

TileWords zk1_synstore::dst_weight(int64_t ex_neuron_num) const {
  const auto& L = layout_;
  if (ex_neuron_num < 0 || ex_neuron_num > L.neuron_num)
    throw ValueError(fmt::format("population_sizes[0] {} lies outside 0..{}", ex_neuron_num,
                                 L.neuron_num));
  TileWords tiles(static_cast<size_t>(L.tile_num));
  fp32_pass(conn_, L, ex_neuron_num, tiles, Pass{.entries = true});
  return tiles;
}

TileWords zk1_synstore::dst_weight_int() const {
  const auto& L = layout_;
  L.group_size();
  TileWords tiles(static_cast<size_t>(L.tile_num));
  int_pass(conn_, L, tiles, Pass{.entries = true});
  return tiles;
}

TileWords zk1_synstore::weight_files(int64_t ex_neuron_num,
                                     std::optional<std::span<const uint32_t>> init_words,
                                     const std::optional<std::filesystem::path>& trace) const {
  const auto& L = layout_;
  const bool integer = L.integer_path();
  FileChecks checked = check_weight_files(conn_, L, ex_neuron_num, init_words, v_init_.size(),
                                          row_states_);
  const IntInit& I = checked.init;
  const int64_t units = checked.units;
  const size_t index_words = static_cast<size_t>(L.index_words());
  std::vector<uint64_t>& per_tile = checked.per_tile;

  TileWords files(static_cast<size_t>(L.tile_num),
                  std::vector<uint32_t>(static_cast<size_t>(L.head_words()), 0));
  std::string text;
  const Pass index{.index = true, .trace = integer && trace ? &text : nullptr,
                   .per_tile = &per_tile};
  if (integer)
    int_pass(conn_, L, files, index);
  else
    fp32_pass(conn_, L, ex_neuron_num, files, index);
  for (int64_t t = 0; t < L.tile_num; ++t)
    finish_index(files[t], 0, static_cast<int64_t>(index_words), t, L, units,
                 integer ? "group" : "source");
  const Pass entries{.entries = true, .per_tile = &per_tile};
  if (integer)
    int_pass(conn_, L, files, entries);
  else
    fp32_pass(conn_, L, ex_neuron_num, files, entries);
  for (int64_t t = 0; t < L.tile_num; ++t) {
    auto& words = files[t];
    uint32_t* init = words.data() + index_words;
    if (integer)
      fill_int_init(L, I, t, init);
    else if (init_words)
      std::copy_n(init_words->data() + t * kInitWords, kInitWords, init);
    else
      fill_fp32_init(L, v_init_, row_states_, t, init);
  }
  if (integer) write_trace(trace, text);
  return files;
}

void zk1_synstore::check_files(int64_t ex_neuron_num,
                               std::optional<std::span<const uint32_t>> init_words) const {
  const auto& L = layout_;
  check_weight_files(conn_, L, ex_neuron_num, init_words, v_init_.size(), row_states_);
  if (!L.integer_path()) return;
  // The integer entries take each weight as a signed byte, which weight_files refuses
  // past -128..127 as it packs them: weighed here in the same order, packing nothing.
  const uint64_t rows = std::min<uint64_t>(conn_.neuron_num, static_cast<uint64_t>(L.neuron_num));
  for (uint64_t s = 0; s < rows; ++s) {
    const auto [begin, end] = conn_.row(static_cast<uint32_t>(s));
    for (size_t p = begin; p < end; ++p)
      int8_weight_byte(conn_, p, static_cast<uint32_t>(s), conn_.indices[p]);
  }
}

void zk1_synstore::write_to_bin(const std::filesystem::path& output_dir, int64_t ex_neuron_num,
                                std::optional<std::span<const uint32_t>> init_words,
                                const std::optional<std::filesystem::path>& trace) const {
  const TileWords files = weight_files(ex_neuron_num, init_words, trace);
  const std::vector<std::span<const uint32_t>> words(files.begin(), files.end());
  write_weight_files(output_dir, words);
}

void write_weight_files(const std::filesystem::path& output_dir,
                        std::span<const std::span<const uint32_t>> files) {
  const auto dir = output_dir / "weight";
  make_directories(dir);
  out::println(fmt::format("used_tile: {}", files.size()));
  std::vector<uint32_t> swapped;
  for (size_t t = 0; t < files.size(); ++t)
    write_file_atomically(dir / fmt::format("weight_{}.bin", t), file_bytes(files[t], swapped));
}

}  // namespace vexakit::zk1
