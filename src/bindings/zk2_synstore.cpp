// The synapse index transform (vexakit._core.synfold) and the writers and capacity
// figures of the zk2 synapse store (vexakit._core.zk2_synstore). Rows and counts cross
// as NumPy views of the engine's own storage; the Python classes only arrange the calls.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>

#include <fmt/format.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/synfold.hpp"
#include "vexakit/Mapping/zk2_synstore.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

static_assert(sizeof(SramRow) == 32, "an SRAM row is eight packed 32-bit words");

using RowsIn = nb::ndarray<const uint32_t, nb::shape<-1, 8>, nb::c_contig, nb::device::cpu>;
using CountsIn = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Int64In = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using BytesIn = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

std::span<const int64_t> span_of(const Int64In& a) { return {a.data(), a.shape(0)}; }

// The per-NPU views of a (NPUs, groups) count array and one row array per NPU.
std::vector<NpuSynapses> npu_synapses(const CountsIn& counts, const std::vector<RowsIn>& rows) {
  const size_t npus = counts.shape(0), groups = counts.shape(1);
  if (rows.size() != npus)
    throw IndexError(fmt::format("{} NPUs of counts but {} of rows", npus, rows.size()));
  std::vector<NpuSynapses> data(npus);
  for (size_t n = 0; n < npus; ++n) {
    data[n].counts = {counts.data() + n * groups, groups};
    data[n].rows = {reinterpret_cast<const SramRow*>(rows[n].data()), rows[n].shape(0)};
  }
  return data;
}

ImageForm form_of(bool binary) { return binary ? ImageForm::Binary : ImageForm::Text; }

}  // namespace

VEXAKIT_BINDING(synfold, 700) {
  nb::class_<TransformGeometry>(m, "TransformGeometry")
      .def(
          "__init__",
          [](TransformGeometry* self, int64_t ex_num, int64_t ih_num, int64_t base, int64_t split,
             std::string_view dtype, int64_t n_row, int64_t n_col, int64_t tile_npu_num) {
            new (self) TransformGeometry(
                make_geometry(ex_num, ih_num, base, split, dtype, n_row, n_col, tile_npu_num));
          },
          nb::arg("ex_num").noconvert(), nb::arg("ih_num").noconvert(),
          nb::arg("base").noconvert(), nb::arg("split").noconvert(), nb::arg("dtype"),
          nb::arg("n_row").noconvert(), nb::arg("n_col").noconvert(),
          nb::arg("tile_npu_num").noconvert())
      .def_ro("base", &TransformGeometry::base)
      .def_ro("split", &TransformGeometry::split)
      .def_prop_ro("dtype",
                   [](const TransformGeometry& g) { return std::string(number_format_name(g.dtype)); })
      .def_ro("ex_num", &TransformGeometry::ex_num)
      .def_ro("ih_num", &TransformGeometry::ih_num)
      .def_ro("tile_num", &TransformGeometry::tile_num)
      .def_ro("npu_num", &TransformGeometry::npu_num)
      .def_ro("neurons_per_npu", &TransformGeometry::neurons_per_npu)
      .def_ro("neurons_per_tile", &TransformGeometry::neurons_per_tile)
      .def_ro("total_num", &TransformGeometry::total_num)
      .def_prop_ro("sources_per_group", &TransformGeometry::sources_per_group)
      .def_prop_ro("groups", &TransformGeometry::groups);

  nb::class_<PackedSynapses>(m, "PackedSynapses")
      .def_ro("npu_num", &PackedSynapses::npu_num)
      .def_ro("groups", &PackedSynapses::groups)
      .def(
          "rows",
          [](nb::handle self, int64_t npu) {
            const auto& p = nb::cast<const PackedSynapses&>(self);
            if (npu < 0 || npu >= p.npu_num)
              throw IndexError(fmt::format("NPU {} outside 0..{}", npu, p.npu_num - 1));
            const auto& rows = p.rows[static_cast<size_t>(npu)];
            size_t shape[2] = {rows.size(), 8};
            return nb::ndarray<nb::numpy, const uint32_t, nb::ndim<2>>(
                rows.empty() ? nullptr : rows.front().data(), 2, shape, self);
          },
          nb::arg("npu").noconvert(), "Rows of one NPU: a read-only (rows, 8) uint32 view.")
      .def_prop_ro(
          "counts",
          [](nb::handle self) {
            const auto& p = nb::cast<const PackedSynapses&>(self);
            size_t shape[2] = {static_cast<size_t>(p.npu_num), static_cast<size_t>(p.groups)};
            return nb::ndarray<nb::numpy, const int64_t, nb::ndim<2>>(p.counts.data(), 2, shape,
                                                                      self);
          },
          "Rows per NPU and source row group: a read-only (npu_num, groups) int64 view.");

  m.def(
      "pack",
      [](const ConnectionMatrix& csr, const TransformGeometry& geometry, int64_t split) {
        if (!row_layout_for(static_cast<int>(split), geometry.base))
          throw ValueError(fmt::format("no packing kernel for Split {} with Base {}", split,
                                       geometry.base));
        TransformGeometry g = geometry;
        g.split = static_cast<int>(split);
        return pack_synapses(csr, g);
      },
      nb::arg("csr"), nb::arg("geometry"), nb::arg("split").noconvert());
  m.def("encode_fp32", &encode_fp32, nb::arg("w"));
  m.def("encode_fp16", &encode_fp16, nb::arg("w"));
  m.def("encode_int8", &encode_int8, nb::arg("w"));
}

