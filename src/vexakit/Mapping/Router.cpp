#include "vexakit/Mapping/Router.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit {

namespace {

constexpr int64_t kSettingLimit = std::numeric_limits<int32_t>::max();
constexpr uint8_t kLocalBit = direction_bit(Direction::kLocal);

int64_t checked_setting(const char* name, int64_t value) {
  if (value < 0) throw ValueError(fmt::format("{} must not be negative, got {}", name, value));
  if (value > kSettingLimit)
    throw ValueError(fmt::format("{} = {} is beyond what a mesh can hold", name, value));
  return value;
}

}  // namespace

// ---- mesh ---------------------------------------------------------------------------------

Mesh Mesh::build(const MeshConfig& config, int64_t group_capacity) {
  Mesh m;
  m.X_NumOfChips = checked_setting("nCol", config.nCol);
  m.Y_NumOfChips = checked_setting("nRow", config.nRow);
  m.NPUNumOfChip = checked_setting("Tile_NpuNum", config.Tile_NpuNum);
  m.NodeNumOfNpu = checked_setting("Npu_NeuronNum", config.Npu_NeuronNum);
  m.RouterGroupRange = checked_setting("Router_GroupNum", config.Router_GroupNum);
  if (m.RouterGroupRange == 0) throw ZeroDivisionError("integer division or modulo by zero");
  m.GroupNumOfChip = m.NPUNumOfChip * m.NodeNumOfNpu / m.RouterGroupRange;
  m.Is_Y_First = config.Is_Y_First;
  m.TotalChips = m.X_NumOfChips * m.Y_NumOfChips;
  if (m.TotalChips > kSettingLimit)
    throw ValueError(fmt::format("a mesh of {} x {} chips is beyond what the router can number",
                                 m.X_NumOfChips, m.Y_NumOfChips));
  const __int128 groups = static_cast<__int128>(m.GroupNumOfChip) * m.TotalChips;
  if (group_capacity >= 0 && groups > group_capacity)
    throw ValueError(fmt::format("the mesh has {} chips of {} router groups, more than the {} "
                                 "router groups a route table holds",
                                 m.TotalChips, m.GroupNumOfChip, group_capacity));
  if (groups > kSettingLimit)
    throw ValueError(fmt::format("the mesh has more router groups ({} chips of {}) than the "
                                 "router can number",
                                 m.TotalChips, m.GroupNumOfChip));
  m.npu_num = static_cast<int64_t>(groups);
  m.group_capacity = group_capacity;

  m.neighbours.assign(static_cast<size_t>(m.TotalChips), {-1, -1, -1, -1});
  const int64_t step_y = m.Is_Y_First ? 1 : m.X_NumOfChips;  // id step one row south
  const int64_t step_x = m.Is_Y_First ? m.Y_NumOfChips : 1;  // id step one column east
  for (int64_t i = 0; i < m.TotalChips; ++i) {
    const auto [x, y] = m.convert_id_to_xy(i);
    auto& n = m.neighbours[static_cast<size_t>(i)];
    if (y > 0) n[static_cast<int>(Direction::kNorth)] = static_cast<int32_t>(i - step_y);
    if (y < m.Y_NumOfChips - 1) n[static_cast<int>(Direction::kSouth)] = static_cast<int32_t>(i + step_y);
    if (x > 0) n[static_cast<int>(Direction::kWest)] = static_cast<int32_t>(i - step_x);
    if (x < m.X_NumOfChips - 1) n[static_cast<int>(Direction::kEast)] = static_cast<int32_t>(i + step_x);
  }
  return m;
}

std::pair<int64_t, int64_t> Mesh::convert_id_to_xy(int64_t chip_id) const {
  if ((Is_Y_First ? Y_NumOfChips : X_NumOfChips) == 0)
    throw ZeroDivisionError("integer division or modulo by zero");
  if (Is_Y_First) return {chip_id / Y_NumOfChips, chip_id % Y_NumOfChips};
  return {chip_id % X_NumOfChips, chip_id / X_NumOfChips};
}

// ---- route trees --------------------------------------------------------------------------

