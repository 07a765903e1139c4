// The zk2 instruction set: the code enumerations, the 54-bit operand field of the
// calculation statements and the five 64-bit instruction words.
//
// Codes and layouts are tables; every word is composed by one piece builder from them.
// Words keep their arguments as given (several kinds are allowed per argument, as the
// program generators pass them) and check the kinds only when a view is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/common/numerics.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"
#include "vexakit/support/bitword.hpp"

namespace vexakit::zk2 {

// ---------------------------------------------------------------------------------------
// Code enumerations. The enumerator's value is its code.

// Instruction type: the leading 4 bits of every word.
enum class OPType : uint8_t {
  NOP,         // does nothing for one slot
  SRAM_LOAD,   // loads registers from the neuron SRAM
  SRAM_SAVE,   // stores registers into the neuron SRAM
  BUS_LOAD,    // loads from the tile bus
  BUS_SAVE,    // stores onto the tile bus
  ASSIGN_REG,  // copies registers into registers through the ALUs
  ASSIGN_IMM,  // loads an immediate into registers
  CALCU_REG,   // computes on register sources in both ALU slots
  CALCU_IMM,   // computes with a 32-bit immediate as first source
  VSET,        // sets the neuron state from the ALU results
  SPIKE_GEN,   // generates the spikes of the step
};

// Operation of one ALU slot.
enum class ALU_OPType : uint8_t {
  ENABLE_OP,  // passes the source through (assign words, the do-nothing statement)
  NOP_OP,     // the slot stays idle
  ADD_OP,     // first source plus second source
  MUL_OP,     // first source times second source
  EXP_OP,     // natural exponential of the first source
  LN_OP,      // natural logarithm of the first source
  DIV_OP,     // first source divided by second source
};

// An ALU result fed back as a source: two results per operation, then "none".
enum class ALUOUT_OPType : uint8_t {
  add_S0,    // sum of ALU slot 0
  add_S1,    // sum of ALU slot 1
  mul_P0,    // product of ALU slot 0
  mul_P1,    // product of ALU slot 1
  exp_Z0,    // exponential of ALU slot 0
  exp_Z1,    // exponential of ALU slot 1
  in_Z0,     // logarithm of ALU slot 0
  in_Z1,     // logarithm of ALU slot 1
  div_Z0,    // quotient of ALU slot 0
  div_Z1,    // quotient of ALU slot 1
  alu_none,  // reads nothing: fills an unused source
};

// Kind of a source: 2 bits in front of a 4-bit register number.
enum class RS_OPType : uint8_t {
  NCU_ER_P,  // a general register R0-R15, as it is
  NCU_ER_N,  // a general register, negated
  NCU_SR_P,  // a shared register SR0-SR15
  ALU_OUT,   // an ALU result; the 4 bits hold an ALUOUT_OPType code
};

// Kind of a destination: 1 bit in front of a 4-bit register number.
enum class RD_OPType : uint8_t {
  NCU_ER_RD_P,  // a general register R0-R15
  NCU_SR_RD_P,  // a shared register SR0-SR15
};

struct EnumMember {
  std::string_view name;   // the member's identifier
  std::string_view value;  // its text: the name in upper case
};

template <class E>
struct EnumTable;

template <>
struct EnumTable<OPType> {
  static constexpr std::string_view kName = "OPType";
  static constexpr int kWidth = 4;
  static constexpr std::array<EnumMember, 11> kMembers{{
      {"NOP", "NOP"}, {"SRAM_LOAD", "SRAM_LOAD"}, {"SRAM_SAVE", "SRAM_SAVE"},
      {"BUS_LOAD", "BUS_LOAD"}, {"BUS_SAVE", "BUS_SAVE"}, {"ASSIGN_REG", "ASSIGN_REG"},
      {"ASSIGN_IMM", "ASSIGN_IMM"}, {"CALCU_REG", "CALCU_REG"}, {"CALCU_IMM", "CALCU_IMM"},
      {"VSET", "VSET"}, {"SPIKE_GEN", "SPIKE_GEN"},
  }};
};

template <>
struct EnumTable<ALU_OPType> {
  static constexpr std::string_view kName = "ALU_OPType";
  static constexpr int kWidth = 3;
  static constexpr std::array<EnumMember, 7> kMembers{{
      {"ENABLE_OP", "ENABLE_OP"}, {"NOP_OP", "NOP_OP"}, {"ADD_OP", "ADD_OP"},
      {"MUL_OP", "MUL_OP"}, {"EXP_OP", "EXP_OP"}, {"LN_OP", "LN_OP"}, {"DIV_OP", "DIV_OP"},
  }};
};

template <>
struct EnumTable<ALUOUT_OPType> {
  static constexpr std::string_view kName = "ALUOUT_OPType";
  static constexpr int kWidth = 4;
  static constexpr std::array<EnumMember, 11> kMembers{{
      {"add_S0", "ADD_S0"}, {"add_S1", "ADD_S1"}, {"mul_P0", "MUL_P0"}, {"mul_P1", "MUL_P1"},
      {"exp_Z0", "EXP_Z0"}, {"exp_Z1", "EXP_Z1"}, {"in_Z0", "IN_Z0"}, {"in_Z1", "IN_Z1"},
      {"div_Z0", "DIV_Z0"}, {"div_Z1", "DIV_Z1"}, {"alu_none", "ALU_NONE"},
  }};
};

template <>
struct EnumTable<RS_OPType> {
  static constexpr std::string_view kName = "RS_OPType";
  static constexpr int kWidth = 2;
  static constexpr std::array<EnumMember, 4> kMembers{{
      {"NCU_ER_P", "NCU_ER_P"}, {"NCU_ER_N", "NCU_ER_N"}, {"NCU_SR_P", "NCU_SR_P"},
      {"ALU_OUT", "ALU_OUT"},
  }};
};

template <>
struct EnumTable<RD_OPType> {
  static constexpr std::string_view kName = "RD_OPType";
  static constexpr int kWidth = 1;
  static constexpr std::array<EnumMember, 2> kMembers{{
      {"NCU_ER_RD_P", "NCU_ER_RD_P"}, {"NCU_SR_RD_P", "NCU_SR_RD_P"},
  }};
};

template <class E>
constexpr bool codes_fit() {
  return EnumTable<E>::kMembers.size() <= (size_t{1} << EnumTable<E>::kWidth);
}
static_assert(codes_fit<OPType>() && codes_fit<ALU_OPType>() && codes_fit<ALUOUT_OPType>() &&
              codes_fit<RS_OPType>() && codes_fit<RD_OPType>());

template <class E>
constexpr int dec_value(E e) {
  return static_cast<int>(e);
}
template <class E>
std::string operand(E e) {
  return dec2bin(dec_value(e), EnumTable<E>::kWidth);
}
template <class E>
constexpr std::string_view member_name(E e) {
  return EnumTable<E>::kMembers[static_cast<size_t>(e)].name;
}
template <class E>
constexpr std::string_view member_value(E e) {
  return EnumTable<E>::kMembers[static_cast<size_t>(e)].value;
}
template <class E>
constexpr std::optional<E> member_by_name(std::string_view name) {
  const auto& members = EnumTable<E>::kMembers;
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].name == name) return static_cast<E>(i);
  return std::nullopt;
}
// "<OPType.CALCU_IMM: 'CALCU_IMM'>"
template <class E>
std::string enum_repr(E e) {
  return "<" + std::string(EnumTable<E>::kName) + "." + std::string(member_name(e)) + ": '" +
         std::string(member_value(e)) + "'>";
}

