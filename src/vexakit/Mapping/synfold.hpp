// The zk2 synapse index transform: the connection matrix packed, per NPU of the tile
// grid, into 8-word SRAM rows and one row count per source row group.
//
// One engine serves every Split/Base setting: a source row group's synapses are
// gathered once (each destination of the group gets one entry whose lanes carry every
// source's encoded weight), then written out in the row layout of the setting.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexakit/BrainpyLib/connection_matrix.hpp"

namespace vexakit::zk2 {

// Number formats of neuron values and weights.
enum class NumberFormat : uint8_t {
  FP32 = 0,   // IEEE single precision
  FP16 = 1,   // IEEE half precision
  INT16 = 2,  // 16-bit signed integer (packs weights as FP16)
  INT8 = 3,   // 8-bit signed integer (weights quantised)
};

// "fp32", "fp16", "int16", "int8"; KeyError naming any other text.
NumberFormat parse_number_format(std::string_view dtype);
std::string_view number_format_name(NumberFormat f);
// Neurons per 32-bit word: 1, 2, 2, 4.
int values_per_word(NumberFormat f);

// ---- weight encoders: a weight as a number, never a stored bit pattern ------------------

uint32_t encode_fp32(double w);  // binary32 pattern; OverflowError past its range
uint32_t encode_fp16(double w);  // binary16 pattern (ties to even, overflow to infinity)
uint32_t encode_int8(double w);  // byte of the quantised signed 8-bit value
// The encoder of a format ("int16" uses the FP16 encoder).
uint32_t encode_weight(NumberFormat f, double w);
// The weight of a matrix entry as a number: the float, or the unsigned integer.
double synapse_weight(const ConnectionMatrix& m, size_t pos);

// ---- geometry ---------------------------------------------------------------------------

struct TransformGeometry {
  int base = 1;   // 1 or 2
  int split = 1;  // destinations per SRAM row: 1, 2 or 4
  NumberFormat dtype = NumberFormat::FP32;
  int64_t ex_num = 0, ih_num = 0;
  int64_t tile_num = 0, npu_num = 0;  // every tile / NPU of the layout grid
  int64_t neurons_per_npu = 0, neurons_per_tile = 0;
  int64_t total_num = 0;  // ex_num + ih_num rounded up to whole tiles

  int sources_per_group() const;  // num_per_sram_row
  int64_t groups() const { return total_num / sources_per_group(); }
};

// ValueError for a Base other than 1 or 2, a Split other than 1, 2 or 4, or Split 4 with
// Base 2 (no row layout); KeyError naming an unknown number format.
TransformGeometry make_geometry(int64_t ex_num, int64_t ih_num, int64_t base, int64_t split,
                                std::string_view dtype, int64_t n_row, int64_t n_col,
                                int64_t tile_npu_num);

// ---- row layouts ------------------------------------------------------------------------

// Element k of a row is word 7 - k of its memory line.
using SramRow = std::array<uint32_t, 8>;

enum class RowLayout : uint8_t { SP1_B1, SP1_B2, SP2_B1, SP2_B2, SP4_B1 };
// The layout of a Split/Base setting; nullopt for Split 4 with Base 2.
std::optional<RowLayout> row_layout_for(int split, int base);
// "transform_sp<split>_b<base>"
std::string kernel_name(int split, int base);

// ---- synapse groups ---------------------------------------------------------------------

// A point-neuron program with two synapse groups adds a destination's first weight word
// into group 1's page word and its second into group 2's (BUS_LOAD puts them in R15 and
// R14). A layout delivers each group its own weights only when it files a source's weight by the
// source's population: a source below ex_num (the first population) in the first word,
// every later source in the second. Mode 1's destination lines file them so too, at the
// places of the Split 1, Base 1 row.
bool keeps_populations_apart(RowLayout layout);
// How a layout's rows fill a destination's weight words, as a verb phrase.
std::string_view weight_word_rule(RowLayout layout);
// The Split/Base settings (split, base) whose layouts keep the populations apart, in the
// order of the layout table.
std::vector<std::pair<int, int>> settings_keeping_populations_apart();

// ---- the engine -------------------------------------------------------------------------

struct PackedSynapses {
  int64_t npu_num = 0;
  int64_t groups = 0;
  std::vector<std::vector<SramRow>> rows;  // per NPU, group after group
  std::vector<int64_t> counts;             // npu_num x groups, row-major

  int64_t count(int64_t npu, int64_t group) const { return counts[npu * groups + group]; }
  std::span<const int64_t> npu_counts(int64_t npu) const {
    return {counts.data() + npu * groups, static_cast<size_t>(groups)};
  }
};

// Packs the sources 0 .. total_num - 1 of `m` in the layout of the geometry's Split and
// Base. IndexError, before anything is packed, for a destination beyond the NPUs of the
// grid; ValueError for a setting without a row layout.
PackedSynapses pack_synapses(const ConnectionMatrix& m, const TransformGeometry& g);

// What pack_synapses would make, counted without keeping a row: the rows of every NPU and
// the most rows one source row group has in one NPU (what an index word must count).
// Refuses what pack_synapses refuses.
struct RowTally {
  std::vector<int64_t> rows_per_npu;
  int64_t most_group_rows = 0;
};
RowTally tally_rows(const ConnectionMatrix& m, const TransformGeometry& g);

}  // namespace vexakit::zk2
