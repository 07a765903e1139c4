#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "test_util.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/zk1_synstore.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk1;

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

struct Syn {
  uint32_t src, dst;
  uint32_t value;
  SynapseValueKind kind = SynapseValueKind::Float32;
};

Syn real(uint32_t s, uint32_t d, float w) { return {s, d, bits(w)}; }
Syn word(uint32_t s, uint32_t d, uint32_t w) { return {s, d, w, SynapseValueKind::UInt32}; }

ConnectionMatrix matrix(uint32_t neuron_num, std::initializer_list<Syn> syns) {
  std::vector<uint32_t> s, d, v;
  std::vector<uint8_t> k;
  for (const auto& x : syns) {
    s.push_back(x.src);
    d.push_back(x.dst);
    v.push_back(x.value);
    k.push_back(static_cast<uint8_t>(x.kind));
  }
  return ConnectionMatrix::from_writes(neuron_num, s, d, v, k, SynapseValueKind::Float32);
}

// The zk1 configuration defaults per format: cfg and neurons per NPU, 16 NPUs a tile.
struct Format {
  int64_t cfg, npu_neurons;
};
constexpr Format kFp32{0, 1024}, kInt16{2, 4094}, kInt8{3, 8192};

Zk1Layout layout(int64_t neurons, Format f, int64_t group_to_disable = 0, int64_t npus = 16) {
  return Zk1Layout::make(neurons, f.cfg, f.npu_neurons, npus, group_to_disable);
}

// The layout with its tiles' first entry at `address`: the refusals of a network whose
// entries the index words cannot address, without a list that long.
Zk1Layout first_entry_at(Zk1Layout layout, int64_t address) {
  layout.weight_addr_0 = address;
  return layout;
}

std::vector<uint32_t> head(const std::vector<uint32_t>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// Word k of slot s of tile t in a row-major initial-value array.
template <class W>
W slot_word(const std::vector<W>& rows, int64_t t, int64_t s, int k) {
  return rows[static_cast<size_t>(t * kInitWords + s * kInitWordsPerSlot + k)];
}

}  // namespace

TEST(Zk1Layout, TilesAndFirstEntryAddress) {
  struct Case {
    int64_t neurons;
    Format f;
    int64_t npus, per_tile, tiles, addr0;
  } cases[] = {
      {16384, kFp32, 16, 16384, 1, 36864},  {16385, kFp32, 16, 16384, 2, 40960},
      {100, kInt8, 16, 131072, 1, 36864},   {100, kInt16, 16, 65504, 1, 36848},
      {200000, kInt8, 16, 131072, 2, 40960}, {70000, kInt16, 16, 65504, 2, 40944},
      {0, kFp32, 16, 16384, 0, 32768},      {0, kFp32, 8, 8192, 0, 32768 - 2048},
      {9000, kFp32, 8, 8192, 2, 256 * (16 + 8) + 32768},
      {10, Format{0, 512}, 16, 8192, 1, 256 * 16 + 16 * 1024},
      {5, Format{7, 1024}, 16, 16384, 1, 36864},  // unknown codes take the fp32 term
  };
  for (const auto& c : cases) {
    const Zk1Layout L = layout(c.neurons, c.f, 0, c.npus);
    EXPECT_EQ(L.neuron_per_tile, c.per_tile) << c.neurons;
    EXPECT_EQ(L.tile_num, c.tiles) << c.neurons;
    EXPECT_EQ(L.weight_addr_0, c.addr0) << c.neurons << " cfg " << c.f.cfg;
  }
  // At every Tile_NpuNum the address is the chip tools' 256 * (16 * (tiles - 1) +
  // Tile_NpuNum) + 16 * E, the 16 of the first term whatever Tile_NpuNum is.
  for (const Format f : {kFp32, kInt16, kInt8})
    for (const int64_t npus : {2, 4, 16})
      for (int64_t tiles = 1; tiles <= 5; ++tiles) {
        const int64_t e = f.cfg == 3 ? f.npu_neurons * 2 / 8 : f.cfg == 2 ? f.npu_neurons * 2 / 4
                                                                          : f.npu_neurons * 2;
        EXPECT_EQ(layout(tiles * f.npu_neurons * npus, f, 0, npus).weight_addr_0,
                  256 * (16 * (tiles - 1) + npus) + 16 * e)
            << "cfg " << f.cfg << ", Tile_NpuNum " << npus << ", " << tiles << " tiles";
      }
  EXPECT_THROW(Zk1Layout::make(10, 0, 0, 16, 0), ZeroDivisionError);
  EXPECT_THROW(Zk1Layout::make(-1, 0, 1024, 16, 0), ValueError);
  EXPECT_THROW(Zk1Layout::make(10, 0, -1024, 16, 0), ValueError);
  EXPECT_THROW(Zk1Layout::make(10, 0, int64_t{1} << 62, 16, 0), OverflowError);
}

