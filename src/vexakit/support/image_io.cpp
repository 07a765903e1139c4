/*
 * Turns memory words into little-endian bytes or hexadecimal text, moves bytes to and from files,
 * and does a few rounding, quantizing and half-precision conversions. Failed system calls are
 * reported through raise_os_error, and errno is saved before a clean-up call that could change it.
 * Write loops retry interrupted calls and go on after short ones. Whole files go through
 * AtomicFile: it fills a temporary file, commit renames that over the target, and destruction
 * without commit deletes it. Appending works on the file in place and cuts it back when a write
 * fails.
 */
#include "vexakit/support/image_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <atomic>
#include <climits>
#include <limits>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit {

// The text follows the form of Python's own OSError. Only ENOENT becomes FileNotFoundError; other
// codes become OSError. The code arrives by value, so building the message cannot change it.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path) {
  std::string message =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_quote(path.string());
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message);
}

// Each write moves the file offset, so dropping the written prefix is all that is needed to
// resume. Empty input makes no system call.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void write_all(int fd, std::span<const std::string_view> pieces,
               const std::filesystem::path& path) {
  // Empty pieces are left out because the loop ends only when `at` passes the last entry: with
  // nothing but empty entries left, writev would return 0 and `at` would never move.
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
  size_t at = 0;
  while (at < left.size()) {
    // writev refuses more than IOV_MAX entries, so a longer list goes out in batches.
    const int count = static_cast<int>(std::min<size_t>(left.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd, left.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    // A short write leaves the rest of its piece and the pieces after it.
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      // With pieces of 5 and 3 bytes and a write of 6, the first is used up and `at` moves on; the
      // second keeps its last 2 bytes for the next call.
      iovec& v = left[at];
      const size_t step = std::min(done, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + step;
      v.iov_len -= step;
      done -= step;
      if (v.iov_len == 0) ++at;
    }
  }
}

// Shifting a 64-bit value by 64 is undefined, so width 8 is decided before the shift. For width 2,
// 0xFFFF fits and 0x10000 does not.
bool fits(uint64_t word, int width) { return width >= 8 || (word >> (8 * width)) == 0; }

void check_width(int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8)
    throw ValueError("word width must be 1, 2, 4 or 8 bytes, not " + std::to_string(width));
}

}  // namespace

int word_width(std::string_view dtype) {
  if (dtype == "<u1") return 1;
  if (dtype == "<u2") return 2;
  if (dtype == "<u4") return 4;
  if (dtype == "<u8") return 8;
  throw ValueError("unsupported word type " + py_quote(std::string(dtype)) +
                   " (expected '<u1', '<u2', '<u4' or '<u8')");
}

void append_le_words(std::string& out, std::span<const uint64_t> words, int width) {
  check_width(width);
  // Every word is checked before `out` grows, so a word that does not fit leaves it unchanged.
  for (size_t i = 0; i < words.size(); ++i) {
    if (!fits(words[i], width))
      throw ValueError("word " + std::to_string(words[i]) + " at position " + std::to_string(i) +
                       " does not fit in " + std::to_string(width) + " bytes");
  }
  const size_t start = out.size();
  out.resize(start + words.size() * static_cast<size_t>(width));
  char* p = out.data() + start;
  for (uint64_t word : words) {
    // The lowest byte goes first whatever the host's byte order: 0x1234 at width 2 becomes 34 12.
    for (int b = 0; b < width; ++b) *p++ = static_cast<char>((word >> (8 * b)) & 0xFF);
  }
}

// Words go out from index 0 upwards, lowest byte first, while append_line_text starts with the
// last word.
void append_line_binary(std::string& out, const MemoryLine& line) {
  const size_t start = out.size();
  out.resize(start + 4 * line.size());
  char* p = out.data() + start;
  for (uint32_t word : line) {
    for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((word >> (8 * b)) & 0xFF);
  }
}

// The last word is printed first, so the line reads as one large number with word 0 at its right
// end. Each word takes exactly eight digits, and the one extra byte holds the newline.
void append_line_text(std::string& out, const MemoryLine& line) {
  const size_t start = out.size();
  out.resize(start + 8 * line.size() + 1);
  char* p = out.data() + start;
  for (size_t w = line.size(); w-- > 0; p += 8) hex8(line[w], p);
  *p = '\n';
}

