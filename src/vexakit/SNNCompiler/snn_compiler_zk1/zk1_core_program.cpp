/*
 * Builds the whole instruction sequence of a zk1 core from a text template and varies it for
 * single NPUs. core_program fills the prelude and epilogue texts, assembles them with one register
 * collection, puts the compiled neuron body between them and pads with NOPs to a fixed length. The
 * jumps that cross the body get their offsets from its size, so both texts must be made with the
 * size of the body really inserted. npu_program then takes such a finished program, with the same
 * body size and registers, and swaps single statements in place. It finds tail statements by
 * comparing the instruction words that record_words packs.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/zk1_core_program.hpp"

#include <fmt/args.h>
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_numerics.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk1 {

namespace {

// Evaluated inside a static_assert, reaching the throw is no constant expression, so a name
// missing from the table stops the build instead of giving a wrong number.
constexpr int64_t member(std::span<const IntEnumMemberDef> table, std::string_view name) {
  for (const auto& m : table)
    if (m.name == name) return m.value;
  throw "no such member";  // compile-time only
}
constexpr int64_t level(std::string_view name) { return member(kCtrlLevel, name); }
constexpr int64_t pulse(std::string_view name) { return member(kCtrlPulse, name); }

// The sums the template writes as numbers: pinned to the enumeration tables here so that the
// line texts below can hold them as plain decimal text.
static_assert(level("SIM_EN") + level("NDMA_RD_EN") == 68);
static_assert(level("SIM_EN") + level("W_EN") == 12);
static_assert(pulse("UOP_JUMP") + pulse("W_JUMP") == 32770);
static_assert(level("SIM_EN") + level("V_EN") == 20);
static_assert(pulse("UOP_JUMP") + pulse("NPU_PLUS") == 2050);
static_assert(level("SIM_EN") + level("S_EN") == 36);
static_assert(pulse("NPU_SET") == 1024);
static_assert(pulse("UOP_JUMP") + pulse("STEP_PLUS") == 130);
static_assert(pulse("TIMER_SET") + pulse("NPU_SET") == 1025);
static_assert(level("SIM_EN") + level("NDMA_WR_EN") == 132);
// With SIM_EN fixed at 4, the level sums above fix their partners too: W_EN is 8, V_EN 16, S_EN
// 32, NDMA_RD_EN 64 and NDMA_WR_EN 128. Each is a bit of its own, so adding them equals combining
// flags.
static_assert(level("SIM_EN") == 4);
static_assert(level("NPU_RST_EN") == 2);
static_assert(pulse("SIM_END") == 4);

// One template line: its label, its float32 text, and the integer formats' text where it
// differs. Values in braces are filled per build; the four body-dependent jump offsets are
// {to_85}, {back_to_35}, {back_to_18} and {back_to_11}.
struct TemplateLine {
  int label;
  std::string_view text;
  // Left empty when both integer formats use the same text as float32.
  std::string_view integer_text = {};
};

constexpr TemplateLine kPrelude[] = {
    {1, "R_CTRL_LEVEL = CFG_EN, R_ZERO_REG = 0"},
    {2, "R_STEP_REG = {total_step}, R_PHASE = 0"},
    {3, "R_CHIP_NPU_ID = 0, R_NEU_NUMS = {neu_num}"},
    {4, "R_TRST_REG1 = {T}, R_TRST_REG0 = {T}"},
    {5, "R_VRST_REG1 = {R}, R_VRST_REG0 = {R}"},
    {6, "R_V_DIFF_REG1 = 0, R_V_DIFF_REG0 = 0"},
    {7, "R_TLASTSP_TMP1 = 0, R_TLASTSP_TMP0 = 0"},
    {8, "R_NONE_REG = 0, R_CTRL_PULSE = LFSR_INIT_SET"},
    {9, "R_NONE_REG = 1, R_CTRL_PULSE = LFSR_SET"},
    {10, "NOP"},
    {11, "NOP"},
    {12, "R_CTRL_LEVEL = NPU_RST_EN, R_NONE_REG = 0"},
    {13, "JUMP 0, 0, -1"},
    {14, "NOP"},
    {15, "R_PHASE = {ndma_phase}, R_CTRL_PULSE = TIMER_SET"},
    {16, "R_CTRL_LEVEL = 68, R_NONE_REG = 0"},  // SIM_EN + NDMA_RD_EN
    {17, "JUMP 0, 0, -1"},
    {18, "NOP"},
    {19, "R_PHASE = {W}, R_CTRL_PULSE = TIMER_SET"},
    {20, "R_CTRL_LEVEL = 12, R_NONE_REG = 0"},  // SIM_EN + W_EN
    {21, "JUMP 13, -1, 1"},
    {22, "NOP"},
    {23, "R_w1 <= R_8, R_w2 <= R_9, R_CTRL_PULSE = WRIGHT_RX_READY",
     "R_w2 <= R_8, R_w1 <= R_9, R_CTRL_PULSE = WRIGHT_RX_READY"},
    {24, "NOP"},
    {25,
     "R_0 = SRAM[0], R_neu_en = SRAM[1], R_tlastsp = SRAM[2], R_V = SRAM[3], R_g1 = SRAM[4], "
     "R_g2 = SRAM[5], R_6 = SRAM[6], R_7 = SRAM[7]",
     "R_neu_en1 = SRAM[0], R_tlastsp1 = SRAM[1], R_V1 = SRAM[2], R_g1 = SRAM[3], "
     "R_neu_en0 = SRAM[4], R_tlastsp0 = SRAM[5], R_V0 = SRAM[6], R_g0 = SRAM[7]"},
    {26, "R_g1 = R_w1 + R_g1", "R_g0 = R_w1 + R_g0"},
    {27, "R_g2 = R_w2 + R_g2", "R_g1 = R_w2 + R_g1"},
    {28, "NOP"},
    {29, "NOP"},
    {30, "NOP"},
    {31, "NOP"},
    {32,
     "SRAM[0] = R_0, SRAM[1] = R_neu_en, SRAM[2] = R_tlastsp, SRAM[3] = R_V, SRAM[4] = R_g1, "
     "SRAM[5] = R_g2, SRAM[6] = R_6, SRAM[7] = R_7",
     "SRAM[0] = R_neu_en1, SRAM[1] = R_tlastsp1, SRAM[2] = R_V1, SRAM[3] = R_g1, "
     "SRAM[4] = R_neu_en0, SRAM[5] = R_tlastsp0, SRAM[6] = R_V0, SRAM[7] = R_g0"},
    {33, "JUMP(32770) 0, 0, -13"},  // UOP_JUMP + W_JUMP
    {34, "NOP"},
    {35, "R_CTRL_LEVEL = 20, R_CTRL_PULSE = NPU_SET"},  // SIM_EN + V_EN
    {36, "JUMP 0, {to_85}, 1"},
    {37, "NOP"},
    {38,
     "R_0 = SRAM[0], R_neu_en = SRAM[1], R_TLASTSP_TMP0 = SRAM[2], R_V = SRAM[3], "
     "R_g1 = SRAM[4], R_g2 = SRAM[5], R_6 = SRAM[6], R_7 = SRAM[7]",
     "R_neu_en1 = SRAM[0], R_TLASTSP_TMP1 = SRAM[1], R_V1 = SRAM[2], R_g1 = SRAM[3], "
     "R_neu_en0 = SRAM[4], R_TLASTSP_TMP0 = SRAM[5], R_V0 = SRAM[6], R_g0 = SRAM[7]"},
};

constexpr TemplateLine kEpilogue[] = {
    {83, "R_tlastsp = R_TLASTSP_TMP0, R_NONE_REG = 0",
     "R_tlastsp0 = R_TLASTSP_TMP0, R_tlastsp1 = R_TLASTSP_TMP1, R_NONE_REG = 0"},
    {84,
     "SRAM[0] = R_0, SRAM[1] = R_neu_en, SRAM[2] = R_tlastsp, SRAM[3] = R_V, SRAM[4] = R_g1, "
     "SRAM[5] = R_g2, SRAM[6] = R_6, SRAM[7] = R_7",
     "SRAM[0] = R_neu_en1, SRAM[1] = R_tlastsp1, SRAM[2] = R_V1, SRAM[3] = R_g1, "
     "SRAM[4] = R_neu_en0, SRAM[5] = R_tlastsp0, SRAM[6] = R_V0, SRAM[7] = R_g0"},
    {85, "JUMP(2050) 0, 0, {back_to_35}"},  // UOP_JUMP + NPU_PLUS
    {86, "NOP"},
    {87, "R_CTRL_LEVEL = 36, R_CTRL_PULSE = 1024"},  // SIM_EN + S_EN; NPU_SET
    {88, "JUMP(130) 0, {back_to_18}, 1"},            // UOP_JUMP + STEP_PLUS
    {89, "NOP"},
    {90, "R_PHASE = {ndma_phase}, R_CTRL_PULSE = 1025"},  // TIMER_SET + NPU_SET
    {91, "R_CTRL_LEVEL = 132"},                           // SIM_EN + NDMA_WR_EN
    {92, "JUMP 0, 0, -1"},
    {93, "NOP"},
    {94, "R_CTRL_LEVEL = 4"},  // SIM_EN
    {95, "JUMP 0, 0, {back_to_11}"},
    {96, "R_CTRL_LEVEL = 2, R_CTRL_PULSE = 4"},  // NPU_RST_EN; SIM_END
};
// Positions and jump offsets are computed from these two constants, so a table of another length
// must not compile.
static_assert(std::size(kPrelude) == kPreludeStatements);
static_assert(std::size(kEpilogue) == kEpilogueStatements);

constexpr PyInt kWordLimit = PyInt{1} << 32;

// The comparison is made on the wide integer before it becomes text, so a value that is too large
// is refused rather than wrapped. 4294967295 is the largest that passes.
std::string word_text(PyInt value, std::string_view what) {
  if (value < 0 || value >= kWordLimit)
    throw ValueError(fmt::format("{} = {} is no 32-bit unsigned integer: the template cannot hold it", what, to_string(value)));
  return to_string(value);
}

// Called by both text builders as well as by core_program, because an offset for an oversized body
// would be useless even if only the text were wanted.
void check_body_size(size_t n) {
  if (n > kMaxBodyStatements)
    throw ValueError(fmt::format(
        "the neuron program body has {} statements, more than {}: with the template before and after it the core program would exceed {} statements", n,
        kMaxBodyStatements, kProgramStatements));
}

std::string fill(std::span<const TemplateLine> lines, NumberFormat format,
                 const fmt::dynamic_format_arg_store<fmt::format_context>& args) {
  std::string out;
  for (const TemplateLine& line : lines) {
    // Int16 and int8 share one wording; float32 takes the first text even where an integer one
    // exists.
    const std::string_view text =
        format != NumberFormat::kFloat32 && !line.integer_text.empty() ? line.integer_text : line.text;
    out += fmt::format("{:02d}: ", line.label);
    // Arguments a text does not name are ignored, while a placeholder without an argument throws,
    // so no brace can reach the assembler unfilled.
    out += fmt::vformat(text, args);
    out += '\n';
  }
  return out;
}

std::vector<UOPzk1Ptr> assemble(std::string_view text, const RegisterCollectionPtr& regs) {
  return UOPzk1::create_from_expr(text, regs).collect();
}

// Used for replacements, which fill exactly one slot. A line that gave two statements would not
// fit, and inserting it would shift the jump targets behind it.
UOPzk1Ptr assemble_one(const std::string& text, const RegisterCollectionPtr& regs) {
  auto statements = assemble(text, regs);
  if (statements.size() != 1)
    throw RuntimeError(fmt::format("the template line '{}' should be one statement, not {}", text, statements.size()));
  return statements.front();
}

// Keeps a value from spilling into the neighbouring bits when fields are packed. The limit itself
// is excluded: a width of 3 takes 0 to 7.
PyInt checked_field(PyInt value, int width) {
  if (value < 0) throw TypeError("dec_value 必须是正数 (dec_value = " + to_string(value) + ")");
  if (value >= (PyInt{1} << width))
    throw ValueError("dec_value = " + to_string(value) + " 太大. 位宽 bin_width = " + std::to_string(width) + " 不够");
  return value;
}

using Word96 = std::array<uint32_t, 4>;

struct Replacement {
  size_t position;
  UOPzk1Ptr statement;
};

// Works on a copy of the list, so the caller's program stays as it was and can serve as the base
// for the next NPU. Statements that are not replaced are shared between the copies, not cloned.
std::vector<UOPzk1Ptr> with_replacements(const std::vector<UOPzk1Ptr>& program,
                                         const std::vector<Replacement>& replacements) {
  std::vector<UOPzk1Ptr> out = program;
  for (const Replacement& r : replacements) out[r.position] = r.statement;
  return out;
}

// The last statement of positions [begin, end) whose word is `word`.
std::optional<size_t> find_last(const std::vector<UOPzk1Ptr>& program, size_t begin, size_t end,
                                const Word96& word) {
  // Counting down with i one past the element keeps the unsigned index from wrapping when begin is
  // 0. Empty slots and statements lacking an operand field are skipped first, since record_words
  // would throw on the latter.
  for (size_t i = end; i > begin; --i)
    if (program[i - 1] && program[i - 1]->field_0 && program[i - 1]->field_1 && record_words(*program[i - 1]) == word)
      return i - 1;
  return std::nullopt;
}

}  // namespace

NumberFormat number_format(int64_t cfg) {
  switch (cfg) {
    case 0: return NumberFormat::kFloat32;
    case 2: return NumberFormat::kInt16;
    case 3: return NumberFormat::kInt8;
    default:
      throw ValueError(fmt::format("zk1 has no neuron program for the number format cfg = {} ({}): it runs fp32 (0), int16 (2) and int8 (3)",
                                   cfg, cfg == 1 ? "fp16" : "no format"));
  }
}

// Packs four settings into one word. In each sheet entry the first number is the shift and the
// second the width in bits; a value too wide for its field throws instead of changing the field
// beside it.
uint32_t hardware_word(PyInt rate, PyInt rnd, PyInt cfg, PyInt neuron_count) {
  constexpr auto& sheet = chip_sheet::kZk1;
  // Each field checked for its width, then put in its place.
  auto field = [](PyInt value, const std::array<int64_t, 2>& at) {
    return checked_field(value, static_cast<int>(at[1])) << at[0];
  };
  const PyInt n = field(neuron_count, sheet.neu_nums_count);
  const PyInt c = field(cfg, sheet.neu_nums_format);
  const PyInt r = field(rnd, sheet.neu_nums_rounding);
  const PyInt s = field(rate, sheet.neu_nums_rate);
  return static_cast<uint32_t>(s | r | c | n);
}

// Neighbouring float32 values are at least about 1.4e-45 apart, so 60 decimals tell even the
// smallest ones apart. That matters because lane words are often tiny as floats: 0x01010101 is
// about 2.4e-38.
std::string LaneWord::text() const { return py_format_fixed(static_cast<double>(view), 60); }

// Puts the same value in every lane of a 32-bit word and reads those bits as float32, the form in
// which program text carries it. The value 19 in 8-bit lanes gives 0x13131313.
LaneWord lane_word(int64_t value, int lane_bits) {
  uint32_t repeat = 0;
  switch (lane_bits) {
    case 8: repeat = 0x01010101u; break;
    case 16: repeat = 0x00010001u; break;
    case 32: repeat = 1u; break;
    default: throw ValueError(fmt::format("a lane of {} bits: lanes are 8, 16 or 32 bits wide", lane_bits));
  }
  const int64_t limit = lane_bits == 32 ? int64_t{1} << 32 : int64_t{1} << lane_bits;
  if (value < 0 || value >= limit)
    throw ValueError(fmt::format("the lane value {} lies outside the range of a {}-bit lane [0, {}]", value, lane_bits, limit - 1));
  LaneWord out;
  // The multiplication copies the value into each lane. No carry crosses a lane, because the value
  // was checked to fit one.
  out.word = static_cast<uint32_t>(value) * repeat;
  out.view = std::bit_cast<float>(out.word);
  // Some values inside the range still fail here, because their bits form an infinity or a NaN.
  // With 8-bit lanes this is 255, whose word is 0xFFFFFFFF; with 16-bit lanes 0x7F80 is the first.
  if (!std::isfinite(out.view))
    throw ValueError(fmt::format("the lane word 0x{:08X} read as float32 is no finite number: program text cannot hold it", out.word));
  return out;
}

// Gives the next float32 below the threshold. The tail subtracts the potential from this number,
// so the difference is negative as soon as the potential equals the threshold, not only above it.
// For 1.0 the result is about 0.99999994. The lowest finite float32 is refused, as its neighbour
// is minus infinity.
double threshold_immediate(double v_th) {
  const float f = static_cast<float>(v_th);
  const float below = std::nextafter(f, -std::numeric_limits<float>::infinity());
  if (!std::isfinite(v_th) || !std::isfinite(f) || !std::isfinite(below))
    throw ValueError(fmt::format("the threshold V_th = {} has no finite float32 number below it: the tail cannot test it", py_repr(v_th)));
  return static_cast<double>(below);
}

// The integer counterpart of threshold_immediate: for whole numbers, threshold - 1 - V is negative
// exactly when V >= threshold. A threshold of 0 gives -1 and is refused by lane_word.
LaneWord threshold_lane_word(int64_t threshold, int lane_bits) { return lane_word(threshold - 1, lane_bits); }

// Rounds to float32 before printing, so the text shows the value the register will hold: 0.1 is
// written as 0.100000001490116... A double such as 1e39, finite but too large for float32, is
// refused.
std::string model_constant_text(double value, std::string_view name) {
  const float f = static_cast<float>(value);
  if (!std::isfinite(value) || !std::isfinite(f))
    throw ValueError(fmt::format("the model constant {} = {} is no finite float32 number: the template cannot hold it", name, py_repr(value)));
  return py_format_fixed(static_cast<double>(f), 60);
}

// The reset value goes in as it stands, without the range check of word_text, so one template line
// can carry either a float constant or a lane word. The caller must supply it in the right form
// for the format.
std::string prelude_text(NumberFormat format, const TemplateValues& v, size_t body_size) {
  check_body_size(body_size);
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(fmt::arg("total_step", word_text(v.total_step, "total_step")));
  args.push_back(fmt::arg("neu_num", word_text(v.neu_num, "neu_num")));
  args.push_back(fmt::arg("T", word_text(v.refractory, "T")));
  args.push_back(fmt::arg("R", v.reset));
  args.push_back(fmt::arg("ndma_phase", word_text(v.ndma_phase, "ndma_phase")));
  args.push_back(fmt::arg("W", word_text(v.weight_phase, "W")));
  // Line 36 leads to line 85, past the body.
  args.push_back(fmt::arg("to_85", static_cast<int64_t>(body_size) + 5));
  return fill(kPrelude, format, args);
}

std::string epilogue_text(NumberFormat format, const TemplateValues& v, size_t body_size) {
  check_body_size(body_size);
  const auto p_n = static_cast<int64_t>(kPreludeStatements + body_size);
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(fmt::arg("ndma_phase", word_text(v.ndma_phase, "ndma_phase")));
  // Fixed targets minus the jump's own position: lines 35, 18 and 11 whatever the body.
  args.push_back(fmt::arg("back_to_35", 32 - p_n));
  args.push_back(fmt::arg("back_to_18", 12 - p_n));
  args.push_back(fmt::arg("back_to_11", -2 - p_n));
  return fill(kEpilogue, format, args);
}

// The body statements are taken over as they are, not copied, so the program shares them with the
// caller. The size is checked before any text is built, and the statement counts of both assembled
// parts are checked because a missing or extra statement would make every computed offset wrong.
std::vector<UOPzk1Ptr> core_program(NumberFormat format, const TemplateValues& values,
                                    const std::vector<UOPzk1Ptr>& body, const RegisterCollectionPtr& regs) {
  const size_t n = body.size();
  check_body_size(n);
  for (size_t i = 0; i < n; ++i)
    if (!body[i]) throw TypeError(fmt::format("statement {} of the neuron program body is None", i));
  if (!regs) throw TypeError("regs cannot be None");
  const std::string pre = prelude_text(format, values, n);
  const std::string post = epilogue_text(format, values, n);
  std::vector<UOPzk1Ptr> program = assemble(pre, regs);
  if (program.size() != kPreludeStatements)
    throw RuntimeError(fmt::format("the template before the body should have {} statements, not {}", kPreludeStatements, program.size()));
  program.reserve(kProgramStatements);
  program.insert(program.end(), body.begin(), body.end());
  std::vector<UOPzk1Ptr> epilogue = assemble(post, regs);
  if (epilogue.size() != kEpilogueStatements)
    throw RuntimeError(fmt::format("the template after the body should have {} statements, not {}", kEpilogueStatements, epilogue.size()));
  program.insert(program.end(), epilogue.begin(), epilogue.end());
  std::string padding = "\n";
  // Labels start again at 0, which does no harm since the offsets count statements. A program that
  // already has the full length gets no NOP.
  for (size_t i = 0; program.size() + i < kProgramStatements; ++i) padding += fmt::format("{}: NOP\n", i);
  std::vector<UOPzk1Ptr> nops = assemble(padding, regs);
  program.insert(program.end(), nops.begin(), nops.end());
  return program;
}

// The loop runs to the end on purpose: if several registers carry the same result name, the last
// one in used_regs order is returned.
RegPtr result_register(const RegisterCollection& regs, std::string_view as_return) {
  RegPtr found;
  for (const RegPtr& reg : regs.used_regs())
    if (reg->as_return && *reg->as_return == as_return) found = reg;
  if (!found)
    throw ValueError(fmt::format("no result register: no general register has as_return = '{}'", as_return));
  return found;
}

// Derives the program of one NPU from the common one by replacing statements, never inserting any,
// so all jump offsets stay valid. Every format gets its own identity line; int8 also gets a
// threshold per NPU, and input_current replaces the added current by a fixed one. The tail texts
// must be those the body was compiled with, or the search throws.
std::vector<UOPzk1Ptr> npu_program(const std::vector<UOPzk1Ptr>& program, size_t body_size,
                                   NumberFormat format, const RegisterCollectionPtr& regs,
                                   int64_t npu_id, PyInt neu_num, bool input_current,
                                   const CompiledTail& tail) {
  if (!regs) throw TypeError("regs cannot be None");
  constexpr int64_t kChipNpus = chip_sheet::kZk1.tile_npus;
  if (npu_id < 0 || npu_id >= kChipNpus)
    throw ValueError(fmt::format("npu_id = {} lies outside the NPUs 0 to {} of a chip", npu_id,
                                 kChipNpus - 1));
  if (program.size() < kPreludeStatements + body_size || body_size == 0)
    throw ValueError(fmt::format("the program has {} statements, too few for a body that starts at position {} with {} statements", program.size(),
                                 kPreludeStatements, body_size));
  const size_t body_begin = kPreludeStatements;
  const size_t body_end = body_begin + body_size;

  std::vector<Replacement> replacements;
  replacements.push_back(
      {2, assemble_one(fmt::format("03: R_CHIP_NPU_ID = {}, R_NEU_NUMS = {}", npu_id, word_text(neu_num, "neu_num")), regs)});

  const bool lanes = format != NumberFormat::kFloat32;
  // Float32 and int16 need nothing more without an input current. Returning before the register
  // lookups also lets bodies pass that have no result named delta_V, V0 or V1.
  if (format != NumberFormat::kInt8 && !input_current) return with_replacements(program, replacements);
  const std::string d0 = result_register(*regs, lanes ? "V0" : "delta_V")->name.value_or("None");
  const std::string d1 = lanes ? result_register(*regs, "V1")->name.value_or("None") : std::string();

  // The tail statement the compiler wrote as `original` (one line), replaced by `line`.
  auto replace_tail = [&](int label, const std::string& original, const std::string& line) {
    const UOPzk1Ptr expected = assemble_one(original, regs);
    // Comparing instruction words rather than text makes labels and spacing irrelevant. The search
    // runs from the end because the compiler appends its tail after the equations, so an equal
    // statement earlier in the body is left alone.
    const auto at = find_last(program, body_begin, body_end, record_words(*expected));
    if (!at)
      throw ValueError(fmt::format("the neuron program body (positions {} to {}) lacks the statement of tail line {}: '{}'", body_begin,
                                   body_end - 1, label, original));
    replacements.push_back({*at, assemble_one(fmt::format("{:02d}: {}", label, line), regs)});
  };

  if (format == NumberFormat::kInt8) {
    // Each NPU gets its own threshold, 6 apart: NPU 0 has 20 and writes 19 in each lane, NPU 1 has
    // 26 and writes 25, the word 0x19191919.
    const std::string vth = threshold_lane_word(20 + 6 * npu_id, 8).text();
    replace_tail(79, fmt::format("R_V_DIFF_REG0 = {} - {}", tail.threshold, d0),
                 fmt::format("R_V_DIFF_REG0 = {} - {}", vth, d0));
    replace_tail(80, fmt::format("R_V_DIFF_REG1 = {} - {}", tail.threshold, d1),
                 fmt::format("R_V_DIFF_REG1 = {} - {}", vth, d1));
  }
  if (input_current) {
    // The fixed current is zero for float32, 2 in each 16-bit lane (0x00020002) and 1 in each
    // 8-bit lane (0x01010101).
    const std::string ix = format == NumberFormat::kFloat32 ? std::string("0.0")
                           : format == NumberFormat::kInt16 ? lane_word(2, 16).text()
                                                            : lane_word(1, 8).text();
    replace_tail(74, fmt::format("{0} = {0} + {1}", d0, tail.input_current), fmt::format("{0} = {0} + {1}", d0, ix));
    if (lanes)
      replace_tail(75, fmt::format("{0} = {0} + {1}", d1, tail.input_current), fmt::format("{0} = {0} + {1}", d1, ix));
  }

  return with_replacements(program, replacements);
}

// Packs a statement into one instruction, the operation type in the highest bits and the second
// operand field in the lowest. Each shift makes room for exactly the width that checked_field
// allows, so the parts cannot overlap.
std::array<uint32_t, 4> record_words(const UOPzk1& s) {
  if (!s.field_0 || !s.field_1) throw ValueError("the statement has no operand fields, so no instruction can be made of it: " + s.class_path());
  PyInt word = checked_field(dec_value(s.op_type), kWordLayout[0]);
  word = (word << kWordLayout[1]) | checked_field(dec_value(s.op_0), kWordLayout[1]);
  word = (word << kWordLayout[2]) | checked_field(s.field_0->dec_value, kWordLayout[2]);
  word = (word << kWordLayout[3]) | checked_field(dec_value(s.op_1), kWordLayout[3]);
  word = (word << kWordLayout[4]) | checked_field(s.field_1->dec_value, kWordLayout[4]);
  // The lowest 32 bits come first. The fourth word is always zero, as an instruction fills at most
  // three.
  return {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word >> 64), 0u};
}

}  // namespace vexakit::zk1