// Neuron 0 reaches 5, 16390, 16391; neuron 1 reaches 7; neuron 2 reaches 16384, 3, 4;
// neurons 3..19999 have no synapses (and so no row entries at all).
TEST(Zk1Store, Fp32IndexWordsOfTwoTiles) {
  const auto m = matrix(20000, {real(0, 5, 1), real(0, 16390, 1), real(0, 16391, 1),
                                real(1, 7, 1), real(2, 16384, 1), real(2, 3, 1), real(2, 4, 1)});
  const zk1_synstore store(m, layout(20000, kFp32), {});
  const auto words = store.weight_addr();
  const uint32_t W = 40960;
  ASSERT_EQ(words.size(), 2u);
  for (const auto& tile : words) ASSERT_EQ(tile.size(), 32768u);
  EXPECT_EQ(head(words[0], 4), (std::vector<uint32_t>{W * 1024 + 1, (W + 1) * 1024 + 1,
                                                      (W + 2) * 1024 + 2, (W + 4) * 1024}));
  EXPECT_EQ(words[0].back(), (W + 4) * 1024);
  EXPECT_EQ(head(words[1], 4), (std::vector<uint32_t>{W * 1024 + 2, (W + 2) * 1024,
                                                      (W + 2) * 1024 + 1, (W + 3) * 1024}));
  EXPECT_EQ(words[1][19999], (W + 3) * 1024);
  EXPECT_EQ(words[1].back(), (W + 3) * 1024);
}

