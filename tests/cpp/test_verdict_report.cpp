// The row comparisons and report lines both chips' result checkers print, and the zk2
// verdict over a run's steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "vexakit/BrainpyLib/verdict_report.hpp"
#include "vexakit/BrainpyLib/zk2_compare.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::verdict;

namespace {
template <class T>
Row<T> row(const std::vector<T>& v) {
  return {v.data(), static_cast<int64_t>(v.size())};
}
template <class T>
zk2::StepMatrix steps(const std::vector<T>& v, int64_t columns) {
  return zk2::StepMatrix::of(v.data(), static_cast<int64_t>(v.size()) / columns, columns);
}
}  // namespace

TEST(VerdictReport, SpikeRows) {
  const std::vector<int32_t> hw{0, 1, 0, 1}, moved{1, 0, 0, 1}, twice{0, 2, 0, 1}, one{1};
  EXPECT_FALSE(compare_spikes(row(hw), row(hw)).failed());
  auto c = compare_spikes(row(hw), row(moved));  // same count, other neurons
  EXPECT_FALSE(c.same_neurons);
  EXPECT_TRUE(c.failed());
  c = compare_spikes(row(hw), row(twice));  // same neurons, other count
  EXPECT_TRUE(c.same_neurons);
  EXPECT_EQ(c.sw_count, 3);
  EXPECT_TRUE(c.failed());
  EXPECT_EQ(spike_mismatches(row(hw), row(moved)), (std::vector<int64_t>{0, 1}));
  // A one-neuron row pairs with every neuron of the other.
  EXPECT_EQ(spike_mismatches(row(hw), row(one)), (std::vector<int64_t>{0, 2}));
  EXPECT_THROW(spike_mismatches(row(hw), row(std::vector<int32_t>{1, 2})), ValueError);
}

TEST(VerdictReport, ValueRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> sw{0, 0, 0, 0};
  const Tolerance half(0.5);
  auto c = compare_values(row(std::vector<float>{0.25f, -0.5f, 0.5f, 0}), row(sw), half);
  EXPECT_EQ(c.largest, 0.5f);
  EXPECT_EQ(c.at, 1);  // first occurrence
  EXPECT_FALSE(c.failed);  // equal to the tolerance is agreement
  c = compare_values(row(std::vector<float>{9, nan, 0, nan}), row(sw), half);
  EXPECT_TRUE(std::isnan(c.largest));
  EXPECT_EQ(c.at, 1);
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(values_beyond(row(std::vector<float>{9, nan, 0, 1}), row(sw), half),
            (std::vector<int64_t>{0, 3}));
  EXPECT_THROW(compare_values(row(std::vector<float>{}), row(std::vector<float>{}), Tolerance(0.1)),
               ValueError);
  // No tolerance turns the comparison off or fails equal values.
  for (double bad : {double(nan), -1e-9, HUGE_VAL, -HUGE_VAL})
    EXPECT_THROW(Tolerance{bad}, ValueError) << bad;
  EXPECT_EQ(Tolerance(0).max_diff(), 0);
}

// The one-pass tallies say what a scalar walk says, over rows long enough to be summed in
// several blocks, with a tail, and values at the ends of their ranges.
TEST(VerdictReport, TalliesOfLongRows) {
  const int64_t n = 300007;
  std::vector<int32_t> hw(n), sw(n);
  std::vector<float> hv(n), sv(n);
  const int32_t extremes[] = {0, 1, -1, INT32_MAX, INT32_MIN, 65535, -65536, 7};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float reals[] = {0, 0.5f, -0.5f, 0.5000001f, 3.4e38f, -3.4e38f, HUGE_VALF, 1e-30f};
  uint64_t state = 12345;
  auto next = [&] { return (state = state * 6364136223846793005u + 1442695040888963407u) >> 33; };
  for (int64_t i = 0; i < n; ++i) {
    hw[i] = extremes[next() % 8];
    sw[i] = next() % 4 ? hw[i] : extremes[next() % 8];
    hv[i] = reals[next() % 8];
    sv[i] = reals[next() % 8];
  }
  SpikeTally want;
  for (int64_t i = 0; i < n; ++i) {
    want.hw += hw[i];
    want.sw += sw[i];
    want.differ += hw[i] != sw[i];
    want.zeros_differ |= (hw[i] == 0) != (sw[i] == 0);
    want.least |= hw[i] == INT32_MIN || sw[i] == INT32_MIN;
  }
  const SpikeTally got = tally_spikes(hw.data(), sw.data(), n);
  EXPECT_EQ(got.hw, want.hw);
  EXPECT_EQ(got.sw, want.sw);
  EXPECT_EQ(got.differ, want.differ);
  EXPECT_EQ(got.zeros_differ, want.zeros_differ);
  EXPECT_EQ(got.least, want.least);
  EXPECT_EQ(compare_spikes(row(hw), row(sw)).hw_count, want.hw);

  for (double max_diff : {0.0, 0.5, 1e39}) {
    const Tolerance tolerance(max_diff);
    for (bool with_nan : {false, true}) {
      if (with_nan) hv[n - 2] = nan;
      DifferenceTally w;
      for (int64_t i = 0; i < n; ++i) {
        const float d = std::fabs(hv[i] - sv[i]);
        w.nan |= std::isnan(d);
        if (d > w.largest) w.largest = d;
        w.beyond += tolerance.exceeded_by(d);
      }
      const DifferenceTally g = tally_differences(hv.data(), sv.data(), n, tolerance.bound());
      EXPECT_EQ(g.largest, w.largest) << max_diff;
      EXPECT_EQ(g.nan, w.nan) << max_diff;
      EXPECT_EQ(g.beyond, w.beyond) << max_diff;
    }
  }
}

