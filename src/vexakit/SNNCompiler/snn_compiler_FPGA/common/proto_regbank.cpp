/*
 * Hands out and takes back the registers of one compilation through several views of the same
 * objects: the 32 named fields, the map by number, and the two working lists of free result and
 * argument registers. Taking a register removes it from the lists, and releasing puts it back at
 * the end. Whether a register has users is tracked apart from the lists, and the searches for free
 * registers rely on it. Special roles such as V and ZERO_REG are settled on first read and then
 * kept.
 */
#include "vexakit/SNNCompiler/snn_compiler_FPGA/common/proto_regbank.hpp"

#include <algorithm>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

namespace {

// The default working lists by register number: results in number order, arguments in
// name order (the same here).
constexpr std::array<int, 5> kResultRegs3{0, 1, 2, 3, 4};
// A 3-bit result field reaches numbers 0 to 7, so R8 and R9 can be results only with 4 bits. R5
// and R6 are in none of these tables, since V and its counterpart occupy them.
constexpr std::array<int, 7> kResultRegs4{0, 1, 2, 3, 4, 8, 9};
constexpr std::array<int, 5> kArgRegs3{2, 3, 4, 8, 9};
constexpr std::array<int, 6> kArgRegs4{2, 3, 4, 7, 8, 9};

// 14 + 18 - 1 = 31, which is five ones in an input field.
constexpr int kZeroNumber = kFirstShared + kSharedCount - 1;  // SR17

template <size_t N>
RegisterList registers_of(const RegisterCollectionBase& bank, const std::array<int, N>& numbers) {
  RegisterList out;
  out.reserve(N);
  for (int n : numbers) out.push_back(bank.field(n));
  return out;
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

std::string_view type_text(TextType type) { return type == TextType::kName ? "name" : "alias"; }

}  // namespace

std::optional<int> bank_number(std::string_view name) {
  auto it = std::find(kBankNames.begin(), kBankNames.end(), name);
  if (it == kBankNames.end()) return std::nullopt;
  return static_cast<int>(it - kBankNames.begin());
}

bool RegisterList::contains(const RegPtr& reg) const {
  return std::find(begin(), end(), reg) != end();
}

void RegisterList::remove_first(const RegPtr& reg) {
  auto it = std::find(begin(), end(), reg);
  if (it != end()) erase(it);
}

// ---- RegisterCollectionBase --------------------------------------------------------

RegisterCollectionBase::RegisterCollectionBase(int64_t result_bits, const Given& given)
    : RegisterFile<Register>(kBankLayout), result_bits(result_bits) {
  for (const auto& [name, reg] : given) {
    auto n = bank_number(name);
    if (!n) throw TypeError("RegisterCollection has no register field " + name);
    // A null register passed in is accepted and replaced by a new one in reset().
    fields_[static_cast<size_t>(*n)] = reg;
  }
  reset();
}

const RegPtr& RegisterCollectionBase::field(std::string_view name) const {
  auto n = bank_number(name);
  if (!n) throw AttributeError("RegisterCollection has no register field " + std::string(name));
  return field(*n);
}

// Creates only the fields still null; existing registers keep their names, aliases and users, so
// this does not free them.
void RegisterCollectionBase::reset() {
  for (size_t n = 0; n < fields_.size(); ++n) {
    if (!fields_[n]) {
      auto reg = std::make_shared<Register>();
      reg->index = static_cast<int64_t>(n);
      reg->name = std::string(kBankNames[n]);
      fields_[n] = std::move(reg);
    }
  }
  // Both lists before the table: a width the bank cannot serve changes nothing.
  RegisterList results = default_valid_result_regs();
  RegisterList args = default_valid_func_arg_regs();
  // Virtual entries are dropped here, so the next virtual register is numbered from 32 again.
  regs.clear();
  for (size_t n = 0; n < fields_.size(); ++n) regs[static_cast<int64_t>(n)] = fields_[n];
  valid_result_regs = std::move(results);
  valid_func_arg_regs = std::move(args);
}

RegisterList RegisterCollectionBase::default_valid_result_regs() const {
  if (result_bits == 3) return registers_of(*this, kResultRegs3);
  if (result_bits == 4) return registers_of(*this, kResultRegs4);
  unsupported_result_bits(result_bits);
}

RegisterList RegisterCollectionBase::default_valid_func_arg_regs() const {
  if (result_bits == 3) return registers_of(*this, kArgRegs3);
  if (result_bits == 4) return registers_of(*this, kArgRegs4);
  unsupported_result_bits(result_bits);
}

RegPtr RegisterCollectionBase::get_reg(std::string_view text, TextType type) const {
  for (const auto& [n, reg] : regs) {
    const auto& carried = type == TextType::kName ? reg->name : reg->alias;
    // A merged virtual register carries the name of its real one, so two entries can match; the
    // table comes first in entry order and the real register wins.
    if (carried && *carried == text) return reg;
  }
  throw ValueError("找不到寄存器 text =" + py_quote(text) + ", text_type = " +
                   py_quote(type_text(type)));
}

std::vector<RegPtr> RegisterCollectionBase::get_reg(const std::vector<std::string>& texts,
                                                   TextType type) const {
  std::vector<RegPtr> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(get_reg(text, type));
  // Results do not line up with the texts: {"R3", "R0"} returns R0, then R3. Two texts that match
  // one register return it twice.
  std::stable_sort(out.begin(), out.end(),
                   [](const RegPtr& a, const RegPtr& b) { return a->index < b->index; });
  return out;
}

// ---- RegisterCollection ------------------------------------------------------------

const RegPtr& RegisterCollection::use_reg(const RegPtr& reg, std::optional<int64_t> used_by) {
  // Without used_by the register leaves the lists but still counts as having no users.
  valid_result_regs.remove_first(reg);
  valid_func_arg_regs.remove_first(reg);
  if (used_by) reg->used_by.insert(*used_by);
  return reg;
}

// Membership is tested against newly built default lists, so a register outside them, such as R6
// or SR17, is only freed. Since unused_arg_reg searches from the back, a register just released is
// the first candidate to be handed out again.
const RegPtr& RegisterCollection::release_reg(const RegPtr& reg) {
  reg->release();
  // A register listed twice could be given two overlapping values by the register merge,
  // which picks by list position.
  if (default_valid_result_regs().contains(reg) && !valid_result_regs.contains(reg))
    valid_result_regs.push_back(reg);
  if (default_valid_func_arg_regs().contains(reg) && !valid_func_arg_regs.contains(reg))
    valid_func_arg_regs.push_back(reg);
  return reg;
}

// Sets V and V_NEG together so they always belong to one pair: true gives R6 with R6_NEG and frees
// R5 with R5_NEG. The users of the chosen pair are replaced, not added to. Statements built
// earlier keep the register they hold.
void RegisterCollection::choose_v(bool r6) {
  const RegPtr& chosen = R(r6 ? 6 : 5);
  const RegPtr& chosen_neg = r6 ? R6_NEG() : R5_NEG();
  chosen->alias = "V";
  chosen->used_by = UserSet{kArgUser};
  chosen_neg->alias = "V_NEG";
  chosen_neg->used_by = UserSet{kArgUser};
  v_ = chosen;
  v_neg_ = chosen_neg;
  release_reg(R(r6 ? 5 : 6));
  release_reg(r6 ? R5_NEG() : R6_NEG());
  use_reg(v_);
  use_reg(v_neg_);
}

void RegisterCollection::set_V(const RegPtr& reg) {
  if (reg != R(5) && reg != R(6))
    throw RuntimeError("V 只能是 R5 或者 R6 而不是 " + (reg ? reg->repr() : std::string("None")));
  choose_v(reg == R(6));
}

void RegisterCollection::set_V_NEG(const RegPtr& reg) {
  if (reg != R5_NEG() && reg != R6_NEG())
    throw RuntimeError("V 只能是 R5 或者 R6 而不是 " + (reg ? reg->repr() : std::string("None")));
  // Naming the negated half selects the whole pair, so R5_NEG makes R5 the membrane register.
  choose_v(reg == R6_NEG());
}

const RegPtr& RegisterCollection::V() {
  if (!v_) choose_v(true);
  return v_;
}

const RegPtr& RegisterCollection::V_NEG() {
  if (!v_neg_) choose_v(true);
  return v_neg_;
}

// With V in R6 this is R5, and neg_reg is R5_NEG; with V in R5 both switch to the R6 pair. Calling
// either one settles V if it is still open.
const RegPtr& RegisterCollection::pos_reg() { return V() == R(5) ? R(6) : R(5); }

const RegPtr& RegisterCollection::neg_reg() { return V() == R(5) ? R6_NEG() : R5_NEG(); }

const RegPtr& RegisterCollection::ZERO_REG() {
  if (!zero_) {
    const RegPtr& reg = field(kZeroNumber);
    reg->alias = "ZERO_REG";
    reg->value = int64_t{0};
    // This user is what keeps unused_shared_reg from handing out SR17, so the mark exists only
    // from the first read on.
    reg->used_by = UserSet{kReservedUser};
    zero_ = use_reg(reg);
  }
  return zero_;
}

const RegPtr& RegisterCollection::ONE_REG() {
  if (!one_) {
    // Takes the first free shared register, SR0 in a new bank, so the number depends on what was
    // handed out before.
    const RegPtr& reg = unused_shared_reg();
    reg->alias = "ONE_REG";
    reg->value = int64_t{1};
    reg->used_by = UserSet{kReservedUser};
    one_ = use_reg(reg);
  }
  return one_;
}

// Stands outside the bank: neither the map nor a lookup by name finds it. Its number equals that
// of R7 (3 bits) or SR1 (4 bits), so compare it by identity, never by number.
const RegPtr& RegisterCollection::NONE_REG() {
  if (!none_) {
    if (result_bits != 3 && result_bits != 4) unsupported_result_bits(result_bits);
    // All ones in a result field: the unit keeps the result only in ADD_S or MUL_P.
    none_ = std::make_shared<Register>(result_bits == 3 ? 7 : 15, "NONE_REG");
  }
  return none_;
}

// Shared registers are not in the working lists, so only users mark one as taken. The caller must
// add a user before asking again, or the same register comes back.
const RegPtr& RegisterCollection::unused_shared_reg() {
  for (const auto& [n, reg] : regs)
    if (starts_with(reg->name, "SR") && !reg->has_users()) return use_reg(reg);
  throw RuntimeError("找不到没有使用过的共享寄存器.");
}

std::vector<RegPtr> RegisterCollection::used_shared_reg() const {
  std::vector<RegPtr> out;
  for (const auto& [n, reg] : regs)
    if (starts_with(reg->name, "SR") && reg->has_users()) out.push_back(reg);
  return out;
}

RegPtr RegisterCollection::unused_arg_reg() {
  // A new 3-bit bank gives R9, then R8. Removal from the list already keeps two calls apart, even
  // before a user is added.
  for (auto it = valid_func_arg_regs.rbegin(); it != valid_func_arg_regs.rend(); ++it) {
    if (!(*it)->has_users()) {
      RegPtr reg = *it;  // use_reg erases it from the list the iterator walks
      return use_reg(reg);
    }
  }
  throw RuntimeError("找不到未被占用的函数参数寄存器");
}

RegPtr RegisterCollection::unused_dummy_reg() {
  // The count is taken anew each time: with just the 32 table entries the next is DUMMY_32.
  _dummy_index = static_cast<int64_t>(regs.size());
  return get_dummy_reg();
}

std::vector<RegPtr> RegisterCollection::dummy_regs() const {
  std::vector<RegPtr> out;
  // The user check also ensures that first() has a user to read in the sort below.
  for (const auto& [n, reg] : regs)
    if (starts_with(reg->name, "DUMMY_") && reg->has_users()) out.push_back(reg);
  std::stable_sort(out.begin(), out.end(),
                   [](const RegPtr& a, const RegPtr& b) { return a->first() < b->first(); });
  return out;
}

}  // namespace vexakit::fpga