TEST(Zk1Store, IntIndexWordsCountEachGroupsDistinctDestinations) {
  const auto m = matrix(310, {word(0, 100, 1), word(0, 101, 1), word(3, 100, 1), word(3, 200, 1),
                              word(7, 300, 1), word(8, 100, 1)});
  const auto trace = std::filesystem::temp_directory_path() /
                     ("zk1_trace_" + std::to_string(::getpid()));
  std::filesystem::remove(trace);
  {
    // int8, 10 neurons: group 0 reaches 100, 101, 200, 300; the partial group 1 reaches 100.
    const zk1_synstore store(m, layout(10, kInt8), {});
    // The matrix's ids reach 300; with 10 neurons the sources still stop at 9.
    const auto words = store.weight_addr_int(trace);
    const uint32_t W = 36864;
    ASSERT_EQ(words.size(), 1u);
    ASSERT_EQ(words[0].size(), 16384u);
    EXPECT_EQ(head(words[0], 3),
              (std::vector<uint32_t>{W * 1024 + 4, (W + 4) * 1024 + 1, (W + 5) * 1024}));
    EXPECT_EQ(words[0].back(), (W + 5) * 1024);
    // The fp32 words of the same store: one per neuron place of the layout, all finished.
    const auto fp32 = store.weight_addr();
    ASSERT_EQ(fp32[0].size(), 131072u);
    EXPECT_EQ(fp32[0][3], (W + 2) * 1024 + 2);
    EXPECT_EQ(fp32[0].back(), (W + 6) * 1024);
  }
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "src: 0, src_cnt: 1\t\tsrc: 0, src_cnt: 1\t\tsrc: 3, src_cnt: 4\t\t"
            "src: 3, src_cnt: 4\t\tsrc: 7, src_cnt: 8\t\tsrc: 8, src_cnt: 9\t\t");
  std::filesystem::remove(trace);

  // int16 groups are 4 sources: 0..3 reach 100, 101, 200; 4..7 reach 300; 8..9 reach 100.
  const zk1_synstore int16(m, layout(10, kInt16), {});
  const auto words16 = int16.weight_addr_int();
  const uint32_t W16 = 36848;
  EXPECT_EQ(head(words16[0], 4), (std::vector<uint32_t>{W16 * 1024 + 3, (W16 + 3) * 1024 + 1,
                                                        (W16 + 4) * 1024 + 1, (W16 + 5) * 1024}));
  // The list ends where the entries start, at byte 16 * W16, after the 131072 words of
  // initial values: 16320 words.
  EXPECT_EQ(words16[0].size(), 16320u);
  EXPECT_EQ((words16[0].size() + 131072) * 4, W16 * 16u);
  // So a tile's 16376 groups fit only from eight tiles on: one full tile is refused.
  const auto full = matrix(65504, {});
  EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(full, layout(65504, kInt16), {}).weight_addr_int(); }),
            "the 16376 source groups of 65504 neurons do not fit the 16320 index words of a "
            "tile's weight file, which end where its entries start (weight_addr_0 36848, in "
            "16-byte units)");
  // Past the chip's NPUs a tile the address counts only the chip's NPUs of every tile but
  // the last: int8 over two tiles of 32 NPUs has 65536 groups for 49152 index words.
  const auto wide = matrix(2 * 32 * 8192, {});
  EXPECT_EQ(error_text<ValueError>([&] {
              zk1_synstore(wide, layout(2 * 32 * 8192, kInt8, 0, 32), {}).weight_addr_int();
            }),
            "the 65536 source groups of 524288 neurons do not fit the 49152 index words of a "
            "tile's weight file, which end where its entries start (weight_addr_0 45056, in "
            "16-byte units)");
  // group_to_disable plays no part in the index words.
  const zk1_synstore disabled(m, layout(10, kInt16, 2), {});
  EXPECT_EQ(disabled.weight_addr_int(), words16);
}

