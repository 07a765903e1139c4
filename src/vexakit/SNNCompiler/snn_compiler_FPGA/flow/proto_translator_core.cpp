/*
 * Holds the number helpers and the base state of the compiler: the list of constants to preload
 * and the emitted statements kept per IR statement id. The constructor reserves the registers
 * every program needs, and add_constant_reg then answers requests for constants by value, reusing
 * a loaded register where it can. Handlers add their statements through append, which creates a
 * statement's list on first use.
 */
#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator_core.hpp"

#include <cmath>

#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

// A value that is neither an integer nor a double gives nullopt, which callers treat as no known
// value.
std::optional<Number> number_of(const RegValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return Number{*i};
  if (const auto* d = std::get_if<double>(&value)) return Number{*d};
  return std::nullopt;
}

bool value_equals(const RegValue& held, const Number& value) {
  auto h = number_of(held);
  if (!h) return false;
  const auto* hi = std::get_if<int64_t>(&*h);
  const auto* vi = std::get_if<int64_t>(&value);
  // Two integers are compared exactly, since large ones can become equal as doubles. Mixed kinds
  // are compared as doubles, so 2 matches 2.0.
  if (hi && vi) return *hi == *vi;
  const double a = hi ? static_cast<double>(*hi) : std::get<double>(*h);
  const double b = vi ? static_cast<double>(*vi) : std::get<double>(value);
  return a == b;
}

std::string number_text(const Number& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return py_repr(std::get<double>(value));
}

UOPCompilerBase::UOPCompilerBase(FuncDict func, int64_t result_bits, TextMap update_method,
                                 std::shared_ptr<UOPFactory> uop_builder)
    : func(std::move(func)),
      update_method(std::move(update_method)),
      uop_builder(std::move(uop_builder)),
      result_bits(result_bits) {
  // Has to come before regs() is used. A compiler that is given no builder gets a register bank of
  // its own.
  if (!this->uop_builder)
    this->uop_builder =
        std::make_shared<UOPFactory>(std::make_shared<RegisterCollection>(this->result_bits));
  RegisterCollection& bank = *regs();
  bank.SR(0)->alias = "V_reset";
  bank.SR(0)->used_by = UserSet{kReservedUser};
  bank.SR(1)->alias = "T_refrac";
  bank.SR(1)->used_by = UserSet{kReservedUser};
  add_preload(bank.SR(0));
  add_preload(bank.SR(1));
  add_preload(bank.ZERO_REG());
}

void UOPCompilerBase::add_preload(const RegPtr& reg) {
  // Keeps each register in the list once, however often it is requested.
  if (!preload_constants.contains(reg)) preload_constants.push_back(reg);
}

RegPtr UOPCompilerBase::add_constant_reg(const Number& value) {
  RegisterCollection& bank = *regs();
  // SR1 is loaded with the refractory count (tau_ref + 1, an integer), not with the float
  // pattern of its value, so no constant may be read from it.
  for (const RegPtr& reg : preload_constants)
    if (reg != bank.SR(1) && value_equals(reg->value, value)) return reg;
  const bool is_int = std::holds_alternative<int64_t>(value);
  const double v = is_int ? static_cast<double>(std::get<int64_t>(value)) : std::get<double>(value);
  // Also true for -0.0, so both zeros share the zero register.
  if (v == 0.0) {
    add_preload(bank.ZERO_REG());
    return bank.ZERO_REG();
  }
  if (v == 1.0) {
    add_preload(bank.ONE_REG());
    return bank.ONE_REG();
  }
  RegPtr reg = bank.unused_shared_reg();
  if (is_int) reg->value = std::get<int64_t>(value);
  else reg->value = v;
  // The reservation mark keeps the register occupied even when no statement is listed as its user.
  reg->used_by = UserSet{kReservedUser};
  add_preload(reg);
  return reg;
}

std::vector<UOPPtr>& UOPCompilerBase::uop_list(int64_t stmt_id) {
  if (auto* list = _uop_results.find(stmt_id)) return *list;
  _uop_results.set(stmt_id, {});
  return *_uop_results.find(stmt_id);
}

void UOPCompilerBase::append(int64_t stmt_id, const std::vector<UOPPtr>& uops) {
  // Adds at the end, so several calls for one statement keep their order of emission.
  auto& list = uop_list(stmt_id);
  list.insert(list.end(), uops.begin(), uops.end());
}

}  // namespace vexakit::fpga
