/*
 * Converts a program, or ready-made words, into a fixed-size zero-padded image, renders it as
 * bytes or hexadecimal text, and writes the same content to one file per NPU. Both factories check
 * the length before filling the array, so an image holds a whole program or is not made at all.
 */
#include "vexakit/SNNCompiler/zk2_progwriter.hpp"

#include <algorithm>

#include "vexakit/support/image_io.hpp"

namespace vexakit::zk2 {

InstructionImage InstructionImage::from_words(std::span<const uint64_t> words) {
  // This must come before the copy, which has no bound of its own and would run past the fixed
  // array.
  check_program_fits(words.size());
  InstructionImage image;
  std::copy(words.begin(), words.end(), image.words_.begin());
  return image;
}

InstructionImage InstructionImage::from_program(const Program& program) {
  check_program_fits(program);
  InstructionImage image;
  for (size_t i = 0; i < program.size(); ++i) image.words_[i] = word_value(program[i]);
  return image;
}

std::string InstructionImage::binary() const {
  std::string out;
  append_le_words(out, words_, 8);
  return out;
}

std::string InstructionImage::hex_text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Filling with line breaks leaves one at offset 16 of each 17-character row; the loops overwrite
  // only the 16 digits before it, highest first (shift 60 down to 0).
  std::string out(words_.size() * 17, '\n');
  for (size_t i = 0; i < words_.size(); ++i)
    for (size_t d = 0; d < 16; ++d)
      out[17 * i + d] = kDigits[(words_[i] >> (60 - 4 * d)) & 0xF];
  return out;
}

std::string npu_image_name(std::string_view prefix, int64_t npu_id, ImageForm form) {
  return std::string(prefix) + std::to_string(npu_id / kNpusPerTile) + "_npu" +
         std::to_string(npu_id % kNpusPerTile) + (form == ImageForm::Binary ? ".bin" : ".hex");
}

void write_npu_images(const InstructionImage& image, const std::filesystem::path& dir,
                      int64_t npu_num, ImageForm form, std::string_view prefix) {
  make_directories(dir);
  // Rendered once, since all NPUs get identical content. With npu_num at 0 or below, the directory
  // is still created but no file is written.
  const std::string content = form == ImageForm::Binary ? image.binary() : image.hex_text();
  for (int64_t npu_id = 0; npu_id < npu_num; ++npu_id)
    write_file_atomically(dir / npu_image_name(prefix, npu_id, form), content);
}

}  // namespace vexakit::zk2
