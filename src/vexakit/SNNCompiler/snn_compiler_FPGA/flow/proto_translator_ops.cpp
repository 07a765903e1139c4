/*
 * Turns the functions of a compilation into one merged program whose arguments, operands and
 * results are registers of the bank. The views are computed on demand and lean on one another:
 * ir_stmts() reads the merged program, takes a result register per statement and binds the
 * operands, which brings in the output names and the argument registers. What reads a register is
 * recorded in its used_by: statement numbers from 0 to N - 1, kArgUser for an argument, and N + k
 * for an output. Since the views are kept, used_arg_names, update_method, is_i_func and i_reg_name
 * have to be set before the first read.
 */
#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator_ops.hpp"

#include <algorithm>

#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

using Json = nlohmann::ordered_json;

StableHLOProgram& UOPCompilerBaseWithMethods::parsed_ir() { return *parsed_ir_ptr(); }

const StableHLOProgram::Ptr& UOPCompilerBaseWithMethods::parsed_ir_ptr() {
  if (parsed_ir_) return parsed_ir_;
  StableHLOProgram::Ptr program = load_parsed_ir(func);
  Json* operands = compiler_detail::return_operands(*program);
  // Names are matched by position, so the return operands must stand in the order of func. Fewer
  // operands than functions throws; surplus operands keep the name they had.
  for (size_t i = 0; i < func.size(); ++i) {
    if (!operands || i >= operands->size()) throw IndexError("list index out of range");
    (*operands)[i]["name"] = func[i].first;
  }
  // Stored last, so a throw in the naming loop leaves the member empty and the next call loads the
  // program afresh.
  parsed_ir_ = std::move(program);
  return parsed_ir_;
}

int64_t UOPCompilerBaseWithMethods::statement_count() {
  return static_cast<int64_t>(compiler_detail::statement_count(parsed_ir()));
}

const InsertionMap<int64_t, std::string>& UOPCompilerBaseWithMethods::return_names() {
  if (!return_names_) return_names_ = compiler_detail::program_return_names(parsed_ir());
  return *return_names_;
}

namespace {

// Assigning used_by replaces earlier users; from here on has_users() is true, which makes
// result_capable_arg_reg pass over the register.
void bind_argument(const RegPtr& reg, const std::string& name) {
  reg->alias = name;
  reg->as_arg = name;
  reg->used_by = UserSet{kArgUser};
}

// The last free argument register that can also take a result, claimed.
RegPtr result_capable_arg_reg(RegisterCollection& bank) {
  for (auto it = bank.valid_func_arg_regs.rbegin(); it != bank.valid_func_arg_regs.rend(); ++it) {
    if ((*it)->has_users() || !bank.valid_result_regs.contains(*it)) continue;
    RegPtr reg = *it;
    return bank.use_reg(reg);
  }
  throw RuntimeError("找不到未被占用的可作为结果寄存器的函数参数寄存器");
}

std::string quoted(const Json& v) { return v.is_string() ? py_quote(v.get<std::string>()) : py_text(v); }

}  // namespace

// Binds the predefined names first, then the program's other arguments in the program's order. The
// duplicate check runs before a register is touched, so that refusal leaves the bank unchanged.
const std::vector<RegPtr>& UOPCompilerBaseWithMethods::func_args() {
  if (func_args_) return *func_args_;
  RegisterCollection& bank = *regs();
  // Two names on one register would leave the earlier name's readers reading the later one.
  for (size_t i = 0; i < used_arg_names.size(); ++i)
    for (size_t j = i + 1; j < used_arg_names.size(); ++j)
      if (used_arg_names[i].second == used_arg_names[j].second)
        throw ValueError("predefined arguments " + used_arg_names[i].first + " and " + used_arg_names[j].first +
                         " are both placed in register " + used_arg_names[i].second +
                         "; each needs a register of its own");
  std::vector<RegPtr> args;
  std::vector<std::string> bound;
  for (const auto& [name, reg_name] : used_arg_names) {
    RegPtr reg = bank.get_reg_by_name(reg_name);
    bind_argument(reg, name);
    args.push_back(reg);
    bound.push_back(name);
  }
  const auto& outputs = return_names();
  for (const std::string& name : parsed_ir().func_arg_names().names()) {
    if (std::find(bound.begin(), bound.end(), name) != bound.end()) continue;
    // An argument that is also an output, or that has a non-empty update rule, gets its new value
    // written back, so its register must be able to take a result too.
    bool written_back = std::any_of(outputs.items().begin(), outputs.items().end(),
                                    [&](const auto& item) { return item.second == name; });
    for (const auto& [k, rule] : update_method)
      if (k == name && !rule.empty()) written_back = true;
    RegPtr reg;
    // The order of the cases matters: a configured input current register wins over the name "V",
    // and both win over the write-back search.
    if (!is_i_func && name.starts_with("I") && !i_reg_name.empty()) reg = bank.get_reg_by_name(i_reg_name);
    else if (name == "V") reg = bank.V();
    else if (written_back) reg = result_capable_arg_reg(bank);
    else reg = bank.unused_arg_reg();
    // A name such as "I_a" is bound as "I", the same shortening bind_operand applies before it
    // looks a name up.
    bind_argument(reg, name.starts_with("I") ? std::string("I") : name);
    args.push_back(reg);
  }
  // Bound registers leave both lists, so a later search of them for a result or an argument
  // register cannot hand one out again.
  for (const RegPtr& reg : args) {
    bank.valid_result_regs.remove_first(reg);
    bank.valid_func_arg_regs.remove_first(reg);
  }
  func_args_ = std::move(args);
  return *func_args_;
}

