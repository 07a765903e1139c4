#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexakit/Mapping/Router.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;

namespace {

MeshConfig mesh_config(int64_t cols, int64_t rows, bool y_first) {
  return MeshConfig{cols, rows, 4, 4096, 1024, y_first};
}

const char* const kNames[] = {"WEST", "SOUTH", "EAST", "NORTH", "LOCAL"};

// A tree as "(x,y) OUTPUT" items, chips ascending by id.
std::vector<std::string> describe(const Router& r, const RouteTree& t) {
  std::vector<std::string> out;
  for (size_t k = 0; k < t.chips.size(); ++k) {
    const auto [x, y] = r.mesh().convert_id_to_xy(t.chips[k]);
    for (int d = 0; d < kDirectionCount; ++d)
      if (t.masks[k] & (1u << d)) out.push_back(fmt::format("({},{}) {}", x, y, kNames[d]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Grid {
  Router r;
  explicit Grid(int64_t cols, int64_t rows, bool y_first = false)
      : r(mesh_config(cols, rows, y_first), 0) {}
  int64_t id(int64_t x, int64_t y) const {
    return r.mesh().Is_Y_First ? x * r.mesh().Y_NumOfChips + y : y * r.mesh().X_NumOfChips + x;
  }
  std::vector<std::string> tree(std::pair<int, int> src, std::vector<std::pair<int, int>> dsts) {
    std::vector<int64_t> ids;
    for (auto [x, y] : dsts) ids.push_back(id(x, y));
    return describe(r, r.get_one_src_routing(id(src.first, src.second), ids));
  }
  int64_t load(int x, int y, Direction d) const {
    return r.router_load()[id(x, y) * kDirectionCount + static_cast<int>(d)];
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST(RouterMesh, NeighboursOfBothNumberings) {
  // nCol 3, nRow 2: neighbours[c] as (WEST, SOUTH, EAST, NORTH), -1 past an edge.
  using Row = std::array<int32_t, 4>;
  const std::vector<Row> by_column = {{-1, 1, 2, -1}, {-1, -1, 3, 0}, {0, 3, 4, -1},
                                      {1, -1, 5, 2},  {2, 5, -1, -1}, {3, -1, -1, 4}};
  const std::vector<Row> by_row = {{-1, 3, 1, -1}, {0, 4, 2, -1}, {1, 5, -1, -1},
                                   {-1, -1, 4, 0}, {3, -1, 5, 1}, {4, -1, -1, 2}};
  const Mesh y_first = Mesh::build(mesh_config(3, 2, true));
  const Mesh x_first = Mesh::build(mesh_config(3, 2, false));
  EXPECT_EQ(std::vector<Row>(y_first.neighbours.begin(), y_first.neighbours.end()), by_column);
  EXPECT_EQ(std::vector<Row>(x_first.neighbours.begin(), x_first.neighbours.end()), by_row);
  EXPECT_EQ(y_first.convert_id_to_xy(3), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(x_first.convert_id_to_xy(4), (std::pair<int64_t, int64_t>{1, 1}));
}

TEST(RouterMesh, GroupsPerChipAndDegenerateMeshes) {
  const Mesh m = Mesh::build({3, 2, 16, 4094, 1024, true});
  EXPECT_EQ(m.GroupNumOfChip, 63);  // rounded down
  EXPECT_EQ(m.npu_num, 6 * 63);
  const Mesh one = Mesh::build(mesh_config(1, 1, true));
  EXPECT_EQ(one.neighbours, (std::vector<std::array<int32_t, 4>>{{-1, -1, -1, -1}}));
  const Mesh none = Mesh::build(mesh_config(0, 5, false));
  EXPECT_EQ(none.TotalChips, 0);
  EXPECT_EQ(none.npu_num, 0);
  EXPECT_EQ(Mesh::build({2, 2, 4, 4096, 65536, true}).npu_num, 0);  // groups larger than a chip

  EXPECT_THROW(Mesh::build({2, 2, 4, 4096, 0, true}), ZeroDivisionError);
  EXPECT_EQ(error_text<ValueError>([] { Mesh::build({-1, 2, 4, 4096, 1024, true}); }),
            "nCol must not be negative, got -1");
  EXPECT_EQ(error_text<ValueError>([] { Mesh::build(mesh_config(33, 32, true), 16384); }),
            "the mesh has 1056 chips of 16 router groups, more than the 16384 router groups a "
            "route table holds");
  EXPECT_NO_THROW(Mesh::build(mesh_config(32, 32, true), 16384));
}

// Trees are the same in coordinates whichever way the chips are numbered.
class RouterTreeExamples : public ::testing::TestWithParam<bool> {};

TEST_P(RouterTreeExamples, WorkedExamplesAndEdgeCases) {
  const bool y_first = GetParam();
  {  // 6 x 4, source (0,0), destinations (2,0) straight and (2,1) from the tree
    Grid g(6, 4, y_first);
    EXPECT_EQ(g.tree({0, 0}, {{2, 0}, {2, 1}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) LOCAL", "(2,0) SOUTH", "(2,1) LOCAL"}));
    EXPECT_EQ(g.load(2, 0, Direction::kSouth), 1);
    EXPECT_EQ(g.load(2, 1, Direction::kLocal), 1);
    int64_t total = 0;
    for (int64_t v : g.r.router_load()) total += v;
    EXPECT_EQ(total, 5);
  }
  {  // empty list: nothing, not even the source's LOCAL
    Grid g(3, 3, y_first);
    EXPECT_EQ(g.tree({1, 1}, {}), V{});
    for (int64_t v : g.r.router_load()) EXPECT_EQ(v, 0);
  }
  {  // the source alone, listed twice
    Grid g(3, 3, y_first);
    EXPECT_EQ(g.tree({1, 1}, {{1, 1}, {1, 1}}), V{"(1,1) LOCAL"});
    EXPECT_EQ(g.load(1, 1, Direction::kLocal), 1);
  }
  {  // straight down the column, however loaded the outputs are
    Grid g(4, 5, y_first);
    g.r.router_load()[g.id(1, 0) * kDirectionCount + static_cast<int>(Direction::kSouth)] = 9;
    EXPECT_EQ(g.tree({1, 0}, {{1, 3}}),
              (V{"(1,0) SOUTH", "(1,1) SOUTH", "(1,2) SOUTH", "(1,3) LOCAL"}));
  }
  {  // two destinations east in the row: one line, the near one forwards and delivers
    Grid g(5, 2, y_first);
    EXPECT_EQ(g.tree({0, 1}, {{3, 1}, {1, 1}, {3, 1}}),
              (V{"(0,1) EAST", "(1,1) EAST", "(1,1) LOCAL", "(2,1) EAST", "(3,1) LOCAL"}));
  }
  {  // unloaded: all x hops first
    Grid g(4, 4, y_first);
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) SOUTH", "(2,1) SOUTH", "(2,2) LOCAL"}));
  }
  {  // a loaded EAST sends the first hop south; the next hop reads the chip it reached
    Grid g(4, 4, y_first);
    g.r.router_load()[g.id(0, 0) * kDirectionCount + static_cast<int>(Direction::kEast)] = 1;
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}}),
              (V{"(0,0) SOUTH", "(0,1) EAST", "(1,1) EAST", "(2,1) SOUTH", "(2,2) LOCAL"}));
  }
  {  // a destination on an earlier walk costs no hop
    Grid g(4, 4, y_first);
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}, {2, 1}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) SOUTH", "(2,1) LOCAL", "(2,1) SOUTH",
                 "(2,2) LOCAL"}));
  }
  {  // the tree passed (4,2)'s column: (3,3) is reached from (3,0), not from (4,2)
    Grid g(6, 4, y_first);
    EXPECT_EQ(g.tree({0, 0}, {{4, 0}, {4, 2}, {3, 3}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) EAST", "(3,0) EAST", "(3,0) SOUTH",
                 "(3,1) SOUTH", "(3,2) SOUTH", "(3,3) LOCAL", "(4,0) LOCAL", "(4,0) SOUTH",
                 "(4,1) SOUTH", "(4,2) LOCAL"}));
  }
}