// num shifted left by k, or arithmetically right by -k; exact (OverflowError past 127 bits).
PyInt bitshift(PyInt num, PyInt k);

// Printable forms of the kinds of Python type the kit's messages name.
inline constexpr std::string_view kRegisterTypeText =
    "<class 'vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile.Registerzk2'>";
inline constexpr std::string_view kIEEE754TypeText =
    "<class 'vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics.IEEE754'>";

// ---------------------------------------------------------------------------------------
// The 54-bit operand field of the calculation statements.

// A value for one sub-field. Texts are only ever read back from a field built without
// values (its zero pieces) and are refused when written.
using CalValue = std::variant<PyInt, double, IEEE754Ptr, RegPtr, std::string>;
// A decoded sub-field: a 32-bit piece as an immediate, any other as its number.
using CalFieldValue = std::variant<PyInt, IEEE754Ptr>;

class CalField : public IBinary {
 public:
  static constexpr int kWidth = 54;

  explicit CalField(OPType op_code = OPType::CALCU_REG);
  CalField(OPType op_code, const std::vector<CalValue>& values);

  OPType op_code;
  std::vector<CalValue> raw_fields;

  // The signed widths of the op code; NotImplementedError outside NOP/CALCU_REG/CALCU_IMM.
  std::span<const int> field_format() const;
  // Number of values a value list must hold.
  size_t value_count() const;

