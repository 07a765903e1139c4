// Instruction images of the zk2 compiler drivers: a program as the words an NPU loads
// (the chip sheet's zk2.program_words), its binary and text forms, and the per-NPU image
// files.
//
// Binary image: the words, 8 bytes each, least significant byte first. Text image: the
// same words, 16 upper-case hexadecimal digits and "\n" a line. A program longer than the
// instruction memory is refused, never cut short.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit::zk2 {

class InstructionImage {
 public:
  using Words = std::array<uint64_t, kNpuProgramWords>;

  InstructionImage() = default;  // all zero: a core that does nothing
  // Word n is words[n]; the rest stay zero. ValueError past the instruction memory.
  static InstructionImage from_words(std::span<const uint64_t> words);
  static InstructionImage from_program(const Program& program);

  const Words& words() const { return words_; }
  std::string binary() const;
  std::string hex_text() const;

  bool operator==(const InstructionImage&) const = default;

 private:
  Words words_{};
};

// prefix + "<tile>_npu<npu in tile>" + ".bin" or ".hex": NPU 5 with prefix "tile" gives
// "tile1_npu1.bin".
std::string npu_image_name(std::string_view prefix, int64_t npu_id, ImageForm form);

// Writes `image` for the NPUs 0 to npu_num - 1 into `dir` (created with its parents), each
// file named by npu_image_name. Each file is replaced whole: at no moment does a path hold
// a partly written image, and a failure (an OS error) leaves no temporary file behind. The
// files of NPUs written before the failure are complete.
void write_npu_images(const InstructionImage& image, const std::filesystem::path& dir,
                      int64_t npu_num, ImageForm form, std::string_view prefix);

}  // namespace vexakit::zk2