INSTANTIATE_TEST_SUITE_P(BothNumberings, RouterTreeExamples, ::testing::Bool());

TEST(RouterTree, LoadsSteerTheSecondTreeAndDoubleStraightOnes) {
  Grid g(4, 4);
  const V first = g.tree({0, 0}, {{2, 2}});
  const V second = g.tree({0, 0}, {{2, 2}});
  EXPECT_NE(first, second);  // the first tree's EAST at (0,0) turns the second south
  EXPECT_EQ(second.front(), "(0,0) SOUTH");

  Grid s(4, 4);
  EXPECT_EQ(s.tree({0, 0}, {{3, 0}}), s.tree({0, 0}, {{3, 0}}));
  EXPECT_EQ(s.load(0, 0, Direction::kEast), 2);
}

TEST(RouterTree, IdsOffTheMeshAndAWalkThatGoesAstray) {
  Grid g(3, 3);
  const std::vector<int64_t> off = {9};
  EXPECT_EQ(error_text<IndexError>([&] { g.r.get_one_src_routing(0, off); }),
            "destination chip 9 is not on the mesh of 9 chips");
  EXPECT_THROW(g.r.get_one_src_routing(-1, {}), IndexError);

  // A mesh whose link east of (1,0) leads to (1,1): the walk from (0,0) to (2,1) goes
  // east, "east", south and ends on (1,2).
  Mesh broken = Mesh::build(mesh_config(3, 3, false));
  broken.neighbours[1][static_cast<int>(Direction::kEast)] = 4;
  Router r(std::move(broken), 0);
  const std::vector<int64_t> to = {5};  // (2,1)
  EXPECT_EQ(error_text<RuntimeError>([&] { r.get_one_src_routing(0, to); }),
            "routing final_id 7 is not equal to dst_id 5");
  for (int64_t v : r.router_load()) EXPECT_EQ(v, 0);
}

