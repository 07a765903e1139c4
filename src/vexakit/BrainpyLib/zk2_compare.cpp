#include "vexakit/BrainpyLib/zk2_compare.hpp"

#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

using verdict::Row;

template <class T>
Row<T> StepMatrix<T>::row(int64_t step) const {
  if (step < 0 || step >= rows)
    throw IndexError("index " + std::to_string(step) + " is out of bounds for axis 0 with size " +
                     std::to_string(rows));
  return {data + step * columns, columns};
}
template struct StepMatrix<int32_t>;
template struct StepMatrix<float>;

namespace {

constexpr int64_t kNpusPerTile = 4;

int64_t neurons_per_tile(int64_t neurons_per_npu) {
  if (neurons_per_npu < 1) throw ValueError("neurons per NPU must be 1 or more");
  return neurons_per_npu * kNpusPerTile;
}

// The value a V line shows for neuron ii: with a one-neuron reference, the value paired
// with every hardware neuron.
std::string value_at(const Row<float>& row, int64_t i) { return py_str_float32(row.at(i)); }

// One real quantity of one step, compared.
struct ValueStep {
  Row<float> hw, sw;
  verdict::ValueComparison c;
};

std::optional<ValueStep> value_step(const std::optional<StepMatrix<float>>& hw,
                                    const std::optional<StepMatrix<float>>& sw, int64_t step,
                                    const verdict::Tolerance& tolerance) {
  if (!hw || !sw) return std::nullopt;
  ValueStep s{hw->row(step), sw->row(step), {}};
  s.c = verdict::compare_values(s.hw, s.sw, tolerance);
  return s;
}

}  // namespace

bool compare_steps(const StepArrays& a, int64_t last_step, double max_diff, bool print_log,
                   int64_t neurons_per_npu) {
  if (last_step < 0)
    throw ValueError("nStep must be 0 or more to give a verdict, not " + std::to_string(last_step));
  const verdict::Tolerance tolerance(max_diff);
  const int64_t per_tile = neurons_per_tile(neurons_per_npu);
  const bool spikes = a.hw_s && a.sw_s;
  bool any_failed = false;
  for (int64_t step = 0; step <= last_step; ++step) {
    // Every difference of the step first: a fault in the arrays shows before its lines.
    Row<int32_t> hw_s{}, sw_s{};
    verdict::SpikeComparison s;
    if (spikes) {
      hw_s = a.hw_s->row(step);
      sw_s = a.sw_s->row(step);
      s = verdict::compare_spikes(hw_s, sw_s);
      verdict::paired_length(hw_s.size, sw_s.size);
    }
    const auto v = value_step(a.hw_v, a.sw_v, step, tolerance);
    const auto w = value_step(a.hw_wacc1, a.sw_wacc1, step, tolerance);

    const bool spike_flag = spikes && s.failed();
    const bool v_flag = v && v->c.failed;
    const bool w_flag = w && w->c.failed;
    if (spike_flag || v_flag || w_flag) any_failed = true;
    if (!print_log) continue;

    const std::string prefix = verdict::step_prefix(step);
    if (spikes) out::println(prefix + verdict::spike_text(s));
    if (v)
      out::println(prefix + verdict::largest_text("v_comp_max", v->c) + ", hw_v=" +
                   value_at(v->hw, v->c.at) + ", sw_v=" + value_at(v->sw, v->c.at));
    if (w) out::println(prefix + verdict::largest_text("wacc_comp_max", w->c));
    if (spike_flag)
      verdict::report_mismatch(verdict::kSpikeLabel, "s", verdict::spike_mismatches(hw_s, sw_s),
                               per_tile);
    if (v_flag)
      verdict::report_mismatch(verdict::kVLabel, "v",
                               verdict::values_beyond(v->hw, v->sw, tolerance), per_tile);
    if (w_flag)
      verdict::report_mismatch(verdict::kAccumulatorLabel, "w",
                               verdict::values_beyond(w->hw, w->sw, tolerance), per_tile);
  }
  return any_failed;
}

bool compare_replicas(const ReplicaRows& r, double max_diff, bool print_log,
                      int64_t neurons_per_npu, std::string_view upload_dir) {
  const verdict::Tolerance tolerance(max_diff);
  const int64_t per_tile = neurons_per_tile(neurons_per_npu);
  const bool spikes = r.hw_s && r.sw_s;
  const bool potentials = r.hw_v && r.sw_v;
  verdict::SpikeComparison s;
  if (spikes) {
    s = verdict::compare_spikes(*r.hw_s, *r.sw_s);
    verdict::paired_length(r.hw_s->size, r.sw_s->size);
  }
  verdict::ValueComparison v;
  if (potentials) v = verdict::compare_values(*r.hw_v, *r.sw_v, tolerance);

  const bool spike_flag = spikes && s.failed();
  const bool v_flag = potentials && v.failed;
  if (spikes && print_log) out::println(verdict::spike_text(s));
  if (potentials && print_log)
    out::println(verdict::largest_text("v_comp_max", v) + ", hw_v=" + value_at(*r.hw_v, v.at) +
                 ", sw_v" + value_at(*r.sw_v, v.at));
  if (!spike_flag && !v_flag) {
    out::println("Test passed for " + std::string(upload_dir));
    return false;
  }
  if (print_log) {
    if (spike_flag)
      verdict::report_mismatch(verdict::kSpikeLabel, "s", verdict::spike_mismatches(*r.hw_s, *r.sw_s),
                               per_tile);
    if (v_flag)
      verdict::report_mismatch(verdict::kVLabel, "v",
                               verdict::values_beyond(*r.hw_v, *r.sw_v, tolerance), per_tile);
  }
  return true;
}

}  // namespace vexakit::zk2
