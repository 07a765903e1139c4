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

TEST(RouterTree, WorkedExamplesAndEdgeCases) {
  {  // 6 x 4, source (0,0), destinations (2,0) straight and (2,1) from the tree
    Grid g(6, 4);
    EXPECT_EQ(g.tree({0, 0}, {{2, 0}, {2, 1}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) LOCAL", "(2,0) SOUTH", "(2,1) LOCAL"}));
    EXPECT_EQ(g.load(2, 0, Direction::kSouth), 1);
    EXPECT_EQ(g.load(2, 1, Direction::kLocal), 1);
    int64_t total = 0;
    for (int64_t v : g.r.router_load()) total += v;
    EXPECT_EQ(total, 5);
  }
  {  // empty list: nothing, not even the source's LOCAL
    Grid g(3, 3);
    EXPECT_EQ(g.tree({1, 1}, {}), V{});
    for (int64_t v : g.r.router_load()) EXPECT_EQ(v, 0);
  }
  {  // the source alone, listed twice
    Grid g(3, 3);
    EXPECT_EQ(g.tree({1, 1}, {{1, 1}, {1, 1}}), V{"(1,1) LOCAL"});
    EXPECT_EQ(g.load(1, 1, Direction::kLocal), 1);
  }
  {  // straight down the column, however loaded the outputs are
    Grid g(4, 5, true);
    g.r.router_load()[g.id(1, 0) * kDirectionCount + static_cast<int>(Direction::kSouth)] = 9;
    EXPECT_EQ(g.tree({1, 0}, {{1, 3}}),
              (V{"(1,0) SOUTH", "(1,1) SOUTH", "(1,2) SOUTH", "(1,3) LOCAL"}));
  }
  {  // two destinations east in the row: one line, the near one forwards and delivers
    Grid g(5, 2);
    EXPECT_EQ(g.tree({0, 1}, {{3, 1}, {1, 1}, {3, 1}}),
              (V{"(0,1) EAST", "(1,1) EAST", "(1,1) LOCAL", "(2,1) EAST", "(3,1) LOCAL"}));
  }
  {  // unloaded: all x hops first
    Grid g(4, 4);
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) SOUTH", "(2,1) SOUTH", "(2,2) LOCAL"}));
  }
  {  // a loaded EAST sends the first hop south; the next hop reads the chip it reached
    Grid g(4, 4);
    g.r.router_load()[g.id(0, 0) * kDirectionCount + static_cast<int>(Direction::kEast)] = 1;
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}}),
              (V{"(0,0) SOUTH", "(0,1) EAST", "(1,1) EAST", "(2,1) SOUTH", "(2,2) LOCAL"}));
  }
  {  // a destination on an earlier walk costs no hop
    Grid g(4, 4, true);
    EXPECT_EQ(g.tree({0, 0}, {{2, 2}, {2, 1}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) SOUTH", "(2,1) LOCAL", "(2,1) SOUTH",
                 "(2,2) LOCAL"}));
  }
  {  // the tree passed (4,2)'s column: (3,3) is reached from (3,0), not from (4,2)
    Grid g(6, 4);
    EXPECT_EQ(g.tree({0, 0}, {{4, 0}, {4, 2}, {3, 3}}),
              (V{"(0,0) EAST", "(1,0) EAST", "(2,0) EAST", "(3,0) EAST", "(3,0) SOUTH",
                 "(3,1) SOUTH", "(3,2) SOUTH", "(3,3) LOCAL", "(4,0) LOCAL", "(4,0) SOUTH",
                 "(4,1) SOUTH", "(4,2) LOCAL"}));
  }
}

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
