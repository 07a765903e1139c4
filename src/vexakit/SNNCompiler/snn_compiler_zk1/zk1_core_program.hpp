// The whole-core program of a zk1 NPU and its per-NPU variants.
//
// Every NPU runs 256 statements: a fixed prelude (template lines 01-38) that steps the NPU
// through configuration, NDMA read and weight accumulation, the compiled neuron body, a
// fixed epilogue (lines 83-96) for the step advance and the NDMA write, and NOP padding.
// The three number formats share one template; only a few lines differ (the lane-group
// row layout of the integer formats and the values of lines 04, 05 and 19), and four jump
// offsets follow the body length.
//
// A per-NPU program is a new list: the stored program's statements are shared, the ones
// an NPU changes (its number in line 03, the int8 thresholds, the input-current lines) are
// new statements. The tail lines to change are found by their words, never by position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_regfile.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk1 {

// The number formats that have a program, by their code in the hardware word.
enum class NumberFormat : uint8_t {
  kFloat32 = 0,  // one float32 neuron per word
  kInt16 = 2,    // two 16-bit lanes per word, two lane groups per neuron row
  kInt8 = 3,     // four 8-bit lanes per word, two lane groups per neuron row
};

// The format of a code; ValueError naming the code for 1 (fp16) and anything else.
NumberFormat number_format(int64_t cfg);

// The zk1 hardware word: spike rate (bits 31-17), rounding mode (16-13), number-format code
// (12-11), neuron count (10-0). Each field must fit its width; they are checked in the order
// neuron count, code, rounding, rate, and the first that does not fit raises (TypeError when
// negative, ValueError when too wide).
uint32_t hardware_word(PyInt rate, PyInt rnd, PyInt cfg, PyInt neuron_count);

// A per-lane setting written into every lane of a 32-bit word.
struct LaneWord {
  uint32_t word = 0;
  float view = 0.0f;  // the float32 whose bit pattern is `word`
  // `view` with 60 decimals: the assembler reads it back to exactly `word`.
  std::string text() const;
};

// `value` in every lane of `lane_bits` bits (8, 16 or 32). ValueError when the value does
// not fit a lane or when the word's float view is not finite (such a view has no decimal
// text the assembler could read).
LaneWord lane_word(int64_t value, int lane_bits);

// The threshold a tail writes into its difference V_DIFF = immediate - V. The chip takes a
// neuron past its threshold where that difference is negative (its bit 31), the model
// where V >= V_th; so the immediate is the number just below the threshold in the
// neuron's format, and V == V_th spikes as in the model. In float32 that is the greatest
// float32 below float32(V_th): no float lies between the two, and a difference of two
// floats is zero only where they are equal. ValueError naming V_th when float32(V_th) or
// the number below it is not finite (no tail text holds it).
double threshold_immediate(double v_th);

// The same in whole lane units: `threshold` - 1 in every lane of `lane_bits` bits.
// ValueError, as `lane_word` gives it, when that does not fit a lane.
LaneWord threshold_lane_word(int64_t threshold, int lane_bits);

// A numeric model constant as template text: the float32 nearest to `value`, in the
// 60-decimal form, so an integer -65 loads -65.0 rather than a raw word. ValueError naming
// `name` when the value is not finite or no float32 holds it.
std::string model_constant_text(double value, std::string_view name);

// What the generators insert into the template.
struct TemplateValues {
  PyInt total_step = 0;       // line 02: start of R_STEP_REG
  // line 03: the hardware word; fp32's (format code 0, rate and rounding 0) by default,
  // which is its row count
  PyInt neu_num = chip_sheet::kZk1.rows_per_npu(0);
  PyInt refractory = 0;       // line 04: T, an integer word
  std::string reset = "0";    // line 05: R, as text (an integer word or a float text)
  PyInt ndma_phase = 32800;   // lines 15 and 90: the NDMA phase timer
  PyInt weight_phase = 0;     // line 19: W, the weight-phase timer
};

// Presynaptic groups a program takes a weight sum from: the weight phase (line 23)
// receives R_w1 and R_w2, which lines 26 and 27 add into the row's g1 and g2.
inline constexpr int64_t kPresynapticWeightSums = 2;

inline constexpr size_t kProgramStatements = 256;
inline constexpr size_t kPreludeStatements = 38;
inline constexpr size_t kEpilogueStatements = 14;
// The longest body that leaves room for prelude and epilogue.
inline constexpr size_t kMaxBodyStatements = kProgramStatements - kPreludeStatements - kEpilogueStatements;
static_assert(kMaxBodyStatements == 204);

// The template texts, one labelled line per statement, for a body of `body_size`.
// ValueError for a body longer than 204 statements or an integer word outside 32 bits.
std::string prelude_text(NumberFormat format, const TemplateValues& values, size_t body_size);
std::string epilogue_text(NumberFormat format, const TemplateValues& values, size_t body_size);

// The 256-statement program around `body`, assembled against `regs` (the membrane
// compiler's registers, whose aliases name the row variables). The body length is checked
// before anything is assembled.
std::vector<UOPzk1Ptr> core_program(NumberFormat format, const TemplateValues& values,
                                    const std::vector<UOPzk1Ptr>& body, const RegisterCollectionPtr& regs);

// The constant texts the compiler wrote into its tail: "I_x" (lines 74, 75) and "V_th"
// (lines 79, 80). The per-NPU step finds those tail statements by the words these texts give.
struct CompiledTail {
  std::string input_current = "0.0";
  std::string threshold;
};

// The general register (index below 16, with users) whose result name is `as_return`; the
// last one wins. ValueError when there is none.
RegPtr result_register(const RegisterCollection& regs, std::string_view as_return);

// The program of NPU `npu_id` (0 to 15) of a chip: a new list sharing the stored program's
// statements but those it replaces. Line 03 carries the NPU number; int8 programs carry the
// NPU's threshold (20 + 6 × npu_id in each byte, written as `threshold_lane_word` gives
// it) in tail lines 79 and 80; with
// `input_current` the tail lines 74 (and 75) add the format's input current (float32 0.0,
// int16 2 per lane, int8 1 per lane). `body_size` is the length of the body that starts at
// position 38. ValueError, with nothing changed, when a tail line is not found.
std::vector<UOPzk1Ptr> npu_program(const std::vector<UOPzk1Ptr>& program, size_t body_size,
                                   NumberFormat format, const RegisterCollectionPtr& regs,
                                   int64_t npu_id, PyInt neu_num, bool input_current,
                                   const CompiledTail& tail);

// ---- instruction words ------------------------------------------------------------------

// A statement's 96-bit word as the four little-endian words of its 16-byte record: bits
// 31-0, bits 63-32, bits 95-64, then 0. Built from the fields, without text; a field that
// does not fit its width raises as the word's text would.
std::array<uint32_t, 4> record_words(const UOPzk1& statement);

}  // namespace vexakit::zk1
