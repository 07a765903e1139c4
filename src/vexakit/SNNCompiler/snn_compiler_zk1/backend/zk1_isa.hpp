// The zk1 instruction set: the instruction types, the operation codes of the two slots of
// a statement, and the 42-bit operand field laid out by UOPzk1_FIELD_TABLE.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_numerics.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/common/zk1_regfile.hpp"

namespace vexakit::zk1 {

// Instruction type of a whole statement: the word's leading 8 bits.
enum class OPType : uint8_t {
  NOP,           // does nothing
  MEMXFER_STMT,  // moves registers to or from the neuron's SRAM words
  ASSIGN_STMT,   // copies registers, loads immediates, takes bus values
  MATH_STMT,     // floating-point add (slot 0) and multiply (slot 1)
  BRANCH_STMT,   // jump: written as ASSIGN_STMT, which shares its code
};

// Operation of one slot; the 2-bit code means different things under different types.
enum class OPCode : uint8_t {
  NOP,          // empty slot
  SRAM_LOAD,    // SRAM words into registers
  SRAM_SAVE,    // registers into SRAM words
  REG_SET,      // two register copies
  IMM_SET,      // one 32-bit immediate into a register
  BUS_SET,      // two bus transfers
  REG_ADD_POS,  // register + register
  IMM_ADD_POS,  // immediate + register
  REG_ADD_NEG,  // register - register
  IMM_ADD_NEG,  // immediate - register
  REG_MUL_POS,  // register * register
  IMM_MUL_POS,  // immediate * register
  REG_MUL_NEG,  // register * (-register)
  IMM_MUL_NEG,  // immediate * (-register)
};

struct CodeDef {
  std::string_view name;
  int code;
};

template <class E>
struct CodeTable;

template <>
struct CodeTable<OPType> {
  static constexpr std::string_view kName = "OPType";
  static constexpr int kWidth = 5;  // the width of `operand`; the word writes 8 bits
  static constexpr std::array<CodeDef, 5> kMembers{{
      {"NOP", 0}, {"MEMXFER_STMT", 1}, {"ASSIGN_STMT", 2}, {"MATH_STMT", 3}, {"BRANCH_STMT", 2},
  }};
};

template <>
struct CodeTable<OPCode> {
  static constexpr std::string_view kName = "OPCode";
  static constexpr int kWidth = 2;
  static constexpr std::array<CodeDef, 14> kMembers{{
      {"NOP", 0},         {"SRAM_LOAD", 0},   {"SRAM_SAVE", 1},   {"REG_SET", 0},
      {"IMM_SET", 1},     {"BUS_SET", 2},     {"REG_ADD_POS", 0}, {"IMM_ADD_POS", 1},
      {"REG_ADD_NEG", 2}, {"IMM_ADD_NEG", 3}, {"REG_MUL_POS", 0}, {"IMM_MUL_POS", 1},
      {"REG_MUL_NEG", 2}, {"IMM_MUL_NEG", 3},
  }};
};

template <class E>
constexpr int dec_value(E e) {
  return CodeTable<E>::kMembers[static_cast<size_t>(e)].code;
}
template <class E>
constexpr std::string_view member_name(E e) {
  return CodeTable<E>::kMembers[static_cast<size_t>(e)].name;
}
template <class E>
std::string operand(E e) {
  return dec2bin(dec_value(e), CodeTable<E>::kWidth);
}

// The op codes share the field table's order, so the layout of a code is its row.
constexpr const FieldLayout& field_layout(OPCode op) { return UOPzk1_FIELD_TABLE[static_cast<size_t>(op)]; }
constexpr bool layouts_follow_codes() {
  for (size_t i = 0; i < CodeTable<OPCode>::kMembers.size(); ++i)
    if (CodeTable<OPCode>::kMembers[i].name != UOPzk1_FIELD_TABLE[i].op_code) return false;
  return CodeTable<OPCode>::kMembers.size() == UOPzk1_FIELD_TABLE.size();
}
static_assert(layouts_follow_codes());

// ---------------------------------------------------------------------------------------

// One operand value as given: a number (an integer is a raw bit pattern), binary text, an
// immediate, a register or an enumeration member (counted as its value).
using FieldValue = std::variant<PyInt, double, std::string, IEEE754Ptr, RegPtr, IntEnumMember>;
// A decoded operand: a 32-bit piece as an immediate, any other as its number.
using DecodedValue = std::variant<PyInt, IEEE754Ptr>;

// The debugging text of an operand value, as the field's messages quote it.
std::string value_repr(const FieldValue& v);
// The number an empty-table entry stands for.
FieldValue empty_operand_value(EmptyOperand e);

class OPField;
using OPFieldPtr = std::shared_ptr<OPField>;

class OPField : public IBinary {
 public:
  // Without values: 42 zero bits, raw_fields the zero pieces of the operands.
  explicit OPField(OPCode op_code = OPCode::NOP);
  // With values: encoded (the encoder's errors leave construction).
  OPField(OPCode op_code, std::vector<FieldValue> values);

  OPCode op_code;
  std::vector<FieldValue> raw_fields;  // the values last assigned, as given

  std::span<const int> field_format() const { return field_layout(op_code).format; }
  std::vector<std::string> all_bin_fields() const;  // every piece, fillers included
  std::vector<std::string> bin_fields() const;      // the operand pieces
  std::vector<PyInt> dec_fields() const;
  std::vector<DecodedValue> fields() const;
  size_t operand_count() const;

  // Encodes the values; every check runs before the bits or raw_fields change.
  void set_fields(std::vector<FieldValue> values);
  // Replaces operand `index` (negative counts from the end) and encodes the whole list.
  void update_field(const FieldValue& value, PyInt index);

  std::string operand() const { return bin_value(); }
  bool is_empty() const;
  OPFieldPtr empty_field() const;

  std::string class_name() const override { return "OPField"; }
  std::string repr() const override;  // the decoded operands: "[21, 10, 31, 1]"
};

}  // namespace vexakit::zk1