RegPtr UOPCompilerBaseWithMethods::arg_reg_named(std::string_view name) {
  for (const RegPtr& reg : func_args())
    if (reg->as_arg && *reg->as_arg == name) return reg;
  return nullptr;
}

RegPtr UOPCompilerBaseWithMethods::get_result_reg(int64_t stmt_id) {
  if (_reg_results.contains(stmt_id))
    throw RuntimeError("结果寄存器 " + std::to_string(stmt_id) + " 已经被占用.");
  RegPtr reg = regs()->unused_dummy_reg();
  const auto& names = return_names();
  if (const std::string* name = names.find(stmt_id)) {
    reg->as_return = *name;
    int64_t k = 0;
    for (const auto& item : names.items()) {
      if (item.second == *name) break;
      ++k;
    }
    // Output marks start at N, past the last statement number, so the value counts as used after
    // the program's end. With 5 statements, the second output (k = 1) adds mark 6.
    reg->used_by.insert(statement_count() + k);
  }
  reg->used_by.insert(stmt_id);
  _reg_results.set(stmt_id, reg);
  return reg;
}

// Needs the statement list built beforehand if a result is already recorded: ir_stmts() asks
// get_result_reg for new registers and would throw on the occupied number. With no earlier result,
// or the same register, this just records reg.
void UOPCompilerBaseWithMethods::update_result_reg(int64_t stmt_id, const RegPtr& reg) {
  RegPtr* found = _reg_results.find(stmt_id);
  RegPtr old = found ? *found : nullptr;
  if (old && old != reg) {
    bool replaced = false;
    for (const IRStatementPtr& stmt : ir_stmts())
      for (RegPtr& op : stmt->operands)
        if (op == old) {
          op = reg;
          replaced = true;
        }
    // Every use moves, also an output's write-back mark N + k that no operand shows.
    reg->used_by.insert(old->used_by.begin(), old->used_by.end());
    // The users were copied above, before the release. A physical register that no operand was
    // reading is not released here.
    if (replaced || old->index >= kBankLayout.virtual_from) old->release();
  }
  _reg_results.set(stmt_id, reg);
}

// Works on the JSON node itself: an argument value starting with "I" is rewritten to "I" in the
// merged program. A missing "value" key is added as null, which a constant or reg_index operand
// then refuses.
RegPtr UOPCompilerBaseWithMethods::bind_operand(Json& op, int64_t id) {
  if (!op.is_object()) throw NotImplementedError("an operand must be a mapping of type and value, not " + py_text(op));
  const Json type = op.contains("type") ? op["type"] : Json::object();
  Json& value = op["value"];
  RegPtr reg;
  if (type == "arg_index") {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("I")) value = "I";
    const std::string name = value.is_string() ? value.get<std::string>() : py_text(value);
    reg = arg_reg_named(name);
    if (!reg) throw KeyError("no register is bound to the function argument " + py_quote(name));
  } else if (type == "constant") {
    if (value.is_number_integer()) reg = add_constant_reg(Number{value.get<int64_t>()});
    else if (value.is_number()) reg = add_constant_reg(Number{value.get<double>()});
    else throw NotImplementedError("暂不支持 opr.type = 'constant', opr.value = " + quoted(value));
  } else if (type == "reg_index") {
    RegPtr* r = value.is_number_integer() ? _reg_results.find(value.get<int64_t>()) : nullptr;
    if (!r) throw KeyError("statement " + py_text(value) + " has no result register: an operand reads only an earlier statement");
    reg = *r;
  } else {
    throw NotImplementedError("暂不支持 opr.type = " + quoted(type) + ", opr.value = " + quoted(value));
  }
  reg->used_by.insert(id);
  return reg;
}

// Statements are bound in program order, since a reg_index operand finds its register in
// _reg_results, which get_result_reg fills as the loop advances. A missing or non-array statement
// list gives an empty result.
std::vector<IRStatementPtr>& UOPCompilerBaseWithMethods::ir_stmts() {
  if (ir_stmts_) return *ir_stmts_;
  Json* list = compiler_detail::tree_node(parsed_ir().tree, {"func_body", "statements"});
  std::vector<IRStatementPtr> out;
  const size_t count = list && list->is_array() ? list->size() : 0;
  for (size_t s = 0; s < count; ++s) {
    Json& entry = (*list)[s];
    const auto id = static_cast<int64_t>(s);
    auto stmt = std::make_shared<IRStatement>();
    stmt->reg_index = id;
    if (auto cmd = entry.find("cmd"); cmd != entry.end() && cmd->is_string()) stmt->cmd = cmd->get<std::string>();
    get_result_reg(id);
    Json* operands = compiler_detail::tree_node(entry, {"operands"});
    if (operands && operands->is_array())
      for (Json& op : *operands) stmt->operands.push_back(bind_operand(op, id));
    out.push_back(std::move(stmt));
  }
  ir_stmts_ = std::move(out);
  return *ir_stmts_;
}

}  // namespace vexakit::fpga
