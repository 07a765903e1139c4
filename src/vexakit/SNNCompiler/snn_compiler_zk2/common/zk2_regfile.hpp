// The zk2 register model: the register with its 4-bit number and the register file of
// one zk2 compilation (R0-R15 in `regs`, SR0-SR15 in `SR_regs`, virtual registers from
// DUMMY_<the sheet's first_virtual_register> on).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

class Registerzk2 : public RegisterBase {
 public:
  using RegisterBase::RegisterBase;
  std::string class_name() const override { return "Registerzk2"; }
  // The register number in the 4 digits a word holds; fails for virtual registers.
  std::string operand() const;
};

using RegPtr = std::shared_ptr<Registerzk2>;

// A statement operand: a register or a floating-point constant.
using RegOrConstant = std::variant<RegPtr, double>;

inline constexpr RegisterFileLayout kRegisterLayout{chip_sheet::kZk2.general_registers,
                                                   chip_sheet::kZk2.register_numbers,
                                                   chip_sheet::kZk2.first_virtual_register};
inline constexpr int kRegisterBits = 4;

class RegisterCollection : public RegisterFile<Registerzk2> {
 public:
  RegisterCollection();

  std::map<int64_t, RegPtr> SR_regs;

  bool equals(const RegisterCollection& other) const;
  std::string repr() const;
};

using RegisterCollectionPtr = std::shared_ptr<RegisterCollection>;

// SR registers share their numbers with R0-R15; a word tells the banks apart only by the
// source or destination kind. True for a register that stands for SR<index>.
bool is_shared_register(const RegisterBase& reg);

}  // namespace vexakit::zk2