TEST(Zk1Store, IndexFieldsThatWouldOverflowAreRefused) {
  // What holds a tile, and the way on, in every such refusal.
  auto fan_out = [](const char* neurons) {
    return fmt::format(
        "a zk1 tile holds {}, fixed by Dtype), and no setting gives it fewer or more room: "
        "build the network with fewer synapses from each source into the neurons of one "
        "tile (a lower connection probability or fan-out)",
        neurons);
  };
  // 1024 destinations of one source in one tile.
  std::vector<uint32_t> s(1024, 0), d(1024), v(1024, bits(1.0f));
  for (uint32_t i = 0; i < 1024; ++i) d[i] = i;
  const auto wide = ConnectionMatrix::from_writes(2000, s, d, v, {}, SynapseValueKind::Float32);
  EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(wide, layout(2000, kFp32), {}).weight_addr(); }),
            "tile 0: source 0 has 1024 entries in the tile, more than the 1023 that an index "
            "word counts; " + fan_out("16384 neurons (16 NPUs of 1024"));
  // The same reached by the two halves of an int8 group.
  for (uint32_t i = 512; i < 1024; ++i) s[i] = 1;
  const auto halves = ConnectionMatrix::from_writes(2000, s, d, v, {}, SynapseValueKind::Float32);
  EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(halves, layout(2000, kInt8), {}).weight_addr_int(); }),
            "tile 0: group 0 has 1024 entries in the tile, more than the 1023 that an index "
            "word counts; " + fan_out("131072 neurons (16 NPUs of 8192"));
  // The whole files refuse it from the counts, before any entry is made: a weight that no
  // int8 entry holds is not reached.
  std::vector<uint32_t> heavy_values = v;
  heavy_values[700] = bits(1000.0f);
  const auto heavy =
      ConnectionMatrix::from_writes(2000, s, d, heavy_values, {}, SynapseValueKind::Float32);
  EXPECT_EQ(error_text<ValueError>(
                [&] { zk1_synstore(heavy, layout(2000, kInt8), {}).weight_files(0, std::nullopt); }),
            error_text<ValueError>(
                [&] { zk1_synstore(halves, layout(2000, kInt8), {}).weight_addr_int(); }));

  // Two neurons a tile and 1024 tiles, the tiles' first entry put at 4190528 (as a layout
  // whose index list reached that far would): 3775 entries later the 22-bit address field
  // is full.
  const int64_t n = 2048;
  std::vector<uint32_t> src, dst, val;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j : {0u, 1u}) src.push_back(i), dst.push_back(j), val.push_back(bits(1.0f));
  const auto dense = ConnectionMatrix::from_writes(n, src, dst, val, {}, SynapseValueKind::Float32);
  const auto tiny = first_entry_at(Zk1Layout::make(n, 0, 2, 1, 0), 4190528);
  EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(dense, tiny, {}).weight_addr(); }),
            "tile 0: the entries of source 1888 start at address 4194304, past the 4194303 "
            "that an index word holds: the synapses into the tile's neurons take 4096 entries "
            "of 16 bytes (2048 a neuron), where its weight file addresses 3776 from address "
            "4190528 (1888 a neuron); a zk1 tile holds 2 neurons (1 NPUs of 2, fixed by "
            "Dtype), and no setting gives it fewer or more room: build the network with fewer "
            "synapses into the neurons of each tile (a lower connection probability or "
            "fan-in)");
  EXPECT_EQ(error_text<ValueError>([&] {
              zk1_synstore(dense, tiny, std::vector<double>(n, 0.0)).weight_files(n, std::nullopt);
            }),
            error_text<ValueError>([&] { zk1_synstore(dense, tiny, {}).weight_addr(); }));
  // A first address that does not fit is refused before any list is made.
  const auto too_many = first_entry_at(Zk1Layout::make(2060, 0, 1, 1, 0), kMaxAddress + 1);
  EXPECT_THROW(zk1_synstore(dense, too_many, {}).weight_addr(), ValueError);
}

// The whole files refuse what the index lists refuse, from the counts alone: the same
// tile, word and figures as the lists' own refusal.
TEST(Zk1Store, WholeFilesRefuseTheIndexAsTheListsDo) {
  struct Case {
    const char* what;
    uint32_t neurons;
    std::vector<std::pair<uint32_t, uint32_t>> synapses;
    Zk1Layout layout;
    const char* refused;  // the start of the refusal
  };
  auto fan = [](uint32_t s, uint32_t first, uint32_t count) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(s, first + i);
    return out;
  };
  auto join = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Two neurons a tile: the last source's entries fill the address field, so the first
  // start past it is the padding word's (2047 neurons, 2048 words a list).
  std::vector<std::pair<uint32_t, uint32_t>> late;
  for (uint32_t i = 2047 - 1888; i < 2047; ++i) late.emplace_back(i, 0), late.emplace_back(i, 1);
  const std::vector<Case> cases = {
      {"a count in the second tile", 20000, join(fan(3, 0, 5), fan(7, 16384, 1024)),
       layout(20000, kFp32), "tile 1: source 7 has 1024 entries"},
      {"counts in both tiles, the first tile's later", 20000,
       join(fan(9, 100, 1024), fan(7, 16384, 1024)), layout(20000, kFp32),
       "tile 0: source 9 has 1024 entries"},
      {"a start past the field at the padding word", 2047, late,
       first_entry_at(Zk1Layout::make(2047, 0, 2, 1, 0), 4190528),
       "tile 0: the entries of the padding words start at"},
      {"an int8 group of two sources", 20000, join(fan(8, 0, 600), fan(15, 600, 600)),
       layout(20000, kInt8), "tile 0: group 1 has 1200 entries"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> src, dst, val;
    for (auto [s, d] : c.synapses) src.push_back(s), dst.push_back(d), val.push_back(bits(1.0f));
    const auto m = ConnectionMatrix::from_writes(c.neurons, src, dst, val, {},
                                                 SynapseValueKind::Float32);
    const std::vector<double> v(c.neurons, 0.0);
    const zk1_synstore store(m, c.layout, v);
    const std::string lists = error_text<ValueError>([&] {
      if (c.layout.integer_path())
        store.weight_addr_int();
      else
        store.weight_addr();
    });
    EXPECT_TRUE(lists.starts_with(c.refused)) << c.what << ": " << lists;
    EXPECT_EQ(error_text<ValueError>([&] { store.weight_files(0, std::nullopt); }), lists)
        << c.what;
  }
}

