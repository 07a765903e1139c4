/*
 * Computes the two phases of a zk1 step over the neurons' memory, from the tiles' weight files and
 * lists of register operations. WeightEntries takes the files in tile order through add_tile,
 * which has check_tile vet each one; merge then gathers the entries by source, and keep_only may
 * thin them. weight_phase runs its operations on the row each entry of a fired source names, and
 * membrane_phase runs its own over batches of rows and marks those that spike. Both work on one
 * memory, word w of row i at w × n + i, and pass registers in and out. The operations index
 * registers and memory unchecked, so check_ops has to accept a list before it is run.
 */
#include "vexakit/BrainpyLib/zk1_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk1engine {

namespace {

constexpr auto& kSheet = chip_sheet::kZk1;
constexpr int64_t kTileNeurons = kSheet.neurons_per_npu[0] * kSheet.tile_npus;  // fp32
constexpr int64_t kLineWords = kSheet.line_words;
constexpr int64_t kEntryWords = kSheet.entry_words;
// An index word keeps its entry count in these low bits and the address of its first entry in the
// bits above.
constexpr uint32_t kCountMask = (1u << kSheet.index_count_bits) - 1;
constexpr int32_t kBusWord1 = 8, kBusWord0 = 9;  // the registers the weight bus fills

static_assert(kEntryWords == 4, "an entry holds two weight words, the line and a zero word");

// Registers and memory hold raw words; these two reinterpret the bits and convert no value.
float as_float(uint32_t w) { return std::bit_cast<float>(w); }
uint32_t as_word(float f) { return std::bit_cast<uint32_t>(f); }

// The operations on one row, registers `reg`.
inline void run_ops(const RegOp* op, const RegOp* end, uint32_t* reg, uint32_t* memory,
                    size_t n, size_t row) {
  // Each operation sees what the ones before it left in `reg` and `memory`, so the order of the
  // list matters.
  for (; op != end; ++op) {
    switch (op->op) {
      case Op::kLoad:
        reg[op->a] = memory[static_cast<size_t>(op->b) * n + row];
        break;
      case Op::kStore:
        memory[static_cast<size_t>(op->a) * n + row] = reg[op->b];
        break;
      case Op::kCopy:
        reg[op->a] = reg[op->b];
        break;
      case Op::kAdd:
        reg[op->a] = as_word(as_float(reg[op->b]) + as_float(reg[op->c]));
        break;
      case Op::kSub:
        reg[op->a] = as_word(as_float(reg[op->b]) - as_float(reg[op->c]));
        break;
      case Op::kMul:
        reg[op->a] = as_word(as_float(reg[op->b]) * as_float(reg[op->c]));
        break;
      case Op::kMulNeg:
        reg[op->a] = as_word(as_float(reg[op->b]) * -as_float(reg[op->c]));
        break;
      default:  // the membrane phase's own, refused for the weight loop by check_ops
        break;
    }
  }
}

// Rows side by side: each register is a lane of kLanes values, one a row in hand.
constexpr size_t kLanes = 256;

// kFlags fills `held` and `past`, and kSelect, kSpike and kLastSpike read them, so a list needs
// its kFlags ahead of those. Nothing is cleared between batches: a lane read before it is written
// still holds the values of the batch before.
struct Lanes {
  std::vector<uint32_t> reg;        // register r's lane at r × kLanes
  std::vector<uint8_t> held, past;  // the flags of the rows in hand

