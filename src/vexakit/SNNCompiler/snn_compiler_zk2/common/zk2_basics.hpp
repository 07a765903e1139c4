// How the 54-bit operand field of a zk2 statement is cut into sub-fields, per statement
// kind. Widths are most significant first and grouped per ALU slot; a negative width is
// that many reserved zero bits.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace vexakit::zk2 {

inline constexpr int kOperandFieldWidth = 54;

inline constexpr std::array<int, 1> kNopFormat{54};
// 20 reserved bits, then per ALU slot: source-0 kind, register, source-1 kind, register,
// destination kind, register.
inline constexpr std::array<int, 13> kCalcuRegFormat{-20, 2, 4, 2, 4, 1, 4, 2, 4, 2, 4, 1, 4};
// The immediate, then per ALU slot: source kind, register, destination kind, register.
inline constexpr std::array<int, 9> kCalcuImmFormat{32, 2, 4, 1, 4, 2, 4, 1, 4};

struct FieldFormat {
  std::string_view key;
  std::span<const int> widths;
};

inline constexpr std::array<FieldFormat, 3> UOPzk2_FIELD_FORMAT{{
    {"NOP", kNopFormat},
    {"CALCU_REG", kCalcuRegFormat},
    {"CALCU_IMM", kCalcuImmFormat},
}};

constexpr int total_width(std::span<const int> widths) {
  int sum = 0;
  for (int w : widths) sum += w < 0 ? -w : w;
  return sum;
}
static_assert(total_width(kNopFormat) == kOperandFieldWidth);
static_assert(total_width(kCalcuRegFormat) == kOperandFieldWidth);
static_assert(total_width(kCalcuImmFormat) == kOperandFieldWidth);

// The widths of a statement kind, or nullopt for a kind without an entry.
constexpr std::optional<std::span<const int>> field_format(std::string_view key) {
  for (const auto& f : UOPzk2_FIELD_FORMAT)
    if (f.key == key) return f.widths;
  return std::nullopt;
}

}  // namespace vexakit::zk2