void hex8(uint32_t word, char* out) {
  // Digits are filled in from the right, four bits at a time, so 0x1F gives "0000001f". Exactly
  // eight characters are written and no terminator.
  for (int d = 7; d >= 0; --d, word >>= 4) out[d] = kDigits[word & 0xF];
}

std::string get_hex_data(std::string_view text) {
  std::string_view digits = text;
  // A lone "0x" leaves no digits and is refused just as an empty text is.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  if (digits.empty()) throw ValueError("not a hexadecimal word: " + py_quote(std::string(text)));
  uint64_t value = 0;
  for (char c : digits) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) throw ValueError("not a hexadecimal word: " + py_quote(std::string(text)));
    value = value * 16 + static_cast<uint64_t>(v);
    // Testing after each digit keeps `value` below 2^36 before the throw, so the 64-bit sum cannot
    // wrap however long the text is. Leading zeros do not count towards the limit.
    if (value > 0xFFFFFFFFull)
      throw ValueError("hexadecimal word exceeds 32 bits: " + py_quote(std::string(text)));
  }
  std::string out(8, '0');
  hex8(static_cast<uint32_t>(value), out.data());
  return out;
}

std::vector<std::string> array_to_hex(std::span<const uint64_t> words, int digits) {
  if (digits < 1 || digits > 16)
    throw ValueError("digits per item must be 1 to 16, not " + std::to_string(digits));
  std::vector<std::string> items;
  items.reserve(words.size());
  for (uint64_t word : words) {
    // Sixteen digits hold any 64-bit word, and a shift by 64 would be undefined, so that case
    // skips the test. With 2 digits, 255 passes and 256 throws.
    if (digits < 16 && (word >> (4 * digits)) != 0)
      throw ValueError("word " + std::to_string(word) + " needs more than " +
                       std::to_string(digits) + " hexadecimal digits");
    std::string item(static_cast<size_t>(digits), '0');
    for (int d = digits - 1; d >= 0; --d, word >>= 4) item[d] = kDigits[word & 0xF];
    items.push_back(std::move(item));
  }
  return items;
}

std::string hex_lines(std::span<const std::string> items, int64_t per_line) {
  if (per_line < 1)
    throw ValueError("items per line must be at least 1, not " + std::to_string(per_line));
  size_t total = 0;
  for (const auto& item : items) total += item.size();
  std::string out;
  out.reserve(total + items.size() / static_cast<size_t>(per_line) + 1);
  for (size_t i = 0; i < items.size(); ++i) {
    out += items[i];
    // Five items at two per line give lines of two, two and one. The last item ends its line
    // exactly once, even when it also fills it; no items give an empty string.
    if ((i + 1) % static_cast<size_t>(per_line) == 0 || i + 1 == items.size()) out += '\n';
  }
  return out;
}

void make_directories(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current directory: there is nothing
  // to make.
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) raise_os_error(ec.value(), dir);
  // Something other than a directory at this path is reported here as ENOTDIR, before a caller
  // tries to open a file beneath it.
  if (!std::filesystem::is_directory(dir)) raise_os_error(ENOTDIR, dir);
}

void append_words_to_file(const std::filesystem::path& path, std::span<const uint64_t> words,
                          int width) {
  std::string bytes;
  append_le_words(bytes, words, width);  // checks every word before the file is touched
  append_bytes_to_file(path, bytes);
}

void append_bytes_to_file(const std::filesystem::path& path, std::string_view bytes) {
  make_directories(path.parent_path());
  std::error_code ec;
  // This must be asked before open, because O_CREAT makes the file. The answer decides whether a
  // failed append also removes it.
  const bool existed = std::filesystem::exists(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(errno, path);
  struct stat before {};
  // The size before the append is the length a failed one is cut back to.
  if (::fstat(fd, &before) != 0) {
    int err = errno;
    ::close(fd);
    raise_os_error(err, path);
  }
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    // A partial append is taken back, so the file holds whole calls only (or is gone
    // again when this call made it).
    (void)::ftruncate(fd, before.st_size);
    ::close(fd);
    if (!existed) ::unlink(path.c_str());
    throw;
  }
  // close can report a write error that was held back until then, so its result counts as well.
  if (::close(fd) != 0) raise_os_error(errno, path);
}

