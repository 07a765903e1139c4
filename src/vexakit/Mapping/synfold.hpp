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
#include "vexakit/support/chip_sheet.hpp"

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

// ---- what a number format makes of a network's values -----------------------------------
// The weight encoders above and the NCU pages are where a value takes the build's format;
// these give the value the images then hold, so that what a build reports of a format is
// what its images carry.

// What became of one value.
enum class ValueChange : uint8_t {
  kept,      // held exactly
  rounded,   // held as a near value of the format
  clipped,   // beyond the format's range, held as the nearest end of it
  zeroed,    // a non-zero value held as 0
  infinite,  // a finite value beyond the format's range, held as an infinity
};
inline constexpr size_t kValueChanges = 5;

// Where a value goes: a synapse weight (the encoders above: int16 weights are half
// precision, int8 weights rounded to the nearest whole number and clipped), or an initial
// state on an NCU page (int16 and int8 take the whole number at or below it; the store
// refuses one outside the format's range rather than clip it).
enum class ValueRole : uint8_t { weight, state };

struct StoredValue {
  double value;  // as the image holds it
  ValueChange change;
};
StoredValue stored_value(NumberFormat f, ValueRole role, double v);

// Changes counted over some values, with the first value of each change and what it became.
struct ChangeTally {
  int64_t values = 0;
  std::array<int64_t, kValueChanges> counts{};
  std::array<std::pair<double, double>, kValueChanges> first{};
  void add(double v, const StoredValue& s);
};

// Population p holds the neurons bounds[p] .. bounds[p + 1] - 1 (ids past the last bound
// count to the last population). The weights of `m` as `f` stores them, tallied by
// (source population, destination population), row-major; ValueError for bounds that do
// not rise from 0.
std::vector<ChangeTally> tally_weight_changes(const ConnectionMatrix& m, NumberFormat f,
                                              std::span<const int64_t> bounds);
// The initial states of all neurons as `f` stores them on a page, and their changes tallied
// by population.
std::pair<std::vector<double>, std::vector<ChangeTally>> store_states(
    NumberFormat f, std::span<const double> values, std::span<const int64_t> bounds);
// Whether `f` holds every weight of `m` (every value of `values`, as a page's initial
// states) exactly: what the tallies above say of them, decided at the first change
// without tallying the rest.
bool weights_kept(const ConnectionMatrix& m, NumberFormat f);
bool states_kept(NumberFormat f, std::span<const double> values);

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

// Element k of a row is word k from the end of its memory line.
using SramRow = std::array<uint32_t, chip_sheet::kZk2.memory_line_words>;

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

// Receives the rows of a packing as they are completed, NPU by NPU within each source row
// group, groups in order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void row(uint32_t npu, int64_t group, const SramRow& row) = 0;
};

// The packing of the sources 0 .. total_num - 1 of `m` in the layout of the geometry's
// Split and Base, each row handed to `sink` (no row kept here). What pack_synapses
// refuses, this refuses.
void pack_rows(const ConnectionMatrix& m, const TransformGeometry& g, RowSink& sink);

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

// The tallies of every Split that has a row layout at the geometry's Base (1, 2 and 4 at
// Base 1; 1 and 2 at Base 2), from one pass over the synapses; the geometry's own Split
// is not read. Refuses what pack_synapses refuses.
struct SplitTally {
  int split;
  RowTally tally;
};
std::vector<SplitTally> tally_rows_by_split(const ConnectionMatrix& m, const TransformGeometry& g);

// The rows of every source row group in every NPU at the geometry's Split and Base,
// counted without packing: group g of NPU n at n * groups() + g. (A group's rows in an
// NPU are at most the NPU's neurons.) With `tallies`, the same pass also gives
// what tally_rows_by_split gives. Refuses what pack_synapses refuses.
std::vector<uint16_t> group_rows(const ConnectionMatrix& m, const TransformGeometry& g,
                                 std::vector<SplitTally>* tallies = nullptr);

}  // namespace vexakit::zk2