namespace {

// Grows one multicast tree at a time; its buffers serve every tree of a routing pass.
//
// The tree chips are kept in the order they joined the tree (a chip reached again keeps
// its first place). A remaining destination is reached from a tree chip that lies on a
// shortest path from the source to it (inside their bounding box), the nearest such chip;
// each destination keeps its best such chip up to date as chips join, so a pass costs
// one scan of the destinations instead of a scan of every tree chip for each of them.
class TreeBuilder {
 public:
  explicit TreeBuilder(const Mesh& mesh)
      : mesh_(mesh),
        mask_(static_cast<size_t>(mesh.TotalChips), 0),
        in_tree_(static_cast<size_t>(mesh.TotalChips), 0) {}

  // The tree from src to dsts (chip ids on the mesh); raises `load` by it.
  void build(uint32_t src, std::span<const uint32_t> dsts, std::vector<int64_t>& load,
             RouteTree& out) {
    src_ = src;
    std::tie(src_x_, src_y_) = mesh_.convert_id_to_xy(src);
    tree_phase_ = false;
    pending_.clear();
    join(src);

    // Destinations in the source's row or column: straight walks from the source.
    for (uint32_t dst : dsts) {
      const auto [dx, dy] = mesh_.convert_id_to_xy(dst);
      const int64_t diff_x = src_x_ - dx, diff_y = src_y_ - dy;
      if (diff_x != 0 && diff_y != 0) {
        pending_.push_back({dst, dx, dy, std::abs(diff_x) + std::abs(diff_y), -1, 0, true});
        continue;
      }
      const Direction d = diff_x < 0   ? Direction::kEast
                          : diff_x > 0 ? Direction::kWest
                          : diff_y < 0 ? Direction::kSouth
                                       : Direction::kNorth;
      uint32_t current = src;
      for (int64_t hop = std::abs(diff_x) + std::abs(diff_y); hop > 0; --hop) {
        current = step(current, d);
        join(current);
      }
      mark(current, kLocalBit);
    }

    // The others, nearest first, each from the tree chip nearest to it.
    tree_phase_ = true;
    for (Pending& p : pending_)
      for (uint32_t s : tree_) consider(p, s);
    for (size_t remaining = pending_.size(); remaining > 0; --remaining) {
      Pending* chosen = nullptr;
      for (Pending& p : pending_) {
        if (!p.alive) continue;
        if (!chosen || p.gap() < chosen->gap() ||
            (p.gap() == chosen->gap() && p.best_hops < chosen->best_hops))
          chosen = &p;
      }
      walk(*chosen, load);
    }

    // The tree's flags, ascending by chip, are added to the loads.
    std::sort(touched_.begin(), touched_.end());
    out.chips.clear();
    out.masks.clear();
    for (uint32_t c : touched_) {
      const uint8_t m = mask_[c];
      if (m != 0) {
        out.chips.push_back(c);
        out.masks.push_back(m);
        for (int d = 0; d < kDirectionCount; ++d)
          if (m & (1u << d)) ++load[static_cast<size_t>(c) * kDirectionCount + d];
      }
      mask_[c] = 0;
      in_tree_[c] = 0;
    }
    touched_.clear();
    tree_.clear();
  }

 private:
  struct Pending {
    uint32_t chip;
    int64_t x, y;
    int64_t l1;         // hops from the source
    int64_t best_hops;  // hops from the source of the best tree chip, -1 before the first
    uint32_t best_chip;
    bool alive;
    int64_t gap() const { return l1 - best_hops; }  // hops still to walk
  };

  void touch(uint32_t c) {
    if (!mask_[c] && !in_tree_[c]) touched_.push_back(c);
  }
  void mark(uint32_t c, uint8_t bits) {
    touch(c);
    mask_[c] |= bits;
  }
  void join(uint32_t c) {
    if (in_tree_[c]) return;
    touch(c);
    in_tree_[c] = 1;
    tree_.push_back(c);
    if (tree_phase_)
      for (Pending& p : pending_)
        if (p.alive) consider(p, c);
  }

  // A chip counts for a destination when it lies on a shortest path from the source to
  // it; the farthest from the source wins, the earliest in tree order on a tie.
  void consider(Pending& p, uint32_t s) {
    const auto [sx, sy] = mesh_.convert_id_to_xy(s);
    if (sx < std::min(src_x_, p.x) || sx > std::max(src_x_, p.x) || sy < std::min(src_y_, p.y) ||
        sy > std::max(src_y_, p.y))
      return;
    const int64_t hops = std::abs(sx - src_x_) + std::abs(sy - src_y_);
    if (hops > p.best_hops) {
      p.best_hops = hops;
      p.best_chip = s;
    }
  }

