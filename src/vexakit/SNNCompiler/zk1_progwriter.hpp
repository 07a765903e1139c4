// The zk1 compiler driver's numbers and files: NPU and chip counts, the four NPU control
// words of every chip, the NDMA start address, and the image files of the chip target
// (96-bit instruction files, address, tile-number and spike-DMA words) and of the FPGA
// target (property lists, 32-bit instruction images, remote4 partition words).
//
// Every file is a run of little-endian 32-bit words with no header. Each is replaced whole
// (see write_file_atomically); the driver builds every file's bytes before it writes the
// first, so a refused build leaves the directory as it was.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk1 {

// NPUs per chip: the control words keep the NPU enable mask above the format code, and
// the instruction file holds an NPU slot for each.
inline constexpr int64_t kChipNpus = chip_sheet::kZk1.tile_npus;
// The spike-DMA threshold word, 000a_0010: 10 in the upper half, 16 in the lower.
inline constexpr uint32_t kSpdmaThreshold = 0x000A0010;
// Words of one FPGA instruction image.
inline constexpr size_t kFpgaImageWords = chip_sheet::kZk1.fpga_program_words;

// ValueError unless `chip_npu_num` is kChipNpus.
void check_chip_npus(int64_t chip_npu_num);

struct ControlWords {
  std::vector<uint32_t> on, after, all0, spike;  // one word per chip, chip 0 first
};

// The four words of every chip: fixed parts 572 (start), 63 (after), 60 (all-zero) and 62
// (spike), the number-format code in bits 6-7 and the NPU enable mask from bit 16 up (NPU 0
// of the chip in bit 31). ValueError for a code outside 0-3 or a negative count.
ControlWords control_words(int64_t npu_num, int64_t chip_num, int64_t cfg);

// The NDMA start address, in entries (16-byte units) of the weight files: on the chip
// target the end of an index list of a word for each row of every NPU of `chip_num` chips
// in the number format of code `cfg` (the chip sheet's zk1.rows_per_npu and
// zk1.index_list_entries; fp32's rows for a code without a zk1 layout), where the
// initial-value section starts (int16's, whose NPUs end in half a row, starts 16 entries
// before it: Zk1Sheet::first_entry_address); on the FPGA 4096 entries an NPU of every
// chip. ValueError for a negative chip count.
int64_t ndma_start_address(int64_t chip_num, bool asic, int64_t cfg);

// The words as file bytes: each little-endian, no header.
std::string word_bytes(const std::vector<uint32_t>& words);

// One chip's 96-bit instruction file: the NPU programs one after another, each statement a
// 16-byte record of its word (record_words).
class InstructionFile {
 public:
  // Encodes `program` at once (a later change to its statements cannot reach the file).
  void append(const std::vector<UOPzk1Ptr>& program);
  const std::string& bytes() const { return bytes_; }
  size_t programs() const { return programs_; }

 private:
  std::string bytes_;
  size_t programs_ = 0;
};

// ---- FPGA target ----------------------------------------------------------------------

// The instruction image of an FPGA program (kFpgaImageWords words); words past the
// program are 0. ValueError naming the length for a program of more words than it holds.
std::vector<uint32_t> fpga_image(const std::vector<fpga::UOPPtr>& program);

// The model constants a property list loads. `hold_steps`: the steps a neuron stays
// refractory after its spike (0 without a refractory period).
struct PropertyConstants {
  double V_reset = 0, V_th = 0, V_rest = 0;
  int64_t hold_steps = 0;
};
// The hardware words at the end of a property list.
struct PropertyDefaults {
  PyInt tw = 5000000, step_max = 0, neu_num_for32 = 1023, rate = 0;
};

// The 24 words every chip's property list shares: the spike-DMA threshold, the start
// contents of SR0-SR17 and the five hardware words. SR0, SR2 and SR3 hold the float32
// patterns of V_reset, V_th and V_rest, SR1 the refractory count hold_steps + 1 (the FPGA
// holds a neuron while fewer steps than SR1 have passed since its spike), SR4-SR17 the
// patterns of the compiled constants. ValueError when a constant register of SR0-SR3
// holds another value than the word loaded there (SR1: another hold than hold_steps),
// when a statement reads SR1 (it would read the refractory count, not a constant), for a
// name other than SR0-SR17, a negative hold, or a value that no word holds.
std::vector<uint32_t> shared_property_words(const PropertyConstants& constants,
                                            const std::vector<fpga::RegPtr>& register_constants,
                                            const std::vector<fpga::UOPPtr>& program,
                                            const PropertyDefaults& defaults);

// The remote4 partition files: for partition i = 1..para_num the rows i-1, i-1+para_num,
// ... (⌊row / para_num⌋ of them), every column; tile r × col + c gets "remote4_<tile>.bin"
// holding 0 and i. Returns (tile, partition) in write order.
std::vector<std::pair<int64_t, int64_t>> remote4_partitions(int64_t row, int64_t col, int64_t para_num);

}  // namespace vexakit::zk1
