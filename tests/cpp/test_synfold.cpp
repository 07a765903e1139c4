/*
 * Checks how a connection matrix is packed into SRAM rows per NPU and group, and how weights are
 * encoded for them. The packing tests build a small matrix with matrix_of, take a layout from
 * make_geometry and compare the rows from pack_synapses word by word with rows worked out by hand.
 * The last test holds the two tally functions against the packing itself on a larger matrix, since
 * their counts have to match the rows it really makes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "test_util.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/synfold.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

struct Synapse {
  uint32_t src, dst;
  float w;
};

ConnectionMatrix matrix_of(uint32_t neuron_num, const std::vector<Synapse>& synapses) {
  std::vector<uint32_t> s, d, v;
  for (const auto& x : synapses) {
    s.push_back(x.src);
    d.push_back(x.dst);
    // The matrix takes each weight as its raw float32 bits, so 1.0f travels as 0x3F800000.
    v.push_back(std::bit_cast<uint32_t>(x.w));
  }
  return ConnectionMatrix::from_writes(neuron_num, s, d, v, {}, SynapseValueKind::Float32);
}

}  // namespace

TEST(Synfold, HalfPrecisionRounding) {
  struct Case {
    double w;
    uint32_t bits;
  } cases[] = {{1.0, 0x3C00},         {-2.5, 0xC100},        {65504.0, 0x7BFF},
               {65519.99, 0x7BFF},    {65520.0, 0x7C00},     {1e30, 0x7C00},
               {0x1p-24, 0x0001},     {0x1p-25, 0x0000},     {0x1.8p-25, 0x0001},
               {0x1p-14, 0x0400},     {0x1.ffcp-15, 0x0400}, {1.0 + 0x1p-11, 0x3C00},
               {1.0 + 0x3p-11, 0x3C02}, {-0.0, 0x8000}};
  // Ties go to the even code: 1 + 2^-11 lies halfway between 0x3C00 and 0x3C01 and rounds down, 1
  // + 3 * 2^-11 rounds up to 0x3C02, and 65520 rounds up to infinity, 0x7C00.
  for (const auto& c : cases) EXPECT_EQ(encode_fp16(c.w), c.bits) << c.w;
  EXPECT_EQ(encode_int8(-1.0), 255u);
  EXPECT_EQ(encode_int8(1000.0), 127u);
  // A weight beyond float32's range is refused, unlike in half precision, where 1e30 becomes
  // infinity.
  EXPECT_THROW(encode_fp32(1e39), OverflowError);
}

TEST(Synfold, Geometry) {
  auto g = make_geometry(100, 28, 1, 1, "fp32", 2, 3, 4);
  EXPECT_EQ(g.npu_num, 24);
  const int64_t tile = 4 * chip_sheet::kZk2.neurons_per_npu(0);  // 4 NPUs a tile
  EXPECT_EQ(g.total_num, tile);
  EXPECT_EQ(g.groups(), tile);
  g = make_geometry(1, 0, 2, 1, "int8", 1, 1, 4);
  EXPECT_EQ(g.sources_per_group(), 8);
  EXPECT_EQ(g.neurons_per_npu, 2 * chip_sheet::kZk2.neurons_per_npu(3));
  EXPECT_EQ(error_text<ValueError>([] { make_geometry(1, 0, 3, 1, "fp32", 1, 1, 4); }),
            "base should be [1, 2] and split should be in [1, 2, 4].");
  EXPECT_EQ(error_text<ValueError>([] { make_geometry(1, 0, 2, 4, "fp32", 1, 1, 4); }),
            "Split 4 with Base 2 has no packing kernel (transform_sp4_b2)");
  EXPECT_THROW(make_geometry(1, 0, 1, 1, "fp64", 1, 1, 4), KeyError);
}

TEST(Synfold, FourDestinationsPerRow) {
  // int8: weights quantise to the bytes 10, 01, 20, 7F and FF.
  auto m = matrix_of(20, {{0, 5, 16}, {0, 9, 1}, {1, 5, 32}, {1, 12, 127}, {2, 9, -1}});
  auto packed = pack_synapses(m, make_geometry(4, 0, 1, 4, "int8", 1, 1, 4));
  ASSERT_EQ(packed.rows[0].size(), 1u);
  // Each destination is followed by one word with a byte per source of the group, source 0 lowest.
  // Destination 5 gets 0x10 from source 0 and 0x20 from source 1, hence 0x2010. The fourth pair
  // stays zero.
  EXPECT_EQ(packed.rows[0][0], (SramRow{5, 0x2010, 9, 0x00FF0001, 12, 0x7F00, 0, 0}));
  EXPECT_EQ(packed.count(0, 0), 1);
  EXPECT_EQ(packed.count(1, 0), 0);
  EXPECT_EQ(packed.groups, 4 * chip_sheet::kZk2.ncu_lines);  // a group a line, 4 NPUs
}

TEST(Synfold, PairedRowsKeepGroupsContiguous) {
  // fp32, Split 2: three destinations of NPU 0 in group 0, one in group 2, one of NPU 1.
  const auto npu1 = static_cast<uint32_t>(chip_sheet::kZk2.ncu_lines);
  auto m = matrix_of(npu1 + 104, {{0, 3, 1}, {0, 1, 2}, {0, 2, 3}, {2, 7, 4}, {2, npu1 + 4, 5}});
  auto packed = pack_synapses(m, make_geometry(1, 3, 1, 2, "fp32", 1, 1, 4));
  const uint32_t one = 0x3F800000, two = 0x40000000, three = 0x40400000, four = 0x40800000;
  ASSERT_EQ(packed.rows[0].size(), 3u);
  // Each half row holds a destination, a zero, the excitatory weight and the inhibitory weight.
  // Source 0's third destination opens a second row, and source 2's row has to come after both, so
  // that the rows of one group lie together.
  EXPECT_EQ(packed.rows[0][0], (SramRow{3, 0, one, 0, 1, 0, two, 0}));
  EXPECT_EQ(packed.rows[0][1], (SramRow{2, 0, three, 0, 0, 0, 0, 0}));
  EXPECT_EQ(packed.rows[0][2], (SramRow{7, 0, 0, four, 0, 0, 0, 0}));  // source 2 inhibitory
  ASSERT_EQ(packed.rows[1].size(), 1u);
  EXPECT_EQ(packed.rows[1][0], (SramRow{4, 0, 0, 0x40A00000, 0, 0, 0, 0}));
  EXPECT_EQ(packed.count(0, 0), 2);
  EXPECT_EQ(packed.count(0, 1), 0);
  EXPECT_EQ(packed.count(0, 2), 1);
}

TEST(Synfold, DestinationBeyondTheGrid) {
  // The four NPUs cover destinations 0 to past - 1, so past is the first one outside.
  const auto past = static_cast<uint32_t>(4 * chip_sheet::kZk2.neurons_per_npu(0));
  auto m = matrix_of(past + 3616, {{0, 1, 1}, {1, past, 1}});
  EXPECT_EQ(error_text<IndexError>([&] {
              pack_synapses(m, make_geometry(2, 0, 1, 1, "fp32", 1, 1, 4));
            }),
            "destination " + std::to_string(past) +
                " of source 1 lies in NPU 4, beyond the 4 NPUs of the 1-tile grid");
}

TEST(Synfold, TallyCountsWhatThePackingMakes) {
  // Sources reaching a few destinations each, some shared within a row group, on two
  // tiles: every layout's tally is its packing's row totals and fullest group.
  std::vector<Synapse> synapses;
  for (uint32_t s = 0; s < 20000; s += 3)
    for (uint32_t k = 0; k < s % 7; ++k)
      synapses.push_back({s, (s * 13 + k * 4099) % 30000, 0.5f});
  // Source 6 gets 40 destinations on top of its own six, which gives one group many more to pack.
  for (uint32_t k = 0; k < 40; ++k) synapses.push_back({6, 100 + k, 1.0f});
  const auto m = matrix_of(30000, synapses);
  for (auto [split, base] : {std::pair{1, 1}, {2, 1}, {4, 1}, {1, 2}, {2, 2}}) {
    // The pairs name the split first, while make_geometry takes the base first.
    const auto g = make_geometry(24000, 6000, base, split, "fp32", 1, 2, 4);
    const auto packed = pack_synapses(m, g);
    const auto tally = tally_rows(m, g);
    ASSERT_EQ(tally.rows_per_npu.size(), packed.rows.size());
    int64_t most = 0;
    for (size_t n = 0; n < packed.rows.size(); ++n) {
      EXPECT_EQ(tally.rows_per_npu[n], static_cast<int64_t>(packed.rows[n].size()));
      for (int64_t c : packed.npu_counts(static_cast<int64_t>(n))) most = std::max(most, c);
    }
    EXPECT_EQ(tally.most_group_rows, most) << split << " " << base;
    // One pass at the Base tallies every Split the same way.
    const auto all = tally_rows_by_split(m, g);
    const auto own = std::find_if(all.begin(), all.end(),
                                  [&](const SplitTally& t) { return t.split == split; });
    ASSERT_NE(own, all.end());
    EXPECT_EQ(own->tally.rows_per_npu, tally.rows_per_npu);
    EXPECT_EQ(own->tally.most_group_rows, most);
    // Base 1 allows the splits 1, 2 and 4. Base 2 has no kernel for split 4, so two tallies
    // remain.
    EXPECT_EQ(all.size(), base == 1 ? 3u : 2u);
  }
  // On a single tile some destinations fall outside the grid, and both calls must refuse them with
  // the same message.
  EXPECT_EQ(error_text<IndexError>([&] {
              tally_rows(m, make_geometry(24000, 6000, 1, 1, "fp32", 1, 1, 4));
            }),
            error_text<IndexError>([&] {
              pack_synapses(m, make_geometry(24000, 6000, 1, 1, "fp32", 1, 1, 4));
            }));
}