TEST(RouterFlows, FirstAppearanceOrderFoldingAndLog) {
  // 4 x 1 chips, row by row, 4 groups of 250 neurons a chip.
  const MeshConfig c{4, 1, 1, 1000, 250, false};
  const std::vector<uint32_t> src = {1600, 1600, 300, 10, 10, 300, 300, 20};
  const std::vector<uint32_t> dst = {10, 700, 3999, 2100, 20, 1100, 3500, 1999};
  const std::vector<uint32_t> zeros(src.size(), 0);
  const ConnectionMatrix m =
      ConnectionMatrix::from_writes(4000, src, dst, zeros, {}, SynapseValueKind::Float32);
  Router r(c, 4000);
  r.gen_routing(m, false);
  EXPECT_EQ(r.flow_groups(), (std::vector<uint32_t>{0, 1, 6}));
  const auto chips = [&](size_t g) {
    auto s = r.npu_flows_to_chips().of(g);
    return std::vector<uint32_t>(s.begin(), s.end());
  };
  EXPECT_EQ(chips(0), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(chips(1), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(r.log().back(), "\tp6: [0]\n");
  EXPECT_EQ(r.log()[3], "Is_Y_First: False\n");

  // The same synapses, folded: chips 2 and 3 become 0 and 1.
  Router folded(c, 4000);
  folded.gen_routing(m, true);
  const auto g0 = folded.npu_flows_to_chips().of(0);
  EXPECT_EQ(std::vector<uint32_t>(g0.begin(), g0.end()), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(folded.npus_to_chips()[15], 1u);  // group 15 lay on chip 3

  const std::vector<uint32_t> one = {5, 5, 5}, bad = {0, 1, 4000}, none(3, 0);
  const ConnectionMatrix beyond =
      ConnectionMatrix::from_writes(4001, one, bad, none, {}, SynapseValueKind::Float32);
  EXPECT_EQ(error_text<IndexError>([&] { folded.gen_routing(beyond, false); }),
            "destination neuron 4000 is outside 0..3999");
  EXPECT_EQ(folded.npus_to_chips()[15], 1u);  // unchanged by the failed pass
}

TEST(RouteTables, WordsAtTheirPositionsInBothGenerations) {
  // 2 x 1 chips, 16 groups of 1024 a chip; group 0 from chip 0 to both chips.
  Router r(MeshConfig{2, 1, 4, 4096, 1024, false}, 2 * 16384);
  const std::vector<uint32_t> sources = {0, 0}, dests = {1, 16384}, values = {0, 0};
  r.gen_routing(ConnectionMatrix::from_writes(2 * 16384, sources, dests, values, {},
                                              SynapseValueKind::Float32),
                false);
  std::vector<std::vector<uint16_t>> zk2_tables, zk1_tables;
  for_each_route_table(r, zk2::kRouteTable, [&](int64_t, std::span<const uint16_t> t) {
    zk2_tables.emplace_back(t.begin(), t.end());
  });
  for_each_route_table(r, zk1::kRouteTable, [&](int64_t, std::span<const uint16_t> t) {
    zk1_tables.emplace_back(t.begin(), t.end());
  });
  ASSERT_EQ(zk2_tables.size(), 2u);
  EXPECT_EQ(zk2_tables[0][3], 0x8000 | 16 | 1);  // LOCAL and EAST at chip 0
  EXPECT_EQ(zk2_tables[1][3], 0x8010);
  EXPECT_EQ(zk2_tables[1][7], 0x8000);           // group 1: enabled, no output
  EXPECT_EQ(zk2_tables[1][4 * 32], 0);           // no group 32
  EXPECT_EQ(zk1_tables[0][15], 0x8000 | 16 | 2);
  EXPECT_EQ(zk1_tables[1][31], 0);               // group 1: not enabled on zk1
  EXPECT_EQ(route_info(r, zk2::kRouteTable)[0 * 2 + 1], 0x8010);
  EXPECT_EQ(zk2::bin_reshape(std::vector<uint16_t>{1, 2, 3, 4}),
            (std::vector<uint16_t>{4, 3, 2, 1}));

  Router none(MeshConfig{2, 1, 4, 4096, 1024, false}, 1);
  EXPECT_THROW(zk1::write_route_tables(none, "/nonexistent/never"), AttributeError);
}
