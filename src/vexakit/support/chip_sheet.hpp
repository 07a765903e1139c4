// The chip sheets: each chip's memory facts, written here once. The synapse stores, the
// image writers, the dump decoders and encoders, the stand-in and the result checkers
// take every size from here, and Python reads the same entries through
// `vexakit._core.chip_sheet` (the engine, the stores' Python side, the tests): a chip
// fact changed here is changed for the whole kit, and nowhere else holds a copy.
//
// Per number format entries are indexed by the format's config.json code (`kFormats`).
//
// What the memory layouts need of the entries together is written once as a check of
// the sheet (the `bool` members below), refused at build time by the static assertions
// at the end, each naming its entries, and tried by the tests on changed sheets.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vexakit::chip_sheet {

inline constexpr std::array<std::string_view, 4> kFormats{"fp32", "fp16", "int16", "int8"};
using PerFormat = std::array<int64_t, kFormats.size()>;

// A route table's BRAM layout: `words` 16-bit words, one a router group, in `brams` BRAMs
// whose rows take the groups in blocks of `block_groups`: every `brams` blocks fill one
// range of rows, each block a BRAM, the last BRAM taking the first block of the range;
// within a block a group a row. A route word's tag is its group's block.
struct RouteTableLayout {
  int64_t words, brams, block_groups;

  // The word of the table that holds router group g's route word (g below `words`).
  constexpr int64_t position(int64_t g) const {
    const int64_t span = brams * block_groups;
    const int64_t block = (g % span) / block_groups;
    return span * (g / span) + brams * (g % block_groups) + brams - 1 - block;
  }
  // The blocks fill the BRAMs whole.
  constexpr bool whole() const {
    return brams > 0 && block_groups > 0 && words % (brams * block_groups) == 0;
  }
};

struct Zk2Sheet {
  // An NPU's NCU page: one line per neuron group, eight 32-bit words a line (the program's
  // SRAM slots in words 0-5). The ncu_check dump is the page, line for line.
  int64_t ncu_lines = 4096;
  int64_t ncu_line_bytes = 32;
  // The NCUs of an NPU, each stepping its own run of the page's lines: the point-neuron
  // program loads each one's registers, and the spike dump interleaves their runs (a
  // record holds one line of each).
  int64_t npu_ncus = 8;
  // An NPU's memory: 32-bit words, the first `index_region_words` the synapse index, the
  // rest the weight lines; a memory line is eight words.
  int64_t memory_words = 360448;
  int64_t index_region_words = 32768;
  int64_t memory_line_words = 8;
  // Neuron values one 32-bit word packs, by format: the NCU rows one state takes, and the
  // neurons a line holds at Base 1.
  PerFormat values_per_word{1, 2, 2, 4};
  int64_t program_words = 1024;      // an NPU's instruction memory, 64-bit words
  int64_t spike_area_bytes = 32768;  // a zeroed spike area of a merged (mode 2) image
  int64_t tile_npus = 4;
  // A chip's route table (`RouteTableLayout`): four BRAMs of 4096 rows, which every 4096
  // groups fill 1024 rows of.
  int64_t route_table_words = 16384;
  int64_t route_brams = 4;
  int64_t route_block_groups = 1024;
  // An NCU line's header: its word 7 sets one top bit per neuron group of the line where
  // the line is enabled, its word 6 puts this 4-bit tag in one top nibble per group.
  int64_t ncu_header_tag = 0xA;
  // The neurons of a router group where a build's settings name no other (Router_GroupNum).
  int64_t router_group_neurons = 1024;
  // The register file (`RegisterFileLayout`): the general registers a program is handed
  // (R0 ..), the numbers a statement word names registers by (the shared registers
  // above the general ones), and the first number the compiler gives a virtual register
  // (DUMMY_<n>) before allocation.
  int64_t general_registers = 16;
  int64_t register_numbers = 32;
  int64_t first_virtual_register = 1024;

  constexpr int64_t ncu_page_bytes() const { return ncu_lines * ncu_line_bytes; }
  constexpr int64_t memory_bytes() const { return memory_words * 4; }
  constexpr int64_t index_region_bytes() const { return index_region_words * 4; }
  // Neurons of an NPU at Base 1 in the format of config code `code` (0 .. 3).
  constexpr int64_t neurons_per_npu(size_t code) const {
    return ncu_lines * values_per_word.at(code);
  }
  constexpr RouteTableLayout route_table() const {
    return {route_table_words, route_brams, route_block_groups};
  }

