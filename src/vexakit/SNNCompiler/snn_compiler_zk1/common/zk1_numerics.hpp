// The fixed numbers of the zk1 NPU: the control-level and control-pulse bits, the
// special register numbers, and per operation code the layout of its 42-bit operand
// field with the operands of its do-nothing form. The binary values IBinary and IEEE754
// are the ones every generation shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexakit/SNNCompiler/common/numerics.hpp"

namespace vexakit::zk1 {

// The three integer enumerations.
enum class IntEnumKind : uint8_t { CTRL_LEVEL, CTRL_PULSE, REG_INDEX };

struct IntEnumMemberDef {
  std::string_view name;
  int64_t value;
};

// Control levels: bits of the 8-bit word programs write into register 27.
inline constexpr std::array<IntEnumMemberDef, 8> kCtrlLevel{{
    {"CFG_EN", 1},       // the NPU sets up its configuration registers
    {"NPU_RST_EN", 2},   // step or configuration done; waits for the run signal
    {"SIM_EN", 4},       // the simulation starts
    {"W_EN", 8},         // weight-accumulation phase
    {"V_EN", 16},        // membrane-potential update phase
    {"S_EN", 32},        // the step count advances
    {"NDMA_RD_EN", 64},  // the NDMA reads weight SRAM into NPU SRAM
    {"NDMA_WR_EN", 128}, // the NDMA writes NPU SRAM back to weight SRAM
}};

// Control pulses: one bit each, written into register 30. Bits 17 and 18 (and 19 with
// SPIKE) carry a lane number in the compiler's two-lane tails, not a member.
inline constexpr std::array<IntEnumMemberDef, 20> kCtrlPulse{{
    {"TIMER_SET", 1},        {"UOP_JUMP", 2},        {"SIM_END", 4},
    {"NDMA_RD", 8},          {"NDMA_WR", 16},        {"WRIGHT_RX_READY", 32},
    {"TRANS_SEL", 64},       {"STEP_PLUS", 128},     {"STEP_NPU_SET", 256},
    {"V_JUMP", 512},         {"NPU_SET", 1024},      {"NPU_PLUS", 2048},
    {"SPIKE", 4096},         {"T_SET", 8192},        {"T_UPDATE", 16384},
    {"W_JUMP", 32768},       {"V_SET", 65536},       {"NEU_ID", 524288},
    {"LFSR_INIT_SET", 1048576}, {"LFSR_SET", 2097152},
}};

// The special registers 16 to 31; pairs ending in 0 and 1 serve the two lane groups.
inline constexpr std::array<IntEnumMemberDef, 16> kRegIndex{{
    {"ZERO_REG", 16},     {"STEP_REG", 17},     {"NEU_NUMS", 18},     {"CHIP_NPU_ID", 19},
    {"TRST_REG0", 20},    {"TRST_REG1", 21},    {"VRST_REG0", 22},    {"VRST_REG1", 23},
    {"PHASE", 24},        {"V_DIFF_REG0", 25},  {"V_DIFF_REG1", 26},  {"CTRL_LEVEL", 27},
    {"TLASTSP_TMP0", 28}, {"TLASTSP_TMP1", 29}, {"CTRL_PULSE", 30},   {"NONE_REG", 31},
}};

constexpr std::span<const IntEnumMemberDef> enum_members(IntEnumKind kind) {
  switch (kind) {
    case IntEnumKind::CTRL_LEVEL: return kCtrlLevel;
    case IntEnumKind::CTRL_PULSE: return kCtrlPulse;
    default: return kRegIndex;
  }
}
constexpr std::string_view enum_name(IntEnumKind kind) {
  switch (kind) {
    case IntEnumKind::CTRL_LEVEL: return "CTRL_LEVEL";
    case IntEnumKind::CTRL_PULSE: return "CTRL_PULSE";
    default: return "REG_INDEX";
  }
}

// One member of an integer enumeration. Wherever a number is expected it counts as its
// value; printed, it names itself ("CTRL_PULSE.SPIKE").
struct IntEnumMember {
  IntEnumKind kind;
  uint8_t pos;  // position in its enumeration's table

