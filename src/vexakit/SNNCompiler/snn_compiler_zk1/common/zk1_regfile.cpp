/*
 * Builds the zk1 register file: registers 0 to 31 are added under plain names, then the sixteen
 * listed in REG_INDEX are renamed and reserved.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_regfile.hpp"

#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_numerics.hpp"
#include "vexakit/support/bitword.hpp"

namespace vexakit::zk1 {

std::string Registerzk1::operand() const { return dec2bin(index, kRegisterBits); }

RegisterCollection::RegisterCollection() : RegisterFile(kRegisterLayout) {
  for (int64_t n = 0; n < 32; ++n) add(std::make_shared<Registerzk1>(n, "R" + std::to_string(n)));
  // The special registers are reserved (-2) and carry their REG_INDEX names.
  for (const auto& member : kRegIndex) {
    // Looks the register up by its number, so the loop above must have added it already; number
    // 16, for example, changes from R16 to ZERO_REG.
    auto& reg = *at(member.value);
    reg.name = std::string(member.name);
    reg.used_by = UserSet{kReservedUser};
  }
}

bool RegisterCollection::equals(const RegisterCollection& other) const {
  return same_registers(regs, other.regs) && _dummy_index == other._dummy_index;
}

std::string RegisterCollection::repr() const {
  return "RegisterCollection(regs=" + map_repr(regs) + ", _dummy_index=" + std::to_string(_dummy_index) + ")";
}

}  // namespace vexakit::zk1
