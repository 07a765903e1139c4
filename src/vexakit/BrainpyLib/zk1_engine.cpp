#include "vexakit/BrainpyLib/zk1_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk1engine {

namespace {

constexpr auto& kSheet = chip_sheet::kZk1;
constexpr int64_t kTileNeurons = kSheet.neurons_per_npu[0] * kSheet.tile_npus;  // fp32
constexpr int64_t kLineWords = kSheet.line_words;
constexpr int64_t kEntryWords = kSheet.entry_words;
constexpr uint32_t kCountMask = (1u << kSheet.index_count_bits) - 1;
constexpr int32_t kBusWord1 = 8, kBusWord0 = 9;  // the registers the weight bus fills

static_assert(kEntryWords >= 3, "an entry holds two weight words and the line");

float as_float(uint32_t w) { return std::bit_cast<float>(w); }
uint32_t as_word(float f) { return std::bit_cast<uint32_t>(f); }

// The operations on one row, registers `reg`.
inline void run_ops(const RegOp* op, const RegOp* end, uint32_t* reg, uint32_t* memory,
                    size_t n, size_t row) {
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
    }
  }
}

}  // namespace

TileSpans check_tile(const std::string& path, const uint32_t* words, size_t size, int64_t n,
                     int64_t tile, int64_t tiles) {
  if (n < 1 || tiles < 1 || tile < 0 || tile >= tiles || n > tiles * kTileNeurons ||
      n <= tile * kTileNeurons)
    throw ValueError("tile " + std::to_string(tile) + " of " + std::to_string(tiles) +
                     " holds none of " + std::to_string(n) + " neurons");
  const int64_t index_words = kTileNeurons * tiles;
  const int64_t head = index_words + kSheet.memory_lines * kLineWords;
  const int64_t first_address = head * 4 / 16;
  const int64_t total = static_cast<int64_t>(size);
  if (total < head || (total - head) % kEntryWords)
    throw ValueError(path + ": expected " + std::to_string(head * 4) +
                     " bytes and whole 16-byte entries, found " + std::to_string(total * 4) +
                     " bytes");
  const int64_t entries = (total - head) / kEntryWords;
  TileSpans spans;
  spans.start.assign(static_cast<size_t>(n), 0);
  spans.count.assign(static_cast<size_t>(n), 0);
  bool outside = false;
  for (int64_t s = 0; s < n; ++s) {
    const uint32_t index = words[s];
    const int64_t count = index & kCountMask;
    if (!count) continue;
    const int64_t start = static_cast<int64_t>(index >> kSheet.index_count_bits) - first_address;
    if (start < 0 || start + count > entries) outside = true;
    spans.start[static_cast<size_t>(s)] = start;
    spans.count[static_cast<size_t>(s)] = count;
  }
  if (outside)
    throw ValueError(path + ": an index word lists entries outside the file's " +
                     std::to_string(entries) + " entries");
  const int64_t neurons = std::min(kTileNeurons, n - tile * kTileNeurons);
  int64_t highest = -1;
  const uint32_t* first = words + head;
  for (int64_t s = 0; s < n; ++s) {
    const uint32_t* e = first + spans.start[static_cast<size_t>(s)] * kEntryWords;
    for (int64_t k = 0; k < spans.count[static_cast<size_t>(s)]; ++k, e += kEntryWords)
      highest = std::max<int64_t>(highest, e[2]);
  }
  if (highest >= neurons)
    throw ValueError(path + ": an entry names line " + std::to_string(highest) +
                     ", past the tile's " + std::to_string(neurons) + " neurons");
  return spans;
}

WeightEntries::WeightEntries(int64_t n, int64_t tiles) : n_(n), tiles_(tiles) {
  if (n < 1 || tiles < 1 || n > tiles * kTileNeurons || n <= (tiles - 1) * kTileNeurons)
    throw ValueError(std::to_string(n) + " neurons do not lie on " + std::to_string(tiles) +
                     " tiles of " + std::to_string(kTileNeurons));
}

void WeightEntries::add_tile(const std::string& path, const uint32_t* words, size_t size) {
  const int64_t tile = tiles_added();
  if (tile >= tiles_) throw ValueError("every tile's weight file is in already");
  const TileSpans spans = check_tile(path, words, size, n_, tile, tiles_);
  const int64_t head = kTileNeurons * tiles_ + kSheet.memory_lines * kLineWords;
  int64_t listed = 0;
  for (int64_t count : spans.count) listed += count;
  // (row, word 0, word 1) of each listed entry, by source.
  std::vector<uint32_t> part(static_cast<size_t>(3 * listed));
  uint32_t* out = part.data();
  const uint32_t offset = static_cast<uint32_t>(tile * kTileNeurons);
  for (int64_t s = 0; s < n_; ++s) {
    const uint32_t* e = words + head + spans.start[static_cast<size_t>(s)] * kEntryWords;
    for (int64_t k = 0; k < spans.count[static_cast<size_t>(s)]; ++k, e += kEntryWords) {
      *out++ = e[2] + offset;
      *out++ = e[0];
      *out++ = e[1];
    }
  }
  parts_.push_back(std::move(part));
  counts_.push_back(spans.count);
  if (++added_ == tiles_) merge();
}

void WeightEntries::merge() {
  const size_t n = static_cast<size_t>(n_);
  event_start_.assign(n + 1, 0);
  for (const auto& counts : counts_)
    for (size_t s = 0; s < n; ++s) event_start_[s + 1] += counts[s];
  for (size_t s = 0; s < n; ++s) event_start_[s + 1] += event_start_[s];
  const size_t total = static_cast<size_t>(event_start_[n]);
  rows_.resize(total);
  word0_.resize(total);
  word1_.resize(total);
  std::vector<const uint32_t*> from;
  for (const auto& part : parts_) from.push_back(part.data());
  size_t at = 0;
  for (size_t s = 0; s < n; ++s) {
    for (size_t t = 0; t < parts_.size(); ++t) {
      for (int64_t k = 0; k < counts_[t][s]; ++k, ++at, from[t] += 3) {
        rows_[at] = from[t][0];
        word0_[at] = from[t][1];
        word1_[at] = from[t][2];
      }
    }
  }
  parts_.clear();
  parts_.shrink_to_fit();
  counts_.clear();
  counts_.shrink_to_fit();
}

void check_ops(const std::vector<RegOp>& ops, int64_t registers) {
  if (registers <= kBusWord0)
    throw ValueError("the weight loop's registers hold the bus registers 8 and 9");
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
      default: ok = false;
    }
    if (!ok)
      throw ValueError("weight loop operation " + std::to_string(k) + " (" +
                       std::to_string(static_cast<int32_t>(o.op)) + ", " +
                       std::to_string(o.a) + ", " + std::to_string(o.b) + ", " +
                       std::to_string(o.c) + ") is no operation on " +
                       std::to_string(registers) + " registers and 8 memory words");
  }
}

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
      if (rank >= deepest) {
        deepest = rank;
        final_entry = e;
      }
    }
  }
  if (final_entry < 0) return result;
  result.rounds = static_cast<int64_t>(deepest) + 1;
  std::vector<uint32_t> work(registers, registers + register_count);
  const RegOp* each_begin = each.data();
  const RegOp* each_end = each_begin + each.size();
  for (size_t s = 0; s < n; ++s) {
    if (!fired[s]) continue;
    for (int64_t e = start[s]; e < start[s + 1]; ++e) {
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

}  // namespace vexakit::zk1engine