  // One hop from `from` in direction d, flagging the output it leaves by.
  uint32_t step(uint32_t from, Direction d) {
    mark(from, direction_bit(d));
    const int32_t next = mesh_.neighbours[from][static_cast<int>(d)];
    if (next < 0)
      throw RuntimeError(fmt::format("routing step from chip {} leaves the mesh", from));
    return static_cast<uint32_t>(next);
  }

  // From the destination's best tree chip to it; where both an x and a y hop lead on,
  // the less loaded output wins (x on a tie). Loads are those before this tree.
  void walk(Pending& p, const std::vector<int64_t>& load) {
    const auto [sx, sy] = mesh_.convert_id_to_xy(p.best_chip);
    int64_t diff_x = sx - p.x, diff_y = sy - p.y;
    const Direction dir_x = diff_x <= 0 ? Direction::kEast : Direction::kWest;
    const Direction dir_y = diff_y <= 0 ? Direction::kSouth : Direction::kNorth;
    diff_x = std::abs(diff_x);
    diff_y = std::abs(diff_y);
    uint32_t current = p.best_chip;
    while (diff_x > 0 || diff_y > 0) {
      const int64_t* row = &load[static_cast<size_t>(current) * kDirectionCount];
      const bool y_hop = diff_y > 0 && (row[static_cast<int>(dir_x)] > row[static_cast<int>(dir_y)] ||
                                        diff_x <= 0);
      if (y_hop) {
        --diff_y;
        current = step(current, dir_y);
      } else {
        --diff_x;
        current = step(current, dir_x);
      }
      join(current);
    }
    mark(current, kLocalBit);
    if (current != p.chip)
      throw RuntimeError(
          fmt::format("routing final_id {} is not equal to dst_id {}", current, p.chip));
    p.alive = false;
  }

  const Mesh& mesh_;
  std::vector<uint8_t> mask_;     // output bits per chip
  std::vector<uint8_t> in_tree_;
  std::vector<uint32_t> touched_; // chips with bits or on the tree, to clear afterwards
  std::vector<uint32_t> tree_;    // tree chips in joining order
  std::vector<Pending> pending_;
  uint32_t src_ = 0;
  int64_t src_x_ = 0, src_y_ = 0;
  bool tree_phase_ = false;
};

}  // namespace

// ---- router groups and tiles -------------------------------------------------------------

