// The zk2 run description: run parameters from the build's facts, and the exact texts of
// config.json and the first sections of log.txt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexakit/BrainpyLib/zk2_spiking.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

// The compiled lengths stay fixed at 100 and 7, so what run_parameters makes of them can be read
// off the expected values.
BuildFacts facts(int64_t mode, std::string dtype, int64_t base, int64_t store_window,
                 int64_t n_tile, int64_t n_col) {
  BuildFacts f;
  f.mode = mode;
  f.neuron_num = 10;
  f.nRow = 6;
  f.nCol = n_col;
  f.nTile = n_tile;
  f.Dtype = std::move(dtype);
  f.Base = base;
  f.store_window = store_window;
  f.compiler_neu_len = 100;
  f.compiler_syn_len = 7;
  return f;
}

}  // namespace

TEST(Zk2RunDescription, Parameters) {
  struct Case {
    BuildFacts f;
    int64_t window, neu_len, syn_len, dtype_code;
  };
  // Neighbouring rows differ in few inputs so that an effect can be traced: a second tile moves
  // the window from 100 to 180, and nineteen columns add 500000000 to that. The neuron length of
  // 100 becomes 108 for fp16 and 104 for fp32, while the mode 3 row expects 128 for both lengths.
  const Case cases[] = {
      {facts(0, "fp16", 1, 30, 1, 1), 100, 108, 7, 1},
      {facts(0, "fp16", 1, 30, 2, 1), 180, 108, 7, 1},
      {facts(0, "fp16", 1, 30, 2, 19), 500000180, 108, 7, 1},
      {facts(1, "int8", 2, 1, 1, 18), 1000, 132, 7, 3},
      {facts(0, "fp32", 1, 0, 1, 1), 100, 104, 7, 0},
      {facts(3, "int16", 9, 40, 1, 1), 120, 128, 128, 2},
  };
  for (const auto& c : cases) {
    RunParameters p = run_parameters(c.f);
    EXPECT_EQ(p.syn_calcu_tw, c.window);
    EXPECT_EQ(p.neu_calcu_len, c.neu_len);
    EXPECT_EQ(p.syn_calcu_len, c.syn_len);
    EXPECT_EQ(p.Dtype, c.dtype_code);
    // One-based in the build facts, zero-based in the run parameters: 9 becomes 8.
    EXPECT_EQ(p.Base, c.f.Base - 1);
  }
  EXPECT_THROW(run_parameters(facts(0, "fp32", 3, 1, 1, 1)), KeyError);
  EXPECT_THROW(run_parameters(facts(0, "fp64", 1, 1, 1, 1)), KeyError);
  EXPECT_THROW(run_parameters(facts(4, "fp32", 1, 1, 1, 1)), KeyError);
  // A store window of 2 to the 60th must be reported as too large, not wrap round.
  EXPECT_THROW(run_parameters(facts(0, "int8", 1, int64_t{1} << 60, 1, 1)), OverflowError);
  // One unit lasts 1.25 ns, so 100 units make 125 ns, or 0.000125 ms.
  EXPECT_EQ(time_window_piece(100), "tw_in_ms: 0.000125 ms");
  EXPECT_EQ(time_window_piece(180), "tw_in_ms: 0.000225 ms");
}

TEST(Zk2RunDescription, Texts) {
  RunParameters p = run_parameters(facts(0, "fp32", 1, 30, 1, 1));
  // The quotes in the path stay unescaped in the command; config_json escapes them when it embeds
  // the command as a string.
  const std::string debug = debug_command("/d/\"x\"", p);
  EXPECT_EQ(debug, "[\"/d/\"x\"\", -1, 3, -1, 6, 1, 1, 1, 0, 0, 0, 100, 104, 7, 10, 1, 1, 1, 0]");
  const std::string json = config_json(p, debug);
  EXPECT_EQ(json.substr(0, 30), "{\n    \"mode\": 0,\n    \"nNeuron\"");
  EXPECT_NE(json.find("\"debug\": \"[\\\"/d/\\\"x\\\"\\\", -1"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  // A build's router group size is recorded only where it is not the default.
  EXPECT_EQ(json.find("Router_GroupNum"), std::string::npos);
  BuildFacts half = facts(0, "fp32", 1, 30, 1, 1);
  half.router_group = 512;
  EXPECT_NE(config_json(run_parameters(half), debug)
                .find("\"syn_calcu_len\": 7,\n    \"Router_GroupNum\": 512,\n    \"debug\""),
            std::string::npos);
  // Output is pure ASCII: the UTF-8 bytes C3 A4 decode to U+00E4 and are escaped. A lone C3 is a
  // cut-off sequence and throws.
  EXPECT_EQ(json_string("\xc3\xa4\x7f\n"), "\"\\u00e4\\u007f\\n\"");
  EXPECT_THROW(json_string("\xc3"), ValueError);
  // The log is one-based again: p.Base is 0, the text says 1.
  EXPECT_EQ(hardware_log(p),
            "-----------Hardware Config-----------\n Used tile num: 1, rows: 6, cols: 1\n"
            " Base: 1, Split: 1\n nNeuron: 10\n\n");
  const std::vector<std::string> labels{"A", "B"};
  const std::vector<double> seconds{0.5234, 153.2};
  // Two significant digits are kept, so 153.2 turns into 1.5e+02.
  EXPECT_EQ(time_log(labels, seconds),
            "-----------RunningTime-----------\n A: 0.52 s\n B: 1.5e+02 s\n \n");
}
