/*
 * Pins the byte and text layout of zk2 synapse memory images, along with the limits and reports
 * computed around them. Per-group row counts become packed index words, the synapse rows follow
 * the index area, and padding or splitting works on that result. Expected values are written out
 * literally, so a change in word packing, word order or rounding shows up here. The cases share no
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "test_util.hpp"
#include "vexakit/Mapping/zk2_synstore.hpp"
#include "vexakit/Mapping/zk2_synstore_modes.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

// Each index word is the running start shifted left by 12, plus the count: group 1 starts after 3
// rows and has 2, giving 0x3002. Binary stores words little-endian from word 0, while text prints
// word 7 first, 64 hex digits and a newline per line.
TEST(Zk2Synstore, IndexLinesAndPadding) {
  std::vector<int64_t> counts = {3, 2, 0, 1, 0, 0, 0, 4};
  std::vector<SramRow> rows(10, SramRow{5, 0, 7, 0, 0, 0, 0, 1});
  std::string bin, text;
  build_npu_image(bin, {counts, rows}, 0, 0, ImageForm::Binary, true);
  build_npu_image(text, {counts, rows}, 0, 0, ImageForm::Text, false);
  ASSERT_EQ(bin.size(), 1441792u);
  const unsigned char first[] = {3, 0, 0, 0, 2, 0x30, 0, 0, 0, 0x50, 0, 0, 1, 0x50, 0, 0,
                                 0, 0x60, 0, 0, 0, 0x60, 0, 0, 0, 0x60, 0, 0, 4, 0x60, 0, 0};
  EXPECT_EQ(bin.substr(0, 32), std::string(reinterpret_cast<const char*>(first), 32));
  // The explicit length 4 keeps the zero bytes, which would otherwise end the literal.
  EXPECT_EQ(bin.substr(32, 4), std::string("\xff\xff\x00\x00", 4));
  EXPECT_EQ(text.substr(0, 65),
            "0000600400006000000060000000600000005001000050000000300200000003\n");
  EXPECT_EQ(text.size(), (4096u + 10u) * 65u);
  EXPECT_EQ(text.substr(4096 * 65, 65),
            "0000000500000000000000070000000000000000000000000000000000000001\n");
}

// 32771 words are 4096 lines of eight plus 3, so binary grows by 3 * 4 bytes while text adds whole
// lines only.
TEST(Zk2Synstore, PadImageCountsWords) {
  std::string text(4096 * 65, '0');
  pad_image(text, 32771, ImageForm::Text);
  EXPECT_EQ(text.size(), 4096u * 65u);  // three words are short of a line
  std::string bin(4096 * 32, '\0');
  pad_image(bin, 32771, ImageForm::Binary);
  EXPECT_EQ(bin.size(), 4096u * 32u + 12u);
}

TEST(Zk2Synstore, CountsThatAnIndexWordCannotHold) {
  EXPECT_EQ(index_word(3, 4095, 0, 0), (3u << 12) + 4095u);
  EXPECT_EQ(index_word_end(index_word(3, 4095, 0, 0)), 4098);
  EXPECT_EQ(index_word_end(index_word(1048575, 4095, 0, 0)), 1048575 + 4095);
  EXPECT_EQ(error_text<ValueError>([] { index_word(0, 4096, 7, 12); }),
            "source row group 12 has 4096 rows in NPU 7; an index word counts at most 4095");
  std::vector<int64_t> short_counts(6, 0);
  // Six zero counts agree with the empty row list, so the refusal concerns the length of the count
  // list.
  std::vector<NpuSynapses> npus = {{short_counts, {}}};
  EXPECT_THROW(check_npu_synapses(npus), ValueError);
}

TEST(Zk2Synstore, CapacityAndWeightLog) {
  CapacityGeometry g{1, 1, 2, 16384, 1, 2, 800};
  EXPECT_EQ(weight_available_bits(g) / 256, 40960);
  g.tile_layout = 3;
  EXPECT_EQ(weight_available_bits(g) / 256, 38912);
  g.tile_layout = 22;
  EXPECT_EQ(weight_available_bits(g), 0);
  std::vector<int64_t> rows = {10, 20, 30, 41, 0, 0, 0, 4};
  // Layout 22 leaves zero capacity, so each NPU holding rows is listed; 4 to 6 hold none and do
  // not exceed it.
  EXPECT_EQ(npus_over_capacity(rows, g), (std::vector<int64_t>{0, 1, 2, 3, 7}));
  g.tile_layout = 2;
  WeightLog log = weight_log(rows, g);
  EXPECT_EQ(log.syn_calcu_tw, 758);
  // Tile sums are 10+20+30+41 = 101 and 4; the fanout is 105 / 800, rounded to 0.13.
  EXPECT_EQ(log.pieces, (std::vector<std::string>{"-----------Weight-----------\n",
                                                  "nConn total: 105, corresponding fanout: 0.13\n",
                                                  "nConn in each tile: \n", "[101   4]\n\n"}));
  g.n_col = 3;
  EXPECT_THROW(weight_log(rows, g), ValueError);
}

// A fifteenth number would bring a line to 75 characters, so it wraps after fourteen.
TEST(Zk2Synstore, NumpyArrayText) {
  std::vector<int64_t> wide(30, 1234);
  EXPECT_EQ(numpy_int_array_text(wide),
            "[1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234\n"
            " 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234 1234\n"
            " 1234 1234]");
  EXPECT_EQ(numpy_int_array_text(std::vector<int64_t>{2, 5}), "[2 5]");
}

TEST(Zk2Synstore, SplitFilesRefuseStartsPastTwentyBits) {
  // 263 groups of 4000 rows: the last file ends past line 2^20, where its start field
  // would wrap.
  std::vector<int64_t> counts(264, 0);
  // Group 263 stays empty yet is the one refused: group 262 starts at 1048000, which still fits,
  // and its 4000 rows push the next start to 1052000.
  std::fill(counts.begin(), counts.begin() + 263, 4000);
  std::vector<SramRow> rows(263 * 4000);
  std::vector<NpuSynapses> npus = {{counts, rows}};
  SplitPlan plan = plan_split_files(npus, 40000);
  ASSERT_EQ(plan.files, 27);
  // A cut names the last group in a file: groups 0 to 9 fill the 40000 rows.
  EXPECT_EQ(plan.cut(0, 0), 9);
  EXPECT_EQ(plan.rows_before(0, 0), 40000);
  std::vector<std::filesystem::path> paths(27, "/nonexistent/never-written");
  EXPECT_EQ(error_text<ValueError>([&] {
              write_split_images(npus, plan, paths, paths, ImageForm::Binary, false, 0);
            }),
            "source row group 263 of NPU 0 starts at line 1052000; an index word's start field "
            "holds at most 1048575");
}

// Consecutive numbers are not enough for adjacency: with three per column, 2 ends one column and 3
// begins the next.
TEST(Zk2Synstore, ArrivalCodesByGridPosition) {
  const TileGrid by_column{3, 3, true}, by_row{3, 3, false};
  EXPECT_EQ(arrival_code(by_column, 3, 4), ArrivalCode::RowBefore);
  EXPECT_EQ(arrival_code(by_column, 1, 4), ArrivalCode::RowAfterColumnBefore);
  EXPECT_EQ(arrival_code(by_column, 7, 4), ArrivalCode::ColumnAfter);
  EXPECT_EQ(arrival_code(by_column, 2, 3), std::nullopt);  // across a column end
  EXPECT_EQ(arrival_code(by_row, 1, 4), ArrivalCode::RowBefore);
  EXPECT_EQ(arrival_code(by_row, 2, 3), std::nullopt);  // across a row end
  EXPECT_EQ(arrival_code(by_row, 8, 9), std::nullopt);  // beyond the grid
}

// Doubling the first argument from 131072 costs 3 * 131072 bytes. An oversized index gives a
// negative room rather than zero.
TEST(Zk2Synstore, MergedPaddingRoom) {
  // The room is the memory less three index images, two NCU pages and two spike areas.
  const char* made_of = "(from chip sheet entries zk2.memory_words, zk2.ncu_lines, "
                        "zk2.ncu_line_bytes, zk2.spike_area_bytes)";
  EXPECT_EQ(merged_padding_bytes(131072, 0, 0), 688128) << made_of;
  EXPECT_EQ(merged_padding_bytes(262144, 0, 0), 294912) << made_of;
  EXPECT_LT(merged_padding_bytes(65536 * 6, 0, 0), 0) << made_of;
}