  uint32_t* operator[](int32_t r) { return reg.data() + static_cast<size_t>(r) * kLanes; }
};

// `ops` over the `m` rows in hand, `rows` (null: from row `first` on, in order).
void run_lanes(const std::vector<RegOp>& ops, Lanes& lanes, uint32_t* memory, size_t n,
               const int64_t* rows, size_t first, size_t m, uint8_t* fired) {
  // Each operation runs over all m rows before the next one starts, which spares a dispatch per
  // row. A row listed twice in one batch would therefore load the same old word both times, and
  // the later store would win.
  uint8_t* held = lanes.held.data();
  uint8_t* past = lanes.past.data();
  for (const RegOp& o : ops) {
    switch (o.op) {
      case Op::kLoad: {
        uint32_t* to = lanes[o.a];
        const uint32_t* word = memory + static_cast<size_t>(o.b) * n;
        // Without a row list the batch is one contiguous stretch of the word's row and is copied
        // whole; otherwise it is gathered value by value.
        if (!rows) {
          std::memcpy(to, word + first, m * sizeof(uint32_t));
        } else {
          for (size_t i = 0; i < m; ++i) to[i] = word[rows[i]];
        }
        break;
      }
      case Op::kStore: {
        const uint32_t* from = lanes[o.b];
        uint32_t* word = memory + static_cast<size_t>(o.a) * n;
        if (!rows) {
          std::memcpy(word + first, from, m * sizeof(uint32_t));
        } else {
          for (size_t i = 0; i < m; ++i) word[rows[i]] = from[i];
        }
        break;
      }
      case Op::kCopy:
        // The two operands may name one register, an overlap that memcpy does not allow.
        std::memmove(lanes[o.a], lanes[o.b], m * sizeof(uint32_t));
        break;
      case Op::kAdd: {
        // `to` may be the same lane as `x` or `y`: position i is read before it is written, and no
        // other position is touched.
        uint32_t *to = lanes[o.a], *x = lanes[o.b], *y = lanes[o.c];
        for (size_t i = 0; i < m; ++i) to[i] = as_word(as_float(x[i]) + as_float(y[i]));
        break;
      }
      case Op::kSub: {
        uint32_t *to = lanes[o.a], *x = lanes[o.b], *y = lanes[o.c];
        for (size_t i = 0; i < m; ++i) to[i] = as_word(as_float(x[i]) - as_float(y[i]));
        break;
      }
      case Op::kMul: {
        uint32_t *to = lanes[o.a], *x = lanes[o.b], *y = lanes[o.c];
        for (size_t i = 0; i < m; ++i) to[i] = as_word(as_float(x[i]) * as_float(y[i]));
        break;
      }
      case Op::kMulNeg: {
        uint32_t *to = lanes[o.a], *x = lanes[o.b], *y = lanes[o.c];
        for (size_t i = 0; i < m; ++i) to[i] = as_word(as_float(x[i]) * -as_float(y[i]));
        break;
      }
      case Op::kFlags: {
        const uint32_t *step = lanes[o.a], *last = lanes[o.b], *hold = lanes[o.c],
                       *diff = lanes[o.d];
        // The subtraction is unsigned: with hold 3 and last 8, step 10 is held (2 < 3) and step 11
        // is not. A `last` above `step` wraps to a large difference. `past` is the bare sign bit
        // of `diff`, so -0.0 counts as past as well.
        for (size_t i = 0; i < m; ++i) {
          held[i] = static_cast<uint32_t>(step[i] - last[i]) < hold[i];
          past[i] = static_cast<uint8_t>(diff[i] >> 31);
        }
        break;
      }
      case Op::kSelect: {
        uint32_t *to = lanes[o.a], *keep = lanes[o.b], *reset = lanes[o.c], *now = lanes[o.d];
        // `held` outranks `past`: a held row keeps its value even where the sign bit is set.
        for (size_t i = 0; i < m; ++i) to[i] = held[i] ? keep[i] : past[i] ? reset[i] : now[i];
        break;
      }
      case Op::kSpike:
        // Flags are only ever set here, at the row's number in memory and not its place in the
        // batch, so clearing them is up to the caller.
        for (size_t i = 0; i < m; ++i)
          if (past[i] && !held[i]) fired[rows ? static_cast<size_t>(rows[i]) : first + i] = 1;
        break;
      case Op::kLastSpike: {
        // Uses the same condition as kSpike, so the step is recorded for exactly the rows that
        // operation marks under the same flags; the others carry their old value over.
        uint32_t *to = lanes[o.a], *step = lanes[o.b], *last = lanes[o.c];
        for (size_t i = 0; i < m; ++i) to[i] = past[i] && !held[i] ? step[i] : last[i];
        break;
      }
    }
  }
}

// Refuses two index words of a tile that list one entry: each source's entries are its
// own, so a tile's entries are at most its file's, whatever its index words say. Checked
// before anything grows with the counts: a file of a few megabytes whose words all list
// its entries would have every source hold them all.
void refuse_shared_entries(const std::string& path, const TileSpans& spans) {
  // Sources without entries stay out: their start is a mere 0 and would seem to fall among
  // another's entries.
  std::vector<int64_t> listed;  // the sources with entries, by their first entry
  for (size_t s = 0; s < spans.count.size(); ++s)
    if (spans.count[s]) listed.push_back(static_cast<int64_t>(s));
  const auto by_start = [&](int64_t a, int64_t b) {
    return spans.start[static_cast<size_t>(a)] < spans.start[static_cast<size_t>(b)];
  };
  if (!std::is_sorted(listed.begin(), listed.end(), by_start))  // a build's are in order
    std::stable_sort(listed.begin(), listed.end(), by_start);
  // In order of start, comparing neighbours is enough, because any overlap at all shows up between
  // some two of them. Starts 0 and 2 with counts 3 and 2 overlap, since 2 < 3, and are reported as
  // sharing entries 2 to 2.
  for (size_t k = 1; k < listed.size(); ++k) {
    const auto a = static_cast<size_t>(listed[k - 1]), b = static_cast<size_t>(listed[k]);
    const int64_t end_a = spans.start[a] + spans.count[a], end_b = spans.start[b] + spans.count[b];
    if (spans.start[b] < end_a)
      throw ValueError(path + ": index words " + std::to_string(std::min(a, b)) + " and " +
                       std::to_string(std::max(a, b)) + " list entries " +
                       std::to_string(spans.start[b]) + " to " +
                       std::to_string(std::min(end_a, end_b) - 1) + " both");
  }
}

}  // namespace

