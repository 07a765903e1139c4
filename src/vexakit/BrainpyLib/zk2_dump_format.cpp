#include "vexakit/BrainpyLib/zk2_dump_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

namespace {

constexpr WordSlot skip{};
constexpr WordSlot to(Field f, uint8_t neuron = 0) { return {f, neuron}; }

// W0 and W1 hold registers the checker does not look at in the Base 1 layouts (config.json
// code 0); the Base 2 layouts (code 1) carry two groups of neurons a line, (W1, W2) and
// (W4, W5). The names are the Base as the user sets it, as every message names it.
constexpr NcuLayout kBase0Fp32{"Base 1 fp32", Encoding::f32, 1,
                               {skip, skip, to(Field::wacc2), to(Field::u), to(Field::wacc1),
                                to(Field::v)}};
constexpr NcuLayout kBase0Fp32NoU{"Base 1 fp32 without u", Encoding::f32, 1,
                                  {skip, skip, to(Field::wacc2), skip, to(Field::wacc1),
                                   to(Field::v)}};
constexpr NcuLayout kBase0Int8{"Base 1 int8", Encoding::i8x4, 4,
                               {skip, skip, to(Field::wacc2), skip, to(Field::wacc1),
                                to(Field::v)}};
constexpr NcuLayout kBase1Fp32{"Base 2 fp32", Encoding::f32, 2,
                               {skip, to(Field::wacc1), to(Field::v), skip, to(Field::wacc1, 1),
                                to(Field::v, 1)}};
constexpr NcuLayout kBase1Int8{"Base 2 int8", Encoding::i8x4, 8,
                               {skip, to(Field::wacc1), to(Field::v), skip, to(Field::wacc1, 4),
                                to(Field::v, 4)}};

constexpr int64_t values_of(Encoding e) { return e == Encoding::f32 ? 1 : 4; }

// Whether every field the layout holds is held for each neuron of a line, once.
constexpr bool whole_lines(const NcuLayout& l) {
  for (Field f : {Field::v, Field::u, Field::wacc1, Field::wacc2}) {
    uint32_t held = 0;
    for (const WordSlot& w : l.words) {
      if (w.field != f) continue;
      const uint32_t slots = ((1u << values_of(l.encoding)) - 1) << w.neuron;
      if (held & slots) return false;
      held |= slots;
    }
    if (held != 0 && held != (1u << l.neurons_per_line) - 1) return false;
  }
  return true;
}
static_assert(whole_lines(kBase0Fp32) && whole_lines(kBase0Fp32NoU) &&
              whole_lines(kBase0Int8) && whole_lines(kBase1Fp32) && whole_lines(kBase1Int8));

static_assert(std::endian::native == std::endian::little);

}  // namespace

int64_t values_per_word(int64_t dtype) {
  const auto& per_word = chip_sheet::kZk2.values_per_word;
  if (dtype < 0 || dtype >= static_cast<int64_t>(per_word.size()))
    throw KeyError(std::to_string(dtype));
  return per_word[static_cast<size_t>(dtype)];
}

int64_t neurons_per_npu(int64_t dtype, int64_t base) {
  const int64_t per_word = values_per_word(dtype);
  if (base < 0 || base > 1024)
    throw ValueError("config.json's Base code must be 0 (Base 1) or more, not " +
                     std::to_string(base));
  return chip_sheet::kZk2.ncu_lines * per_word * (base + 1);
}

bool carries(const NcuLayout& layout, Field field) {
  for (const WordSlot& w : layout.words)
    if (w.field == field && field != Field::none) return true;
  return false;
}

const NcuLayout* ncu_layout(int64_t base, int64_t dtype, bool two_half) {
  if (two_half) {
    if (base == 0 && dtype == 0) return &kBase0Fp32NoU;
    if (base == 1 && dtype == 3) return &kBase1Int8;
    return nullptr;
  }
  if (base == 0 && dtype == 0) return &kBase0Fp32;
  if (base == 0 && dtype == 3) return &kBase0Int8;
  if (base == 1 && dtype == 0) return &kBase1Fp32;
  if (base == 1 && dtype == 3) return &kBase1Int8;
  return nullptr;
}

