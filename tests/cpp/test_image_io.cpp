#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"

using namespace vexakit;
namespace fs = std::filesystem;

namespace {

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory per test, removed afterwards.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vexakit-image-io-" + std::string(::testing::UnitTest::GetInstance()
                                                  ->current_test_info()
                                                  ->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Names in dir, the temporaries of AtomicFile included.
  std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

}  // namespace

TEST(ImageIo, MemoryLineForms) {
  // The first index word at word 0; an SRAM row's element 0 at word 7.
  MemoryLine index{0x12345678, 0, 0, 0, 0, 0, 0, 0};
  MemoryLine row{0, 0, 0, 0, 0, 0, 0, 1};
  std::string bin, text;
  append_line_binary(bin, index);
  append_line_binary(bin, row);
  append_line_text(text, index);
  append_line_text(text, row);
  EXPECT_EQ(hex_of(bin.substr(0, 32)), "78563412" + std::string(56, '0'));
  EXPECT_EQ(hex_of(bin.substr(32)), std::string(56, '0') + "01000000");
  EXPECT_EQ(text, std::string(56, '0') + "12345678\n" + "00000001" + std::string(56, '0') + "\n");

  std::string mixed;
  append_line_text(mixed, {0xdeadbeef, 1, 2, 3, 4, 5, 6, 0xffffffff});
  EXPECT_EQ(mixed, "ffffffff000000060000000500000004000000030000000200000001deadbeef\n");
}

TEST(ImageIo, LittleEndianWords) {
  const uint64_t words[] = {0x8000000000000000ull, 0x0102};
  std::string out = "x";
  append_le_words(out, words, 8);
  EXPECT_EQ(hex_of(out), "78" "0000000000000080" "0201000000000000");
  std::string narrow;
  const uint64_t small[] = {0xFFFF, 0x1234};
  append_le_words(narrow, small, 2);
  EXPECT_EQ(hex_of(narrow), "ffff3412");
  // A word too wide for the type is refused before anything is appended.
  const uint64_t wide[] = {1, 0x10000};
  EXPECT_THROW(append_le_words(narrow, wide, 2), ValueError);
  EXPECT_EQ(narrow.size(), 4u);
  EXPECT_EQ(word_width("<u4"), 4);
  for (const char* bad : {"u4", "<i4", ">u4", "<f4", ""}) EXPECT_THROW(word_width(bad), ValueError) << bad;
}

TEST(ImageIo, HexTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0x0", "00000000"},       {"0xffff", "0000ffff"}, {"0x12345678", "12345678"},
               {"0XABCDEF01", "abcdef01"}, {"1f", "0000001f"},     {"0xffffffff", "ffffffff"}};
  for (const auto& c : cases) EXPECT_EQ(get_hex_data(c.in), c.out) << c.in;
  for (const char* bad : {"", "0x", "0x100000000", "0x12g", "-0x1", " 0x1"})
    EXPECT_THROW(get_hex_data(bad), ValueError) << bad;

  const uint64_t words[] = {0x8010, 0, 0xabc};
  auto items = array_to_hex(words, 4);
  EXPECT_EQ(items, (std::vector<std::string>{"8010", "0000", "0abc"}));
  const uint64_t too_big[] = {0x10000};
  EXPECT_THROW(array_to_hex(too_big, 4), ValueError);
  EXPECT_EQ(hex_lines(items, 2), "80100000\n0abc\n");
  EXPECT_EQ(hex_lines(items, 3), "801000000abc\n");
  EXPECT_EQ(hex_lines(std::vector<std::string>{}, 16), "");
  EXPECT_THROW(hex_lines(items, 0), ValueError);
}

TEST(ImageIo, Values) {
  struct Div {
    int64_t a, b, q;
  } divs[] = {{0, 4, 0}, {1, 4, 1}, {8, 4, 2}, {9, 4, 3}, {-9, 4, -2}, {9, -4, -2}, {-9, -4, 3}};
  for (const auto& d : divs) EXPECT_EQ(div_round_up(d.a, d.b), d.q) << d.a << "/" << d.b;
  EXPECT_THROW(div_round_up(1, 0), ZeroDivisionError);
  EXPECT_THROW(div_round_up(std::numeric_limits<int64_t>::min(), -1), OverflowError);
  EXPECT_EQ(div_round_up(std::numeric_limits<int64_t>::min(), 1), std::numeric_limits<int64_t>::min());

  struct Q {
    double v;
    int64_t zero;
    int bits;
    int64_t q;
  } qs[] = {{0.4, 0, 8, 0},     {0.5, 0, 8, 0},        {1.5, 0, 8, 2},     {-2.5, 0, 8, -2},
            {127.4, 0, 8, 127}, {300, 0, 8, 127},      {-1e300, 0, 8, -128}, {INFINITY, 0, 8, 127},
            {3, 5, 8, 8},       {300, -200, 8, 100},   {40000, 0, 16, 32767}, {-40000, 0, 16, -32768}};
  for (const auto& q : qs) EXPECT_EQ(quantize(q.v, q.zero, q.bits), q.q) << q.v;
  EXPECT_THROW(quantize(NAN, 0, 8), ValueError);
  EXPECT_THROW(quantize(1, 0, 4), ValueError);

  const double v[] = {0, 1, 2, 3, 4, 5, 6};
  // Two rows, four groups: the group's first value in the last row, the short group
  // completed with zero.
  EXPECT_EQ(reverse_by_group(v, 2), (std::vector<double>{1, 3, 5, 0, 0, 2, 4, 6}));
  EXPECT_EQ(reverse_by_group(v, 1), std::vector<double>(std::begin(v), std::end(v)));
  EXPECT_TRUE(reverse_by_group({}, 4).empty());
  EXPECT_THROW(reverse_by_group(v, 0), ValueError);
}

