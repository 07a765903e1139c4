/*
 * Turns StableHLO text into the program tree. A Reader walks the text from front to back, collects
 * its functions and hands them to flat_tree, which inlines the calls. Each function has its own
 * table of value names, filled by its parameters and then by each recorded operation, so operands
 * become positions as they are read and a name has to be defined before it is used. A call keeps
 * only the callee's name, which is looked up after the whole text is read, so a function may call
 * one defined further down.
 */
#include "vexakit/SNNCompiler/frontend/hloreader.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/frontend/hlo_program_p.hpp"
#include "vexakit/SNNCompiler/frontend/hlo_text_p.hpp"
#include "vexakit/support/errors.hpp"

// A module is read in two passes: every function as written (hlo_program_p.hpp's RawFunc,
// its values named by position), then the entry function with its calls inlined
// (hlo_inline.cpp). An operation comes in one of two syntaxes, the generic one
// ("stablehlo.add"(%0, %1) : (...) -> ...) and the pretty one (stablehlo.add %0, %1 : ...);
// both read their operands the one way (`operands`) and end in the one record (`record`).

namespace vexakit {
namespace {

using namespace hlo;

// ref points at the first result the name covers, and name#k means the k-th after it, with k below
// count.
struct Binding {
  Ref ref;
  size_t count = 1;  // results reachable through this name (`%0:2`)
};

// An operation as either syntax reads it: a statement, a call or the function's return.
struct ReadOp {
  // For a return, op.operands carries the returned values until record moves them into
  // RawFunc::returns.
  RawOp op;
  bool is_return = false;
  std::vector<std::string> return_types;
  std::string return_type_text;
};

// Serves for one text, which it views and does not copy, so the text must outlive it. func_index_
// gives each function's position in funcs_, so the two must grow together.
class Reader : public Scanner {
 public:
  using Scanner::Scanner;

  Json parse_module();

 private:
  using Names = std::unordered_map<std::string, Binding>;

  std::vector<RawFunc> funcs_;
  std::unordered_map<std::string, size_t> func_index_;

