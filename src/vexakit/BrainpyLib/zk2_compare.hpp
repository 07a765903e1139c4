// The zk2 verdict: decoded hardware arrays against the software reference, step by step
// for one model, or one row for a model laid out side by side many times.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vexakit/BrainpyLib/verdict_report.hpp"

namespace vexakit::zk2 {

// The element types a compared array may hold.
enum class ElementType : uint8_t {
  Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64
};

// A row-major [step × neuron] array, read where it lies (a saved array mapped from its
// file, say) in the type it holds: each row is converted for the comparison as it is
// compared, so that no converted copy of a whole array is made.
struct StepMatrix {
  const void* data = nullptr;
  ElementType type = ElementType::Float64;
  int64_t rows = 0, columns = 0;

  template <class T>
  static StepMatrix of(const T* data, int64_t rows, int64_t columns);
  // Row `step` as spikes: integers cut toward zero, as NumPy converts a real to int32
  // (one past int32's range, or no number, gives its least value, as x86 does), wider
  // integers wrapped to 32 bits. Where the array holds int32 the row is read in place,
  // otherwise converted into `buffer`. IndexError, as NumPy words it, past the last row.
  verdict::Row<int32_t> spikes(int64_t step, std::vector<int32_t>& buffer) const;
  // Columns [begin, begin + count) of row `step` as spikes.
  verdict::Row<int32_t> spikes(int64_t step, int64_t begin, int64_t count,
                               std::vector<int32_t>& buffer) const;
  // Row `step` as single-precision values (rounded to nearest, past the range to an
  // infinity), in place where it holds float32.
  verdict::Row<float> values(int64_t step, std::vector<float>& buffer) const;
  verdict::Row<float> values(int64_t step, int64_t begin, int64_t count,
                             std::vector<float>& buffer) const;
};

// The arrays of the quantities compared (absent when their switch is off): spikes
// compared as int32, V and wacc1 as float32.
struct StepArrays {
  std::optional<StepMatrix> hw_s, sw_s, hw_v, sw_v, hw_wacc1, sw_wacc1;
};

// Compares steps 0 to `last_step`, printing (with print_log) the step lines and, for a
// failing step, the mismatch reports counted per tile. Each array is read once, a piece of
// a row at a time by up to two threads, the reports counted as it is read. True when any
// step failed; nullopt, with nothing printed, when a real spike array holds a value that is
// no finite number (the caller names it). ValueError for a negative last_step; IndexError
// at the first step an array lacks, before any is read.
std::optional<bool> compare_steps(const StepArrays& a, int64_t last_step, double max_diff,
                                  bool print_log, int64_t neurons_per_npu);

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
