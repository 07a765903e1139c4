/*
 * Translates the statements of a neuron model's update functions into the statement lists the FPGA
 * runs. compile_all sets up one or two compilers; each sends its statements through the handler
 * table, where a handler appends to _uop_results and records the answering register in
 * _reg_results. Outputs are then written back, results that are read at once are folded, and
 * virtual registers are placed on real ones. The used_by sets tie these steps together: they
 * decide whether a constant may be dropped, whether an old value is still read and how long a
 * register stays live. Folding must precede placement, and both need a finished compile().
 */
#include "vexakit/SNNCompiler/snn_compiler_FPGA/flow/proto_translator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "vexakit/SNNCompiler/common/register_allocation.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

using Json = nlohmann::ordered_json;

namespace {

// Keeps the kind of number: an integer stays int64_t and a floating value stays double.
RegValue to_value(const Number& v) {
  return std::visit([](auto x) { return RegValue{x}; }, v);
}

// A null register counts as not virtual, so callers need no check of their own.
bool is_virtual(const RegPtr& reg) { return reg && reg->index >= kBankLayout.virtual_from; }

bool is_calcu(const UOPPtr& u) { return u && u->op == Operator::CALCU; }

// Registers named for a role of the program keep that name: the driver finds the reset and
// threshold registers by it, and the listing names them by it.
bool has_role(const RegPtr& reg) {
  static constexpr std::array<std::string_view, 6> roles{"V_reset", "T_refrac", "V_thresh",
                                                         "V_rest",  "ZERO_REG", "ONE_REG"};
  return reg->alias && std::find(roles.begin(), roles.end(), *reg->alias) != roles.end();
}

void set_alias(const RegPtr& reg, std::string alias) {
  // A constant may be answered by a register that already has a role, for example when its value
  // equals V_thresh. Overwriting that alias would break compile_all, which finds V_thresh and
  // V_reset by alias when it hands registers over.
  if (!has_role(reg)) reg->alias = std::move(alias);
}

Number negated(const Number& v) {
  // Negates within the same alternative, so 2 becomes the integer -2 and 2.0 becomes -2.0.
  if (const auto* i = std::get_if<int64_t>(&v)) return Number{-*i};
  return Number{-std::get<double>(v)};
}

double as_double(const Number& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

constexpr std::array<std::pair<std::string_view, UOPCompiler::Handler>, 8> kHandlers{{
    {"constant", &UOPCompiler::cmd_constant},
    {"convert", &UOPCompiler::cmd_convert},
    {"add", &UOPCompiler::cmd_add},
    {"multiply", &UOPCompiler::cmd_multiply},
    {"power", &UOPCompiler::cmd_power},
    {"negate", &UOPCompiler::cmd_negate},
    {"divide", &UOPCompiler::cmd_divide},
    {"subtract", &UOPCompiler::cmd_subtract},
}};

}  // namespace

UOPCompiler::Handler UOPCompiler::handler(std::string_view cmd) {
  // The command text must match an entry exactly. A null answer is turned into NotImplementedError
  // by compile().
  for (const auto& [name, fn] : kHandlers)
    if (name == cmd) return fn;
  return nullptr;
}

// ---- queries ------------------------------------------------------------------------

IRStatement& UOPCompiler::stmt_at(int64_t stmt_id) {
  auto& stmts = ir_stmts();
  // The sign is tested before the cast, so the size comparison only ever sees a non-negative
  // number.
  if (stmt_id < 0 || static_cast<size_t>(stmt_id) >= stmts.size())
    throw IndexError("there is no statement " + std::to_string(stmt_id));
  return *stmts[static_cast<size_t>(stmt_id)];
}

// count is a minimum: further operands are returned too, and a null among them is refused as well.
// The answer is a copy, so a list fetched before rename_everywhere still names the old register.
std::vector<RegPtr> UOPCompiler::operands_of(int64_t stmt_id, size_t count) {
  const auto& ops = stmt_at(stmt_id).operands;
  if (ops.size() < count)
    throw IndexError("statement " + std::to_string(stmt_id) + " has fewer than " + std::to_string(count) + " operands");
  for (const RegPtr& r : ops)
    if (!r) throw TypeError("an operand of statement " + std::to_string(stmt_id) + " is not a register");
  return ops;
}

RegPtr UOPCompiler::result_of(int64_t stmt_id) {
  const RegPtr* r = _reg_results.find(stmt_id);
  // A missing entry and an entry holding a null register are reported alike.
  if (!r || !*r) throw KeyError("statement " + std::to_string(stmt_id) + " has no result register");
  return *r;
}

int64_t UOPCompiler::get_stmt_id_by_reg(const RegPtr& reg) {
  // Registers are compared by identity, not by value. Results are searched before arguments, and
  // for several statements sharing a register the first entry found is answered.
  for (const auto& [id, r] : _reg_results.items())
    if (r == reg) return id;
  const auto& args = func_args();
  if (std::find(args.begin(), args.end(), reg) != args.end()) return kArgUser;
  throw RuntimeError((reg ? reg->repr() : std::string("None")) + " 不是结果寄存器也不是函数输入寄存器.");
}

UserSet UOPCompiler::get_used_by_others(int64_t stmt_id, const RegPtr& reg) const {
  // Leaves out the argument and reservation marks and the asking statement itself. With used_by
  // {kReservedUser, 4, 7} and statement 4 the answer is {7}; an empty answer tells the caller that
  // no one else needs the register.
  UserSet out;
  for (int64_t u : reg->used_by)
    if (u != kArgUser && u != kReservedUser && u != stmt_id) out.insert(u);
  return out;
}

// Registers that must stay loaded even when no statement reads them any more; cmd_divide and
// negated_constant ask here before releasing a constant.
bool UOPCompiler::is_protected(const RegPtr& reg) {
  RegisterCollection& bank = *regs();
  return reg == bank.SR(0) || reg == bank.SR(1) || reg == bank.ZERO_REG() || has_role(reg);
}

void UOPCompiler::rename_everywhere(const RegPtr& old_reg, const RegPtr& new_reg) {
  // Registers are shared pointers held in three places, and a reader missed in one of them would
  // keep using a released register. Only input fields of emitted statements are renamed: the
  // caller redirects s or p itself, and it also carries used_by over.
  for (const IRStatementPtr& stmt : ir_stmts())
    for (RegPtr& op : stmt->operands)
      if (op == old_reg) op = new_reg;
  for (auto& [id, list] : _uop_results.items())
    for (const UOPPtr& u : list) u->update_regs(old_reg, new_reg, {"a1", "a2", "m1", "m2"});
  for (auto& [id, r] : _reg_results.items())
    if (r == old_reg) r = new_reg;
}

// ---- handlers -------------------------------------------------------------------------

RegPtr UOPCompiler::cmd_constant(int64_t stmt_id) {
  // Emits nothing: the operand's register itself becomes the result. The statement is then taken
  // out of the register's users, because no emitted statement reads it on its behalf.
  RegPtr reg = operands_of(stmt_id, 1)[0];
  update_result_reg(stmt_id, reg);
  reg->used_by.erase(stmt_id);
  return reg;
}

// Number kinds need no work here, so a conversion passes its operand's register through like a
// constant.
RegPtr UOPCompiler::cmd_convert(int64_t stmt_id) { return cmd_constant(stmt_id); }

RegPtr UOPCompiler::cmd_add(int64_t stmt_id) {
  const auto opr = operands_of(stmt_id, 2);
  RegPtr result = result_of(stmt_id);
  // The destination was recorded for the statement beforehand; result_of throws if it is absent.
  append(stmt_id, uop_builder->add(opr[0], opr[1], result));
  return result;
}

RegPtr UOPCompiler::cmd_multiply(int64_t stmt_id) {
  const auto opr = operands_of(stmt_id, 2);
  const RegPtr& zero = regs()->ZERO_REG();
  // The test is for the bank's zero register itself, so a zero that is only known at run time
  // still gets a real multiplication.
  if (opr[0] == zero || opr[1] == zero) {
    // Readers of the product read the zero register itself.
    update_result_reg(stmt_id, zero);
    return zero;
  }
  RegPtr result = result_of(stmt_id);
  append(stmt_id, uop_builder->multiply(opr[0], opr[1], result));
  return result;
}

RegPtr UOPCompiler::cmd_divide(int64_t stmt_id) {
  const auto opr = operands_of(stmt_id, 2);
  const RegPtr& divisor = opr[1];
  // The reciprocal is worked out during compilation, so the divisor's value has to be known now.
  if (!is_preloaded(divisor)) throw NotImplementedError("暂只支持除以常数");
  const UserSet others = get_used_by_others(stmt_id, divisor);
  const auto v = number_of(divisor->value);
  if (!v) throw RuntimeError("constant register " + divisor->repr() + " holds no value");
  // Catches both integer 0 and 0.0 before the reciprocal would become infinite.
  if (as_double(*v) == 0.0) throw ZeroDivisionError("float division by zero");
  // For x / 4 this finds or creates a constant 0.25 and the statement becomes x * 0.25. A divisor
  // of 1 can get its own register back, since 1 and 1.0 compare equal; that is why the release
  // below also requires divisor != divider.
  RegPtr divider = add_constant_reg(Number{1.0 / as_double(*v)});
  divider->used_by.insert(stmt_id);
  set_alias(divider, "1/" + number_text(*v));
  // The emitted multiply reads the dividend and the reciprocal: neither may be freed.
  if (others.empty() && !is_protected(divisor) && divisor != divider && divisor != opr[0]) {
    divisor->release();
    remove_preload(divisor);
  }
  RegPtr result = result_of(stmt_id);
  append(stmt_id, uop_builder->multiply(opr[0], divider, result));
  return result;
}

RegPtr UOPCompiler::cmd_power(int64_t stmt_id) {
  const auto opr = operands_of(stmt_id, 2);
  const RegPtr& exponent = opr[1];
  // The length of the multiplication chain depends on the exponent, so it must be a constant.
  if (!is_preloaded(exponent)) throw NotImplementedError("暂不支持非常数次幂 " + exponent->repr());
  const auto v = number_of(exponent->value);
  if (!v) throw RuntimeError("constant register " + exponent->repr() + " holds no value");
  int64_t n = 0;
  if (const auto* i = std::get_if<int64_t>(&*v)) {
    n = *i;
  } else {
    const double d = std::get<double>(*v);
    // 3.0 is accepted as 3, while 2.5, infinity and NaN are refused.
    if (!std::isfinite(d) || d != std::trunc(d)) throw NotImplementedError("暂不支持非整数次幂 " + py_repr(d));
    // The bound lies just under the int64_t maximum of about 9.22e18, so the cast below stays in
    // range.
    if (std::fabs(d) > 9.0e18) throw OverflowError("exponent " + py_repr(d) + " is too large to expand into multiplications");
    n = static_cast<int64_t>(d);
  }
  // Replaces a floating 3.0 by the integer 3. Later constant lookups still match either form,
  // because value_equals compares mixed kinds as doubles.
  exponent->value = RegValue{n};
  if (n < 0) throw NotImplementedError("暂不支持负数次幂 " + std::to_string(n));
  // Anything to the power 0 is answered with the one register, including a base of 0, and no
  // multiplication is emitted.
  if (n == 0) {
    const RegPtr& one = regs()->ONE_REG();
    add_preload(one);  // its value must be loaded like any other constant's
    update_result_reg(stmt_id, one);
    return one;
  }
  // The first power is the base itself, handled like a conversion without a new register.
  if (n == 1) return cmd_convert(stmt_id);
  // Builds the power one factor at a time. For n = 4 the chain is d1 = x*x, d2 = d1*x, d3 = d2*x:
  // one multiplication here and n - 2 = 2 in the loop. For n = 2 the loop does not run.
  RegPtr last = regs()->unused_dummy_reg();
  last->used_by.insert(stmt_id);
  append(stmt_id, uop_builder->multiply(opr[0], opr[0], last));
  for (int64_t k = 0; k < n - 2; ++k) {
    RegPtr next = regs()->unused_dummy_reg();
    next->used_by.insert(stmt_id);
    append(stmt_id, uop_builder->multiply(last, opr[0], next));
    last = std::move(next);
  }
  // Only the last link holds the full power, so readers of the statement are pointed at it; the
  // register originally set aside for the result is not written.
  update_result_reg(stmt_id, last);
  return last;
}

RegPtr UOPCompiler::negated_constant(int64_t stmt_id, const RegPtr& opr, const UserSet& others) {
  const auto v = number_of(opr->value);
  if (!v) throw RuntimeError("constant register " + opr->repr() + " holds no value");
  // The sign is applied during compilation: for a constant 2 a register holding -2 is found or
  // created, and no negation has to be emitted.
  const Number neg = negated(*v);
  RegPtr sr_x_neg = add_constant_reg(neg);
  sr_x_neg->used_by.insert(stmt_id);
  set_alias(sr_x_neg, "-" + opr->short_name().value_or(""));
  // The answered register, and the registers every program reads, stay preloaded.
  if (others.empty() && opr != sr_x_neg && !is_protected(opr) && opr != regs()->ONE_REG()) {
    // The alias set above refers to opr by name. Since opr is about to be released, the plain
    // number replaces it.
    set_alias(sr_x_neg, number_text(neg));
    // Reached only when no other statement reads opr. Zero equals its own negation, so
    // add_constant_reg can answer with opr itself, which the condition above keeps from being
    // released.
    opr->release();
    remove_preload(opr);
  }
  return sr_x_neg;
}

RegPtr UOPCompiler::get_negated(int64_t stmt_id, const RegPtr& opr) {
  // Chooses between three ways: a constant gets a negated constant, a value whose producing CALCU
  // can be redirected is negated where it is produced, and anything else is moved through the
  // ports in this statement.
  UserSet others = get_used_by_others(stmt_id, opr);
  const auto& own = stmt_at(stmt_id).operands;
  // x - x: the statement itself reads the value again.
  if (std::count(own.begin(), own.end(), opr) > 1) others.insert(stmt_id);
  if (is_preloaded(opr)) return negated_constant(stmt_id, opr, others);
  RegisterCollection& bank = *regs();
  const RegPtr pos = bank.pos_reg(), neg = bank.neg_reg();

  // The negation read at once from the port into a register of its own, in this
  // statement: a later write of pos_reg cannot reach it.
  auto negate_here = [&]() {
    RegPtr sr = bank.unused_dummy_reg();
    // Only this statement reads the copy, and opr is left as it was, so its other readers are
    // unaffected.
    sr->used_by = UserSet{stmt_id};
    append(stmt_id, uop_builder->move(opr, pos));
    append(stmt_id, uop_builder->move(neg, sr));
    return sr;
  };
  // An argument is not computed by a statement of this function, so there is no writer to
  // redirect.
  if (opr->as_arg) return negate_here();
  const int64_t producer = get_stmt_id_by_reg(opr);
  UOPPtr writer;
  // Walks the producer's list backwards past the NOPs to its last CALCU. A producer that emitted
  // nothing, such as a constant or a conversion, leaves writer null. The label is then tested
  // before std::get, because a CALCU with two results does not hold a single RegPtr.
  if (producer >= 0)
    if (auto* list = _uop_results.find(producer))
      for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (is_calcu(*it)) {
          writer = *it;
          break;
        }
  // Only a producer whose last step writes the value alone can write pos_reg instead;
  // otherwise the value is still in its register here.
  if (!writer || (writer->op_label != "add" && writer->op_label != "mul") ||
      std::get<RegPtr>(writer->reg_result()) != opr)
    return negate_here();

  // From here on the value no longer reaches opr: it goes to pos_reg, and neg_reg offers its
  // negation. Both branches below must therefore replace every use of opr.
  writer->set_reg_result(pos);
  RegPtr sr_x_neg = bank.unused_dummy_reg();
  // The producer is listed as a user because the register is already written there, so its live
  // range has to start at that point.
  sr_x_neg->used_by = UserSet{stmt_id, producer};
  // No one else needs the positive value, so a single move saves the negation and opr disappears.
  if (others.empty() || others == UserSet{producer}) {
    append(producer, uop_builder->move(neg, sr_x_neg));
    // The positive value now exists nowhere, so no statement may go on naming opr as its result.
    for (auto& [id, r] : _reg_results.items())
      if (r == opr) r = bank.NONE_REG();
    opr->release();
    return sr_x_neg;
  }
  RegPtr sr_x = bank.unused_dummy_reg();
  sr_x->used_by = opr->used_by;  // a set of its own
  // One CALCU saves both signs from the ports: neg_reg + 0 goes to sr_x_neg and pos_reg * 1 goes
  // to sr_x. This branch also serves x - x, which needs both values in the same statement.
  append(producer, uop_builder->add_multiply(neg, int64_t{0}, pos, int64_t{1}, sr_x_neg, sr_x));
  // The factor 1 needs the one register loaded.
  add_preload(bank.ONE_REG());
  // Must come after the new register has taken over the users and before opr is released, so that
  // remaining readers find the positive value in sr_x.
  rename_everywhere(opr, sr_x);
  opr->release();
  return sr_x_neg;
}

RegPtr UOPCompiler::cmd_negate(int64_t stmt_id) {
  const RegPtr opr = operands_of(stmt_id, 1)[0];
  // The negated membrane value can be read directly from V_NEG, so this case emits nothing.
  RegPtr result = opr == regs()->V() ? regs()->V_NEG() : get_negated(stmt_id, opr);
  update_result_reg(stmt_id, result);
  return result;
}

RegPtr UOPCompiler::cmd_subtract(int64_t stmt_id) {
  // a - b is emitted as a + (-b), so only the second operand is negated.
  const RegPtr subtrahend = operands_of(stmt_id, 2)[1];
  RegPtr negative;
  if (subtrahend == regs()->V()) {
    negative = regs()->V_NEG();
    negative->used_by.insert(stmt_id);
  } else {
    negative = get_negated(stmt_id, subtrahend);
  }
  // Read after the negation, which may have renamed the minuend.
  RegPtr result = result_of(stmt_id);
  // The operands are fetched again because the list read at the top is a copy and may still name a
  // register that get_negated released.
  append(stmt_id, uop_builder->add(operands_of(stmt_id, 2)[0], negative, result));
  return result;
}

// ---- compile ------------------------------------------------------------------------

int64_t UOPCompiler::later_reader(int64_t stmt_id, const RegPtr& var) {
  // Ids from n upwards belong to write-back steps, not IR statements, and are ignored. With six
  // statements, statement 2 and users {1, 2, 5}, the answer is 5.
  const int64_t n = statement_count();
  std::vector<RegPtr> views{var};
  if (var == regs()->V()) views.push_back(regs()->V_NEG());  // -V is read through V_NEG
  for (const RegPtr& view : views)
    for (int64_t u : view->used_by)
      if (u > stmt_id && u < n) return u;
  return -1;
}

void UOPCompiler::write_output(int64_t stmt_id, const std::string& name, const RegPtr& target,
                               int64_t& ir_id, bool refuse_old_reads) {
  RegPtr old = result_of(stmt_id);
  // The value is already where it belongs, and releasing old below would free the target itself.
  if (old == target) return;
  std::vector<std::pair<UOPPtr, bool>> writers;  // (statement, writes s)
  // Only a virtual register may be swapped for the target. Arguments, constants and ports keep
  // their identity and take the copying path.
  if (auto* list = _uop_results.find(stmt_id); list && is_virtual(old))
    for (const UOPPtr& u : *list)
      if (is_calcu(u)) {
        if (u->s == old) writers.emplace_back(u, true);
        if (u->p == old) writers.emplace_back(u, false);
      }
  if (writers.empty()) {
    // Nothing of the statement writes the value (a constant, an argument, a port): copy it
    // into the variable's register once every statement has read the old value.
    old->used_by.insert(ir_id);
    target->used_by.insert(ir_id);
    append(ir_id, uop_builder->move(old, target));
    ++ir_id;
    return;
  }
  if (refuse_old_reads) {
    // Writing the new value at statement stmt_id hands any later reader of the variable the
    // new value instead of the old one.
    if (const int64_t u = later_reader(stmt_id, target); u >= 0)
      throw ValueError("output " + name + " is written to register " + target->name.value_or("?") +
                       " at statement " + std::to_string(stmt_id) + ", but statement " + std::to_string(u) +
                       " still reads the value it held before");
  }
  // The order matters: the writers are redirected first, then the target takes over the users so
  // its live range covers the old readers, then the readers are renamed, and only then is the old
  // register released.
  for (const auto& [u, sum] : writers) (sum ? u->s : u->p) = target;
  target->used_by.insert(old->used_by.begin(), old->used_by.end());
  rename_everywhere(old, target);
  old->release();
}

void UOPCompiler::compile() {
  // A second call would append every statement again.
  if (_compiled) return;
  // Names handed over by compile_all take precedence; the list is filled from the arguments only
  // when it is empty.
  if (used_arg_names.empty())
    for (const RegPtr& reg : func_args()) used_arg_names.emplace_back(reg->alias.value_or(""), reg->name.value_or(""));
  auto& stmts = ir_stmts();
  // A statement's id is its position, so the handlers run in program order and find the results of
  // earlier statements already settled.
  for (size_t k = 0; k < stmts.size(); ++k) {
    Handler fn = handler(stmts[k]->cmd);
    if (!fn) throw NotImplementedError("暂不支持指令 " + stmts[k]->cmd);
    (this->*fn)(static_cast<int64_t>(k));
  }

  // Write-back steps get ids after the last statement: with ten statements, 0 to 9, the first one
  // is 10.
  int64_t ir_id = statement_count();
  RegPtr i_reg;
  const auto arg_names = parsed_ir().func_arg_names().names();
  RegisterCollection& bank = *regs();
  const auto outputs = return_names().items();  // a copy: nothing renames outputs here
  for (const auto& [stmt_id, name] : outputs) {
    const std::string* rule = nullptr;
    // There is no break, so a name listed twice takes its last rule.
    for (const auto& [k, r] : update_method)
      if (k == name) rule = &r;
    // An output that shares its name with an argument updates that variable in place; any other
    // output needs a register of its own.
    if (std::find(arg_names.begin(), arg_names.end(), name) != arg_names.end()) {
      RegPtr arg_reg = arg_reg_named(name);
      if (!arg_reg) throw KeyError(name);
      if (is_i_func && name == "I") i_reg = arg_reg;
      // Without a rule the result counts as an increment to the variable.
      const std::string method = rule ? *rule : "acc";
      if (method == "acc") {
        RegPtr result = result_of(stmt_id);
        if (later_reader(stmt_id, arg_reg) < 0) {
          // Nothing later reads the variable's old value: add the increment in right after
          // it is computed, so that the result need not stay live to the end.
          const int64_t n = statement_count();
          // Removes write-back ids from the result's users, since the addition now happens at
          // stmt_id; leaving them would stretch its live range past the last statement.
          for (auto it = result->used_by.begin(); it != result->used_by.end();)
            it = *it >= n ? result->used_by.erase(it) : std::next(it);
          arg_reg->used_by.insert(stmt_id);
          append(stmt_id, uop_builder->add(result, arg_reg, arg_reg));
          continue;
        }
        // A later statement still reads the old value, so the addition waits until all statements
        // have run.
        _reg_results.set(ir_id, arg_reg);
        arg_reg->used_by.insert(ir_id);
        result->used_by.insert(ir_id);  // the write-back reads it: keep it live until then
        append(ir_id, uop_builder->add(result, arg_reg, arg_reg));
        ++ir_id;
      } else if (method == "update") {
        // The result replaces the variable. Since its CALCU may then write the variable early, a
        // later reader of the old value is refused.
        write_output(stmt_id, name, bank.get_reg_by_alias(name), ir_id, true);
      } else {
        throw NotImplementedError("暂不支持 update_method = " + py_quote(method));
      }
      continue;
    }
    RegPtr reg;
    if (rule) {
      // Searches from the back for an argument register that has no users and can also take a
      // result.
      for (auto it = bank.valid_func_arg_regs.rbegin(); it != bank.valid_func_arg_regs.rend(); ++it)
        if (!(*it)->has_users() && bank.valid_result_regs.contains(*it)) {
          reg = *it;
          break;
        }
      if (!reg) throw RuntimeError("找不到未被占用的可作为结果寄存器的函数参数寄存器");
      bank.use_reg(reg);
    } else {
      reg = bank.unused_arg_reg();
    }
    reg->alias = name;
    // Marks the fresh register as written at this statement. No one can be reading an older value
    // from it, so write_output is called without the check for old readers.
    reg->used_by = UserSet{stmt_id};
    write_output(stmt_id, name, reg, ir_id, false);
    if (is_i_func && name == "I") i_reg = reg;
  }

  // The threshold test belongs to the membrane function alone. This compiler only has to report
  // which register carries I.
  if (is_i_func) {
    _compiled = true;
    if (!i_reg) throw RuntimeError("the input-current function has no output named I");
    i_reg_name = i_reg->name.value_or("");
    return;
  }
  // R(0) receives V_thresh - V, which is negative once V is above the threshold: -50 - (-45) = -5.
  // The set and spike steps both read it, so it must be computed first. All closing steps share
  // one id and keep this order.
  append(ir_id, uop_builder->add(V_thresh, bank.V_NEG(), bank.R(0)));
  append(ir_id, uop_builder->v_set(bank.R(0), V_reset));
  append(ir_id, uop_builder->spike(bank.R(0)));
  append(ir_id, uop_builder->sram_save());
  append(ir_id, uop_builder->end());
  _compiled = true;
}

// ---- folding, merging, final list -----------------------------------------------------

void UOPCompiler::try_use_result_reg() {
  // NOPs are left out, so seq[i + 1] is the next statement that does any work.
  std::vector<UOPPtr> seq;
  for (const auto& [id, list] : _uop_results.items())
    for (const UOPPtr& u : list)
      if (u->op != Operator::NOP) seq.push_back(u);
  RegisterCollection& bank = *regs();
  auto reads = [](const UOPPtr& u, const RegPtr& r) {
    const auto in = u->input_regs();
    return std::find(in.begin(), in.end(), r) != in.end();
  };
  for (size_t i = 0; i + 1 < seq.size(); ++i) {
    const UOPPtr& stmt = seq[i];
    const bool sum = stmt->op_label == "add";
    if (!sum && stmt->op_label != "mul") continue;
    RegPtr r = sum ? stmt->s : stmt->p;
    // Only virtual registers are folded; a variable's register must really receive its value.
    if (!r || !r->name || !r->name->starts_with("DUMMY_")) continue;
    if (r->used_by.size() > 2) continue;
    if (!reads(seq[i + 1], r)) continue;
    bool later = false;
    // The unit's output lasts only until the next CALCU, so one reader further on rules the
    // folding out.
    for (size_t j = i + 2; j < seq.size() && !later; ++j) later = reads(seq[j], r);
    if (later) continue;
    const RegPtr& target = sum ? bank.ADD_S() : bank.MUL_P();
    // For d = a + b followed by c = d * e, the multiplication now reads ADD_S and d is released.
    // get_uop_result later clears the destination and removes one NOP.
    seq[i + 1]->update_regs(r, target);
    r->release();
    (sum ? stmt->s : stmt->p) = target;
  }
}

MergeMap UOPCompiler::merge_regs() {
  const std::vector<RegPtr> dummies = regs()->dummy_regs();
  MergeMap map;
  if (dummies.empty()) return map;
  std::vector<LiveRange> ranges;
  ranges.reserve(dummies.size());
  // Ranges are listed in the order of dummies, so positions[i] below belongs to dummies[i].
  for (const RegPtr& r : dummies) ranges.push_back({r->first(), r->last()});
  const RegisterList& free_regs = regs()->valid_result_regs;
  const RegisterPlacement placement = place_registers(ranges, static_cast<int64_t>(free_regs.size()));
  if (!placement.solved()) {
    // The listing in this message is uop_info_str, which get_uop_result fills before it calls
    // optimize().
    std::string msg = placement_failure_message(placement) + "\n" + uop_info_str + "\n函数输入:";
    if (Json* list = compiler_detail::tree_node(parsed_ir().tree, {"func_body", "statements"}); list && list->is_array())
      for (const Json& entry : *list) msg += "\n" + py_text(entry);
    throw RuntimeError(msg);
  }
  if (placement.positions.size() != dummies.size())
    throw RuntimeError("register allocation placed " + std::to_string(placement.positions.size()) +
                       " registers for " + std::to_string(dummies.size()) + " virtual registers");
  // Every position is checked before the first one is used as an index.
  for (int p : placement.positions)
    if (p < 0 || static_cast<size_t>(p) >= free_regs.size())
      throw RuntimeError("register allocation chose position " + std::to_string(p) + ", outside the " +
                         std::to_string(free_regs.size()) + " result registers");
  for (size_t i = 0; i < dummies.size(); ++i) {
    const RegPtr& real = free_regs[static_cast<size_t>(placement.positions[i])];
    map.emplace_back(dummies[i], real);
    // The real register inherits the users, so compile_all sees it as taken when it collects
    // used_regs.
    real->used_by.insert(dummies[i]->used_by.begin(), dummies[i]->used_by.end());
  }
  return map;
}

MergeMap UOPCompiler::optimize() {
  // Folding releases registers and shortens the demand on real ones, so it runs before placement.
  try_use_result_reg();
  MergeMap map = merge_regs();
  for (const auto& [virt, real] : map) virt->replace_by(*real);
  return map;
}

const std::vector<UOPPtr>& UOPCompiler::get_uop_result() {
  // Folding and the NOP removal alter the statements in place, so they must happen once; later
  // calls return the stored list.
  if (_final_uop_result) return *_final_uop_result;
  compile();
  RegisterCollection& bank = *regs();
  // The text is taken before optimize(), while the statements still name their virtual registers.
  std::string info = "\n未合并的虚拟寄存器";
  for (const auto& [n, reg] : bank.all_registers())
    if (reg->index >= kBankLayout.virtual_from && reg->has_users()) info += "\n" + reg->repr();
  info += "\n\n未优化的 UOP 语句";
  for (const auto& [id, list] : _uop_results.items())
    for (const UOPPtr& u : list)
      if (u->op != Operator::NOP) info += "\n" + u->text();
  uop_info_str = info;

  const MergeMap map = optimize();
  std::vector<UOPPtr> out;
  for (const auto& [id, list] : _uop_results.items()) out.insert(out.end(), list.begin(), list.end());
  // The size is read anew on each pass because the loop erases elements behind j.
  for (size_t j = 0; j < out.size(); ++j) {
    UOP& u = *out[j];
    u.result_bits = bank.result_bits;
    if (u.op != Operator::CALCU) continue;
    // The statements still point at the virtual register objects, so each field is switched to the
    // real register from the map.
    for (std::string_view field : {"a1", "a2", "s", "m1", "m2", "p"}) {
      RegPtr& reg = u.reg_field(field);
      for (const auto& [virt, real] : map)
        if (reg && reg == virt) {
          reg = real;
          break;
        }
    }
    // A CALCU with two results holds no single RegPtr and is skipped, as folding never touches it.
    const ResultRegs result = u.reg_result();
    const auto* one = std::get_if<RegPtr>(&result);
    if (!one || (*one != bank.ADD_S() && *one != bank.MUL_P())) continue;
    // The value is read straight from the unit's output, so nothing is stored.
    u.set_reg_result(bank.NONE_REG());
    // The unit keeps the value in ADD_S or MUL_P only until the next CALCU; one NOP less
    // is all the folding saves.
    if (j + 1 >= out.size() || out[j + 1]->op != Operator::NOP)
      throw RuntimeError("folding the result of " + u.text() + " needs a NOP after it to remove, and there is none");
    // The reader moves one step closer: of five NOPs after the CALCU, four remain.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(j) + 1);
  }
  // compile_all passes these shared registers on to the membrane compiler.
  const std::vector<RegPtr> shared = bank.used_shared_reg();
  used_shared_regs.assign(shared.begin(), shared.end());
  _final_uop_result = std::move(out);
  return *_final_uop_result;
}

// ---- the model ------------------------------------------------------------------------

CompileAllResult UOPCompiler::compile_all(FuncDict func, const ModelConstants& preload_constants,
                                          const TextMap& predefined_regs, std::optional<FuncDict> i_func,
                                          const TextMap& update_method, std::optional<int64_t> result_bits) {
  auto constant = [&](std::string_view key) -> Number {
    for (const auto& [k, v] : preload_constants)
      if (k == key) return v;
    throw KeyError("model constant " + std::string(key) + " is missing from preload_constants");
  };
  // All four are read up front, so a missing one throws before any compiler is built.
  const Number v_reset = constant("V_reset"), tau_ref = constant("tau_ref"), v_th = constant("V_th"),
               v_rest = constant("V_rest");
  const int64_t bits = result_bits.value_or(3);
  CompileAllResult out;
  out.v_compiler = std::make_shared<UOPCompiler>(std::move(func), bits, update_method);
  std::vector<UOPCompilerPtr> compilers{out.v_compiler};
  if (i_func) {
    out.i_compiler = std::make_shared<UOPCompiler>(std::move(*i_func), bits, update_method);
    out.i_compiler->is_i_func = true;
    // The input-current compiler goes first, because the membrane compiler takes over its
    // registers and names.
    compilers.insert(compilers.begin(), out.i_compiler);
  }

  std::vector<UOPPtr> statements;
  std::string i_reg_name;
  TextMap used_arg_names = predefined_regs;
  RegisterList used_shared_regs;
  std::set<std::string> used_regs;
  for (const UOPCompilerPtr& c : compilers) {
    RegisterCollection& bank = *c->regs();
    // Registers the earlier compiler left in use are marked here so this one sees them as
    // occupied. R0 and R1 are exempt and may be used again.
    for (const std::string& name : used_regs)
      if (name != "R0" && name != "R1") bank.get_reg_by_name(name)->used_by.insert(kHandedOverUser);
    c->used_arg_names = used_arg_names;
    if (!used_shared_regs.empty()) {
      c->i_reg_name = i_reg_name;
      c->used_shared_regs = used_shared_regs;
      // Each compiler has its own bank, so the register with the same index is looked up and given
      // the value and alias. Its constants can then be reused by value.
      for (const RegPtr& shared : used_shared_regs) {
        const RegPtr& reg = bank.all_registers().at(shared->index);
        reg->used_by.insert(kReservedUser);
        reg->value = shared->value;
        reg->alias = shared->alias;
        c->add_preload(reg);
        if (reg->alias == "V_thresh") c->V_thresh = reg;
        else if (reg->alias == "V_reset") c->V_reset = reg;
      }
    } else {
      // The constructor already put these two registers in the preload list; only their values are
      // missing.
      for (const RegPtr& reg : c->preload_constants) {
        if (reg->alias == "V_reset") reg->value = to_value(v_reset);
        else if (reg->alias == "T_refrac") reg->value = to_value(tau_ref);
      }
      const RegPtr& thresh = bank.unused_shared_reg();
      thresh->alias = "V_thresh";
      // Marked as used before the next unused_shared_reg call, so that V_rest gets a different
      // register.
      thresh->used_by = UserSet{kReservedUser};
      thresh->value = to_value(v_th);
      c->add_preload(thresh);
      c->V_thresh = thresh;
      const RegPtr& rest = bank.unused_shared_reg();
      rest->alias = "V_rest";
      rest->used_by = UserSet{kReservedUser};
      rest->value = to_value(v_rest);
      c->add_preload(rest);
      // The reset value of V_SET is V_reset whether or not an input-current compiler ran.
      c->V_reset = bank.SR(0);
    }
    c->compile();
    const auto& list = c->get_uop_result();
    statements.insert(statements.end(), list.begin(), list.end());
    // Collected after get_uop_result, since only placement gives the real registers their users.
    for (const auto& [n, reg] : bank.all_registers())
      if (reg->has_users() && reg->name) used_regs.insert(*reg->name);
    if (c->is_i_func) {
      i_reg_name = c->i_reg_name;
      used_shared_regs = c->used_shared_regs;
      used_arg_names = c->used_arg_names;
    }
  }
  std::vector<UOPPtr> prefix = out.v_compiler->uop_builder->sram_load();
  // The compiled lists got their width in get_uop_result; the load prefix is stamped here, and
  // only when a width was passed in.
  if (result_bits)
    for (const UOPPtr& u : prefix) u->result_bits = *result_bits;
  prefix.insert(prefix.end(), statements.begin(), statements.end());
  out.statements = std::move(prefix);
  return out;
}

}  // namespace vexakit::fpga
