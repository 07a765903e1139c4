#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vexakit/SNNCompiler/frontend/hloreader.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kArgInfo = "arg_info";

// The text form Python gives a value held inside a container (strings quoted).
std::string py_repr_text(const Json& v) {
  return v.is_string() ? py_quote(v.get_ref<const std::string&>()) : py_text(v);
}

// A member of a mapping node, nullptr when the node has no such member. Reading through a
// node that is not a mapping is the caller's type error, as it would be in Python.
const Json* member(const Json& node, std::string_view key) {
  if (!node.is_object())
    throw TypeError(fmt::format("cannot read {} from a program tree node that is not a mapping: {}", key, py_text(node)));
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

Json* member(Json& node, std::string_view key) {
  return const_cast<Json*>(member(static_cast<const Json&>(node), key));
}

// The list under a path of mapping keys; an absent member anywhere reads as empty.
const Json& list_at(const Json& root, std::initializer_list<std::string_view> path) {
  static const Json empty = Json::array();
  const Json* node = &root;
  std::string_view last;
  for (std::string_view key : path) {
    node = member(*node, key);
    if (!node) return empty;
    last = key;
  }
  if (!node->is_array())
    throw TypeError(fmt::format("the program tree's {} is not a list: {}", last, py_text(*node)));
  return *node;
}

Json& list_at(Json& root, std::initializer_list<std::string_view> path) {
  return const_cast<Json&>(list_at(static_cast<const Json&>(root), path));
}

std::int64_t integer_of(const Json& v, std::string_view what) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return v.get<std::int64_t>();
  throw TypeError(fmt::format("{} is not an integer: {}", what, py_text(v)));
}

bool name_is(const Json& name, std::initializer_list<std::string_view> parts) {
  if (!name.is_array() || name.size() != parts.size()) return false;
  size_t k = 0;
  for (std::string_view p : parts) {
    const Json& item = name[k++];
    if (!item.is_string() || item.get_ref<const std::string&>() != p) return false;
  }
  return true;
}

bool name_contains(const Json& name, std::string_view part) {
  if (name.is_string()) return name.get_ref<const std::string&>().find(part) != std::string::npos;
  if (!name.is_array()) return false;
  return std::any_of(name.begin(), name.end(), [&](const Json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == part;
  });
}

// The entry of an argument definition's info whose name is exactly ["jax", "arg_info"].
const Json* jax_arg_info(const Json& def) {
  for (const Json& entry : list_at(def, {"info"})) {
    if (!entry.is_object()) continue;
    const Json* name = member(entry, "name");
    if (name && name_is(*name, {"jax", kArgInfo})) return &entry;
  }
  return nullptr;
}

std::string text_of(const Json* v) {
  if (!v) return "{}";  // an absent member reads as an empty mapping
  return v->is_string() ? v->get<std::string>() : py_text(*v);
}

std::string trim_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