// Checks sizes first, then the index words, then the entries, each stage making the reads of the
// next one stay inside `words`. The starts it returns count entries from the first one after the
// head, not file addresses. A failed check throws, so no partial result gets out.
TileSpans check_tile(const std::string& path, const uint32_t* words, size_t size, int64_t n,
                     int64_t tile, int64_t tiles) {
  // The last condition refuses a tile that lies wholly past the neurons: it would leave the tile
  // with no line for an entry to name.
  if (n < 1 || tiles < 1 || tile < 0 || tile >= tiles || n > tiles * kTileNeurons ||
      n <= tile * kTileNeurons)
    throw ValueError("tile " + std::to_string(tile) + " of " + std::to_string(tiles) +
                     " holds none of " + std::to_string(n) + " neurons");
  const int64_t index_words = kTileNeurons * tiles;
  const int64_t head = index_words + kSheet.init_words();
  // Addresses in the index words count in entries from the start of the file. Were the head 40
  // words, the first entry would have address 10, and address 12 would mean entry 2.
  const int64_t first_address = head / kEntryWords;
  const int64_t total = static_cast<int64_t>(size);
  // The shortness test comes first, so the remainder is never taken of a negative number.
  if (total < head || (total - head) % kEntryWords)
    throw ValueError(path + ": expected " + std::to_string(head * 4) + " bytes and whole " +
                     std::to_string(kEntryWords * 4) + "-byte entries, found " +
                     std::to_string(total * 4) +
                     " bytes");
  const int64_t entries = (total - head) / kEntryWords;
  TileSpans spans;
  spans.start.assign(static_cast<size_t>(n), 0);
  spans.count.assign(static_cast<size_t>(n), 0);
  // Only the first n index words are read; those of the unused neurons on the last tile are passed
  // over.
  for (int64_t s = 0; s < n; ++s) {
    const uint32_t index = words[s];
    const int64_t count = index & kCountMask;
    if (!count) continue;
    // Taken in 64 bits, so an address inside the head comes out negative and is refused, and start
    // + count cannot wrap.
    const int64_t start = static_cast<int64_t>(index >> kSheet.index_count_bits) - first_address;
    if (start < 0 || start + count > entries)
      throw ValueError(fmt::format(
          "{}: index word {} ({:#010x}) lists entries {} to {} (start address {}, count {}), "
          "outside the file's {} entries (addresses {} to {})",
          path, s, index, start, start + count - 1, index >> kSheet.index_count_bits, count,
          entries, first_address, first_address + entries - 1));
    spans.start[static_cast<size_t>(s)] = start;
    spans.count[static_cast<size_t>(s)] = count;
  }
  refuse_shared_entries(path, spans);
  // The last tile may be only partly filled, and an entry may name only the lines in use.
  const int64_t neurons = std::min(kTileNeurons, n - tile * kTileNeurons);
  // The entry naming the highest line, the first of them (entry, source).
  int64_t highest = -1, highest_entry = 0, highest_source = 0;
  const uint32_t* first = words + head;
  for (int64_t s = 0; s < n; ++s) {
    const uint32_t* e = first + spans.start[static_cast<size_t>(s)] * kEntryWords;
    for (int64_t k = 0; k < spans.count[static_cast<size_t>(s)]; ++k, e += kEntryWords) {
      // Strictly greater, so the first entry to name the highest line is the one reported. The
      // comparison is in 64 bits, where -1 lies below every line.
      if (e[2] > highest) {
        highest = e[2];
        highest_entry = (e - first) / kEntryWords;
        highest_source = s;
      }
      if (e[3] != 0)  // the layout's zero word, which the weight bus does not carry
        throw ValueError(path + ": entry " + std::to_string((e - first) / kEntryWords) +
                         " (of source " + std::to_string(s) + ") holds " +
                         std::to_string(e[3]) + " in its word 3, where the layout gives 0");
    }
  }
  // Tested after the walk, so a nonzero word 3 anywhere is reported ahead of a bad line. A tile
  // without entries leaves -1 here and passes.
  if (highest >= neurons)
    throw ValueError(fmt::format("{}: an entry names line {}, past the tile's {} neurons "
                                 "(entry {} of source {}, its word 2)",
                                 path, highest, neurons, highest_entry, highest_source));
  return spans;
}

