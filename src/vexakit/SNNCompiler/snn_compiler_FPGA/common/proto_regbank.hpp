// The FPGA register bank: the 32 registers a 32-bit FPGA statement can name, their roles,
// and the handing out and giving back of registers during one compilation.
//
// Every holder (bank fields, `all_registers`, the working lists, statements, compiler
// tables) shares the bank's own register objects; the bank never copies one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/register.hpp"

namespace vexakit::fpga {

// The table of the bank, in register number order.
inline constexpr std::array<std::string_view, 32> kBankNames{
    "R0",   "R1",   "R2",     "R3",     "R4",    "R5",    "R6",   "R7",
    "R8",   "R9",   "R5_NEG", "R6_NEG", "ADD_S", "MUL_P", "SR0",  "SR1",
    "SR2",  "SR3",  "SR4",    "SR5",    "SR6",   "SR7",   "SR8",  "SR9",
    "SR10", "SR11", "SR12",   "SR13",   "SR14",  "SR15",  "SR16", "SR17"};
inline constexpr int kR5Neg = 10;
inline constexpr int kR6Neg = 11;
inline constexpr int kAddS = 12;
inline constexpr int kMulP = 13;
inline constexpr int kFirstShared = 14;  // SR0
inline constexpr int kSharedCount = 18;
static_assert(kFirstShared + kSharedCount == kBankNames.size());

// Virtual registers are numbered on from the table, by the count of entries.
inline constexpr RegisterFileLayout kBankLayout{32, 32, 32};

// The bank number of a field name, or none.
std::optional<int> bank_number(std::string_view name);

// A working list of registers; membership is identity.
class RegisterList : public std::vector<RegPtr> {
 public:
  using std::vector<RegPtr>::vector;
  bool contains(const RegPtr& reg) const;
  // Removes the first occurrence, if any.
  void remove_first(const RegPtr& reg);
};

// The texts a lookup compares with.
enum class TextType { kName, kAlias };

class RegisterCollectionBase : protected RegisterFile<Register> {
 public:
  using Map = RegisterFile<Register>::Map;
  using Given = std::map<std::string, RegPtr, std::less<>>;

  // `given` hands in registers for named fields; they keep their own fields.
  explicit RegisterCollectionBase(int64_t result_bits = 3, const Given& given = {});

  int64_t result_bits;
  RegisterList valid_result_regs;
  RegisterList valid_func_arg_regs;

  // The register of a named field ("R0", "SR17"...), by number or by name.
  const RegPtr& field(int number) const { return fields_.at(static_cast<size_t>(number)); }
  const RegPtr& field(std::string_view name) const;
  const RegPtr& R(int k) const { return field(k); }
  const RegPtr& SR(int k) const { return field(kFirstShared + k); }
  const RegPtr& R5_NEG() const { return field(kR5Neg); }
  const RegPtr& R6_NEG() const { return field(kR6Neg); }
  const RegPtr& ADD_S() const { return field(kAddS); }
  const RegPtr& MUL_P() const { return field(kMulP); }

  // Every register of the bank by its entry number: the table, then the virtual ones.
  const Map& all_registers() const { return regs; }

  // Enters the named fields in `all_registers` and sets the working lists to the defaults.
  void reset();

  // New lists of the bank's registers; NotImplementedError for a width other than 3, 4.
  RegisterList default_valid_result_regs() const;
  RegisterList default_valid_func_arg_regs() const;

  RegPtr get_reg_by_name(std::string_view name) const { return get_reg(name, TextType::kName); }
  std::vector<RegPtr> get_reg_by_name(const std::vector<std::string>& names) const {
    return get_reg(names, TextType::kName);
  }
  RegPtr get_reg_by_alias(std::string_view alias) const { return get_reg(alias, TextType::kAlias); }
  std::vector<RegPtr> get_reg_by_alias(const std::vector<std::string>& aliases) const {
    return get_reg(aliases, TextType::kAlias);
  }
  // The first register, in entry order, carrying the text; ValueError when none does.
  RegPtr get_reg(std::string_view text, TextType type) const;
  // One register per text, sorted by register number (stable).
  std::vector<RegPtr> get_reg(const std::vector<std::string>& texts, TextType type) const;

 private:
  std::array<RegPtr, 32> fields_;
};

class RegisterCollection : public RegisterCollectionBase {
 public:
  using RegisterCollectionBase::RegisterCollectionBase;

  // Takes `reg` out of both working lists and adds `used_by` to its users.
  const RegPtr& use_reg(const RegPtr& reg, std::optional<int64_t> used_by = std::nullopt);
  // Frees `reg` and puts it back at the end of the working lists it belongs to by
  // default, unless it is listed there already.
  const RegPtr& release_reg(const RegPtr& reg);

  // The membrane register (R6 unless R5 is chosen) and the register reading its negation.
  const RegPtr& V();
  void set_V(const RegPtr& reg);
  const RegPtr& V_NEG();
  void set_V_NEG(const RegPtr& reg);
  // The other negation pair: a value written to pos_reg reads negated from neg_reg.
  const RegPtr& pos_reg();
  const RegPtr& neg_reg();

  // Computed on first read and kept.
  const RegPtr& ZERO_REG();
  const RegPtr& ONE_REG();
  const RegPtr& NONE_REG();

  // The first shared register without users, taken out of the working lists.
  const RegPtr& unused_shared_reg();
  // Shared registers with users, in number order.
  std::vector<RegPtr> used_shared_reg() const;
  // The last argument register without users, taken out of the working lists.
  RegPtr unused_arg_reg();
  // A new virtual register "DUMMY_<n>", n the number of entries so far.
  RegPtr unused_dummy_reg();
  // Virtual registers with users, by first use (ties in number order).
  std::vector<RegPtr> dummy_regs() const;

 private:
  void choose_v(bool r6);

  RegPtr v_, v_neg_, zero_, one_, none_;
};

using RegisterCollectionPtr = std::shared_ptr<RegisterCollection>;

}  // namespace vexakit::fpga
