// Operand images of the zk2 matrix-multiply (dense) and pooling workloads: per NPU a
// 16-word header and the NPU's operands already cut into 8 × 8 blocks (as 32-bit float
// words), padded to the NPU memory and split into an index file and a weight file.
//
// Every NPU's image is built in one buffer and each file is replaced whole; a stream
// that does not fit is refused before its files are touched.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vexakit/Mapping/zk2_synstore.hpp"

namespace vexakit::zk2 {

// nBlock_in_npu, blockSize_m, blockSize_k, blockSize_n, the mode value, then zeros.
using OperandHeader = std::array<int32_t, 16>;
OperandHeader operand_header(std::span<const int32_t, 4> block_dim, int32_t mode);

constexpr int64_t kOperandHeaderWords = 16;
constexpr int64_t kNpuImageBytes = chip_sheet::kZk2.memory_bytes();
constexpr int64_t kIndexRegionBytes = chip_sheet::kZk2.index_region_bytes();
constexpr int64_t kWeightRegionBytes = kNpuImageBytes - kIndexRegionBytes;

// Far above any NPU image; a padding request beyond it is refused, not allocated.
constexpr int64_t kMaxPaddedBytes = int64_t{1} << 32;

constexpr std::string_view kOperandsTooLarge = "A+B exceed max_storage om npu";

// ---- dense operand image --------------------------------------------------------------

// Appends the header words: binary as little-endian words, text as 64 lower-case hex
// digits a line, words left to right.
void append_dense_header(std::string& buf, const OperandHeader& header, ImageForm form);
// Appends operand values as single-precision words; the text form takes whole groups of
// eight only.
void append_dense_values(std::string& buf, std::span<const float> values, ImageForm form);
// Words held by a dense stream: bytes / 4, or lines × 8.
int64_t dense_words(const std::string& buf, ImageForm form);
// Padding words 0x0000FFFF up to `max_words` (nothing when it holds as many); ValueError
// kOperandsTooLarge when the stream holds more.
void pad_dense(std::string& buf, double max_words, ImageForm form);

// Writes NPU's index file (the first zk2.index_region_words words) and weight file (the
// rest) from the
// header, A and B, padded to the NPU memory when `padding`.
void write_dense_npu(std::string& buf, const std::filesystem::path& index_path,
                     const std::filesystem::path& weight_path, const OperandHeader& header,
                     std::span<const float> a, std::span<const float> b, bool padding,
                     ImageForm form);

// ---- pooling operand image -------------------------------------------------------------

// Bytes 0xFF up to `max_bytes`; ValueError kOperandsTooLarge when `buf` is longer.
void pad_pooling(std::string& buf, int64_t max_bytes);

// Writes an NPU's pooling image: with `utilize_index` the stream (header, then A) fills
// the whole NPU memory from the index file on; otherwise the index file is all 0xFF and
// the stream fills the weight file.
void write_pooling_npu(std::string& buf, const std::filesystem::path& index_path,
                       const std::filesystem::path& weight_path, const OperandHeader& header,
                       std::span<const float> a, bool utilize_index);

}  // namespace vexakit::zk2
