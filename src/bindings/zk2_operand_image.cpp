// Operand images of the zk2 matrix-multiply and pooling workloads (behind
// vexakit.Mapping.zk2_dense_store and zk2_subsample_store). The stores cut the matrices
// into blocks with NumPy; the words, the padding and the files are made here.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>

#include "bindings/common.hpp"
#include "vexakit/Mapping/zk2_operand_image.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

using Values = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Copies nothing: the span points into the array and is valid only while that argument lives, that
// is, for the length of the call. The one-dimensional, contiguous form required by `Values` is
// what makes a pointer and a length enough.
std::span<const float> span(const Values& v) { return {v.data(), v.shape(0)}; }

ImageForm form_of(bool binary) { return binary ? ImageForm::Binary : ImageForm::Text; }

// One buffer for all NPUs of a call.
struct OperandImageWriter {
  // Worked out once by the constructor and then passed to each write, so the files made by one
  // writer share the same dimensions and mode.
  OperandHeader header{};
  // Both write methods work in this string, and keeping it here lets its storage be reused from
  // call to call. The bindings hold the GIL while writing; releasing it would let two threads use
  // the same buffer at once.
  std::string buf;
};

OperandHeader header_from(const std::vector<nb::handle>& block_dim, nb::handle mode) {
  // The count is checked before the loop indexes 0 to 3, so a list of three values raises and is
  // not read past its end.
  if (block_dim.size() != 4)
    throw ValueError("block_dim must hold 4 values, not " + std::to_string(block_dim.size()));
  std::array<int32_t, 4> dims{};
  for (size_t i = 0; i < 4; ++i) dims[i] = bindings::int_arg_as<int32_t>(block_dim[i], "block_dim");
  return operand_header(dims, bindings::int_arg_as<int32_t>(mode, "iMode"));
}

}  // namespace

VEXAKIT_BINDING(zk2_operand_image, 720) {
  m.attr("NPU_IMAGE_WORDS") = kNpuImageWords;
  m.attr("NPU_IMAGE_BYTES") = kNpuImageBytes;
  m.attr("WEIGHT_REGION_BYTES") = kWeightRegionBytes;
  m.attr("HEADER_WORDS") = kOperandHeaderWords;
  m.attr("TOO_LARGE") = std::string(kOperandsTooLarge);

  nb::class_<OperandImageWriter>(m, "OperandImageWriter")
      .def("__init__",
           [](OperandImageWriter* w, const std::vector<nb::handle>& block_dim, nb::handle mode) {
             // nanobind passes raw storage here, so the object must be built in place and not
             // assigned to. `header_from` runs first; if it throws, no writer has been
             // constructed.
             new (w) OperandImageWriter{header_from(block_dim, mode), {}};
           },
           nb::arg("block_dim"), nb::arg("iMode"))
      .def_prop_ro("header", [](const OperandImageWriter& w) {
        // Hands out a copy, so changing the list in Python leaves the header of later writes as it
        // was.
        return std::vector<int32_t>(w.header.begin(), w.header.end());
      })
      .def(
          "write_dense",
          [](OperandImageWriter& w, const std::filesystem::path& index_path,
             const std::filesystem::path& weight_path, const Values& a, const Values& b,
             bool padding, bool binary) {
            write_dense_npu(w.buf, index_path, weight_path, w.header, span(a), span(b), padding,
                            form_of(binary));
          },
          nb::arg("index_path"), nb::arg("weight_path"), nb::arg("a"), nb::arg("b"),
          nb::arg("padding"), nb::arg("binary"))
      .def(
          "write_pooling",
          [](OperandImageWriter& w, const std::filesystem::path& index_path,
             const std::filesystem::path& weight_path, const Values& a, bool utilize_index) {
            // Pooling has one operand and takes no form argument, unlike the dense write.
            write_pooling_npu(w.buf, index_path, weight_path, w.header, span(a), utilize_index);
          },
          nb::arg("index_path"), nb::arg("weight_path"), nb::arg("a"), nb::arg("utilize_index"));

  m.def(
      "pad_dense",
      [](nb::handle data, double max_words, bool binary) -> nb::object {
        std::string buf;
        if (binary) {
          // The type has to agree with `binary`, and the result has the same type as the input:
          // bytes in and out for a binary stream, str for text.
          if (!nb::isinstance<nb::bytes>(data)) throw TypeError("a binary stream must be bytes");
          auto b = nb::borrow<nb::bytes>(data);
          buf.assign(static_cast<const char*>(b.data()), b.size());
        } else {
          if (!nb::isinstance<nb::str>(data)) throw TypeError("a text stream must be str");
          buf = nb::cast<std::string>(data);
        }
        // Pads `buf` in place. It is a copy, because Python's bytes and str objects must not be
        // modified.
        pad_dense(buf, max_words, form_of(binary));
        if (binary) return nb::bytes(buf.data(), buf.size());
        return nb::str(buf.data(), buf.size());
      },
      nb::arg("data"), nb::arg("max_words"), nb::arg("binary"));
  m.def(
      "pad_pooling",
      [](nb::bytes data, nb::handle max_bytes) {
        std::string buf(static_cast<const char*>(data.data()), data.size());
        pad_pooling(buf, bindings::int_arg_as<int64_t>(max_bytes, "max_size"));
        // The explicit size matters because binary data may hold zero bytes, at which a plain C
        // string would end.
        return nb::bytes(buf.data(), buf.size());
      },
      nb::arg("data"), nb::arg("max_bytes").none());
}