// The neurons have to reach the last tile and fit on it: one more neuron than a tile holds calls
// for exactly two tiles.
WeightEntries::WeightEntries(int64_t n, int64_t tiles) : n_(n), tiles_(tiles) {
  if (n < 1 || tiles < 1 || n > tiles * kTileNeurons || n <= (tiles - 1) * kTileNeurons)
    throw ValueError(std::to_string(n) + " neurons do not lie on " + std::to_string(tiles) +
                     " tiles of " + std::to_string(kTileNeurons));
}

// The tile's number is the count of those already in, so the files must come in tile order.
// check_tile throws before either vector grows, so a refused file leaves the object as it was.
void WeightEntries::add_tile(const std::string& path, const uint32_t* words, size_t size) {
  const int64_t tile = tiles_added();
  if (tile >= tiles_) throw ValueError("every tile's weight file is in already");
  spans_.push_back(check_tile(path, words, size, n_, tile, tiles_));
  sizes_.push_back(size);
}

// The object keeps spans and sizes but not the files' words, so the caller hands the same words in
// again, in tile order. The sizes must match those checked, because the spans are trusted to lie
// inside them.
void WeightEntries::merge(const std::vector<const uint32_t*>& words,
                          const std::vector<size_t>& sizes) {
  if (merged_ || tiles_added() != tiles_ || words.size() != spans_.size() || sizes != sizes_)
    throw ValueError("the entries are read once, from the words of every tile as checked");
  const size_t n = static_cast<size_t>(n_);
  const int64_t head = kTileNeurons * tiles_ + kSheet.init_words();
  // Counts go in one place late and are then summed up, so source s owns entries event_start_[s]
  // up to event_start_[s + 1]. Counts 2, 0, 3 become 0, 2, 2, 5.
  event_start_.assign(n + 1, 0);
  for (const auto& spans : spans_)
    for (size_t s = 0; s < n; ++s) event_start_[s + 1] += spans.count[s];
  for (size_t s = 0; s < n; ++s) event_start_[s + 1] += event_start_[s];
  const size_t total = static_cast<size_t>(event_start_[n]);
  rows_.make(total);
  word0_.make(total);
  word1_.make(total);
  uint32_t *row = rows_.data(), *w0 = word0_.data(), *w1 = word1_.data();
  // Sources outside, tiles inside: a source's entries end up together, by tile and then in file
  // order. That is the order of arrival weight_phase works by.
  for (size_t s = 0; s < n; ++s) {
    for (size_t t = 0; t < spans_.size(); ++t) {
      const int64_t tile = static_cast<int64_t>(t);
      const uint32_t neurons =
          static_cast<uint32_t>(std::min(kTileNeurons, n_ - tile * kTileNeurons));
      const uint32_t offset = static_cast<uint32_t>(tile * kTileNeurons);
      const uint32_t* e = words[t] + head + spans_[t].start[s] * kEntryWords;
      for (int64_t k = 0; k < spans_[t].count[s]; ++k, e += kEntryWords) {
        if (e[2] >= neurons)  // words changed since they were checked
          throw ValueError("an entry names a line past the tile's neurons");
        *row++ = e[2] + offset;
        *w0++ = e[0];
        *w1++ = e[1];
      }
    }
  }
  spans_.clear();
  spans_.shrink_to_fit();
  // Set last, so that a throw in the loop leaves the object unmerged with its spans still in
  // place.
  merged_ = true;
}

