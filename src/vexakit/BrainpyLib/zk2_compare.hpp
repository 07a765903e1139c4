// The zk2 verdict: decoded hardware arrays against the software reference, step by step
// for one model, or one row for a model laid out side by side many times.
#pragma once

#include <cstdint>
#include <optional>

#include "vexakit/BrainpyLib/verdict_report.hpp"

namespace vexakit::zk2 {

// A row-major [step × neuron] array.
template <class T>
struct StepMatrix {
  const T* data = nullptr;
  int64_t rows = 0, columns = 0;
  // Row `step`; IndexError, as NumPy words it, past the last row.
  verdict::Row<T> row(int64_t step) const;
};

// The arrays of the quantities compared (absent when their switch is off), already in
// their comparison types: spikes as int32, V and wacc1 as float32.
struct StepArrays {
  std::optional<StepMatrix<int32_t>> hw_s, sw_s;
  std::optional<StepMatrix<float>> hw_v, sw_v, hw_wacc1, sw_wacc1;
};

// Compares steps 0 to `last_step`, printing (with print_log) the step lines and, for a
// failing step, the mismatch reports counted per tile. True when any step failed.
// ValueError for a negative last_step; IndexError at the first step an array lacks.
bool compare_steps(const StepArrays& a, int64_t last_step, double max_diff, bool print_log,
                   int64_t neurons_per_npu);

// Compares one hardware row with one (replicated) reference row per quantity: spikes
// and V only. Everything is computed before the first line is printed. Prints
// "Test passed for <upload_dir>" when all agree, whatever print_log says. True on a
// mismatch.
struct ReplicaRows {
  std::optional<verdict::Row<int32_t>> hw_s, sw_s;
  std::optional<verdict::Row<float>> hw_v, sw_v;
};
bool compare_replicas(const ReplicaRows& r, double max_diff, bool print_log,
                      int64_t neurons_per_npu, std::string_view upload_dir);

}  // namespace vexakit::zk2
