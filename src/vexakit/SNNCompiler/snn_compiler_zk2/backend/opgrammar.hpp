// The two operand elements of the zk2 statement grammars: a number and a register name.
#pragma once

#include "vexakit/SNNCompiler/snn_compiler_zk2/common/zk2_regfile.hpp"
#include "vexakit/support/grammar.hpp"

namespace vexakit::zk2 {

class UOPParser {
 public:
  // An unsigned numeral: digits give a PyInt, a point or an exponent a double. The sign
  // belongs to the statement grammar.
  static grammar::Parser get_constant_parser();
  // "R" and a number, or "R_" and a number, name or alias: yields the very register of
  // `regs` (which must outlive the parser). A number `regs` does not hold is the
  // statement's parse error; a name it does not hold is the collection's key error.
  static grammar::Parser get_register_parser(RegisterCollection& regs);
};

}  // namespace vexakit::zk2