namespace {

constexpr std::array<std::string_view, 4> kDtypeNames{"fp32", "fp16", "int16", "int8"};

std::string dtype_name(int64_t dtype) {
  if (dtype >= 0 && dtype < static_cast<int64_t>(kDtypeNames.size()))
    return std::string(kDtypeNames[static_cast<size_t>(dtype)]);
  return "code " + std::to_string(dtype);
}

constexpr int64_t kInt8 = 3;

// "Dtype fp32" or "Dtype fp32 (or int8)": the formats of `base` whose dumps decode and
// that hold the network (int8 only where `int8_exact`; unknown, it is named with the
// condition).
std::string decoded_formats(int64_t base, bool two_half, std::optional<bool> int8_exact) {
  std::vector<std::string> names;
  bool int8_condition = false;
  for (int64_t dtype = 0; dtype < static_cast<int64_t>(kDtypeNames.size()); ++dtype) {
    if (!ncu_layout(base, dtype, two_half)) continue;
    if (dtype == kInt8 && !int8_exact.value_or(false)) {
      int8_condition = !int8_exact.has_value();
      continue;
    }
    names.push_back(dtype_name(dtype));
  }
  if (names.empty()) return "";
  std::string text = "Dtype " + names.front();
  for (size_t k = 1; k < names.size(); ++k) text += (k == 1 ? " (or " : " or ") + names[k];
  if (names.size() > 1) text += ")";
  if (int8_condition)
    text += " (or int8, for a network whose weights and initial states are all whole numbers "
            "from -128 to 127)";
  return text;
}

}  // namespace

std::string missing_ncu_layout(int64_t base, int64_t dtype, bool two_half,
                               std::optional<bool> int8_exact) {
  if (ncu_layout(base, dtype, two_half)) return "";
  // config.json keeps Base less one; the user set, and reads, the Base itself.
  std::string text = "no NCU dump layout for Base " + std::to_string(base + 1) + " and Dtype " +
                     dtype_name(dtype) + (two_half ? " in the two-half placement of mode 2" : "") +
                     " (config.json codes Base " + std::to_string(base) + ", Dtype " +
                     std::to_string(dtype) + "): the membrane and synaptic states of such a run "
                     "cannot be checked here";
  // fp32 first, at the run's own Base where it decodes; else what decodes at that Base.
  const int64_t bases[] = {base, base == 0 ? 1 : 0};
  std::string way;
  for (bool need_fp32 : {true, false})
    for (int64_t b : bases)
      if (way.empty() && (!need_fp32 || ncu_layout(b, 0, two_half)))
        if (std::string formats = decoded_formats(b, two_half, int8_exact); !formats.empty())
          way = formats + " at Base " + std::to_string(b + 1);
  return text + "; to check a run, build the network with " + way +
         ", and decode this run's spikes alone with bin2npy(v_dump=False)";
}

int64_t ncu_dump_bytes(const NcuLayout& layout, int64_t n) {
  if (n < 0 || n % layout.neurons_per_line != 0)
    throw ValueError("the " + std::string(layout.name) + " layout carries " +
                     std::to_string(layout.neurons_per_line) + " neurons a line; " +
                     std::to_string(n) + " neurons per NPU cannot be decoded");
  return n / layout.neurons_per_line * kDumpLineBytes;
}

int64_t spike_dump_bytes(int64_t n) {
  if (n <= 0 || n % kSpikeGroups != 0)
    throw ValueError("a spike dump holds whole records of " + std::to_string(kSpikeGroups) +
                     " neurons; " + std::to_string(n) + " neurons per NPU cannot be decoded");
  return n;
}

namespace {

void check_length(std::string_view dump, int64_t need, std::string_view path) {
  if (static_cast<int64_t>(dump.size()) < need)
    throw ValueError("dump " + std::string(path) + " holds " + std::to_string(dump.size()) +
                     " bytes, fewer than the " + std::to_string(need) + " its layout needs");
}

}  // namespace

namespace {

// The conversions of a decoded NPU, sixteen values at a time in the widest registers the
// machine has (a loop of unknown length is otherwise left scalar). Bytes are widened to
// 32-bit integers before they become doubles, sixteen at once: converted directly, or
// eight at once, the compiler makes a scalar conversion of each.
using Bytes = uint8_t __attribute__((vector_size(16), aligned(1), may_alias));
using Ints = int32_t __attribute__((vector_size(64), aligned(4), may_alias));
using Singles = float __attribute__((vector_size(64), aligned(4), may_alias));
using Doubles = double __attribute__((vector_size(128), aligned(8), may_alias));
constexpr int64_t kLanes = 16;

// 1.0 for a nonzero byte, 0.0 for zero.
__attribute__((target_clones("avx512f", "avx2", "default")))
void flags_to_doubles(const uint8_t* from, double* to, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Ints set = __builtin_convertvector(*reinterpret_cast<const Bytes*>(from + i) != 0,
                                             Ints) & 1;
    *reinterpret_cast<Doubles*>(to + i) = __builtin_convertvector(set, Doubles);
  }
  for (; i < n; ++i) to[i] = from[i] != 0 ? 1.0 : 0.0;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void int8s_to_doubles(const int8_t* from, double* to, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    // Offset to unsigned and back: the compiler widens unsigned bytes in registers, and
    // signed ones a byte at a time.
    const Bytes offset = *reinterpret_cast<const Bytes*>(from + i) ^ 0x80;
    const Ints wide = __builtin_convertvector(offset, Ints) - 128;
    *reinterpret_cast<Doubles*>(to + i) = __builtin_convertvector(wide, Doubles);
  }
  for (; i < n; ++i) to[i] = from[i];
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void floats_to_doubles(const float* from, double* to, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    *reinterpret_cast<Doubles*>(to + i) =
        __builtin_convertvector(*reinterpret_cast<const Singles*>(from + i), Doubles);
  for (; i < n; ++i) to[i] = from[i];
}

// One buffer of a decoding thread, for the values of one field of an NPU in neuron order.
std::vector<char>& gathered(size_t bytes) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer;
}

}  // namespace

