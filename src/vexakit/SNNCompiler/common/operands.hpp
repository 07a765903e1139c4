// Operands as the statement grammars of zk1 and zk2 hand them over, read one way for both
// targets. An operand is a group: a vector of items, each holding a variant `v` of the
// match's texts (a written sign), the values of the target's operand kinds, and a nested
// group for a parenthesised operand. Only the first item (the sign) and the last (the
// value) are read.
//
// The value kinds are registers (a shared pointer with `repr()`), immediates
// (IEEE754Ptr), integers (PyInt), reals and, on zk1, members of an integer enumeration
// (any kind with `value()` and `repr()`), which count as the integer they stand for.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vexakit/SNNCompiler/common/numerics.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/grammar.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::operands {

template <class T>
concept EnumMember = requires(const T& m) {
  { m.value() } -> std::convertible_to<int64_t>;
  { m.repr() } -> std::convertible_to<std::string>;
};

// The operand of a grammar match: texts stay texts, nested groups nest, and the values of
// the kinds listed in Values are kept.
template <class Group, class... Values>
Group from_tokens(const grammar::Tokens& tokens) {
  Group out;
  for (const auto& t : tokens) {
    if (auto* text = t.text()) out.emplace_back().v = *text;
    else if (auto* inner = t.group()) out.emplace_back().v = from_tokens<Group, Values...>(*inner);
    else (void)((t.template value<Values>() && (out.emplace_back().v = *t.template value<Values>(), true)) || ...);
  }
  return out;
}

// A written sign: the group's first item is the text "-". An empty group has no first
// item to read, and says so as the list it stands for would: IndexError.
template <class Group>
bool negated(const Group& group) {
  if (group.empty()) throw IndexError("list index out of range");
  auto* sign = std::get_if<std::string>(&group.front().v);
  return sign && *sign == "-";
}

// The value: the group's last item; IndexError for an empty group.
template <class Group>
const typename Group::value_type& last_item(const Group& group) {
  if (group.empty()) throw IndexError("list index out of range");
  return group.back();
}

// Whether the value is of kind T; IndexError for an empty group.
template <class T, class Group>
bool holds(const Group& group) {
  return std::holds_alternative<T>(last_item(group).v);
}

// The operand's part of a row key of the targets' operation tables: its written sign and
// "r" for a register, "i" for anything else ("+r", "-i").
template <class RegPtr, class Group>
std::string key_part(const Group& group) {
  return std::string(1, negated(group) ? '-' : '+') + (holds<RegPtr>(group) ? 'r' : 'i');
}

// "[<R2 = 0, used by: []>, '-']": texts quoted, numbers as Python prints them, registers,
// immediates and members in their printable forms.
template <class Group>
std::string group_repr(const Group& group) {
  std::string out = "[";
  for (size_t i = 0; i < group.size(); ++i) {
    if (i) out += ", ";
    out += std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) return py_quote(x);
          else if constexpr (std::is_same_v<T, PyInt>) return to_string(x);
          else if constexpr (std::is_same_v<T, double>) return py_repr(x);
          else if constexpr (std::is_same_v<T, Group>) return group_repr(x);
          else if constexpr (EnumMember<T>) return x.repr();
          else return x->repr();
        },
        group[i].v);
  }
  return out + "]";
}

// A number written as the operand's value (an integer, a member, a real) becomes the
// immediate of that value; a group's last item that is no number stays as it is.
template <class Group>
void number_to_immediate(Group& group) {
  auto& last = last_item(group);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PyInt>) group.back().v = IEEE754::from_real(static_cast<double>(x));
        else if constexpr (std::is_same_v<T, double>) group.back().v = IEEE754::from_real(x);
        else if constexpr (EnumMember<T>) group.back().v = IEEE754::from_real(static_cast<double>(x.value()));
      },
      last.v);
}

// The negation of a written value, as "swap-" places it first: an immediate with its
// sign bit inverted, the negated number of an integer, a member or a real. TypeError for
// a register or a nested group, naming it.
template <class Item>
Item negation(const Item& item) {
  return std::visit(
      [&](const auto& x) -> Item {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, IEEE754Ptr>) return {x->negate()};
        else if constexpr (std::is_same_v<T, PyInt> || std::is_same_v<T, double>) return {-x};
        else if constexpr (EnumMember<T>) return {PyInt{-x.value()}};
        else throw TypeError("bad operand type for unary -: " + group_repr(std::vector<Item>{item}));
      },
      item.v);
}

// The two operands of a slot in the order a row of a target's operation table gives:
// "" keeps the written order, "swap" exchanges them, "swap-" puts the negated value of
// the second first, "swap+" the second's value without its sign. Any other action is
// none the statement `kind` knows (NotImplementedError).
template <class Group>
std::pair<Group, Group> arrange(std::string_view action, const Group& a, const Group& b, std::string_view kind) {
  if (action.empty()) return {a, b};
  if (action == "swap") return {b, a};
  if (action == "swap-") return {Group{negation(last_item(b))}, a};
  if (action == "swap+") return {Group{last_item(b)}, a};
  throw NotImplementedError("不支持的 " + std::string(kind) + " 预处理操作 action = " + py_quote(action));
}

// The first source of a slot: an immediate or an integer (a raw pattern: negative is
// refused there) with the written sign applied, a member as its integer, a register as
// it is (the table's row accounts for its sign). Nothing for another kind.
template <class RegPtr, class Group>
std::optional<std::variant<RegPtr, IEEE754Ptr>> first_source(const Group& first) {
  const bool minus = negated(first);
  return std::visit(
      [&](const auto& x) -> std::optional<std::variant<RegPtr, IEEE754Ptr>> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, IEEE754Ptr>) return IEEE754::from_copy(minus ? x->negate() : x);
        else if constexpr (std::is_same_v<T, PyInt>) return IEEE754::from_int(minus ? -x : x);
        else if constexpr (EnumMember<T>) return IEEE754::from_int(minus ? -x.value() : x.value());
        else if constexpr (std::is_same_v<T, RegPtr>) return x;
        else return std::nullopt;
      },
      last_item(first).v);
}

}  // namespace vexakit::operands