TEST(Zk1Store, Fp32InitialValues) {
  std::vector<double> v(20000, 0.0), u(20000, 0.0);
  v[0] = -65.0;
  v[16384] = 1.5;
  v[19999] = -70.0;
  u[19999] = -14.0;
  const auto m = matrix(20000, {});
  const auto rows = zk1_synstore(m, layout(20000, kFp32), v, {u}).default_init_value();
  ASSERT_EQ(rows.size(), 2u * kInitWords);
  // The row the program loads, SRAM[0..7] in the line's words 3, 2, 1, 0, 7, 6, 5, 4:
  // V (SRAM[3]) in word 0, not spiked (SRAM[2]) in word 1, enabled (SRAM[1]) in word 2, g1
  // and g2 zero, u (SRAM[6]) in word 5.
  const double first[] = {0xC2820000u, 0x80000000u, 1, 0, 0, 0, 0, 0};
  const double last[] = {static_cast<double>(bits(-70.0f)), 0x80000000u, 1, 0, 0,
                         static_cast<double>(bits(-14.0f)), 0, 0};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(slot_word(rows, 0, 0, k), first[k]) << k;
    EXPECT_EQ(slot_word(rows, 0, 16383, k), k == 0 ? 0.0 : first[k]) << k;  // first tile full
    EXPECT_EQ(slot_word(rows, 1, 3615, k), last[k]) << k;                   // neuron 19999
    EXPECT_EQ(slot_word(rows, 1, 3616, k), 0.0) << k;                       // no neuron
  }
  EXPECT_EQ(slot_word(rows, 1, 0, 0), static_cast<double>(bits(1.5f)));
  // Two states: the first in word 5 (SRAM[6]), the second in word 4 (SRAM[7]). Without
  // states, word 5 carries 2.2 and the file word is 2.
  const std::vector<double> v3(3, -65.0), a{1, 2, 3}, b{4, 5, 6};
  const auto two = zk1_synstore(m, layout(3, kFp32), v3, {a, b}).default_init_value();
  EXPECT_EQ(slot_word(two, 0, 2, 5), static_cast<double>(bits(3.0f)));
  EXPECT_EQ(slot_word(two, 0, 2, 4), static_cast<double>(bits(6.0f)));
  const zk1_synstore stateless(m, layout(3, kFp32), v3);
  const auto none = stateless.default_init_value();
  EXPECT_EQ(slot_word(none, 0, 2, 5), 2.2);
  EXPECT_EQ(slot_word(none, 0, 2, 4), 0.0);
  EXPECT_EQ(slot_word(none, 0, 3, 5), 0.0);  // no neuron
  EXPECT_EQ(stateless.weight_files(3, std::nullopt)[0][16384 + 2 * 8 + 5], 2u);

  // 100 neurons: slots 100..16383 all zero.
  const auto small = zk1_synstore(m, layout(100, kFp32), std::vector<double>(100, -65.0))
                         .default_init_value();
  EXPECT_EQ(slot_word(small, 0, 99, 2), 1.0);
  EXPECT_TRUE(std::all_of(small.begin() + 100 * 8, small.end(), [](double x) { return x == 0; }));

  EXPECT_EQ(error_text<ValueError>([&] {
              zk1_synstore(m, layout(100, kFp32), std::vector<double>(101)).default_init_value();
            }),
            "last tile len(V_init) is 101, need 100.");
  EXPECT_EQ(error_text<ValueError>([&] {
              zk1_synstore(m, layout(20000, kFp32), std::vector<double>(16000)).default_init_value();
            }),
            "last tile len(V_init) is 0, need 3616.");
  EXPECT_EQ(error_text<ValueError>([&] {
              zk1_synstore(m, layout(3, kFp32), v3, {a, b, a}).default_init_value();
            }),
            "3 states beside V do not fit the 2 words (SRAM[6] and SRAM[7]) that a zk1 fp32 "
            "neuron row holds for them");
  EXPECT_EQ(error_text<ValueError>([&] {
              const std::vector<double> two{1, 2};
              zk1_synstore(m, layout(3, kFp32), v3, {two}).default_init_value();
            }),
            "row state 0 holds 2 initial values, need one per neuron (3)");
  // More neurons a tile than slots (32 NPUs of 1024).
  EXPECT_THROW(zk1_synstore(m, layout(100, kFp32, 0, 32), std::vector<double>(100)).default_init_value(),
               ValueError);
}

