// The assembler entry of the statement base, which needs every statement kind.
#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1_stmt.hpp"

namespace vexakit::zk1 {

namespace {

template <class Kind>
Zk1Assembler::Kind kind(std::string name) {
  return {std::move(name), [](std::string_view text, RegisterCollection& regs) -> UOPzk1Ptr {
            return std::make_shared<Kind>(text, regs);
          }};
}

}  // namespace

const Zk1Assembler& UOPzk1::assembler() {
  // Each kind refuses the others' texts with a parse error or a mismatch, so the order
  // only decides how many kinds a text meets before its own.
  static const Zk1Assembler zk1(
      {
          kind<ASSIGN_STMT>("ASSIGN_STMT"),
          kind<MATH_STMT>("MATH_STMT"),
          kind<BRANCH_STMT>("BRANCH_STMT"),
          kind<MEMXFER_STMT>("MEMXFER_STMT"),
          {"NOP", [](std::string_view text, RegisterCollection&) -> UOPzk1Ptr { return std::make_shared<NOP>(text); }},
      },
      split_zk1_pieces, "无法解析 ");
  return zk1;
}

Zk1Assembler::Sequence UOPzk1::create_from_expr(std::string_view expr, RegisterCollectionPtr regs) {
  return assembler().assemble(expr, std::move(regs));
}

}  // namespace vexakit::zk1