VEXAKIT_BINDING(zk2_synstore, 710) {
  nb::class_<CapacityGeometry>(m, "CapacityGeometry")
      .def(
          "__init__",
          [](CapacityGeometry* self, int group_size, int base, int64_t tile_layout,
             int64_t neurons_per_tile, int64_t n_row, int64_t n_col, int64_t neuron_num) {
            if (group_size < 1 || base < 1)
              throw ValueError("group size and Base must be positive");
            new (self) CapacityGeometry{group_size, base,  tile_layout, neurons_per_tile,
                                        n_row,      n_col, neuron_num};
          },
          nb::arg("group_size").noconvert(), nb::arg("base").noconvert(),
          nb::arg("tile_layout").noconvert(), nb::arg("neurons_per_tile").noconvert(),
          nb::arg("n_row").noconvert(), nb::arg("n_col").noconvert(),
          nb::arg("neuron_num").noconvert())
      .def_prop_ro("weight_available_bits", &weight_available_bits);

  m.def(
      "weight_log",
      [](const Int64In& rows_per_npu, const CapacityGeometry& g) {
        WeightLog log = weight_log(span_of(rows_per_npu), g);
        return std::make_pair(log.syn_calcu_tw, log.pieces);
      },
      nb::arg("rows_per_npu"), nb::arg("geometry"));
  m.def(
      "npus_over_capacity",
      [](const Int64In& rows_per_npu, const CapacityGeometry& g) {
        return npus_over_capacity(span_of(rows_per_npu), g);
      },
      nb::arg("rows_per_npu"), nb::arg("geometry"));

  m.def(
      "check_synapses",
      [](const CountsIn& counts, const std::vector<RowsIn>& rows) {
        check_npu_synapses(npu_synapses(counts, rows));
      },
      nb::arg("counts"), nb::arg("rows"));
  m.def(
      "write_synapse_images",
      [](const CountsIn& counts, const std::vector<RowsIn>& rows,
         const std::vector<std::filesystem::path>& index_paths,
         const std::vector<std::filesystem::path>& weight_paths, bool binary, bool padding,
         int64_t weight_addr_0) {
        write_synapse_images(npu_synapses(counts, rows), index_paths, weight_paths,
                             form_of(binary), padding, weight_addr_0);
      },
      nb::arg("counts"), nb::arg("rows"), nb::arg("index_paths"), nb::arg("weight_paths"),
      nb::arg("binary"), nb::arg("padding"), nb::arg("weight_addr_0").noconvert());

  m.def(
      "write_ncu_images",
      [](const BytesIn& pages, const std::vector<std::filesystem::path>& paths, int value_bytes,
         int values_per_group, int key, int64_t group_to_disable, bool binary) {
        const size_t count = pages.shape(0);
        if (count != paths.size())
          throw IndexError(fmt::format("{} NCU pages but {} paths", count, paths.size()));
        if (value_bytes < 1 || values_per_group < 1 ||
            pages.shape(1) != static_cast<size_t>(value_bytes) * values_per_group * 4096)
          throw ValueError(fmt::format("an NCU page of {} bytes does not hold 4096 groups of {} "
                                       "values of {} bytes",
                                       pages.shape(1), values_per_group, value_bytes));
        std::vector<NcuPage> spans(count);
        for (size_t i = 0; i < count; ++i) spans[i].data = pages.data() + i * pages.shape(1);
        write_ncu_images(spans, paths, value_bytes, values_per_group, key, group_to_disable,
                         form_of(binary));
      },
      nb::arg("pages"), nb::arg("paths"), nb::arg("value_bytes").noconvert(),
      nb::arg("values_per_group").noconvert(), nb::arg("key").noconvert(),
      nb::arg("group_to_disable").noconvert(), nb::arg("binary"));
}
