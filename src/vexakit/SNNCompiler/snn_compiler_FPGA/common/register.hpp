// The FPGA register record: the shared register with the FPGA target's choices.
//
// The FPGA compiler keeps registers in sets and maps while their names and numbers change
// (the register merge renames a virtual register in place), so C++ holders compare and
// hash registers by identity, as the bindings do. A register that holds no constant has
// an unset value, which keeps "no constant" apart from the constant 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::fpga {

// The value of a constant: an integer or a real.
using Number = std::variant<int64_t, double>;

class Register : public RegisterBase {
 public:
  Register() : RegisterBase(0) { value = std::monostate{}; }
  Register(int64_t index, std::optional<std::string> name) : RegisterBase(index, std::move(name)) {
    value = std::monostate{};
  }

  std::string class_name() const override { return "Register"; }
  RegValue default_value() const override { return std::monostate{}; }

  // Hands a virtual register over to the real one chosen for it: afterwards it names the
  // real register (so statements that hold it encode and print the real one) and has no
  // users of its own, which the real register already carries.
  Register& replace_by(const RegisterBase& reg) {
    RegisterBase::replace_by(reg);
    used_by.clear();
    return *this;
  }
};

using RegPtr = std::shared_ptr<Register>;

// Result fields are 3 or 4 bits wide; every width-dependent part refuses others alike.
[[noreturn]] inline void unsupported_result_bits(int64_t result_bits) {
  throw NotImplementedError("暂不支持 " + std::to_string(result_bits) + " 位结果.");
}

}  // namespace vexakit::fpga
