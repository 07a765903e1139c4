/*
 * Turns the StableHLO statements of a neuron model into a list of zk1 statements. compile()
 * prepares the registers in a fixed order, then fills uopzk1_results with arithmetic, register
 * moves and the tails that handle threshold, reset and spike. A tail is a text template: its
 * placeholders are filled from constants and register names, its state and result names are pinned
 * to register numbers, and the assembler parses what comes out. The names a model returns select
 * the tails. These steps share the register file regs and the alias and as_return marks on its
 * registers.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk1/flow/zk1_translator.hpp"

#include <array>
#include <cmath>

namespace vexakit::zk1 {

namespace {

using K = OperandKind;
using A = RewriteAction;

// The eight commands of the front end; anything else (exponential, log) has no rule.
constexpr std::array<RewriteRule, 8> kRewriteRules{{
    {"negate", {K::Either, K::Either}, 1, A::NegateOrFold},
    {"convert", {K::Either, K::Either}, 1, A::Forward},
    {"constant", {K::Constant, K::Constant}, 1, A::Fold},
    {"add", {K::Either, K::Either}, 2, A::KeepOrFold},
    {"subtract", {K::Either, K::Either}, 2, A::KeepOrFold},
    {"multiply", {K::Either, K::Either}, 2, A::KeepOrFold},
    {"divide", {K::Either, K::Constant}, 2, A::Divide},
    {"power", {K::Either, K::Constant}, 2, A::Power},
}};

// The NOPs after each arithmetic statement, before its result may be read.
constexpr size_t kNopsAfterMath = 4;

// Results that the tails consume from their own registers: never copied by a move.
constexpr std::array<std::string_view, 4> kNotMoved{"delta_V", "V0", "V1", "V32"};

// The tail lines, with the placeholders {V_th}, {d}, {V_rst}, {I_x}, {neurons_params[0]},
// {PARAM_0}, {D_V0}, {D_V1} and {SPIKE + n}. Labels and comments are the program
// template's; the assembler drops them.
// u is committed plainly first: it integrates on while a refractory neuron's V is held.
// The V_SET self-copy then only adds d past the threshold (VRST_REG0 holding u_d + d) and
// writes nothing to a held neuron, whose u is already the new one.
constexpr std::array<std::string_view, 19> kTailVdU{
    "79: R_V_DIFF_REG0 = {V_th} - R_V_d  // V_diff = Reg_V - V_th",
    "80: R_13 = {d} + R_u_d   ",
    "81: R_u = R_u_d  // u = u_new, held or not",
    "82: NOP",
    "83: NOP",
    "85: NOP",
    "84: R_V = R_V_d, R_CTRL_PULSE = V_SET  // V = V_new if V_diff[31] = 0 else V_reset ",
    "89: R_VRST_REG0 = R_13",
    "86: NOP",
    "87: NOP",
    "88: NOP",
    "88: NOP          ",
    "86: R_u = R_u, R_CTRL_PULSE = V_SET  // u = u_new + d if V_diff[31] = 1",
    "87: R_VRST_REG0 = {V_rst}",
    "88: NOP",
    "88: NOP",
    "93: R_CTRL_PULSE = SPIKE                 //  if V_diff[31] = 1",
    "94: R_CTRL_PULSE = T_SET",
    "95: R_V_DIFF_REG0 = 0, R_CTRL_PULSE = 0 // reset V_diff",
};

// The difference is threshold minus new value, so bit 31 is set only when V_d lies above the
// threshold: with V_th 1 and V_d 1.5 it is -0.5 and V takes the reset value, while V_d equal to 1
// gives 0 and V takes V_d. The four NOPs after the subtraction let its result arrive before V_SET
// uses it.
constexpr std::array<std::string_view, 13> kTailVd{
    "79: R_V_DIFF_REG0 = {V_th} - R_V_d  // V_diff = Reg_V - V_th",
    "80: NOP",
    "81: NOP",
    "82: NOP",
    "83: NOP",
    "84: R_V = R_V_d, R_CTRL_PULSE = V_SET  // V = R_reg_0 if V_diff[31] = 0 else V_reset",
    "85: NOP",
    "86: NOP",
    "87: NOP",
    "88: NOP",
    "89: R_CTRL_PULSE = SPIKE                 //  if V_diff[31] = 1",
    "90: R_CTRL_PULSE = T_SET",
    "91: R_V_DIFF_REG0 = 0, R_CTRL_PULSE = 0 // reset V_diff",
};

constexpr std::array<std::string_view, 20> kTailDeltaVP{
    "69: R_delta_V = R_V + R_delta_V",
    "70: {PARAM_0} = R_{neurons_params[0]} + {PARAM_0}",
    "71: NOP",
    "72: NOP",
    "73: NOP",
    "74: R_delta_V = R_delta_V + {I_x}",
    "75: NOP",
    "76: NOP",
    "77: NOP",
    "78: NOP",
    "79: R_V_DIFF_REG0 = {V_th} - R_delta_V  // V_diff = V_th - new_V",
    "80: NOP",
    "81: NOP",
    "82: NOP",
    "83: NOP",
    "84: R_V = R_delta_V, R_CTRL_PULSE = V_SET  // V = new_V if V < V_th else V",
    "85: R_{neurons_params[0]} = {PARAM_0}, R_CTRL_PULSE = V_SET  ",
    "86: R_CTRL_PULSE = SPIKE",
    "87: R_CTRL_PULSE = T_SET",
    "88: R_V_DIFF_REG0 = 0, R_CTRL_PULSE = 0 // reset V_diff",
};

// The new potential is built in two additions, V + delta_V and then + I_x, each followed by four
// NOPs because the next step reads its result. With V 0.2, delta_V 0.1, I_x 0.3 and V_th 1 the sum
// is 0.6 and the difference 0.4, so bit 31 is clear and V becomes 0.6.
constexpr std::array<std::string_view, 19> kTailDeltaV{
    "69: R_delta_V = R_V + R_delta_V",
    "70: NOP",
    "71: NOP",
    "72: NOP",
    "73: NOP",
    "74: R_delta_V = R_delta_V + {I_x}",
    "75: NOP",
    "76: NOP",
    "77: NOP",
    "78: NOP",
    "79: R_V_DIFF_REG0 = {V_th} - R_delta_V  // V_diff = V_th - new_V",
    "80: NOP",
    "81: NOP",
    "82: NOP",
    "83: NOP",
    "84: R_V = R_delta_V, R_CTRL_PULSE = V_SET  // V = new_V if V < V_th else V",
    "85: R_CTRL_PULSE = SPIKE",
    "86: R_CTRL_PULSE = T_SET",
    "87: R_V_DIFF_REG0 = 0, R_CTRL_PULSE = 0 // reset V_diff",
};

// Runs the delta_V scheme on V0 and V1 side by side, the second register one statement behind the
// first so that both share the waiting time. One V_SET statement then writes both states, and
// eight spike pulses follow, one per lane. two_lane_4_lines cuts this table by position, so adding
// or removing a line here means adjusting its offsets.
constexpr std::array<std::string_view, 26> kTailTwoLane8{
    "69: {D_V0} = R_V0 + {D_V0}",
    "70: {D_V1} = R_V1 + {D_V1}",
    "71: NOP",
    "72: NOP",
    "73: NOP",
    "74: {D_V0} = {D_V0} + {I_x}",
    "75: {D_V1} = {D_V1} + {I_x}",
    "76: NOP",
    "77: NOP",
    "78: NOP",
    "79: R_V_DIFF_REG0 = {V_th} - {D_V0}  // V_diff = V_th - new_V",
    "80: R_V_DIFF_REG1 = {V_th} - {D_V1} // V_diff = V_th - new_V",
    "81: NOP",
    "82: NOP",
    "83: NOP",
    "84: R_V0 = {D_V0}, R_V1 = {D_V1}, R_CTRL_PULSE = V_SET  // V = new_V if V < V_th else V",
    "85: R_CTRL_PULSE = {SPIKE + 0}",
    "86: R_CTRL_PULSE = {SPIKE + 131072}",
    "87: R_CTRL_PULSE = {SPIKE + 262144}",
    "88: R_CTRL_PULSE = {SPIKE + 393216}",
    "89: R_CTRL_PULSE = {SPIKE + 524288}",
    "90: R_CTRL_PULSE = {SPIKE + 655360}",
    "91: R_CTRL_PULSE = {SPIKE + 786432}",
    "92: R_CTRL_PULSE = {SPIKE + 917504}",
    "93: R_CTRL_PULSE = T_SET",
    "94: R_V_DIFF_REG0 = 0, R_V_DIFF_REG1 = 0 // reset V_diff",
};

// Two-lane-4 is two-lane-8 without the pulses of lanes 4 to 7 (lines 21 to 24).
std::vector<std::string_view> two_lane_4_lines() {
  // Entries 0 to 19 end with the pulse of lane 3; entries 24 and 25 are T_SET and the clearing of
  // both differences, which the short form needs too. The result has 22 lines.
  std::vector<std::string_view> out(kTailTwoLane8.begin(), kTailTwoLane8.begin() + 20);
  out.insert(out.end(), kTailTwoLane8.begin() + 24, kTailTwoLane8.end());
  return out;
}

// The tables differ in length, so each is copied into a vector to give them one return type. The
// views still point at string literals and stay valid after the return.
std::vector<std::string_view> tail_lines(Zk1Tail tail) {
  auto all = [](const auto& a) { return std::vector<std::string_view>(a.begin(), a.end()); };
  switch (tail) {
    case Zk1Tail::V_d: return all(kTailVd);
    case Zk1Tail::V_d_u: return all(kTailVdU);
    case Zk1Tail::delta_V: return all(kTailDeltaV);
    case Zk1Tail::delta_V_p: return all(kTailDeltaVP);
    case Zk1Tail::two_lane_4: return two_lane_4_lines();
    case Zk1Tail::two_lane_8: return all(kTailTwoLane8);
  }
  return {};
}

constexpr std::string_view kSpikePrefix = "SPIKE + ";

// The keys are matched exactly as they stand between the braces, so a new placeholder in a tail
// table needs a branch here, or filling that tail throws.
std::string placeholder_value(std::string_view key, const Zk1TailValues& v) {
  if (key == "V_th") return v.V_th;
  if (key == "d") return v.d;
  if (key == "V_rst") return v.V_rst;
  if (key == "I_x") return v.I_x;
  if (key == "neurons_params[0]") return v.param;
  if (key == "PARAM_0") return v.PARAM_0;
  if (key == "D_V0") return v.D_V0;
  if (key == "D_V1") return v.D_V1;
  if (key.starts_with(kSpikePrefix)) {
    // The number after the prefix is the lane already shifted to bit 17: lane 1 is 131072 and
    // gives 4096 + 131072 = 135168, lane 7 is 917504 and gives 921600.
    const auto lane = parse_decimal(key.substr(kSpikePrefix.size()));
    if (!lane) throw ValueError("tail placeholder {" + std::string(key) + "} does not end in a lane number");
    // The integer itself, so that the assembler reads a raw 32-bit word.
    return to_string(PyInt{member_by_name(IntEnumKind::CTRL_PULSE, "SPIKE")->value()} + *lane);
  }
  throw ValueError("no tail fills the placeholder {" + std::string(key) + "}");
}

// Copies the text between placeholders and replaces each {key} by its value; inserted values are
// not scanned again. With param "a" and PARAM_0 "R5", "R_{neurons_params[0]} = {PARAM_0}" becomes
// "R_a = R5". Each opening brace in a tail line needs its closing one.
std::string fill(std::string_view line, const Zk1TailValues& v) {
  std::string out;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t open = line.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = line.find('}', open);
    out.append(line.substr(pos, open - pos));
    out += placeholder_value(line.substr(open + 1, close - open - 1), v);
    pos = close + 1;
  }
  if (pos < line.size()) out.append(line.substr(pos));
  return out;
}

bool is_name_list(const CompileConstant& c) { return std::holds_alternative<NameList>(c); }

bool is_register_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A register name pinned to the register it must mean in a tail.
using RegisterPin = std::pair<std::string, RegPtr>;

// Writes every token "R_<name>" of a pinned name as its register's number, so that the
// assembler cannot take another register that carries the same alias. A token is the
// longest run of name characters after "R_", as the assembler reads it.
std::string pin_registers(std::string_view text, const std::vector<RegisterPin>& pins) {
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find("R_"); at != std::string_view::npos; at = text.find("R_", at + 2)) {
    // Skips an "R_" inside a longer name, such as the one in "VAR_x". This also keeps the search
    // from matching again within a token it has just replaced, so pos never lies beyond the next
    // match that is accepted.
    if (at > 0 && is_register_name_char(text[at - 1])) continue;
    size_t end = at + 2;
    while (end < text.size() && is_register_name_char(text[end])) ++end;
    // The whole token is compared, so a pin for V leaves R_V_d alone. With V pinned to register 3
    // and V_d to register 5, "R_V = R_V_d" becomes "R3 = R5". Names without a pin, such as
    // R_CTRL_PULSE, pass through unchanged.
    const std::string_view name = text.substr(at + 2, end - at - 2);
    for (const auto& [pinned, reg] : pins) {
      if (pinned != name) continue;
      out.append(text.substr(pos, at - pos));
      out += "R" + std::to_string(reg->index);
      pos = end;
      break;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// Does no bounds check; emit tests that a statement has at least two operands before it calls
// this.
const StatementOperand& operand(const StableHLOStatement& s, size_t i) { return s.operands[i]; }

// An operand as the builders take it. The second is a register or an immediate; the
// first stays as it is: a register, the integer 0 of a negation, or a number.
AsmOperand asm_operand(const StatementOperand& op, bool second) {
  // Constants and integers are taken first, and what remains must be a register. A text or an
  // absent operand ends in the error below, which quotes the operand and its kind.
  if (const double* c = std::get_if<double>(&op)) {
    if (second) return IEEE754::from_real(*c);
    return *c;
  }
  if (const int64_t* i = std::get_if<int64_t>(&op)) return PyInt{*i};
  if (RegPtr reg = UOPzk1Compiler::as_register(op)) return reg;
  const std::string shown = std::holds_alternative<std::string>(op) ? py_quote(std::get<std::string>(op)) : "None";
  throw ValueError("不支持的类型 value = " + shown + " type(value) = " + compiler_detail::operand_kind_text(op));
}

}  // namespace

// The span refers to a table with static storage, so callers may keep it.
std::span<const RewriteRule> Zk1Target::rewrite_rules() { return kRewriteRules; }

// The order of the steps matters. R13 has to be reserved before merge_regs, so that the mark is
// already there when registers are merged. The registers have to be settled before emit and the
// tails, because the tails write register numbers into their text. Moves come before the tails, so
// a tail reads state registers that the moves have already updated. The list is cleared first, so
// that a repeated run does not append to older statements.
const std::vector<UOPzk1Ptr>& UOPzk1Compiler::compile() {
  if (_compiled) return uopzk1_results;
  update_stablehlo_statements();
  bind_g_results();
  release_unused_args();
  reserve_tail_scratch();
  merge_regs();
  name_results();
  uopzk1_results.clear();
  emit();
  append_moves();
  append_tails();
  return uopzk1_results;
}

void UOPzk1Compiler::bind_g_results() {
  // A "g1" or "g2" whose old value a later statement still reads keeps its own register
  // and reaches the named one through the moves at the end.
  bind_returns(std::vector<std::string>{"g1", "g2"}, LateReader::KeepOwnRegister);
}

void UOPzk1Compiler::reserve_tail_scratch() {
  bool v_d = false, u_d = false;
  for (const auto& [k, n] : return_names().items()) {
    v_d = v_d || n == "V_d";
    u_d = u_d || n == "u_d";
  }
  // Only the tail for V_d together with u_d uses R13, so other models keep it for their own
  // values. The flag lets a repeated call return before the check below, which would otherwise
  // meet the reservation made by the first call.
  if (!v_d || !u_d || tail_scratch_reserved_) return;
  // The V_d-u tail writes R13 before it reads V_d and u_d again: nothing of the model
  // may live there.
  const RegPtr& r13 = regs->at(kTailScratch);
  if (r13->has_users())
    throw ValueError("the V_d/u_d tail needs R13 as its scratch register, but R13 is in use: " + r13->repr());
  r13->used_by = UserSet{kReservedUser};
  tail_scratch_reserved_ = true;
}

// Walks the statement table in order and turns each entry into what the builder returns plus four
// NOPs. Only add, subtract and multiply are accepted, so the other commands must have been folded
// or rewritten before this point.
void UOPzk1Compiler::emit() {
  auto& table = stablehlo_statements();
  for (size_t k = 0; k < table.size(); ++k) {
    for (const StableHLOStatementPtr& s : table[k]) {
      const bool add = s->cmd == "add", subtract = s->cmd == "subtract", multiply = s->cmd == "multiply";
      if (!add && !subtract && !multiply) throw NotImplementedError("暂不支持指令 " + s->cmd);
      if (s->operands.size() < 2)
        throw ValueError("statement " + std::to_string(k) + " (" + s->cmd + ") needs two operands, not " +
                         std::to_string(s->operands.size()));
      // Results are keyed by the position k in the table, not by the statement, so all statements
      // in one entry write to the same register.
      const ResultItem* result = stmt_results.find(static_cast<int64_t>(k));
      if (!result) throw KeyError(std::to_string(k));
      const RegPtr* c = std::get_if<RegPtr>(result);
      if (!c) throw ValueError("表达式不支持类型 c = " + item_text(*result) + ", 只支持 Registerzk1");
      const AsmOperand a = asm_operand(operand(*s, 0), false);
      const AsmOperand b = asm_operand(operand(*s, 1), true);
      const std::vector<UOPzk1Ptr> built =
          add ? uop_builder->add(a, b, *c) : subtract ? uop_builder->subtract(a, b, *c) : uop_builder->multiply(a, b, *c);
      uopzk1_results.insert(uopzk1_results.end(), built.begin(), built.end());
      const auto nop = std::make_shared<NOP>();
      // The same NOP object is inserted four times, so the four list entries share it; changing it
      // through one of them would change the others.
      uopzk1_results.insert(uopzk1_results.end(), kNopsAfterMath, nop);
    }
  }
}

// Names the parameter that the delta_V tail updates itself: the first entry of neurons_params, and
// only if the model returns delta_V. Later entries are ordinary results and go through
// append_moves. A value that is no list gives nothing here and is reported by append_tails.
std::optional<std::string> UOPzk1Compiler::tail_parameter() const {
  if (!returned_register("delta_V") || !constants) return std::nullopt;
  for (const auto& [key, value] : *constants) {
    if (key != "neurons_params") continue;
    const NameList* names = std::get_if<NameList>(&value);
    if (!names || names->empty()) return std::nullopt;
    return names->front();
  }
  return std::nullopt;
}

void UOPzk1Compiler::append_moves() {
  // The delta_V tail adds the parameter's returned change to the parameter's register
  // itself: copying the change there first would make it read the change twice.
  const std::optional<std::string> parameter = tail_parameter();
  // For each returned register, looks for the first other register whose alias is the returned
  // name and emits one move into it. A result returned as "g1" in R4, with another register
  // aliased "g1" in R2, gives the move R4 to R2. Without such a register no move is made.
  for (const RegPtr& r : regs->used_regs()) {
    if (!r->as_return) continue;
    const std::string& name = *r->as_return;
    // When there is no tail parameter the optional is empty and equals no name, so only the fixed
    // list holds results back.
    if (std::find(kNotMoved.begin(), kNotMoved.end(), name) != kNotMoved.end() || name == parameter) continue;
    for (const RegPtr& q : regs->used_regs()) {
      if (same_register(q, *r) || q->alias != name) continue;
      const auto built = uop_builder->move(r, q);
      uopzk1_results.insert(uopzk1_results.end(), built.begin(), built.end());
      break;
    }
  }
}

// Gives a null pointer when no used register is returned under this name. append_tails relies on
// that to decide which tails apply, so callers have to test the result.
RegPtr UOPzk1Compiler::returned_register(std::string_view name) const {
  for (const RegPtr& r : regs->used_regs())
    if (r->as_return == name) return r;
  return nullptr;
}

RegPtr UOPzk1Compiler::state_register(std::string_view name) const {
  // The result of the same name carries the name as its alias too; it holds the new
  // value, never the state. A register predefined for the variable comes first; without
  // one, the function's argument register of that name holds the state.
  RegPtr found;
  for (const RegPtr& r : regs->used_regs()) {
    if (r->alias != name && r->name != name) continue;
    if (r->as_return == name) continue;
    // A reserved register ends the search at once. Any other match is only remembered, and the
    // first one is kept in case no reserved one follows.
    if (r->used_by.contains(kReservedUser)) return r;
    if (!found) found = r;
  }
  if (!found) throw KeyError(RegisterCollection::missing_key_message(py_quote(name)));
  return found;
}

// A text constant is passed on as written, so it can hold whatever the assembler accepts; the
// finite check covers numbers only. Integers go through double, which is exact up to 2^53.
std::string UOPzk1Compiler::constant_text(std::string_view name, const CompileConstant& value) {
  double number = 0.0;
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  if (const PyInt* i = std::get_if<PyInt>(&value)) number = static_cast<double>(*i);
  else if (const double* d = std::get_if<double>(&value)) number = *d;
  else throw TypeError("the constant " + std::string(name) + " must be a number or a text, not a list of names");
  if (!std::isfinite(number))
    throw ValueError("the constant " + std::string(name) + " = " + py_repr(number) + " is no finite number: the tail cannot hold it");
  // Fixed notation keeps an exponent out of the tail text: 0.5 becomes "0.5" followed by 59 zeros.
  return py_format_fixed(number, 60);
}

std::string UOPzk1Compiler::tail_text(Zk1Tail tail, const Zk1TailValues& values) {
  constexpr std::string_view indent = "                ";  // 16 blanks
  std::string out = "\n";
  for (std::string_view line : tail_lines(tail)) out += std::string(indent) + fill(line, values) + "\n";
  return out + std::string(indent);
}

// Results are looked up by as_return and states by state_register, because a result can carry the
// same alias as the state it replaces. Pinning works on the filled text, since a name such as
// R_{neurons_params[0]} is complete only then. Every name is resolved before the first statement
// is appended, so a missing register leaves uopzk1_results as it was.
void UOPzk1Compiler::append_text(const std::string& text, const std::vector<std::string>& results,
                                 const std::vector<std::string>& states) {
  std::vector<RegisterPin> pins;
  for (const std::string& name : results) {
    RegPtr r = returned_register(name);
    if (!r) throw KeyError(RegisterCollection::missing_key_message(py_quote(name)));
    pins.emplace_back(name, std::move(r));
  }
  for (const std::string& name : states) pins.emplace_back(name, state_register(name));
  auto statements = UOPzk1::create_from_expr(pin_registers(text, pins), regs);
  while (auto s = statements.next()) uopzk1_results.push_back(std::move(*s));
}

// The three checks are independent, so a model that returns both V_d and delta_V gets both tails,
// in that order. Constants are read only for the tail that needs them: d and V_rst, for example,
// only when u_d is returned as well.
void UOPzk1Compiler::append_tails() {
  if (returned_register("V_d")) {
    Zk1TailValues v;
    v.V_th = constant_text("V_th", constant("V_th"));
    const bool with_u = returned_register("u_d") != nullptr;
    if (with_u) {
      v.d = constant_text("d", constant("d"));
      v.V_rst = constant_text("V_rst", constant("V_rst"));
    }
    if (with_u) append_text(tail_text(Zk1Tail::V_d_u, v), {"V_d", "u_d"}, {"V", "u"});
    else append_text(tail_text(Zk1Tail::V_d, v), {"V_d"}, {"V"});
  }
  if (returned_register("delta_V")) {
    const CompileConstant& params = constant("neurons_params");
    if (!is_name_list(params)) throw TypeError("the constant neurons_params must be a list of parameter names");
    const NameList& names = std::get<NameList>(params);
    Zk1TailValues v;
    v.I_x = constant_text("I_x", constant("I_x"));
    v.V_th = constant_text("V_th", constant("V_th"));
    // An empty list is allowed and selects the tail without a parameter. Otherwise the model must
    // return the first parameter, because the tail adds that result to the old value.
    if (!names.empty()) {
      const RegPtr p = returned_register(names.front());
      if (!p) throw ValueError("the delta_V tail finds no result register (PARAM_0) for the parameter " + names.front() +
                         ", the first of neurons_params: no update function returns it");
      v.param = names.front();
      // A register without a name is written by its number, such as "R5".
      v.PARAM_0 = p->name.value_or("R" + std::to_string(p->index));
    }
    if (names.empty()) append_text(tail_text(Zk1Tail::delta_V, v), {"delta_V"}, {"V"});
    else append_text(tail_text(Zk1Tail::delta_V_p, v), {"delta_V"}, {"V", names.front()});
  }
  if (returned_register("V0")) {
    Zk1TailValues v;
    std::optional<std::string> d_v0, d_v1;
    for (const RegPtr& r : regs->used_regs()) {
      const std::string name = r->name.value_or("R" + std::to_string(r->index));
      if (r->as_return == "V0") d_v0 = name;
      if (r->as_return == "V1") d_v1 = name;
    }
    if (!d_v1) throw ValueError("the two-lane tail finds no result register (D_V1) for V1: V0 needs an update function "
                       "returning V1 too");
    v.D_V0 = *d_v0;
    v.D_V1 = *d_v1;
    const CompileConstant& cfg = constant("cfg");
    const double* d = std::get_if<double>(&cfg);
    const PyInt* i = std::get_if<PyInt>(&cfg);
    // The constant may be an integer or a floating-point number, so both 3 and 3.0 select eight
    // lanes and 2 or 2.0 four; the text "3" is refused.
    const bool eight = (i && *i == 3) || (d && *d == 3.0);
    const bool four = (i && *i == 2) || (d && *d == 2.0);
    if (!eight && !four)
      throw ValueError("the two-lane tail is written for cfg 2 (int16) or 3 (int8), not cfg = " +
                       (std::holds_alternative<std::string>(cfg) ? py_quote(std::get<std::string>(cfg))
                                                                 : constant_text("cfg", cfg)));
    v.I_x = constant_text("I_x", constant("I_x"));
    v.V_th = constant_text("V_th", constant("V_th"));
    // No result names are pinned here, because D_V0 and D_V1 were filled in as register names. V0
    // and V1 are pinned as states, so they mean the old potentials and not the results returned
    // under the same names.
    append_text(tail_text(eight ? Zk1Tail::two_lane_8 : Zk1Tail::two_lane_4, v), {}, {"V0", "V1"});
  }
}

UOPzk1Compiler::CompileAllResult UOPzk1Compiler::compile_all(const FuncDict& funcs,
                                                             const std::optional<CompileConstants>& constants,
                                                             const std::optional<TextMap>& predefined_regs,
                                                             const std::optional<TextMap>& update_method) {
  return compile_model<UOPzk1Compiler, CompileAllResult>(funcs, constants, predefined_regs, update_method);
}

// Takes two compilers that the caller has already built, whereas compile_all starts from the
// functions themselves.
std::vector<UOPzk1Ptr> UOPzk1Compiler::compile_in_turn(const std::shared_ptr<UOPzk1Compiler>& i_compiler,
                                                       const std::shared_ptr<UOPzk1Compiler>& v_compiler,
                                                       const std::optional<CompileConstants>& constants,
                                                       const TextMap& predefined_regs) {
  return compile_pair(i_compiler, v_compiler, constants, predefined_regs);
}

}  // namespace vexakit::zk1

// Generates the shared compiler's member functions for zk1 in this translation unit, so a mismatch
// between Zk1Target and the base class shows up when this is compiled.
template class vexakit::CompilerBase<vexakit::zk1::Zk1Target>;
