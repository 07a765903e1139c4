// The StableHLO functions as the reader takes them from the text (each operation with its
// operands, calls not yet inlined), and the program tree made of them: the entry function
// with every call inlined, one flat list of statements.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexakit/SNNCompiler/frontend/hlo_text_p.hpp"

namespace vexakit::hlo {

struct Ref {
  bool arg = false;
  size_t index = 0;   // argument position or operation position in its function
  size_t result = 0;  // result number of a multi-result operation (calls)
};

struct RawOp {
  enum class Kind { Plain, Constant, Call } kind = Kind::Plain;
  std::string cmd;  // operation name without dialect, or the callee of a call
  std::vector<Ref> operands;
  Json constant;
  size_t results = 1;
};

struct RawFunc {
  std::string name;
  Json arg_defs = Json::array();
  std::vector<TensorShape> arg_shapes;
  std::vector<std::string> arg_types;
  Json return_def = Json::array();
  std::vector<RawOp> ops;
  std::vector<Ref> returns;
  Json return_dtypes = Json::array();
  std::string return_type_text;
  bool has_return = false;
};

// The program tree (hloreader.hpp) of the function @main, or of the first function where
// none is named so, every call inlined. `index` finds a function of `funcs` by name.
Json flat_tree(const std::vector<RawFunc>& funcs, const std::unordered_map<std::string, size_t>& index,
               Json module_head);

}  // namespace vexakit::hlo
