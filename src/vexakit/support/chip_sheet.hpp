// The chip sheets: each chip's memory facts, written here once. The synapse stores, the
// image writers, the dump decoders and encoders, the stand-in and the result checkers
// take every size from here, and Python reads the same entries through
// `vexakit._core.chip_sheet` (the engine, the stores' Python side, the tests): a chip
// fact changed here is changed for the whole kit, and nowhere else holds a copy.
//
// Per number format entries are indexed by the format's config.json code (`kFormats`).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vexakit::chip_sheet {

inline constexpr std::array<std::string_view, 4> kFormats{"fp32", "fp16", "int16", "int8"};
using PerFormat = std::array<int64_t, kFormats.size()>;

struct Zk2Sheet {
  // An NPU's NCU page: one line per neuron group, eight 32-bit words a line (the program's
  // SRAM slots in words 0-5). The ncu_check dump is the page, line for line.
  int64_t ncu_lines = 4096;
  int64_t ncu_line_bytes = 32;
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
  int64_t route_table_words = 16384;  // 16-bit words of one tile's route table
  // An NCU line's header: its word 7 sets one top bit per neuron group of the line where
  // the line is enabled, its word 6 puts this 4-bit tag in one top nibble per group.
  int64_t ncu_header_tag = 0xA;

  constexpr int64_t ncu_page_bytes() const { return ncu_lines * ncu_line_bytes; }
  constexpr int64_t memory_bytes() const { return memory_words * 4; }
  constexpr int64_t index_region_bytes() const { return index_region_words * 4; }
  // Neurons of an NPU at Base 1 in the format of config code `code` (0 .. 3).
  constexpr int64_t neurons_per_npu(size_t code) const {
    return ncu_lines * values_per_word.at(code);
  }
};

struct Zk1Sheet {
  // A tile's memory: lines of 256 bits (eight 32-bit words); the initial-value section of
  // a weight file and the weight_check dump hold one slot per line.
  int64_t memory_lines = 16384;
  int64_t line_words = 8;
  // Neurons an NPU holds, by format; 0 where the format has no zk1 layout (fp16).
  PerFormat neurons_per_npu{1024, 0, 4094, 8192};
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
  // A chip's route table: 16-bit words, `route_bram_words` rows of one word a BRAM;
  // router group g lies in row g % route_bram_words, in the BRAM counted back from the
  // last by g / route_bram_words (groups 0 .. route_bram_words - 1 in a row's last word).
  int64_t route_table_words = 16384;
  int64_t route_bram_words = 1024;
  // The output bits of a route word, by output: west, south, east, north, local.
  std::array<int64_t, 5> route_output_bits{8, 4, 2, 1, 16};

  constexpr int64_t line_bytes() const { return line_words * 4; }
};

inline constexpr Zk2Sheet kZk2{};
inline constexpr Zk1Sheet kZk1{};

// What the memories' own layouts need of the entries: a page line holds the six SRAM
// slots, an index region whole memory lines inside the memory.
static_assert(kZk2.ncu_line_bytes == 4 * kZk2.memory_line_words,
              "chip sheet zk2.ncu_line_bytes: an NCU line is one memory line");
static_assert(kZk2.index_region_words % kZk2.memory_line_words == 0 &&
                  kZk2.index_region_words < kZk2.memory_words &&
                  kZk2.memory_words % kZk2.memory_line_words == 0,
              "chip sheet zk2.index_region_words / memory_words: whole memory lines, the "
              "index region inside the memory");
static_assert(kZk1.index_count_bits > 0 && kZk1.index_count_bits < 32,
              "chip sheet zk1.index_count_bits: a field of a 32-bit index word");
static_assert(kZk1.route_table_words % kZk1.route_bram_words == 0,
              "chip sheet zk1.route_bram_words: a route table holds whole BRAMs");
static_assert(kZk1.control_mask_bit + kZk1.tile_npus <= 32 &&
                  kZk1.control_format_bit + 2 <= kZk1.control_mask_bit,
              "chip sheet zk1.control_*_bit: the fields of a 32-bit control word");

}  // namespace vexakit::chip_sheet