TEST(Zk1Store, IntInitialValues) {
  const auto m = matrix(131072 + 24, {});
  // int8, 20 neurons: two full groups and the partial group of neurons 16..19. The first
  // half of a group is lane group 1 (SRAM[0..3]: enable, last spike, V, g in the line's
  // words 3, 2, 1, 0), the second lane group 0 (SRAM[4..7], words 7, 6, 5, 4). V and g
  // are zero whatever the network starts from: the integer programs run their own model.
  std::vector<double> v(20, -65.0);
  const auto rows = zk1_synstore(m, layout(20, kInt8), v).init_value_int();
  const int64_t group0[] = {0, 0, 0x80808080, 0x01010101, 0, 0, 0x80808080, 0x01010101};
  const int64_t partial[] = {0, 0, 0x80808080, 0x01010101, 0, 0, 0x80808080, 0};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(slot_word(rows, 0, 0, k), group0[k]) << k;
    EXPECT_EQ(slot_word(rows, 0, 2, k), partial[k]) << k;
    EXPECT_EQ(slot_word(rows, 0, 3, k), 0) << k;
  }
  // Neurons 0..5 in int8: one slot, the enable lanes of six neurons.
  const auto six = zk1_synstore(m, layout(6, kInt8), std::vector<double>(6, 1.0)).init_value_int();
  EXPECT_EQ(slot_word(six, 0, 0, 3), 0x01010101);
  EXPECT_EQ(slot_word(six, 0, 0, 7), 0x00000101);
  // int16, 10 neurons: slot 2 holds neurons 8 and 9, both in the first half.
  const auto ten = zk1_synstore(m, layout(10, kInt16), std::vector<double>(10, -65.0)).init_value_int();
  const int64_t ten_slot2[] = {0, 0, 0x80008000, 0x00010001, 0, 0, 0x80008000, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(slot_word(ten, 0, 2, k), ten_slot2[k]) << k;

  // int16 over two tiles: 16376 groups fill a tile, its last eight slots stay empty.
  const auto two = zk1_synstore(m, layout(65504 + 8, kInt16), std::vector<double>(65512)).init_value_int();
  EXPECT_EQ(slot_word(two, 0, 16375, 7), 0x00010001);
  for (int64_t s = 16376; s < 16384; ++s)
    for (int k = 0; k < 8; ++k) EXPECT_EQ(slot_word(two, 0, s, k), 0);
  EXPECT_EQ(slot_word(two, 1, 1, 3), 0x00010001);
  EXPECT_EQ(slot_word(two, 1, 2, 2), 0);

  // group_to_disable 2 clears the enable words of slots 0 and 1 of every tile.
  const auto off = zk1_synstore(m, layout(131072 + 24, kInt8, 2), std::vector<double>(131096))
                       .init_value_int();
  for (int64_t t : {0, 1}) {
    EXPECT_EQ(slot_word(off, t, 1, 2), 0x80808080);
    EXPECT_EQ(slot_word(off, t, 1, 3), 0);
    EXPECT_EQ(slot_word(off, t, 1, 7), 0);
    EXPECT_EQ(slot_word(off, t, 2, 3), 0x01010101);
  }

  // Layouts the section cannot hold.
  const std::vector<double> v20(20);
  struct Bad {
    Zk1Layout layout;
    const char* message;
  } bad[] = {
      {layout(20, kInt8, 4), "group_to_disable 4 lies outside 0..3, the groups of tile 0"},
      {layout(20, kInt8, -1), "group_to_disable -1 lies outside 0..3, the groups of tile 0"},
      {layout(20, kInt8, 0, 32), "32768 groups per tile do not fit the 16384 slots of the initial-value section"},
      {layout(20, kFp32), "Config.yaml cfg mode is 0, not INT8/16 mode."},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(m, b.layout, v20).init_value_int(); }),
              b.message);
}