  std::vector<CalFieldValue> fields() const;
  // Encodes the whole list; on failure nothing changes.
  void set_fields(const std::vector<CalValue>& values);
  std::vector<std::string> all_bin_fields() const;
  std::vector<std::string> bin_fields() const;
  std::vector<PyInt> dec_fields() const;
  // Replaces value `index` (negative counts from the end) and re-encodes.
  void update_field(const CalValue& value, PyInt index);
  std::string operand() const { return bin_value(); }

  std::string class_name() const override { return "CalField"; }
  std::string str() const;           // "[0, 10, 0, 10, ...]"
  std::string repr() const override; // "CALCU_REG: [...]"

  static std::string printable(const CalValue& v);
  static std::string type_text(const CalValue& v);
  static std::string printable(const CalFieldValue& v);
};

// ---------------------------------------------------------------------------------------
// The five instruction words.

// A value of a kind no word takes (a text, None, a list...). Words store whatever they
// are given and refuse it only when a view reads it, so the value is kept as the texts
// those views show, with the caller's own object to hand back unchanged.
struct ForeignArg {
  std::string text;                  // its text form (str)
  std::string printable;             // its printable form (repr)
  std::string type_text;             // the printable form of its type: "<class 'str'>"
  std::string type_name;             // the name of its type: "str"
  std::shared_ptr<const void> keep;  // the caller's object; opaque to the kit
};

// What an argument of a word may hold.
using WordArg = std::variant<OPType, ALU_OPType, RS_OPType, RD_OPType, RegPtr, PyInt, double,
                             IEEE754Ptr, ForeignArg>;
// An argument as the field views give it: a code or a number, an immediate, a register.
using FieldValue = std::variant<PyInt, IEEE754Ptr, RegPtr>;

template <class T>
using Named = std::vector<std::pair<std::string_view, T>>;

struct Piece {
  std::string_view name;
  std::string bits;
};

// How a piece of a word is composed from the field views of its arguments.
enum class Compose : uint8_t {
  kCode,          // the code of args[0]
  kOpcode,        // type code << 6 | first ALU code << 3 | second ALU code
  kReserved,      // zeros
  kNcuSelect,     // bitshift(1, NCU - 1): NCUs 1 to 8, NCU 0 and below select none
  kImmediate,     // the 32-bit pattern of args[0]
  kKindRegister,  // kind code << 4 | register number (0 to 15)
};

struct PieceLayout {
  std::string_view name;
  int width;
  Compose how;
  std::array<std::string_view, 3> args;
};

template <size_t N>
constexpr int layout_width(const std::array<PieceLayout, N>& layout) {
  int sum = 0;
  for (const auto& p : layout) sum += p.width;
  return sum;
}

// Which integers name a register in a word's views.
enum class IntRegisterNames : uint8_t { kNone, kRdRegPrefix, kRdPrefix, kRegisterArgs };
// How an immediate argument is taken.
enum class ImmRule : uint8_t { kNone, kRawPattern, kNumber };

