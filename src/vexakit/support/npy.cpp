#include "vexakit/support/npy.hpp"

#include <algorithm>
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
                  size_t cols, size_t row_stride, const std::filesystem::path& scratch) {
  std::string chunk;
  append_npy_header_f64(chunk, rows, cols);
  AtomicFile file(path, scratch);
  const size_t row_bytes = cols * sizeof(double);
  if (cols == row_stride) {
    file.write(chunk);
    file.write(std::string_view(reinterpret_cast<const char*>(data), rows * row_bytes));
  } else {
    // Rows gathered into chunks of about a megabyte: few writes, little memory.
    const size_t rows_per_chunk = std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(row_bytes, 1));
    for (size_t r = 0; r < rows; ++r) {
      chunk.append(reinterpret_cast<const char*>(data + r * row_stride), row_bytes);
      if ((r + 1) % rows_per_chunk == 0) {
        file.write(chunk);
        chunk.clear();
      }
    }
    file.write(chunk);
  }
  file.commit();
}

}  // namespace vexakit
