/*
 * Supplies the building blocks of the program generators and the step from a program element to
 * its 64-bit number. Generators append words and statements to a Program, whose size doubles as
 * the position of the next word, which is what pad_to relies on. Encoding dispatches on the kind
 * of element held and folds its bit text into an integer.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

#include <fmt/format.h>

#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::zk2 {

// Every alternative of the variant must offer this method, or the visit does not compile. The
// pointer is dereferenced unchecked, so an element must not be null.
std::string bin_value_for_uop(const ProgramElement& element) {
  return std::visit([](const auto& e) { return e->bin_value_for_uop(); }, element);
}

uint64_t word_value(const ProgramElement& element) {
  // Each kind composes its word as checked bit text, the one definition of its layout;
  // the text is folded here, so the image writers only ever see the number.
  return bits_to_u64(bin_value_for_uop(element));
}

// The result points into the element itself, so it is valid only while that element stays in
// place; growing the program's vector can invalidate it.
const UOPzk2Ptr* statement_of(const ProgramElement& element) {
  return std::get_if<UOPzk2Ptr>(&element);
}

void check_program_fits(size_t words) {
  // A program of exactly the limit passes.
  if (words > kNpuProgramWords)
    throw ValueError(fmt::format(
        "program of {} words does not fit the {}-word instruction memory of an NPU", words,
        kNpuProgramWords));
}

ProgramElement rw_word(OPType type) {
  auto word = std::make_shared<UOP_RW>();
  word->op_type = type;
  return word;
}

void append_rw(Program& program, OPType type) { program.push_back(rw_word(type)); }

void append_nops(Program& program, size_t n) {
  program.reserve(program.size() + n);
  for (size_t i = 0; i < n; ++i) append_rw(program, OPType::NOP);
}

// The comparison also keeps the unsigned subtraction from wrapping. From 269 words to a boundary
// of 385 it adds 116 NOPs.
void pad_to(Program& program, size_t boundary) {
  if (program.size() < boundary) append_nops(program, boundary - program.size());
}

// Copies pointers, not statements, so appending one list twice would make two positions share
// objects.
void append_statements(Program& program, const std::vector<UOPzk2Ptr>& statements) {
  program.insert(program.end(), statements.begin(), statements.end());
}

RcSlot copy_slot(RS_OPType kind, const RegPtr& source, const RegPtr& dest) {
  return {ALU_OPType::ENABLE_OP, kind, source, kind, source, RD_OPType::NCU_ER_RD_P, dest};
}

std::shared_ptr<UOP_RC> rc_word(OPType type, const RcSlot& slot1, const std::optional<RcSlot>& slot2) {
  auto w = std::make_shared<UOP_RC>();
  w->op_type = type;
  w->alu1_op = slot1.op;
  w->rs1_op_0 = slot1.kind0;
  w->rs1_reg_0 = slot1.source0;
  w->rs1_op_1 = slot1.kind1;
  w->rs1_reg_1 = slot1.source1;
  w->rd1_op = slot1.dest_kind;
  w->rd1_reg = slot1.dest;
  if (slot2) {
    w->alu2_op = slot2->op;
    w->rs2_op_0 = slot2->kind0;
    w->rs2_reg_0 = slot2->source0;
    w->rs2_op_1 = slot2->kind1;
    w->rs2_reg_1 = slot2->source1;
    w->rd2_op = slot2->dest_kind;
    w->rd2_reg = slot2->dest;
  }
  return w;
}

// The new register file on each call keeps one text's registers apart from another's.
std::vector<UOPzk2Ptr> assemble_template(std::string_view text) {
  return UOPzk2::create_from_expr(text, std::make_shared<RegisterCollection>()).collect();
}

}  // namespace vexakit::zk2
