// The stages of a neuron-equation compiler that do not depend on the chip's statements:
// rewriting the resolved program into the operations the target's builders have (driven
// by the target's rule table), binding returned values to predefined registers,
// releasing unread arguments, placing virtual registers on free ones, naming the result
// registers, and the register hand-over between the input-current and the membrane
// compiler of one model. Emission and program tails stay with each target.
//
// Besides what CompilerBase asks of the target traits, the target gives
//   static std::span<const RewriteRule> rewrite_rules();
// and, when its chip has no division,
//   static constexpr bool no_division = true;
// so that a power with a negative exponent is refused instead of becoming a "divide".
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/common/compiler_base.hpp"
#include "vexakit/SNNCompiler/common/register_allocation.hpp"

namespace vexakit {

// What a statement accepts at an operand position.
enum class OperandKind {
  Register,  // a register of the target
  Constant,  // a floating-point constant
  Either,    // a register or a constant
};

enum class RewriteAction {
  SubtractFromZero,  // the statement becomes 0 - x
  Forward,           // removed; its result is its operand
  Fold,              // removed; its result is its constant
  Keep,              // stays as it is
  KeepOrFold,        // stays, unless both operands are constants: then folded in float32
  NegateOrFold,      // 0 - x for a register; a constant folds to its negation
  Divide,            // two constants fold; a constant divisor becomes its reciprocal's product
  Power,             // folded, removed or turned into multiplications (update_power)
};

struct RewriteRule {
  std::string_view cmd;
  std::array<OperandKind, 2> kinds;
  size_t arity;  // how many of `kinds` are checked
  RewriteAction action;
};

namespace compiler_detail {

std::string kind_text(OperandKind kind, std::string_view register_kind);
// The kind of an operand as a message names it.
std::string operand_kind_text(const StatementOperand& op);
double float_divide(double a, double b);  // ZeroDivisionError as Python's float division
// base ** exponent as Python's float power gives it; TypeError where that value is complex.
double constant_power(double base, double exponent);
// Longest multiplication chain a power may unroll to: no chip program holds more.
inline constexpr int64_t kMaxPowerChain = 1024;
// c = a <cmd> b ("add", "subtract", "multiply"; "negate" gives -a) as the chip computes
// it, in float32;
// OverflowError when finite constants give no finite float32.
double fold_float32(std::string_view cmd, double a, double b);

}  // namespace compiler_detail

// What bind_returns does with a returned value whose named register a later statement
// still reads (so writing it early would hand that statement the new value).
enum class LateReader {
  Refuse,           // ValueError: the target has no copy of results at the end
  KeepOwnRegister,  // not bound: the value keeps its own register, a move copies it later
};

template <class T>
concept TargetWithoutDivision = requires {
  requires T::no_division;
};

template <class Target>
class NeuronCompiler : public CompilerBase<Target> {
 public:
  using Base = CompilerBase<Target>;
  using typename Base::RegPtr;
  using typename Base::ResultItem;
  using Base::Base;

  bool _compiled = false;
  bool _stablehlo_statements_updated = false;

  // TypeError at the first operand whose kind is not accepted at its position; the
  // shorter of the two lists ends the walk.
  static void check_type(const std::vector<StatementOperand>& operands, std::span<const OperandKind> types,
                         std::string_view reporter) {
    const size_t n = std::min(operands.size(), types.size());
    for (size_t i = 0; i < n; ++i) {
      if (accepts(types[i], operands[i])) continue;
      throw TypeError(std::string(reporter) + ": 不支持非 " +
                      compiler_detail::kind_text(types[i], Target::register_kind) +
                      ", type(operands[i]) = " + compiler_detail::operand_kind_text(operands[i]));
    }
  }

