/*
 * Turns NPU counts, model constants and compiled programs into the 32-bit words and bytes of the
 * zk1 image files, without writing a file itself. Values are range-checked before they are
 * narrowed, and a value that does not fit raises an error rather than being cut. The property list
 * is the most entangled part: its first four shared registers are fixed by the model constants, so
 * the compiled register constants and the program's reads are checked against them. Only
 * InstructionFile keeps state between calls, growing by one NPU program per append.
 */
#include "vexakit/SNNCompiler/zk1_progwriter.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <span>

#include "vexakit/SNNCompiler/snn_compiler_zk1/zk1_core_program.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk1 {

namespace {

// Bits of the NPU control words below the mask.
constexpr uint32_t kRun = 1, kUnicastSel = 2, kPktTxEn = 4, kSpikeIdSel = 56, kStepSet = 512;
constexpr uint32_t kStartFixed = kPktTxEn + kSpikeIdSel + kStepSet;
constexpr uint32_t kAfterFixed = kRun + kUnicastSel + kPktTxEn + kSpikeIdSel;
constexpr uint32_t kAll0Fixed = kPktTxEn + kSpikeIdSel;
constexpr uint32_t kSpikeFixed = kUnicastSel + kPktTxEn + kSpikeIdSel;
// No two parts share a bit, so each sum equals a bitwise OR, as in 4 + 56 + 512 = 572. Bits 6 and
// 7 stay clear in all four words, which leaves room for the format code that control_words adds.
static_assert(kStartFixed == 572 && kAfterFixed == 63 && kAll0Fixed == 60 && kSpikeFixed == 62);

// Returns the bit pattern, not the integer value: 1.0 gives 0x3F800000. The second finiteness test
// catches doubles such as 1e39, which are finite but too large for float32; ordinary rounding
// passes silently.
uint32_t float32_pattern(double value, std::string_view what) {
  const float f = static_cast<float>(value);
  if (!std::isfinite(value) || !std::isfinite(f))
    throw ValueError(fmt::format("{} = {} is no finite float32 number: a property word cannot hold it", what, py_repr(value)));
  return std::bit_cast<uint32_t>(f);
}

double number_of(const fpga::Register& reg) {
  if (const auto* i = std::get_if<int64_t>(&reg.value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&reg.value)) return *d;
  throw ValueError(fmt::format("the constant register {} holds no value", reg.name.value_or("None")));
}

// The comparison is made on the wide integer, because after the cast a value such as 2^32 would
// already have wrapped to 0.
uint32_t word_of(PyInt value, std::string_view what) {
  if (value < 0 || value >= (PyInt{1} << 32))
    throw ValueError(fmt::format("{} = {} is no 32-bit unsigned integer", what, to_string(value)));
  return static_cast<uint32_t>(value);
}

// The number n of a shared register "SR<n>", 0 to 17.
int shared_number(const fpga::Register& reg) {
  const std::string name = reg.name.value_or("None");
  // The min keeps substr from throwing on a name shorter than two characters, so such a name
  // reaches the ValueError below.
  const std::string_view digits = std::string_view(name).substr(std::min<size_t>(2, name.size()));
  auto n = name.rfind("SR", 0) == 0 ? parse_decimal(digits) : std::nullopt;
  if (!n || digits.empty() || *n < 0 || *n > 17)
    throw ValueError(fmt::format("the constant register {} is none of the shared registers SR0 to SR17", name));
  return static_cast<int>(*n);
}

}  // namespace

void check_chip_npus(int64_t chip_npu_num) {
  if (chip_npu_num != kChipNpus)
    throw ValueError(fmt::format(
        "Tile_NpuNum must be {1} for zk1 programs, not {0}: a zk1 chip has {1} NPUs, whose "
        "enable mask fills bits 16 to 31 of the control and property words",
        chip_npu_num, kChipNpus));
}

