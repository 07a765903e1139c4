#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/SNNCompiler/common/register_allocation.hpp"
#include "vexakit/support/logging.hpp"

using namespace vexakit;

namespace {

using Ranges = std::vector<LiveRange>;

// Registers on one position must not overlap; touching is allowed.
bool may_share(const LiveRange& a, const LiveRange& b) {
  return a.last <= b.first || b.last <= a.first;
}

bool valid(const Ranges& ranges, const std::vector<int>& pos, int free_count) {
  if (pos.size() != ranges.size()) return false;
  for (size_t a = 0; a < ranges.size(); ++a) {
    if (pos[a] < 0 || pos[a] >= free_count) return false;
    for (size_t b = a + 1; b < ranges.size(); ++b)
      if (pos[a] == pos[b] && !may_share(ranges[a], ranges[b])) return false;
  }
  return true;
}

// Smallest sum over every assignment, or -1 when none is valid.
int64_t brute_force_sum(const Ranges& ranges, int free_count) {
  const size_t n = ranges.size();
  std::vector<int> pos(n, 0);
  int64_t best = -1;
  while (true) {
    if (valid(ranges, pos, free_count)) {
      int64_t sum = 0;
      for (int p : pos) sum += p;
      if (best < 0 || sum < best) best = sum;
    }
    size_t k = 0;
    while (k < n && ++pos[k] == free_count) pos[k++] = 0;
    if (k == n) return best;
  }
}

// The same answer by plain depth-first search with a running-sum cut, for sets too big
// to enumerate.
int64_t searched_sum(const Ranges& ranges, int free_count) {
  const size_t n = ranges.size();
  std::vector<int> pos(n, -1);
  int64_t best = -1;
  auto go = [&](auto&& self, size_t i, int64_t sum) -> void {
    if (best >= 0 && sum >= best) return;
    if (i == n) {
      best = sum;
      return;
    }
    for (int p = 0; p < free_count; ++p) {
      bool clash = false;
      for (size_t k = 0; k < i && !clash; ++k)
        clash = pos[k] == p && !may_share(ranges[i], ranges[k]);
      if (clash) continue;
      pos[i] = p;
      self(self, i + 1, sum + p);
    }
    pos[i] = -1;
  };
  go(go, 0, 0);
  return best;
}

Ranges random_ranges(std::mt19937& rng, int n, int span) {
  Ranges ranges;
  for (int i = 0; i < n; ++i) {
    int64_t first = std::uniform_int_distribution<int>(0, span)(rng);
    // Zero-length ranges are frequent on purpose: they carry the subtle rule.
    int64_t length = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                         ? 0
                         : std::uniform_int_distribution<int>(1, 6)(rng);
    ranges.push_back({first, first + length});
  }
  return ranges;
}

Ranges ranges_of(const nlohmann::json& pairs) {
  Ranges ranges;
  for (const auto& r : pairs) ranges.push_back({r.at(0).get<int64_t>(), r.at(1).get<int64_t>()});
  return ranges;
}

RegisterPlacement place(const Ranges& ranges, int64_t free_count) {
  return place_registers(ranges, free_count);
}

}  // namespace

TEST(RegisterAllocation, OptimalSumMatchesBruteForce) {
  std::mt19937 rng(20240611);
  int solved = 0, infeasible = 0;
  for (int round = 0; round < 400; ++round) {
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    const int free_count = std::uniform_int_distribution<int>(1, n <= 6 ? 5 : 4)(rng);
    const Ranges ranges = random_ranges(rng, n, 9);
    const int64_t expected = brute_force_sum(ranges, free_count);
    const auto placed = place(ranges, free_count);
    SCOPED_TRACE(::testing::Message() << "round " << round << " free " << free_count);
    if (expected < 0) {
      EXPECT_EQ(placed.status, PlacementStatus::INFEASIBLE);
      EXPECT_TRUE(placed.positions.empty());
      ++infeasible;
    } else {
      ASSERT_EQ(placed.status, PlacementStatus::OPTIMAL);
      EXPECT_TRUE(valid(ranges, placed.positions, free_count));
      EXPECT_EQ(placed.cost(), expected);
      ++solved;
    }
  }
  // Both outcomes must have been exercised for the comparison to mean anything.
  EXPECT_GT(solved, 100);
  EXPECT_GT(infeasible, 20);
}

TEST(RegisterAllocation, MediumSetsMatchPlainSearch) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const int n = std::uniform_int_distribution<int>(9, 14)(rng);
    const int free_count = std::uniform_int_distribution<int>(3, 7)(rng);
    const Ranges ranges = random_ranges(rng, n, 14);
    const int64_t expected = searched_sum(ranges, free_count);
    const auto placed = place(ranges, free_count);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (expected < 0) {
      EXPECT_EQ(placed.status, PlacementStatus::INFEASIBLE);
    } else {
      ASSERT_EQ(placed.status, PlacementStatus::OPTIMAL);
      EXPECT_TRUE(valid(ranges, placed.positions, free_count));
      EXPECT_EQ(placed.cost(), expected);
    }
  }
}

