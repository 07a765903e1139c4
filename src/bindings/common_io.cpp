// Word, memory-line and hexadecimal writers behind vexakit.BrainpyLib.Common. The Python
// module turns the callers' arrays into unsigned 64-bit words; everything from there on
// is done here.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>

#include <bit>

#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/npy.hpp"
#include "vexakit/support/scratch_dir.hpp"

namespace {

using Words = nb::ndarray<const uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Lines = nb::ndarray<const uint32_t,
                          nb::shape<-1, static_cast<ssize_t>(std::tuple_size_v<vexakit::MemoryLine>)>,
                          nb::c_contig, nb::device::cpu>;
using Reals = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The span borrows the array's memory and is valid only while the Words object lives. Words admits
// contiguous one-dimensional arrays only, so pointer and length describe it fully.
std::span<const uint64_t> span_of(const Words& w) { return {w.data(), w.shape(0)}; }

// Joins the rows into one string by handing each to append, which fixes the format: the binary and
// the text binding below differ in that function alone. An array of no rows gives an empty string.
template <typename Append>
std::string lines_of(const Lines& lines, Append append) {
  std::string out;
  for (size_t r = 0; r < lines.shape(0); ++r) {
    vexakit::MemoryLine line;
    // Lines fixes the second dimension at the word count of a MemoryLine, so w stays inside both
    // the row and the line; an array of another width fails to convert before this code runs.
    for (size_t w = 0; w < line.size(); ++w) line[w] = lines(r, w);
    append(out, line);
  }
  return out;
}

}  // namespace

