#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "test_util.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Populations A (0..2) and B (3..4); sources 2 and 0 wrote in that order, source 2's row
// out of destination order.
ConnectionMatrix sample() {
  return ConnectionMatrix::build(5, {0, 2, 2, 4, 4, 4}, {3, 4, 4, 3},
                                 {bits(0.5f), bits(0.25f), bits(1.5f), 7u}, {0, 0, 0, 1},
                                 SynapseValueKind::Float32, {2, 0});
}

}  // namespace

TEST(ConnectionMatrix, RowsAndLookups) {
  ConnectionMatrix m = sample();
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(m.has_row(0));
  EXPECT_FALSE(m.has_row(1));
  EXPECT_FALSE(m.has_row(99));
  EXPECT_EQ(m.row(2), (std::pair<size_t, size_t>{2, 4}));
  EXPECT_EQ(m.row(99), (std::pair<size_t, size_t>{0, 0}));
  ASSERT_EQ(m.destinations(2).size(), 2u);
  EXPECT_EQ(m.destinations(2)[0], 4u);  // insertion order kept

  struct Case {
    uint32_t src, dst;
    std::optional<size_t> pos;
  } cases[] = {{0, 3, 0}, {0, 4, 1}, {2, 4, 2}, {2, 3, 3}, {2, 2, std::nullopt},
               {1, 3, std::nullopt}, {0, 0, std::nullopt}, {7, 3, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(m.find(c.src, c.dst), c.pos) << c.src << "," << c.dst;

  EXPECT_FLOAT_EQ(m.float_at(1), 0.25f);
  EXPECT_EQ(m.kind_at(0), SynapseValueKind::Float32);
  EXPECT_EQ(m.kind_at(3), SynapseValueKind::UInt32);
  EXPECT_EQ(m.values[3], 7u);
}

TEST(ConnectionMatrix, SortedRowsNeedNoPermutation) {
  ConnectionMatrix m = ConnectionMatrix::build(3, {0, 2, 2, 3}, {0, 2, 1}, {1, 2, 3}, {},
                                               SynapseValueKind::UInt32, {0, 2});
  EXPECT_TRUE(m.by_destination().empty());
  EXPECT_EQ(m.find(0, 2), 1u);
  EXPECT_EQ(m.find(0, 1), std::nullopt);
  EXPECT_EQ(m.kind_at(2), SynapseValueKind::UInt32);
  EXPECT_TRUE(sample().by_destination().size() == 4u);
}

TEST(ConnectionMatrix, EmptyNetwork) {
  ConnectionMatrix m = ConnectionMatrix::build(0, {0}, {}, {}, {}, SynapseValueKind::Float32, {});
  EXPECT_EQ(m.size(), 0u);
  EXPECT_FALSE(m.has_row(0));
  EXPECT_EQ(m.find(0, 0), std::nullopt);
}

TEST(ConnectionMatrix, RejectsInconsistentArrays) {
  using V = std::vector<uint32_t>;
  struct Case {
    const char* what;
    uint32_t n;
    V indptr, indices, values;
    std::vector<uint8_t> kinds;
    V sources;
  } cases[] = {
      {"indptr length", 2, {0, 1}, {0}, {1}, {}, {0}},
      {"indptr start", 2, {1, 1, 1}, {}, {}, {}, {}},
      {"indptr end", 2, {0, 1, 1}, {0, 1}, {1, 1}, {}, {0}},
      {"indptr decreasing", 2, {0, 2, 1}, {0}, {1}, {}, {0}},
      {"value count", 2, {0, 1, 1}, {0}, {}, {}, {0}},
      {"kind count", 2, {0, 1, 1}, {0}, {1}, {0, 0}, {0}},
      {"bad kind", 2, {0, 1, 1}, {0}, {1}, {2}, {0}},
      {"destination range", 2, {0, 1, 1}, {2}, {1}, {}, {0}},
      {"repeated pair", 2, {0, 3, 3}, {1, 0, 1}, {1, 2, 3}, {}, {0}},
      {"source missing", 2, {0, 1, 2}, {0, 0}, {1, 1}, {}, {0}},
      {"source without row", 2, {0, 1, 1}, {0}, {1}, {}, {1}},
      {"source twice", 2, {0, 1, 1}, {0}, {1}, {}, {0, 0}},
  };
  for (auto& c : cases)
    EXPECT_THROW(ConnectionMatrix::build(c.n, c.indptr, c.indices, c.values, c.kinds,
                                         SynapseValueKind::Float32, c.sources),
                 ValueError)
        << c.what;
}

TEST(ConnectionMatrix, MergesWritesInNetworkOrder) {
  // Source 4 writes first; (4, 2) is written twice (first place, the sum of the weights,
  // as BrainPy's layers add them); a second projection writes (1, 3) again and adds
  // integer-valued synapses, (1, 0) twice.
  std::vector<uint32_t> src{4, 4, 4, 1, 1, 4, 1, 1}, dst{2, 0, 2, 3, 3, 5, 0, 0};
  std::vector<uint32_t> val{bits(0.6f), bits(2.f), bits(1.2f), bits(4.f), bits(0.5f), 7u, 9u,
                            0xFFFFFFFFu};
  std::vector<uint8_t> kinds{0, 0, 0, 0, 0, 1, 1, 1};
  ConnectionMatrix m =
      ConnectionMatrix::from_writes(6, src, dst, val, kinds, SynapseValueKind::Float32);
  EXPECT_EQ(m.sources, (std::vector<uint32_t>{4, 1}));
  EXPECT_EQ(m.indptr, (std::vector<uint32_t>{0, 0, 2, 2, 2, 5, 5}));
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{3, 0, 2, 0, 5}));
  // 0.6f + 1.2f in single precision, as BrainPy adds them; 9 + (-1) as 32-bit words.
  EXPECT_EQ(m.values, (std::vector<uint32_t>{bits(4.5f), 8u, bits(0.6f + 1.2f), bits(2.f), 7u}));
  EXPECT_EQ(bits(0.6f + 1.2f), bits(1.8000001f));
  EXPECT_EQ(m.kind_at(1), SynapseValueKind::UInt32);
  EXPECT_EQ(m.kind_at(2), SynapseValueKind::Float32);
  EXPECT_EQ(m.find(4, 5), 4u);

  // A pair given a single-precision and an integer weight has no one sum; integer weights
  // whose sum leaves 32 bits either way are refused.
  std::vector<uint32_t> twice{0, 0}, to{1, 1}, mixed_values{bits(1.f), 2u};
  std::vector<uint8_t> mixed{0, 1}, integers{1, 1};
  EXPECT_EQ(error_text<ValueError>([&] {
              ConnectionMatrix::from_writes(2, twice, to, mixed_values, mixed,
                                            SynapseValueKind::Float32);
            }),
            "synapse (0, 1) is given twice, with a single-precision and an integer weight: "
            "their sum has no one kind");
  std::vector<uint32_t> large{0xC0000000u, 0x80000000u};
  EXPECT_THROW(ConnectionMatrix::from_writes(2, twice, to, large, integers,
                                             SynapseValueKind::Float32),
               OverflowError);

  ConnectionMatrix none = ConnectionMatrix::from_writes(3, {}, {}, {}, {},
                                                        SynapseValueKind::Float32);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.sources.empty());

  std::vector<uint32_t> one{0}, far{3}, two{0, 1};
  EXPECT_THROW(ConnectionMatrix::from_writes(3, far, one, one, {}, SynapseValueKind::Float32),
               ValueError);
  EXPECT_THROW(ConnectionMatrix::from_writes(3, one, far, one, {}, SynapseValueKind::Float32),
               ValueError);
  EXPECT_THROW(ConnectionMatrix::from_writes(3, two, one, one, {}, SynapseValueKind::Float32),
               ValueError);
}