  // Rewrites every resolved statement into the target's operations, once per object.
  void update_stablehlo_statements() {
    if (_stablehlo_statements_updated) return;
    _stablehlo_statements_updated = true;
    auto& table = this->stablehlo_statements();
    for (size_t k = 0; k < table.size(); ++k) {
      if (table[k].empty()) continue;
      const StableHLOStatementPtr stmt = table[k].front();
      const auto id = static_cast<int64_t>(k);
      const RegPtr result = result_register(id);
      stmt->reg_index = result->index;
      const std::vector<StatementOperand> ops = stmt->operands;
      const RewriteRule& rule = find_rule(stmt->cmd);
      if (rule.action == RewriteAction::Power) {
        update_power(id, stmt);
        continue;
      }
      check_type(ops, std::span(rule.kinds.data(), rule.arity), stmt->cmd);
      switch (rule.action) {
        case RewriteAction::SubtractFromZero:
          stmt->cmd = "subtract";
          stmt->operands = {int64_t{0}, operand_at(ops, 0)};
          break;
        case RewriteAction::Forward:
          table[k].clear();
          this->replace_result_reg(result, result_item(operand_at(ops, 0)));
          break;
        case RewriteAction::Fold:
          this->replace_result_reg(result, result_item(operand_at(ops, 0)));
          table[k].clear();
          break;
        case RewriteAction::Keep: break;
        case RewriteAction::KeepOrFold: fold_constants(table[k], *stmt, result, ops); break;
        case RewriteAction::NegateOrFold:
          if (const double* c = std::get_if<double>(&operand_at(ops, 0))) {
            this->replace_result_reg(result, compiler_detail::fold_float32("negate", *c, 0.0));
            table[k].clear();
          } else {
            stmt->cmd = "subtract";
            stmt->operands = {int64_t{0}, operand_at(ops, 0)};
          }
          break;
        case RewriteAction::Divide: rewrite_divide(table[k], *stmt, result, ops); break;
        case RewriteAction::Power: break;
      }
    }
  }

  // One "power" statement: a constant base folds, exponent 1 forwards the base, 0 gives
  // 1.0, 2 one multiplication; larger exponents a chain of n - 1 multiplications into the
  // result, and negative ones the reciprocal of such a chain.
  void update_power(int64_t stmt_id, const StableHLOStatementPtr& stmt) {
    static constexpr std::array<OperandKind, 2> kinds{OperandKind::Either, OperandKind::Constant};
    if (!stmt) throw TypeError("stmt must be a StableHLOStatement");
    check_type(stmt->operands, kinds, "power");
    if (stmt->operands.size() < 2) throw IndexError("list index out of range");
    auto& table = this->stablehlo_statements();
    if (stmt_id < 0 || stmt_id >= static_cast<int64_t>(table.size())) throw KeyError(std::to_string(stmt_id));
    auto& entry = table[static_cast<size_t>(stmt_id)];
    const StatementOperand base = stmt->operands[0];
    const double exponent = std::get<double>(stmt->operands[1]);
    entry.clear();
    const RegPtr result = result_register(stmt_id);
    if (const double* c = std::get_if<double>(&base)) {
      this->replace_result_reg(result, compiler_detail::constant_power(*c, exponent));
      return;
    }
    const RegPtr x = Base::as_register(base);
    if (exponent == 1.0) {
      this->replace_result_reg(result, x);
      return;
    }
    if (!std::isfinite(exponent) || exponent != std::trunc(exponent))
      throw ValueError("power: 暂不支持浮点数指数 operands[1] = " + py_repr(exponent));
    if (std::fabs(exponent) > static_cast<double>(compiler_detail::kMaxPowerChain))
      throw ValueError("power: the exponent " + py_repr(exponent) + " is too large: its chain of multiplications would not fit the instruction memory");
    const auto n = static_cast<int64_t>(exponent);
    if constexpr (TargetWithoutDivision<Target>) {
      if (n < 0)
        throw ValueError("power: a negative exponent (operands[1] = " + py_repr(exponent) +
                         ") needs a division, which the chip of " +
                         std::string(Target::register_kind) + " does not have");
    }
    if (n == 0) {
      this->replace_result_reg(result, 1.0);
      return;
    }
    const StatementOperand xo = std::static_pointer_cast<RegisterBase>(x);
    const StatementOperand ro = std::static_pointer_cast<RegisterBase>(result);
    auto push = [&](std::string cmd, StatementOperand a, StatementOperand b) {
      entry.push_back(std::make_shared<StableHLOStatement>(StableHLOStatement{result->index, std::move(cmd), {a, b}}));
    };
    const int64_t m = n < 0 ? -n : n;
    if (m == 1) {
      push("divide", 1.0, xo);
      return;
    }
    push("multiply", xo, xo);
    for (int64_t i = 2; i < m; ++i) push("multiply", ro, xo);
    if (n < 0) push("divide", 1.0, ro);
    if (m >= 3) {
      // The chain reads the base after it has written the result, so the two must not
      // share a register: the base stays live one statement longer than the entry.
      x->used_by.insert(stmt_id + 1);
      chains_.push_back({stmt_id, x});
    }
  }

