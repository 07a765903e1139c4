// The assembler entry of the statement base, which needs every statement kind.
#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"

namespace vexakit::zk2 {

const Zk2Assembler& UOPzk2::assembler() {
  // Each kind refuses the others' lines with a parse error, so the order only decides
  // how many kinds a line meets before its own.
  static const Zk2Assembler zk2(
      {
          {"ARITH_STMT",
           [](std::string_view text, RegisterCollection& regs) -> UOPzk2Ptr {
             return std::make_shared<ARITH_STMT>(text, regs);
           }},
          {"TRANSC_STMT",
           [](std::string_view text, RegisterCollection& regs) -> UOPzk2Ptr {
             return std::make_shared<TRANSC_STMT>(text, regs);
           }},
          {"NOP",
           [](std::string_view text, RegisterCollection&) -> UOPzk2Ptr {
             return std::make_shared<NOP>(text);
           }},
      },
      split_zk2_lines, "无法解析 ");
  return zk2;
}

Zk2Assembler::Sequence UOPzk2::create_from_expr(std::string_view expr, RegisterCollectionPtr regs) {
  return assembler().assemble(expr, std::move(regs));
}

}  // namespace vexakit::zk2