AtomicFile::AtomicFile(std::filesystem::path target, const std::filesystem::path& scratch)
    : target_(std::move(target)) {
  // A path such as "dir/" has no file name, and commit needs one to rename to.
  if (target_.filename().empty())
    throw ValueError("not a file path: " + py_quote(target_.string()));
  make_directories(target_.parent_path());
  // O_EXCL makes the name ours; a counter is enough to find a free one (no entropy source
  // opened per file, which cost more than the write itself for small images).
  static std::atomic<uint64_t> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps names of different processes apart, and the serial keeps those within
    // this process apart.
    auto name = "." + target_.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    // A scratch directory must be on the target's file system, since rename cannot move a file
    // from one to another.
    temporary_ = (scratch.empty() ? target_.parent_path() : scratch) / name;
    // 0666 under the process's mask, as any newly created file.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    // A name already taken leads to the next serial. Any other error ends the search at once and
    // names the target, the path the caller gave.
    if (errno != EEXIST) raise_os_error(errno, target_);
  }
  raise_os_error(EEXIST, target_);
}

AtomicFile::~AtomicFile() {
  // The descriptor is open here only if commit was never called, so an abandoned or failed write
  // leaves no temporary file.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) throw RuntimeError("file already committed: " + py_quote(target_.string()));
  write_all(fd_, bytes, target_);
}

void AtomicFile::write(std::span<const std::string_view> pieces) {
  if (fd_ < 0) throw RuntimeError("file already committed: " + py_quote(target_.string()));
  write_all(fd_, pieces, target_);
}

void AtomicFile::write_at(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) throw RuntimeError("file already committed: " + py_quote(target_.string()));
  while (!bytes.empty()) {
    // pwrite does not move the file offset, so `write` still continues where its own last call
    // ended. For the same reason `offset` must be advanced by hand after a short write.
    const ssize_t n = ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kWritePiece),
                               static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, target_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

void AtomicFile::set_size(uint64_t bytes) {
  if (fd_ < 0) throw RuntimeError("file already committed: " + py_quote(target_.string()));
  // Checked before the cast, as a larger value would not survive the conversion to off_t.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    raise_os_error(EFBIG, target_);
  // Growing the file fills the new part with zero bytes; shrinking it drops the tail.
  while (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
    if (errno != EINTR) raise_os_error(errno, target_);
}

void AtomicFile::commit() {
  if (fd_ < 0) throw RuntimeError("file already committed: " + py_quote(target_.string()));
  int fd = fd_;
  // From here on the destructor does nothing, so each failure below removes the temporary file
  // itself. The object also counts as committed after a failure: further calls throw.
  fd_ = -1;
  // A file it replaces keeps its permission bits (a result made private stays so); one of
  // another user's, or what is no file, gives none.
  struct stat was {};
  // lstat does not follow a link, so a symbolic link at the target passes on no permission bits,
  // and the rename replaces the link itself. The bits are set before the rename, so the target
  // never shows up with others.
  if (::lstat(target_.c_str(), &was) == 0 && S_ISREG(was.st_mode) && was.st_uid == ::geteuid() &&
      ::fchmod(fd, was.st_mode & 0777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    raise_os_error(err, target_);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temporary_.c_str());
    raise_os_error(err, target_);
  }
  // Other processes see either the old file or the complete new one under the target's name,
  // because rename replaces it in one step.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary_.c_str());
    raise_os_error(err, target_);
  }
}

void read_file(const std::filesystem::path& path, std::string& into) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // When fstat fails, `st` is still all zeros, so the directory test is false and errno is the
    // code used.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    raise_os_error(err, path);
  }
  // One byte more than the size says, so the end shows as a short read.
  into.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  // Read to the end, whatever the size said: a file that grows or shrinks meanwhile is
  // read as it is now.
  for (;;) {
    // The buffer starts with at least one byte, so doubling always enlarges it and read is never
    // asked for 0 bytes, whose result would look like the end of the file.
    if (have == into.size()) into.resize(into.size() * 2);
    ssize_t n = ::read(fd, into.data() + have, into.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  into.resize(have);
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no file of data";
}

}  // namespace

