// The zk1 synapse store: one weight file per tile, holding
//   1. source index words: per source (fp32) or per group of sources (int8, int16; the
//      chip sheet's zk1.row_neurons), (start address << zk1.index_count_bits) + count of
//      this tile's entries for it;
//   2. the initial-value section: one slot per memory line (zk1.memory_lines) of
//      zk1.line_words 32-bit words, each slot a memory line holding the neuron row (fp32)
//      or lane-group row (int8, int16) the core program loads in its first step, in the
//      line's word order (line_word);
//   3. destination and weight entries of zk1.entry_words words, one per synapse (fp32) or
//      per source group and destination (int8, int16).
// Every word is little-endian. Tile t holds the neurons t * neuron_per_tile onward; an
// entry lives in the tile of its destination.
//
// The words are computed straight from the CSR rows of the connection matrix, visiting
// sources by id: a neuron without synapses is a source with an empty row, so the index
// words of later sources keep their places.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk1 {

// Slots of the initial-value section of every tile, whatever the format.
inline constexpr int64_t kInitSlots = chip_sheet::kZk1.memory_lines;
inline constexpr int64_t kInitWordsPerSlot = chip_sheet::kZk1.line_words;
inline constexpr int64_t kInitWords = kInitSlots * kInitWordsPerSlot;
// A zk1 memory line (a slot of the initial-value section, a line of the weight-check
// dump) is eight little-endian words, and the core program's SRAM[k] is word 3 - k of the
// line for k < 4 and word 11 - k for k >= 4: each 128-bit half of the line holds its four
// words in the reverse of the program's order.
constexpr int line_word(int sram) { return sram < 4 ? 3 - sram : 11 - sram; }
// The fp32 neuron row as the core program loads it, SRAM[k] into Rk: SRAM[0] has no
// variable, 1 is the enable flag, 2 the last-spike step, 3 V, 4 and 5 the synaptic states
// g1 and g2, 6 and 7 the model's states beside V (Izhikevich's u in 6).
inline constexpr int kRowEnable = line_word(1);      // word 2
inline constexpr int kRowLastSpike = line_word(2);   // word 1
inline constexpr int kRowV = line_word(3);           // word 0
inline constexpr size_t kRowStates = 2;
// State k beside V: SRAM[6 + k], line word 5 for the first and 4 for the second.
constexpr int row_state_word(size_t k) { return line_word(6 + static_cast<int>(k)); }
// SRAM[6] of a model without states beside V holds no variable; the section carries 2.2
// there, which the word writer cuts toward zero as it does every real.
inline constexpr double kNoStateFill = 2.2;
// An integer row holds two lane groups of a slot's neurons, each its neurons' enable,
// last-spike, V and g lanes in SRAM[b] to SRAM[b + 3]: b = 0 for the first half of the
// slot's neurons (lane group 1), b = 4 for the second (lane group 0).
inline constexpr int kLaneGroupWords = 4;
// The line words of an integer row's V lanes (SRAM[b + 2]): the first half of the slot's
// neurons, then the second.
inline constexpr std::array<int, 2> kLaneVWords{line_word(2), line_word(kLaneGroupWords + 2)};
// The last-spike step of a neuron that has not spiked. The chip holds a neuron while its
// step counter (0 at the start) minus this step, modulo the word or lane, is below the
// refractory count: a step half the counter's range away leaves every neuron free.
inline constexpr uint32_t kNeverSpiked32 = 0x80000000u;

// Words of one destination and weight entry (section 3).
inline constexpr int64_t kEntryWords = chip_sheet::kZk1.entry_words;
// Index word fields: start address above the count's zk1.index_count_bits bits.
inline constexpr int kFanout = static_cast<int>(chip_sheet::kZk1.index_count_bits);
inline constexpr int64_t kMaxCount = (int64_t{1} << kFanout) - 1;
inline constexpr int64_t kMaxAddress = (int64_t{1} << (32 - kFanout)) - 1;

// The address after a source's entries, start + count of its index word: for the last
// index word of a tile, weight_addr_0 plus the number of the tile's entries.
constexpr int64_t index_word_end(uint32_t word) {
  return int64_t{word >> kFanout} + int64_t{word & kMaxCount};
}

// The store's view of the hardware configuration and the network's size.
struct Zk1Layout {
  int64_t neuron_num = 0;
  int64_t cfg = 0;                // number format: 3 int8, 2 int16, anything else fp32
  int64_t npu_neuron_num = 0;     // Npu_NeuronNum
  int64_t tile_npu_num = 0;       // Tile_NpuNum
  int64_t neuron_per_tile = 0;    // npu_neuron_num * tile_npu_num
  int64_t tile_num = 0;           // tiles the network occupies
  int64_t weight_addr_0 = 0;      // address of a tile's first entry, in entries (16 bytes)
  std::optional<int64_t> group_to_disable;  // leading groups per tile written disabled

