/*
 * Turns variable names and register numbers into the register maps and single instruction words
 * that a neuron program is built around. point_neuron_registers validates a page layout and
 * returns the map together with two number lists; reg_wacc_list has the form w_acc_word takes, and
 * reg_var_list the form vset_word takes. The word builders keep no state between calls: they check
 * their arguments, look the numbers up in a RegisterCollection of their own and throw before any
 * word exists.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_hwparams.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

namespace {

// Must stay equal to kFirstPageReg, since V is required in page slot 0 and slot 0 maps to that
// register.
constexpr int64_t kVReg = 2;

std::string reg_name(int64_t n) { return "R" + std::to_string(n); }

// gates and gate_regs run in parallel, and gate_regs must be at least as long because it is
// indexed unchecked. The maps grow by copying, so the order matters: gate_step is complete before
// membrane_step takes it over and adds I, and `all` ends up equal to membrane_step.
StepRegisterMaps step_maps(const std::vector<std::string>& gates, const std::vector<int64_t>& gate_regs,
                           int64_t input_reg) {
  StepRegisterMaps maps;
  maps.gate_step.emplace_back("V", reg_name(kVReg));
  for (size_t i = 0; i < gates.size(); ++i) maps.gate_step.emplace_back(gates[i], reg_name(gate_regs[i]));
  maps.membrane_step = maps.gate_step;
  maps.membrane_step.emplace_back("I", reg_name(input_reg));
  maps.all = maps.membrane_step;
  return maps;
}

const RegPtr& general(const RegisterCollection& regs, int64_t n) { return regs.at(n); }

}  // namespace

// With page_slots {"V", "", "w"}, V gets R2 and w gets R4, while R3 and R5 to R7 are reserved
// under unused-slot names. Accumulators {"w"} then give reg_wacc_list {4}.
PointNeuronRegisters point_neuron_registers(const std::vector<std::string>& page_slots,
                                            const std::vector<std::string>& accumulators, bool computed_input,
                                            bool resets) {
  // Checked first because a seventh slot would map to R8, the register of the computed input
  // current.
  if (page_slots.size() > static_cast<size_t>(kPageSlots))
    throw ValueError(fmt::format("a parameter page line holds {} values, not {}", kPageSlots, page_slots.size()));
  if (page_slots.empty() || page_slots[0] != "V")
    throw ValueError("a point-neuron page keeps V in slot 0");
  PointNeuronRegisters out;
  TextMap& map = out.predefined_regs;
  const auto find = [&](std::string_view name) {
    return std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == name; });
  };
  for (size_t k = 0; k < page_slots.size(); ++k) {
    // Empty names are skipped before the duplicate test, so several unused slots do not count as
    // one name given twice.
    if (page_slots[k].empty()) continue;
    if (find(page_slots[k]) != map.end())
      throw ValueError(fmt::format("page slot name {} given twice", page_slots[k]));
    map.emplace_back(page_slots[k], reg_name(kFirstPageReg + static_cast<int64_t>(k)));
  }
  // A slot the model leaves unused stays out of the allocation too, so that the saved page
  // (and the chip's dump of it) holds no temporary of the block.
  for (size_t k = 0; k < static_cast<size_t>(kPageSlots); ++k)
    if (k >= page_slots.size() || page_slots[k].empty())
      map.emplace_back(fmt::format("{}{}", kUnusedSlotPrefix, k), reg_name(kFirstPageReg + static_cast<int64_t>(k)));
  if (computed_input) {
    if (find("I") != map.end()) throw ValueError("a computed input current is no page word");
    map.emplace_back("I", reg_name(kInputReg));
  }
  if (accumulators.size() > static_cast<size_t>(kPresynapticWeightSums))
    throw ValueError(fmt::format("a point-neuron program holds at most {} presynaptic weight sums, one "
                                 "accumulator each, not {}",
                                 kPresynapticWeightSums, accumulators.size()));
  if (accumulators.empty())
    throw ValueError("a point-neuron program adds the arriving weights into one or two page words, not none");
  for (const std::string& name : accumulators) {
    const auto it = find(name);
    if (it == map.end() || it->second == reg_name(kInputReg))
      throw ValueError(fmt::format("weight accumulator {} is no page word", name));
    // Drops the leading R and reads the rest as the number, so "R4" gives 4.
    out.reg_wacc_list.push_back(std::stoll(it->second.substr(1)));
  }
  // Left empty without a reset, which vset_word answers with a filler NOP.
  if (resets) out.reg_var_list = {kVReg};
  return out;
}

// Builds assembler text, one subtraction per register, and assembles it in one go: {3} gives "R3 =
// R3 - R3" followed by four NOP lines. An empty list returns before the NOPs are added, so it
// costs no words. A number outside R2 to R7 throws before anything is assembled.
std::vector<UOPzk2Ptr> clear_words(std::span<const int64_t> regs) {
  if (regs.empty()) return {};
  std::string text;
  for (const int64_t r : regs) {
    if (r < kFirstPageReg || r >= kFirstPageReg + kPageSlots)
      throw ValueError(fmt::format("R{} is no page register (R{} to R{})", r, kFirstPageReg,
                                   kFirstPageReg + kPageSlots - 1));
    text += fmt::format("\nR{0} = R{0} - R{0}", r);
  }
  for (int k = 0; k < 4; ++k) text += "\nNOP";
  return assemble_template(text + "\n");
}

// R6 and R7 are passed over because the four-step programs keep V and the step mark there between
// programs.
StepRegisterMaps hh_channel_registers() { return step_maps({"m", "h", "n"}, {3, 4, 5}, 8); }

StepRegisterMaps hh_temp_registers() {
  return step_maps({"m17", "h17", "m18", "h18", "n", "a", "b"}, {3, 4, 5, 8, 9, 10, 11}, 12);
}

// Only validates: neither number changes the words built here. The reset words pass a split of 1,
// so for them just the base is tested.
void check_layout(int64_t base, int64_t split) {
  if ((base != 1 && base != 2) || (split != 1 && split != 2 && split != 4))
    throw ValueError(fmt::format("Base must be 1 or 2 and Split 1, 2 or 4, not Base = {}, Split = {}", base, split));
}

// For {4} the word is R4 = R15 + R4; for {4, 6} its second slot adds R6 = R14 + R6. The
// accumulator is both operand and destination, so earlier sums are kept.
std::shared_ptr<UOP_RC> w_acc_word(int64_t base, int64_t split, std::span<const int64_t> reg_wacc_list) {
  check_layout(base, split);
  if (reg_wacc_list.empty() || reg_wacc_list.size() > 2)
    throw ValueError(fmt::format("one or two weight accumulators, not {}", reg_wacc_list.size()));
  const RegisterCollection regs;
  // Accumulator += weight sum, all in general registers.
  const auto add_into = [&](int64_t weight_reg, int64_t acc_reg) {
    const RegPtr& acc = general(regs, acc_reg);
    return RcSlot{ALU_OPType::ADD_OP, RS_OPType::NCU_ER_P, general(regs, weight_reg),
                  RS_OPType::NCU_ER_P, acc, RD_OPType::NCU_ER_RD_P, acc};
  };
  const RcSlot excitatory = add_into(kExcitatoryWeightReg, reg_wacc_list[0]);
  if (reg_wacc_list.size() == 1) return rc_word(OPType::CALCU_REG, excitatory);
  return rc_word(OPType::CALCU_REG, excitatory, add_into(kInhibitoryWeightReg, reg_wacc_list[1]));
}

ProgramElement vset_word(int64_t base, std::span<const int64_t> reg_var_list) {
  check_layout(base, 1);
  // A NOP rather than nothing, so the caller can place the result in its frame without a special
  // case.
  if (reg_var_list.empty()) return rw_word(OPType::NOP);
  // Two numbers are refused because the copy needs a destination as well as a source.
  if (reg_var_list.size() != 1 && reg_var_list.size() != 3)
    throw ValueError(fmt::format("the reset word takes V's register, or V's and a refractory copy's "
                                 "destination and source: 1 or 3 register numbers, not {}",
                                 reg_var_list.size()));
  const RegisterCollection regs;
  const RcSlot reset =
      copy_slot(RS_OPType::NCU_SR_P, regs.SR_regs.at(kResetPotentialSR), general(regs, reg_var_list[0]));
  if (reg_var_list.size() == 1) return rc_word(OPType::VSET, reset);
  const int64_t source = reg_var_list[2];
  // Numbers from 16 up mean shared registers: 19 is SR3, while 12 is general register R12. The
  // shared lookup uses find, so an unknown number reaches the ValueError below.
  const bool shared = source >= kSharedSourceBase;
  const auto sr = shared ? regs.SR_regs.find(source - kSharedSourceBase) : regs.SR_regs.end();
  if (shared && sr == regs.SR_regs.end())
    throw ValueError(fmt::format("the refractory copy's source {} names no register: a general register "
                                 "(0 to {}) or SRk as {} + k (k 0 to {})",
                                 source, kSharedSourceBase - 1, kSharedSourceBase, regs.SR_regs.size() - 1));
  const RegPtr& from = shared ? sr->second : general(regs, source);
  return rc_word(OPType::VSET, reset,
                 copy_slot(shared ? RS_OPType::NCU_SR_P : RS_OPType::NCU_ER_P, from, general(regs, reg_var_list[1])));
}

// Reads just the first number and copies R13 into that register. An empty list throws here instead
// of giving a NOP, so a model without a second state has to leave this word out.
std::shared_ptr<UOP_RC> vset_v3_word(int64_t base, std::span<const int64_t> reg_list) {
  check_layout(base, 1);
  if (reg_list.empty()) throw IndexError("list index out of range");
  const RegisterCollection regs;
  return rc_word(OPType::VSET,
                 copy_slot(RS_OPType::NCU_ER_P, general(regs, kResetValueReg), general(regs, reg_list[0])));
}

}  // namespace vexakit::zk2