ControlWords control_words(int64_t npu_num, int64_t chip_num, int64_t cfg) {
  // A code above 3 would spill out of its two bits into the neighbouring fields of the word.
  if (cfg < 0 || cfg > 3) throw ValueError(fmt::format("cfg = {} is no number-format code (0 to 3)", cfg));
  if (npu_num < 0 || chip_num < 0 || npu_num > chip_num * kChipNpus)
    throw ValueError(fmt::format("{} NPUs do not fit on {} chips", npu_num, chip_num));
  const uint32_t code = static_cast<uint32_t>(cfg) << chip_sheet::kZk1.control_format_bit;
  ControlWords out;
  for (int64_t chip = 0; chip < chip_num; ++chip) {
    // For 20 NPUs on 2 chips, chip 0 has 16 on and mask 0xFFFF, while chip 1 has 4 left and mask
    // 0xF << 12 = 0xF000. With format code 0 their start words are 0xFFFF023C and 0xF000023C.
    const int64_t left = npu_num - kChipNpus * chip;
    const int64_t on = left > kChipNpus ? kChipNpus : left;
    // NPU 0 of the chip is the mask's most significant bit.
    const uint32_t mask = static_cast<uint32_t>(((uint64_t{1} << on) - 1) << (kChipNpus - on));
    const uint32_t base = (mask << chip_sheet::kZk1.control_mask_bit) + code;
    out.on.push_back(base + kStartFixed);
    out.after.push_back(base + kAfterFixed);
    out.all0.push_back(base + kAll0Fixed);
    out.spike.push_back(base + kSpikeFixed);
  }
  return out;
}

int64_t ndma_start_address(int64_t chip_num, bool asic, int64_t cfg) {
  if (chip_num < 0) throw ValueError(fmt::format("the chip count must be 0 or more, not {}", chip_num));
  // The FPGA board's NDMA reads each NPU's part of the weight files 4096 entries apart: a
  // word of the board's own, which the zk1 chip's sheet does not describe (nor its
  // property list's words).
  constexpr int64_t kFpgaNpuEntries = 4096;
  if (!asic) return kFpgaNpuEntries * chip_num * kChipNpus;
  const auto& sheet = chip_sheet::kZk1;
  // The range test must precede the sheet lookup, which is indexed by the code. A code out of
  // range, or one whose row count is 0, falls back to the rows of code 0 instead of raising.
  const int64_t rows = cfg >= 0 && cfg < static_cast<int64_t>(chip_sheet::kFormats.size()) &&
                               sheet.rows_per_npu(static_cast<size_t>(cfg))
                           ? sheet.rows_per_npu(static_cast<size_t>(cfg))
                           : sheet.rows_per_npu(0);
  return sheet.index_list_entries(chip_num * kChipNpus, rows);
}

// Shifting the bytes out one by one makes the order independent of the host: 0x000A0010 becomes 10
// 00 0A 00.
std::string word_bytes(const std::vector<uint32_t>& words) {
  std::string out;
  out.reserve(words.size() * 4);
  for (uint32_t w : words)
    for (int b = 0; b < 4; ++b) out += static_cast<char>((w >> (8 * b)) & 0xFF);
  return out;
}

void InstructionFile::append(const std::vector<UOPzk1Ptr>& program) {
  // The program is encoded into a local buffer first, so a None statement halfway through leaves
  // bytes_ and programs_ as they were.
  std::string slot;
  slot.reserve(program.size() * 16);
  for (size_t i = 0; i < program.size(); ++i) {
    if (!program[i]) throw TypeError(fmt::format("statement {} of the program is None", i));
    for (uint32_t w : record_words(*program[i]))
      for (int b = 0; b < 4; ++b) slot += static_cast<char>((w >> (8 * b)) & 0xFF);
  }
  bytes_ += slot;
  ++programs_;
}

std::vector<uint32_t> fpga_image(const std::vector<fpga::UOPPtr>& program) {
  if (program.size() > kFpgaImageWords)
    throw ValueError(fmt::format("the FPGA program has {} statements, more than the {} words of the instruction memory", program.size(), kFpgaImageWords));
  // The image starts zeroed at full length, so a short or empty program still gives a complete
  // memory image.
  std::vector<uint32_t> image(kFpgaImageWords, 0);
  for (size_t j = 0; j < program.size(); ++j) {
    if (!program[j]) throw TypeError(fmt::format("statement {} of the FPGA program is None", j));
    image[j] = program[j]->word();
  }
  return image;
}