  // A page line holds the six SRAM slots in one memory line.
  constexpr bool ncu_line_is_a_memory_line() const {
    return ncu_line_bytes == 4 * memory_line_words && memory_line_words >= 6;
  }
  // The index region is whole memory lines inside the memory.
  constexpr bool index_region_in_memory() const {
    return memory_line_words > 0 && index_region_words > 0 &&
           index_region_words % memory_line_words == 0 && index_region_words < memory_words &&
           memory_words % memory_line_words == 0;
  }
  // Every NCU steps as many lines: the page is whole spike dump records.
  constexpr bool page_in_whole_records() const {
    return ncu_lines > 0 && npu_ncus > 0 && ncu_lines % npu_ncus == 0;
  }
  // Every format packs a whole number of values into a word.
  constexpr bool formats_pack_words() const {
    for (int64_t v : values_per_word)
      if (v < 1 || 32 % v != 0) return false;
    return true;
  }
  // The BRAMs' blocks fill the table whole.
  constexpr bool route_table_in_blocks() const { return route_table().whole(); }
};

struct Zk1Sheet {
  // A tile's memory: lines of 256 bits (eight 32-bit words); the initial-value section of
  // a weight file and the weight_check dump hold one slot per line.
  int64_t memory_lines = 16384;
  int64_t line_words = 8;
  // Neurons an NPU holds, by format; 0 where the format has no zk1 layout (fp16).
  PerFormat neurons_per_npu{1024, 0, 4094, 8192};
  // Neurons one memory line (a row) holds, by format: fp32 one neuron's row, the integer
  // formats a group of lanes; 0 as above.
  PerFormat row_neurons{1, 0, 4, 8};
  // Synapse entries an NPU holds, by format; 0 as above.
  PerFormat edges_per_npu{4096, 0, 20480, 40960};
  int64_t tile_npus = 16;
  // An index word: the entries' start address above `index_count_bits` bits of count.
  int64_t index_count_bits = 10;
  int64_t entry_words = 4;            // words of one destination and weight entry
  int64_t program_slot_bytes = 4096;  // one NPU's slot of a chip's instruction file
  // The NPU control words of a chip: the number-format code from bit `control_format_bit`
  // (two bits), the NPU enable mask from bit `control_mask_bit` (NPU 0 of the chip in
  // the top bit).
  int64_t control_format_bit = 6;
  int64_t control_mask_bit = 16;
  // The hardware word an NPU program loads into R_NEU_NUMS, which the NPU's control reads
  // (no statement does): (lowest bit, width) of its neuron count (the rows the NPU runs
  // each step), number-format code, rounding mode and spike rate.
  std::array<int64_t, 2> neu_nums_count{0, 11};
  std::array<int64_t, 2> neu_nums_format{11, 2};
  std::array<int64_t, 2> neu_nums_rounding{13, 4};
  std::array<int64_t, 2> neu_nums_rate{17, 15};
  // A chip's route table (`RouteTableLayout`): 16-bit words, `route_bram_words` rows of one
  // word a BRAM; router group g lies in row g % route_bram_words, in the BRAM counted back
  // from the last by g / route_bram_words (groups 0 .. route_bram_words - 1 in a row's
  // last word): blocks of a BRAM's rows.
  int64_t route_table_words = 16384;
  int64_t route_bram_words = 1024;
  // The output bits of a route word, by output: west, south, east, north, local.
  std::array<int64_t, 5> route_output_bits{8, 4, 2, 1, 16};
  // The neurons of a router group where a build's settings name no other (Router_GroupNum).
  int64_t router_group_neurons = 1024;
  // The register file, as zk2's (`Zk2Sheet::general_registers` ...).
  int64_t general_registers = 16;
  int64_t register_numbers = 32;
  int64_t first_virtual_register = 1024;
  // The zk1 FPGA board's instruction image of an NPU: 32-bit words, the program's first.
  int64_t fpga_program_words = 1024;

