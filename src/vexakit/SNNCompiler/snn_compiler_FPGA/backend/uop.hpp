// The FPGA statement: one operator and up to six registers, encoded as a 32-bit word
//   op | a1 | a2 | s | m1 | m2 | p     (MSB first)
// with 5-bit input fields and 3-bit result fields under a 6-bit op field, or 4-bit
// result fields under a 4-bit op field. A CALCU computes s = a1 + a2 and p = m1 * m2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/operator.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/register.hpp"

namespace vexakit::fpga {

// The live result of a CALCU: one register, or the sum and product registers of "add_mul".
using ResultRegs = std::variant<RegPtr, std::pair<RegPtr, RegPtr>>;

struct UOP {
  Operator op = Operator::NOP;
  RegPtr a1, a2, m1, m2, s, p;  // null: no register, encoded as zero bits
  std::string op_label = "unknown";  // `operator`: which CALCU result is live
  int64_t result_bits = 3;
  int64_t input_bits = 5;

  // The register fields by name, in record order.
  static constexpr std::array<std::string_view, 6> kRegisterFields{"a1", "a2", "m1", "m2", "s", "p"};
  RegPtr& reg_field(std::string_view name);
  const RegPtr& reg_field(std::string_view name) const;

  // 6 for 3-bit results, 4 for 4-bit ones; NotImplementedError otherwise.
  int64_t op_bits() const;
  // The word as seven binary groups joined by "_": "000101_00010_00011_000_11111_11111_111".
  std::string value() const;
  // The same word as an integer, for the instruction-file writer.
  uint32_t word() const;
  // The printed form ("CALCU: ADD_S = R2 + R3", "NOP").
  std::string text() const;

  std::array<RegPtr, 4> input_regs() const { return {a1, a2, m1, m2}; }
  ResultRegs reg_result() const;
  void set_reg_result(const ResultRegs& value);
  // Replaces `old_reg` by `new_reg` in every named field (all six when `names` is empty);
  // true when a field changed.
  bool update_regs(const RegPtr& old_reg, const RegPtr& new_reg,
                   const std::vector<std::string>& names = {});
  // The same over the input fields of a CALCU; false for any other operator.
  bool update_operand(const RegPtr& old_reg, const RegPtr& new_reg);

  // All ten fields alike, registers by identity.
  bool operator==(const UOP& other) const = default;
};

using UOPPtr = std::shared_ptr<UOP>;

}  // namespace vexakit::fpga
