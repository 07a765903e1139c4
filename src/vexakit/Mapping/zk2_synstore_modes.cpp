/*
 * Lays synapse rows out in three alternative ways and writes them as index and weight image files.
 * Mode 1 turns each connection of a tile grid into one SRAM row, grouped by destination NPU and by
 * the direction the source lies in. Mode 2 takes two steps: write_tile_pair_images gives each NPU
 * its own files, with second-half starts shifted past the partner's rows, and merge_tile_pairs
 * later joins each pair of NPUs into one memory image. The split layout first plans cuts between
 * source row groups, then writes several file pairs per NPU from that plan. Sizes, indices and
 * neighbour relations are checked before the first file is written.
 */
#include "vexakit/Mapping/zk2_synstore_modes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

// ---- mode 1 -------------------------------------------------------------------------------

namespace {

// Place of a tile in the grid, counted from 0; arrival_code compares two of these to find
// neighbours.
struct GridPosition {
  int64_t column, row;
};

// With y_first, tile numbers run down a column before moving to the next: with n_row = 3, tile 5
// is column 1, row 2. Otherwise they run along a row: with n_col = 4, tile 5 is column 1, row 1.
GridPosition position_of(const TileGrid& grid, int64_t tile) {
  if (grid.y_first) return {tile / grid.n_row, tile % grid.n_row};
  return {tile % grid.n_col, tile / grid.n_col};
}

// Direction block of a code that has one: codes 0, 3, 1 in this order.
int block_of(ArrivalCode code) {
  switch (code) {
    case ArrivalCode::SameTile: return 0;
    case ArrivalCode::RowAfterColumnBefore: return 1;
    case ArrivalCode::RowBefore: return 2;
    case ArrivalCode::ColumnAfter: break;
  }
  // ColumnAfter has no block. The caller must refuse that code first, since -1 used as an offset
  // would land in the previous NPU's last block.
  return -1;
}

// Wording for an error message; it holds only for two tiles already known to have
// RowAfterColumnBefore between them, because just the column is compared.
const char* side_name(const TileGrid& grid, int64_t src, int64_t dst) {
  const GridPosition s = position_of(grid, src), d = position_of(grid, dst);
  return s.column == d.column ? "the row after" : "the column before";
}

}  // namespace

// Gives a code only for the same tile or one directly beside it in a row or column. Tiles outside
// the grid, diagonal neighbours and tiles further apart give nullopt, and the grid does not wrap
// around at its edges. The source being one row after or one column before yields the same code,
// so the code alone does not identify the source tile.
std::optional<ArrivalCode> arrival_code(const TileGrid& grid, int64_t src, int64_t dst) {
  if (src < 0 || dst < 0 || src >= grid.tiles() || dst >= grid.tiles()) return std::nullopt;
  if (src == dst) return ArrivalCode::SameTile;
  const GridPosition s = position_of(grid, src), d = position_of(grid, dst);
  if (s.column == d.column) {
    if (s.row == d.row - 1) return ArrivalCode::RowBefore;
    if (s.row == d.row + 1) return ArrivalCode::RowAfterColumnBefore;
  } else if (s.row == d.row) {
    if (s.column == d.column - 1) return ArrivalCode::RowAfterColumnBefore;
    if (s.column == d.column + 1) return ArrivalCode::ColumnAfter;
  }
  return std::nullopt;
}