  // Places every virtual register in use on a free general register; ranges on one
  // register may touch but not overlap, and low positions in the free list win.
  void merge_regs() {
    const auto to_merge = this->regs->dummy_regs();
    if (to_merge.empty()) return;
    const auto unused = this->regs->unused_regs();
    std::vector<LiveRange> ranges;
    ranges.reserve(to_merge.size());
    for (const auto& r : to_merge) ranges.push_back({r->first(), r->last()});
    const RegisterPlacement placement = place_registers(ranges, static_cast<int64_t>(unused.size()));
    if (!placement.solved()) throw RuntimeError(placement_failure_message(placement));
    if (placement.positions.size() != to_merge.size())
      throw RuntimeError("the register placement does not give every virtual register a place");
    for (int p : placement.positions)
      if (p < 0 || static_cast<size_t>(p) >= unused.size()) throw RuntimeError("the register placement names a register outside the free ones");
    for (size_t i = 0; i < to_merge.size(); ++i)
      this->replace_result_reg(to_merge[i], unused[static_cast<size_t>(placement.positions[i])]);
  }

  // What holds the value returned under `return_name`.
  ResultItem get_return_reg(std::string_view return_name) {
    for (const auto& [k, n] : this->return_names().items()) {
      if (n != return_name) continue;
      const ResultItem* r = this->stmt_results.find(k);
      if (!r) throw KeyError(std::to_string(k));
      return *r;
    }
    throw ValueError("没有找到函数结果寄存器 return_name = " + py_quote(return_name));
  }

  // A returned value whose name is predefined is computed straight into the register
  // aliased with that name.
  void bind_returns(const TextMap& predefined_regs) {
    std::vector<std::string> names;
    for (const auto& [name, reg] : predefined_regs) names.push_back(name);
    bind_returns(names, LateReader::Refuse);
  }

  // Each returned value named in `names` is computed straight into the register in use
  // aliased with its name, unless a later statement still reads that register (see
  // LateReader).
  void bind_returns(const std::vector<std::string>& names, LateReader late) {
    for (const auto& [k, n] : this->return_names().items()) {
      if (std::find(names.begin(), names.end(), n) == names.end()) continue;
      const ResultItem* current = this->stmt_results.find(k);
      if (!current) throw KeyError(std::to_string(k));
      for (const RegPtr& p : this->regs->used_regs()) {
        if (p->alias != n) continue;
        const RegPtr* reg = std::get_if<RegPtr>(current);
        if (reg && Base::same_register(*reg, *p)) continue;
        if (!reg) throw ValueError(replaced_by_constant(n, std::get<double>(*current)));
        // Writing the value at statement k into a register that a later statement still
        // reads (an argument of the same name) would hand that statement the new value.
        if (!p->used_by.empty() && p->last() > k) {
          if (late == LateReader::KeepOwnRegister) break;
          throw ValueError("the result " + n + " would be written at statement " +
                           std::to_string(k) + " into the predefined register " +
                           p->name.value_or("?") + ", whose earlier value statement " +
                           std::to_string(p->last()) + " still reads");
        }
        this->replace_result_reg(*reg, p);
        break;
      }
    }
    for (const auto& [id, base] : chains_) {
      const ResultItem* r = this->stmt_results.find(id);
      const RegPtr* reg = r ? std::get_if<RegPtr>(r) : nullptr;
      if (reg && Base::same_register(*reg, *base))
        throw ValueError("power: the result register " + base->repr() +
                         " is also the base: the chain of multiplications would overwrite the "
                         "base before reading all of it");
    }
  }