  constexpr int64_t line_bytes() const { return line_words * 4; }
  // Neurons a row holds in the format of config code `cfg`: the integer formats' groups
  // of lanes (codes 2 and 3), one neuron in every other code (fp32's layout).
  constexpr int64_t row_neurons_of(int64_t cfg) const {
    return cfg == 2 || cfg == 3 ? row_neurons.at(static_cast<size_t>(cfg)) : row_neurons[0];
  }
  // The rows (memory lines) of an NPU of `npu_neurons` neurons in format `cfg`, a part row
  // counted whole: the neuron count of the core program's hardware word.
  constexpr int64_t rows_of(int64_t npu_neurons, int64_t cfg) const {
    const int64_t per_row = row_neurons_of(cfg);
    return (npu_neurons + per_row - 1) / per_row;
  }
  // The rows of an NPU of the format of config code `code` (0 where it has no layout).
  constexpr int64_t rows_per_npu(size_t code) const {
    return row_neurons.at(code) ? rows_of(neurons_per_npu.at(code), static_cast<int64_t>(code))
                                : 0;
  }
  // A weight file's initial-value section: a slot of `line_words` for every memory line.
  constexpr int64_t init_words() const { return memory_lines * line_words; }
  // A tile's weight file: the index list, then the initial-value section, then the
  // entries. An index word's start address counts entries (`entry_words` words) from the
  // file's start. The index list holds a word for each row of every NPU of the layout, and
  // ends where the chip's NDMA start address says: `index_list_entries` of a layout of
  // `npus` NPUs of `rows` rows, a part entry whole.
  constexpr int64_t index_list_entries(int64_t npus, int64_t rows) const {
    return (npus * rows + entry_words - 1) / entry_words;
  }
  // The format whose row layout config code `cfg` takes: the integer formats their own
  // (codes 2 and 3), fp32 (code 0) every other code.
  static constexpr size_t layout_code(int64_t cfg) {
    return cfg == 2 || cfg == 3 ? static_cast<size_t>(cfg) : 0;
  }
  // The address of a tile's first entry for a layout of `tiles` tiles of `tile_npu_num`
  // NPUs of `npu_neurons` neurons in format `cfg`, as the chip's tools fix it:
  //   256 * (16 * (tiles - 1) + tile_npu_num) + 16 * E,  E = (npu_neurons * 2) // G,
  // each number of it an entry of the sheet: 256 the entries of an NPU's index words
  // (`rows_per_npu` / `entry_words`), the first 16 the chip's NPUs a tile (`tile_npus`,
  // whatever `tile_npu_num` the layout takes: that enters once, for the last tile), the
  // second the NPUs whose rows fill a tile's memory lines (`memory_lines` /
  // `rows_per_npu`), 2 the entries of a line and G a row's neurons (`row_neurons`). So E
  // is an NPU's rows in entries, less half a row's for int16's NPUs, which end in half a
  // row, and with `tile_npu_num` at `tile_npus` the entries start right after the index
  // list and the initial-value section. `tiles` 0 gives the address of no tile.
  constexpr int64_t first_entry_address(int64_t tiles, int64_t tile_npu_num,
                                        int64_t npu_neurons, int64_t cfg) const {
    const size_t code = layout_code(cfg);
    const int64_t npu_rows = rows_per_npu(code);
    const int64_t halves = line_words / entry_words;  // entries of a line
    const int64_t e = npu_neurons * halves / row_neurons[code];
    return npu_rows / entry_words * (tile_npus * (tiles - 1) + tile_npu_num) +
           memory_lines / npu_rows * e;
  }