  void parse_function();
  void parse_op(RawFunc& f, Names& names);
  ReadOp generic_op(const Names& names);
  ReadOp pretty_op(const Names& names);
  // defs pairs each result name with the number of results it covers; declared is the sum of those
  // numbers.
  void record(RawFunc& f, Names& names, std::vector<std::pair<std::string, size_t>> defs, size_t declared,
              ReadOp read);
  Ref use(const Names& names);
  std::vector<Ref> operands(const Names& names, const std::string* own_syntax = nullptr);
};

Json Reader::parse_module() {
  skip_top_level_extras();
  Json module_head = Json::object();
  bool wrapped = accept_word("module");
  if (wrapped) {
    if (peek() == '@') module_head["at_identifier"] = "@" + symbol();
    if (accept_word("attributes")) {
      if (peek() != '{') fail("'{' after 'attributes'");
      group();
    }
    expect("{");
  }
  for (;;) {
    skip_space();
    // Without a module wrapper the functions run to the end of the text; with one, only its
    // closing brace ends the loop, and running out of text first is an error.
    if (wrapped ? accept("}") : at_end()) break;
    if (at_end()) fail("'}' closing the module");
    // One of these two starts is certain here, so the call consumes something and the loop moves
    // on.
    if (peek() == '#' || peek_lit("{-#")) {
      skip_top_level_extras();
      continue;
    }
    parse_function();
  }
  if (wrapped) skip_loc();
  skip_top_level_extras();
  if (!at_end()) fail("the end of the text");
  return flat_tree(funcs_, func_index_, std::move(module_head));
}

void Reader::parse_function() {
  if (!accept_word("func.func") && !accept_word("func")) fail("'func.func'");
  if (!accept_word("public") && !accept_word("private")) accept_word("nested");
  skip_space();
  RawFunc f;
  f.name = symbol();
  if (func_index_.count(f.name)) throw ValueError("StableHLO function @" + printable(f.name) + " is defined twice");
  Names names;

  expect("(");
  if (!accept(")")) {
    do {
      expect("%");
      std::string name = ssa_name();
      if (names.count(name)) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      expect(":");
      Type t = parse_type();
      Json info = peek() == '{' ? attr_entries() : Json::array();
      skip_loc();
      // The position serves as the index in the tree and as Ref::index, so arg_defs, arg_shapes
      // and arg_types must each get one entry per parameter.
      size_t k = f.arg_shapes.size();
      TensorShape shape = tensor_shape(t.text);
      f.arg_defs.push_back(
          Json{{"index", static_cast<int64_t>(k)}, {"dtype", shape.element}, {"info", std::move(info)}});
      f.arg_shapes.push_back(shape);
      f.arg_types.push_back(t.text);
      names[name] = Binding{Ref{true, k, 0}, 1};
    } while (accept(","));
    expect(")");
  }
  if (accept("->")) {
    auto result = [&] {
      Type t = parse_type();
      Json info = peek() == '{' ? attr_entries() : Json::array();
      f.return_def.push_back(Json{{"dtype", tensor_shape(t.text).element}, {"info", std::move(info)}});
    };
    if (accept("(")) {
      if (!accept(")")) {
        do {
          result();
          skip_loc();
        } while (accept(","));
        expect(")");
      }
    } else {
      // Without parentheses no attributes are read after the type, because a '{' here already
      // opens the function body.
      Type t = parse_type();
      f.return_def.push_back(Json{{"dtype", tensor_shape(t.text).element}, {"info", Json::array()}});
    }
  }
  if (accept_word("attributes")) {
    if (peek() != '{') fail("'{' after 'attributes'");
    group();
  }
  expect("{");
  for (;;) {
    if (accept("}")) break;
    if (at_end()) fail("'}' closing the function");
    // Tested after the closing brace, so a return may be the last statement but nothing can follow
    // it; returns is thus set only once.
    if (f.has_return) fail("'}' (no statement may follow return)");
    if (peek() == '^')
      throw NotImplementedError("StableHLO function @" + printable(f.name) +
                                " has more than one block; only single-block functions can be read");
    parse_op(f, names);
  }
  if (!f.has_return) throw ValueError("StableHLO function @" + printable(f.name) + " has no return");
  skip_loc();
  // The size before push_back is the position the function is about to take; with the two lines
  // swapped the index would be one too high.
  func_index_[f.name] = funcs_.size();
  funcs_.push_back(std::move(f));
}

void Reader::parse_op(RawFunc& f, Names& names) {
  // Result names: %a, %b = ... or %a:2 = ...
  std::vector<std::pair<std::string, size_t>> defs;
  // For "%a:2, %b = ..." defs holds (a, 2) and (b, 1), and declared ends at 3, which record
  // compares with the operation's own result count.
  size_t declared = 0;
  if (peek() == '%') {
    do {
      expect("%");
      std::string name = ssa_name();
      size_t count = 1;
      if (pos_ < s_.size() && s_[pos_] == ':') {
        ++pos_;
        count = small_integer();
      }
      if (names.count(name)) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      // names does not hold this operation's results yet, so a name repeated within the list needs
      // a check of its own.
      for (const auto& d : defs)
        if (d.first == name) throw ValueError("StableHLO value %" + printable(name) + " is defined twice");
      defs.emplace_back(std::move(name), count);
      declared += count;
    } while (accept(","));
    expect("=");
  }
  // Operands are looked up while the operation is read, and record adds the result names only
  // afterwards, so an operation cannot take its own result as an operand.
  ReadOp read = peek() == '"' ? generic_op(names) : pretty_op(names);
  skip_loc();
  record(f, names, std::move(defs), declared, std::move(read));
}

// "dialect.op"(operands) <{properties}> {attributes} : (types) -> types
ReadOp Reader::generic_op(const Names& names) {
  ReadOp read;
  RawOp& op = read.op;
  std::string name = string_literal();
  expect("(");
  std::vector<Ref> used = operands(names);
  expect(")");
  // In the generic syntax a '[' here opens a list of successor blocks and a '(' a list of regions;
  // RawOp can hold neither.
  if (peek() == '[' || peek() == '(') unsupported(name);
  // Properties and attributes share one list, so callee and value are found in either place. If a
  // key stands in both, the property wins, as it comes first.
  Json attrs = Json::array();
  if (accept("<")) {
    if (peek() != '{') fail("'<{'");
    for (auto& e : attr_entries()) attrs.push_back(std::move(e));
    expect(">");
  }
  // Regions may also stand after the properties, so the test is repeated here.
  if (peek() == '(') unsupported(name);
  if (peek() == '{')
    for (auto& e : attr_entries()) attrs.push_back(std::move(e));
  expect(":");
  Type t = parse_type();
  if (!t.function) fail("a function type '(...) -> ...'");
  // The return branch below takes its types from t.inputs and relies on there being one per
  // operand.
  if (t.inputs.size() != used.size())
    throw ValueError(fmt::format("StableHLO operation {} has {} operand(s), but its type lists {}",
                                 printable(name), used.size(), t.inputs.size()));
  if (name == "func.return") {
    read.is_return = true;
    op.operands = std::move(used);
    read.return_types = t.inputs;
    for (size_t k = 0; k < t.inputs.size(); ++k)
      read.return_type_text += (k ? ", " : "") + t.inputs[k];
  } else if (name == "func.call") {
    const Json* callee = find_entry(attrs, "callee");
    if (!callee) fail("the callee attribute of func.call");
    std::string target = callee->at("value").get<std::string>();
    if (target.empty() || target[0] != '@') throw ValueError("StableHLO call target cannot be read: " + printable(target));
    // attr_value leaves a target such as @f as raw text. Reading it as a symbol also handles a
    // quoted name, and the at_end test refuses a nested reference: @a::@b would leave "::@b"
    // unread.
    Scanner sym(target);
    op.kind = RawOp::Kind::Call;
    op.cmd = sym.symbol();
    if (!sym.at_end()) throw ValueError("StableHLO call target cannot be read: " + printable(target));
    op.operands = std::move(used);
    op.results = t.results.size();
  } else if (name == "stablehlo.constant") {
    const Json* value = find_entry(attrs, "value");
    if (!value) fail("the value attribute of stablehlo.constant");
    if (!used.empty()) throw ValueError("a StableHLO constant takes no operands");
    // The Scanner only views the string, so it must be the one inside attrs. get<std::string>()
    // would give a temporary that is gone before the next statement reads it.
    Scanner sub(value->at("value").get_ref<const std::string&>());
    op.kind = RawOp::Kind::Constant;
    op.cmd = "constant";
    op.constant = sub.parse_typed_dense();
    op.results = t.results.size();
  } else if (name.rfind("stablehlo.", 0) == 0) {
    // 10 is the length of "stablehlo.", so stablehlo.add is recorded as add.
    op.cmd = name.substr(10);
    op.operands = std::move(used);
    op.results = t.results.size();
  } else {
    unsupported(name);
  }
  return read;
}

// return %a, %b : types; call @f(%a) : (...) -> ...; stablehlo.op %a, %b {attrs} : types
ReadOp Reader::pretty_op(const Names& names) {
  ReadOp read;
  RawOp& op = read.op;
  // '.' is a name character, so this takes a dotted name such as stablehlo.add in one piece.
  std::string name = bare_id();
  if (name == "return" || name == "func.return") {
    read.is_return = true;
    op.operands = operands(names);
    // A return without values has no ':' and no types either, so nothing more is read for it.
    if (!op.operands.empty()) {
      expect(":");
      size_t type_start = (skip_space(), pos_);
      read.return_types = parse_type_list();
      read.return_type_text = std::string(trim(s_.substr(type_start, pos_ - type_start)));
      if (read.return_types.size() != op.operands.size())
        throw ValueError(fmt::format("StableHLO return has {} value(s) but {} type(s)",
                                     op.operands.size(), read.return_types.size()));
    }
  } else if (name == "call" || name == "func.call") {
    op.kind = RawOp::Kind::Call;
    skip_space();
    op.cmd = symbol();
    expect("(");
    op.operands = operands(names);
    expect(")");
    // Attributes in the pretty syntax are passed over and not kept, here and in the branches
    // below.
    if (peek() == '{') group();
    expect(":");
    Type t = parse_type();
    if (!t.function) fail("a function type '(...) -> ...'");
    if (t.inputs.size() != op.operands.size())
      throw ValueError(fmt::format("StableHLO call of @{} passes {} argument(s), but its type lists {}",
                                   printable(op.cmd), op.operands.size(), t.inputs.size()));
    op.results = t.results.size();
  } else if (name.rfind("stablehlo.", 0) == 0) {
    op.cmd = name.substr(10);
    if (op.cmd == "constant") {
      op.kind = RawOp::Kind::Constant;
      if (peek() == '{') group();
      op.constant = dense_literal();
    } else {
      // Operations with their own syntax show it at once or after a comma; anything else
      // out of place is a plain error.
      char next = peek();
      if (next != '%' && next != '{' && next != ':') unsupported(op.cmd);
      op.operands = operands(names, &op.cmd);
      if (peek() == '{') group();
      expect(":");
      // Read only to move past it. The list may hold one type for operands and result together, as
      // in "stablehlo.add %0, %1 : tensor<f32>", so its length does not give the result count,
      // which is set to 1 below.
      parse_type_list();
    }
    op.results = 1;
  } else {
    unsupported(name);
  }
  return read;
}

void Reader::record(RawFunc& f, Names& names, std::vector<std::pair<std::string, size_t>> defs, size_t declared,
                    ReadOp read) {
  RawOp& op = read.op;
  if (read.is_return) {
    if (!defs.empty()) throw ValueError("StableHLO return cannot name results");
    f.has_return = true;
    f.returns = std::move(op.operands);
    for (const auto& t : read.return_types) f.return_dtypes.push_back(tensor_shape(t).element);
    f.return_type_text = std::move(read.return_type_text);
    return;
  }
  // Flattener gives each statement a single value, so only calls may have another number of
  // results. An operation with no name passes here and is refused by the count check that follows.
  if (op.kind != RawOp::Kind::Call && (op.results != 1 || declared > 1)) unsupported(op.cmd);
  if (declared != op.results)
    throw ValueError(fmt::format("StableHLO operation {} has {} result(s), but {} are named",
                                 printable(op.cmd), op.results, declared));
  size_t index = f.ops.size(), first = 0;
  // first is where each name's results begin. For a call with three results named "%a:2, %b", a
  // starts at 0 with count 2 and b at 2 with count 1.
  for (auto& [name, count] : defs) {
    names[name] = Binding{Ref{false, index, first}, count};
    first += count;
  }
  f.ops.push_back(std::move(op));
}

Ref Reader::use(const Names& names) {
  expect("%");
  std::string name = ssa_name();
  size_t result = 0;
  // The '#' counts only directly after the name, without a space.
  bool numbered = pos_ < s_.size() && s_[pos_] == '#';
  if (numbered) {
    ++pos_;
    result = small_integer();
  }
  auto it = names.find(name);
  if (it == names.end())
    throw ValueError("StableHLO value %" + printable(name) + " is used before it is defined");
  // Compared with the count of this name, not of the whole operation: given "%a:2, %b", the use
  // %a#2 is refused and does not reach b's result.
  if (result >= it->second.count)
    throw ValueError(fmt::format("StableHLO value %{}#{} does not exist: %{} has {} result(s)",
                                 printable(name), result, printable(name), it->second.count));
  // Works on a copy, so the binding keeps its first result: with "%a:2, %b", %a#1 becomes result 1
  // and a plain %b result 2.
  Ref r = it->second.ref;
  r.result += result;
  return r;
}

// Values %a, %b#1, ... separated by commas; none where no '%' follows. A comma followed by
// anything but a value is the start of an operation's own syntax (compare GT,
// broadcast_in_dim %0, dims = ...) where `own_syntax` names the operation, which is then
// refused as not supported; elsewhere it is malformed text.
std::vector<Ref> Reader::operands(const Names& names, const std::string* own_syntax) {
  std::vector<Ref> refs;
  if (peek() != '%') return refs;
  for (;;) {
    refs.push_back(use(names));
    if (!accept(",")) break;
    // Tested with the comma already consumed. Where own_syntax is null, the next round calls use,
    // which fails at the missing '%'.
    if (own_syntax && peek() != '%') unsupported(*own_syntax);
  }
  return refs;
}


}  // namespace

nlohmann::ordered_json StableHLOParser::parse(std::string_view text) {
  // The Reader lives only for this expression. The tree it returns owns its strings, so the caller
  // may drop text afterwards.
  return Reader(text).parse_module();
}

}  // namespace vexakit
