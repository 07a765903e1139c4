#include "vexakit/SNNCompiler/zk2_progwriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

namespace {

[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                py_quote(path.string()));
}

// A name beside `path` that no other writer uses.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> serial{0};
  return path.parent_path() / ("." + path.filename().string() + ".tmp" +
                               std::to_string(::getpid()) + "_" + std::to_string(serial++));
}

// Writes `bytes` under a temporary name in the target's directory, then renames it over
// the target, so that the target is either its old whole content or the new one.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = temporary_beside(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(errno, path);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      raise_os_error(err, path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
}

void make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) raise_os_error(ec.value(), dir);
}

}  // namespace

InstructionImage InstructionImage::from_words(std::span<const uint64_t> words) {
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
  std::string out(words_.size() * 8, '\0');
  for (size_t i = 0; i < words_.size(); ++i)
    for (size_t b = 0; b < 8; ++b)
      out[8 * i + b] = static_cast<char>((words_[i] >> (8 * b)) & 0xFF);
  return out;
}

std::string InstructionImage::hex_text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(words_.size() * 17, '\n');
  for (size_t i = 0; i < words_.size(); ++i)
    for (size_t d = 0; d < 16; ++d)
      out[17 * i + d] = kDigits[(words_[i] >> (60 - 4 * d)) & 0xF];
  return out;
}

std::string npu_image_name(std::string_view prefix, int64_t npu_id, ImageForm form) {
  return std::string(prefix) + std::to_string(npu_id / kNpusPerTile) + "_npu" +
         std::to_string(npu_id % kNpusPerTile) + (form == ImageForm::kBinary ? ".bin" : ".hex");
}

void write_npu_images(const InstructionImage& image, const std::filesystem::path& dir,
                      int64_t npu_num, ImageForm form, std::string_view prefix) {
  make_directories(dir);
  const std::string content = form == ImageForm::kBinary ? image.binary() : image.hex_text();
  for (int64_t npu_id = 0; npu_id < npu_num; ++npu_id)
    write_file_whole(dir / npu_image_name(prefix, npu_id, form), content);
}

}  // namespace vexakit::zk2
