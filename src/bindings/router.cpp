// The chip-mesh router behind vexakit.Mapping.Router: the routing core that the Python
// classes Router, zk2_Router and zk1_Router hold. The Python module reads the
// configuration and the connection matrix; every number that arrives here is checked.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>

#include <fmt/format.h>

#include <limits>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/Router.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;

namespace {

using Ids = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Words = nb::ndarray<const uint16_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A count, size or number of the mesh, checked as the kit checks every integer argument.
int64_t to_int64(nb::handle v, const char* name) { return bindings::int_arg_as<int64_t>(v, name); }

// The span borrows the NumPy array's memory, so it is valid only while the argument is alive. The
// c_contig requirement on Ids is what makes a bare pointer and a length enough, since a strided
// array would need its stride as well.
std::span<const int64_t> span_of(const Ids& a) { return {a.data(), a.shape(0)}; }

// A vector handed to NumPy without a copy: the array owns it.
template <class T, size_t N>
nb::ndarray<nb::numpy, T, nb::ndim<N>> owned_array(std::vector<T>&& data,
                                                   std::array<size_t, N> shape) {
  // The vector moves to the heap first, so its buffer outlives this call without being copied.
  // From here on the pointer must come from held, as data has been moved from. The capsule deletes
  // the vector once the last array that refers to it is gone.
  auto* held = new std::vector<T>(std::move(data));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // The product of shape must equal the number of elements in the vector, because NumPy reads that
  // many from the bare pointer. Callers therefore take the shape from the same mesh or vector that
  // sized the data.
  return nb::ndarray<nb::numpy, T, nb::ndim<N>>(held->data(), N, shape.data(), owner);
}

// Only 1 and 2 name a table format; any other number, such as 0 or 3, raises ValueError. The
// result refers to a namespace constant, so nothing is copied or owned.
const RouteTableFormat& format_of(int generation) {
  if (generation == 2) return zk2::kRouteTable;
  if (generation == 1) return zk1::kRouteTable;
  throw ValueError(fmt::format("unknown chip generation {}", generation));
}

// Expands a sparse tree into a dense array of 0.0 and 1.0 with one row per chip. tree.chips and
// tree.masks run in parallel, and bit d of a mask stands for direction d. Chip 3 with mask 0b101
// sets elements 3 * kDirectionCount + 0 and + 2, and chips outside the tree keep rows of zeros.
// Chip numbers index the array directly, so they must be below chips.
nb::ndarray<nb::numpy, double, nb::ndim<2>> tree_planes(const RouteTree& tree, int64_t chips) {
  std::vector<double> planes(static_cast<size_t>(chips) * kDirectionCount, 0.0);
  for (size_t k = 0; k < tree.chips.size(); ++k)
    for (int d = 0; d < kDirectionCount; ++d)
      if (tree.masks[k] & (1u << d)) planes[tree.chips[k] * kDirectionCount + d] = 1.0;
  return owned_array<double, 2>(std::move(planes),
                                {static_cast<size_t>(chips), size_t{kDirectionCount}});
}

}  // namespace

