// The state record of one neuron-equation compilation and the first stage every chip
// target shares: the update functions merged into one StableHLO program, a register for
// every function argument, a virtual result register for every statement, operands
// resolved to registers and constants, and the one substitution (`replace_result_reg`)
// through which every later stage changes the program.
//
// A target plugs in its own types through a traits struct:
//   using Register = ...;     // the target's register class, derived from RegisterBase
//   using Collection = ...;   // its register file, a RegisterFile<Register>
//   using Builder = ...;      // its statement builders, made over the collection
//   static constexpr std::string_view register_kind = "...";  // the class name in messages
// The texts of the messages are the same on every target that has this stage.
//
// Values computed on first use (the program, the returned names, the argument registers
// and the statement table) are computed once per object and kept; a computation that
// fails keeps nothing, while what it did to the registers stays done.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit {

// Keys in the order in which they were first entered; assigning to a present key keeps
// its place.
template <class K, class V>
class InsertionMap {
 public:
  using Item = std::pair<K, V>;

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  bool contains(const K& key) const { return index_.count(key) > 0; }
  void set(const K& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  std::vector<Item>& items() { return items_; }
  const std::vector<Item>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
  std::unordered_map<K, size_t> index_;
};

// A list of names among the constants (the model's remaining state variables).
using NameList = std::vector<std::string>;
// A named number of the compilation, a list of names, or any other value by its text.
using CompileConstant = std::variant<PyInt, double, std::string, NameList>;
using CompileConstants = std::vector<std::pair<std::string, CompileConstant>>;
// Name -> text, in the caller's order (update methods, predefined register names).
using TextMap = std::vector<std::pair<std::string, std::string>>;

namespace compiler_detail {

// The node under a path of mapping keys, nullptr where a member is absent.
nlohmann::ordered_json* tree_node(nlohmann::ordered_json& root,
                                  std::initializer_list<std::string_view> path);
// The list of return operands of a program, nullptr when it has none.
nlohmann::ordered_json* return_operands(StableHLOProgram& program);
size_t statement_count(StableHLOProgram& program);
// The program of no function: no argument, no statement, no result.
StableHLOProgram::Ptr empty_program();
// "kind: value" cut at its colon: the kind as written, the value trimmed.
std::pair<std::string, std::string> split_operand(std::string_view text);
int64_t parse_index(std::string_view text);   // as int(): ValueError when malformed
double parse_constant(std::string_view text);  // as float(): ValueError when malformed
[[noreturn]] void unknown_operand(std::string_view kind, std::string_view value);
bool only_marker(const UserSet& users, int64_t marker);
// Statement id -> name of the value returned from it; a later operand with the same
// statement renames the entry in place.
InsertionMap<int64_t, std::string> program_return_names(StableHLOProgram& program);

}  // namespace compiler_detail

template <class Target>
class CompilerBase {
 public:
  using Reg = typename Target::Register;
  using RegPtr = std::shared_ptr<Reg>;
  using Collection = typename Target::Collection;
  using CollectionPtr = std::shared_ptr<Collection>;
  using Builder = typename Target::Builder;
  // What a statement's result is: its register, or the constant that replaced it.
  using ResultItem = std::variant<RegPtr, double>;
  // Statement id -> the statements standing for the one read; ids are 0, 1, 2, ...
  using StatementTable = std::vector<std::vector<StableHLOStatementPtr>>;

  // `funcs` may come later through set_funcs (callers that lower on demand); every view
  // of the program needs them.
  explicit CompilerBase(std::optional<FuncDict> funcs = std::nullopt, TextMap update_method = {},
                        CollectionPtr regs = nullptr, InsertionMap<int64_t, ResultItem> stmt_results = {},
                        std::optional<CompileConstants> constants = CompileConstants{})
      : funcs(std::move(funcs)),
        update_method(std::move(update_method)),
        regs(regs ? std::move(regs) : std::make_shared<Collection>()),
        uop_builder(std::make_shared<Builder>(this->regs)),
        stmt_results(std::move(stmt_results)),
        constants(std::move(constants)) {}
  virtual ~CompilerBase() = default;
  CompilerBase(const CompilerBase&) = delete;
  CompilerBase& operator=(const CompilerBase&) = delete;

  std::optional<FuncDict> funcs;
  TextMap update_method;  // kept for the program generators; no stage reads it
  CollectionPtr regs;
  std::shared_ptr<Builder> uop_builder;  // works on `regs` itself
  InsertionMap<int64_t, ResultItem> stmt_results;
  std::optional<CompileConstants> constants;

