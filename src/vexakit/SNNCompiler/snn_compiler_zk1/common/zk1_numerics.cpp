/*
 * Looks up the members of the three integer enumerations by linear search through their constant
 * tables, and gives an empty optional when nothing matches.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_numerics.hpp"

namespace vexakit::zk1 {

std::optional<IntEnumMember> member_by_name(IntEnumKind kind, std::string_view name) {
  const auto members = enum_members(kind);
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].name == name) return IntEnumMember{kind, static_cast<uint8_t>(i)};
  return std::nullopt;
}

std::optional<IntEnumMember> member_by_value(IntEnumKind kind, int64_t value) {
  const auto members = enum_members(kind);
  // The loop index becomes the member's pos: 4096 in CTRL_PULSE gives pos 12, SPIKE. Only exact
  // values match, so a combination of bits such as 3 yields nothing.
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].value == value) return IntEnumMember{kind, static_cast<uint8_t>(i)};
  return std::nullopt;
}

std::optional<IntEnumKind> enum_by_name(std::string_view name) {
  for (auto kind : {IntEnumKind::CTRL_LEVEL, IntEnumKind::CTRL_PULSE, IntEnumKind::REG_INDEX})
    if (enum_name(kind) == name) return kind;
  return std::nullopt;
}

std::optional<IntEnumMember> MemberImmediate::raw_member() const {
  auto* raw = std::get_if<PyInt>(&raw_value);
  if (raw && *raw == member.value()) return member;
  return std::nullopt;
}

}  // namespace vexakit::zk1