TEST(VerdictReport, Lines) {
  EXPECT_EQ(mismatch_banner(kVLabel),
            "\x1b[31m" + std::string(34, '-') + "V ERROR" + std::string(53, '-') + "\x1b[0m");
  const std::vector<int64_t> neurons{0, 5, 16384, 49151, 49152};
  EXPECT_EQ(tile_counts(neurons, 16384), "{'iTile0': 2, 'iTile1': 1, 'iTile2': 1, 'iTile3': 1}");
  EXPECT_EQ(tile_counts({}, 16384), "{}");
  EXPECT_EQ(mismatch_count_line("w", std::vector<int64_t>{3}, 4),
            "\x1b[31m iNeoron_wDiff_len = (1,),npu_check_w = {'iTile0': 1}\x1b[0m");
  EXPECT_EQ(step_prefix(12) + spike_text({false, 2, 1}),
            "iStep = 12, s_comp = False, hw_count = 2, sw_count = 1");
  EXPECT_EQ(largest_text("v_comp_max", {1e-5f, 7, true}), "v_comp_max = 1e-05, ii=7");
}

// The zk2 verdict fails a run when any compared quantity differs in any step: spikes, V or
// the weight accumulators, each alone.
TEST(VerdictReport, Zk2StepsFailOnAnyQuantity) {
  constexpr int64_t kSteps = 2, kNeurons = 4;
  const std::vector<int32_t> sw_s{0, 1, 0, 0, 1, 0, 0, 1};
  const std::vector<float> sw_v{-65, -60, -55, -50, -64, -59, -54, -49};
  const std::vector<float> sw_w{0, 0.5f, 1, 1.5f, 0.25f, 0, 2, 0};
  struct Case {
    const char* what;
    int64_t at;  // the element changed in the hardware's arrays of one quantity, or -1
    int32_t spike;
    float v, wacc;  // added there
    bool failed;
  };
  const Case cases[] = {
      {"all agree", -1, 0, 0, 0, false},
      {"a spike in step 1", 6, 1, 0, 0, true},
      {"a V in step 1", 5, 0, 0.5f, 0, true},
      {"an accumulator in step 1", 7, 0, 0, 0.5f, true},
      {"an accumulator within the tolerance", 2, 0, 0, 0.1f, false},
  };
  for (const auto& c : cases) {
    auto hw_s = sw_s;
    auto hw_v = sw_v, hw_w = sw_w;
    if (c.at >= 0) {
      hw_s[c.at] += c.spike;
      hw_v[c.at] += c.v;
      hw_w[c.at] += c.wacc;
    }
    zk2::StepArrays a;
    a.hw_s = steps(hw_s, kNeurons);
    a.sw_s = steps(sw_s, kNeurons);
    a.hw_v = steps(hw_v, kNeurons);
    a.sw_v = steps(sw_v, kNeurons);
    a.hw_wacc1 = steps(hw_w, kNeurons);
    a.sw_wacc1 = steps(sw_w, kNeurons);
    EXPECT_EQ(zk2::compare_steps(a, kSteps - 1, 0.25, false, 1), c.failed) << c.what;
  }
  // A real spike array holding a value that is no number (in its last step) is no verdict,
  // and nothing is printed; spikes of other types are read as NumPy converts them.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL}) {
    std::vector<double> hw_s(sw_s.begin(), sw_s.end());
    hw_s.back() = bad;
    zk2::StepArrays a;
    a.hw_s = steps(hw_s, kNeurons);
    a.sw_s = steps(sw_s, kNeurons);
    EXPECT_EQ(zk2::compare_steps(a, kSteps - 1, 0.25, true, 1), std::nullopt) << bad;
  }
  const std::vector<double> cut{0.9, 1.5, -0.7, 0, 1.2, 0, 0, 1};  // sw_s, cut toward zero
  zk2::StepArrays a;
  a.hw_s = steps(cut, kNeurons);
  a.sw_s = steps(sw_s, kNeurons);
  EXPECT_EQ(zk2::compare_steps(a, kSteps - 1, 0.25, false, 1), false);
}

TEST(VerdictReport, TwoThreadsReturnOnceBothCallsHave) {
  // The second thread's call ends well after the caller's: both have ended on return,
  // whichever order the system runs them in.
  const auto caller = std::this_thread::get_id();
  std::promise<void> caller_done;
  const std::shared_future<void> after_caller = caller_done.get_future().share();
  std::atomic<int> ended{0}, on_second{0};
  on_two_threads(true, [&] {
    if (std::this_thread::get_id() == caller) {
      ++ended;
      caller_done.set_value();
      return;
    }
    after_caller.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++on_second;
    ++ended;
  });
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(on_second.load(), 1);
  on_two_threads(false, [&] { ++ended; });
  EXPECT_EQ(ended.load(), 3);
}
