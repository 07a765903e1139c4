// The zk2 synapse store beyond mode 0: the destination lines of mode 1 (connections
// sorted by the side from which the destination tile receives them), the tile-pair
// images and merged NPU images of mode 2, and the split index and weight files that
// spread an over-full NPU over several file pairs.
//
// All of them build on the mode-0 image engine (zk2_synstore.hpp): index words, memory
// lines, padding and whole-file writes are its.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/synfold.hpp"
#include "vexakit/Mapping/zk2_synstore.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

// ---- mode 1 -------------------------------------------------------------------------------

// The tile grid as the configuration numbers it: column by column when `y_first`
// (tile t in column t / n_row, row t % n_row), row by row otherwise.
struct TileGrid {
  int64_t n_row = 0, n_col = 0;
  bool y_first = true;
  int64_t tiles() const { return n_row * n_col; }
};

// Side from which a destination tile receives a connection, seen from that tile.
enum class ArrivalCode : int {
  SameTile = 0,              // source and destination share the tile
  RowBefore = 1,             // source one row before, same column
  RowAfterColumnBefore = 3,  // source one row after, or one column before (one input)
  ColumnAfter = 4,           // source one column after, same row (no block of its own)
};

// The code of a connection from tile `src` to tile `dst` by their grid positions;
// nullopt when the tiles are not neighbours (or lie outside the grid).
std::optional<ArrivalCode> arrival_code(const TileGrid& grid, int64_t src, int64_t dst);

// The neurons of an NPU the lines address: fp32 at Base 1.
constexpr int64_t kMode1NpuNeurons = chip_sheet::kZk2.neurons_per_npu(0);
constexpr int64_t kMode1TileNeurons = chip_sheet::kZk2.tile_npus * kMode1NpuNeurons;
constexpr int64_t kMode1Slots = kMode1TileNeurons;  // source slots of a direction block
constexpr int64_t kMode1Counters = 3 * kMode1Slots;  // blocks of codes 0, 3, 1

// Destination lines of every NPU of the grid, one line per connection: the blocks of
// codes 0, 3 and 1 in this order, sources in ascending order (the order the index words
// count them in, whatever order the matrix lists them in), destinations in row order;
// counts[n][b * kMode1Slots + slot] = lines of that source slot in block b. A line is
// [dst % kMode1TileNeurons, 0, w, 0, 0, 0, 0, 0] for an excitatory source (id < ex_num)
// and [dst % kMode1TileNeurons, 0, 0, w, 0, 0, 0, 0] otherwise, w the weight's binary32
// pattern.
// Refused before anything is built: a neuron beyond the grid (IndexError); tiles that are
// not neighbours, a connection of code 4, or an NPU fed by both code-3 neighbours
// (NotImplementedError).
PackedSynapses mode1_destination_lines(const ConnectionMatrix& m, const TileGrid& grid,
                                       int64_t ex_num);

// ---- mode 2 -------------------------------------------------------------------------------

constexpr int64_t kNpuImageBytes = chip_sheet::kZk2.memory_bytes();
constexpr int64_t kNcuImageBytes = chip_sheet::kZk2.ncu_page_bytes();
constexpr int64_t kSpikeAreaBytes = chip_sheet::kZk2.spike_area_bytes;

// Zero bytes left between the two weight images and the two index images of a merged NPU
// image (negative when the weights do not fit).
int64_t merged_padding_bytes(int64_t index_bytes, int64_t weight0_bytes, int64_t weight1_bytes);

// Refuses, with "weight exceed limit: " and the figures of every pair over, weights that a
// merged NPU image cannot hold: weight_bytes[n] and weight_bytes[n + half] (half the list)
// share the image of NPU n beside three index images of `index_bytes`.
void check_merged_room(int64_t index_bytes, std::span<const int64_t> weight_bytes);

// Index and weight images of every NPU position when tile t + split shares the memory of
// tile t: the start line of every group with rows in a second-half tile (t >= split) is
// shifted behind the lines of its partner, NPU position n - 4 * split. Without `padding`
// the index region is not padded and a binary image is cut at the end of its index
// lines. Everything is checked before the first file is written; split must be >= 1.
void write_tile_pair_images(std::span<const NpuSynapses> npus, int64_t split,
                            std::span<const std::filesystem::path> index_paths,
                            std::span<const std::filesystem::path> weight_paths, ImageForm form,
                            bool padding, int64_t weight_addr_0);

// The files of one merged NPU image: those of tile t and of its partner tile t + split.
struct TilePairFiles {
  std::filesystem::path index0, index1, weight0, weight1, ncu0, ncu1;
};

// Folds every pair into one NPU image of zk2.memory_bytes (zero area of the index size,
// both weight images, zero padding, both index images, both NCU pages, three zeroed spike
// areas) written back as the first tile's index file (its first zk2.index_region_bytes) and weight
// file (the rest), then removes `remove_after`. Every pair is checked first: a missing
// file (FileNotFoundError), index or NCU images of unexpected size, or weights that do
// not fit (check_merged_room) change no file.
void merge_tile_pairs(std::span<const TilePairFiles> pairs,
                      std::span<const std::filesystem::path> remove_after);

// ---- split files ----------------------------------------------------------------------------

// How every NPU's rows are spread over `files` file pairs: file k of NPU n holds the
// source row groups after cut(n, k - 1) through cut(n, k) and the rows before
// rows(n, k) not held by earlier files. Cuts are the last group whose running row total
// is at most (k + 1) x capacity.
struct SplitPlan {
  int64_t npus = 0, files = 0;
  std::vector<int64_t> cuts, rows;  // npus x files, row-major
  int64_t cut(int64_t n, int64_t k) const { return k < 0 ? -1 : cuts[n * files + k]; }
  int64_t rows_before(int64_t n, int64_t k) const { return k < 0 ? 0 : rows[n * files + k]; }
};

// files = ceil(largest row total / capacity), 0 when no NPU has rows. ValueError when
// rows exist and a file holds no row (capacity <= 0), or a source row group has more
// rows than a file holds (naming NPU and group).
SplitPlan plan_split_files(std::span<const NpuSynapses> npus, int64_t capacity);

// Writes file pair k of NPU n to index_paths[n * files + k], weight_paths[...]: the NPU
// image of the file's groups and rows, start lines continuing over the NPU's files.
// Every word and row is checked before the first file is written.
void write_split_images(std::span<const NpuSynapses> npus, const SplitPlan& plan,
                        std::span<const std::filesystem::path> index_paths,
                        std::span<const std::filesystem::path> weight_paths, ImageForm form,
                        bool padding, int64_t weight_addr_0);

}  // namespace vexakit::zk2
