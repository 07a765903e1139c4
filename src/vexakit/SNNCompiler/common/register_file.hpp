// The register record and the register-file logic shared by every chip generation.
//
// A register is a small mutable record that many holders share: the register file, the
// compiler's tables and every statement or word that names it. Registers therefore live
// in std::shared_ptr, and C++ containers key them by identity (the pointer), never by
// their name or number, which the compiler changes in place.
//
// RegisterFile<Reg> is the lookup, hand-out and release logic; each target derives its
// own collection from it and fills the real registers in its constructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit {

// A value attached to a register: the zk1 and zk2 compilers keep an integer there, the
// FPGA bank the constant that a shared register holds, or nothing (std::monostate) for a
// register that holds no constant.
using RegValue = std::variant<int64_t, double, std::monostate>;

// The numbers of the statements that use a register, with the markers below.
// A type of its own so that Python can see (and change) the very set a register holds.
class UserSet : public std::set<int64_t> {
 public:
  using std::set<int64_t>::set;
};

// Users that are no statement, kept in used_by beside the statement numbers (negative, so
// they sort before every statement; their values show in a register's printed form):
//   kArgUser         the register holds an argument of the function being compiled;
//   kReservedUser    a predefined or reserved register (a constant or a name fixed before
//                    the compiler runs);
//   kHandedOverUser  a register taken over from the input-current compiler of the same
//                    model.
inline constexpr int64_t kArgUser = -1;
inline constexpr int64_t kReservedUser = -2;
inline constexpr int64_t kHandedOverUser = -3;

// One value given to RegisterBase::update, for the field of that name.
using RegFieldValue = std::variant<std::monostate, int64_t, double, std::string, UserSet>;

class RegisterBase {
 public:
  RegisterBase() = default;
  explicit RegisterBase(int64_t index, std::optional<std::string> name = std::nullopt)
      : index(index), name(std::move(name)) {}
  virtual ~RegisterBase() = default;
  RegisterBase(const RegisterBase&) = default;
  RegisterBase& operator=(const RegisterBase&) = default;

  int64_t index = -1;
  std::optional<std::string> name;
  UserSet used_by;
  RegValue value = int64_t{0};
  std::optional<std::string> alias;
  std::optional<std::string> as_arg;
  std::optional<std::string> as_return;

  // The field names, in the order construction takes them.
  static constexpr std::string_view kFieldNames[] = {"index", "name",   "used_by",  "value",
                                                     "alias", "as_arg", "as_return"};

  virtual std::string class_name() const { return "RegisterBase"; }
  // The value of a new or released register; an unset default also lets `update` unset it.
  virtual RegValue default_value() const { return int64_t{0}; }

  // The name a listing shows: as_arg, else alias, else name (empty texts count as absent).
  std::optional<std::string> short_name() const;
  std::vector<int64_t> used_by_list() const;
  bool has_users() const { return !used_by.empty(); }
  // The live range; ValueError for a register without users.
  int64_t first() const;
  int64_t last() const;

  // Sets one field by name: AttributeError for a name the register does not have,
  // TypeError for a value of the wrong kind.
  RegisterBase& update(std::string_view field, const RegFieldValue& value);
  // Sets the fields one after the other; those set before a failure stay set.
  RegisterBase& update(const std::vector<std::pair<std::string, RegFieldValue>>& fields);
  // Keeps index and name, clears everything else (the value back to its default).
  void release();
  // Takes every field of `reg` but its users.
  RegisterBase& replace_by(const RegisterBase& reg);

  std::string repr() const;  // "<R1(V_reset) = 3, used by: [1, 2], func_arg: I>"
  // Same class and the same seven fields.
  bool equals(const RegisterBase& other) const;
  // The text the hash is taken of: it depends on name and index alone.
  std::string hash_text() const;

  static bool is_field(std::string_view field);
};

// How a target numbers its registers.
struct RegisterFileLayout {
  int64_t general_count;  // registers 0 .. general_count-1 are handed out and listed
  int64_t virtual_from;   // registers numbered from here on are virtual
  int64_t first_virtual;  // number of the first virtual register made
};

// Lookup by number, name and alias; free and virtual ("DUMMY_") registers; release.
template <class Reg>
class RegisterFile {
 public:
  using Ptr = std::shared_ptr<Reg>;
  using Map = std::map<int64_t, Ptr>;  // numbers grow with insertion: order of numbers

  explicit RegisterFile(RegisterFileLayout layout)
      : _dummy_index(layout.first_virtual), layout_(layout) {}
  virtual ~RegisterFile() = default;

  Map regs;
  int64_t _dummy_index;  // the number of the next virtual register; never lowered

  const RegisterFileLayout& layout() const { return layout_; }

  // KeyError carrying the number when `regs` has no register of that number.
  const Ptr& at(int64_t key) const {
    auto it = regs.find(key);
    if (it == regs.end()) throw KeyError(std::to_string(key));
    return it->second;
  }
  // The first register whose name, or else alias, is `key`.
  const Ptr& at(std::string_view key) const {
    for (const auto& [n, reg] : regs)
      if ((reg->name && *reg->name == key) || (reg->alias && *reg->alias == key)) return reg;
    throw KeyError(missing_key_message(py_quote(key)));
  }
  static std::string missing_key_message(std::string_view key_repr) {
    return "找不到寄存器 key = " + std::string(key_repr) + ".";
  }

  // The lowest general register without users; it stays free until the caller marks it.
  const Ptr& get_unused_reg() const {
    for (int64_t n = 0; n < layout_.general_count; ++n) {
      const Ptr& reg = at(n);
      if (!reg->has_users()) return reg;
    }
    throw RuntimeError("找不到未被占用的寄存器");
  }

  // A new virtual register "DUMMY_<n>", entered in `regs`.
  Ptr get_dummy_reg() {
    const int64_t n = _dummy_index;
    auto reg = std::make_shared<Reg>(n, "DUMMY_" + std::to_string(n));
    regs[n] = reg;
    _dummy_index = n + 1;
    return reg;
  }

  // A virtual register leaves `regs` untouched; any other register is reset in place.
  void release(Reg& reg) {
    if (reg.index >= layout_.virtual_from) {
      auto it = regs.find(reg.index);
      if (it == regs.end()) throw KeyError(std::to_string(reg.index));
      regs.erase(it);
    } else {
      reg.release();
    }
  }

  std::vector<Ptr> used_regs() const {
    return select([&](const Reg& r) { return r.index < layout_.general_count && r.has_users(); });
  }
  std::vector<Ptr> unused_regs() const {
    return select([&](const Reg& r) { return r.index < layout_.general_count && !r.has_users(); });
  }
  std::vector<Ptr> dummy_regs() const {
    return select([&](const Reg& r) { return r.index >= layout_.virtual_from && r.has_users(); });
  }

 protected:
  // Enters a register under its own number.
  void add(Ptr reg) { regs[reg->index] = std::move(reg); }

  static bool same_registers(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia->first != ib->first || !ia->second->equals(*ib->second)) return false;
    return true;
  }
  static std::string map_repr(const Map& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [n, reg] : m) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(n) + ": " + reg->repr();
    }
    return out + "}";
  }

 private:
  template <class Pred>
  std::vector<Ptr> select(Pred pred) const {
    std::vector<Ptr> out;
    for (const auto& [n, reg] : regs)
      if (pred(*reg)) out.push_back(reg);
    return out;
  }

  RegisterFileLayout layout_;
};

}  // namespace vexakit
