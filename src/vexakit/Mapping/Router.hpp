// The chip-mesh router: the mesh of chips (tiles) and its neighbour links, the chips that
// each router group's spikes must reach, one multicast route tree per group, and the
// route tables of zk2 and zk1 written from those trees.
//
// A router group is a run of Router_GroupNum consecutive neurons (absolute order); all
// its neurons share one route tree and one route word per chip. Groups lie on the chips
// in chip-id order, GroupNumOfChip on each.
//
// Route trees are kept as small masks: per group, the chips the tree touches (ascending)
// with one bit per output (bit d = Direction d). The dense planes (groups x chips x 5)
// are made only when someone asks for them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit {

// Outputs of a chip's router; the value is the output's column in a route plane.
enum class Direction : uint8_t {
  kWest = 0,   // to the chip one column west (x - 1)
  kSouth = 1,  // to the chip one row south (y + 1)
  kEast = 2,   // to the chip one column east (x + 1)
  kNorth = 3,  // to the chip one row north (y - 1)
  kLocal = 4,  // into the chip's own NPUs
};
inline constexpr int kDirectionCount = 5;
inline constexpr int kNeighbourDirections = 4;  // every output but kLocal leads to a chip
inline constexpr uint8_t direction_bit(Direction d) {
  return static_cast<uint8_t>(1u << static_cast<int>(d));
}

// The six hardware settings the router reads, as the build's configuration holds them.
struct MeshConfig {
  int64_t nCol = 0;             // chips per row
  int64_t nRow = 0;             // chips per column
  int64_t Tile_NpuNum = 0;      // NPUs per chip
  int64_t Npu_NeuronNum = 0;    // neurons per NPU
  int64_t Router_GroupNum = 0;  // neurons per router group
  bool Is_Y_First = true;       // chips numbered column by column (else row by row)
};

// The mesh: chip numbering, coordinates, neighbour links and where the groups lie.
struct Mesh {
  int64_t X_NumOfChips = 0;      // columns; x grows eastwards from 0
  int64_t Y_NumOfChips = 0;      // rows; y grows southwards from 0
  int64_t NPUNumOfChip = 0;
  int64_t NodeNumOfNpu = 0;
  int64_t RouterGroupRange = 0;  // neurons per router group
  int64_t GroupNumOfChip = 0;    // router groups per chip (rounded down)
  bool Is_Y_First = true;
  int64_t TotalChips = 0;
  int64_t npu_num = 0;           // router groups of the whole mesh
  int64_t group_capacity = -1;   // router groups a route table holds (-1: no table)
  // neighbours[c][d]: the chip one step in direction d (< kLocal) from chip c, -1 where
  // the mesh ends.
  std::vector<std::array<int32_t, kNeighbourDirections>> neighbours;

  // ValueError for a negative setting, a setting beyond 31 bits, or more router groups
  // than `group_capacity` (when it is not negative); ZeroDivisionError for
  // Router_GroupNum 0. The capacity is checked before anything is allocated.
  static Mesh build(const MeshConfig& config, int64_t group_capacity = -1);

  // (x, y) of a chip id (no range check, as the numbering defines it).
  std::pair<int64_t, int64_t> convert_id_to_xy(int64_t chip_id) const;
};

// ValueError unless every neuron of a network of `neuron_num` neurons lies in a router
// group of its own tile. Router groups number the neurons of the whole network in runs of
// `range`, and a tile of `npus` x `per_npu` neurons holds the groups that fall whole within
// it: where `range` does not divide a tile's neurons, the neurons past a tile's last whole
// group would be routed as another tile's (or past the mesh). The refusal names
// Router_GroupNum, the values that fit (divisors of a tile's neurons whose groups on
// `tiles` tiles a route table of `group_capacity` holds; -1: no table) and the tiles the
// network takes.
void check_route_groups_fit(int64_t npus, int64_t per_npu, int64_t range, int64_t neuron_num,
                            int64_t tiles, int64_t group_capacity);

// Lists per router group, in compressed form: the items of group g are
// items[begin[g] .. begin[g + 1]).
struct GroupLists {
  std::vector<size_t> begin;    // npu_num + 1 offsets
  std::vector<uint32_t> items;

  std::span<const uint32_t> of(size_t group) const {
    return {items.data() + begin[group], begin[group + 1] - begin[group]};
  }
};

// One route tree: the chips it touches, ascending, each with its output bits.
struct RouteTree {
  std::vector<uint32_t> chips;
  std::vector<uint8_t> masks;
};

class Router {
 public:
  // ValueError for a negative neuron count or one beyond 32 bits; see Mesh::build.
  Router(const MeshConfig& config, int64_t neuron_num, int64_t group_capacity = -1);
  // A mesh given whole, links included (ValueError for a link off the mesh).
  Router(Mesh mesh, int64_t neuron_num);

  const Mesh& mesh() const { return mesh_; }
  int64_t neuron_num() const { return neuron_num_; }

  // Chip of each router group; replaced by its folded form by a mode-2 flow pass.
  const std::vector<uint32_t>& npus_to_chips() const { return npus_to_chips_; }
  // Trees already laid over each output: load[chip * 5 + direction]. Steers later walks;
  // raised by every completed tree and never reset. Writable so that a caller can start
  // from given loads.
  std::vector<int64_t>& router_load() { return router_load_; }
  const std::vector<int64_t>& router_load() const { return router_load_; }

