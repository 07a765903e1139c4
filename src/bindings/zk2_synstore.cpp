// The synapse index transform (vexakit._core.synfold) and the writers and capacity
// figures of the zk2 synapse store (vexakit._core.zk2_synstore). Rows and counts cross
// as NumPy views of the engine's own storage; the Python classes only arrange the calls.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <fmt/format.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/synfold.hpp"
#include "vexakit/Mapping/zk2_synstore.hpp"
#include "vexakit/Mapping/zk2_synstore_modes.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

constexpr size_t kRowWords = vexakit::chip_sheet::kZk2.memory_line_words;
// Rows cross the Python border by pointer cast in both directions, in npu_synapses and in
// PackedSynapses.rows. That works only if an SramRow has no padding: with 8 words to a line it
// would have to take exactly 32 bytes, so that row i of the NumPy array is element i of the
// engine's array.
static_assert(sizeof(SramRow) == 4 * kRowWords, "an SRAM row is a memory line's packed words");

using RowsIn = nb::ndarray<const uint32_t, nb::shape<-1, static_cast<ssize_t>(kRowWords)>,
                          nb::c_contig, nb::device::cpu>;
using CountsIn = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Int64In = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using BytesIn = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

using RealsIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A view, not a copy: it is valid while the array is alive. The bindings below use it only inside
// the call that holds the array.
std::span<const int64_t> span_of(const Int64In& a) { return {a.data(), a.shape(0)}; }

// Change tallies as Python tuples: (values, counts, firsts), in ValueChange order.
nb::list tallies_out(const std::vector<ChangeTally>& tallies) {
  nb::list out;
  for (const ChangeTally& t : tallies) {
    nb::list counts, firsts;
    // counts and firsts run in parallel, so position k means the same kind of change in both.
    // firsts gets a pair even where the count is 0; a reader has to look at the count before using
    // the pair.
    for (size_t k = 0; k < kValueChanges; ++k) {
      counts.append(t.counts[k]);
      firsts.append(nb::make_tuple(t.first[k].first, t.first[k].second));
    }
    out.append(nb::make_tuple(t.values, nb::tuple(counts), nb::tuple(firsts)));
  }
  return out;
}

// The per-NPU views of a (NPUs, groups) count array and one row array per NPU.
std::vector<NpuSynapses> npu_synapses(const CountsIn& counts, const std::vector<RowsIn>& rows) {
  // Builds views into the caller's arrays and copies no row, so the result must not outlive them.
  // counts is row-major: with 4 groups, the counts of NPU 2 start at element 8.
  const size_t npus = counts.shape(0), groups = counts.shape(1);
  // Tested before the loop because rows[n] does no bounds check. Three rows of counts with two row
  // arrays raise IndexError instead of reading a third array that is not there.
  if (rows.size() != npus)
    throw IndexError(fmt::format("{} NPUs of counts but {} of rows", npus, rows.size()));
  std::vector<NpuSynapses> data(npus);
  for (size_t n = 0; n < npus; ++n) {
    data[n].counts = {counts.data() + n * groups, groups};
    // The cast rests on two facts fixed above: RowsIn admits only contiguous arrays of kRowWords
    // columns, and the static_assert ties that width to the size of SramRow. The second value
    // counts rows, not words.
    data[n].rows = {reinterpret_cast<const SramRow*>(rows[n].data()), rows[n].shape(0)};
  }
  return data;
}

ImageForm form_of(bool binary) { return binary ? ImageForm::Binary : ImageForm::Text; }

int64_t int64_of(nb::handle h, std::string_view what) { return bindings::int_arg_as<int64_t>(h, what); }