// A merged function must give exactly one value, computed by one of its own statements
// (numbered 0 .. count-1 in its own program): a result that is an argument or anything
// else cannot be bound to a statement of the merged program.
std::int64_t own_result(const Func& fn, const Json& operands, std::int64_t count) {
  if (operands.size() != 1)
    throw ValueError(fmt::format("function {} returns {} values; merged, each function returns 1",
                                 fn.returns, operands.size()));
  const Json& op = operands[0];
  const Json* type = op.is_object() ? member(op, "type") : nullptr;
  const Json* value = type ? member(op, "value") : nullptr;
  bool own = type && value && type->is_string() && *type == "reg_index" &&
             value->is_number_integer() && integer_of(*value, "reg_index") >= 0 &&
             integer_of(*value, "reg_index") < count;
  if (!own)
    throw ValueError(fmt::format(
        "function {}: its result {} is no value its own statements compute (it returns "
        "an argument or a constant directly), so no statement of the merged program holds it",
        fn.returns, op.is_object() ? operand_text(op) : py_text(op)));
  return integer_of(*value, "reg_index");
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string py_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return py_repr(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t k = 0; k < v.size(); ++k) out += (k ? ", " : "") + py_repr_text(v[k]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : ", ") + py_quote(it.key()) + ": " + py_repr_text(it.value());
        first = false;
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

std::string operand_text(const Json& operand) {
  if (!operand.is_object())
    throw TypeError("an operand must be a mapping: " + py_text(operand));
  return text_of(member(operand, "type")) + ": " + text_of(member(operand, "value"));
}

void ArgNames::set(std::int64_t index, std::string name) {
  for (auto& item : items_)
    if (item.first == index) {
      item.second = std::move(name);
      return;
    }
  items_.emplace_back(index, std::move(name));
}

const std::string& ArgNames::at(std::int64_t index) const {
  for (const auto& item : items_)
    if (item.first == index) return item.second;
  throw KeyError(std::to_string(index));
}

std::vector<std::string> ArgNames::names() const {
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(item.second);
  return out;
}

std::vector<std::string> FuncGroup::args() const {
  std::vector<std::string> out;
  for (const FuncPtr& f : items)
    for (const std::string& a : f->args)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::vector<std::string> FuncGroup::returns() const {
  std::vector<std::string> out;
  for (const FuncPtr& f : items)
    if (std::find(out.begin(), out.end(), f->returns) == out.end()) out.push_back(f->returns);
  return out;
}

FuncGroupPtr Func::load(const FuncDict& func, const MergeOptions& options) {
  auto group = std::make_shared<FuncGroup>();
  for (const auto& [return_name, entry] : func) {
    if (const auto* eqs = std::get_if<std::vector<FuncPtr>>(&entry)) {
      group->items.insert(group->items.end(), eqs->begin(), eqs->end());
    } else {
      const auto& lowered = std::get<LoweredFunc>(entry);
      auto program = StableHLOProgram::load_one_func(lowered, options);
      group->items.push_back(std::make_shared<Func>(
          Func{program->func_arg_names().names(), lowered, return_name}));
    }
  }
  return group;
}

// ---------------------------------------------------------------------------------------

StableHLOProgram::Ptr StableHLOProgram::from_tree(Json tree) {
  if (!tree.is_object()) throw TypeError("the program tree must be a mapping: " + py_text(tree));
  auto p = std::make_shared<StableHLOProgram>();
  p->tree = std::move(tree);
  return p;
}

namespace {

// The tree of one function, its return type dropped and every argument that the text
// leaves unnamed named by the name at its position (as far as both lists reach).
StableHLOProgram::Ptr named_program(Json tree, const std::vector<std::string>& names) {
  auto p = StableHLOProgram::from_tree(std::move(tree));
  p->tree["func_body"]["return_statement"].erase("dtype");
  Json& defs = list_at(p->tree, {"func_head", "arg_defs"});
  for (size_t i = 0; i < defs.size() && i < names.size(); ++i) {
    if (jax_arg_info(defs[i])) continue;
    defs[i]["info"].push_back(Json{{"name", Json::array({"jax", kArgInfo})},
                                   {"value", trim_blanks(names[i])}});
  }
  return p;
}

// Every argument whose name begins with "I" becomes "I". Two such arguments of one
// function would then read one register, so they are refused.
void name_input_current(StableHLOProgram& program, const std::string& func_name) {
  std::string first;
  for (Json& def : list_at(program.tree, {"func_head", "arg_defs"})) {
    const Json* entry = jax_arg_info(def);
    if (!entry) continue;
    Json* value = const_cast<Json*>(member(*entry, "value"));
    if (!value || !value->is_string() || !value->get_ref<const std::string&>().starts_with("I"))
      continue;
    std::string name = value->get<std::string>();
    if (!first.empty())
      throw ValueError(fmt::format("function {}: its arguments {} and {} both begin with I, so both would read the input-current register I",
                                   func_name, first, name));
    first = name;
    *value = "I";
  }
}

}  // namespace

StableHLOProgram::Ptr StableHLOProgram::from_text(std::string_view text,
                                                  const std::vector<std::string>& names) {
  return named_program(StableHLOParser::parse(text), names);
}

StableHLOProgram::Ptr StableHLOProgram::load_one_func(const LoweredFunc& func,
                                                      const MergeOptions& options) {
  Json tree = StableHLOParser::parse(func.stablehlo);
  size_t defs = list_at(tree, {"func_head", "arg_defs"}).size();
  if (defs != func.arg_names.size())
    throw ValueError(fmt::format(
        "function {} has {} arguments ({}), but the program JAX lowered it to has {}", func.name,
        func.arg_names.size(), join(func.arg_names, ", "), defs));
  auto program = named_program(std::move(tree), func.arg_names);
  if (options.input_current_as_I) name_input_current(*program, func.name);
  return program;
}

StableHLOProgram::Ptr StableHLOProgram::load(const FuncDict& func, const MergeOptions& options) {
  return merge(Func::load(func, options), options);
}

StableHLOProgram::Ptr StableHLOProgram::merge(FuncGroupPtr group, const MergeOptions& options) {
  if (!group || group->items.empty()) throw ValueError("the function mapping is empty: there is no function to merge");
  auto result = std::make_shared<StableHLOProgram>();
  result->func_group = group;

  Json module_head = Json::object();
  Json arg_defs = Json::array();
  Json statements = Json::array();
  Json return_statement = Json::object();
  std::unordered_set<std::string> known_args;
  std::int64_t reg_index_base = 0;

  for (const FuncPtr& fn : group->items) {
    if (!fn) throw TypeError("the function group holds an empty Func");
    Ptr own = load_one_func(fn->body, options);
    if (const Json* head = member(own->tree, "module_head"); head && module_head.empty())
      module_head = *head;
    const ArgNames& old_args = own->func_arg_names();

    for (const Json& def : list_at(own->tree, {"func_head", "arg_defs"})) {
      const Json* entry = jax_arg_info(def);
      std::string add_arg = entry ? text_of(member(*entry, "value")) : "";
      if (add_arg.empty() || known_args.count(add_arg)) continue;
      known_args.insert(add_arg);
      const Json* dtype = member(def, "dtype");
      arg_defs.push_back(Json{{"index", static_cast<std::int64_t>(arg_defs.size())},
                              {"dtype", dtype ? *dtype : Json::object()},
                              {"info", list_at(def, {"info"})}});
    }

    Json& own_statements = list_at(own->tree, {"func_body", "statements"});
    auto own_count = static_cast<std::int64_t>(own_statements.size());
    for (Json& s : own_statements) {
      s["reg_index"] = static_cast<std::int64_t>(statements.size());
      for (Json& op : list_at(s, {"operands"})) {
        const Json* type = member(op, "type");
        if (!type) continue;
        if (*type == "reg_index") {
          op["value"] = integer_of(op["value"], "reg_index") + reg_index_base;
        } else if (*type == "arg_index") {
          op["value"] = old_args.at(integer_of(op["value"], "arg_index"));
        }
      }
      statements.push_back(std::move(s));
    }

    Json& own_return = own->tree["func_body"]["return_statement"];
    Json& own_results = list_at(own_return, {"operands"});
    std::int64_t result_stmt = own_result(*fn, own_results, own_count) + reg_index_base;
    reg_index_base = static_cast<std::int64_t>(statements.size());
    if (return_statement.empty()) {
      return_statement = std::move(own_return);
    } else {
      Json& dtypes = return_statement["return_dtypes"];
      for (const Json& d : list_at(own_return, {"return_dtypes"})) dtypes.push_back(d);
      own_results[0]["value"] = result_stmt;
      Json& merged_results = return_statement["operands"];
      for (Json& r : own_results) merged_results.push_back(std::move(r));
    }
    return_statement["operands"].back()["name"] = fn->returns;
  }

  module_head["at_identifier"] = "@jit_" + join(group->returns(), "_");
  result->tree = Json::object();
  result->tree["module_head"] = std::move(module_head);
  result->tree["func_head"] =
      Json{{"name", "@main"}, {"arg_defs", std::move(arg_defs)}, {"return_def", Json::object()}};
  result->tree["func_body"] = Json{{"statements", std::move(statements)},
                                   {"return_statement", std::move(return_statement)}};
  if (options.named_arg_operands) return result;

  std::unordered_map<std::string, std::int64_t> name2index;
  for (const auto& [index, name] : result->func_arg_names().items()) name2index[name] = index;
  for (Json& s : list_at(result->tree, {"func_body", "statements"})) {
    for (Json& op : list_at(s, {"operands"})) {
      const Json* type = member(op, "type");
      if (!type || *type != "arg_index") continue;
      std::string name = text_of(member(op, "value"));
      auto it = name2index.find(name);
      if (it == name2index.end()) throw KeyError(name);
      op["value"] = it->second;
    }
  }
  return result;
}

const ArgNames& StableHLOProgram::func_arg_names() {
  if (arg_names_) return *arg_names_;
  ArgNames names;
  for (const Json& def : list_at(tree, {"func_head", "arg_defs"})) {
    const Json* found = nullptr;
    for (const Json& entry : list_at(def, {"info"})) {
      const Json* name = entry.is_object() ? member(entry, "name") : nullptr;
      if (name && name_contains(*name, kArgInfo)) {
        found = &entry;
        break;
      }
    }
    if (!found) throw RuntimeError("函数参数没有名字: " + py_text(def));
    const Json* index = member(def, "index");
    names.set(index ? integer_of(*index, "index") : 0, text_of(member(*found, "value")));
  }
  arg_names_ = std::move(names);
  return *arg_names_;
}

const std::vector<StableHLOStatementPtr>& StableHLOProgram::statement_list() {
  if (statements_) return *statements_;
  std::vector<StableHLOStatementPtr> out;
  const Json& entries = list_at(tree, {"func_body", "statements"});
  for (size_t k = 0; k < entries.size(); ++k) {
    auto stmt = std::make_shared<StableHLOStatement>();
    stmt->reg_index = static_cast<std::int64_t>(k);
    stmt->cmd = text_of(member(entries[k], "cmd"));
    for (const Json& op : list_at(entries[k], {"operands"})) stmt->operands.emplace_back(operand_text(op));
    out.push_back(std::move(stmt));
  }
  statements_ = std::move(out);
  return *statements_;
}

std::vector<std::string> StableHLOProgram::return_list() const {
  std::vector<std::string> out;
  for (const Json& op : list_at(tree, {"func_body", "return_statement", "operands"}))
    out.push_back(operand_text(op));
  return out;
}

}  // namespace vexakit