InputFile::InputFile(std::filesystem::path path) : path_(std::move(path)) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the process's controlling one. The type check below then
  // refuses both.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) raise_os_error(errno, path_);
  struct stat st {};
  // A constructor that throws runs no destructor, so the descriptor is closed by hand on each
  // failing path.
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    raise_os_error(err, path_);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path_);
    throw OSError(py_quote(path_.string()) + " is " + kind_of(st.st_mode) +
                  ", not a regular file: only a file's own bytes are read");
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns fewer than `count` bytes only when the file ends first. The next call goes on from
// there, and returns 0 at the end.
size_t InputFile::read(char* into, size_t count) {
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::read(fd_, into + have, count - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path_);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

void read_file_prefix(const std::filesystem::path& path, std::string& into, size_t limit) {
  InputFile file(path);
  // The buffer is made as large as the limit and then cut to what was read, so a shorter file
  // gives its whole content.
  into.resize(limit);
  into.resize(file.read(into.data(), limit));
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // If the write throws, the destructor removes the temporary file and the target stays as it was.
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

void write_file_atomically(const std::filesystem::path& path,
                           std::span<const std::string_view> pieces) {
  AtomicFile file(path);
  file.write(pieces);
  file.commit();
}

void save_hex_file(const std::filesystem::path& path, std::span<const std::string> items,
                   int64_t per_line) {
  // The text is built before the file is opened, so a bad `per_line` throws without touching the
  // disk.
  write_file_atomically(path, hex_lines(items, per_line));
}

int64_t div_round_up(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  // The one quotient of two 64-bit integers that no 64-bit integer holds.
  if (a == std::numeric_limits<int64_t>::min() && b == -1)
    throw OverflowError("div_round_up result 2**63 does not fit in a signed 64-bit integer");
  // C++ division drops the fraction towards zero, which already rounds a negative quotient up: -7
  // / 2 stays -3. With equal signs the dropped fraction calls for one more, so 7 / 2 gives 4.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

int64_t quantize(double value, int64_t zero_point, int64_t bits) {
  if (bits != 8 && bits != 16)
    throw ValueError("quantize supports 8 or 16 bits, not " + std::to_string(bits));
  // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
  if (std::isnan(value)) throw ValueError("cannot quantize NaN");
  const int width = static_cast<int>(bits);
  const double lo = -std::ldexp(1.0, width - 1), hi = std::ldexp(1.0, width - 1) - 1;
  // Both terms stay within 2^52, where doubles add whole numbers exactly, so huge values
  // and infinities saturate like any other value out of range.
  const int64_t wide = int64_t{1} << 52;
  // In the default rounding mode halves go to the even number: 2.5 with zero point 10 gives 12. At
  // 8 bits, 300 with zero point 0 is cut to 127.
  const double q = std::nearbyint(std::clamp(value, -double(wide), double(wide))) +
                   static_cast<double>(std::clamp(zero_point, -wide, wide));
  return static_cast<int64_t>(std::clamp(q, lo, hi));
}

double decode_fp16(uint32_t bits) {
  // Exponent 0 marks zeros and subnormals, which lack the implicit leading 1 that the 1024 stands
  // for elsewhere. 0x3C00 has exponent 15 and fraction 0, so it gives 1024 * 2^-10 = 1. Bits above
  // the lowest 16 are ignored.
  const int exponent = static_cast<int>((bits >> 10) & 0x1F);
  const double fraction = static_cast<double>(bits & 0x3FFu);
  double v;
  if (exponent == 0x1F)
    v = fraction != 0.0 ? std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::infinity();
  else if (exponent == 0)
    v = std::ldexp(fraction, -24);
  else
    v = std::ldexp(1024.0 + fraction, exponent - 25);
  return (bits & 0x8000u) ? -v : v;  // a NaN keeps its sign as well
}

std::vector<double> reverse_by_group(std::span<const double> values, int64_t group_size) {
  if (group_size < 1)
    throw ValueError("group size must be at least 1, not " + std::to_string(group_size));
  const size_t g = static_cast<size_t>(group_size);
  // Rounded up, so a last, incomplete group still gets a column; no values give an empty result.
  const size_t columns = (values.size() + g - 1) / g;
  // The result is a row-major table with one column per group, its first value in the bottom row.
  // Values 1, 2, 3 in groups of 2 give the rows 2, 0 and 1, 3, where the 0 fills the place the
  // short group lacks.
  std::vector<double> out(g * columns, 0.0);
  for (size_t k = 0; k < values.size(); ++k) {
    const size_t column = k / g, row = g - 1 - k % g;
    out[row * columns + column] = values[k];
  }
  return out;
}

}  // namespace vexakit