TEST(Zk1Store, Fp32EntriesByPopulation) {
  // Sources 0..9 are the first population; 16390 lies in tile 1 at place 6.
  const auto m = matrix(20000, {real(3, 16390, 1.0f), real(12, 16390, 1.0f), real(12, 5, 0.1f),
                                real(3, 2, -0.5f)});
  const auto tiles = zk1_synstore(m, layout(20000, kFp32), {}).dst_weight(10);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0], (std::vector<uint32_t>{0, 0xBF000000, 2, 0, 0x3DCCCCCD, 0, 5, 0}));
  EXPECT_EQ(tiles[1], (std::vector<uint32_t>{0, 0x3F800000, 6, 0, 0x3F800000, 0, 6, 0}));
  // An integer weight counts by its signed value.
  const auto w = matrix(4, {word(0, 1, 0xFFFFFFFF)});
  EXPECT_EQ(zk1_synstore(w, layout(4, kFp32), {}).dst_weight(4)[0],
            (std::vector<uint32_t>{0, 0xBF800000, 1, 0}));
  // A tile that no synapse reaches has no entries.
  EXPECT_TRUE(zk1_synstore(matrix(20000, {real(0, 1, 1)}), layout(20000, kFp32), {})
                  .dst_weight(1)[1]
                  .empty());
}