// The kind check of a word: which kinds its views accept, and where.
struct WordRules {
  bool op_types;       // members of OPType, anywhere
  bool alu_ops;        // members of ALU_OPType, anywhere
  bool rs_ops;         // members of RS_OPType, anywhere
  bool rd_ops;         // members of RD_OPType, anywhere
  bool ncu_integer;    // an integer under a name beginning "NCU"
  ImmRule imm;         // an integer or real under a name beginning "IMM"
  bool ieee754;        // an immediate, anywhere
  IntRegisterNames int_registers;
  bool registers;      // a Registerzk2, anywhere
  std::string_view accepted;  // the closing words of the type error
};

std::string word_arg_printable(const WordArg& v);
std::string word_arg_type_text(const WordArg& v);
std::string word_arg_text(const WordArg& v);  // str() of the value

// The frame every word shares; Derived lists its arguments, its kind check and its layout.
template <class Derived>
class WordFrame : public IBinary {
 public:
  static constexpr int kWidth = 64;
  struct Arg {
    std::string_view name;
    WordArg Derived::*member;
  };

  WordFrame() : IBinary(0, kWidth) {}

  Named<WordArg> arg_fields() const;
  Named<FieldValue> fields() const;
  Named<std::string> all_bin_fields() const;
  std::vector<PyInt> dec_fields() const;
  // The pieces in chip order; also stores the word as this value.
  std::vector<Piece> bin_fields();
  // The 64 characters, computed afresh; the stored value is left alone.
  std::string bin_value_for_uop() const;

  std::string class_name() const override { return std::string(Derived::kClassName); }
  std::string str() const;            // text form
  std::string repr() const override;  // "<UOP_RC:[7, 2, ...]>"

  // Access to an argument by its position in the argument list.
  static std::span<const Arg> args() { return Derived::arg_table(); }
  WordArg& arg(size_t i) { return static_cast<Derived&>(*this).*(args()[i].member); }
  const WordArg& arg(size_t i) const {
    return static_cast<const Derived&>(*this).*(args()[i].member);
  }
  // The type error of the kind check for `value`.
  [[noreturn]] static void refuse(const WordArg& value);

 private:
  std::vector<Piece> pieces() const;
  void check_direct_reads() const;
};

// Read/write word: the op type and 60 reserved bits.
class UOP_RW : public WordFrame<UOP_RW> {
 public:
  static constexpr std::string_view kClassName = "UOP_RW";
  static constexpr WordRules kRules{true,  false, false, false, false, ImmRule::kNone,
                                    false, IntRegisterNames::kNone, false,
                                    ") 类型不对, 只能是 OPType"};
  static constexpr std::array<PieceLayout, 2> kLayout{{
      {"opcode", 4, Compose::kCode, {"OP_TYPE"}},
      {"reserved", 60, Compose::kReserved, {}},
  }};

  WordArg op_type = OPType::NOP;

  static std::span<const Arg> arg_table();
  std::string text_suffix() const { return ""; }
};

// Assign-immediate word: loads one immediate into the destinations of both ALU slots.
class UOP_ASSIGN_I : public WordFrame<UOP_ASSIGN_I> {
 public:
  static constexpr std::string_view kClassName = "UOP_ASSIGN_I";
  static constexpr WordRules kRules{
      true, true, false, true, true, ImmRule::kRawPattern, true, IntRegisterNames::kRdRegPrefix,
      true,
      ") 类型不对, 只能是 OPType, ALU_OPType, RD_OPType, int, float, IEEE754 或者 Registerzk2"};
  static constexpr std::array<PieceLayout, 6> kLayout{{
      {"opcode", 10, Compose::kOpcode, {"OP_TYPE", "ALU_OP_0", "ALU_OP_1"}},
      {"reserved", 4, Compose::kReserved, {}},
      {"ncu_assign", 8, Compose::kNcuSelect, {"NCU"}},
      {"imm", 32, Compose::kImmediate, {"IMM"}},
      {"rd_0", 5, Compose::kKindRegister, {"RD_OP_0", "RD_REG_0"}},
      {"rd_1", 5, Compose::kKindRegister, {"RD_OP_1", "RD_REG_1"}},
  }};