// Order 110 falls in the support range. Nothing here binds a class, so no base class has to be
// registered before it.
VEXAKIT_BINDING(common_io, 110) {
  using namespace vexakit;

  m.def("word_width", &word_width, nb::arg("dtype"));
  m.def(
      "append_words",
      [](const std::filesystem::path& path, const Words& words, std::string_view dtype) {
        // The width is an argument, so word_width has returned before append_words_to_file starts;
        // an exception from it leaves the file as it was.
        append_words_to_file(path, span_of(words), word_width(dtype));
      },
      nb::arg("file_path"), nb::arg("words"), nb::arg("dtype"));
  m.def(
      "array_to_hex",
      [](const Words& words, int digits) { return array_to_hex(span_of(words), digits); },
      nb::arg("words"), nb::arg("digits").noconvert());
  m.def(
      "save_hex_file",
      [](const std::filesystem::path& path, const std::vector<std::string>& items,
         nb::handle each_row_num) {
        // An each_row_num of 2**63 is an OverflowError that names the argument and the int64
        // range, raised before save_hex_file is entered.
        save_hex_file(path, items, bindings::int_arg_as<int64_t>(each_row_num, "each_row_num"));
      },
      nb::arg("file_path"), nb::arg("items"), nb::arg("each_row_num").none());
  m.def("get_hex_data", &get_hex_data, nb::arg("t"));
  m.def("div_round_up", &div_round_up, nb::arg("a").noconvert(), nb::arg("b").noconvert());
  // Named as Common.quantize(value, zero_point, _type) names them.
  m.def(
      "quantize",
      [](double value, nb::handle zero_point, nb::handle bits) {
        // The label _type appears in error messages only; the keyword this binding accepts is
        // bits.
        return quantize(value, bindings::int_arg_as<int64_t>(zero_point, "zero_point"),
                        bindings::int_arg_as<int64_t>(bits, "_type"));
      },
      nb::arg("value"), nb::arg("zero_point").none(), nb::arg("bits").none());
  m.def(
      "reverse_by_group",
      [](const Reals& values, nb::handle group_size_h) {
        const int64_t group_size = bindings::int_arg_as<int64_t>(group_size_h, "groupSize");
        // The vector lives on the heap because the returned array points into it without a copy.
        // It has to outlast this call.
        auto* laid = new std::vector<double>(
            reverse_by_group({values.data(), values.shape(0)}, group_size));
        // The capsule owns the vector from here on: NumPy holds the capsule as the array's owner,
        // and the vector is deleted when the last reference goes.
        nb::capsule owner(laid, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
        const size_t rows = static_cast<size_t>(group_size);
        // With groupSize 4 and 12 values in laid, the array has 4 rows and 3 columns. The group
        // size is the row count, not the column count.
        const size_t columns = laid->size() / rows;
        return nb::ndarray<nb::numpy, double, nb::ndim<2>>(laid->data(), {rows, columns}, owner);
      },
      nb::arg("values"), nb::arg("group_size").none());

  m.def(
      "memory_lines_binary",
      [](const Lines& lines) {
        // The length is passed explicitly because binary lines may contain zero bytes, at which a
        // C string would end.
        std::string out = lines_of(lines, append_line_binary);
        return nb::bytes(out.data(), out.size());
      },
      nb::arg("lines"), "zk2 memory lines (rows of their words) as bytes, 4 a word.");
  m.def(
      "memory_lines_text", [](const Lines& lines) { return lines_of(lines, append_line_text); },
      nb::arg("lines"), "zk2 memory lines as text: 8 hex digits a word, the last word first.");
  m.def(
      "write_file_atomically",
      [](const std::filesystem::path& path, nb::bytes data) {
        write_file_atomically(path, std::string_view(data.c_str(), data.size()));
      },
      nb::arg("file_path"), nb::arg("data"));
  m.def(
      "write_words_atomically",
      [](const std::filesystem::path& path,
         const nb::ndarray<const uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>& words) {
        // The file holds each word little-endian: the array's own bytes on this machine.
        static_assert(std::endian::native == std::endian::little);
        // The length is in bytes, so 3 words give a view of 12. The view is read during the call,
        // while the argument keeps the array alive.
        write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(words.data()),
                                                     words.shape(0) * sizeof(uint32_t)));
      },
      nb::arg("file_path"), nb::arg("words"),
      "Writes 32-bit words, little-endian, as the whole file, from the array in place.");
  m.def(
      "write_result_file",
      [](const std::filesystem::path& path, nb::bytes data) {
        // The copy is made while the GIL is still held, so the file work below touches no Python
        // object.
        const std::string bytes(data.c_str(), data.size());
        nb::gil_scoped_release released;
        // A bare name such as out.bin has an empty parent path, which stands for the current
        // directory. Being beside the target keeps the scratch file on the same file system, as a
        // rename needs. The directory is declared before the file, so it is destroyed after it.
        const ScratchDir scratch(path.parent_path().empty() ? "." : path.parent_path());
        AtomicFile file(path, scratch.path());
        file.write(bytes);
        // An exception from write skips this step, and the target is then not replaced.
        file.commit();
      },
      nb::arg("file_path"), nb::arg("data"),
      "Writes `data` as the whole file at `file_path` in a directory others share (a result "
      "directory), replacing what stands there (a link too, never followed) in one rename: "
      "written first in a scratch directory of the kit's beside it, as save_npy_f64 writes.");
  m.def(
      "save_npy_f64",
      [](const std::filesystem::path& path,
         const nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>& array,
         int64_t columns) {
        // The sign is tested first, since a negative value cast to size_t would become huge. For
        // an array of 10 columns, 0 and 10 pass while -1 and 11 are refused.
        if (columns < 0 || static_cast<size_t>(columns) > array.shape(1))
          throw ValueError("columns must be 0 to the array's " + std::to_string(array.shape(1)) +
                           ", not " + std::to_string(columns));
        const ScratchDir scratch(path.parent_path().empty() ? "." : path.parent_path());
        // The full width goes along as the distance between rows: with 10 columns in the array and
        // 3 to save, each row gives 3 values and the next starts 10 further on.
        save_npy_f64(path, array.data(), array.shape(0), static_cast<size_t>(columns),
                     array.shape(1), scratch.path());
      },
      nb::arg("file_path"), nb::arg("array"), nb::arg("columns").noconvert(),
      nb::call_guard<nb::gil_scoped_release>(),
      "Saves the first `columns` columns of a float64 [row x column] array as a .npy file "
      "(as numpy.save writes it), replacing the file whole: a reader meanwhile finds the "
      "earlier file or the new one, never a part. The file is written in a scratch "
      "directory of the kit's beside it (see vexakit/support/scratch_dir.hpp), so that a "
      "process killed meanwhile leaves nothing that is not known for the kit's.");
}