// Works in two passes over the connections: the first validates them and counts lines per NPU and
// block, the second fills rows at positions derived from those counts. Each connection becomes
// exactly one row, so rows never need to move once placed.
PackedSynapses mode1_destination_lines(const ConnectionMatrix& m, const TileGrid& grid,
                                       int64_t ex_num) {
  const int64_t tiles = grid.tiles();
  const int64_t npus = tiles * chip_sheet::kZk2.tile_npus;
  const int64_t neurons = tiles * kMode1TileNeurons;
  constexpr int kBlocks = 3;

  // Per NPU and block: the tile its sources come from and the lines it holds.
  struct BlockState {
    // -1 marks a block that has received no connection yet, so the first source tile is accepted
    // whatever it is.
    int64_t source_tile = -1;
    int64_t lines = 0;
  };
  std::vector<BlockState> blocks(static_cast<size_t>(npus * kBlocks));

  // First pass: every connection is checked and counted before a line is made.
  for (uint32_t s : m.sources) {
    const auto [begin, end] = m.row(s);
    for (size_t p = begin; p < end; ++p) {
      const int64_t d = m.indices[p];
      if (static_cast<int64_t>(s) >= neurons || d >= neurons)
        throw IndexError(fmt::format(
            "connection {} -> {} reaches beyond the {} neurons of the {}x{} tile grid", s, d,
            neurons, grid.n_row, grid.n_col));
      const int64_t src_tile = s / kMode1TileNeurons, dst_tile = d / kMode1TileNeurons;
      const auto code = arrival_code(grid, src_tile, dst_tile);
      if (!code)
        throw NotImplementedError(fmt::format(
            "connection {} -> {} joins tiles {} and {}, which are not neighbours; mode 1 lays "
            "out connections within a tile or from a neighbouring tile",
            s, d, src_tile, dst_tile));
      // This must come before block_of, which has no block for the code.
      if (*code == ArrivalCode::ColumnAfter)
        throw NotImplementedError(fmt::format(
            "connection {} -> {} arrives at tile {} from tile {}, the column after "
            "(direction code 4), which mode 1 does not lay out",
            s, d, dst_tile, src_tile));
      const int64_t npu = d / kMode1NpuNeurons;
      const int b = block_of(*code);
      BlockState& st = blocks[static_cast<size_t>(npu * kBlocks + b)];
      // Only the block of code 3 can meet two source tiles, the row after and the column before.
      // Slots are numbered within a tile, so sources from both tiles would fall on the same
      // counters and could not be told apart.
      if (st.source_tile >= 0 && st.source_tile != src_tile)
        throw NotImplementedError(fmt::format(
            "NPU {} receives from tile {} ({}) and from tile {} ({}), which share direction "
            "code 3; mode 1 cannot index both",
            npu, st.source_tile, side_name(grid, st.source_tile, dst_tile), src_tile,
            side_name(grid, src_tile, dst_tile)));
      st.source_tile = src_tile;
      ++st.lines;
    }
  }

  PackedSynapses out;
  out.npu_num = npus;
  out.groups = kMode1Counters;
  out.counts.assign(static_cast<size_t>(npus * kMode1Counters), 0);
  out.rows.resize(static_cast<size_t>(npus));
  // Where the next line of each NPU and block goes.
  std::vector<int64_t> next(static_cast<size_t>(npus * kBlocks));
  // Turns line counts into start positions, block after block: blocks of 2, 0 and 5 lines start at
  // 0, 2 and 2, and the NPU gets 7 rows.
  for (int64_t n = 0; n < npus; ++n) {
    int64_t at = 0;
    for (int b = 0; b < kBlocks; ++b) {
      next[static_cast<size_t>(n * kBlocks + b)] = at;
      at += blocks[static_cast<size_t>(n * kBlocks + b)].lines;
    }
    out.rows[static_cast<size_t>(n)].resize(static_cast<size_t>(at));
  }

  // The index words count the lines of a block slot after slot, so each block takes its
  // sources in ascending order, whatever order the network declared them in. A block's
  // sources all lie in one tile (checked above), so ascending ids are ascending slots.
  for (uint32_t s = 0; s < m.neuron_num; ++s) {
    if (!m.has_row(s)) continue;
    const auto [begin, end] = m.row(s);
    const bool excitatory = static_cast<int64_t>(s) < ex_num;
    const int64_t slot = s % kMode1Slots;
    for (size_t p = begin; p < end; ++p) {
      const int64_t d = m.indices[p];
      // Dereferencing is possible because the first pass has thrown for a pair of tiles without a
      // code.
      const int b = block_of(*arrival_code(grid, s / kMode1TileNeurons, d / kMode1TileNeurons));
      const int64_t npu = d / kMode1NpuNeurons;
      SramRow& row = out.rows[static_cast<size_t>(npu)]
                             [static_cast<size_t>(next[static_cast<size_t>(npu * kBlocks + b)]++)];
      // Element 0 is the destination's number within its tile, not within its NPU. The weight goes
      // to element 2 for a source below ex_num and to element 3 otherwise; the other elements stay
      // 0.
      row = {static_cast<uint32_t>(d % kMode1TileNeurons), 0, 0, 0, 0, 0, 0, 0};
      row[excitatory ? 2 : 3] = encode_fp32(synapse_weight(m, p));
      // Counters lie NPU by NPU, then block by block, then by slot. They must grow in step with
      // the rows, as the index words locate rows purely by adding up these counts.
      ++out.counts[static_cast<size_t>(npu * kMode1Counters + b * kMode1Slots + slot)];
    }
  }
  return out;
}

// ---- mode 2 -------------------------------------------------------------------------------