TEST(ConnectionMatrix, RefusesWeightsThatAreNotFinite) {
  const uint32_t nan = bits(std::numeric_limits<float>::quiet_NaN());
  const uint32_t inf = bits(std::numeric_limits<float>::infinity());
  struct Case {
    uint32_t value;
    const char* message;
  } cases[] = {{nan, "synapse 2 -> 4: weight nan is not a finite number"},
               {inf, "synapse 2 -> 4: weight inf is not a finite number"},
               {inf | 0x80000000u, "synapse 2 -> 4: weight -inf is not a finite number"}};
  for (const auto& c : cases) {
    std::vector<uint32_t> src{0, 2}, dst{3, 4}, val{bits(0.5f), c.value};
    EXPECT_EQ(error_text<ValueError>([&] {
                ConnectionMatrix::from_writes(5, src, dst, val, {}, SynapseValueKind::Float32);
              }),
              c.message);
    EXPECT_THROW(ConnectionMatrix::build(5, {0, 0, 0, 1, 1, 1}, {4}, {c.value}, {},
                                         SynapseValueKind::Float32, {2}),
                 ValueError);
  }
  // The same bits as an integer weight are a number; finite weights whose sum is not are
  // refused as that sum.
  std::vector<uint32_t> src{1, 2, 2}, dst{3, 4, 4}, val{nan, bits(3e38f), bits(3e38f)};
  std::vector<uint8_t> kinds{1, 0, 0};
  EXPECT_EQ(error_text<ValueError>([&] {
              ConnectionMatrix::from_writes(5, src, dst, val, kinds, SynapseValueKind::Float32);
            }),
            "synapse 2 -> 4: weight inf is not a finite number");
  const auto m = ConnectionMatrix::from_writes(5, {src.data(), 1}, {dst.data(), 1},
                                               {val.data(), 1}, {kinds.data(), 1},
                                               SynapseValueKind::Float32);
  EXPECT_EQ(m.values, (std::vector<uint32_t>{nan}));
}