TEST(RegisterAllocation, SmallCases) {
  struct Case {
    const char* what;
    Ranges ranges;
    int free_count;
    int64_t sum;
  } cases[] = {
      {"one register takes the first free one", {{3, 7}}, 4, 0},
      {"a chain of last reads stays on one register", {{0, 1}, {1, 2}, {2, 3}, {3, 9}}, 3, 0},
      {"two live together take 0 and 1", {{0, 4}, {1, 3}}, 5, 1},
      {"touching spans share", {{0, 2}, {2, 4}, {4, 6}}, 2, 0},
      {"a one-statement range may sit on a boundary", {{2, 2}, {0, 2}, {2, 5}}, 3, 0},
      {"but not strictly inside", {{2, 2}, {1, 3}}, 3, 1},
      {"one-statement ranges at one point do not clash", {{0, 10}, {5, 5}, {5, 5}, {5, 5}}, 2, 1},
      {"C may reuse the register of B", {{0, 2}, {1, 3}, {3, 4}}, 3, 1},
      {"statement numbers far apart", {{int64_t{1} << 60, (int64_t{1} << 60) + 5}, {3, int64_t{1} << 61}}, 2, 1},
  };
  for (const auto& c : cases) {
    const auto placed = place(c.ranges, c.free_count);
    ASSERT_EQ(placed.status, PlacementStatus::OPTIMAL) << c.what;
    EXPECT_TRUE(valid(c.ranges, placed.positions, c.free_count)) << c.what;
    EXPECT_EQ(placed.cost(), c.sum) << c.what;
  }
  // The range that only touches the others lands on the lowest register.
  EXPECT_EQ(place({{0, 2}, {1, 3}, {3, 4}}, 3).positions[2], 0);
}

TEST(RegisterAllocation, FailuresNameTheStatus) {
  const auto none = place({}, 0);
  EXPECT_EQ(none.status, PlacementStatus::OPTIMAL);
  EXPECT_TRUE(none.positions.empty());

  const auto crowded = place({{0, 3}, {1, 3}, {2, 3}}, 2);
  EXPECT_EQ(crowded.status, PlacementStatus::INFEASIBLE);
  EXPECT_TRUE(crowded.positions.empty());
  EXPECT_EQ(placement_failure_message(crowded.status), "求解失败: INFEASIBLE.");
  EXPECT_EQ(placement_failure_message(crowded),
            "求解失败: INFEASIBLE. The equations keep 3 values live at once, and 2 registers are "
            "free for them.");
  EXPECT_EQ(placement_failure_message(place({{0, 1}}, 0)),
            "求解失败: INFEASIBLE. The equations keep 1 value live at once, and 0 registers are "
            "free for them.");

  EXPECT_EQ(place({{0, 1}}, 0).status, PlacementStatus::INFEASIBLE);
  for (const auto& bad : {Ranges{{3, 2}}, Ranges{{-1, 2}}})
    EXPECT_EQ(place(bad, 4).status, PlacementStatus::MODEL_INVALID);
  EXPECT_EQ(place({{0, 1}}, -1).status, PlacementStatus::MODEL_INVALID);
}

TEST(RegisterAllocation, LongFreeListsAndFullPressure) {
  // Sixteen values live across one statement with sixteen free registers: all of them
  // are used once, whatever the list length beyond that.
  Ranges ranges;
  for (int i = 0; i < 16; ++i) ranges.push_back({i, 20 + i});
  for (int free_count : {16, 40}) {
    const auto placed = place(ranges, free_count);
    ASSERT_EQ(placed.status, PlacementStatus::OPTIMAL);
    EXPECT_TRUE(valid(ranges, placed.positions, free_count));
    EXPECT_EQ(placed.cost(), 15 * 16 / 2);
  }
  EXPECT_EQ(place(ranges, 15).status, PlacementStatus::INFEASIBLE);
}

// Programs on which proving the least sum takes long (over a second and over four
// minutes without a limit; the least sums in the file come from those runs). The search
// stops at its limit; the placement is still valid and close to the least sum, and the
// stop is logged. With as many registers as values live at the busiest statement a
// placement is still found, with one fewer none is.
TEST(RegisterAllocation, SearchStopsAtItsLimitWithAValidPlacement) {
  std::ifstream in(std::filesystem::path(VEXAKIT_TEST_DATA) / "regalloc" / "long_searches.json");
  const auto programs = nlohmann::json::parse(in).at("programs");
  ASSERT_EQ(programs.size(), 2u);
  for (const auto& program : programs) {
    const Ranges ranges = ranges_of(program.at("ranges"));
    const int free_count = program.at("free").get<int>();
    const int64_t least = program.at("least_sum").get<int64_t>();
    SCOPED_TRACE(program.at("name").get<std::string>());
    std::vector<std::string> warnings;
    log::set_sink([&](log::Level level, std::string_view text) {
      if (level == log::Level::warning) warnings.emplace_back(text);
    });
    const auto placed = place(ranges, free_count);
    log::set_sink({});
    ASSERT_EQ(placed.status, PlacementStatus::FEASIBLE);
    EXPECT_TRUE(valid(ranges, placed.positions, free_count));
    EXPECT_GE(placed.cost(), least);
    EXPECT_LE(placed.cost(), least + least / 20);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("search stopped"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("sum " + std::to_string(placed.cost())), std::string::npos) << warnings[0];
  }
  const Ranges ranges = ranges_of(programs[0].at("ranges"));
  const auto tight = place(ranges, 9);
  ASSERT_TRUE(tight.solved());
  EXPECT_TRUE(valid(ranges, tight.positions, 9));
  EXPECT_EQ(place(ranges, 8).status, PlacementStatus::INFEASIBLE);
}

TEST(RegisterAllocation, TooManyLiveValuesAreRefusedBeforeAnySearch) {
  // Two hundred chained values and, in the middle, seventeen live across one statement.
  Ranges ranges;
  for (int i = 0; i < 200; ++i) ranges.push_back({i, i + 1});
  for (int i = 0; i < 17; ++i) ranges.push_back({100 + i, 130});
  EXPECT_EQ(place(ranges, 16).status, PlacementStatus::INFEASIBLE);
  const auto placed = place(ranges, 18);
  ASSERT_TRUE(placed.solved());
  EXPECT_TRUE(valid(ranges, placed.positions, 18));
}
