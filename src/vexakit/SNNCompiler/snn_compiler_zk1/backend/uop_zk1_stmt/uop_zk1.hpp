// The zk1 statement base: instruction type and two operation slots, the 96-bit word built
// from them, operand texts, the operand grammar (register and constant tokens) and the
// assembler entry that turns zk1 assembler text into statements of every kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/common/operands.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/zk1_isa.hpp"
#include "vexakit/support/assembler.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/grammar.hpp"

namespace vexakit::zk1 {

// Assembler text that a statement kind does not accept. The grammar's own mismatch, when
// there was one, travels along as the cause; so does the collection's KeyError for a
// register number it does not hold.
class UOPzk1ASMParseError : public ValueError {
 public:
  explicit UOPzk1ASMParseError(const std::string& message,
                               std::optional<grammar::Mismatch> cause = std::nullopt)
      : ValueError(message), cause_(std::move(cause)) {}
  UOPzk1ASMParseError(const std::string& message, KeyError lookup_cause)
      : ValueError(message), lookup_cause_(std::move(lookup_cause)) {}
  const std::optional<grammar::Mismatch>& cause() const { return cause_; }
  // The KeyError carries the number looked up, in decimal.
  const std::optional<KeyError>& lookup_cause() const { return lookup_cause_; }

 private:
  std::optional<grammar::Mismatch> cause_;
  std::optional<KeyError> lookup_cause_;
};

// An operand to print: a register, an integer, an enumeration member, a real or an
// immediate.
using AsmOperand = std::variant<RegPtr, PyInt, IntEnumMember, double, IEEE754Ptr>;
// The printable operand of a field value; binary text has none (ValueError).
AsmOperand asm_operand_of(const FieldValue& v);

// An operand as written: its sign, when one is written, then its value; a parenthesised
// operand nests. Only the first item (the sign) and the last (the value) are read.
struct OperandItem;
using OperandGroup = std::vector<OperandItem>;
struct OperandItem {
  std::variant<std::string, RegPtr, IEEE754Ptr, PyInt, IntEnumMember, double, OperandGroup> v;
};
// How both targets read operands (vexakit/SNNCompiler/common/operands.hpp); a member
// counts as the integer it stands for.
using operands::group_repr;
using operands::last_item;
using operands::number_to_immediate;
// The operand of a match: texts stay texts, values of the register and constant elements
// stay values, groups nest.
OperandGroup operand_group(const grammar::Tokens& tokens);
// A written sign: the group's first item is the text "-"; IndexError for an empty group.
bool negated(const OperandGroup& group);

// Cuts a statement text at ";" and line breaks, keeping empty pieces, unstripped.
std::vector<std::string_view> statement_pieces(std::string_view expr);
// The one statement a constructor encodes: the text before the first ";" or line break.
// A further non-blank statement would be lost silently, so it is refused.
std::string_view single_statement(std::string_view expr, std::string_view kind);

// The longest run (at least one character) of characters `accept` takes, after blanks.
grammar::Parser char_run(std::string description, bool (*accept)(char));

// An optionally signed register or constant, or a parenthesised one (at most one item,
// which may itself be parenthesised): yields one group.
grammar::Parser operand_parser(RegisterCollection& regs);

class UOPzk1;
using UOPzk1Ptr = std::shared_ptr<UOPzk1>;
using Zk1Assembler = Assembler<UOPzk1, RegisterCollection, UOPzk1ASMParseError>;

inline constexpr std::string_view kStatementModule =
    "vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt";

// The 96-bit word: type, op_0, field_0, op_1, field_1, most significant first.
inline constexpr std::array<int, 5> kWordLayout{8, 2, kOperandFieldWidth, 2, kOperandFieldWidth};
static_assert(kWordLayout[0] + kWordLayout[1] + kWordLayout[2] + kWordLayout[3] + kWordLayout[4] == 96);

class UOPzk1 {
 public:
  explicit UOPzk1(OPType op_type = OPType::NOP, OPCode op_0 = OPCode::NOP, OPFieldPtr field_0 = nullptr,
                  OPCode op_1 = OPCode::NOP, OPFieldPtr field_1 = nullptr)
      : op_type(op_type), op_0(op_0), field_0(std::move(field_0)), op_1(op_1), field_1(std::move(field_1)) {}
  virtual ~UOPzk1() = default;

  OPType op_type;
  OPCode op_0;
  OPFieldPtr field_0;  // null when absent: the statement has no word then
  OPCode op_1;
  OPFieldPtr field_1;

  // The word as "type_op0_field0_op1_field1": 100 characters, 96 of them bits.
  std::string bin_value_for_human() const;
  // The statement's assembler text; each kind supplies its own.
  virtual std::string asm_value() const;
  // "vexakit....uop_zk1.UOPzk1": the module path and name of the statement's class.
  virtual std::string class_path() const;

  // The assembler text of one operand.
  static std::string get_asm_value(const AsmOperand& value);
  // "R" and a number, or "R_" and a number, name or alias: yields the very register of
  // `regs` (which must outlive the element).
  static grammar::Parser get_register_parser(RegisterCollection& regs);
  // Digits (an integer), digits with a point (an immediate), or an enumeration member.
  static grammar::Parser get_constant_parser();

  // The statements of zk1 assembler text, built one by one as they are drawn.
  static Zk1Assembler::Sequence create_from_expr(std::string_view expr, RegisterCollectionPtr regs);
  // The statement kinds, in the order the assembler tries them.
  static const Zk1Assembler& assembler();
};

// Cuts zk1 assembler text into statement texts: one per ";" or line; the comment ("//" or
// "#") is cut first, then a label up to the first ":", then surrounding white space.
std::vector<std::string> split_zk1_pieces(std::string_view expr);

}  // namespace vexakit::zk1
