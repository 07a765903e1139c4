// What every zk2 program generator and driver shares: the program element (an instruction
// word or a statement), the program as a list of them, the program result, the pieces the
// fixed program frames are made of, and the check that a program fits an NPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/zk2_isa.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

// One word of a core's instruction memory: an instruction word or a statement. The fixed
// programs make a new object for every position, so changing one element of a program
// changes no other.
using ProgramElement =
    std::variant<std::shared_ptr<UOP_RW>, std::shared_ptr<UOP_ASSIGN_I>,
                 std::shared_ptr<UOP_ASSIGN_R>, std::shared_ptr<UOP_RC>,
                 std::shared_ptr<UOP_IC>, UOPzk2Ptr>;
// Element n is word n.
using Program = std::vector<ProgramElement>;

// The 64 characters '0' and '1' of an element, most significant bit first.
std::string bin_value_for_uop(const ProgramElement& element);
// The element's 64-bit word, bit 63 first in its text: what an image holds.
uint64_t word_value(const ProgramElement& element);
// The statement an element holds, or null for an instruction word.
const UOPzk2Ptr* statement_of(const ProgramElement& element);

// (uop_result, syn_calcu_len, neu_calcu_len) of the neuron program generators.
struct ProgramResult {
  Program uop_result;
  int64_t syn_calcu_len = 0;
  int64_t neu_calcu_len = 0;
};

// Words of an NPU's instruction memory; a longer program cannot be loaded.
inline constexpr size_t kNpuProgramWords = chip_sheet::kZk2.program_words;

// ValueError when a program of `words` words does not fit an NPU's instruction memory.
// The image writers call it before writing, so that no program is ever cut short.
void check_program_fits(size_t words);
inline void check_program_fits(const Program& program) { check_program_fits(program.size()); }

// --- pieces of the fixed programs -------------------------------------------------------

// A transfer word, or with OPType::NOP a filler NOP: the type and 60 zero bits.
ProgramElement rw_word(OPType type);
void append_rw(Program& program, OPType type);
// n filler NOPs.
void append_nops(Program& program, size_t n);
// Filler NOPs up to `boundary` words; nothing when the program is that long already.
void pad_to(Program& program, size_t boundary);
void append_statements(Program& program, const std::vector<UOPzk2Ptr>& statements);

// One ALU slot of a register-calculation word: dest = op(source0, source1).
struct RcSlot {
  ALU_OPType op;
  RS_OPType kind0;
  RegPtr source0;
  RS_OPType kind1;
  RegPtr source1;
  RD_OPType dest_kind;
  RegPtr dest;
};
// The slot of a VSET word that copies `source`, read as both operands, into general
// register `dest`.
RcSlot copy_slot(RS_OPType kind, const RegPtr& source, const RegPtr& dest);
// A register-calculation word of `type` with slot 1 and, when given, slot 2 filled; an
// idle slot 2 keeps the word's defaults.
std::shared_ptr<UOP_RC> rc_word(OPType type, const RcSlot& slot1,
                                const std::optional<RcSlot>& slot2 = std::nullopt);

// The statements of fixed assembler text, assembled over a register file made for this
// text alone, so that "R_<n>" names general register n whatever else is in use.
std::vector<UOPzk2Ptr> assemble_template(std::string_view text);

}  // namespace vexakit::zk2
