// The operations an FPGA statement word can carry, with the codes its op field holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexakit::fpga {

enum class Operator : uint8_t {
  NOP,        // does nothing for one step; spaces the pipeline of the arithmetic unit
  CALCU,      // s = a1 + a2 and p = m1 * m2 in one step
  SPIKE,      // sends a spike when delta V (a1) shows the threshold crossed
  V_SET,      // sets V (s) to the reset value (a2) when delta V (a1) shows a spike
  SRAM_LOAD,  // loads the neuron's state from SRAM into its registers
  SRAM_SAVE,  // stores the neuron's state back into SRAM
  END,        // ends the neuron program
};

struct OperatorInfo {
  Operator op;
  std::string_view name;
  uint8_t code;  // written into the op field of the word
};

// The codes are the kit's own numbering, in member order; the FPGA's decoder must agree.
inline constexpr std::array<OperatorInfo, 7> kOperators{{
    {Operator::NOP, "NOP", 0},
    {Operator::CALCU, "CALCU", 1},
    {Operator::SPIKE, "SPIKE", 2},
    {Operator::V_SET, "V_SET", 3},
    {Operator::SRAM_LOAD, "SRAM_LOAD", 4},
    {Operator::SRAM_SAVE, "SRAM_SAVE", 5},
    {Operator::END, "END", 6},
}};

// The narrower op field (4 bits, beside 4-bit result fields) must hold every code.
inline constexpr int kNarrowOpBits = 4;

constexpr bool operator_table_sound() {
  for (size_t i = 0; i < kOperators.size(); ++i) {
    if (static_cast<size_t>(kOperators[i].op) != i) return false;
    if (kOperators[i].code >= (1u << kNarrowOpBits)) return false;
    for (size_t j = 0; j < i; ++j)
      if (kOperators[j].code == kOperators[i].code) return false;
  }
  return true;
}
static_assert(operator_table_sound(), "operator codes: one per member, distinct, below 16");

constexpr const OperatorInfo& operator_info(Operator op) {
  return kOperators[static_cast<size_t>(op)];
}
constexpr uint8_t operator_code(Operator op) { return operator_info(op).code; }
constexpr std::string_view operator_name(Operator op) { return operator_info(op).name; }
// The printed form: "Operator.CALCU".
inline std::string operator_text(Operator op) {
  return "Operator." + std::string(operator_name(op));
}

}  // namespace vexakit::fpga