std::vector<uint32_t> shared_property_words(const PropertyConstants& c,
                                            const std::vector<fpga::RegPtr>& register_constants,
                                            const std::vector<fpga::UOPPtr>& program,
                                            const PropertyDefaults& d) {
  // The FPGA counts the steps since a neuron's spike and holds it while the count is
  // below SR1: a hold of k steps is the count k + 1.
  if (c.hold_steps < 0 || c.hold_steps >= (int64_t{1} << 32) - 1)
    throw ValueError(fmt::format("a refractory period of {} steps does not fit the 32-bit refractory count (the steps + 1)", c.hold_steps));
  // The check above stops at 2^32 - 2 steps, so the largest count is 0xFFFFFFFF and the addition
  // cannot wrap to 0.
  const uint32_t refractory = static_cast<uint32_t>(c.hold_steps + 1);
  // The position in this array is the SR number; the comparison below and the output order both
  // rely on it.
  const std::array<uint32_t, 4> reserved{float32_pattern(c.V_reset, "V_reset"), refractory,
                                         float32_pattern(c.V_th, "V_th"), float32_pattern(c.V_rest, "V_rest")};
  // Registers that no constant names stay 0. Entries 0 to 3 are not used, as those words come from
  // reserved; if a name from SR4 up occurs twice, the later value wins.
  std::array<uint32_t, 18> shared{};
  for (const fpga::RegPtr& reg : register_constants) {
    if (!reg) throw TypeError("a constant register cannot be None");
    const int n = shared_number(*reg);
    const double value = number_of(*reg);
    if (n == 1) {
      // The compiler records the hold in SR1; the chip loads it as a count one higher.
      if (value != static_cast<double>(c.hold_steps))
        throw ValueError(fmt::format("the shared register SR1 is loaded with the refractory count {} (a refractory period of {} steps + 1), but the program uses it as the constant {}",
                                     refractory, c.hold_steps, py_repr(value)));
    } else if (n < 4) {
      const uint32_t pattern = float32_pattern(value, "SR" + std::to_string(n));
      // Patterns are compared, not doubles: two values that round to the same float32 agree, while
      // 0.0 and -0.0 differ.
      if (pattern != reserved[static_cast<size_t>(n)])
        throw ValueError(fmt::format("the shared register SR{} is loaded with 0x{:08X}, but the program uses it as the constant {} (0x{:08X})", n,
                                     reserved[static_cast<size_t>(n)], py_repr(value), pattern));
    } else {
      shared[static_cast<size_t>(n)] = float32_pattern(value, "SR" + std::to_string(n));
    }
  }
  // The program is searched as well as the constants, so a read of SR1 is refused even when no
  // constant register declares it. Inputs that are null or have no name are passed over.
  for (size_t j = 0; j < program.size(); ++j) {
    if (!program[j]) throw TypeError(fmt::format("statement {} of the FPGA program is None", j));
    for (const fpga::RegPtr& in : program[j]->input_regs())
      if (in && in->name && *in->name == "SR1")
        throw ValueError(fmt::format("statement {} of the FPGA program reads SR1, which is loaded with the refractory count {}", j, refractory));
  }
  std::vector<uint32_t> words;
  words.reserve(1 + reserved.size() + (shared.size() - 4) + 5);
  words.push_back(kSpdmaThreshold);
  words.insert(words.end(), reserved.begin(), reserved.end());
  words.insert(words.end(), shared.begin() + 4, shared.end());
  // Counting from 0, the threshold is word 0, SR0 to SR17 are words 1 to 18, and these four are
  // words 19 to 22. The last word, 23, is fixed and not taken from the defaults.
  for (auto [value, what] : {std::pair{d.tw, "tw"}, std::pair{d.step_max, "step_max"},
                             std::pair{d.neu_num_for32, "neu_num_for32"}, std::pair{d.rate, "rate"}})
    words.push_back(word_of(value, what));
  words.push_back(16383);
  return words;
}

std::vector<std::pair<int64_t, int64_t>> remote4_partitions(int64_t row, int64_t col, int64_t para_num) {
  if (row < 0 || col < 0 || para_num < 0)
    throw ValueError(fmt::format("nRow = {}, nCol = {}, para_num = {}: none may be negative", row, col, para_num));
  // A mesh far beyond any chip count would only exhaust memory.
  if (row > chip_sheet::kMaxMeshSide || col > chip_sheet::kMaxMeshSide)
    throw ValueError(fmt::format("nRow = {}, nCol = {}: a mesh of more than {} rows or columns",
                                 row, col, chip_sheet::kMaxMeshSide));
  std::vector<std::pair<int64_t, int64_t>> out;
  if (para_num == 0) return out;
  // Rows left over by the division belong to no partition. With 5 rows, 3 columns and para_num 2,
  // partition 1 gets rows 0 and 2, partition 2 gets rows 1 and 3 (tiles 3 to 5 and 9 to 11), and
  // row 4 is left out. More partitions than rows give an empty list.
  const int64_t rows_each = row / para_num;
  for (int64_t i = 1; i <= para_num; ++i)
    for (int64_t k = 0; k < rows_each; ++k)
      for (int64_t c = 0; c < col; ++c) out.emplace_back(((i - 1) + k * para_num) * col + c, i);
  return out;
}

}  // namespace vexakit::zk1
