/*
 * Turns a word into one line of text: the top four bits choose a layout, Fields cuts the word into
 * named pieces, and small printers make operand texts that slot joins into an expression for each
 * ALU. Operands reach slot as finished strings, so it recognises an absent or repeated operand by
 * comparing text. No state is kept between calls, and codes outside the name tables are printed
 * with their number instead of being refused.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_disasm.hpp"

#include <bit>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {
namespace {

// A word read through one layout: the value of each piece by name.
class Fields {
 public:
  // Only a view of the layout is kept, so the table must outlive this object; the callers pass the
  // static layouts of the word types.
  Fields(uint64_t word, std::span<const PieceLayout> layout) : word_(word), layout_(layout) {}

  // Finds a piece by adding up widths from the top: a first piece of 10 bits spans bits 63 to 54
  // and is read with a shift by 54. The mask needs widths below 64.
  uint64_t operator[](std::string_view name) const {
    int end = 64;  // pieces are listed from bit 63 down
    for (const PieceLayout& p : layout_) {
      const int start = end - p.width;
      if (p.name == name) return (word_ >> start) & ((uint64_t{1} << p.width) - 1);
      end = start;
    }
    return 0;  // every name asked for is in the layout: the tables are fixed
  }

  std::string reserved() const {
    const uint64_t bits = (*this)["reserved"];
    return bits ? fmt::format(" reserved {:x}", bits) : "";
  }

 private:
  uint64_t word_;
  std::span<const PieceLayout> layout_;
};

template <class E>
std::string code_name(uint64_t code) {
  // The bound is tested before the cast, so a code past the table prints as the enum's name
  // followed by the number.
  return code < EnumTable<E>::kMembers.size() ? std::string(member_value(static_cast<E>(code)))
                                              : fmt::format("{}{}", EnumTable<E>::kName, code);
}

// A source: 2 kind bits in front of 4 register bits.
std::string source(uint64_t field) {
  // For example 0x13 splits into kind 1 and number 3.
  const uint64_t n = field & 0xF;
  switch (static_cast<RS_OPType>(field >> 4)) {
    case RS_OPType::NCU_ER_P: return fmt::format("R{}", n);
    case RS_OPType::NCU_ER_N: return fmt::format("-R{}", n);
    case RS_OPType::NCU_SR_P: return fmt::format("SR{}", n);
    // The remaining kind names an ALU result, and the four low bits are then a result code, not a
    // register number.
    default: return code_name<ALUOUT_OPType>(n);
  }
}

// A destination: 1 kind bit in front of 4 register bits.
std::string dest(uint64_t field) {
  // 0x03 gives "R3" and 0x13 gives "SR3".
  return fmt::format("{}{}", field >> 4 ? "SR" : "R", field & 0xF);
}

// The low 32 bits are reinterpreted, not converted: 0x3F800000 prints as 1.0.
std::string immediate(uint64_t pattern) {
  return py_str_float32(std::bit_cast<float>(static_cast<uint32_t>(pattern)));
}

// Must match the text that source() returns for an absent operand, because slot compares against
// it.
constexpr std::string_view kNone = "ALU_NONE";

// One ALU slot: `to` = op(a, b). An idle slot whose fields hold nothing of their own (a
// shared immediate aside) shows as "-".
std::string slot(uint64_t alu, const std::string& a, const std::string& b, const std::string& to,
                 bool a_shared = false) {
  const auto binary = [&](const char* sign) { return fmt::format("{} = {} {} {}", to, a, sign, b); };
  const auto unary = [&](const char* fn) {
    // The second operand is shown only when it adds something: "R5 = exp(R4)" if it is absent or
    // R4 again, "R5 = exp(R4, R2)" otherwise.
    return b == kNone || b == a ? fmt::format("{} = {}({})", to, fn, a) : fmt::format("{} = {}({}, {})", to, fn, a, b);
  };
  switch (static_cast<ALU_OPType>(alu)) {
    case ALU_OPType::ENABLE_OP: return b == a || b == kNone ? fmt::format("{} = {}", to, a) : unary("enable");
    // All fields must be empty before the slot is hidden; a leftover source or a destination other
    // than R0 still shows, as "idle".
    case ALU_OPType::NOP_OP: return (a_shared || a == kNone) && b == kNone && to == "R0" ? "-" : unary("idle");
    case ALU_OPType::ADD_OP: return binary("+");
    case ALU_OPType::MUL_OP: return binary("*");
    case ALU_OPType::DIV_OP: return binary("/");
    case ALU_OPType::EXP_OP: return unary("exp");
    case ALU_OPType::LN_OP: return unary("log");
    default: return unary(code_name<ALU_OPType>(alu).c_str());
  }
}

std::string ncu(uint64_t select) { return fmt::format("ncu {:08b}", select); }

}  // namespace

std::string disassemble(uint64_t word) {
  const uint64_t type = word >> 60;
  const std::string name = code_name<OPType>(type);
  switch (static_cast<OPType>(type)) {
    case OPType::NOP:
    case OPType::SRAM_LOAD:
    case OPType::SRAM_SAVE:
    case OPType::BUS_LOAD:
    case OPType::BUS_SAVE:
      return name + Fields(word, UOP_RW::kLayout).reserved();
    case OPType::ASSIGN_IMM: {
      const Fields f(word, UOP_ASSIGN_I::kLayout);
      const std::string imm = immediate(f["imm"]);
      const uint64_t alu = f["opcode"];
      // The opcode piece ends in two 3-bit ALU codes, slot 0 above slot 1. The immediate is passed
      // as both operands, so a plain assignment prints as "SR0 = 0.0".
      return fmt::format("{} {}: {}; {}{}", name, ncu(f["ncu_assign"]),
                         slot(alu >> 3 & 7, imm, imm, dest(f["rd_0"])),
                         slot(alu & 7, imm, imm, dest(f["rd_1"])), f.reserved());
    }
    case OPType::ASSIGN_REG: {
      const Fields f(word, UOP_ASSIGN_R::kLayout);
      const uint64_t alu = f["opcode"];
      const std::string a = source(f["rs_0"]), b = source(f["rs_1"]);
      return fmt::format("{} {}: {}; {}{}", name, ncu(f["ncu_assign"]), slot(alu >> 3 & 7, a, a, dest(f["rd_0"])),
                         slot(alu & 7, b, b, dest(f["rd_1"])), f.reserved());
    }
    case OPType::CALCU_IMM: {
      const Fields f(word, UOP_IC::kLayout);
      const uint64_t alu = f["opcode"];
      const std::string imm = immediate(f["imm"]);
      // Both slots read the one immediate. Only the second is told that it is shared, so the value
      // does not keep an idle second slot from showing as "-".
      return fmt::format("{} {}; {}", name, slot(alu >> 3 & 7, imm, source(f["rs1_0"]), dest(f["rd1"])),
                         slot(alu & 7, imm, source(f["rs2_0"]), dest(f["rd2"]), true));
    }
    case OPType::CALCU_REG:
    case OPType::VSET:
    case OPType::SPIKE_GEN: {
      const Fields f(word, UOP_RC::kLayout);
      const uint64_t alu = f["opcode"];
      return fmt::format("{} {}; {}{}", name,
                         slot(alu >> 3 & 7, source(f["rs1_0"]), source(f["rs1_1"]), dest(f["rd1"])),
                         slot(alu & 7, source(f["rs2_0"]), source(f["rs2_1"]), dest(f["rd2"])), f.reserved());
    }
  }
  // Type codes without a case above leave the switch and end here; the word is padded to 16
  // digits.
  return fmt::format("type {} {:016X}", type, word);
}

}  // namespace vexakit::zk2