// A layer's rows that lie past the network are refused by the first of them that holds
// synapses, whether the layer begins inside the network or past its end; empty ones pass.
TEST(ConnectionMatrix, LayerRowsPastTheNetworkAreRefused) {
  const std::vector<int32_t> indices{0, 1};
  const auto layer = [&](uint32_t src0, std::vector<int64_t> indptr) {
    ConnectionMatrix::Part p;
    p.src0 = src0;
    p.indptr = std::move(indptr);
    p.indices = indices;
    p.weight = 0.5;
    return std::vector<ConnectionMatrix::Part>{p};
  };
  EXPECT_EQ(error_text<ValueError>([&] { ConnectionMatrix::from_parts(10, layer(9, {0, 1, 1, 2})); }),
            "source 11 outside 0..10");
  EXPECT_EQ(error_text<ValueError>([&] { ConnectionMatrix::from_parts(10, layer(5000, {0, 0, 2})); }),
            "source 5001 outside 0..10");
  EXPECT_EQ(ConnectionMatrix::from_parts(10, layer(5000, {0, 0, 0})).size(), 0u);
  EXPECT_EQ(ConnectionMatrix::from_parts(10, layer(8, {0, 1, 2, 2})).size(), 2u);
}

// A layer's weights are refused as the same synapses written one by one are: the first
// weight, in row order, that is no finite number once the row's pairs are summed (a sum
// at an earlier place of the row named before a later weight that was never finite).
TEST(ConnectionMatrix, LayerWeightsThatAreNotFiniteAreRefusedAsWrites) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<int64_t> indptr;
    std::vector<int32_t> indices;
    std::vector<float> weights;
  } cases[] = {
      {"an infinite weight", {0, 1, 3}, {2, 0, 1}, {0.5f, 1.0f, inf}},
      {"a sum past the range before a later infinity", {0, 0, 3}, {1, 2, 1}, {3e38f, inf, 3e38f}},
      {"nothing to refuse", {0, 2, 3}, {1, 2, 1}, {1.0f, 2.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    ConnectionMatrix::Part p;
    p.indptr = c.indptr;
    p.indices = c.indices;
    p.float_weights = c.weights;
    std::vector<uint32_t> src, dst, val;
    for (size_t r = 0; r + 1 < c.indptr.size(); ++r)
      for (int64_t k = c.indptr[r]; k < c.indptr[r + 1]; ++k)
        src.push_back(static_cast<uint32_t>(r)), dst.push_back(c.indices[k]),
            val.push_back(bits(c.weights[k]));
    const auto writes = [&] {
      ConnectionMatrix::from_writes(3, src, dst, val, {}, SynapseValueKind::Float32);
    };
    const auto layer = [&] { ConnectionMatrix::from_parts(3, std::vector{p}); };
    if (std::string(c.what) == "nothing to refuse") {
      EXPECT_NO_THROW(layer());
      continue;
    }
    EXPECT_EQ(error_text<ValueError>(layer), error_text<ValueError>(writes)) << c.what;
  }
}

// A layer's destination ids are checked a block at a time: whichever block or tail holds
// the first id outside, negative or past the network, it is the one named.
TEST(ConnectionMatrix, LayerDestinationsOutsideAreNamed) {
  for (const int64_t at : {0, 15, 16, 35, 39}) {
    for (const int32_t bad : {-1, 5, std::numeric_limits<int32_t>::min()}) {
      std::vector<int32_t> ids(40, 1);
      ids[at] = bad;
      ConnectionMatrix::Part p;
      p.dst0 = 2;
      p.indptr = {0, 40};
      p.indices = ids;
      p.weight = 1.0;
      EXPECT_EQ(error_text<ValueError>([&] { ConnectionMatrix::from_parts(7, std::vector{p}); }),
                fmt::format("destination {} outside 0..7", int64_t{2} + bad))
          << at << " " << bad;
    }
  }
}

// Layers merged as their synapses written one by one are, whatever the rows hold: rows of
// one synapse up to rows far longer than the rest, destinations repeated within a row and
// across layers that share their destinations, a row written by one layer or by several.
TEST(ConnectionMatrix, LayersMergeAsTheirWrites) {
  std::mt19937 rng(7);
  for (const uint32_t span : {1u, 3u, 40u, 5000u}) {  // destinations a layer reaches
    std::vector<std::vector<int64_t>> indptrs;
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> weights;
    std::vector<uint32_t> src, dst, val;
    const uint32_t neurons = 6000;
    for (int layer = 0; layer < 3; ++layer) {
      const uint32_t rows = 50;
      std::vector<int64_t> indptr{0};
      std::vector<int32_t> row_ids;
      std::vector<float> w;
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t length = r == 7 ? 3000 : rng() % 40;
        for (uint32_t k = 0; k < length; ++k) {
          row_ids.push_back(static_cast<int32_t>(rng() % span));
          w.push_back(static_cast<float>(rng() % 1000) / 8.0f);
        }
        indptr.push_back(static_cast<int64_t>(row_ids.size()));
      }
      indptrs.push_back(indptr);
      ids.push_back(row_ids);
      weights.push_back(w);
    }
    std::vector<ConnectionMatrix::Part> parts(3);
    const uint32_t src0[] = {0, 10, 30}, dst0[] = {0, 0, 100};
    for (size_t p = 0; p < 3; ++p) {
      parts[p].src0 = src0[p];
      parts[p].dst0 = dst0[p];
      parts[p].indptr = indptrs[p];
      parts[p].indices = ids[p];
      parts[p].float_weights = weights[p];
      for (size_t r = 0; r + 1 < indptrs[p].size(); ++r)
        for (int64_t k = indptrs[p][r]; k < indptrs[p][r + 1]; ++k)
          src.push_back(src0[p] + static_cast<uint32_t>(r)),
              dst.push_back(dst0[p] + static_cast<uint32_t>(ids[p][k])),
              val.push_back(bits(weights[p][k]));
    }
    const auto layers = ConnectionMatrix::from_parts(neurons, parts);
    const auto writes = ConnectionMatrix::from_writes(neurons, src, dst, val, {},
                                                      SynapseValueKind::Float32);
    EXPECT_EQ(layers.indptr, writes.indptr) << span;
    EXPECT_EQ(layers.indices, writes.indices) << span;
    EXPECT_EQ(layers.values, writes.values) << span;
    EXPECT_EQ(layers.sources, writes.sources) << span;
  }
}