// A tile number, or nullopt for an int past 64 bits (off every grid).
std::optional<int64_t> tile_number(nb::handle h, std::string_view what) {
  // A wrong type is an error, but an int that is too large is not: the first is refused here, the
  // second becomes nullopt below. The caller can then treat a far-off tile number as a plain miss.
  if (!PyLong_Check(h.ptr())) bindings::refuse_int_kind(h, what);
  const auto v = bindings::int_value(h);
  // The bounds are those of int64_t, so 2**63 - 1 passes and 2**63 gives nullopt. The cast after
  // this test keeps the value.
  if (!v || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(*v);
}

// A tile grid from the configuration's numbers, refused before any size is computed.
TileGrid tile_grid(int64_t n_row, int64_t n_col, bool y_first) {
  using vexakit::chip_sheet::kMaxMeshSide, vexakit::chip_sheet::kMaxMeshTiles;
  // The sides are tested before the product, and || stops at the first hit, so n_row * n_col is
  // formed only from two sides that are within the limit. A grid can pass on both sides and still
  // be refused for its number of tiles.
  if (n_row < 1 || n_col < 1 || n_row > kMaxMeshSide || n_col > kMaxMeshSide ||
      n_row * n_col > kMaxMeshTiles)
    throw ValueError(fmt::format("a tile grid of {} rows by {} columns is outside 1 .. {} "
                                 "per side and {} tiles",
                                 n_row, n_col, kMaxMeshSide, kMaxMeshTiles));
  return {n_row, n_col, y_first};
}

// Index and weight lists are each held to the expected length, so a call with one list short is
// refused even if the two lengths add up to the right total.
void check_split_paths(size_t expected, size_t index_paths, size_t weight_paths) {
  if (index_paths != expected || weight_paths != expected)
    throw IndexError(fmt::format("{} split file pairs but {} index and {} weight paths",
                                 expected, index_paths, weight_paths));
}

// [(Split, rows of every NPU, the most rows of one source row group in one NPU)].
std::vector<std::tuple<int, std::vector<int64_t>, int64_t>> split_tallies_out(
    const std::vector<SplitTally>& tallies) {
  // Keeps the order in which the engine lists the Splits. The pairs become a list of tuples and
  // not a dict, and a caller has to search it for a given Split.
  std::vector<std::tuple<int, std::vector<int64_t>, int64_t>> out;
  for (const auto& [split, t] : tallies)
    out.emplace_back(split, t.rows_per_npu, t.most_group_rows);
  return out;
}

}  // namespace