// Integer arguments arrive as plain handles marked none(), so that None or a wrong type reaches
// to_int64 and is refused under the argument's own name. Is_Y_First is noconvert, so only a real
// bool is taken for it.
VEXAKIT_BINDING(router, 700) {
  nb::class_<Router>(m, "RouterCore")
      .def(
          "__init__",
          [](Router* self, nb::handle nCol, nb::handle nRow, nb::handle Tile_NpuNum, nb::handle Npu_NeuronNum,
             nb::handle Router_GroupNum, bool Is_Y_First, nb::handle neuron_num, nb::handle group_capacity) {
            // The values are matched to the members of MeshConfig by position, so their order must
            // follow its declaration. A braced list is evaluated left to right, so of several bad
            // values the first one listed is reported.
            MeshConfig c{to_int64(nCol, "nCol"),
                         to_int64(nRow, "nRow"),
                         to_int64(Tile_NpuNum, "Tile_NpuNum"),
                         to_int64(Npu_NeuronNum, "Npu_NeuronNum"),
                         to_int64(Router_GroupNum, "Router_GroupNum"),
                         Is_Y_First};
            // nanobind has already allocated the storage, so the router is built in place. If a
            // conversion throws, no Router has been constructed there.
            new (self) Router(c, to_int64(neuron_num, "neuron_num"),
                              to_int64(group_capacity, "group_capacity"));
          },
          nb::arg("nCol").none(), nb::arg("nRow").none(),
          nb::arg("Tile_NpuNum").none(), nb::arg("Npu_NeuronNum").none(),
          nb::arg("Router_GroupNum").none(), nb::arg("Is_Y_First").noconvert(),
          nb::arg("neuron_num").none(), nb::arg("group_capacity").none())
      .def_prop_ro("X_NumOfChips", [](const Router& r) { return r.mesh().X_NumOfChips; })
      .def_prop_ro("Y_NumOfChips", [](const Router& r) { return r.mesh().Y_NumOfChips; })
      .def_prop_ro("NPUNumOfChip", [](const Router& r) { return r.mesh().NPUNumOfChip; })
      .def_prop_ro("NodeNumOfNpu", [](const Router& r) { return r.mesh().NodeNumOfNpu; })
      .def_prop_ro("RouterGroupRange", [](const Router& r) { return r.mesh().RouterGroupRange; })
      .def_prop_ro("GroupNumOfChip", [](const Router& r) { return r.mesh().GroupNumOfChip; })
      .def_prop_ro("Is_Y_First", [](const Router& r) { return r.mesh().Is_Y_First; })
      .def_prop_ro("TotalChips", [](const Router& r) { return r.mesh().TotalChips; })
      .def_prop_ro("npu_num", [](const Router& r) { return r.mesh().npu_num; })
      .def_prop_ro("neuron_num", &Router::neuron_num)
      .def("neighbours",
                   [](const Router& r) {
                     // The table is copied row by row into one flat block, so writing to the
                     // returned array does not change the router. The entry for chip c and
                     // direction d lands at c * kNeighbourDirections + d. The row count comes from
                     // n, which moving flat leaves untouched.
                     const auto& n = r.mesh().neighbours;
                     std::vector<int32_t> flat;
                     flat.reserve(n.size() * kNeighbourDirections);
                     for (const auto& row : n) flat.insert(flat.end(), row.begin(), row.end());
                     return owned_array<int32_t, 2>(
                         std::move(flat), {n.size(), size_t{kNeighbourDirections}});
                   },
                   "neighbours[c][d]: chip one step from c in direction d (< 4), -1 at the "
                   "mesh's edge")
      .def_prop_ro("npus_to_chips", [](const Router& r) { return r.npus_to_chips(); })
      .def(
          "router_load",
          [](nb::handle self) {
            // The router is taken as a Python handle because the same object is needed twice: as
            // the C++ router whose counters are exposed, and as the owner of the array.
            auto& r = nb::cast<Router&>(self);
            size_t shape[2] = {static_cast<size_t>(r.mesh().TotalChips), size_t{kDirectionCount}};
            // Passing self as owner makes the array hold a reference to the Python object, so the
            // counters stay alive as long as the array does. The shape has to match the counters'
            // layout, with the outputs of one chip side by side.
            return nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>(r.router_load().data(), 2, shape,
                                                                self);
          },
          "Loads per chip and output: a writable view of the router's own counters.")
      .def(
          "connection_into_npu_flow_csr",
          [](Router& r, const ConnectionMatrix& matrix, bool fold_halves) {
            r.connection_into_npu_flow(matrix, fold_halves);
          },
          nb::arg("matrix"), nb::arg("fold_halves"))
      .def(
          "gen_routing_csr",
          [](Router& r, const ConnectionMatrix& matrix, bool fold_halves) {
            r.gen_routing(matrix, fold_halves);
          },
          nb::arg("matrix"), nb::arg("fold_halves"))
      .def_prop_ro("has_flows", &Router::has_flows)
      .def_prop_ro("has_routes", &Router::has_routes)
      .def_prop_ro("log", [](const Router& r) { return r.log(); })
      .def_prop_ro("npu_flows_to_chips",
                   [](const Router& r) {
                     // Each call builds a new dict from the groups that flow_groups lists. The
                     // chips of a group are copied into a vector before the cast, so changing the
                     // result in Python leaves the router's flows alone.
                     nb::dict d;
                     for (uint32_t g : r.flow_groups()) {
                       const auto chips = r.npu_flows_to_chips().of(g);
                       d[nb::int_(g)] = nb::cast(std::vector<uint32_t>(chips.begin(), chips.end()));
                     }
                     return d;
                   })
      .def("vertex_group_chips",
                   [](const Router& r) {
                     std::vector<uint32_t> v = r.vertex_group_chips();
                     // The length is read before the move, because v may already be empty by the
                     // time the shape is used.
                     const size_t n = v.size();
                     return owned_array<uint32_t, 1>(std::move(v), {n});
                   })
      .def(
          "get_one_src_routing",
          [](Router& r, nb::handle src_id, const Ids& dst_ids) {
            // The span over dst_ids is used only during this call, while the argument holds the
            // array. The tree that comes back is sparse, and tree_planes widens it to one row for
            // each of the mesh's chips.
            const RouteTree tree = r.get_one_src_routing(to_int64(src_id, "src_id"), span_of(dst_ids));
            return tree_planes(tree, r.mesh().TotalChips);
          },
          nb::arg("src_id").none(), nb::arg("dst_id_list"))
      .def("route_path",
           [](const Router& r) {
             // The axes are group, chip and direction, the last varying fastest: element [g, c, d]
             // lies at (g * TotalChips + c) * kDirectionCount + d.
             return owned_array<double, 3>(
                 r.route_path(), {static_cast<size_t>(r.mesh().npu_num),
                                  static_cast<size_t>(r.mesh().TotalChips), size_t{kDirectionCount}});
           })
      .def(
          "route_info",
          [](const Router& r, int generation) {
            // The format is looked up before route_info runs, so an unknown generation raises
            // ValueError before any table is built. The result has one 16-bit word for each pair
            // of group and chip, with one row per group.
            return owned_array<uint16_t, 2>(
                route_info(r, format_of(generation)),
                {static_cast<size_t>(r.mesh().npu_num), static_cast<size_t>(r.mesh().TotalChips)});
          },
          nb::arg("generation"))
      .def(
          "write_zk2",
          [](const Router& r, const std::filesystem::path& save_dir, bool hex) {
            // The hex flag chooses only the form of the images, text or binary. The zk1 writer
            // below takes no such choice.
            zk2::write_route_tables(r, save_dir,
                                    hex ? ImageForm::Text : ImageForm::Binary);
          },
          nb::arg("save_dir"), nb::arg("hex"))
      .def(
          "write_zk1",
          [](const Router& r, const std::filesystem::path& save_dir) {
            zk1::write_route_tables(r, save_dir);
          },
          nb::arg("save_dir"));

  m.def(
      "zk2_get_bram_index",
      [](nb::handle npu_id) {
        // The type check comes first and the sign check second, so None or a str is refused by
        // to_int64, while -1 raises ValueError here. Zero is accepted.
        const int64_t g = to_int64(npu_id, "npu_id");
        if (g < 0) throw ValueError(fmt::format("router group {} is negative", g));
        return zk2::get_bram_index(g);
      },
      nb::arg("npu_id").none());
  m.def(
      "zk1_get_bram_index",
      [](nb::handle npu_id) {
        const int64_t g = to_int64(npu_id, "npu_id");
        // Same rule as for zk2 above: negative groups are refused before the index is worked out.
        if (g < 0) throw ValueError(fmt::format("router group {} is negative", g));
        return zk1::get_bram_index(g);
      },
      nb::arg("npu_id").none());
  m.def(
      "zk2_bin_reshape",
      [](const Words& data) {
        // The words are read in place from the NumPy array, and the result is a separate vector.
        // It goes back as a column of shape (n, 1), with n taken before the vector is moved.
        std::vector<uint16_t> out = zk2::bin_reshape({data.data(), data.shape(0)});
        const size_t n = out.size();
        return owned_array<uint16_t, 2>(std::move(out), {n, size_t{1}});
      },
      nb::arg("data"));
  m.def(
      "check_route_groups_fit",
      [](nb::handle npus, nb::handle per_npu, nb::handle range, nb::handle neuron_num, nb::handle tiles,
         nb::handle group_capacity) {
        // The names given to to_int64 are the configuration's, so an error about npus speaks of
        // Tile_NpuNum. Function arguments have no fixed evaluation order, so with two bad values
        // either may be the one reported.
        check_route_groups_fit(to_int64(npus, "Tile_NpuNum"), to_int64(per_npu, "Npu_NeuronNum"),
                               to_int64(range, "Router_GroupNum"),
                               to_int64(neuron_num, "neuron_num"), to_int64(tiles, "tiles"),
                               to_int64(group_capacity, "group_capacity"));
      },
      nb::arg("npus").none(), nb::arg("per_npu").none(), nb::arg("range").none(),
      nb::arg("neuron_num").none(), nb::arg("tiles").none(),
      nb::arg("group_capacity").none(),
      "ValueError unless every neuron of the network lies in a router group of its own tile");
}