  constexpr const IntEnumMemberDef& def() const { return enum_members(kind)[pos]; }
  constexpr int64_t value() const { return def().value; }
  constexpr std::string_view name() const { return def().name; }
  std::string text() const { return std::string(enum_name(kind)) + "." + std::string(name()); }
  // "<CTRL_PULSE.SPIKE: 4096>"
  std::string repr() const { return "<" + text() + ": " + std::to_string(value()) + ">"; }
  constexpr bool operator==(const IntEnumMember&) const = default;
};

std::optional<IntEnumMember> member_by_name(IntEnumKind kind, std::string_view name);
std::optional<IntEnumMember> member_by_value(IntEnumKind kind, int64_t value);
// The enumeration of that name among the module's public names, or nothing.
std::optional<IntEnumKind> enum_by_name(std::string_view name);

namespace reg_index {
inline constexpr IntEnumMember ZERO_REG{IntEnumKind::REG_INDEX, 0};     // 16
inline constexpr IntEnumMember CTRL_LEVEL{IntEnumKind::REG_INDEX, 11};  // 27
inline constexpr IntEnumMember CTRL_PULSE{IntEnumKind::REG_INDEX, 14};  // 30
inline constexpr IntEnumMember NONE_REG{IntEnumKind::REG_INDEX, 15};    // 31
static_assert(ZERO_REG.value() == 16 && CTRL_LEVEL.value() == 27 && CTRL_PULSE.value() == 30 &&
              NONE_REG.value() == 31);
}  // namespace reg_index
inline constexpr IntEnumMember kUopJump{IntEnumKind::CTRL_PULSE, 1};
static_assert(kUopJump.value() == 2);

// An immediate written as a member of an integer enumeration: its pattern is the
// member's value and it remembers the member, which its assembler text names.
class MemberImmediate : public IEEE754 {
 public:
  explicit MemberImmediate(IntEnumMember member) : IEEE754(member.value(), PyInt{member.value()}), member(member) {}
  IntEnumMember member;
  // The member while raw_value still is its value (a negation changes raw_value).
  std::optional<IntEnumMember> raw_member() const;
};

// ---------------------------------------------------------------------------------------
// The operand field of each operation code: widths most significant first (w < 0: |w| zero
// bits; w > 42: w - 42 one bits; otherwise one operand of w bits), and the operands of
// the operation's do-nothing form.

inline constexpr int kOperandFieldWidth = 42;

enum class EmptyOperand : uint8_t {
  ZERO_REG,    // register 16
  NONE_REG,    // register 31
  FLOAT_ZERO,  // the constant 0.0, pattern 0
};

struct FieldLayout {
  std::string_view op_code;
  std::span<const int> format;
  std::span<const EmptyOperand> empty;
};

namespace field_detail {
using E = EmptyOperand;
inline constexpr std::array<int, 3> kNop{-32, 47, 47};
inline constexpr std::array<int, 5> kFourRegs{-22, 5, 5, 5, 5};
inline constexpr std::array<int, 3> kImmSet{32, 5, 47};
inline constexpr std::array<int, 4> kRegArith{-27, 5, 5, 5};
inline constexpr std::array<int, 3> kImmArith{32, 5, 5};
inline constexpr std::array<E, 0> kNone{};
inline constexpr std::array<E, 4> kZeros{E::ZERO_REG, E::ZERO_REG, E::ZERO_REG, E::ZERO_REG};
inline constexpr std::array<E, 4> kNones{E::NONE_REG, E::NONE_REG, E::NONE_REG, E::NONE_REG};
inline constexpr std::array<E, 2> kImmSetEmpty{E::FLOAT_ZERO, E::NONE_REG};
inline constexpr std::array<E, 4> kBusSetEmpty{E::ZERO_REG, E::ZERO_REG, E::NONE_REG, E::NONE_REG};
inline constexpr std::array<E, 3> kRegArithEmpty{E::ZERO_REG, E::ZERO_REG, E::NONE_REG};
inline constexpr std::array<E, 3> kImmArithEmpty{E::FLOAT_ZERO, E::ZERO_REG, E::NONE_REG};
}  // namespace field_detail

// UOPzk1_FIELD_FORMAT and UOPzk1_FIELD_EMPTY in one table, in operation-code order.
inline constexpr std::array<FieldLayout, 14> UOPzk1_FIELD_TABLE = [] {
  using namespace field_detail;
  return std::array<FieldLayout, 14>{{
      {"NOP", kNop, kNone},
      {"SRAM_LOAD", kFourRegs, kZeros},
      {"SRAM_SAVE", kFourRegs, kZeros},
      {"REG_SET", kFourRegs, kNones},
      {"IMM_SET", kImmSet, kImmSetEmpty},
      {"BUS_SET", kFourRegs, kBusSetEmpty},
      {"REG_ADD_POS", kRegArith, kRegArithEmpty},
      {"IMM_ADD_POS", kImmArith, kImmArithEmpty},
      {"REG_ADD_NEG", kRegArith, kRegArithEmpty},
      {"IMM_ADD_NEG", kImmArith, kImmArithEmpty},
      {"REG_MUL_POS", kRegArith, kRegArithEmpty},
      {"IMM_MUL_POS", kImmArith, kImmArithEmpty},
      {"REG_MUL_NEG", kRegArith, kRegArithEmpty},
      {"IMM_MUL_NEG", kImmArith, kImmArithEmpty},
  }};
}();

constexpr int piece_width(int w) { return w < 0 ? -w : (w > kOperandFieldWidth ? w - kOperandFieldWidth : w); }
constexpr bool is_operand_width(int w) { return w > 0 && w <= kOperandFieldWidth; }
constexpr bool layout_fits(const FieldLayout& l) {
  int bits = 0;
  size_t operands = 0;
  for (int w : l.format) {
    bits += piece_width(w);
    operands += is_operand_width(w) ? 1 : 0;
  }
  return bits == kOperandFieldWidth && operands == l.empty.size();
}
constexpr bool all_layouts_fit() {
  for (const auto& l : UOPzk1_FIELD_TABLE)
    if (!layout_fits(l)) return false;
  return true;
}
static_assert(all_layouts_fit(), "every operand layout covers 42 bits and lists its empty operands");

}  // namespace vexakit::zk1