  // Argument registers that no statement reads, and that are neither predefined nor
  // taken over, become free for allocation.
  void release_unused_args() {
    for (const RegPtr& r : this->regs->used_regs())
      if (compiler_detail::only_marker(r->used_by, kArgUser)) this->regs->release(*r);
  }

  // The registers allocation gave the returned values carry their names.
  void name_results() {
    for (const auto& [k, n] : this->return_names().items()) {
      const ResultItem* r = this->stmt_results.find(k);
      if (!r) throw KeyError(std::to_string(k));
      const RegPtr* reg = std::get_if<RegPtr>(r);
      if (!reg) throw ValueError(replaced_by_constant(n, std::get<double>(*r)));
      (*reg)->as_return = n;
      (*reg)->alias = n;
    }
  }

  // The registers the input-current compiler left in use, copied field by field into
  // this compiler's registers of the same numbers and marked -3.
  void take_over(const std::vector<RegPtr>& used) {
    for (const RegPtr& r : used) {
      const RegPtr& mine = this->regs->at(r->index);
      mine->replace_by(*r);
      mine->used_by = UserSet{kHandedOverUser};
    }
  }

  // The constant of that name: KeyError naming it when absent.
  const CompileConstant& constant(std::string_view name) const {
    if (!this->constants) throw TypeError("'NoneType' object is not subscriptable");
    for (const auto& [key, value] : *this->constants)
      if (key == name) return value;
    throw KeyError(std::string(name));
  }

  // Each predefined register is found by its name and named after its variable.
  void mark_predefined(const TextMap& predefined_regs) {
    for (const auto& [variable, reg_name] : predefined_regs) {
      const RegPtr& reg = this->regs->at(std::string_view(reg_name));
      reg->alias = variable;
      reg->used_by.insert(kReservedUser);
    }
  }

 private:
  static const StatementOperand& operand_at(const std::vector<StatementOperand>& ops, size_t i) {
    if (i >= ops.size()) throw IndexError("list index out of range");
    return ops[i];
  }

  static bool accepts(OperandKind kind, const StatementOperand& op) {
    const bool reg = Base::as_register(op) != nullptr;
    const bool constant = std::holds_alternative<double>(op);
    switch (kind) {
      case OperandKind::Register: return reg;
      case OperandKind::Constant: return constant;
      case OperandKind::Either: return reg || constant;
    }
    return false;
  }

  static const RewriteRule& find_rule(std::string_view cmd) {
    for (const RewriteRule& rule : Target::rewrite_rules())
      if (rule.cmd == cmd) return rule;
    throw NotImplementedError("暂不支持指令 " + std::string(cmd));
  }

  RegPtr result_register(int64_t id) {
    const ResultItem* r = this->stmt_results.find(id);
    if (!r) throw KeyError(std::to_string(id));
    const RegPtr* reg = std::get_if<RegPtr>(r);
    if (!reg) throw TypeError("the result of statement " + std::to_string(id) + " is already the constant " + py_repr(std::get<double>(*r)));
    return *reg;
  }

  static ResultItem result_item(const StatementOperand& op) {
    if (const double* c = std::get_if<double>(&op)) return *c;
    if (RegPtr r = Base::as_register(op)) return r;
    throw TypeError("不支持 type(new_item) = " + compiler_detail::operand_kind_text(op));
  }