  // Derives the layout from the configuration values. ValueError for negative values,
  // ZeroDivisionError when a tile holds no neuron, OverflowError past 64 bits.
  static Zk1Layout make(int64_t neuron_num, int64_t cfg, int64_t npu_neuron_num,
                        int64_t tile_npu_num, std::optional<int64_t> group_to_disable);

  bool integer_path() const { return cfg == 3 || cfg == 2; }
  // Sources per group on the integer paths (zk1.row_neurons); ValueError, after logging
  // the format error, for any other format.
  int64_t group_size() const;
  // Words in each tile's index list: as many as end the list where the initial-value
  // section before the entries starts (the entries at byte 16 * weight_addr_0 of the
  // file), one per row of the layout's NPUs (a neuron position in fp32).
  int64_t index_words() const;
  // Words of a tile's weight file before its entries: the index list and the
  // initial-value section.
  int64_t head_words() const { return index_words() + kInitWords; }
};

using TileWords = std::vector<std::vector<uint32_t>>;  // element t: tile t

class zk1_synstore {
 public:
  // `v_init` holds every neuron's initial V; `row_states` the initial values of the
  // model's states beside V that the fp32 row keeps in SRAM[6] and SRAM[7] (line words 5
  // and 4), in that order (none, one or two). They are read where they are, as `conn` is,
  // never copied: all must outlive the store. Nothing is checked here; every operation
  // checks what it reads before it writes anything.
  zk1_synstore(const ConnectionMatrix& conn, Zk1Layout layout, std::span<const double> v_init,
               std::vector<std::span<const double>> row_states = {});

  const Zk1Layout& layout() const { return layout_; }

  // Section 1, fp32 path: nTile_layout lists of index_words() words.
  TileWords weight_addr() const;
  // Section 1, integer paths. When `trace` names a file, the per-synapse debug pieces
  // ("src: p, src_cnt: p+1\t\t") are appended to it in one write, once the words are
  // computed.
  TileWords weight_addr_int(const std::optional<std::filesystem::path>& trace = {}) const;
  // Section 2, fp32 path: tile_num rows of kInitWords, row-major, each slot a memory line.
  // A neuron's slot holds the row the program reads: enabled, not spiked, V and the row
  // states as single precision (kNoStateFill without states), g1 and g2 zero.
  std::vector<double> default_init_value() const;
  // Section 2, integer paths: per lane, the neuron's enable flag (cleared in the first
  // group_to_disable slots of each tile) and not spiked; V and g zero, where the built-in
  // model of the integer programs starts.
  std::vector<int64_t> init_value_int() const;
  // Section 3, fp32 path: the first `ex_neuron_num` sources carry their weight in word 1,
  // the others in word 0.
  TileWords dst_weight(int64_t ex_neuron_num) const;
  // Section 3, integer paths.
  TileWords dst_weight_int() const;

  // The whole weight file of every tile, all computed before anything is written. A
  // network whose entries a tile's index words cannot list (a count or a start address
  // past its field) is refused from the counts alone, before any tile's words are made.
  // `init_words` replaces the fp32 default initial values (tile_num rows of
  // kInitWords); it is not used on the integer paths, nor is `ex_neuron_num`.
  TileWords weight_files(int64_t ex_neuron_num,
                         std::optional<std::span<const uint32_t>> init_words,
                         const std::optional<std::filesystem::path>& trace = {}) const;

  // What weight_files refuses, refused alike, without making a tile's words: a network
  // this returns from is one whose files weight_files makes.
  void check_files(int64_t ex_neuron_num,
                   std::optional<std::span<const uint32_t>> init_words) const;

  // Computes every file, then writes them (write_weight_files). A failure before the
  // first write leaves every existing file as it was, and makes no directory.
  void write_to_bin(const std::filesystem::path& output_dir, int64_t ex_neuron_num,
                    std::optional<std::span<const uint32_t>> init_words,
                    const std::optional<std::filesystem::path>& trace = {}) const;

 private:
  const ConnectionMatrix& conn_;
  Zk1Layout layout_;
  std::span<const double> v_init_;
  std::vector<std::span<const double>> row_states_;
};

// Creates output_dir/weight, prints "used_tile: N" (N the files given) and writes each
// tile's words as weight_<t>.bin, each file replaced whole: the one writer of a build's
// weight files, whether the store computes them or a caller hands back what it computed.
void write_weight_files(const std::filesystem::path& output_dir,
                        std::span<const std::span<const uint32_t>> files);

}  // namespace vexakit::zk1