  UOP_ASSIGN_I();
  WordArg op_type = OPType::ASSIGN_IMM;
  WordArg ncu = PyInt{0};
  WordArg imm = 0.0;
  WordArg alu_op_0 = ALU_OPType::ENABLE_OP;
  WordArg rd_op_0 = RD_OPType::NCU_SR_RD_P;
  WordArg rd_reg_0;  // SR0 shared by every word built with the default
  WordArg alu_op_1 = ALU_OPType::NOP_OP;
  WordArg rd_op_1 = RD_OPType::NCU_SR_RD_P;
  WordArg rd_reg_1;

  static std::span<const Arg> arg_table();
  std::string text_suffix() const { return " " + word_arg_text(imm); }
};

// Assign-register word: two register-to-register copies through the ALUs.
class UOP_ASSIGN_R : public WordFrame<UOP_ASSIGN_R> {
 public:
  static constexpr std::string_view kClassName = "UOP_ASSIGN_R";
  static constexpr WordRules kRules{
      true, true, true, true, true, ImmRule::kNone, false, IntRegisterNames::kRdPrefix, true,
      ") 类型不对, 只能是 OPType, ALU_OPType, RD_OPType, int或者 Registerzk2"};
  static constexpr std::array<PieceLayout, 7> kLayout{{
      {"opcode", 10, Compose::kOpcode, {"OP_TYPE", "ALU1_OP", "ALU2_OP"}},
      {"reserved", 24, Compose::kReserved, {}},
      {"ncu_assign", 8, Compose::kNcuSelect, {"NCU"}},
      {"rs_0", 6, Compose::kKindRegister, {"RS1_OP", "RS1_REG"}},
      {"rs_1", 6, Compose::kKindRegister, {"RS2_OP", "RS2_REG"}},
      {"rd_0", 5, Compose::kKindRegister, {"RD1_OP", "RD1_REG"}},
      {"rd_1", 5, Compose::kKindRegister, {"RD2_OP", "RD2_REG"}},
  }};

  UOP_ASSIGN_R();
  WordArg op_type = OPType::ASSIGN_REG;
  WordArg ncu = PyInt{0};
  WordArg alu1_op = ALU_OPType::ENABLE_OP;
  WordArg rs1_op = RS_OPType::NCU_ER_P;
  WordArg rs1_reg;  // R0
  WordArg rd1_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd1_reg;  // R0
  WordArg alu2_op = ALU_OPType::ENABLE_OP;
  WordArg rs2_op = RS_OPType::ALU_OUT;
  WordArg rs2_reg;  // R10: with ALU_OUT, the selector alu_none
  WordArg rd2_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd2_reg;  // R0

  static std::span<const Arg> arg_table();
  std::string text_suffix() const { return " " + word_arg_text(ncu); }
};

// Register-compute word: each ALU slot combines two sources into a destination. The chip
// takes the first sources of both slots, then their second sources, then the destinations.
class UOP_RC : public WordFrame<UOP_RC> {
 public:
  static constexpr std::string_view kClassName = "UOP_RC";
  static constexpr WordRules kRules{
      true, true, true, true, false, ImmRule::kNone, false, IntRegisterNames::kRegisterArgs,
      true, ") 类型不对, 只能是 OPType, ALU_OPType, RS_OPType, RD_OPType, int或者 Registerzk2"};
  static constexpr std::array<PieceLayout, 8> kLayout{{
      {"opcode", 10, Compose::kOpcode, {"OP_TYPE", "ALU1_OP", "ALU2_OP"}},
      {"reserved", 20, Compose::kReserved, {}},
      {"rs1_0", 6, Compose::kKindRegister, {"RS1_OP_0", "RS1_REG_0"}},
      {"rs2_0", 6, Compose::kKindRegister, {"RS2_OP_0", "RS2_REG_0"}},
      {"rs1_1", 6, Compose::kKindRegister, {"RS1_OP_1", "RS1_REG_1"}},
      {"rs2_1", 6, Compose::kKindRegister, {"RS2_OP_1", "RS2_REG_1"}},
      {"rd1", 5, Compose::kKindRegister, {"RD1_OP", "RD1_REG"}},
      {"rd2", 5, Compose::kKindRegister, {"RD2_OP", "RD2_REG"}},
  }};