  // Destination chips per router group (distinct, in order of first appearance while
  // the rows are walked in order), and the router's log section. In mode 2 the second
  // half of the chip ids is folded onto the first, in the lists and in npus_to_chips.
  // IndexError (and nothing changed) for a neuron beyond neuron_num; ValueError for a
  // network larger than the mesh or one whose router groups would straddle tiles
  // (check_route_groups_fit).
  void connection_into_npu_flow(const ConnectionMatrix& matrix, bool fold_halves);

  bool has_flows() const { return has_flows_; }
  const GroupLists& npu_flows_to_chips() const { return flows_; }
  // Groups that have destinations, ascending.
  const std::vector<uint32_t>& flow_groups() const { return flow_groups_; }
  // npus_to_chips as it stood when the last flow pass began (the chip of each neuron's
  // group is read from it).
  const std::vector<uint32_t>& vertex_group_chips() const { return vertex_group_chips_; }
  const std::vector<std::string>& log() const { return log_; }

  // The multicast tree from chip src_id to the chips of dst_ids (any order, repeats and
  // the source allowed); raises router_load by it. IndexError for an id off the mesh.
  RouteTree get_one_src_routing(int64_t src_id, std::span<const int64_t> dst_ids);

  // Flows, then one tree per group with destinations, in ascending group order.
  void gen_routing(const ConnectionMatrix& matrix, bool fold_halves);

  bool has_routes() const { return has_routes_; }
  // Route trees of every group: chips of group g in routes().of(g), their bits in
  // route_masks() at the same positions.
  const GroupLists& routes() const { return routes_; }
  const std::vector<uint8_t>& route_masks() const { return route_masks_; }

  // The dense planes: [group][chip][direction] = 1.0 where the tree leaves chip by
  // direction, 0.0 elsewhere; npu_num * TotalChips * 5 values.
  std::vector<double> route_path() const;

 private:
  void route_all();

  Mesh mesh_;
  int64_t neuron_num_ = 0;
  std::vector<uint32_t> npus_to_chips_;
  std::vector<int64_t> router_load_;

  bool has_flows_ = false;
  GroupLists flows_;
  std::vector<uint32_t> flow_groups_;
  std::vector<uint32_t> vertex_group_chips_;
  std::vector<std::string> log_;

  bool has_routes_ = false;
  GroupLists routes_;
  std::vector<uint8_t> route_masks_;
};

// ---- route tables -----------------------------------------------------------------------

// What differs between the route tables of the chip generations.
struct RouteTableFormat {
  std::array<uint16_t, kDirectionCount> direction_weight;  // bit of each output, by Direction
  bool enable_every_group;   // every group's word enabled, not only those with an output
  chip_sheet::RouteTableLayout layout;  // the table's BRAMs: a router group's position, its tag
};

// 16-bit route word of `group` at a chip where its tree has output bits `mask`: enable
// (bit 15), tag (bits 14..5: the group's block of the table layout, modulo 2^10), output
// bits.
uint16_t route_word(const RouteTableFormat& format, int64_t group, uint8_t mask);

// Route words [group][chip] of every group (npu_num x TotalChips). Needs the routes.
std::vector<uint16_t> route_info(const Router& router, const RouteTableFormat& format);

// The table of every chip, in table order (TotalChips x the table's words: positions of no
// group hold 0), handed to `sink(chip, table)` chip by chip in increasing order; one
// buffer serves every chip. AttributeError before gen_routing.
void for_each_route_table(const Router& router, const RouteTableFormat& format,
                          const std::function<void(int64_t, std::span<const uint16_t>)>& sink);

namespace zk2 {

// Table position of router group g: the chip sheet's zk2 route table layout (zk2.route_brams
// BRAMs, filled in blocks of zk2.route_block_groups).
int64_t get_bram_index(int64_t npu_id);
extern const RouteTableFormat kRouteTable;

// Every run of zk2.route_brams consecutive words (a BRAM row) reversed (the binary image's
// order). ValueError when the count is no multiple of it.
std::vector<uint16_t> bin_reshape(std::span<const uint16_t> data);

// One image per chip of the mesh under save_dir, each file replaced whole: in binary form
// route_info/tile<n>.bin, the table's little-endian words with each BRAM row reversed; in
// text form hex/route_info/tile<n>.hex, the table as 4-digit items, 16 a line.
void write_route_tables(const Router& router, const std::filesystem::path& save_dir,
                        ImageForm form);

}  // namespace zk2

namespace zk1 {

// Image position of router group g: the chip sheet's zk1 route table layout (BRAMs of
// zk1.route_bram_words rows, the last holding the first block).
int64_t get_bram_index(int64_t npu_id);
extern const RouteTableFormat kRouteTable;

// route_info/route_info_<n>.bin per chip: the table's little-endian words, each file
// replaced whole.
void write_route_tables(const Router& router, const std::filesystem::path& save_dir);

}  // namespace zk1

}  // namespace vexakit
