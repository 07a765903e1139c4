// Image writers of the zk2 synapse store: the synapse index and weight images of an NPU
// (index words, SRAM rows, padding), the NCU parameter image, and the capacity figures
// of a build (rows per tile, `syn_calcu_tw`, the weight space the index leaves).
//
// An NPU image is built in one buffer (bytes or text) reused from NPU to NPU; padding is
// copied a whole memory line at a time; each file is written whole and atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/Mapping/synfold.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit::zk2 {

constexpr int64_t kIndexRegionWords = chip_sheet::kZk2.index_region_words;
constexpr int64_t kNpuImageWords = chip_sheet::kZk2.memory_words;
constexpr int64_t kLineWords = chip_sheet::kZk2.memory_line_words;  // words of a memory line
constexpr uint32_t kPaddingWord = 0x0000FFFF;

// ---- one NPU image ----------------------------------------------------------------------

// Bytes of one memory line in a form: 32 (binary) or 65 (text, "\n" included).
size_t line_size(ImageForm form);

// Appends memory lines to `buf`: each word of `words` in line order (word 0 first) for
// index lines, eight to a line; each SRAM row as a line with element k at word 7 - k.
void append_index_lines(std::string& buf, std::span<const uint32_t> words, ImageForm form);
void append_rows(std::string& buf, std::span<const SramRow> rows, ImageForm form);
// Extends `buf` with padding words up to `max_words` words (nothing when it holds as
// many already); a text buffer gains whole lines only.
void pad_image(std::string& buf, double max_words, ImageForm form);

// Bits of the count field of an index word (the low bits; the start lies above).
constexpr int kIndexCountBits = 12;

// The line after a group's rows, start + count of its index word: for the last group of
// an NPU, the number of its rows.
constexpr int64_t index_word_end(uint32_t word) {
  return int64_t{word >> kIndexCountBits} + int64_t{word & ((1u << kIndexCountBits) - 1)};
}

// Index word of a source row group: start in bits 31..12, count in bits 11..0.
// ValueError naming the NPU and group when the count does not fit 12 bits or the start
// does not fit 20 bits.
uint32_t index_word(int64_t start, int64_t count, int64_t npu, int64_t group);
// The index words of one NPU: starts running from `first_start` over the counts.
void index_words(std::span<const int64_t> counts, int64_t first_start, int64_t npu,
                 std::vector<uint32_t>& out);

// The synapse data of one NPU as the writers take it.
struct NpuSynapses {
  std::span<const int64_t> counts;  // rows per source row group
  std::span<const SramRow> rows;    // group after group
};

// Refuses, before any file is touched: a group count that is not a multiple of a memory
// line's words, a negative count or one past an index word's count field (ValueError
// naming NPU and group), rows that do
// not add up to the counts.
void check_npu_synapses(std::span<const NpuSynapses> npus);

// One NPU image: index lines, padding of the index region, rows, and (when `padding`)
// padding to the whole NPU memory.
void build_npu_image(std::string& buf, const NpuSynapses& npu, int64_t first_start,
                     int64_t npu_number, ImageForm form, bool padding);

// Bytes (binary) or characters (text) of the index region: zk2.index_region_words words.
size_t index_region_size(ImageForm form);
// Writes an NPU image as its two files: bytes before `cut` to the index file, the rest
// to the weight file, each replaced whole.
void write_image_pair(std::string_view image, size_t cut,
                      const std::filesystem::path& index_path,
                      const std::filesystem::path& weight_path);

// Writes the index and weight image of every NPU: the first zk2.index_region_words words of
// its image go
// to the index file, the rest to the weight file. Everything is checked before the first
// file is written.
void write_synapse_images(std::span<const NpuSynapses> npus,
                          std::span<const std::filesystem::path> index_paths,
                          std::span<const std::filesystem::path> weight_paths, ImageForm form,
                          bool padding, int64_t weight_addr_0);

// ---- images packed straight from the connection matrix ------------------------------------

// What a build's synapse images need before any file is touched: the rows of every source
// row group in every NPU (`group_rows`), each index word they give checked. Counting and
// checking are apart so that a build can weigh the rows against the NPUs' room (from
// `tallies`, the rows every Split would make, counted in the same pass) before it looks
// at an index word.
struct SynapseImagePlan {
  TransformGeometry geometry;
  int64_t first_start = 0;            // the first group's start (weight_addr_0)
  std::vector<uint16_t> counts;       // group g of NPU n at n * groups + g
  std::vector<int64_t> rows_per_npu;
  std::vector<SplitTally> tallies;    // tally_rows_by_split of the geometry
  bool checked = false;               // every index word checked
};
// The counts alone, nothing checked; the packing's IndexError for a destination beyond
// the grid, ValueError for an NPU whose groups fill no whole index line.
SynapseImagePlan count_synapse_images(const ConnectionMatrix& m, const TransformGeometry& g,
                                      int64_t weight_addr_0);
// ValueError, as write_synapse_images gives it of the packed rows, for a count or start
// that an index word cannot hold; marks the plan checked.
void check_synapse_images(SynapseImagePlan& plan);
// count_synapse_images, then check_synapse_images.
SynapseImagePlan plan_synapse_images(const ConnectionMatrix& m, const TransformGeometry& g,
                                     int64_t weight_addr_0);
// Writes the index and weight image of every NPU of the plan, the rows packed from `m`
// into lines as they are made: the bytes of pack_synapses' rows written by
// write_synapse_images, without the rows in between. `m` must be the plan's matrix;
// IndexError, before anything is written, for a destination of it beyond the plan's grid;
// RuntimeError for a plan whose index words are not checked.
void write_planned_synapse_images(const ConnectionMatrix& m, const SynapseImagePlan& plan,
                                  std::span<const std::filesystem::path> index_paths,
                                  std::span<const std::filesystem::path> weight_paths,
                                  ImageForm form, bool padding);

// ---- NCU parameter image ----------------------------------------------------------------

// The values of one NPU on one parameter page: `values_per_group` values of
// `value_bytes` bytes each (native little-endian), value j of group g at
// (j * zk2.ncu_lines + g) * value_bytes.
struct NcuPage {
  const uint8_t* data;
};

// Writes one NCU parameter image per path (zk2.ncu_lines group records). `key` is Base x values
// per word (1, 2, 4 or 8; ValueError otherwise); groups below `group_to_disable` get the
// disabled header.
void write_ncu_images(std::span<const NcuPage> pages,
                      std::span<const std::filesystem::path> paths, int value_bytes,
                      int values_per_group, int key, int64_t group_to_disable, ImageForm form);

// ---- capacity -----------------------------------------------------------------------------

struct CapacityGeometry {
  int group_size = 1;  // values per 32-bit word of the number format
  int base = 1;
  int64_t tile_layout = 0;       // nRow x nCol
  int64_t neurons_per_tile = 0;  // Npu_NeuronNum x Tile_NpuNum
  int64_t n_row = 0, n_col = 0;
  int64_t neuron_num = 0;
};

// Bits of an NPU's weight region left after the part of the index that spills into it
// (negative when the index alone is larger).
double weight_available_bits(const CapacityGeometry& g);
// NPUs whose rows (256 bits each) exceed the weight space the index leaves, ascending.
std::vector<int64_t> npus_over_capacity(std::span<const int64_t> rows_per_npu,
                                        const CapacityGeometry& g);

// The weight section of the build log.
struct WeightLog {
  int64_t syn_calcu_tw = 0;
  std::vector<std::string> pieces;
};
WeightLog weight_log(std::span<const int64_t> rows_per_npu, const CapacityGeometry& g);

}  // namespace vexakit::zk2
