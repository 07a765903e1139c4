/*
 * Implements the shared register record: setting fields by name, resetting, copying, comparing and
 * printing it. Changes happen in place, so every holder of the same pointer sees them, but the map
 * of a register file is not touched: a register given a new index stays under its old key there. A
 * named update checks the field name and the kind of value before it assigns anything to that
 * field. The live range is read from the two ends of the ordered user set, so users must be
 * recorded before it is asked for.
 */
#include "vexakit/SNNCompiler/common/register_file.hpp"

#include <algorithm>

namespace vexakit {

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string value_text(const RegValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return py_repr(*d);
  return "None";
}

// Python compares 1 and 1.0 as equal; so do registers.
bool same_value(const RegValue& a, const RegValue& b) {
  // std::get throws on an unset value, so this conversion may run only after both operands are
  // known to hold a number.
  auto as_double = [](const RegValue& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    return std::get<double>(v);
  };
  const bool unset_a = std::holds_alternative<std::monostate>(a);
  const bool unset_b = std::holds_alternative<std::monostate>(b);
  if (unset_a || unset_b) return unset_a && unset_b;
  // Two integers are compared without conversion, because as doubles 9007199254740992 and
  // 9007199254740993 would become equal.
  if (a.index() == 0 && b.index() == 0) return std::get<int64_t>(a) == std::get<int64_t>(b);
  return as_double(a) == as_double(b);
}

// Callers rely on this never returning: they dereference a get_if pointer, or end a non-void
// function, straight after the check.
[[noreturn]] void wrong_kind(std::string_view field, std::string_view expected) {
  throw TypeError("the register field " + std::string(field) + " takes " + std::string(expected));
}

std::optional<std::string> optional_text(std::string_view field, const RegFieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(field, "a str or None");
}

}  // namespace

bool RegisterBase::is_field(std::string_view field) {
  return std::find(std::begin(kFieldNames), std::end(kFieldNames), field) != std::end(kFieldNames);
}

// Only as_arg and alias are tested for emptiness; name is returned as it stands, unset or empty.
std::optional<std::string> RegisterBase::short_name() const {
  if (present(as_arg)) return as_arg;
  if (present(alias)) return alias;
  return name;
}

std::vector<int64_t> RegisterBase::used_by_list() const {
  return std::vector<int64_t>(used_by.begin(), used_by.end());
}

// The user markers are negative and sort first, so users {-1, 4, 7} give first() = -1 and last() =
// 7.
int64_t RegisterBase::first() const {
  if (used_by.empty()) throw ValueError("找不到第一次使用的语句, 寄存器没有使用者.");
  return *used_by.begin();
}

int64_t RegisterBase::last() const {
  if (used_by.empty()) throw ValueError("找不到最后一次使用的语句, 寄存器没有使用者");
  return *used_by.rbegin();
}

RegisterBase& RegisterBase::update(std::string_view field, const RegFieldValue& v) {
  if (!is_field(field))
    throw AttributeError(class_name() + " 没有 " + std::string(field) + " 成员");
  if (field == "index") {
    auto* i = std::get_if<int64_t>(&v);
    if (!i) wrong_kind(field, "an int");
    index = *i;
  } else if (field == "used_by") {
    auto* s = std::get_if<UserSet>(&v);
    if (!s) wrong_kind(field, "a set");
    // The given set replaces the earlier users; nothing is merged.
    used_by = *s;
  } else if (field == "value") {
    if (auto* i = std::get_if<int64_t>(&v))
      value = *i;
    else if (auto* d = std::get_if<double>(&v))
      value = *d;
    else if (std::holds_alternative<std::monostate>(v) &&
             std::holds_alternative<std::monostate>(default_value()))
      value = std::monostate{};
    else
      wrong_kind(field, "an int or a float");
  } else if (field == "name") {
    name = optional_text(field, v);
  } else if (field == "alias") {
    alias = optional_text(field, v);
  } else if (field == "as_arg") {
    as_arg = optional_text(field, v);
  } else {
    // Unknown names were refused at the top, so only as_return gets here. A field added to
    // kFieldNames needs its own branch above, or its value would land in as_return.
    as_return = optional_text(field, v);
  }
  return *this;
}

RegisterBase& RegisterBase::update(
    const std::vector<std::pair<std::string, RegFieldValue>>& fields) {
  for (const auto& [field, v] : fields) update(field, v);
  return *this;
}

void RegisterBase::release() {
  used_by.clear();
  value = default_value();
  alias.reset();
  as_arg.reset();
  as_return.reset();
}

// The object keeps its identity and its users while taking the number and name of `reg`, so
// afterwards two records can carry the same index.
RegisterBase& RegisterBase::replace_by(const RegisterBase& reg) {
  UserSet own = std::move(used_by);
  index = reg.index;
  name = reg.name;
  value = reg.value;
  alias = reg.alias;
  as_arg = reg.as_arg;
  as_return = reg.as_return;
  used_by = std::move(own);
  return *this;
}

// Index 1 without a name, value 3, users {-1, 4} and as_arg "I" print as "<R1 = 3, used by: [-1,
// 4], func_arg: I>".
std::string RegisterBase::repr() const {
  std::string out = "<";
  out += present(name) ? *name : "R" + std::to_string(index);
  if (present(alias)) out += "(" + *alias + ")";
  out += " = " + value_text(value) + ", used by: [";
  bool first_user = true;
  for (int64_t u : used_by) {
    if (!first_user) out += ", ";
    first_user = false;
    out += std::to_string(u);
  }
  out += "]";
  if (present(as_arg)) out += ", func_arg: " + *as_arg;
  if (present(as_return)) out += ", func_return: " + *as_return;
  return out + ">";
}

// Texts are compared as stored: an unset alias and an empty one differ here, although repr prints
// both alike.
bool RegisterBase::equals(const RegisterBase& other) const {
  return class_name() == other.class_name() && index == other.index && name == other.name &&
         used_by == other.used_by && same_value(value, other.value) && alias == other.alias &&
         as_arg == other.as_arg && as_return == other.as_return;
}

// Equal registers agree on name and index, so they give the same text. Changing either field in
// place changes the text, and a hash taken earlier no longer matches.
std::string RegisterBase::hash_text() const {
  return (name ? *name : std::string("None")) + ", " + std::to_string(index);
}

}  // namespace vexakit