  // The functions of a compiler made without them; the program must not be loaded yet.
  void set_funcs(FuncDict f) {
    if (program_) throw RuntimeError("the program is already loaded; its functions cannot be replaced");
    funcs = std::move(f);
  }
  bool program_loaded() const { return program_ != nullptr; }

  // The merged program; a returned value first named "V" takes the key of `funcs` at
  // its position.
  StableHLOProgram& stablehlo_program() {
    if (program_) return *program_;
    if (!funcs) throw RuntimeError("the compiler has no functions yet");
    StableHLOProgram::Ptr program =
        funcs->empty() ? compiler_detail::empty_program() : StableHLOProgram::load(*funcs);
    auto* operands = compiler_detail::return_operands(*program);
    for (size_t i = 0; i < funcs->size(); ++i) {
      if (!operands || i >= operands->size()) throw IndexError("list index out of range");
      auto& op = (*operands)[i];
      auto name = op.find("name");
      if (op.is_object() && name != op.end() && name->is_string() && *name == "V")
        *name = (*funcs)[i].first;
    }
    program_ = std::move(program);
    return *program_;
  }

  // The same program as a shared object.
  const StableHLOProgram::Ptr& stablehlo_program_ptr() {
    stablehlo_program();
    return program_;
  }

  // Statement id -> name of the value returned from it; a later operand with the same
  // statement renames the entry in place.
  const InsertionMap<int64_t, std::string>& return_names() {
    if (return_names_) return *return_names_;
    return_names_ = compiler_detail::program_return_names(stablehlo_program());
    return *return_names_;
  }

  // Argument position -> register. An argument reuses a register in use that carries its
  // name (predefined, or taken over from the input-current compiler); any other takes the
  // lowest free register, marked -1. Taken-over registers nobody claimed are then freed.
  const std::vector<RegPtr>& func_args() {
    if (func_args_) return *func_args_;
    const ArgNames& names = stablehlo_program().func_arg_names();
    std::vector<RegPtr> result;
    for (const std::string& name : names.names()) {
      RegPtr reg;
      for (const RegPtr& used : regs->used_regs()) {
        if (used->alias == name || used->as_arg == name) {
          reg = used;
          break;
        }
      }
      if (!reg) {
        reg = regs->get_unused_reg();
        reg->used_by = UserSet{kArgUser};
      }
      reg->alias = name;
      reg->as_arg = name;
      result.push_back(reg);
    }
    for (const RegPtr& used : regs->used_regs())
      if (compiler_detail::only_marker(used->used_by, kHandedOverUser)) regs->release(*used);
    func_args_ = std::move(result);
    return *func_args_;
  }

  // Every statement with its operands resolved: argument registers, result registers of
  // earlier statements and constants; each register learns the ids of its users.
  StatementTable& stablehlo_statements() {
    if (table_) return *table_;
    StableHLOProgram& program = stablehlo_program();
    StatementTable table;
    const auto& list = program.statement_list();
    for (size_t k = 0; k < list.size(); ++k) {
      const auto id = static_cast<int64_t>(k);
      const StableHLOStatementPtr& stmt = list[k];
      get_result_reg(id);
      std::vector<StatementOperand> operands;
      for (const StatementOperand& op : stmt->operands)
        operands.push_back(resolve_operand(op, id));
      if (!stmt->operands.empty()) stmt->operands = std::move(operands);
      table.push_back({stmt});
    }
    table_ = std::move(table);
    return *table_;
  }

  // The result register of a statement, made on first request; after a replacement,
  // whatever took its place.
  ResultItem get_result_reg(int64_t stmt_id) {
    if (const ResultItem* r = stmt_results.find(stmt_id)) return *r;
    RegPtr reg = regs->get_dummy_reg();
    reg->used_by.insert(stmt_id);
    const auto& names = return_names();
    if (const std::string* name = names.find(stmt_id)) {
      reg->as_return = *name;
      reg->alias = *name;
      int64_t position = 0;
      for (const auto& [id, n] : names.items()) {
        if (n == *name) break;
        ++position;
      }
      // Each returned value stays live past the last statement, one step apart.
      reg->used_by.insert(position + static_cast<int64_t>(compiler_detail::statement_count(stablehlo_program())));
    }
    stmt_results.set(stmt_id, reg);
    return reg;
  }

