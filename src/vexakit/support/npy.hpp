// Arrays of 64-bit floats saved in NumPy's ".npy" format (version 1.0), byte for byte as
// numpy.save writes a C-ordered two-dimensional float64 array.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vexakit {

// Appends the file header of a (rows, cols) float64 array.
void append_npy_header_f64(std::string& out, size_t rows, size_t cols);

// Saves rows × cols values, row r starting at data[r * row_stride], replacing the file
// whole (a failed write leaves the old file); its temporary in `scratch` where given (see
// AtomicFile).
void save_npy_f64(const std::filesystem::path& path, const double* data, size_t rows,
                  size_t cols, size_t row_stride, const std::filesystem::path& scratch = {});

}  // namespace vexakit