// An id outside the network is named before any refusal the merge meets earlier in its
// rows: as if every id were checked before the merge began.
TEST(ConnectionMatrix, IdsOutsideAreNamedBeforeTheMergeRefusals) {
  std::vector<uint32_t> one{0}, to{1}, integer{5u};
  const std::vector<int32_t> ids{1, 0, 9};
  ConnectionMatrix::Part writes, layer;
  writes.sources = one;
  writes.destinations = to;
  writes.values = integer;
  writes.kind = SynapseValueKind::UInt32;
  layer.indptr = {0, 1, 2, 3};
  layer.indices = ids;
  layer.weight = 1.0;
  // Source 0's pair (0, 1) holds an integer and a single-precision weight; source 2's id
  // 9 lies past the network's 5 neurons.
  EXPECT_EQ(error_text<ValueError>([&] {
              ConnectionMatrix::from_parts(5, std::vector{writes, layer});
            }),
            "destination 9 outside 0..5");
  layer.indices = std::span(ids).first(2);
  layer.indptr = {0, 1, 2};
  EXPECT_EQ(error_text<ValueError>([&] {
              ConnectionMatrix::from_parts(5, std::vector{writes, layer});
            }),
            "synapse (0, 1) is given twice, with a single-precision and an integer weight: "
            "their sum has no one kind");
}

TEST(ConnectionMatrix, IdBoundsAreTheLeastAndGreatest) {
  EXPECT_EQ(id_bounds({}), std::nullopt);
  constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();
  constexpr int32_t kGreatest = std::numeric_limits<int32_t>::max();
  for (size_t size = 1; size < 70; ++size)
    for (size_t at : {size_t{0}, size / 2, size - 1})
      for (int32_t extreme : {kLeast, kGreatest}) {
        std::vector<int32_t> ids(size, 3);
        ids[at] = extreme;
        const int32_t other = size == 1 ? extreme : 3;
        EXPECT_EQ(id_bounds(ids), (std::pair{std::min(extreme, other), std::max(extreme, other)}))
            << size << " " << at;
      }
}