  // Puts `new_item` wherever `old_reg` stands: operands, result entries and the
  // bookkeeping reg_index of the statements; a new register takes over the users of
  // the old one, which is then released. Nothing changes when nothing refers to it.
  // Both are taken by value: callers pass entries of the very tables being rewritten.
  void replace_result_reg(const RegPtr old_reg, const ResultItem new_item) {
    const RegPtr* new_reg = std::get_if<RegPtr>(&new_item);
    if (new_reg && !*new_reg) throw TypeError("不支持 type(new_item) = <class 'NoneType'>");
    if (!old_reg) throw TypeError("old_reg must be a " + std::string(Target::register_kind) + ", not None");
    StatementTable& table = stablehlo_statements();

    struct Edit {
      StableHLOStatement* stmt;
      size_t operand;  // npos: the reg_index
    };
    std::vector<Edit> edits;
    std::vector<ResultItem*> results;
    for (auto& entry : table) {
      for (auto& stmt : entry) {
        if (new_reg && stmt->reg_index == old_reg->index) edits.push_back({stmt.get(), std::string::npos});
        for (size_t i = 0; i < stmt->operands.size(); ++i)
          if (is_register(stmt->operands[i], *old_reg)) edits.push_back({stmt.get(), i});
      }
    }
    for (auto& [id, item] : stmt_results.items())
      if (const RegPtr* r = std::get_if<RegPtr>(&item); r && same_register(*r, *old_reg)) results.push_back(&item);
    if (edits.empty() && results.empty())
      throw ValueError("没有找到需要替换的寄存器 old_reg = " + old_reg->repr() + " new_item = " + item_text(new_item));

    const StatementOperand replacement =
        new_reg ? StatementOperand(std::static_pointer_cast<RegisterBase>(*new_reg))
                : StatementOperand(std::get<double>(new_item));
    for (const Edit& e : edits) {
      if (e.operand == std::string::npos) e.stmt->reg_index = (*new_reg)->index;
      else e.stmt->operands[e.operand] = replacement;
    }
    for (ResultItem* r : results) *r = new_item;
    if (new_reg) {
      UserSet users = old_reg->used_by;
      users.insert((*new_reg)->used_by.begin(), (*new_reg)->used_by.end());
      (*new_reg)->used_by = std::move(users);
    }
    regs->release(*old_reg);
  }

  // Registers are the same when they are one object or equal in every field, as the
  // statements compare them.
  static bool same_register(const RegisterBase& a, const RegisterBase& b) { return &a == &b || a.equals(b); }
  static bool same_register(const RegPtr& a, const RegisterBase& b) { return a && same_register(*a, b); }
  static bool is_register(const StatementOperand& op, const RegisterBase& reg) {
    const auto* p = std::get_if<std::shared_ptr<RegisterBase>>(&op);
    return p && *p && same_register(**p, reg);
  }
  // The operand as a register of this target, or nullptr.
  static RegPtr as_register(const StatementOperand& op) {
    const auto* p = std::get_if<std::shared_ptr<RegisterBase>>(&op);
    return p ? std::dynamic_pointer_cast<Reg>(*p) : nullptr;
  }
  static std::string item_text(const ResultItem& item) {
    if (const RegPtr* r = std::get_if<RegPtr>(&item)) return *r ? (*r)->repr() : "None";
    return py_repr(std::get<double>(item));
  }

 protected:
  StatementOperand resolve_operand(const StatementOperand& op, int64_t id) {
    const auto* text = std::get_if<std::string>(&op);
    if (!text) throw TypeError("the operand is already resolved, not a \"type: value\" text");
    auto [kind, value] = compiler_detail::split_operand(*text);
    if (kind == "arg_index") {
      const int64_t n = compiler_detail::parse_index(value);
      const auto& args = func_args();
      if (n < 0 || n >= static_cast<int64_t>(args.size())) throw KeyError(std::to_string(n));
      args[static_cast<size_t>(n)]->used_by.insert(id);
      return std::static_pointer_cast<RegisterBase>(args[static_cast<size_t>(n)]);
    }
    if (kind == "constant") return compiler_detail::parse_constant(value);
    if (kind == "reg_index") {
      const int64_t n = compiler_detail::parse_index(value);
      const ResultItem* r = stmt_results.find(n);
      if (!r) throw KeyError(std::to_string(n));
      if (const RegPtr* reg = std::get_if<RegPtr>(r)) {
        (*reg)->used_by.insert(id);
        return std::static_pointer_cast<RegisterBase>(*reg);
      }
      return std::get<double>(*r);  // a result already replaced by its constant
    }
    compiler_detail::unknown_operand(kind, value);
  }

 private:
  StableHLOProgram::Ptr program_;
  std::optional<InsertionMap<int64_t, std::string>> return_names_;
  std::optional<std::vector<RegPtr>> func_args_;
  std::optional<StatementTable> table_;
};

}  // namespace vexakit