void decode_spike_dump(std::string_view dump, int64_t n, double* flags, std::string_view path) {
  check_length(dump, spike_dump_bytes(n), path);
  const int64_t per_group = n / kSpikeGroups;
  // Byte 8r + g is neuron r of group g: the groups laid side by side, then converted.
  auto* bytes = reinterpret_cast<uint8_t*>(gathered(static_cast<size_t>(n)).data());
  const auto* record = reinterpret_cast<const uint8_t*>(dump.data());
  for (int64_t r = 0; r < per_group; ++r, record += kSpikeGroups)
    for (int64_t g = 0; g < kSpikeGroups; ++g) bytes[g * per_group + r] = record[g];
  flags_to_doubles(bytes, flags, n);
}

void encode_spike_dump(const double* flags, int64_t n, std::string& out) {
  spike_dump_bytes(n);  // checks n
  const int64_t per_group = n / kSpikeGroups;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k)
    out[start + k] = flags[(k % kSpikeGroups) * per_group + k / kSpikeGroups] != 0.0 ? 1 : 0;
}

void decode_ncu_dump(std::string_view dump, const NcuLayout& layout, int64_t n,
                     const FieldRow& to, std::string_view path) {
  check_length(dump, ncu_dump_bytes(layout, n), path);
  // A field's words of every line gathered in neuron order (each word's four bytes: one
  // single or four int8 values), then converted at once. A field the layout holds is held
  // for every neuron of a line (whole_lines).
  const bool packed = layout.encoding == Encoding::i8x4;
  const size_t value_bytes = packed ? 1 : 4;
  const int64_t lines = n / layout.neurons_per_line;
  const size_t line_values = static_cast<size_t>(layout.neurons_per_line) * value_bytes;
  char* values = gathered(static_cast<size_t>(n) * value_bytes).data();
  for (Field field : {Field::v, Field::u, Field::wacc1, Field::wacc2}) {
    double* dest = to[static_cast<size_t>(field)];
    if (!dest || !carries(layout, field)) continue;
    for (size_t w = 0; w < layout.words.size(); ++w) {
      if (layout.words[w].field != field) continue;
      const char* word = dump.data() + 4 * w;
      char* into = values + layout.words[w].neuron * value_bytes;
      for (int64_t line = 0; line < lines; ++line, word += kDumpLineBytes, into += line_values)
        std::memcpy(into, word, 4);  // little-endian host, as asserted above
    }
    if (packed)
      int8s_to_doubles(reinterpret_cast<const int8_t*>(values), dest, n);
    else
      floats_to_doubles(reinterpret_cast<const float*>(values), dest, n);
  }
}

void encode_ncu_dump(const NcuLayout& layout, int64_t n, const ConstFieldRow& from,
                     std::string& out) {
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(ncu_dump_bytes(layout, n)), '\0');
  char* line = out.data() + start;
  for (int64_t first = 0; first < n; first += layout.neurons_per_line, line += kDumpLineBytes) {
    for (size_t w = 0; w < layout.words.size(); ++w) {
      const WordSlot slot = layout.words[w];
      if (slot.field == Field::none) continue;
      const double* src = from[static_cast<size_t>(slot.field)] + first + slot.neuron;
      char* word = line + 4 * w;
      if (layout.encoding == Encoding::f32) {
        const float f = static_cast<float>(*src);
        std::memcpy(word, &f, 4);
      } else {
        for (int64_t j = 0; j < values_of(layout.encoding); ++j) {
          const double x = src[j];
          const double q = std::isnan(x) ? 0.0 : std::clamp(std::nearbyint(x), -128.0, 127.0);
          word[j] = static_cast<char>(static_cast<int8_t>(q));
        }
      }
    }
  }
}

std::string dump_path(std::string_view upload_dir, int64_t step, std::string_view kind,
                      std::string_view prefix, int64_t tile, int64_t npu) {
  std::string p(upload_dir);
  p += "/step";
  p += std::to_string(step);
  p += '/';
  p += kind;
  p += '/';
  p += prefix;
  p += "tile";
  p += std::to_string(tile);
  p += "_npu";
  p += std::to_string(npu);
  p += ".bin";
  return p;
}

double bytes_to_float(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint32_t bits = uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
  return static_cast<double>(std::bit_cast<float>(bits));
}

}  // namespace vexakit::zk2
