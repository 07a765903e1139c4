// The FPGA statement builders: each operation of the FPGA compiler as its short list of
// new statements over one register bank. Arithmetic is one CALCU followed by five NOP,
// which give the unit's pipeline time and leave room for the compiler's result folding.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/proto_regbank.hpp"

namespace vexakit::fpga {

// An operand: a register, or the number 0 or 1 (read from the bank's constant registers).
using IntOrReg = std::variant<RegPtr, int64_t, double>;

class UOPFactory {
 public:
  explicit UOPFactory(RegisterCollectionPtr regs);

  RegisterCollectionPtr regs;

  // The register standing for `int_or_reg`; ValueError for anything but a register, 0, 1.
  RegPtr get_reg(const IntOrReg& int_or_reg) const;

  std::vector<UOPPtr> add(const IntOrReg& a, const IntOrReg& b, const RegPtr& c = nullptr) const;
  std::vector<UOPPtr> move(const IntOrReg& src, const RegPtr& dst) const;
  std::vector<UOPPtr> multiply(const IntOrReg& a, const IntOrReg& b,
                               const RegPtr& c = nullptr) const;
  std::vector<UOPPtr> add_multiply(const IntOrReg& a1, const IntOrReg& a2, const IntOrReg& m1,
                                   const IntOrReg& m2, const RegPtr& s = nullptr,
                                   const RegPtr& p = nullptr) const;
  std::vector<UOPPtr> sram_load() const;
  std::vector<UOPPtr> v_set(const RegPtr& delta_v, const RegPtr& v_reset) const;
  std::vector<UOPPtr> spike(const RegPtr& delta_v) const;
  std::vector<UOPPtr> sram_save() const;
  std::vector<UOPPtr> end() const;

 private:
  // A statement whose unused inputs read ZERO_REG and whose results go to NONE_REG.
  UOPPtr idle(Operator op) const;
  // A CALCU using one half of the unit: the sum (a1 + a2 into s) or the product (m1 * m2
  // into p), the other half idle; then its NOP.
  std::vector<UOPPtr> half(bool sum, const IntOrReg& a, const IntOrReg& b, const RegPtr& c) const;
  // `head`, then `nops` new NOP statements.
  std::vector<UOPPtr> with_nops(UOPPtr head, int nops) const;
};

}  // namespace vexakit::fpga