TEST(Zk1Store, IntEntries) {
  // int8 group 0: sources 0, 2, 7 reach neuron 3 with 1, -1, 5.
  const auto g0 = matrix(10, {real(0, 3, 1), real(2, 3, -1), real(7, 3, 5)});
  EXPECT_EQ(zk1_synstore(g0, layout(10, kInt8), {}).dst_weight_int()[0],
            (std::vector<uint32_t>{0x00FF0001, 0x05000000, 3, 0}));
  // int16 group 1 (sources 4..7): 5 reaches 9 with -2, 6 with 3.
  const auto g1 = matrix(10, {real(5, 9, -2), real(6, 9, 3)});
  EXPECT_EQ(zk1_synstore(g1, layout(10, kInt16), {}).dst_weight_int()[0],
            (std::vector<uint32_t>{0x00FE0000, 3, 9, 0}));
  // Destinations in first-seen order; the partial last group (8, 9) closes at source 9;
  // fractions are cut toward zero; the two's-complement word of -1 is the byte 0xFF.
  const auto order = matrix(31, {real(8, 20, 2.7f), real(8, 10, -2.7f), real(9, 10, 1),
                                 word(9, 30, 0xFFFFFFFF)});
  EXPECT_EQ(zk1_synstore(order, layout(10, kInt8), {}).dst_weight_int()[0],
            (std::vector<uint32_t>{0x02, 0, 20, 0, 0x01FE, 0, 10, 0, 0xFF00, 0, 30, 0}));

  struct Bad {
    Syn syn;
    const char* message;
  } bad[] = {
      {real(1, 2, 128.0f), "synapse 1 -> 2: weight 128 lies outside the signed 8-bit range -128..127"},
      {real(1, 2, -129.5f), "synapse 1 -> 2: weight -129.5 lies outside the signed 8-bit range -128..127"},
      {real(1, 2, std::numeric_limits<float>::infinity()), "synapse 1 -> 2: weight inf is not a finite number"},
      {real(1, 2, std::nanf("")), "synapse 1 -> 2: weight nan is not a finite number"},
      {word(1, 2, 200), "synapse 1 -> 2: weight 200 lies outside the signed 8-bit range -128..127"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(error_text<ValueError>(
                  [&] { zk1_synstore(matrix(4, {b.syn}), layout(4, kInt8), {}).dst_weight_int(); }),
              b.message);
  }
  // -128.9 is cut to -128, which fits.
  EXPECT_EQ(zk1_synstore(matrix(4, {real(0, 1, -128.9f)}), layout(4, kInt16), {}).dst_weight_int()[0][0],
            0x80u);
}

TEST(Zk1Store, RowsOutsideTheLayoutAreRefused) {
  // Destination 20 with 10 int8 neurons still lies in tile 0; past the tile it does not.
  const auto far = matrix(140000, {real(0, 131072, 1)});
  EXPECT_THROW(zk1_synstore(far, layout(10, kInt8), {}).dst_weight_int(), IndexError);
  EXPECT_THROW(zk1_synstore(far, layout(10, kFp32), {}).weight_addr(), IndexError);
  // A source past the network's neurons with synapses of its own.
  const auto extra = matrix(20, {real(15, 1, 1)});
  EXPECT_EQ(error_text<ValueError>([&] { zk1_synstore(extra, layout(10, kFp32), {}).dst_weight(10); }),
            "source 15 has synapses but lies outside the 10 neurons of the network");
}

TEST(Zk1Store, WeightFileOfOneTile) {
  const auto m = matrix(100, {real(0, 1, 1), real(0, 2, 1), real(5, 1, 0.5f)});
  const std::vector<double> v(100, -65.0);
  const zk1_synstore store(m, layout(100, kFp32), v);
  const auto files = store.weight_files(100, std::nullopt);
  ASSERT_EQ(files.size(), 1u);
  const auto& f = files[0];
  ASSERT_EQ(f.size() * 4, 589872u);
  // Section 3 starts at byte 589824 = weight_addr_0 * 16.
  EXPECT_EQ(f[589824 / 4 + 1], 0x3F800000u);
  EXPECT_EQ(f[589824 / 4 + 2], 1u);
  EXPECT_EQ(f[0], 36864u * 1024 + 2);
  EXPECT_EQ(head(std::vector<uint32_t>(f.begin() + 16384, f.end()), 8),
            (std::vector<uint32_t>{0xC2820000u, 0x80000000u, 1, 0, 0, 2, 0, 0}));
  // A given initial-value array replaces the defaults on the fp32 path.
  std::vector<uint32_t> init(kInitWords, 7);
  EXPECT_EQ(store.weight_files(100, init)[0][16384], 7u);
  EXPECT_THROW(store.weight_files(100, std::span<const uint32_t>(init).first(8)), ValueError);
}