  void fold_constants(std::vector<StableHLOStatementPtr>& entry, const StableHLOStatement& stmt,
                      const RegPtr& result, const std::vector<StatementOperand>& ops) {
    const double* a = std::get_if<double>(&operand_at(ops, 0));
    const double* b = std::get_if<double>(&operand_at(ops, 1));
    if (!a || !b) return;
    this->replace_result_reg(result, compiler_detail::fold_float32(stmt.cmd, *a, *b));
    entry.clear();
  }

  void rewrite_divide(std::vector<StableHLOStatementPtr>& entry, StableHLOStatement& stmt, const RegPtr& result,
                      const std::vector<StatementOperand>& ops) {
    const double* a = std::get_if<double>(&operand_at(ops, 0));
    const double* b = std::get_if<double>(&operand_at(ops, 1));
    if (a && b) {
      this->replace_result_reg(result, compiler_detail::float_divide(*a, *b));
      entry.clear();
    } else if (b) {
      stmt.cmd = "multiply";
      stmt.operands = {ops[0], compiler_detail::float_divide(1.0, *b)};
    }
  }

  static std::string replaced_by_constant(std::string_view name, double value) {
    return "the result " + std::string(name) + " became the constant " + py_repr(value) + ": no register holds it";
  }

  struct Chain {
    int64_t id;
    RegPtr base;
  };
  std::vector<Chain> chains_;  // power chains that read their base after writing
};

// A model's functions as the two compilers take them: (names beginning with the capital
// "I", the input currents; all others), each part in the caller's order.
std::pair<FuncDict, FuncDict> split_input_current(const FuncDict& funcs);

// Compiles each compiler in turn, the input-current one first: each takes over the
// general registers the one before left in use (marked -3), gets the constants and its
// predefined registers (marked -2), and compiles; the statements are joined in order.
template <class Compiler>
auto compile_in_turn(const std::vector<std::shared_ptr<Compiler>>& compilers,
                     const std::optional<CompileConstants>& constants, const TextMap& predefined_regs) {
  using Statements = std::decay_t<decltype(compilers.front()->compile(predefined_regs))>;
  Statements statements;
  std::vector<typename Compiler::RegPtr> used;
  for (const auto& compiler : compilers) {
    compiler->take_over(used);
    compiler->constants = constants;
    compiler->mark_predefined(predefined_regs);
    const auto& out = compiler->compile(predefined_regs);
    statements.insert(statements.end(), out.begin(), out.end());
    used = compiler->regs->used_regs();
  }
  return statements;
}

// compile_in_turn over the input-current compiler (may be null) and the membrane compiler.
template <class Compiler>
auto compile_pair(const std::shared_ptr<Compiler>& i_compiler, const std::shared_ptr<Compiler>& v_compiler,
                  const std::optional<CompileConstants>& constants, const TextMap& predefined_regs) {
  if (!v_compiler) throw TypeError("v_compiler cannot be None");
  std::vector<std::shared_ptr<Compiler>> compilers;
  if (i_compiler) compilers.push_back(i_compiler);
  compilers.push_back(v_compiler);
  return compile_in_turn(compilers, constants, predefined_regs);
}

// The two-compiler entry: a compiler of the input-current functions (none without them)
// and one of the rest, each with a register file of its own, compiled in turn.
template <class Compiler, class Result>
Result compile_model(const FuncDict& funcs, const std::optional<CompileConstants>& constants,
                     const std::optional<TextMap>& predefined_regs, const std::optional<TextMap>& update_method) {
  auto [inputs, others] = split_input_current(funcs);
  const TextMap methods = update_method.value_or(TextMap{});
  Result result;
  result.v_compiler = std::make_shared<Compiler>(std::move(others), methods);
  if (!inputs.empty()) result.i_compiler = std::make_shared<Compiler>(std::move(inputs), methods);
  result.statements =
      compile_pair(result.i_compiler, result.v_compiler, constants, predefined_regs.value_or(TextMap{}));
  return result;
}

}  // namespace vexakit
