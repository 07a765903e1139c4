// The neuron-equation compilers' front end: a model's update functions, each lowered by
// JAX to StableHLO text, read and merged into one program whose arguments are unified by
// name, whose statements are numbered through and whose results carry the names of the
// variables they compute. Nothing here knows a chip: the zk2 and zk1 compilers share it.
//
// The program is a tree of nested mappings (see hloreader.hpp for its shape); the views
// func_arg_names and statement_list are computed on first read and kept, so later edits
// of the tree do not reach them, while edits of the kept statements reach every reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexakit {

class RegisterBase;  // the registers of every target derive from it

// Commands the front end names. A statement may carry any other StableHLO operation
// name; which commands compile is the compilers' decision.
inline constexpr std::array<std::string_view, 8> kSupportedOPNames = {
    "negate", "convert", "constant", "add", "subtract", "multiply", "divide", "power"};

// Before compiling an operand is its text ("arg_index: 0"); while compiling the compiler
// base puts registers and double constants there (and the integer 0 of a rewritten
// negation).
using StatementOperand =
    std::variant<std::string, double, std::int64_t, std::shared_ptr<RegisterBase>>;

struct StableHLOStatement {
  std::int64_t reg_index = 0;
  std::string cmd;
  std::vector<StatementOperand> operands;
};
using StableHLOStatementPtr = std::shared_ptr<StableHLOStatement>;

// Argument number -> argument name, in the order of the argument definitions; a number
// met again keeps its first place and takes the later name.
class ArgNames {
 public:
  void set(std::int64_t index, std::string name);
  const std::string& at(std::int64_t index) const;  // KeyError when absent
  const std::vector<std::pair<std::int64_t, std::string>>& items() const { return items_; }
  std::vector<std::string> names() const;
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::int64_t, std::string>> items_;
};

// One update function as the compiler receives it: its name, its parameter names and
// the StableHLO text JAX printed for it (every parameter kept as an argument).
struct LoweredFunc {
  std::string name;
  std::vector<std::string> arg_names;
  std::string stablehlo;
};

class FuncGroup;
struct Func;

// How a program is read and merged. The zk2 and zk1 compilers count arguments; the FPGA
// compiler names them, and reads every input current (I, I_ext, Isyn...) as the one
// argument "I", whose register the input-current compiler fills.
struct MergeOptions {
  bool input_current_as_I = false;  // an argument name beginning with "I" reads as "I"
  bool named_arg_operands = false;  // merged "arg_index" operands keep the argument's name
};
using FuncPtr = std::shared_ptr<Func>;
using FuncGroupPtr = std::shared_ptr<FuncGroup>;

// One entry of a model's function dictionary: a lowered function, or the equations of a
// joint-equation group, each already a Func with its own arguments and result name.
using FuncEntry = std::variant<LoweredFunc, std::vector<FuncPtr>>;
using FuncDict = std::vector<std::pair<std::string, FuncEntry>>;

struct Func {
  std::vector<std::string> args;
  LoweredFunc body;
  std::string returns;

  // One Func per plain entry (arguments as its program names them, result name the
  // entry's key) and one per equation of a group entry, in dictionary order.
  static FuncGroupPtr load(const FuncDict& func, const MergeOptions& options = {});
};

class FuncGroup {
 public:
  std::vector<FuncPtr> items;

  // Names over all functions, each once, at the place of its first occurrence.
  std::vector<std::string> args() const;
  std::vector<std::string> returns() const;
};

class StableHLOProgram {
 public:
  using Json = nlohmann::ordered_json;
  using Ptr = std::shared_ptr<StableHLOProgram>;

  Json tree = Json::object();  // module_head, func_head, func_body
  FuncGroupPtr func_group;     // set by load only
  std::vector<std::string> raw_program;

  static Ptr from_tree(Json tree);
  // Parse `text` and name every argument that the text leaves unnamed by the name at
  // its position in `names` (as far as both reach).
  static Ptr from_text(std::string_view text, const std::vector<std::string>& names);
  // from_text with the function's own names, after checking that the lowered program
  // has exactly one argument per parameter.
  static Ptr load_one_func(const LoweredFunc& func, const MergeOptions& options = {});
  // The merged program of a model's function dictionary.
  static Ptr load(const FuncDict& func, const MergeOptions& options = {});
  static Ptr merge(FuncGroupPtr group, const MergeOptions& options = {});

  const ArgNames& func_arg_names();
  const std::vector<StableHLOStatementPtr>& statement_list();
  std::vector<std::string> return_list() const;

 private:
  std::optional<ArgNames> arg_names_;
  std::optional<std::vector<StableHLOStatementPtr>> statements_;
};

// "type: value", the text form of one operand entry of the tree.
std::string operand_text(const nlohmann::ordered_json& operand);
// str() of a tree value as Python prints it ("1.0", "V", "{'index': 0, ...}").
std::string py_text(const nlohmann::ordered_json& value);

}  // namespace vexakit
