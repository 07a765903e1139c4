// The zk2 chip's per-step dump files and the neuron geometry they follow: the spike_check
// dump (one flag byte per neuron, the NCUs' runs interleaved) and the ncu_check dump
// (lines of zk2.ncu_line_bytes whose words hold v, u and the two synaptic accumulators in
// one of a few layouts). One description serves the decoder of the result checker and the
// encoder of the kit's stand-in chip tool, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

inline constexpr int64_t kTilesPerChip = 36;
inline constexpr int64_t kDumpLineBytes = chip_sheet::kZk2.ncu_line_bytes;
// A spike record carries one neuron of each NCU's run.
inline constexpr int64_t kSpikeGroups = chip_sheet::kZk2.npu_ncus;

// Values of the number format `dtype` (config code 0 fp32, 1 fp16, 2 int16, 3 int8) in one
// 32-bit word. KeyError naming the code for any other.
int64_t values_per_word(int64_t dtype);
// Neurons of one NPU: NCU lines × values per word × (base + 1). ValueError for a base below 0.
int64_t neurons_per_npu(int64_t dtype, int64_t base);

// The result arrays a dump word can feed.
enum class Field : uint8_t {
  none,   // read past, not stored
  v,      // membrane potential
  u,      // the second neuron state variable
  wacc1,  // first synaptic accumulator
  wacc2,  // second synaptic accumulator
};
inline constexpr size_t kFieldCount = 5;

enum class Encoding : uint8_t {
  f32,   // a word is one IEEE-754 single, least significant byte first
  i8x4,  // a word is four signed bytes, byte j for the word's j-th neuron
};

struct WordSlot {
  Field field = Field::none;
  uint8_t neuron = 0;  // first neuron of the line that the word holds
};

// Words W0..W5 of a line (bytes 24..31 are never read).
struct NcuLayout {
  std::string_view name;
  Encoding encoding;
  int64_t neurons_per_line;
  std::array<WordSlot, 6> words;
};

// Whether `layout` holds values of `field`. A field a layout holds, it holds for every
// neuron of a line: a decoded dump sets that field for every neuron of its NPU.
bool carries(const NcuLayout& layout, Field field);

// The layout of the ncu_check dump for (base, dtype), in the normal placement or the
// two-half placement of mode 2; nullptr when that combination has none.
const NcuLayout* ncu_layout(int64_t base, int64_t dtype, bool two_half);

// A run whose ncu_check dumps have no layout cannot have its neuron states checked. This
// is the text that says so, with the way on: the settings of the same placement whose
// dumps decode (the run's own Base first, fp32 first), and the spikes, which decode at any
// setting. `base` and `dtype` are config.json's codes. int8 is named only where it holds
// the network's values exactly (`int8_exact`; unknown: named with that condition). Empty
// when the pair has a layout.
std::string missing_ncu_layout(int64_t base, int64_t dtype, bool two_half,
                               std::optional<bool> int8_exact = std::nullopt);

// Where the values of one NPU and step go (decoding) or come from (encoding): for each
// Field the address of the NPU's first neuron in that array's row; unused fields null.
using FieldRow = std::array<double*, kFieldCount>;
using ConstFieldRow = std::array<const double*, kFieldCount>;

// Bytes an ncu_check dump of `n` neurons needs in `layout`. ValueError when a line's
// neurons do not divide `n` (a packed layout cannot serve a single neuron).
int64_t ncu_dump_bytes(const NcuLayout& layout, int64_t n);
// Bytes a spike_check dump of `n` neurons needs. ValueError when `n` is no positive
// multiple of kSpikeGroups.
int64_t spike_dump_bytes(int64_t n);

// Decodes the first dump bytes of an NPU of `n` neurons; `path` names the dump in
// messages. ValueError for a dump shorter than its layout.
void decode_spike_dump(std::string_view dump, int64_t n, double* flags, std::string_view path);
void decode_ncu_dump(std::string_view dump, const NcuLayout& layout, int64_t n,
                     const FieldRow& to, std::string_view path);

// The dump bytes of `n` neurons, appended to `out`: a spike flag for every nonzero value;
// single-precision values rounded to nearest, int8 values rounded to nearest and
// saturated (NaN gives 0). Fields the layout does not carry are not read.
void encode_spike_dump(const double* flags, int64_t n, std::string& out);
void encode_ncu_dump(const NcuLayout& layout, int64_t n, const ConstFieldRow& from,
                     std::string& out);

// Dump file names below a result directory, step and kind ("spike_check" or "ncu_check"):
// "tile<t>_npu<k>.bin" with the prefix, or the mode-2 halves "0tile..."/"1tile...".
std::string dump_path(std::string_view upload_dir, int64_t step, std::string_view kind,
                      std::string_view prefix, int64_t tile, int64_t npu);

// Four dump bytes (least significant first) as the single-precision value they hold.
double bytes_to_float(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

}  // namespace vexakit::zk2