VEXAKIT_BINDING(synfold, 700) {
  m.def(
      "number_format_name",
      [](int64_t code) {
        // INT8 serves as the highest code, and the test comes before the cast to the enum. A
        // format added after INT8 would be refused here until this bound is moved.
        if (code < 0 || code > static_cast<int64_t>(NumberFormat::INT8))
          throw ValueError(fmt::format("no number format has the code {}", code));
        return std::string(number_format_name(static_cast<NumberFormat>(code)));
      },
      nb::arg("code").noconvert(), "The name of a number-format code (Dtype of config.json).");
  // The constructor hands its arguments to make_geometry and stores the finished result in place;
  // if a conversion or make_geometry throws, no object is built. The fields are bound read-only,
  // so Python cannot bring the derived sizes out of step with the inputs.
  nb::class_<TransformGeometry>(m, "TransformGeometry")
      .def(
          "__init__",
          [](TransformGeometry* self, nb::handle ex_num, nb::handle ih_num, nb::handle base,
             nb::handle split, std::string_view dtype, nb::handle n_row, nb::handle n_col,
             nb::handle tile_npu_num) {
            // Named as the transform's caller and the configuration name them.
            new (self) TransformGeometry(make_geometry(
                int64_of(ex_num, "ex_num"), int64_of(ih_num, "ih_num"), int64_of(base, "Base"),
                int64_of(split, "Split"), dtype, int64_of(n_row, "nRow"),
                int64_of(n_col, "nCol"), int64_of(tile_npu_num, "Tile_NpuNum")));
          },
          nb::arg("ex_num").none(), nb::arg("ih_num").none(), nb::arg("base").none(),
          nb::arg("split").none(), nb::arg("dtype"), nb::arg("n_row").none(),
          nb::arg("n_col").none(), nb::arg("tile_npu_num").none())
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
            // The method takes self as a handle because the returned array needs it as its owner.
            // The array keeps the PackedSynapses object alive, so the view stays valid after the
            // caller has dropped its own reference.
            const auto& p = nb::cast<const PackedSynapses&>(self);
            // Negative numbers are refused and do not count from the end as in a Python list. With
            // npu_num 4 the numbers 0 to 3 pass.
            if (npu < 0 || npu >= p.npu_num)
              throw IndexError(fmt::format("NPU {} outside 0..{}", npu, p.npu_num - 1));
            const auto& rows = p.rows[static_cast<size_t>(npu)];
            size_t shape[2] = {rows.size(), kRowWords};
            // An NPU without rows gets a null pointer and the shape (0, kRowWords), since front()
            // must not be called on an empty vector. Otherwise the view starts at the first word
            // of the first row and runs on without gaps.
            return nb::ndarray<nb::numpy, const uint32_t, nb::ndim<2>>(
                rows.empty() ? nullptr : rows.front().data(), 2, shape, self);
          },
          nb::arg("npu").noconvert(),
          "Rows of one NPU: a read-only (rows, memory line words) uint32 view.")
      .def_prop_ro(
          "counts",
          [](nb::handle self) {
            // The counts lie in one flat vector, NPU after NPU. With 3 groups, the entry for NPU 2
            // and group 1 is element 2 * 3 + 1 = 7.
            const auto& p = nb::cast<const PackedSynapses&>(self);
            size_t shape[2] = {static_cast<size_t>(p.npu_num), static_cast<size_t>(p.groups)};
            return nb::ndarray<nb::numpy, const int64_t, nb::ndim<2>>(p.counts.data(), 2, shape,
                                                                      self);
          },
          "Rows per NPU and source row group: a read-only (npu_num, groups) int64 view.");

  m.def(
      "pack",
      [](const ConnectionMatrix& csr, const TransformGeometry& geometry, int64_t split) {
        // The layout is looked up before packing starts, so a pair of Split and Base without a
        // kernel is refused with both numbers in the message.
        if (!row_layout_for(static_cast<int>(split), geometry.base))
          throw ValueError(fmt::format("no packing kernel for Split {} with Base {}", split,
                                       geometry.base));
        // The Split argument replaces the geometry's own in a copy, so the caller's object keeps
        // its value and can be used again to pack with another Split.
        TransformGeometry g = geometry;
        g.split = static_cast<int>(split);
        return pack_synapses(csr, g);
      },
      nb::arg("csr"), nb::arg("geometry"), nb::arg("split").noconvert());
  m.def(
      "tally_rows",
      [](const ConnectionMatrix& csr, const TransformGeometry& geometry) {
        // The tally gets a name so that its vector can be moved into the pair and not copied.
        RowTally t = tally_rows(csr, geometry);
        return std::make_pair(std::move(t.rows_per_npu), t.most_group_rows);
      },
      nb::arg("csr"), nb::arg("geometry"),
      "(rows of every NPU, the most rows of one source row group in one NPU) that the "
      "packing of the geometry's Split and Base makes, without keeping the rows.");
  m.def(
      "tally_rows_by_split",
      [](const ConnectionMatrix& csr, const TransformGeometry& geometry) {
        return split_tallies_out(tally_rows_by_split(csr, geometry));
      },
      nb::arg("csr"), nb::arg("geometry"),
      "[(Split, rows of every NPU, the most rows of one source row group in one NPU)] of "
      "every Split with a row layout at the geometry's Base, counted in one pass without "
      "packing a row.");
  m.def(
      "tally_weight_changes",
      [](const ConnectionMatrix& csr, std::string_view dtype, const Int64In& bounds) {
        // The result is a flat list with the destination changing fastest. For two populations it
        // has four tallies, in the order (0, 0), (0, 1), (1, 0), (1, 1).
        return tallies_out(tally_weight_changes(csr, parse_number_format(dtype), span_of(bounds)));
      },
      nb::arg("csr"), nb::arg("dtype"), nb::arg("bounds"),
      "What the Dtype makes of the weights, by (source population, destination population), "
      "row-major: per pair (weights, counts, firsts), counts and firsts in the order kept, "
      "rounded, clipped, zeroed, infinite, each first the (value, stored) of its first weight.");
  m.def(
      "store_states",
      [](std::string_view dtype, const RealsIn& values, const Int64In& bounds) {
        auto [stored, tallies] = store_states(parse_number_format(dtype),
                                              {values.data(), values.shape(0)}, span_of(bounds));
        // The stored values move to the heap because the NumPy array points straight into them and
        // outlives this call. The capsule deletes the vector once the last array that refers to it
        // is gone. The vector must not be resized after this, as that could move its data from
        // under the array.
        auto* held = new std::vector<double>(std::move(stored));
        nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
        auto array = nb::ndarray<nb::numpy, double, nb::ndim<1>>(held->data(), {held->size()}, owner);
        return nb::make_tuple(array, tallies_out(tallies));
      },
      nb::arg("dtype"), nb::arg("values"), nb::arg("bounds"),
      "(the initial states as an NCU page of the Dtype holds them, their changes by "
      "population as tally_weight_changes gives them).");
  m.def(
      "weights_kept",
      [](const ConnectionMatrix& csr, std::string_view dtype) {
        return weights_kept(csr, parse_number_format(dtype));
      },
      nb::arg("csr"), nb::arg("dtype"),
      "Whether the Dtype holds every weight exactly (no tally: decided at the first change).");
  m.def(
      "states_kept",
      [](std::string_view dtype, const RealsIn& values) {
        return states_kept(parse_number_format(dtype), {values.data(), values.shape(0)});
      },
      nb::arg("dtype"), nb::arg("values"),
      "Whether an NCU page of the Dtype holds every initial state exactly.");
  m.def("encode_fp32", &encode_fp32, nb::arg("w"));
  m.def("encode_fp16", &encode_fp16, nb::arg("w"));
  m.def("encode_int8", &encode_int8, nb::arg("w"));
  m.def(
      "weight_word_rule",
      [](int64_t split, int64_t base) {
        // row_layout_for takes ints, so the arguments are narrowed for the lookup and compared
        // with their narrowed values afterwards. A Split of 2**32 + 1 narrows to 1 on the usual
        // platforms and could find the layout of Split 1; the comparison 4294967297 != 1 refuses
        // it.
        const auto layout = row_layout_for(static_cast<int>(split), static_cast<int>(base));
        if (!layout || split != static_cast<int>(split) || base != static_cast<int>(base))
          throw ValueError(fmt::format("no packing kernel for Split {} with Base {}", split, base));
        return nb::make_tuple(keeps_populations_apart(*layout),
                              std::string(weight_word_rule(*layout)));
      },
      nb::arg("split").noconvert(), nb::arg("base").noconvert(),
      "(keeps the populations apart, how the layout fills a destination's weight words).");
  m.def("settings_keeping_populations_apart", &settings_keeping_populations_apart,
        "The (Split, Base) settings whose rows keep the first population's weights apart.");
}

