// The zk2 statement base: operation codes and the operand field, the 64-bit statement
// word built from them, operand texts, and the assembler entry that turns zk2 assembler
// text into statements of every kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"
#include "vexakit/SNNCompiler/common/numerics.hpp"
#include "vexakit/SNNCompiler/common/operands.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"
#include "vexakit/support/assembler.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/grammar.hpp"

namespace vexakit::zk2 {

// Assembler text that a statement kind does not accept. The grammar's own mismatch, when
// there was one, travels along as the cause.
class UOPzk2ASMParseError : public ValueError {
 public:
  explicit UOPzk2ASMParseError(const std::string& message,
                               std::optional<grammar::Mismatch> cause = std::nullopt)
      : ValueError(message), cause_(std::move(cause)) {}
  const std::optional<grammar::Mismatch>& cause() const { return cause_; }

 private:
  std::optional<grammar::Mismatch> cause_;
};

// An operand as written: its sign, when one is written, then its value; a parenthesised
// operand nests. Only the first item (the sign) and the last (the value) are read.
struct OperandItem;
using OperandGroup = std::vector<OperandItem>;
struct OperandItem {
  std::variant<std::string, RegPtr, IEEE754Ptr, PyInt, double, OperandGroup> v;
};
// How both targets read operands (vexakit/SNNCompiler/common/operands.hpp).
using operands::group_repr;
using operands::last_item;
using operands::number_to_immediate;
// The operand of a match: texts stay texts, values of the register and number elements
// become registers and numbers, groups nest.
OperandGroup operand_group(const grammar::Tokens& tokens);
// A written sign: the group's first item is the text "-"; IndexError for an empty group.
bool negated(const OperandGroup& group);
// The expressions of a statement's text: the pieces between ";" and line breaks, white
// space stripped, blank pieces dropped.
std::vector<std::string_view> expression_pieces(std::string_view expr);

// What a statement names as a source: a register or an immediate.
using StmtSource = std::variant<std::monostate, RegPtr, IEEE754Ptr>;
// An operand to print: a register, an integer, a real or an immediate.
using AsmOperand = std::variant<RegPtr, PyInt, double, IEEE754Ptr>;

class UOPzk2;
using UOPzk2Ptr = std::shared_ptr<UOPzk2>;
using Zk2Assembler = Assembler<UOPzk2, RegisterCollection, UOPzk2ASMParseError>;

inline constexpr std::string_view kStatementModule =
    "vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt";

class UOPzk2 {
 public:
  UOPzk2() = default;
  UOPzk2(OPType op_type, ALU_OPType op_0, ALU_OPType op_1, std::shared_ptr<CalField> field = nullptr,
         StmtSource rs0 = {}, StmtSource rs1 = {}, RegPtr rd = nullptr)
      : op_type(op_type), op_0(op_0), op_1(op_1), field(std::move(field)), rs0(std::move(rs0)),
        rs1(std::move(rs1)), rd(std::move(rd)) {}
  virtual ~UOPzk2() = default;

  OPType op_type = OPType::CALCU_REG;
  ALU_OPType op_0 = ALU_OPType::ADD_OP;
  ALU_OPType op_1 = ALU_OPType::NOP_OP;
  std::shared_ptr<CalField> field;  // the word's operand bits, fixed when it was built
  StmtSource rs0;
  StmtSource rs1;  // a register; the exp/log statement keeps its immediate here too
  RegPtr rd;
  // The second ALU slot and the source kinds: only the arithmetic statement sets them.
  std::optional<RS_OPType> rs_type;
  StmtSource rs2_0;
  RegPtr rs2_1;
  std::optional<RS_OPType> rs2_type;
  RegPtr rd2;

  std::tuple<OPType, ALU_OPType, ALU_OPType> ops() const { return {op_type, op_0, op_1}; }
  // The word with "_" between its pieces, and the plain 64 characters.
  std::string bin_value() const;
  std::string bin_value_for_uop() const;
  // The statement's assembler text; each kind supplies its own.
  virtual std::string asm_value() const;
  // "vexakit....uop_zk2.UOPzk2": the module path and name of the statement's class.
  virtual std::string class_path() const;

  // The assembler text of one operand.
  static std::string get_asm_value(const AsmOperand& value);

  // The statements of zk2 assembler text, built one by one as they are drawn.
  static Zk2Assembler::Sequence create_from_expr(std::string_view expr, RegisterCollectionPtr regs);
  // The statement kinds, in the order the assembler tries them.
  static const Zk2Assembler& assembler();
};

// A general register for an arithmetic field or a statement text. A shared register of
// the same number is refused: written there it would silently stand for R<n>.
const RegPtr& general_register(const RegPtr& reg);

// Cuts zk2 assembler text into statement texts: one per line; comments ("//", then "#")
// are cut first, then a label up to the first ":", then surrounding white space.
std::vector<std::string> split_zk2_lines(std::string_view expr);

}  // namespace vexakit::zk2