namespace {

constexpr int64_t kSpikeAreas = 3;

// Size of a file, with the error Python's os.path.getsize would raise.
int64_t size_of_file(const std::filesystem::path& path) {
  // Zeroed so that S_ISDIR is false when stat fails, and errno then supplies the error. A
  // directory makes stat succeed, so it is reported as EISDIR instead.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    std::string message = fmt::format("[Errno {}] {}: {}", err, std::strerror(err),
                                      py_quote(path.string()));
    if (err == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
  }
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Bytes left for filling once both partners are in one image. The index size counts three times: a
// zeroed area of that size in front of the weights, and the two index images behind them. A
// negative result means the pair does not fit.
int64_t merged_padding_bytes(int64_t index_bytes, int64_t weight0_bytes, int64_t weight1_bytes) {
  return kNpuImageBytes - 3 * index_bytes - weight0_bytes - weight1_bytes - 2 * kNcuImageBytes -
         kSpikeAreas * kSpikeAreaBytes;
}

// Expects the weight sizes of the first half of the NPUs followed by those of their partners, so
// NPU n pairs with n + half. All pairs over the limit are gathered before throwing, and the
// message lists the first eight.
void check_merged_room(int64_t index_bytes, std::span<const int64_t> weight_bytes) {
  const size_t half = weight_bytes.size() / 2;
  constexpr int64_t kRowBytes = 4 * chip_sheet::kZk2.memory_line_words;  // a memory line
  constexpr size_t kListed = 8;
  auto rows = [&](int64_t bytes) { return (bytes + kRowBytes - 1) / kRowBytes; };
  std::vector<size_t> over;
  for (size_t n = 0; n < half; ++n)
    if (merged_padding_bytes(index_bytes, weight_bytes[n], weight_bytes[n + half]) < 0)
      over.push_back(n);
  if (over.empty()) return;
  const int64_t room = merged_padding_bytes(index_bytes, 0, 0);
  std::string text = fmt::format(
      "weight exceed limit: tile t and tile t + {} share one NPU image, which holds {} weight "
      "rows beside its index, NCU pages and spike areas; over it:",
      half / 4, room < 0 ? 0 : room / kRowBytes);
  for (size_t k = 0; k < over.size() && k < kListed; ++k) {
    const size_t n = over[k];
    text += fmt::format("{} NPU {} with NPU {}, {} + {} rows", k ? "," : "", n, n + half,
                        rows(weight_bytes[n]), rows(weight_bytes[n + half]));
  }
  if (over.size() > kListed) text += fmt::format(", and {} pairs more", over.size() - kListed);
  throw ValueError(text);
}

// NPUs come four to a tile, and tile t + split is the partner of tile t. All index words are
// formed before the first write, so a start or count that does not fit an index word leaves no
// files behind.
void write_tile_pair_images(std::span<const NpuSynapses> npus, int64_t split,
                            std::span<const std::filesystem::path> index_paths,
                            std::span<const std::filesystem::path> weight_paths, ImageForm form,
                            bool padding, int64_t weight_addr_0) {
  if (split < 1) throw ValueError(fmt::format("tile pairs need a split of 1 or more, not {}", split));
  if (index_paths.size() < npus.size() || weight_paths.size() < npus.size())
    throw IndexError(fmt::format("{} NPUs but {} index and {} weight paths", npus.size(),
                                 index_paths.size(), weight_paths.size()));
  check_npu_synapses(npus);

  // Index words of every NPU first; a second-half NPU reads its partner's end line.
  const size_t count = npus.size();
  std::vector<uint32_t> words;
  std::vector<size_t> first_word(count + 1, 0);
  // The starting value stands for an NPU without groups, which never sets its end line.
  std::vector<int64_t> end_line(count, weight_addr_0);
  for (size_t n = 0; n < count; ++n) first_word[n + 1] = first_word[n] + npus[n].counts.size();
  words.resize(first_word[count]);
  // Ascending order matters: a second-half NPU reads the end line of NPU n - 4 * split, which must
  // already be set.
  for (size_t n = 0; n < count; ++n) {
    const auto counts = npus[n].counts;
    const auto partner = static_cast<int64_t>(n) - 4 * split;
    const bool second_half = static_cast<int64_t>(n / 4) >= split;
    const int64_t shift = second_half ? end_line[static_cast<size_t>(partner)] : 0;
    int64_t start = weight_addr_0;
    for (size_t g = 0; g < counts.size(); ++g) {
      const int64_t kept = counts[g] > 0 ? start + shift : start;
      words[first_word[n] + g] =
          index_word(kept, counts[g], static_cast<int64_t>(n), static_cast<int64_t>(g));
      if (g + 1 == counts.size()) end_line[n] = kept + counts[g];
      start += counts[g];
    }
  }

  std::string buf;
  for (size_t n = 0; n < count; ++n) {
    buf.clear();
    append_index_lines(buf, std::span(words).subspan(first_word[n], npus[n].counts.size()), form);
    const size_t index_end = buf.size();
    if (padding) pad_image(buf, static_cast<double>(kIndexRegionWords), form);
    append_rows(buf, npus[n].rows, form);
    if (padding) pad_image(buf, static_cast<double>(kNpuImageWords), form);
    // An unpadded binary image has its rows directly behind the index lines, so the cut follows
    // the real index end rather than the region size.
    const size_t cut =
        form == ImageForm::Binary && !padding ? index_end : index_region_size(form);
    write_image_pair(buf, cut, index_paths[n], weight_paths[n]);
  }
}

// Replaces index0 and weight0 of each pair with the merged image. Both are inputs as well as
// outputs, so each pair is read completely before its files are replaced. With no pairs it returns
// at once and removes nothing.
void merge_tile_pairs(std::span<const TilePairFiles> pairs,
                      std::span<const std::filesystem::path> remove_after) {
  if (pairs.empty()) return;
  // The first index image sets the size for all, because the position of every later part of the
  // merged image depends on it.
  const int64_t index_bytes = size_of_file(pairs.front().index0);
  std::vector<int64_t> weight_bytes(2 * pairs.size());
  for (size_t n = 0; n < pairs.size(); ++n) {
    const TilePairFiles& f = pairs[n];
    for (const auto* p : {&f.index0, &f.index1})
      if (size_of_file(*p) != index_bytes)
        throw ValueError(fmt::format("index image {} has {} bytes, not the {} of the others",
                                     py_quote(p->string()), size_of_file(*p), index_bytes));
    for (const auto* p : {&f.ncu0, &f.ncu1})
      if (size_of_file(*p) != kNcuImageBytes)
        throw ValueError(fmt::format("NCU image {} has {} bytes, not {}", py_quote(p->string()),
                                     size_of_file(*p), kNcuImageBytes));
    weight_bytes[n] = size_of_file(f.weight0);
    weight_bytes[n + pairs.size()] = size_of_file(f.weight1);
  }
  check_merged_room(index_bytes, weight_bytes);

  std::string image, part;
  image.reserve(static_cast<size_t>(kNpuImageBytes));
  const auto append_file = [&](const std::filesystem::path& p) {
    read_file(p, part);
    image.append(part);
  };
  for (const TilePairFiles& f : pairs) {
    image.assign(static_cast<size_t>(index_bytes), '\0');
    append_file(f.weight0);
    append_file(f.weight1);
    const int64_t weights = static_cast<int64_t>(image.size()) - index_bytes;
    // Only the sum of the two weight sizes matters, so the total is passed as one. The fill places
    // the index, NCU and spike parts at the end of the memory, whatever the weights take.
    const int64_t room = merged_padding_bytes(index_bytes, weights, 0);
    if (room < 0) throw ValueError("weight exceed limit");  // a file grew since the check
    image.append(static_cast<size_t>(room), '\0');
    append_file(f.index0);
    append_file(f.index1);
    append_file(f.ncu0);
    append_file(f.ncu1);
    image.append(static_cast<size_t>(kSpikeAreas * kSpikeAreaBytes), '\0');
    write_image_pair(image, static_cast<size_t>(kIndexRegionWords * 4), f.index0, f.weight0);
  }
  // Runs only after every merged image is written, so a failed merge keeps these files. A path
  // that does not exist is not an error for std::filesystem::remove; any other failure stops the
  // loop.
  for (const auto& p : remove_after) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec)
      throw OSError(fmt::format("[Errno {}] {}: {}", ec.value(), ec.message(),
                                py_quote(p.string())));
  }
}