VEXAKIT_BINDING(zk2_synstore, 710) {
  nb::class_<CapacityGeometry>(m, "CapacityGeometry")
      .def(
          "__init__",
          [](CapacityGeometry* self, nb::handle group_size_h, nb::handle base_h,
             nb::handle tile_layout, nb::handle neurons_per_tile, nb::handle n_row,
             nb::handle n_col, nb::handle neuron_num) {
            // These two are read as int and the other five as int64_t, so a group size or Base too
            // large for an int has to be caught by the converter. The sign test after them covers
            // just these two.
            const int group_size = bindings::int_arg_as<int>(group_size_h, "group size");
            const int base = bindings::int_arg_as<int>(base_h, "Base");
            if (group_size < 1 || base < 1)
              throw ValueError("group size and Base must be positive");
            // A braced list is evaluated from left to right, so the remaining arguments are
            // converted, and refused, in the order written. The values fill CapacityGeometry by
            // position and have to follow the order of its fields.
            new (self) CapacityGeometry{group_size,
                                        base,
                                        int64_of(tile_layout, "tile count"),
                                        int64_of(neurons_per_tile, "neurons per tile"),
                                        int64_of(n_row, "nRow"),
                                        int64_of(n_col, "nCol"),
                                        int64_of(neuron_num, "neuron_num")};
          },
          nb::arg("group_size").none(), nb::arg("base").none(), nb::arg("tile_layout").none(),
          nb::arg("neurons_per_tile").none(), nb::arg("n_row").none(), nb::arg("n_col").none(),
          nb::arg("neuron_num").none())
      .def_prop_ro("weight_available_bits", &weight_available_bits);

  m.def(
      "weight_log",
      [](const Int64In& rows_per_npu, const CapacityGeometry& g) {
        // The result is a pair (syn_calcu_tw, pieces), and its order is all that names the two for
        // the Python caller.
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
        // The NPU views are built as an argument and last until the call returns, which is as long
        // as the writer needs them. A mismatch between counts and rows raises before the writer is
        // entered.
        write_synapse_images(npu_synapses(counts, rows), index_paths, weight_paths,
                             form_of(binary), padding, weight_addr_0);
      },
      nb::arg("counts"), nb::arg("rows"), nb::arg("index_paths"), nb::arg("weight_paths"),
      nb::arg("binary"), nb::arg("padding"), nb::arg("weight_addr_0").noconvert());

  // No constructor is bound, so Python gets a plan only from count_synapse_images or
  // plan_synapse_images. Both properties return copies: changing the lists has no effect on the
  // plan.
  nb::class_<SynapseImagePlan>(m, "SynapseImagePlan",
                               "The synapse images of a build, counted and checked: "
                               "plan_synapse_images.")
      .def_prop_ro(
          "rows_per_npu",
          [](const SynapseImagePlan& p) { return p.rows_per_npu; },
          "Weight rows of every NPU.")
      .def_prop_ro(
          "tallies",
          [](const SynapseImagePlan& p) { return split_tallies_out(p.tallies); },
          "What tally_rows_by_split gives of the plan's matrix and geometry, counted in "
          "the same pass.");
  // Counting, checking and writing can be done as three calls, in that order. plan_synapse_images
  // joins the first two for a caller who needs nothing in between.
  m.def("count_synapse_images", &count_synapse_images, nb::arg("csr"), nb::arg("geometry"),
        nb::arg("weight_addr_0").noconvert(),
        "The rows of every source row group in every NPU and every Split's tally, counted "
        "without packing; no index word checked yet (check_synapse_images).");
  m.def("check_synapse_images", &check_synapse_images, nb::arg("plan"),
        "Checks every index word of a counted plan (ValueError for one that cannot hold its "
        "count or start) and marks it checked.");
  m.def("plan_synapse_images", &plan_synapse_images, nb::arg("csr"), nb::arg("geometry"),
        nb::arg("weight_addr_0").noconvert(),
        "The rows of every source row group in every NPU, counted without packing, every "
        "index word checked: what write_planned_synapse_images writes.");
  m.def(
      "write_planned_synapse_images",
      [](const ConnectionMatrix& csr, const SynapseImagePlan& plan,
         const std::vector<std::filesystem::path>& index_paths,
         const std::vector<std::filesystem::path>& weight_paths, bool binary, bool padding) {
        // The plan holds counts and not the packed rows, so the matrix has to be passed again. It
        // must be the matrix the plan was counted from, because the rows are packed to fit those
        // counts.
        write_planned_synapse_images(csr, plan, index_paths, weight_paths, form_of(binary),
                                     padding);
      },
      nb::arg("csr"), nb::arg("plan"), nb::arg("index_paths"), nb::arg("weight_paths"),
      nb::arg("binary"), nb::arg("padding"),
      "Writes the index and weight image of every NPU of the plan, packing the rows of the "
      "plan's matrix into them.");

  // ---- mode 1 ----
  m.def(
      "arrival_code",
      [](nb::handle n_row, nb::handle n_col, bool y_first, nb::handle src_tile,
         nb::handle dst_tile) -> std::optional<int> {
        // The grid is built first, so a bad grid raises ValueError even when a tile number would
        // have led to None.
        const TileGrid grid = tile_grid(int64_of(n_row, "nRow"), int64_of(n_col, "nCol"), y_first);
        // A tile number past 64 bits lies off every grid: no neighbour of any tile.
        const auto src = tile_number(src_tile, "src_tile"), dst = tile_number(dst_tile, "dst_tile");
        if (!src || !dst) return std::nullopt;
        // Both numbers are known to fit 64 bits by now. None thus has two sources, a number past
        // 64 bits and a pair for which the engine finds no code, and the caller cannot tell them
        // apart.
        auto code = arrival_code(grid, *src, *dst);
        if (!code) return std::nullopt;
        return static_cast<int>(*code);
      },
      nb::arg("n_row").none(), nb::arg("n_col").none(), nb::arg("y_first"),
      nb::arg("src_tile").none(), nb::arg("dst_tile").none());
  m.def(
      "mode1_lines",
      [](const ConnectionMatrix& csr, nb::handle n_row, nb::handle n_col, bool y_first,
         nb::handle ex_num) {
        const TileGrid grid = tile_grid(int64_of(n_row, "nRow"), int64_of(n_col, "nCol"), y_first);
        // ex_num is passed to the converter under the name neuron_scale[0], which is not its name
        // in this signature, so a message may speak of a configuration entry and not of an
        // argument.
        return mode1_destination_lines(csr, grid, int64_of(ex_num, "neuron_scale[0]"));
      },
      nb::arg("csr"), nb::arg("n_row").none(), nb::arg("n_col").none(), nb::arg("y_first"),
      nb::arg("ex_num").none());
  m.attr("MODE1_COUNTERS") = kMode1Counters;
  // The most rows of one source row group an index word counts.
  m.attr("MAX_GROUP_ROWS") = (int64_t{1} << kIndexCountBits) - 1;
  // The sizes the image files of a build have, for whoever checks a build's directory.
  m.attr("INDEX_REGION_WORDS") = kIndexRegionWords;
  m.attr("NPU_IMAGE_WORDS") = kNpuImageWords;
  m.attr("NCU_IMAGE_BYTES") = kNcuImageBytes;
  m.attr("SPIKE_AREA_BYTES") = kSpikeAreaBytes;
  m.def(
      "index_word_end",
      [](int64_t word) { return index_word_end(bindings::index_word_arg(word)); },
      nb::arg("word").noconvert(), "start + count of an index word.");

  // ---- mode 2 ----
  m.def("merged_padding_bytes", &merged_padding_bytes, nb::arg("index_bytes").noconvert(),
        nb::arg("weight0_bytes").noconvert(), nb::arg("weight1_bytes").noconvert());
  m.def(
      "check_merged_room",
      [](int64_t index_bytes, const std::vector<int64_t>& weight_bytes) {
        check_merged_room(index_bytes, weight_bytes);
      },
      nb::arg("index_bytes").noconvert(), nb::arg("weight_bytes"));
  m.def(
      "write_tile_pair_images",
      [](const CountsIn& counts, const std::vector<RowsIn>& rows, int64_t split,
         const std::vector<std::filesystem::path>& index_paths,
         const std::vector<std::filesystem::path>& weight_paths, bool binary, bool padding,
         int64_t weight_addr_0) {
        // Takes the same counts and rows as write_synapse_images and adds the Split, which is
        // passed on as given.
        write_tile_pair_images(npu_synapses(counts, rows), split, index_paths, weight_paths,
                               form_of(binary), padding, weight_addr_0);
      },
      nb::arg("counts"), nb::arg("rows"), nb::arg("split").noconvert(), nb::arg("index_paths"),
      nb::arg("weight_paths"), nb::arg("binary"), nb::arg("padding"),
      nb::arg("weight_addr_0").noconvert());
  m.def(
      "merge_tile_pairs",
      [](const std::vector<std::vector<std::filesystem::path>>& files,
         const std::vector<std::filesystem::path>& remove_after) {
        // The outer list runs over the kinds of file and not over the pairs: three tile pairs are
        // given as six lists of three paths. The count is tested first because the code below
        // indexes files[0] to files[5].
        if (files.size() != 6)
          throw ValueError("tile pairs are given as six path lists: index0, index1, weight0, "
                           "weight1, ncu0, ncu1");
        const size_t count = files[0].size();
        // One index i is used in all six lists, so they must be equally long. With no pairs at all
        // the six lists are empty, and the merge is called with an empty vector.
        for (const auto& list : files)
          if (list.size() != count)
            throw IndexError("the six path lists of the tile pairs differ in length");
        // Turns the lists around, from one list per kind to one record per pair. Pair 1 takes
        // element 1 of each list, and the six values must follow the field order of TilePairFiles,
        // since they all have the same type.
        std::vector<TilePairFiles> pairs(count);
        for (size_t i = 0; i < count; ++i)
          pairs[i] = {files[0][i], files[1][i], files[2][i], files[3][i], files[4][i], files[5][i]};
        merge_tile_pairs(pairs, remove_after);
      },
      nb::arg("files"), nb::arg("remove_after"));

  // ---- split files ----
  m.def(
      "plan_split_files",
      [](const CountsIn& counts, const std::vector<RowsIn>& rows, int64_t capacity) {
        // Gives Python the number of files, the cuts and the rows before anything is written. A
        // caller needs the file count to make the path lists for write_split_images.
        SplitPlan plan = plan_split_files(npu_synapses(counts, rows), capacity);
        return std::make_tuple(plan.files, plan.cuts, plan.rows);
      },
      nb::arg("counts"), nb::arg("rows"), nb::arg("capacity").noconvert());
  m.def(
      "write_split_images",
      [](const CountsIn& counts, const std::vector<RowsIn>& rows, int64_t capacity,
         const std::vector<std::filesystem::path>& index_paths,
         const std::vector<std::filesystem::path>& weight_paths, bool binary, bool padding,
         int64_t weight_addr_0) {
        // The views are kept in a variable because the plan and the writer both read them. The
        // plan is worked out here again and not taken from Python, so the capacity has to be the
        // one the path lists were sized with.
        const auto npus = npu_synapses(counts, rows);
        SplitPlan plan = plan_split_files(npus, capacity);
        // There is one index path and one weight path for each NPU and file. With 3 NPUs and 2
        // files each list needs 6 paths; 5 index paths raise IndexError before the writer starts.
        check_split_paths(static_cast<size_t>(plan.npus * plan.files), index_paths.size(),
                          weight_paths.size());
        write_split_images(npus, plan, index_paths, weight_paths, form_of(binary), padding,
                           weight_addr_0);
      },
      nb::arg("counts"), nb::arg("rows"), nb::arg("capacity").noconvert(),
      nb::arg("index_paths"), nb::arg("weight_paths"), nb::arg("binary"), nb::arg("padding"),
      nb::arg("weight_addr_0").noconvert());

  m.def(
      "write_ncu_images",
      [](const BytesIn& pages, const std::vector<std::filesystem::path>& paths, int value_bytes,
         int values_per_group, int key, nb::handle group_to_disable, bool binary) {
        const size_t count = pages.shape(0);
        if (count != paths.size())
          throw IndexError(fmt::format("{} NCU pages but {} paths", count, paths.size()));
        // The page length must be value_bytes * values_per_group * ncu_lines. With 2-byte values
        // in groups of 8 that is 16 bytes for each line. Both factors are tested for being
        // positive first, and the cast makes the whole product a size_t, so it is not worked out
        // in int.
        if (value_bytes < 1 || values_per_group < 1 ||
            pages.shape(1) != static_cast<size_t>(value_bytes) * values_per_group *
                                  static_cast<size_t>(chip_sheet::kZk2.ncu_lines))
          throw ValueError(fmt::format("an NCU page of {} bytes does not hold {} groups of {} "
                                       "values of {} bytes",
                                       pages.shape(1), chip_sheet::kZk2.ncu_lines,
                                       values_per_group, value_bytes));
        std::vector<NcuPage> spans(count);
        // Page i starts i page lengths into the buffer: with pages of 4096 bytes, page 2 starts at
        // byte 8192. Only a pointer is stored and no length, which is why the page size had to be
        // settled above. The pages stay in the NumPy array, which lives until the call ends.
        for (size_t i = 0; i < count; ++i) spans[i].data = pages.data() + i * pages.shape(1);
        // group_to_disable is converted before the writer is entered, so a value of the wrong type
        // raises before an image is written.
        write_ncu_images(spans, paths, value_bytes, values_per_group, key,
                         int64_of(group_to_disable, "group_to_disable"), form_of(binary));
      },
      nb::arg("pages"), nb::arg("paths"), nb::arg("value_bytes").noconvert(),
      nb::arg("values_per_group").noconvert(), nb::arg("key").noconvert(),
      nb::arg("group_to_disable").none(), nb::arg("binary"));
}
