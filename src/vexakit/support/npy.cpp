#include "vexakit/support/npy.hpp"

#include <bit>
#include <cstring>

#include "vexakit/support/image_io.hpp"

namespace vexakit {

static_assert(std::endian::native == std::endian::little,
              "the .npy writer stores doubles as they lie in memory ('<f8')");

void append_npy_header_f64(std::string& out, size_t rows, size_t cols) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                     std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  // Magic, version, length, then the dict padded with blanks and a line feed so that the
  // data starts on a 64-byte boundary.
  const size_t prefix = 10;
  size_t total = prefix + dict.size() + 1;
  total = (total + 63) / 64 * 64;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';
  const size_t len = dict.size();
  out += "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>((len >> 8) & 0xFF);
  out += dict;
}

void save_npy_f64(const std::filesystem::path& path, const double* data, size_t rows,
                  size_t cols, size_t row_stride) {
  std::string bytes;
  append_npy_header_f64(bytes, rows, cols);
  const size_t head = bytes.size();
  bytes.resize(head + rows * cols * sizeof(double));
  char* p = bytes.data() + head;
  for (size_t r = 0; r < rows; ++r, p += cols * sizeof(double))
    if (cols) std::memcpy(p, data + r * row_stride, cols * sizeof(double));
  write_file_atomically(path, bytes);
}

}  // namespace vexakit
