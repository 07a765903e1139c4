#include "vexakit/Mapping/zk2_operand_image.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit::zk2 {

namespace {

constexpr size_t kLine = kLineWords;                // a memory line's words
constexpr size_t kTextLine = 8 * kLine + 1;         // their digits and "\n"

void append_le32(std::string& buf, uint32_t w) {
  const char bytes[4] = {char(w & 0xFF), char((w >> 8) & 0xFF), char((w >> 16) & 0xFF),
                         char(w >> 24)};
  buf.append(bytes, 4);
}

// Words as the dense image holds them; `word(i)` gives word i of `count`.
template <class Word>
void append_dense_words(std::string& buf, int64_t count, Word word, ImageForm form) {
  if (form == ImageForm::Binary) {
    for (int64_t i = 0; i < count; ++i) append_le32(buf, word(i));
    return;
  }
  char line[kTextLine];
  line[kTextLine - 1] = '\n';
  constexpr int64_t n = kLineWords;
  for (int64_t i = 0; i + n <= count; i += n) {
    for (int64_t k = 0; k < n; ++k) hex8(word(i + k), line + 8 * k);
    buf.append(line, kTextLine);
  }
}

// Writes `content` split at `split` bytes: the index file gets what lies before, the
// weight file the rest (empty when the content is shorter).
void write_split(const std::filesystem::path& index_path, const std::filesystem::path& weight_path,
                 std::string_view content, size_t split) {
  const size_t cut = std::min(split, content.size());
  write_file_atomically(index_path, content.substr(0, cut));
  write_file_atomically(weight_path, content.substr(cut));
}

}  // namespace

OperandHeader operand_header(std::span<const int32_t, 4> block_dim, int32_t mode) {
  OperandHeader h{};
  for (size_t i = 0; i < 4; ++i) h[i] = block_dim[i];
  h[4] = mode;
  return h;
}

void append_dense_header(std::string& buf, const OperandHeader& header, ImageForm form) {
  append_dense_words(
      buf, kOperandHeaderWords, [&](int64_t i) { return static_cast<uint32_t>(header[i]); }, form);
}

void append_dense_values(std::string& buf, std::span<const float> values, ImageForm form) {
  append_dense_words(
      buf, static_cast<int64_t>(values.size()),
      [&](int64_t i) { return std::bit_cast<uint32_t>(values[i]); }, form);
}

int64_t dense_words(const std::string& buf, ImageForm form) {
  return form == ImageForm::Binary ? static_cast<int64_t>(buf.size() / 4)
                                   : static_cast<int64_t>(buf.size() / kTextLine * kLine);
}

void pad_dense(std::string& buf, double max_words, ImageForm form) {
  if (!(max_words <= static_cast<double>(kMaxPaddedBytes / 4)))
    throw ValueError("a stream is padded to at most " + std::to_string(kMaxPaddedBytes / 4) +
                     " words");
  // The count of padding words is truncated toward zero, so only a whole word too many
  // is refused.
  if (std::trunc(max_words - static_cast<double>(dense_words(buf, form))) < 0)
    throw ValueError(std::string(kOperandsTooLarge));
  pad_image(buf, max_words, form);
}

void write_dense_npu(std::string& buf, const std::filesystem::path& index_path,
                     const std::filesystem::path& weight_path, const OperandHeader& header,
                     std::span<const float> a, std::span<const float> b, bool padding,
                     ImageForm form) {
  // Checked before the buffer grows, so a refused stream touches no file.
  const int64_t words = kOperandHeaderWords + static_cast<int64_t>(a.size() + b.size());
  if (padding && words > kNpuImageWords) throw ValueError(std::string(kOperandsTooLarge));
  buf.clear();
  const auto reserved = static_cast<size_t>(padding ? kNpuImageWords : words);
  buf.reserve(form == ImageForm::Binary ? reserved * 4 : (reserved / kLine + 1) * kTextLine);
  append_dense_header(buf, header, form);
  append_dense_values(buf, a, form);
  append_dense_values(buf, b, form);
  if (padding) pad_dense(buf, static_cast<double>(kNpuImageWords), form);
  const size_t split = form == ImageForm::Binary
                           ? static_cast<size_t>(kIndexRegionBytes)
                           : static_cast<size_t>(kIndexRegionWords) / kLine * kTextLine;
  write_split(index_path, weight_path, buf, split);
}

void pad_pooling(std::string& buf, int64_t max_bytes) {
  if (max_bytes > kMaxPaddedBytes)
    throw ValueError("a stream is padded to at most " + std::to_string(kMaxPaddedBytes) +
                     " bytes");
  if (static_cast<int64_t>(buf.size()) > max_bytes) throw ValueError(std::string(kOperandsTooLarge));
  buf.append(static_cast<size_t>(max_bytes) - buf.size(), '\xFF');
}

void write_pooling_npu(std::string& buf, const std::filesystem::path& index_path,
                       const std::filesystem::path& weight_path, const OperandHeader& header,
                       std::span<const float> a, bool utilize_index) {
  const int64_t target = utilize_index ? kNpuImageBytes : kWeightRegionBytes;
  if ((kOperandHeaderWords + static_cast<int64_t>(a.size())) * 4 > target)
    throw ValueError(std::string(kOperandsTooLarge));
  buf.clear();
  buf.reserve(static_cast<size_t>(kNpuImageBytes));
  if (!utilize_index) buf.append(static_cast<size_t>(kIndexRegionBytes), '\xFF');
  const size_t start = buf.size();
  for (int32_t w : header) append_le32(buf, static_cast<uint32_t>(w));
  for (float v : a) append_le32(buf, std::bit_cast<uint32_t>(v));
  // The stream is padded within its own target; with the index file unused, that target
  // starts after the index region of 0xFF bytes.
  buf.append(static_cast<size_t>(target) - (buf.size() - start), '\xFF');
  write_split(index_path, weight_path, buf, static_cast<size_t>(kIndexRegionBytes));
}

}  // namespace vexakit::zk2