  // Every format with a layout lays its NPUs' rows into a tile's memory lines, one line a
  // row, and the rest agree on which formats have one.
  constexpr bool rows_fit_memory() const {
    for (size_t c = 0; c < kFormats.size(); ++c) {
      const bool laid = neurons_per_npu[c] > 0;
      if (laid != (row_neurons[c] > 0) || laid != (edges_per_npu[c] > 0)) return false;
      if (neurons_per_npu[c] < 0 || row_neurons[c] < 0) return false;
      if (laid && tile_npus * rows_per_npu(c) > memory_lines) return false;
    }
    return row_neurons[0] == 1;
  }
  // The initial-value section and each NPU's rows of the index list are whole entries,
  // an entry takes whole halves of a line, a tile's memory lines are whole NPUs' rows (fp32
  // laid out), and an index word addresses past one tile's list and section.
  constexpr bool weight_file_in_entries() const {
    if (index_count_bits <= 0 || index_count_bits >= 32 || entry_words < 3 || line_words <= 0 ||
        tile_npus <= 0 || memory_lines <= 0 || line_words % entry_words != 0)
      return false;
    if (neurons_per_npu[0] <= 0) return false;
    // The first entry address counts an NPU's rows in whole entries, and a tile's memory
    // lines in whole NPUs' rows.
    for (size_t c = 0; c < kFormats.size(); ++c)
      if (row_neurons[c] > 0 && (rows_per_npu(c) % entry_words != 0 ||
                                 memory_lines % rows_per_npu(c) != 0))
        return false;
    const int64_t max_address = (int64_t{1} << (32 - index_count_bits)) - 1;
    return init_words() % entry_words == 0 &&
           index_list_entries(tile_npus, memory_lines / tile_npus) + init_words() / entry_words <=
               max_address;
  }
  constexpr RouteTableLayout route_table() const {
    return {route_table_words, route_bram_words ? route_table_words / route_bram_words : 0,
            route_bram_words};
  }
  // The BRAMs fill the table whole.
  constexpr bool route_table_in_brams() const {
    return route_bram_words > 0 && route_table().whole();
  }
  // The format code and the NPU enable mask lie apart in a 32-bit control word.
  constexpr bool control_word_fields() const {
    return control_format_bit >= 0 && control_format_bit + 2 <= control_mask_bit &&
           control_mask_bit + tile_npus <= 32;
  }
  // R_NEU_NUMS's fields follow one another from bit 0 to bit 31, and its count holds the
  // rows of an NPU of every format.
  constexpr bool neu_nums_fields() const {
    const std::array<int64_t, 2> order[] = {neu_nums_count, neu_nums_format, neu_nums_rounding,
                                           neu_nums_rate};
    int64_t next = 0;
    for (const auto& [low, width] : order) {
      if (low != next || width <= 0) return false;
      next = low + width;
    }
    for (size_t c = 0; c < kFormats.size(); ++c)
      if (rows_per_npu(c) >= (int64_t{1} << neu_nums_count[1])) return false;
    return next == 32;
  }
};

inline constexpr Zk2Sheet kZk2{};
inline constexpr Zk1Sheet kZk1{};

// The widest mesh the kit lays out, a side and in all: far beyond any chip count, bounds
// that keep a wrong setting from exhausting memory and every product of sizes below 2^63.
inline constexpr int64_t kMaxMeshSide = int64_t{1} << 16;
inline constexpr int64_t kMaxMeshTiles = int64_t{1} << 20;

static_assert(kZk2.ncu_line_is_a_memory_line(),
              "chip sheet zk2.ncu_line_bytes / zk2.memory_line_words: an NCU line is one "
              "memory line and holds the six SRAM slots");
static_assert(kZk2.index_region_in_memory(),
              "chip sheet zk2.index_region_words / zk2.memory_words: whole memory lines, the "
              "index region inside the memory");
static_assert(kZk2.page_in_whole_records(),
              "chip sheet zk2.ncu_lines / zk2.npu_ncus: the page's lines, above 0, in an equal "
              "run for every NCU (the spike dump interleaves the runs)");
static_assert(kZk2.formats_pack_words(),
              "chip sheet zk2.values_per_word: a whole number of values in a 32-bit word");
static_assert(kZk2.route_table_in_blocks(),
              "chip sheet zk2.route_table_words / zk2.route_brams / zk2.route_block_groups: "
              "the BRAMs' blocks fill the table whole");
static_assert(kZk1.rows_fit_memory(),
              "chip sheet zk1.neurons_per_npu / zk1.row_neurons / zk1.tile_npus / "
              "zk1.memory_lines: a tile's rows, one memory line each, in its memory lines "
              "(and zk1.edges_per_npu, zk1.row_neurons: a layout for the same formats)");
static_assert(kZk1.weight_file_in_entries(),
              "chip sheet zk1.entry_words / zk1.line_words / zk1.memory_lines / "
              "zk1.tile_npus / zk1.index_count_bits / zk1.neurons_per_npu: the weight "
              "file's index list and initial-value section in whole entries, a tile's "
              "memory lines in whole NPUs' rows, an index word addressing past them");
static_assert(kZk1.route_table_in_brams(),
              "chip sheet zk1.route_table_words / zk1.route_bram_words: a route table holds "
              "whole BRAMs");
static_assert(kZk1.neu_nums_fields(),
              "chip sheet zk1.neu_nums_*: the fields of the 32-bit R_NEU_NUMS word, its count "
              "holding an NPU's rows");
static_assert(kZk1.control_word_fields(),
              "chip sheet zk1.control_*_bit / zk1.tile_npus: the fields of a 32-bit control "
              "word");

}  // namespace vexakit::chip_sheet

namespace vexakit::zk2 {
// NPUs of a zk2 tile: image and dump files are numbered by tile and NPU within it.
inline constexpr int64_t kNpusPerTile = chip_sheet::kZk2.tile_npus;
}  // namespace vexakit::zk2