namespace {

// Divisors of n, ascending.
std::vector<int64_t> divisors(int64_t n) {
  std::vector<int64_t> low, high;
  for (int64_t d = 1; d * d <= n; ++d) {
    if (n % d) continue;
    low.push_back(d);
    if (d != n / d) high.push_back(n / d);
  }
  low.insert(low.end(), high.rbegin(), high.rend());
  return low;
}

// Divisors of a * b, ascending, from those of each (both at most 31 bits).
std::vector<int64_t> divisors_of_product(int64_t a, int64_t b) {
  std::vector<int64_t> all;
  for (int64_t x : divisors(a))
    for (int64_t y : divisors(b)) all.push_back(x * y);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

void check_route_groups_fit(int64_t npus, int64_t per_npu, int64_t range, int64_t neuron_num,
                            int64_t tiles, int64_t group_capacity) {
  if (range <= 0 || npus <= 0 || per_npu <= 0 || npus > kSettingLimit || per_npu > kSettingLimit)
    return;  // refused by the mesh's own checks
  const int64_t tile = npus * per_npu;
  if (tile % range == 0) return;
  const int64_t whole = tile / range;  // groups that lie whole on a tile
  if (neuron_num <= whole * range) return;
  // The group sizes that fit: divisors of a tile's neurons whose groups the route table
  // holds; one group an NPU first, then the nearest on either side of the size given.
  const int64_t used = std::max<int64_t>(tiles, (neuron_num + tile - 1) / tile);
  std::vector<int64_t> fits;
  for (int64_t d : divisors_of_product(npus, per_npu))
    if (group_capacity < 0 || used * (tile / d) <= group_capacity) fits.push_back(d);
  std::vector<std::string> named;
  if (std::find(fits.begin(), fits.end(), per_npu) != fits.end())
    named.push_back(fmt::format("{} (one router group an NPU)", per_npu));
  const auto above = std::upper_bound(fits.begin(), fits.end(), range);
  std::vector<int64_t> nearest;
  if (above != fits.begin()) nearest.push_back(*std::prev(above));
  if (above != fits.end()) nearest.push_back(*above);
  std::erase(nearest, per_npu);
  if (!nearest.empty())
    named.push_back(nearest.size() == 1
                        ? fmt::format("{}, the nearest to {}", nearest[0], range)
                        : fmt::format("{} or {}, the nearest to {}", nearest[0], nearest[1],
                                      range));
  std::string advice;
  for (size_t i = 0; i < named.size(); ++i) advice += (i ? "; " : "") + named[i];
  const int64_t needs = (neuron_num + tile - 1) / tile;
  const std::string held =
      whole == 0 ? fmt::format("Router_GroupNum {} is more than the {} neurons of a tile, which "
                               "then holds no whole router group",
                               range, tile)
                 : fmt::format("Router_GroupNum {} does not divide the {} neurons of a tile: a "
                               "tile's {} whole router groups hold its first {} neurons, and "
                               "the network's {} neurons reach past them",
                               range, tile, whole, whole * range, neuron_num);
  throw ValueError(fmt::format(
      "{} (neuron {} would be routed as another tile's). Set Router_GroupNum to a divisor "
      "of {}: {}; the network then takes {} tile{}",
      held, whole * range, tile, advice.empty() ? "none fits the route table" : advice,
      needs, needs == 1 ? "" : "s"));
}

// ---- router -------------------------------------------------------------------------------

Router::Router(const MeshConfig& config, int64_t neuron_num, int64_t group_capacity)
    : Router(Mesh::build(config, group_capacity), neuron_num) {}

Router::Router(Mesh mesh, int64_t neuron_num) : mesh_(std::move(mesh)) {
  if (neuron_num < 0)
    throw ValueError(fmt::format("neuron_num must not be negative, got {}", neuron_num));
  if (neuron_num > std::numeric_limits<uint32_t>::max())
    throw ValueError(fmt::format("neuron_num = {} does not fit in 32 bits", neuron_num));
  if (mesh_.neighbours.size() != static_cast<size_t>(mesh_.TotalChips))
    throw ValueError(fmt::format("{} neighbour rows for {} chips", mesh_.neighbours.size(),
                                 mesh_.TotalChips));
  if (mesh_.RouterGroupRange <= 0 || mesh_.npu_num != mesh_.GroupNumOfChip * mesh_.TotalChips)
    throw ValueError("the mesh's router groups do not match its chips");
  for (const auto& row : mesh_.neighbours)
    for (int32_t n : row)
      if (n < -1 || n >= mesh_.TotalChips)
        throw ValueError(fmt::format("neighbour link to chip {} is off the mesh", n));
  neuron_num_ = neuron_num;
  npus_to_chips_.resize(static_cast<size_t>(mesh_.npu_num));
  for (int64_t g = 0; g < mesh_.npu_num; ++g)
    npus_to_chips_[static_cast<size_t>(g)] = static_cast<uint32_t>(g / mesh_.GroupNumOfChip);
  router_load_.assign(static_cast<size_t>(mesh_.TotalChips) * kDirectionCount, 0);
}

namespace {

// Row access over the CSR holder: rows are walked in the order of their sources' first
// synapse through handles; a row's handle is its source, so that rows of one group,
// whatever their order, are read from one region of the arrays.
struct CsrRows {
  const ConnectionMatrix& m;
  size_t count() const { return m.sources.size(); }
  uint32_t handle(size_t i) const { return m.sources[i]; }
  int64_t source_of(uint32_t h) const { return static_cast<int64_t>(h); }
  std::span<const uint32_t> destinations_of(uint32_t h) const {
    const uint32_t b = m.indptr[h], e = m.indptr[h + 1];
    return {m.indices.data() + b, e - b};
  }
};

std::string chip_list_text(std::span<const uint32_t> chips) {
  std::string s = "[";
  for (size_t i = 0; i < chips.size(); ++i) {
    if (i) s += ", ";
    s += fmt::to_string(chips[i]);
  }
  s += "]";
  return s;
}

IndexError neuron_outside(const char* what, int64_t v, int64_t neuron_num) {
  return IndexError(fmt::format("{} neuron {} is outside 0..{}", what, v, neuron_num - 1));
}

// The network fits the mesh's tiles, and its router groups the tiles and the route table.
void check_network_fits(const Mesh& m, int64_t neuron_num) {
  const int64_t chip_neurons = m.NPUNumOfChip * m.NodeNumOfNpu;
  if (neuron_num > m.TotalChips * chip_neurons)
    throw ValueError(fmt::format(
        "the network's {} neurons need {} tiles of {} neurons (Tile_NpuNum {} x "
        "Npu_NeuronNum {}), more than the {} of the mesh (nRow {} x nCol {})",
        neuron_num, (neuron_num + chip_neurons - 1) / chip_neurons, chip_neurons,
        m.NPUNumOfChip, m.NodeNumOfNpu, m.TotalChips, m.Y_NumOfChips, m.X_NumOfChips));
  check_route_groups_fit(m.NPUNumOfChip, m.NodeNumOfNpu, m.RouterGroupRange, neuron_num,
                         m.TotalChips, m.group_capacity);
}

// The chip of a neuron's router group. A table per group (small enough to stay in cache)
// and a shift where the group size allows it: a table per neuron would miss the cache on
// every synapse of a large network.
struct GroupChip {
  const std::vector<uint32_t>& chips;  // by router group
  int64_t range;
  bool pow2 = (range & (range - 1)) == 0;
  int shift = std::countr_zero(static_cast<uint64_t>(range));

  uint32_t operator()(int64_t v) const {
    return chips[static_cast<size_t>(pow2 ? v >> shift : v / range)];
  }
};

// The rows with synapses, grouped by their source's router group, keeping their order:
// group g's rows are rows[begin[g] .. begin[g + 1]).
struct GroupedRows {
  std::vector<size_t> begin;
  std::vector<uint32_t> rows;
};

GroupedRows rows_by_group(const CsrRows& rows, size_t groups, int64_t range,
                          int64_t neuron_num) {
  GroupedRows out;
  out.begin.assign(groups + 1, 0);
  std::vector<uint32_t> with_synapses;
  for (size_t i = 0; i < rows.count(); ++i) {
    const uint32_t h = rows.handle(i);
    if (rows.destinations_of(h).empty()) continue;
    const int64_t s = rows.source_of(h);
    if (s < 0 || s >= neuron_num) throw neuron_outside("source", s, neuron_num);
    ++out.begin[static_cast<size_t>(s / range) + 1];
    with_synapses.push_back(h);
  }
  for (size_t g = 0; g < groups; ++g) out.begin[g + 1] += out.begin[g];
  out.rows.resize(with_synapses.size());
  std::vector<size_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (uint32_t h : with_synapses)
    out.rows[fill[static_cast<size_t>(rows.source_of(h) / range)]++] = h;
  return out;
}

// The distinct destination chips of each group, in order of first appearance; the groups
// that have any are appended to `flow_groups`.
GroupLists destination_chips(const CsrRows& rows, const GroupedRows& grouped,
                             const GroupChip& chip_of, int64_t chips, int64_t neuron_num,
                             std::vector<uint32_t>& flow_groups) {
  const size_t groups = grouped.begin.size() - 1;
  GroupLists flows;
  flows.begin.assign(groups + 1, 0);
  std::vector<uint32_t> seen(static_cast<size_t>(chips), 0);  // group + 1 that saw it
  for (size_t g = 0; g < groups; ++g) {
    const auto stamp = static_cast<uint32_t>(g + 1);
    for (size_t k = grouped.begin[g]; k < grouped.begin[g + 1]; ++k) {
      for (const auto dst : rows.destinations_of(grouped.rows[k])) {
        const auto d = static_cast<int64_t>(dst);
        if (d < 0 || d >= neuron_num) throw neuron_outside("destination", d, neuron_num);
        const uint32_t chip = chip_of(d);
        if (seen[chip] != stamp) {
          seen[chip] = stamp;
          flows.items.push_back(chip);
        }
      }
    }
    flows.begin[g + 1] = flows.items.size();
    if (flows.begin[g + 1] != flows.begin[g]) flow_groups.push_back(static_cast<uint32_t>(g));
  }
  return flows;
}

// Mode 2 runs the network on two halves of the grid: the chip ids from `split` on fold
// onto the first half. Each group's folded chips, distinct, in order of first appearance.
uint32_t fold_chip(uint32_t c, uint32_t split) { return c >= split ? c - split : c; }

GroupLists folded_flows(const GroupLists& flows, uint32_t split, int64_t chips) {
  const size_t groups = flows.begin.size() - 1;
  GroupLists folded;
  folded.begin.assign(groups + 1, 0);
  std::vector<uint32_t> seen(static_cast<size_t>(chips), 0);
  for (size_t g = 0; g < groups; ++g) {
    const auto stamp = static_cast<uint32_t>(g + 1);
    for (uint32_t c : flows.of(g)) {
      const uint32_t f = fold_chip(c, split);
      if (seen[f] != stamp) {
        seen[f] = stamp;
        folded.items.push_back(f);
      }
    }
    folded.begin[g + 1] = folded.items.size();
  }
  return folded;
}

// The router's part of the build log: the mesh, then each group's destination chips.
std::vector<std::string> flow_log(const Mesh& m, const GroupLists& flows,
                                  const std::vector<uint32_t>& flow_groups) {
  std::vector<std::string> log;
  log.reserve(7 + flow_groups.size());
  log.push_back("-----------Router-----------\n");
  log.push_back(fmt::format("X_NumOfChips_used: {}\n", m.X_NumOfChips));
  log.push_back(fmt::format("Y_NumOfChips_used: {}\n", m.Y_NumOfChips));
  log.push_back(fmt::format("Is_Y_First: {}\n", m.Is_Y_First ? "True" : "False"));
  log.push_back(fmt::format("RouterGroupRange: {}\n", m.RouterGroupRange));
  log.push_back(fmt::format("Router_GroupNum: {}\n", m.NodeNumOfNpu));
  log.push_back("npu_flows_to_chips: \n");
  for (uint32_t g : flow_groups)
    log.push_back(fmt::format("\tp{}: {}\n", g, chip_list_text(flows.of(g))));
  return log;
}

}  // namespace

void Router::connection_into_npu_flow(const ConnectionMatrix& matrix, bool fold_halves) {
  const CsrRows rows{matrix};
  const Mesh& m = mesh_;
  check_network_fits(m, neuron_num_);
  // The chips of the groups as npus_to_chips stands now.
  std::vector<uint32_t> group_chips = npus_to_chips_;
  const GroupChip chip_of{group_chips, m.RouterGroupRange};
  const size_t groups = static_cast<size_t>(m.npu_num);
  std::vector<uint32_t> flow_groups;
  GroupLists flows = destination_chips(
      rows, rows_by_group(rows, groups, m.RouterGroupRange, neuron_num_), chip_of,
      m.TotalChips, neuron_num_, flow_groups);
  std::vector<uint32_t> folded_chips;
  if (fold_halves) {
    const auto split = static_cast<uint32_t>(m.TotalChips / 2);
    flows = folded_flows(flows, split, m.TotalChips);
    folded_chips = npus_to_chips_;
    for (uint32_t& c : folded_chips) c = fold_chip(c, split);
  }
  std::vector<std::string> log = flow_log(m, flows, flow_groups);

  // Nothing above changed the router; now the pass takes effect as a whole.
  if (fold_halves) npus_to_chips_ = std::move(folded_chips);
  vertex_group_chips_ = std::move(group_chips);
  flows_ = std::move(flows);
  flow_groups_ = std::move(flow_groups);
  log_ = std::move(log);
  has_flows_ = true;
}


RouteTree Router::get_one_src_routing(int64_t src_id, std::span<const int64_t> dst_ids) {
  const auto check = [&](const char* what, int64_t id) {
    if (id < 0 || id >= mesh_.TotalChips)
      throw IndexError(fmt::format("{} chip {} is not on the mesh of {} chips", what, id,
                                   mesh_.TotalChips));
    return static_cast<uint32_t>(id);
  };
  const uint32_t src = check("source", src_id);
  std::vector<uint32_t> dsts;
  dsts.reserve(dst_ids.size());
  for (int64_t d : dst_ids) dsts.push_back(check("destination", d));
  RouteTree tree;
  TreeBuilder(mesh_).build(src, dsts, router_load_, tree);
  return tree;
}

void Router::route_all() {
  TreeBuilder builder(mesh_);
  GroupLists routes;
  routes.begin.assign(static_cast<size_t>(mesh_.npu_num) + 1, 0);
  std::vector<uint8_t> masks;
  RouteTree tree;
  size_t next = 0;  // position in flow_groups_
  for (size_t g = 0; g < static_cast<size_t>(mesh_.npu_num); ++g) {
    if (next < flow_groups_.size() && flow_groups_[next] == g) {
      ++next;
      builder.build(npus_to_chips_[g], flows_.of(g), router_load_, tree);
      routes.items.insert(routes.items.end(), tree.chips.begin(), tree.chips.end());
      masks.insert(masks.end(), tree.masks.begin(), tree.masks.end());
    }
    routes.begin[g + 1] = routes.items.size();
  }
  routes_ = std::move(routes);
  route_masks_ = std::move(masks);
  has_routes_ = true;
}

void Router::gen_routing(const ConnectionMatrix& matrix, bool fold_halves) {
  connection_into_npu_flow(matrix, fold_halves);
  route_all();
}


std::vector<double> Router::route_path() const {
  const auto chips = static_cast<size_t>(mesh_.TotalChips);
  std::vector<double> planes(static_cast<size_t>(mesh_.npu_num) * chips * kDirectionCount, 0.0);
  if (!has_routes_) return planes;
  for (size_t g = 0; g + 1 < routes_.begin.size(); ++g) {
    for (size_t k = routes_.begin[g]; k < routes_.begin[g + 1]; ++k) {
      double* cell = &planes[(g * chips + routes_.items[k]) * kDirectionCount];
      for (int d = 0; d < kDirectionCount; ++d)
        if (route_masks_[k] & (1u << d)) cell[d] = 1.0;
    }
  }
  return planes;
}

// ---- route tables -------------------------------------------------------------------------

uint16_t route_word(const RouteTableFormat& format, int64_t group, uint8_t mask) {
  uint32_t word = static_cast<uint32_t>((group / format.layout.block_groups) & 0x3FF) << 5;
  if (format.enable_every_group || mask != 0) word |= 0x8000u;
  for (int d = 0; d < kDirectionCount; ++d)
    if (mask & (1u << d)) word += format.direction_weight[static_cast<size_t>(d)];
  return static_cast<uint16_t>(word);
}

namespace {

void require_routes(const Router& router) {
  if (!router.has_routes())
    throw AttributeError("the router has no route_path yet: gen_routing must run first");
}

void check_capacity(const Mesh& mesh, const RouteTableFormat& format) {
  if (mesh.npu_num > format.layout.words)
    throw ValueError(fmt::format("the mesh has {} router groups, more than the {} a route "
                                 "table holds",
                                 mesh.npu_num, format.layout.words));
}

}  // namespace

std::vector<uint16_t> route_info(const Router& router, const RouteTableFormat& format) {
  require_routes(router);
  const Mesh& m = router.mesh();
  const auto chips = static_cast<size_t>(m.TotalChips);
  std::vector<uint16_t> words(static_cast<size_t>(m.npu_num) * chips);
  const GroupLists& routes = router.routes();
  for (size_t g = 0; g < static_cast<size_t>(m.npu_num); ++g) {
    const uint16_t idle = route_word(format, static_cast<int64_t>(g), 0);
    std::fill_n(words.begin() + static_cast<ptrdiff_t>(g * chips), chips, idle);
    for (size_t k = routes.begin[g]; k < routes.begin[g + 1]; ++k)
      words[g * chips + routes.items[k]] =
          route_word(format, static_cast<int64_t>(g), router.route_masks()[k]);
  }
  return words;
}

void for_each_route_table(const Router& router, const RouteTableFormat& format,
                          const std::function<void(int64_t, std::span<const uint16_t>)>& sink) {
  require_routes(router);
  const Mesh& m = router.mesh();
  check_capacity(m, format);
  const auto groups = static_cast<size_t>(m.npu_num);
  const auto chips = static_cast<size_t>(m.TotalChips);

  // Tree entries regrouped by chip, groups ascending within a chip.
  const GroupLists& routes = router.routes();
  std::vector<size_t> chip_begin(chips + 1, 0);
  for (uint32_t c : routes.items) ++chip_begin[c + 1];
  for (size_t c = 0; c < chips; ++c) chip_begin[c + 1] += chip_begin[c];
  std::vector<uint32_t> entry_group(routes.items.size());
  std::vector<uint8_t> entry_mask(routes.items.size());
  {
    std::vector<size_t> fill(chip_begin.begin(), chip_begin.end() - 1);
    for (size_t g = 0; g < groups; ++g)
      for (size_t k = routes.begin[g]; k < routes.begin[g + 1]; ++k) {
        const size_t at = fill[routes.items[k]]++;
        entry_group[at] = static_cast<uint32_t>(g);
        entry_mask[at] = router.route_masks()[k];
      }
  }

  std::vector<uint16_t> idle(static_cast<size_t>(format.layout.words), 0);
  for (size_t g = 0; g < groups; ++g)
    idle[static_cast<size_t>(format.layout.position(static_cast<int64_t>(g)))] =
        route_word(format, static_cast<int64_t>(g), 0);
  std::vector<uint16_t> table(idle.size());
  for (size_t c = 0; c < chips; ++c) {
    std::copy(idle.begin(), idle.end(), table.begin());
    for (size_t k = chip_begin[c]; k < chip_begin[c + 1]; ++k)
      table[static_cast<size_t>(format.layout.position(entry_group[k]))] =
          route_word(format, entry_group[k], entry_mask[k]);
    sink(static_cast<int64_t>(c), table);
  }
}

namespace {

void append_le16(std::string& out, uint16_t w) {
  out.push_back(static_cast<char>(w & 0xFF));
  out.push_back(static_cast<char>(w >> 8));
}

}  // namespace

namespace zk2 {

int64_t get_bram_index(int64_t npu_id) { return chip_sheet::kZk2.route_table().position(npu_id); }

// Output bits of the zk2 route word: EAST 0, WEST 1, SOUTH 2, NORTH 3, LOCAL 4.
const RouteTableFormat kRouteTable{{2, 4, 1, 8, 16}, true, chip_sheet::kZk2.route_table()};

namespace {

// The binary image's word at table position p: a BRAM row's words (one a BRAM) reversed.
constexpr size_t kRowWords = static_cast<size_t>(chip_sheet::kZk2.route_brams);
constexpr size_t image_position(size_t p) { return p - p % kRowWords + kRowWords - 1 - p % kRowWords; }

}  // namespace

std::vector<uint16_t> bin_reshape(std::span<const uint16_t> data) {
  if (data.size() % kRowWords != 0)
    throw ValueError(fmt::format("bin_reshape needs a multiple of {} words, got {}", kRowWords,
                                 data.size()));
  std::vector<uint16_t> out(data.size());
  for (size_t p = 0; p < data.size(); ++p) out[p] = data[image_position(p)];
  return out;
}

void write_route_tables(const Router& router, const std::filesystem::path& save_dir,
                        ImageForm form) {
  require_routes(router);
  const bool binary = form == ImageForm::Binary;
  const auto dir = binary ? save_dir / "route_info" : save_dir / "hex" / "route_info";
  make_directories(dir);
  std::string bytes;
  for_each_route_table(router, kRouteTable, [&](int64_t chip, std::span<const uint16_t> table) {
    bytes.clear();
    if (binary) {
      for (size_t p = 0; p < table.size(); ++p) append_le16(bytes, table[image_position(p)]);
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      for (size_t p = 0; p < table.size(); ++p) {
        const uint16_t w = table[p];
        for (int shift = 12; shift >= 0; shift -= 4) bytes.push_back(kDigits[(w >> shift) & 0xF]);
        if (p % 16 == 15) bytes.push_back('\n');
      }
    }
    write_file_atomically(dir / fmt::format("tile{}{}", chip, binary ? ".bin" : ".hex"), bytes);
  });
}

}  // namespace zk2

namespace zk1 {

constexpr auto& kSheet = chip_sheet::kZk1;

int64_t get_bram_index(int64_t npu_id) { return kSheet.route_table().position(npu_id); }

constexpr std::array<uint16_t, kDirectionCount> output_bits() {
  static_assert(kSheet.route_output_bits.size() == kDirectionCount);
  std::array<uint16_t, kDirectionCount> bits{};
  for (size_t d = 0; d < bits.size(); ++d)
    bits[d] = static_cast<uint16_t>(kSheet.route_output_bits[d]);
  return bits;
}

// Output bits of the zk1 route word, by Direction (west, south, east, north, local).
const RouteTableFormat kRouteTable{output_bits(), false, kSheet.route_table()};

void write_route_tables(const Router& router, const std::filesystem::path& save_dir) {
  require_routes(router);
  const auto dir = save_dir / "route_info";
  make_directories(dir);
  std::string bytes;
  for_each_route_table(router, kRouteTable, [&](int64_t chip, std::span<const uint16_t> table) {
    bytes.clear();
    for (uint16_t w : table) append_le16(bytes, w);
    write_file_atomically(dir / fmt::format("route_info_{}.bin", chip), bytes);
  });
}

}  // namespace zk1

}  // namespace vexakit
