// Calls inlined into one flat statement list: each call's operations take the next
// statement numbers, its arguments the values the caller passed.
#include <fmt/format.h>

#include <utility>

#include "vexakit/SNNCompiler/frontend/hlo_program_p.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit::hlo {

namespace {

// What a name in any function comes down to after inlining. Calls leave no statement of their own,
// so these two kinds are enough.
struct Value {
  bool arg = false;
  int64_t index = 0;  // argument number of the entry function, or statement number
};

Json operand_of(const Value& v) {
  return Json{{"type", v.arg ? "arg_index" : "reg_index"}, {"value", v.index}};
}

// Expands calls depth first, so a call's statements come before those that use its results. stack_
// holds the functions open at the moment, the entry function first; work_ counts over the whole
// expansion and is not reset per function.
class Flattener {
 public:
  Flattener(const std::vector<RawFunc>& funcs,
            const std::unordered_map<std::string, size_t>& index, Json& statements)
      : funcs_(funcs), index_(index), statements_(statements) {}

  // Both args and the returned values are in terms of the entry function, so a caller can store
  // the result as its call's values. Example: statement 0 is passed to a callee with two plain
  // operations; they become statements 1 and 2, and returning the second gives {false, 2}.
  std::vector<Value> expand(size_t fi, const std::vector<Value>& args) {
    // The entry function counts as a level, so at most 64 functions are open at once, which also
    // bounds the recursion of expand itself.
    if (stack_.size() >= static_cast<size_t>(kMaxNesting))
      throw ValueError(fmt::format("StableHLO function calls nest deeper than {}", kMaxNesting));
    stack_.push_back(fi);
    const RawFunc& f = funcs_[fi];
    // One slot per operation, filled in order. The reader refuses a name used before its
    // definition, so value_of reaches only slots that are already filled.
    std::vector<std::vector<Value>> values(f.ops.size());
    auto value_of = [&](const Ref& r) { return r.arg ? args[r.index] : values[r.index][r.result]; };
    for (size_t j = 0; j < f.ops.size(); ++j) {
      const RawOp& op = f.ops[j];
      // Calls count too, because functions made of nothing but calls add no statement yet multiply
      // the work: 20 levels that each call the next one twice make 2 + 4 + ... + 2^20 calls, more
      // than the limit of 2^20.
      if (++work_ > kMaxWork)
        throw ValueError(fmt::format("StableHLO program too large: more than {} operations to inline", kMaxWork));
      if (op.kind == RawOp::Kind::Call) {
        auto it = index_.find(op.cmd);
        if (it == index_.end()) throw ValueError("StableHLO function @" + printable(op.cmd) + " is called but not defined");
        // Looks only at functions still open, the current one included. Calling the same function
        // twice in a row is therefore fine and emits its statements twice.
        for (size_t s : stack_)
          if (s == it->second)
            throw ValueError("StableHLO function @" + printable(op.cmd) +
                             " is called recursively; recursive calls cannot be inlined");
        const RawFunc& callee = funcs_[it->second];
        // The callee indexes args without a bounds check, so the counts must agree before expand
        // is entered.
        if (callee.arg_defs.size() != op.operands.size())
          throw ValueError(fmt::format("StableHLO call of @{} passes {} argument(s), but the function takes {}",
                                       printable(op.cmd), op.operands.size(), callee.arg_defs.size()));
        std::vector<Value> passed;
        for (const Ref& r : op.operands) passed.push_back(value_of(r));
        values[j] = expand(it->second, passed);
        // Later operands index these values by the result count in the call's type; a callee
        // returning fewer would be read past its end.
        if (values[j].size() != op.results)
          throw ValueError(fmt::format("StableHLO call of @{} expects {} result(s), but the function returns {}",
                                       printable(op.cmd), op.results, values[j].size()));
        continue;
      }
      if (statements_.size() >= kMaxStatements)
        throw ValueError(fmt::format(
            "StableHLO program too large: more than {} statements once calls are inlined", kMaxStatements));
      // The number is the position in the list, so reg_index n names statements[n].
      auto n = static_cast<int64_t>(statements_.size());
      Json operands = Json::array();
      if (op.kind == RawOp::Kind::Constant) {
        operands.push_back(Json{{"type", "constant"}, {"value", op.constant}});
      } else {
        for (const Ref& r : op.operands) operands.push_back(operand_of(value_of(r)));
      }
      statements_.push_back(
          Json{{"reg_index", n}, {"cmd", op.cmd}, {"operands", std::move(operands)}});
      // One value is enough: Reader::record refuses operations other than calls that have more or
      // fewer results than one.
      values[j] = {Value{false, n}};
    }
    std::vector<Value> results;
    // A function may return its own parameter; the caller then gets back the very value it passed,
    // with no statement in between.
    for (const Ref& r : f.returns) results.push_back(value_of(r));
    stack_.pop_back();
    return results;
  }

 private:
  const std::vector<RawFunc>& funcs_;
  const std::unordered_map<std::string, size_t>& index_;
  Json& statements_;
  std::vector<size_t> stack_;
  size_t work_ = 0;
};

}  // namespace

Json flat_tree(const std::vector<RawFunc>& funcs, const std::unordered_map<std::string, size_t>& index,
               Json module_head) {
  if (funcs.empty()) throw ValueError("StableHLO text holds no function");
  auto main_it = index.find("main");
  size_t main = main_it == index.end() ? 0 : main_it->second;
  const RawFunc& f = funcs[main];
  for (size_t k = 0; k < f.arg_shapes.size(); ++k)
    if (!f.arg_shapes[k].scalar)
      throw NotImplementedError("StableHLO function argument of type " + printable(f.arg_types[k]) +
                                " is not a scalar; only scalar arguments can be compiled");

  Json statements = Json::array();
  std::vector<Value> args;
  // At the top level each argument stands for itself; every arg_index in the tree goes back to one
  // of these.
  for (size_t k = 0; k < f.arg_defs.size(); ++k) args.push_back(Value{true, static_cast<int64_t>(k)});
  std::vector<Value> results = Flattener(funcs, index, statements).expand(main, args);

  Json returns = Json::array();
  for (const Value& v : results) returns.push_back(operand_of(v));
  Json tree = Json::object();
  tree["module_head"] = std::move(module_head);
  tree["func_head"] = Json{{"name", "@" + f.name}, {"arg_defs", f.arg_defs}, {"return_def", f.return_def}};
  tree["func_body"] = Json{
      {"statements", std::move(statements)},
      {"return_statement",
       Json{{"operands", std::move(returns)}, {"return_dtypes", f.return_dtypes}, {"dtype", f.return_type_text}}}};
  return tree;
}

}  // namespace vexakit::hlo
