// The hot half of the kit's zk1 fp32 engine (vexakit.interp.zk1): the weight entries of a
// build's weight files, read once into the order a spike sends them, and the weight phase
// of a step, every entry the step receives run through the weight loop's statements in
// order of arrival. The engine's Python half decodes the statement words and hands over
// the weight loop as register operations; nothing here reads a statement word.
//
// The arithmetic is float32 addition, subtraction and multiplication, each rounded to
// float32 as NumPy rounds it: this file is compiled with contraction into fused
// multiply-adds off, and a row's entries run in their order of arrival, so every sum is
// the one the vector form gives, bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexakit::zk1engine {

// One tile's weight file as its words: the spans its index words give sources
// 0 .. n - 1 of the network, checked against the file. ValueError naming `path` for a
// file of another size, an index word listing entries outside the file, two index words
// listing one entry (named), an entry naming a line past the tile's neurons, or one whose
// word 3 is not 0.
struct TileSpans {
  std::vector<int64_t> start;  // the source's first entry, counted from the file's first
  std::vector<int64_t> count;  // its entries (0: none)
};

TileSpans check_tile(const std::string& path, const uint32_t* words, size_t size, int64_t n,
                     int64_t tile, int64_t tiles);

// An array of 32-bit words that is not cleared when made: each is written before it is
// read.
class Words {
 public:
  void make(size_t size) {
    data_.reset(new uint32_t[size]);
    size_ = size;
  }
  // Keeps the first `size` words (at most the words there are), in place.
  void shorten(size_t size) { size_ = std::min(size, size_); }
  uint32_t* data() { return data_.get(); }
  const uint32_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint32_t[]> data_;
  size_t size_ = 0;
};

// Every tile's entries of every source, by source, a source's by tile, a tile's in the
// file's order: the entries of source s are event_start[s] .. event_start[s + 1] - 1.
class WeightEntries {
 public:
  WeightEntries(int64_t n, int64_t tiles);

  // Checks the next tile's file, its `size` words (check_tile, which names `path`): tiles
  // in order, each once. Its spans are kept for merge.
  void add_tile(const std::string& path, const uint32_t* words, size_t size);
  // Reads the entries out of every tile's words, the words add_tile checked (tiles in
  // order), once every tile is in.
  void merge(const std::vector<const uint32_t*>& words, const std::vector<size_t>& sizes);

  int64_t tiles_added() const { return merged_ ? tiles_ : static_cast<int64_t>(spans_.size()); }
  int64_t neurons() const { return n_; }
  int64_t tiles() const { return tiles_; }
  const std::vector<int64_t>& event_start() const { return event_start_; }
  const Words& rows() const { return rows_; }
  const Words& word0() const { return word0_; }
  const Words& word1() const { return word1_; }

  // Whether the entries are read (every tile in and merged).
  bool complete() const { return merged_; }

  // Keeps the entries whose flag in `keep` (one a read entry, in their order) is set, in
  // their order, and drops the rest: those the chip does not receive. In place, so an
  // array handed out before sees its first entries change. ValueError before every tile is
  // in and merged, or for another count of flags.
  void keep_only(const uint8_t* keep, size_t count);

 private:
  int64_t n_, tiles_;
  bool merged_ = false;
  std::vector<TileSpans> spans_;
  std::vector<size_t> sizes_;
  std::vector<int64_t> event_start_;
  Words rows_, word0_, word1_;
};

// A register operation of a loop: registers are the chip's 32 and, past them, the loop's
// scratch and constant registers; a memory word is one of a row's eight. The last four
// act on the membrane phase's rows only, through its two flags: the row is held (its
// step count since its last spike below its refractory count) and past its threshold.
enum class Op : int32_t {
  kLoad = 0,     // reg[a] = word b of the row
  kStore = 1,    // word a of the row = reg[b]
  kCopy = 2,     // reg[a] = reg[b]
  kAdd = 3,      // reg[a] = reg[b] + reg[c]      (float32)
  kSub = 4,      // reg[a] = reg[b] - reg[c]
  kMul = 5,      // reg[a] = reg[b] * reg[c]
  kMulNeg = 6,   // reg[a] = reg[b] * -reg[c]
  kFlags = 7,    // held = reg[a] - reg[b] < reg[c] (32-bit words); past = bit 31 of reg[d]
  kSelect = 8,   // reg[a] = held ? reg[b] : past ? reg[c] : reg[d]
  kSpike = 9,    // the row spikes where past and not held
  kLastSpike = 10,  // reg[a] = past and not held ? reg[b] : reg[c]
};

struct RegOp {
  Op op;
  int32_t a, b, c, d;
};

// Checks operations against a register file of `registers`: ValueError naming the first
// that reads or writes past it, or one of the membrane phase's where `membrane` is false.
void check_ops(const std::vector<RegOp>& ops, int64_t registers, bool membrane);

struct PhaseResult {
  int64_t rounds = 0;  // the most entries one row receives: the loop's rounds
  int64_t events = 0;  // entries received
};

// The weight phase of a step: the entries of the sources `fired` names (n flags), in
// order, each putting its word 1 in register 8 and its word 0 in register 9, then
// running `each` over its row of `memory` (word w of row r at w × n + r). The entry that
// the round-by-round loop runs last (round k holds each row's k-th entry, in order of
// arrival: the latest of those of the deepest round) runs `last` instead, with the
// registers `registers`, which then hold what that entry left; `each` (which may leave
// out what only the registers show) runs on a scratch copy. `scratch` is the phase's
// own (n counters).
PhaseResult weight_phase(const WeightEntries& entries, const uint8_t* fired, uint32_t* memory,
                         uint32_t* registers, int64_t register_count,
                         const std::vector<RegOp>& each, const std::vector<RegOp>& last,
                         std::vector<uint32_t>& scratch);

// The membrane phase of a step: `ops` over the rows `rows` of `memory` (n rows; `rows`
// ascending, or every row where null), as the rows side by side run them: the registers
// that an operation does not write first hold the values `registers` gives every row,
// `fired` (n flags) takes the rows that spike, and `registers` ends holding the last
// row's values.
void membrane_phase(uint32_t* memory, int64_t n, const int64_t* rows, int64_t count,
                    uint8_t* fired, uint32_t* registers, int64_t register_count,
                    const std::vector<RegOp>& ops);

}  // namespace vexakit::zk1engine