TEST_F(ImageFiles, AppendingWordsCreatesAndExtends) {
  const fs::path file = dir_ / "a" / "b" / "w.bin";
  const uint64_t first[] = {1, 2}, second[] = {0xFFFFFFFF};
  append_words_to_file(file, first, 4);
  append_words_to_file(file, second, 4);
  EXPECT_EQ(hex_of(read(file)), "01000000" "02000000" "ffffffff");
  // A refused call leaves the file as it was.
  const uint64_t bad[] = {3, uint64_t{1} << 32};
  EXPECT_THROW(append_words_to_file(file, bad, 4), ValueError);
  EXPECT_EQ(read(file).size(), 12u);
  // A directory in the way of the file is the file system's error.
  EXPECT_THROW(append_words_to_file(dir_ / "a", first, 4), OSError);
}

TEST_F(ImageFiles, AtomicFileReplacesWholeOrNotAtAll) {
  const fs::path file = dir_ / "uop" / "tile0_npu0.bin";
  write_file_atomically(file, "old content");
  {
    AtomicFile partial(file);
    partial.write("new");
    // Until the commit, readers still see the old file.
    EXPECT_EQ(read(file), "old content");
  }  // dropped: a failed build
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"tile0_npu0.bin"});

  AtomicFile whole(file);
  whole.write("new ");
  whole.write("content");
  whole.commit();
  EXPECT_EQ(read(file), "new content");
  EXPECT_THROW(whole.write("more"), RuntimeError);
  EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"tile0_npu0.bin"});

  // Pieces, empty ones and more than one system call takes among them, one after another.
  std::vector<std::string_view> pieces{"", "ab", ""};
  std::string expected = "ab";
  for (int k = 0; k < 3000; ++k) {
    pieces.push_back(k % 2 ? "xyz" : "0");
    expected += k % 2 ? "xyz" : "0";
  }
  write_file_atomically(file, pieces);
  EXPECT_EQ(read(file), expected);
  write_file_atomically(file, std::vector<std::string_view>{});
  EXPECT_EQ(read(file), "");

  const std::vector<std::string> items{"0001", "0002", "0003"};
  save_hex_file(dir_ / "hex" / "route.hex", items, 2);
  EXPECT_EQ(read(dir_ / "hex" / "route.hex"), "00010002\n0003\n");
  // A directory cannot be replaced by a file; the temporary does not stay behind.
  fs::create_directories(dir_ / "taken");
  EXPECT_THROW(write_file_atomically(dir_ / "taken", "x"), OSError);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"hex", "taken", "uop"}));
}

TEST_F(ImageFiles, InputFilesAreRegularAndReadNoFurtherThanAsked) {
  const fs::path file = dir_ / "dump.bin";
  write_file_atomically(file, "0123456789");
  std::string into = "earlier";
  read_file_prefix(file, into, 4);
  EXPECT_EQ(into, "0123");
  read_file_prefix(file, into, 64);  // a file shorter than asked gives what it holds
  EXPECT_EQ(into, "0123456789");
  // A file far longer than its layout (sparse, 1 TiB) costs only the bytes asked for.
  {
    std::ofstream(dir_ / "long.bin").put('x');
  }
  fs::resize_file(dir_ / "long.bin", uint64_t{1} << 40);
  read_file_prefix(dir_ / "long.bin", into, 3);
  EXPECT_EQ(into, std::string("x\0\0", 3));

  // A FIFO would wait for a writer, a device never end: each refused, naming it.
  const fs::path fifo = dir_ / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.bin");
  for (const auto& [path, kind] :
       {std::pair{fifo, "a FIFO (named pipe)"}, {dir_ / "zero.bin", "a character device"}}) {
    try {
      read_file_prefix(path, into, 4);
      ADD_FAILURE() << path;
    } catch (const OSError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + path.string() + "' is " + kind +
                                           ", not a regular file: only a file's own bytes are read");
    }
  }
  EXPECT_THROW(InputFile(dir_ / "none.bin"), FileNotFoundError);
  EXPECT_THROW(InputFile{dir_}, OSError);
}
