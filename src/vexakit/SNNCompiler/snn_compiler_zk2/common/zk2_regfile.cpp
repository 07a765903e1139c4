/*
 * Builds the register file of one zk2 compilation with its two banks of sixteen, and compares and
 * prints it. Both banks are numbered from 0 to 15, so the name tells them apart.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"

#include "vexakit/support/bitword.hpp"

namespace vexakit::zk2 {

std::string Registerzk2::operand() const { return dec2bin(index, kRegisterBits); }

RegisterCollection::RegisterCollection() : RegisterFile(kRegisterLayout) {
  for (int64_t n = 0; n < 16; ++n) add(std::make_shared<Registerzk2>(n, "R" + std::to_string(n)));
  for (int64_t n = 0; n < 16; ++n)
    SR_regs[n] = std::make_shared<Registerzk2>(n, "SR" + std::to_string(n));
}

bool RegisterCollection::equals(const RegisterCollection& other) const {
  return same_registers(regs, other.regs) && same_registers(SR_regs, other.SR_regs) &&
         _dummy_index == other._dummy_index;
}

std::string RegisterCollection::repr() const {
  return "RegisterCollection(regs=" + map_repr(regs) + ", SR_regs=" + map_repr(SR_regs) +
         ", _dummy_index=" + std::to_string(_dummy_index) + ")";
}

// Register 3 named "SR3" gives true; "R3" or no name gives false, so renaming a register can
// change the answer.
bool is_shared_register(const RegisterBase& reg) {
  return reg.name && *reg.name == "SR" + std::to_string(reg.index);
}

}  // namespace vexakit::zk2
