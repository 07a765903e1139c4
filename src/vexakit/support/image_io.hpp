// Writers of chip images: little-endian words, 256-bit memory lines in their binary and
// text forms, hexadecimal text, and whole-file replacement that never leaves a
// half-written image under the final name.
//
// Buffers are std::string used as byte arrays; every writer appends to a caller's buffer
// so that a hot loop over millions of words reuses one allocation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/support/chip_sheet.hpp"

namespace vexakit {

// ---- words ----------------------------------------------------------------------------

// Byte width of a little-endian unsigned word type: "<u1", "<u2", "<u4", "<u8".
// ValueError for any other text.
int word_width(std::string_view dtype);

// Appends each word as `width` bytes, least significant first. ValueError (and nothing
// appended) when a word does not fit in `width` bytes.
void append_le_words(std::string& out, std::span<const uint64_t> words, int width);

// ---- image forms ----------------------------------------------------------------------

// The two forms an image is written in, for every kind of image (instructions, synapse
// stores, route tables).
enum class ImageForm : uint8_t {
  Binary,  // the bytes the chip loads (".bin" files)
  Text,    // the same words as lines of hexadecimal digits (".hex" files)
};

// ---- memory lines ---------------------------------------------------------------------

// A zk2 memory line: the chip sheet's zk2.memory_line_words 32-bit words, word 0 at the
// lowest address.
using MemoryLine = std::array<uint32_t, chip_sheet::kZk2.memory_line_words>;

// Its words, word 0 first, each little-endian (the line's value, little-endian).
void append_line_binary(std::string& out, const MemoryLine& line);
// 8 lower-case hexadecimal digits a word, the last word first (the line's value, most
// significant digit first), then "\n".
void append_line_text(std::string& out, const MemoryLine& line);

// ---- hexadecimal text -----------------------------------------------------------------

// Writes the 8 lower-case hexadecimal digits of `word` at `out` (no terminator).
void hex8(uint32_t word, char* out);

// The 8 digits of a 32-bit word from its conventional hexadecimal text ("0x1f" gives
// "0000001f"; the prefix is optional, either letter case is read). ValueError for text
// that is not hexadecimal or a value of 2^32 or more.
std::string get_hex_data(std::string_view text);

// Each word as `digits` lower-case hexadecimal digits, zero-padded. ValueError when a
// word needs more digits.
std::vector<std::string> array_to_hex(std::span<const uint64_t> words, int digits);

// The items joined into lines of `per_line` items (no separator), each line ended by
// "\n", the last one too when it is short. ValueError when `per_line` < 1.
std::string hex_lines(std::span<const std::string> items, int64_t per_line);

// ---- files ----------------------------------------------------------------------------

// The error Python raises for a failed system call on `path` (FileNotFoundError for
// ENOENT, OSError otherwise), with Python's "[Errno N] text: 'path'" message.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path);
// The most a buffered write hands the system at once. A longer write makes the page cache
// take the file's pages in large blocks, which the system may have to gather first: on a
// shared machine, 5.5 GB of arrays written in pieces of 256 KiB or more took five times
// as long as in pieces of 128 KiB.
inline constexpr size_t kWritePiece = size_t{128} << 10;
// Writes all of `bytes` to `fd`, again after a short or interrupted write, at most
// kWritePiece bytes a call; OSError naming `path` for a failure.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Creates `dir` with its parents; an existing directory is no error. OSError otherwise.
void make_directories(const std::filesystem::path& dir);

// Appends the words to the file at `path` as `width`-byte little-endian words, creating
// the file and its directories when missing. On any failure the file keeps the length
// it had, and the error (ValueError for a word that does not fit, OSError for the file
// system) reaches the caller.
void append_words_to_file(const std::filesystem::path& path, std::span<const uint64_t> words,
                          int width);
// Appends `bytes` to the file at `path` in one write, with the same guarantees.
void append_bytes_to_file(const std::filesystem::path& path, std::string_view bytes);

// A file written under a temporary name in the target's directory and renamed over the
// target on commit(): readers see the old file or the whole new one, never a part.
// Dropped without commit(), the temporary is removed and the target is untouched. With
// `scratch` (a directory on the target's file system, such as a ScratchDir's) the
// temporary is made there instead. Errors name the target, never the temporary. The file
// replaced keeps its permission bits, where it is the process user's.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target,
                      const std::filesystem::path& scratch = {});  // creates the directories
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(std::string_view bytes);
  // The pieces one after another, in as few system calls as they take: an image made of
  // long runs of one pattern is written from one copy of it, never laid out whole.
  void write(std::span<const std::string_view> pieces);
  // `bytes` at byte `offset` of the file, whatever was written before; a part never written
  // reads as zeros once the file is sized past it (set_size).
  void write_at(uint64_t offset, std::string_view bytes);
  // Makes the file `bytes` long (extended with zeros, or cut).
  void set_size(uint64_t bytes);
  void commit();

  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// Reads the whole file at `path` into `into`, replacing its contents; a caller that reads
// many files passes the same buffer each time. FileNotFoundError or OSError as Python's
// open would raise them.
void read_file(const std::filesystem::path& path, std::string& into);

// A file that comes from outside (a chip's dump, a run description), opened for reading:
// without waiting, since a FIFO opened for reading would wait for a writer, and refused
// unless it is a regular file once a link is followed, so that a FIFO, a device or a link
// to one is named rather than read without end.
class InputFile {
 public:
  // FileNotFoundError or OSError as Python's open would raise them; OSError naming the
  // path and what stands there when it is no regular file.
  explicit InputFile(std::filesystem::path path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `count` bytes from where the last read ended, again after a short or
  // interrupted read: fewer only at the file's end. The bytes read.
  size_t read(char* into, size_t count);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Reads the first `limit` bytes of the file at `path` (fewer where it is shorter) into
// `into`, replacing its contents: the bytes a layout gives, and nothing past them,
// whatever the file's size. Refusals as InputFile's.
void read_file_prefix(const std::filesystem::path& path, std::string& into, size_t limit);

// Replaces the file at `path` whole with `content` (see AtomicFile).
void write_file_atomically(const std::filesystem::path& path, std::string_view content);
// The same, with the pieces one after another as its content.
void write_file_atomically(const std::filesystem::path& path,
                           std::span<const std::string_view> pieces);

// The items as text lines of `per_line` items (see hex_lines), replacing the file whole.
void save_hex_file(const std::filesystem::path& path, std::span<const std::string> items,
                   int64_t per_line);

// ---- values -----------------------------------------------------------------------------

// Integer ceiling of a / b. ZeroDivisionError when b is 0.
int64_t div_round_up(int64_t a, int64_t b);

// A real value as a signed integer of `bits` bits (8 or 16): rounded to nearest (ties to
// even), shifted by `zero_point`, saturated to the signed range. ValueError for NaN or
// another width.
int64_t quantize(double value, int64_t zero_point, int64_t bits);

// The number a binary16 pattern (its low 16 bits) holds: NaN, an infinity, a subnormal or
// a normal number, with its sign.
double decode_fp16(uint32_t bits);

// Values laid out one column per group of `group_size` consecutive values, the group
// reversed down the column: element [r][c] (row-major, group_size rows) is value
// c * group_size + group_size - 1 - r, so each group's first value is in the last row.
// A short last group is completed with zeros. ValueError when group_size < 1.
std::vector<double> reverse_by_group(std::span<const double> values, int64_t group_size);

}  // namespace vexakit
