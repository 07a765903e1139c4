// What the result checkers of both chip generations share: the comparison of one
// hardware row with one reference row, and the report lines a user reads (step lines,
// red mismatch banners, per-tile counts). Keeping the texts here keeps the two
// checkers' reports identical where they say the same thing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexakit::verdict {

// One row of a quantity. A row of one value is paired with every value of the other row
// (a reference reduced to one neuron); otherwise the two rows must be equally long.
template <class T>
struct Row {
  const T* data = nullptr;
  int64_t size = 0;
  T at(int64_t i) const { return size == 1 ? data[0] : data[i]; }
};

// The length of two paired rows. ValueError, as NumPy words it, when neither is 1 long
// and the lengths differ.
int64_t paired_length(int64_t hw, int64_t sw);

// Spikes of one step: a nonzero value is a spike.
struct SpikeComparison {
  bool same_neurons = true;  // s_comp: the same spiking neurons on both sides
  int64_t hw_count = 0;      // sums of the rows (a value other than 1 counts as it is)
  int64_t sw_count = 0;
  bool failed() const { return !same_neurons || hw_count != sw_count; }
};
SpikeComparison compare_spikes(Row<int32_t> hw, Row<int32_t> sw);
// The neurons whose spike values differ, ascending.
std::vector<int64_t> spike_mismatches(Row<int32_t> hw, Row<int32_t> sw);

// Of two int32 rows of n values each: their sums, whether their zeros lie alike, how many
// positions differ, and whether either holds int32's least value (what a real that is no
// number converts to), in one pass.
struct SpikeTally {
  int64_t hw = 0, sw = 0, differ = 0;
  bool zeros_differ = false, least = false;
};
SpikeTally tally_spikes(const int32_t* hw, const int32_t* sw, int64_t n);

// Of n paired values: the largest |hw - sw| that is a number, whether any is NaN, and how
// many exceed `bound` (taken in single precision), in one pass.
struct DifferenceTally {
  float largest = 0;
  bool nan = false;
  int64_t beyond = 0;
};
DifferenceTally tally_differences(const float* hw, const float* sw, int64_t n, float bound);

// The tolerance of the real quantities (`max_diff`): a difference strictly above it is a
// mismatch. Only a finite number of 0 or more is one: every comparison with a NaN is
// false, so a NaN tolerance would pass any difference, and a negative one fail equal
// values.
class Tolerance {
 public:
  // ValueError naming max_diff and its value for anything else.
  explicit Tolerance(double max_diff);
  double max_diff() const { return max_; }
  // Whether the absolute difference `d` (single precision) lies strictly beyond the
  // tolerance; a NaN difference does not (a step holding one fails by itself).
  bool exceeded_by(float d) const { return double(d) > max_; }
  // The largest single-precision difference the tolerance holds: a float d exceeds it
  // exactly where d > bound(), so that a comparison in single precision says the same.
  float bound() const;

 private:
  double max_;
};

// A real quantity of one step (V, an accumulator): the largest absolute difference,
// taken in single precision. A NaN difference is the largest and fails the step.
struct ValueComparison {
  float largest = 0;  // m
  int64_t at = 0;     // ii: first position of m, or of the first NaN
  bool failed = false;
};
// ValueError (NumPy's text) when the rows are empty: there is no largest difference.
ValueComparison compare_values(Row<float> hw, Row<float> sw, const Tolerance& tolerance);
// Of rows of one length (one or more values): the largest difference and its first place
// (the first NaN where there is one) when a difference is NaN or larger than `than`,
// nullopt otherwise (no place is looked for). `failed` is left unset.
std::optional<ValueComparison> larger_difference(Row<float> hw, Row<float> sw, float than);
// The neurons whose difference the tolerance does not hold (NaN differences are not).
std::vector<int64_t> values_beyond(Row<float> hw, Row<float> sw, const Tolerance& tolerance);

// The cores this process may run on (its affinity): a check reads with a second thread
// only where it has two.
int available_cores();
// Calls `work` on this thread and, where `threaded` and the system gives one, at once on a
// second thread; returns once both calls have returned (the second thread joined however
// this one's call is left), so that what either left may be read. The calls share the
// work out between them themselves.
void on_two_threads(bool threaded, const std::function<void()>& work);

// ---- report lines ------------------------------------------------------------------------

// "iStep = <step>, "
std::string step_prefix(int64_t step);
// "s_comp = True, hw_count = 3, sw_count = 3"
std::string spike_text(const SpikeComparison& c);
// "<name> = <largest>, ii=<at>", the largest difference as a float32 prints.
std::string largest_text(std::string_view name, const ValueComparison& c);
// "\x1b[31m" + 34 hyphens + label + 53 hyphens + "\x1b[0m"
std::string mismatch_banner(std::string_view label);
// Mismatching neurons counted per tile, the tiles in order of first appearance: what a
// mismatch report shows of them.
struct TileCounts {
  int64_t total = 0;
  std::vector<std::pair<int64_t, int64_t>> tiles;  // (tile, neurons), none of 0
  // `count` more in `tile`, which is the last tile counted or one after it in the order.
  void add(int64_t tile, int64_t count);
  // The counts of neurons that follow these (a later piece of the row).
  void append(const TileCounts& later);
};
// The counts of `neurons`, in any order.
TileCounts count_per_tile(std::span<const int64_t> neurons, int64_t neurons_per_tile);
// {'iTile0': 2, 'iTile3': 1}: mismatching neurons counted per tile, in order of first
// appearance (ascending for ascending neurons).
std::string tile_counts(const TileCounts& counts);
std::string tile_counts(std::span<const int64_t> neurons, int64_t neurons_per_tile);
// "\x1b[31m iNeoron_<q>Diff_len = (n,),npu_check_<q> = {...}\x1b[0m" for quantity q
// ("s", "v", "w").
std::string mismatch_count_line(std::string_view quantity, const TileCounts& counts);
std::string mismatch_count_line(std::string_view quantity, std::span<const int64_t> neurons,
                                int64_t neurons_per_tile);

// The labels of the three mismatch kinds.
inline constexpr std::string_view kSpikeLabel = "SPIKE ERROR";
inline constexpr std::string_view kVLabel = "V ERROR";
inline constexpr std::string_view kAccumulatorLabel = "W ERROR";

// Prints the banner and the count line of one failing quantity.
void report_mismatch(std::string_view label, std::string_view quantity,
                     const TileCounts& counts);
void report_mismatch(std::string_view label, std::string_view quantity,
                     std::span<const int64_t> neurons, int64_t neurons_per_tile);

}  // namespace vexakit::verdict