// ---- split files ----------------------------------------------------------------------------

SplitPlan plan_split_files(std::span<const NpuSynapses> npus, int64_t capacity) {
  SplitPlan plan;
  plan.npus = static_cast<int64_t>(npus.size());
  // The NPU with the most rows sets the number of files for all: 20 rows at a capacity of 8 make 3
  // files. An NPU with 5 rows still gets 3, the later ones with zero counts.
  int64_t most = 0;
  for (const NpuSynapses& npu : npus) {
    int64_t total = 0;
    for (int64_t c : npu.counts) total += c;
    most = std::max(most, total);
  }
  if (most == 0) return plan;
  if (capacity <= 0)
    throw ValueError(fmt::format(
        "a split file holds {} rows: the index of the tile grid fills the weight region",
        capacity));
  // A group is never divided between files, so one larger than the capacity cannot be placed.
  for (size_t n = 0; n < npus.size(); ++n)
    for (size_t g = 0; g < npus[n].counts.size(); ++g)
      if (npus[n].counts[g] > capacity)
        throw ValueError(fmt::format(
            "source row group {} has {} rows in NPU {}, more than the {} rows one split file "
            "holds",
            g, npus[n].counts[g], n, capacity));
  plan.files = (most + capacity - 1) / capacity;
  plan.cuts.resize(static_cast<size_t>(plan.npus * plan.files));
  plan.rows.resize(plan.cuts.size());
  std::vector<int64_t> running;
  for (size_t n = 0; n < npus.size(); ++n) {
    running.resize(npus[n].counts.size());
    int64_t total = 0;
    // Running totals make each cut a binary search. Empty groups repeat the total before them, and
    // upper_bound then keeps them with the earlier file.
    for (size_t g = 0; g < running.size(); ++g) running[g] = total += npus[n].counts[g];
    for (int64_t k = 0; k < plan.files; ++k) {
      // The last group whose running total is at most (k + 1) x capacity.
      const auto past = std::upper_bound(running.begin(), running.end(), (k + 1) * capacity);
      const int64_t cut = (past - running.begin()) - 1;
      plan.cuts[n * plan.files + k] = cut;
      // Rows are cumulative from the NPU's first group, not per file. A cut of -1 arises only for
      // an NPU without groups, since every single count is within the capacity.
      plan.rows[n * plan.files + k] = cut < 0 ? 0 : running[static_cast<size_t>(cut)];
    }
  }
  return plan;
}