// Compacts the three arrays in place; `kept` never runs ahead of `e`, so no entry is overwritten
// before it has been read. Starts 0, 2, 5 with flags 1, 0, 0, 1, 1 become 0, 1, 3.
void WeightEntries::keep_only(const uint8_t* keep, size_t count) {
  if (!merged_) throw ValueError("the entries are kept or dropped once every tile is read");
  const size_t total = static_cast<size_t>(event_start_.back());
  if (count != total)
    throw ValueError(std::to_string(count) + " flags for " + std::to_string(total) + " entries");
  uint32_t *row = rows_.data(), *w0 = word0_.data(), *w1 = word1_.data();
  size_t kept = 0;
  int64_t begin = 0;
  for (size_t s = 0; s + 1 < event_start_.size(); ++s) {
    // Still the old bound, as only places up to s have been rewritten; `begin` carries it over,
    // because the next pass replaces it.
    const int64_t end = event_start_[s + 1];
    event_start_[s] = static_cast<int64_t>(kept);
    for (int64_t e = begin; e < end; ++e) {
      if (!keep[e]) continue;
      row[kept] = row[e];
      w0[kept] = w0[e];
      w1[kept] = w1[e];
      ++kept;
    }
    begin = end;
  }
  event_start_.back() = static_cast<int64_t>(kept);
  rows_.shorten(kept);
  word0_.shorten(kept);
  word1_.shorten(kept);
}

// Tests each operand by the role its operation gives it: a kLoad's b is a memory word, a kStore's
// a is one, and the others named are registers. The membrane operations pass only with `membrane`
// set, since run_ops ignores them.
void check_ops(const std::vector<RegOp>& ops, int64_t registers, bool membrane) {
  for (size_t k = 0; k < ops.size(); ++k) {
    const RegOp& o = ops[k];
    const auto reg = [&](int32_t r) { return r >= 0 && r < registers; };
    const auto word = [](int32_t w) { return w >= 0 && w < kLineWords; };
    bool ok = false;
    switch (o.op) {
      case Op::kLoad: ok = reg(o.a) && word(o.b); break;
      case Op::kStore: ok = word(o.a) && reg(o.b); break;
      case Op::kCopy: ok = reg(o.a) && reg(o.b); break;
      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kMulNeg: ok = reg(o.a) && reg(o.b) && reg(o.c); break;
      case Op::kFlags:
      case Op::kSelect: ok = membrane && reg(o.a) && reg(o.b) && reg(o.c) && reg(o.d); break;
      case Op::kSpike: ok = membrane; break;
      case Op::kLastSpike: ok = membrane && reg(o.a) && reg(o.b) && reg(o.c); break;
      // Catches a number that is none of the enumerators.
      default: ok = false;
    }
    if (!ok)
      throw ValueError("loop operation " + std::to_string(k) + " (" +
                       std::to_string(static_cast<int32_t>(o.op)) + ", " +
                       std::to_string(o.a) + ", " + std::to_string(o.b) + ", " +
                       std::to_string(o.c) + ", " + std::to_string(o.d) + ") is no " +
                       (membrane ? "membrane" : "weight") + " loop operation on " +
                       std::to_string(registers) + " registers and " +
                       std::to_string(kLineWords) + " memory words");
  }
}