  UOP_RC();
  WordArg op_type = OPType::CALCU_REG;
  WordArg alu1_op = ALU_OPType::ADD_OP;
  WordArg rs1_op_0 = RS_OPType::NCU_ER_P;
  WordArg rs1_reg_0;  // R0
  WordArg rs1_op_1 = RS_OPType::NCU_ER_P;
  WordArg rs1_reg_1;  // R0
  WordArg rd1_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd1_reg;  // R0
  WordArg alu2_op = ALU_OPType::NOP_OP;
  WordArg rs2_op_0 = RS_OPType::ALU_OUT;
  WordArg rs2_reg_0;  // R10: alu_none
  WordArg rs2_op_1 = RS_OPType::ALU_OUT;
  WordArg rs2_reg_1;  // R10: alu_none
  WordArg rd2_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd2_reg;  // R0

  static std::span<const Arg> arg_table();
  std::string text_suffix() const { return ""; }
};

// Immediate-compute word: the immediate and one register source per ALU slot.
class UOP_IC : public WordFrame<UOP_IC> {
 public:
  static constexpr std::string_view kClassName = "UOP_IC";
  static constexpr WordRules kRules{
      true, true, true, true, false, ImmRule::kNumber, true, IntRegisterNames::kRegisterArgs,
      true,
      ") 类型不对, 只能是 OPType, ALU_OPType, RS_OPType, RD_OPType, float, IEEE754, int或者 "
      "Registerzk2"};
  static constexpr std::array<PieceLayout, 6> kLayout{{
      {"opcode", 10, Compose::kOpcode, {"OP_TYPE", "ALU1_OP", "ALU2_OP"}},
      {"imm", 32, Compose::kImmediate, {"IMM"}},
      {"rs1_0", 6, Compose::kKindRegister, {"RS1_OP", "RS1_REG"}},
      {"rs2_0", 6, Compose::kKindRegister, {"RS2_OP", "RS2_REG"}},
      {"rd1", 5, Compose::kKindRegister, {"RD1_OP", "RD1_REG"}},
      {"rd2", 5, Compose::kKindRegister, {"RD2_OP", "RD2_REG"}},
  }};

  UOP_IC();
  WordArg op_type = OPType::CALCU_IMM;
  WordArg imm = 0.0;
  WordArg alu1_op = ALU_OPType::ADD_OP;
  WordArg rs1_op = RS_OPType::NCU_ER_P;
  WordArg rs1_reg;  // R0
  WordArg rd1_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd1_reg;  // R0
  WordArg alu2_op = ALU_OPType::ADD_OP;
  WordArg rs2_op = RS_OPType::NCU_ER_P;
  WordArg rs2_reg;  // R0
  WordArg rd2_op = RD_OPType::NCU_ER_RD_P;
  WordArg rd2_reg;  // R0

  static std::span<const Arg> arg_table();
  std::string text_suffix() const { return ""; }
};

static_assert(layout_width(UOP_RW::kLayout) == 64);
static_assert(layout_width(UOP_ASSIGN_I::kLayout) == 64);
static_assert(layout_width(UOP_ASSIGN_R::kLayout) == 64);
static_assert(layout_width(UOP_RC::kLayout) == 64);
static_assert(layout_width(UOP_IC::kLayout) == 64);

extern template class WordFrame<UOP_RW>;
extern template class WordFrame<UOP_ASSIGN_I>;
extern template class WordFrame<UOP_ASSIGN_R>;
extern template class WordFrame<UOP_RC>;
extern template class WordFrame<UOP_IC>;

}  // namespace vexakit::zk2
