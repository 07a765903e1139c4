// The zk1 register model: the register with its 5-bit number and the register file of one
// zk1 compilation (R0-R15, the special registers 16-31 named after REG_INDEX, virtual
// registers from DUMMY_<the sheet's first_virtual_register> on).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk1 {

class Registerzk1 : public RegisterBase {
 public:
  using RegisterBase::RegisterBase;
  std::string class_name() const override { return "Registerzk1"; }
  // The register number in the 5 digits a word holds; fails for virtual registers.
  std::string operand() const;
};

using RegPtr = std::shared_ptr<Registerzk1>;

// A statement-builder operand: a register or a floating-point constant.
using RegOrConstant = std::variant<RegPtr, double>;

inline constexpr RegisterFileLayout kRegisterLayout{chip_sheet::kZk1.general_registers,
                                                   chip_sheet::kZk1.register_numbers,
                                                   chip_sheet::kZk1.first_virtual_register};
inline constexpr int kRegisterBits = 5;

class RegisterCollection : public RegisterFile<Registerzk1> {
 public:
  RegisterCollection();

  bool equals(const RegisterCollection& other) const;
  std::string repr() const;
};

using RegisterCollectionPtr = std::shared_ptr<RegisterCollection>;

}  // namespace vexakit::zk1