// Finds the entry that the rounds would run last, then runs every entry of the fired sources in
// order of arrival. That one entry runs `last` on the caller's registers and the rest run `each`
// on a private copy, so the caller sees only the final entry's registers. A row meets its entries
// in the same order as it would round by round. At least ten registers are needed, as 8 and 9 are
// filled for each entry.
PhaseResult weight_phase(const WeightEntries& entries, const uint8_t* fired, uint32_t* memory,
                         uint32_t* registers, int64_t register_count,
                         const std::vector<RegOp>& each, const std::vector<RegOp>& last,
                         std::vector<uint32_t>& scratch) {
  if (!entries.complete()) throw ValueError("the weight entries lack a tile");
  const size_t n = static_cast<size_t>(entries.neurons());
  const auto& start = entries.event_start();
  const uint32_t* rows = entries.rows().data();
  const uint32_t* word0 = entries.word0().data();
  const uint32_t* word1 = entries.word1().data();
  // Which entry the rounds run last: each row's k-th entry runs in round k, a round's
  // entries in their order of arrival.
  scratch.assign(n, 0);
  PhaseResult result;
  int64_t final_entry = -1;
  uint32_t deepest = 0;
  for (size_t s = 0; s < n; ++s) {
    if (!fired[s]) continue;
    for (int64_t e = start[s]; e < start[s + 1]; ++e) {
      const uint32_t rank = scratch[rows[e]]++;
      // Ties go to the later entry, giving the last arrival of the deepest round. Entries on rows
      // 4, 7, 4, 7 have ranks 0, 0, 1, 1: the fourth is final and there are 2 rounds.
      if (rank >= deepest) {
        deepest = rank;
        final_entry = e;
      }
    }
  }
  // No fired source has an entry: memory and registers stay untouched.
  if (final_entry < 0) return result;
  result.rounds = static_cast<int64_t>(deepest) + 1;
  // Copied before the final entry can change `registers`, so both start from the values passed in.
  // The copy is not reset between entries.
  std::vector<uint32_t> work(registers, registers + register_count);
  const RegOp* each_begin = each.data();
  const RegOp* each_end = each_begin + each.size();
  for (size_t s = 0; s < n; ++s) {
    if (!fired[s]) continue;
    for (int64_t e = start[s]; e < start[s + 1]; ++e) {
      // Run in its place and not after the loop. Later entries can only be for other rows, as one
      // more on this row would have had a higher rank.
      if (e == final_entry) {
        registers[kBusWord1] = word1[e];
        registers[kBusWord0] = word0[e];
        run_ops(last.data(), last.data() + last.size(), registers, memory, n, rows[e]);
        continue;
      }
      work[kBusWord1] = word1[e];
      work[kBusWord0] = word0[e];
      run_ops(each_begin, each_end, work.data(), memory, n, rows[e]);
    }
    result.events += start[s + 1] - start[s];
  }
  return result;
}

// Runs the list over `count` rows, those in `rows` or else rows 0 to count - 1, in batches of up
// to kLanes. Every register starts with the caller's value in all its lanes and is handed back as
// the last row left it.
void membrane_phase(uint32_t* memory, int64_t n, const int64_t* rows, int64_t count,
                    uint8_t* fired, uint32_t* registers, int64_t register_count,
                    const std::vector<RegOp>& ops) {
  if (count <= 0) return;
  const size_t regs = static_cast<size_t>(register_count);
  Lanes lanes{std::vector<uint32_t>(regs * kLanes), std::vector<uint8_t>(kLanes),
              std::vector<uint8_t>(kLanes)};
  for (size_t r = 0; r < regs; ++r)
    std::fill_n(lanes[static_cast<int32_t>(r)], kLanes, registers[r]);
  // Outlives the loop to find the last row's lane: 600 rows make batches of 256, 256 and 88, and
  // the registers come from lane 87.
  size_t m = 0;
  for (size_t first = 0; first < static_cast<size_t>(count); first += kLanes) {
    m = std::min(kLanes, static_cast<size_t>(count) - first);
    run_lanes(ops, lanes, memory, static_cast<size_t>(n), rows ? rows + first : nullptr,
              first, m, fired);
  }
  // The early return on an empty count matters here: with no batch run, m - 1 would wrap.
  for (size_t r = 0; r < regs; ++r) registers[r] = lanes[static_cast<int32_t>(r)][m - 1];
}

}  // namespace vexakit::zk1engine
