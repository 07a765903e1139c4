// The zk2 dump layouts: byte order of the spike dump, the NCU words of each layout, and
// the encoder of the stand-in as the decoder's exact inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

// File byte b holds neuron (b % 8) * (n / 8) + b / 8, so eight equal blocks of neurons are
// interleaved byte by byte. With n = 4096 a block is 512 long: byte 7 gives 7 * 512 + 0 = 3584 and
// byte 4088 gives 0 + 511.
TEST(Zk2DumpFormat, SpikeByteOrder) {
  const int64_t n = 4096;
  const std::pair<int, int> byte_to_neuron[] = {{1, 512}, {7, 3584}, {8, 1}, {4088, 511}, {4095, 4095}};
  for (auto [byte, neuron] : byte_to_neuron) {
    std::string dump(n, '\0');
    // 0x80 is negative where char is signed, so a decoder that tested for a value above zero would
    // miss this spike.
    dump[byte] = static_cast<char>(0x80);
    // The 7.0 prefill proves that the decoder writes every flag, zeros included.
    std::vector<double> flags(n, 7.0);
    decode_spike_dump(dump, n, flags.data(), "d");
    for (int64_t j = 0; j < n; ++j) ASSERT_EQ(flags[j], j == neuron ? 1.0 : 0.0) << byte;
  }
  // n = 16: file bytes are neurons 0, 2, 4, ..., 14, 1, 3, ..., 15.
  std::vector<double> flags(16);
  // Only neuron 0 gets a zero flag; the values 2 to 15 must come out as byte 1 just as 1.0 does.
  for (int j = 0; j < 16; ++j) flags[j] = j;
  std::string dump;
  encode_spike_dump(flags.data(), 16, dump);
  EXPECT_EQ(dump, std::string("\0\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1", 16));
  flags.assign(16, 0.0);
  flags[2] = 1;
  dump.clear();
  encode_spike_dump(flags.data(), 16, dump);
  EXPECT_EQ(dump.find('\1'), 1u);

  // The length check has to come before the first write, because flags holds 16 values here while
  // n is 4096.
  EXPECT_THROW(decode_spike_dump(std::string(n - 1, '\0'), n, flags.data(), "d"), ValueError);
  EXPECT_THROW(spike_dump_bytes(1), ValueError);
}

TEST(Zk2DumpFormat, LayoutsRoundTrip) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-128, 127);
  std::normal_distribution<float> real(0.0f, 10.0f);
  for (bool two_half : {false, true}) {
    for (int64_t base : {0, 1}) {
      for (int64_t dtype : {0, 1, 2, 3}) {
        const NcuLayout* layout = ncu_layout(base, dtype, two_half);
        // Base 0 with dtype 0 and base 1 with dtype 3 have a layout in both modes; two_half off
        // adds the crossed pairs 0/3 and 1/0. Dtypes 1 and 2 must give null.
        const bool expected = (base == 0 && dtype == 0) || (base == 1 && dtype == 3) ||
                              (!two_half && (dtype == 0 || dtype == 3));
        ASSERT_EQ(layout != nullptr, expected) << base << dtype << two_half;
        if (!layout) continue;
        const int64_t n = neurons_per_npu(dtype, base);
        EXPECT_EQ(ncu_dump_bytes(*layout, n), chip_sheet::kZk2.ncu_page_bytes());
        std::vector<std::vector<double>> in(kFieldCount, std::vector<double>(n));
        for (auto& a : in)
          for (auto& x : a) x = dtype == 3 ? byte(rng) : real(rng);
        ConstFieldRow from{};
        // Slot 0 stays null in both rows; the fields that carry data are numbered from 1.
        for (size_t f = 1; f < kFieldCount; ++f) from[f] = in[f].data();
        std::string dump;
        encode_ncu_dump(*layout, n, from, dump);
        std::vector<std::vector<double>> out(kFieldCount, std::vector<double>(n, 0.0));
        FieldRow to{};
        for (size_t f = 1; f < kFieldCount; ++f) to[f] = out[f].data();
        decode_ncu_dump(dump, *layout, n, to, "d");
        for (size_t f = 1; f < kFieldCount; ++f) {
          bool carried = false;
          // A field that no word of the layout names must keep the zeros that out started with.
          for (auto w : layout->words) carried |= static_cast<size_t>(w.field) == f;
          EXPECT_EQ(out[f], carried ? in[f] : std::vector<double>(n, 0.0)) << layout->name << f;
        }
        EXPECT_THROW(decode_ncu_dump(dump.substr(0, dump.size() - 1), *layout, n, to, "d"),
                     ValueError);
      }
    }
  }
  // A packed layout cannot serve a single neuron.
  EXPECT_THROW(ncu_dump_bytes(*ncu_layout(1, 0, false), 1), ValueError);
  EXPECT_EQ(ncu_dump_bytes(*ncu_layout(0, 0, false), 1), 32);
}

TEST(Zk2DumpFormat, ValuesAndNames) {
  // The lowest byte comes first: 00 00 80 3F is the pattern 0x3F800000, which is 1.0.
  EXPECT_EQ(bytes_to_float(0x00, 0x00, 0x80, 0x3F), 1.0);
  EXPECT_EQ(bytes_to_float(0x00, 0x00, 0x82, 0xC2), -65.0);
  EXPECT_EQ(bytes_to_float(0xCD, 0xCC, 0xCC, 0x3D), 0.10000000149011612);
  EXPECT_TRUE(std::isnan(bytes_to_float(0x00, 0x00, 0xC0, 0x7F)));
  EXPECT_TRUE(std::signbit(bytes_to_float(0, 0, 0, 0x80)));

  EXPECT_EQ(neurons_per_npu(0, 0), chip_sheet::kZk2.ncu_lines);
  EXPECT_EQ(neurons_per_npu(2, 0), 2 * chip_sheet::kZk2.ncu_lines);
  EXPECT_EQ(neurons_per_npu(3, 1), 8 * chip_sheet::kZk2.ncu_lines);
  EXPECT_THROW(neurons_per_npu(4, 0), KeyError);

  EXPECT_EQ(dump_path("res", 3, "ncu_check", "1", 12, 2), "res/step3/ncu_check/1tile12_npu2.bin");
  EXPECT_EQ(dump_path("res", 10, "ncu_check", "", 12, 3), "res/step10/ncu_check/tile12_npu3.bin");

  // int8 values round to nearest and saturate; NaN gives 0.
  const NcuLayout& int8 = *ncu_layout(0, 3, false);
  // 127.6 rounds to 128 and is capped at 127 (7F), -300 is capped at -128 (80), and -1.4 becomes
  // -1 (FF).
  std::vector<double> v = {127.6, -300.0, NAN, -1.4};
  std::vector<double> zero(4, 0.0);
  std::string dump;
  encode_ncu_dump(int8, 4, {nullptr, v.data(), zero.data(), zero.data(), zero.data()}, dump);
  EXPECT_EQ(dump.substr(20, 4), std::string("\x7F\x80\x00\xFF", 4));
}
