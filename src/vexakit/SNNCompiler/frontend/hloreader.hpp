// Reader of the StableHLO text that JAX prints for one lowered update function.
//
// The result is the program tree the front end works on (ir_intake):
//   module_head  {at_identifier}
//   func_head    {name, arg_defs [{index, dtype, info [{name [..], value}]}],
//                 return_def [{dtype, info}]}
//   func_body    {statements [{reg_index, cmd, operands [{type, value}]}],
//                 return_statement {operands, return_dtypes, dtype}}
// Statements are numbered 0, 1, 2, ... in program order; an operand is
// {"type": "arg_index", "value": argument number}, {"type": "reg_index", "value":
// statement number} or, in a "constant" statement, {"type": "constant", "value": number}.
// Calls of private functions are inlined, so the tree is always one flat function.
//
// Malformed text raises ValueError; well-formed text using an operation or form the
// compilers cannot take raises NotImplementedError ("暂不支持指令 " + the operation).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace vexakit {

class StableHLOParser {
 public:
  static nlohmann::ordered_json parse(std::string_view text);
};

}  // namespace vexakit
