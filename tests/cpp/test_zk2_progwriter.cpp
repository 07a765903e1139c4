/*
 * Checks how a compiled program becomes an NPU instruction image and how that image reaches disk.
 * Programs come from the fixed generators or from repeated single words; each is turned into an
 * image, and its binary and hex forms are compared with golden listings or literal bytes. The file
 * tests then write images into a scratch directory and compare directory listings and contents,
 * including after a rewrite and after a failed write.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_util.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_disasm.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_conductance_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_matmul_gen.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_subsample_gen.hpp"
#include "vexakit/SNNCompiler/zk2_progwriter.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that comparisons are byte for byte; a file that can't be opened gives an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rebuilds word n from bytes 8n to 8n+7, lowest byte first, so the caller must have at least
// 8(n+1) bytes. The cast through unsigned char keeps a byte such as 0xA0 from being sign-extended
// over the higher bits.
uint64_t word_at(const std::string& binary, size_t n) {
  uint64_t w = 0;
  for (size_t b = 0; b < 8; ++b)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(binary[8 * n + b])) << (8 * b);
  return w;
}

// Owns a scratch directory for one test. The destructor removes the whole tree, so it also runs
// when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vexakit_progwriter_XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself and returns that same buffer, so path_ has to
    // copy it before templ goes out of scope.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Lists direct entries only, but of every kind: a subdirectory counts as a name just like a file.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// The default type encodes to a nonzero word, so the program's words can be told apart from the
// zero padding after them.
Program program_of(size_t n, OPType type = OPType::SRAM_LOAD) {
  Program p;
  for (size_t i = 0; i < n; ++i) append_rw(p, type);
  return p;
}

}  // namespace

// Each fixed program holds the expected words (the golden lines: each word, then what it
// encodes, written independently of the generators), and both forms of its image hold
// them, then zero words up to 1024.
TEST(Zk2InstructionImage, FixedProgramsGiveTheirWordsThenZeros) {
  const std::vector<std::pair<std::string, std::function<Program()>>> programs{
      {"gemm", [] { return UOP_zk2_GEMM().func_to_bin(); }},
      {"pool", [] { return UOP_zk2_Pool().func_to_bin(); }},
      {"conductance_step1", [] { return conductance_step1().uop_result; }},
      {"conductance_step4", [] { return conductance_step4().uop_result; }},
  };
  for (const auto& [name, build] : programs) {
    SCOPED_TRACE(name);
    std::vector<std::string> lines = read_lines(fs::path(VEXAKIT_TEST_DATA) / "zk2_programs" / (name + ".hex"));
    const Program program = build();
    std::vector<std::string> listing;
    for (const auto& element : program) {
      const uint64_t w = word_value(element);
      listing.push_back(fmt::format("{:016X}  {}", w, disassemble(w)));
    }
    ASSERT_EQ(golden_difference(listing, lines), "");
    const InstructionImage image = InstructionImage::from_program(program);
    const std::string binary = image.binary();
    ASSERT_EQ(binary.size(), 8192u);
    for (size_t n = 0; n < kNpuProgramWords; ++n) {
      // stoull stops at the first character that is not a hex digit, so only the leading word of a
      // golden line is read and the disassembly after it is ignored.
      const uint64_t expected = n < lines.size() ? std::stoull(lines[n], nullptr, 16) : 0;
      ASSERT_EQ(word_at(binary, n), expected) << "word " << n;
    }
    std::string expected_text;
    // This must come after the binary loop, which uses lines.size() as the program's length to
    // know where the zeros begin.
    lines.resize(kNpuProgramWords, "0000000000000000");
    for (const auto& line : lines) expected_text += line.substr(0, 16) + "\n";
    EXPECT_EQ(image.hex_text(), expected_text);
  }
}

TEST(Zk2InstructionImage, ByteOrderLengthsAndTheMemoryLimit) {
  // SPIKE_GEN is the one type whose code sets bit 63: its byte goes last in the word.
  Program program = program_of(3, OPType::NOP);
  append_rw(program, OPType::SPIKE_GEN);
  const std::string binary = InstructionImage::from_program(program).binary();
  // The fourth word occupies bytes 24 to 31. The explicit length 8 is needed because the literal
  // starts with zero bytes, which would otherwise end it at once.
  EXPECT_EQ(binary.substr(24, 8), std::string("\0\0\0\0\0\0\0\xA0", 8));
  // A text line is 16 digits plus a newline, so word 3 starts at character 3 * 17 = 51.
  EXPECT_EQ(InstructionImage::from_program(program).hex_text().substr(3 * 17, 17),
            "A000000000000000\n");

  EXPECT_EQ(InstructionImage::from_program({}), InstructionImage());
  const std::string full = InstructionImage::from_program(program_of(1024)).hex_text();
  EXPECT_EQ(full.size(), 1024u * 17);
  EXPECT_EQ(full.substr(full.size() - 17), "1000000000000000\n");
  EXPECT_THROW(InstructionImage::from_program(program_of(1025)), ValueError);
  // The limit is checked on raw words too, not just on the path through a Program.
  const std::vector<uint64_t> too_many(1030, 1);
  EXPECT_THROW(InstructionImage::from_words(too_many), ValueError);
}

// The tile is id / 4 and the NPU within it id % 4: 43 = 10 * 4 + 3 gives tile10_npu3.
TEST(Zk2InstructionImage, FileNamesCountTilesOfFourNpus) {
  for (auto [id, name] : {std::pair{0, "tile0_npu0.bin"}, {3, "tile0_npu3.bin"},
                          {4, "tile1_npu0.bin"}, {5, "tile1_npu1.bin"}, {43, "tile10_npu3.bin"}})
    EXPECT_EQ(npu_image_name("tile", id, ImageForm::Binary), name);
  EXPECT_EQ(npu_image_name("uop_tile", 51, ImageForm::Text), "uop_tile12_npu3.hex");
}

TEST(Zk2NpuImages, EveryNpuGetsTheWholeImageAndARewriteIsIdentical) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "uop";
  const InstructionImage image = InstructionImage::from_program(UOP_zk2_Pool().func_to_bin());

  fs::create_directories(dir);
  // At 20000 bytes this is longer than the 8192-byte image, so overwriting without truncating
  // would leave a visible tail.
  std::ofstream(dir / "tile0_npu1.bin") << std::string(20000, 'x');  // an older, longer file
  std::ofstream(dir / "tile7_npu0.bin") << "kept";                   // not among the NPUs

  write_npu_images(image, dir, 6, ImageForm::Binary, "tile");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"tile0_npu0.bin", "tile0_npu1.bin",
                                                  "tile0_npu2.bin", "tile0_npu3.bin",
                                                  "tile1_npu0.bin", "tile1_npu1.bin",
                                                  "tile7_npu0.bin"}));
  const std::string first = read_file(dir / "tile0_npu0.bin");
  EXPECT_EQ(first, image.binary());
  for (const auto& name : names_in(dir))
    if (name != "tile7_npu0.bin") { EXPECT_EQ(read_file(dir / name), first) << name; }
  EXPECT_EQ(read_file(dir / "tile7_npu0.bin"), "kept");

  write_npu_images(image, dir, 6, ImageForm::Binary, "tile");
  EXPECT_EQ(read_file(dir / "tile1_npu1.bin"), first);

  write_npu_images(image, tmp.path() / "hex", 2, ImageForm::Text, "uop_tile");
  EXPECT_EQ(names_in(tmp.path() / "hex"),
            (std::set<std::string>{"uop_tile0_npu0.hex", "uop_tile0_npu1.hex"}));
  EXPECT_EQ(read_file(tmp.path() / "hex" / "uop_tile0_npu1.hex"), image.hex_text());

  // With no NPUs the directory is still created, and stays empty.
  write_npu_images(image, tmp.path() / "none", 0, ImageForm::Binary, "tile");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "none"));
  EXPECT_TRUE(names_in(tmp.path() / "none").empty());
}

// A write that fails leaves the images before it complete, no temporary file, and no
// image after it.
TEST(Zk2NpuImages, AFailedWriteLeavesNoPartialOrTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "uop";
  fs::create_directories(dir / "tile0_npu2.bin");  // a directory where NPU 2's image goes
  const InstructionImage image = InstructionImage::from_program(program_of(5));

  EXPECT_THROW(write_npu_images(image, dir, 4, ImageForm::Binary, "tile"), OSError);
  // The tile0_npu2.bin listed here is the blocking directory itself; the absence of tile0_npu3.bin
  // shows that writing stopped at the failure.
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"tile0_npu0.bin", "tile0_npu1.bin", "tile0_npu2.bin"}));
  EXPECT_EQ(read_file(dir / "tile0_npu1.bin"), image.binary());

  // A regular file as the parent makes creating the output directory fail, and that must surface
  // as the same error type as a failed image write.
  std::ofstream(tmp.path() / "file") << "not a directory";
  EXPECT_THROW(write_npu_images(image, tmp.path() / "file" / "uop", 1, ImageForm::Text, "t"),
               OSError);
}