namespace {

// The counts of file k of NPU n: the NPU's own counts inside the file's groups, 0 outside.
void file_counts(const NpuSynapses& npu, const SplitPlan& plan, int64_t n, int64_t k,
                 std::vector<int64_t>& out) {
  // Keeping all groups, with zeros outside the file's range, leaves each group at the same index
  // position in every file.
  out.assign(npu.counts.size(), 0);
  for (int64_t g = plan.cut(n, k - 1) + 1; g <= plan.cut(n, k); ++g)
    out[static_cast<size_t>(g)] = npu.counts[static_cast<size_t>(g)];
}

}  // namespace

// The plan must come from the same NPUs, as its cuts index their counts and rows directly. Paths
// are ordered NPU by NPU, with the files of one NPU next to each other.
void write_split_images(std::span<const NpuSynapses> npus, const SplitPlan& plan,
                        std::span<const std::filesystem::path> index_paths,
                        std::span<const std::filesystem::path> weight_paths, ImageForm form,
                        bool padding, int64_t weight_addr_0) {
  const size_t pairs = static_cast<size_t>(plan.npus * plan.files);
  if (plan.npus != static_cast<int64_t>(npus.size()))
    throw ValueError(fmt::format("a split plan of {} NPUs for {} NPUs", plan.npus, npus.size()));
  if (index_paths.size() != pairs || weight_paths.size() != pairs)
    throw IndexError(fmt::format("{} split file pairs but {} index and {} weight paths", pairs,
                                 index_paths.size(), weight_paths.size()));
  check_npu_synapses(npus);
  std::vector<int64_t> counts;
  std::vector<uint32_t> words;
  // Every index word of every file is formed once before the first file is written.
  for (int64_t n = 0; n < plan.npus; ++n)
    for (int64_t k = 0; k < plan.files; ++k) {
      file_counts(npus[static_cast<size_t>(n)], plan, n, k, counts);
      // The words are discarded here; the call serves to throw on a start or count that does not
      // fit. Starts continue across files: if file 0 holds 7 rows and weight_addr_0 is 100, file 1
      // starts at 107.
      index_words(counts, weight_addr_0 + plan.rows_before(n, k - 1), n, words);
    }
  std::string buf;
  for (int64_t n = 0; n < plan.npus; ++n) {
    const NpuSynapses& npu = npus[static_cast<size_t>(n)];
    for (int64_t k = 0; k < plan.files; ++k) {
      file_counts(npu, plan, n, k, counts);
      const int64_t first = plan.rows_before(n, k - 1), last = plan.rows_before(n, k);
      // The part only borrows counts and the NPU's rows, so it is valid until file_counts refills
      // the vector for the next file.
      const NpuSynapses part{counts, npu.rows.subspan(static_cast<size_t>(first),
                                                      static_cast<size_t>(last - first))};
      build_npu_image(buf, part, weight_addr_0 + first, n, form, padding);
      const size_t at = static_cast<size_t>(n * plan.files + k);
      write_image_pair(buf, index_region_size(form), index_paths[at], weight_paths[at]);
    }
  }
}

}  // namespace vexakit::zk2
