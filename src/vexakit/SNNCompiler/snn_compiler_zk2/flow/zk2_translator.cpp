/*
 * Compiles neuron equations into a flat list of zk2 statements. The stages share the statement
 * table, the register file in `regs`, the result map and the output list, and rely on what earlier
 * stages left there: emit() needs a result register for each table index that holds statements,
 * and the tails look registers up by the returned and argument names recorded on them. Emission
 * goes through the statement builder, while the tails are written as assembler text and parsed
 * against the same registers. The finished list is kept and handed out again on later calls.
 */
#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"

#include <array>

namespace vexakit::zk2 {

namespace {

using K = OperandKind;
using A = RewriteAction;

// Negate, convert, constant and power have no row in kEmitRules, so they must be replaced or
// folded before emission; the other six commands have one.
constexpr std::array<RewriteRule, 10> kRewriteRules{{
    {"negate", {K::Register, K::Register}, 1, A::SubtractFromZero},
    {"convert", {K::Either, K::Either}, 1, A::Forward},
    {"constant", {K::Constant, K::Constant}, 1, A::Fold},
    {"add", {K::Either, K::Either}, 2, A::Keep},
    {"subtract", {K::Either, K::Either}, 2, A::Keep},
    {"multiply", {K::Either, K::Either}, 2, A::Keep},
    {"exponential", {K::Register, K::Register}, 1, A::Keep},
    {"log", {K::Register, K::Register}, 1, A::Keep},
    {"divide", {K::Either, K::Either}, 2, A::Divide},
    {"power", {K::Either, K::Constant}, 2, A::Power},
}};

// The builder operation of each emitted command and the NOPs it needs after it.
enum class Emit { Add, Subtract, Multiply, Divide, Exponential, Log };
struct EmitRule {
  std::string_view cmd;
  Emit op;
  int nops;
};
// The counts go into the list as they stand: an add whose builder returns one statement takes five
// entries, an exponential ten. The tail texts keep the same distance of four statements between an
// addition and the row that reads its result.
constexpr std::array<EmitRule, 6> kEmitRules{{
    {"add", Emit::Add, 4},
    {"subtract", Emit::Subtract, 4},
    {"multiply", Emit::Multiply, 4},
    {"divide", Emit::Divide, 7},
    {"exponential", Emit::Exponential, 9},
    {"log", Emit::Log, 9},
}};

const EmitRule& emit_rule(std::string_view cmd) {
  for (const EmitRule& r : kEmitRules)
    if (r.cmd == cmd) return r;
  throw NotImplementedError("暂不支持指令 " + std::string(cmd));
}

const StatementOperand& operand(const StableHLOStatement& s, size_t i) {
  if (i >= s.operands.size()) throw IndexError("list index out of range");
  return s.operands[i];
}

// An operand as the builders print it. A constant becomes its 32-bit immediate in either
// position: JAX writes the constant first in c * x, c - x and c / x, and the arithmetic
// grammar takes an immediate as first source.
AsmOperand asm_operand(const StatementOperand& op) {
  // Only a double is encoded here; an integer goes on as a PyInt, so 2.0 and 2 reach the builder
  // as different operand types.
  if (const double* c = std::get_if<double>(&op)) return IEEE754::from_real(*c);
  if (const int64_t* i = std::get_if<int64_t>(&op)) return PyInt{*i};
  if (RegPtr reg = UOPzk2Compiler::as_register(op)) return reg;
  const std::string shown = std::holds_alternative<std::string>(op) ? py_quote(std::get<std::string>(op)) : "None";
  throw ValueError("不支持的类型 value = " + shown + " type(value) = " + compiler_detail::operand_kind_text(op));
}

std::string constant_text(const CompileConstant& c) {
  if (const PyInt* i = std::get_if<PyInt>(&c)) return to_string(*i);
  if (const double* d = std::get_if<double>(&c)) return py_repr(*d);
  if (const NameList* names = std::get_if<NameList>(&c)) {
    std::string out = "[";
    for (size_t i = 0; i < names->size(); ++i) out += (i ? ", " : "") + py_quote((*names)[i]);
    return out + "]";
  }
  // A string goes in without quotes, so in a tail it is read as part of the expression.
  return std::get<std::string>(c);
}

std::string lines(std::string_view indent, std::initializer_list<std::string> rows) {
  std::string out = "\n";
  for (const std::string& row : rows) out += std::string(indent) + row + "\n";
  return out + std::string(indent);
}

constexpr std::string_view kThresholdIndent = "                ";  // 16 blanks
constexpr std::string_view kPairedIndent = "            ";      // 12 blanks

}  // namespace

std::span<const RewriteRule> Zk2Target::rewrite_rules() { return kRewriteRules; }

const std::vector<UOPzk2Ptr>& UOPzk2Compiler::compile(const std::optional<TextMap>& predefined_regs) {
  if (_compiled) return uopzk2_results;
  const TextMap predefined = predefined_regs.value_or(TextMap{});
  update_stablehlo_statements();
  bind_returns(predefined);
  release_unused_args();
  merge_regs();
  name_results();
  // Drops what an earlier run that threw during emission or in the tails may have left, so no
  // statement appears twice.
  uopzk2_results.clear();
  emit();
  append_tails();
  // Set last, so a run that throws is not kept as a result.
  _compiled = true;
  return uopzk2_results;
}

void UOPzk2Compiler::emit() {
  auto& table = stablehlo_statements();
  for (size_t k = 0; k < table.size(); ++k) {
    for (const StableHLOStatementPtr& s : table[k]) {
      const EmitRule& rule = emit_rule(s->cmd);
      // Results are keyed by table index, so rewriting must leave the table and stmt_results
      // numbered alike. Statements under one index write the same register; an empty entry emits
      // nothing and needs no result.
      const ResultItem* result = stmt_results.find(static_cast<int64_t>(k));
      if (!result) throw KeyError(std::to_string(k));
      const RegPtr* c = std::get_if<RegPtr>(result);
      if (!c) throw ValueError("表达式不支持类型 c = " + item_text(*result) + ", 只支持 Registerzk2");
      std::vector<UOPzk2Ptr> built;
      switch (rule.op) {
        case Emit::Add: built = uop_builder->add(asm_operand(operand(*s, 0)), asm_operand(operand(*s, 1)), *c); break;
        case Emit::Subtract:
          built = uop_builder->subtract(asm_operand(operand(*s, 0)), asm_operand(operand(*s, 1)), *c);
          break;
        case Emit::Multiply:
          built = uop_builder->multiply(asm_operand(operand(*s, 0)), asm_operand(operand(*s, 1)), *c);
          break;
        case Emit::Divide:
          built = uop_builder->divide(asm_operand(operand(*s, 0)), asm_operand(operand(*s, 1)), *c);
          break;
        case Emit::Exponential: built = uop_builder->exponential(asm_operand(operand(*s, 0)), *c); break;
        case Emit::Log: built = uop_builder->log(asm_operand(operand(*s, 0)), *c); break;
      }
      uopzk2_results.insert(uopzk2_results.end(), built.begin(), built.end());
      // One NOP object is inserted rule.nops times, so these entries share it and a change through
      // one pointer shows in the others.
      const auto nop = std::make_shared<NOP>();
      uopzk2_results.insert(uopzk2_results.end(), static_cast<size_t>(rule.nops), nop);
    }
  }
}

bool UOPzk2Compiler::returned(std::string_view name) const {
  for (const RegPtr& r : regs->used_regs())
    if (r->as_return == name) return true;
  return false;
}

// Parsing against `regs` ties tail names such as R_V_d to the registers the allocation chose, so
// registers must be allocated and named first.
void UOPzk2Compiler::append_text(const std::string& text) {
  auto statements = UOPzk2::create_from_expr(text, regs);
  while (auto s = statements.next()) uopzk2_results.push_back(std::move(*s));
}

std::string UOPzk2Compiler::threshold_tail_text(TailVariant variant, const CompileConstant& v_th,
                                                const CompileConstant* extra) {
  // Row 1 copies the new value into V's own register, and row 6 reads it there after four other
  // statements. With V_th 1.0 and a new V of 0.25, R_0 becomes 0.75; with V equal to V_th it
  // becomes 0.
  const std::string th = constant_text(v_th);
  const std::string line6 = "6: R_0 = " + th + " - R_V  // R_0 = V_th - V";
  if (variant == TailVariant::V)
    return lines(kThresholdIndent, {"1: R_V =  0 + R_V_d", "2: NOP", "3: NOP", "4: NOP", "5: NOP", line6,
                                    "7: NOP", "8: NOP", "9: NOP", "10: NOP"});
  // Row 2 reads R_V_d, not the copy row 1 has just made, so it needs no wait. With V_th 20, V 5
  // and spike_block 0, row 2 gives -5 and row 7 gives 15; with spike_block 100, they give 95 and
  // 115.
  if (variant == TailVariant::Crossing)
    return lines(kThresholdIndent,
                 {"1: R_V =  0 + R_V_d", "2: R_spike_block = R_spike_block - R_V_d", "3: NOP", "4: NOP",
                  "5: NOP", "6: NOP", "7: R_0 = " + th + " + R_spike_block  // R_0 = V_th - V unless blocked",
                  "8: NOP", "9: NOP", "10: NOP", "11: NOP"});
  if (!extra) throw ValueError("the threshold tail with u_d or w_d needs the constant d or b");
  const bool u = variant == TailVariant::U;
  const std::string x = u ? "u" : "w";
  // The second copy takes the place of a NOP: row 6 reads row 1 and row 7 reads row 2, each with
  // four statements between. R_13 receives d + u or b + w; the differing runs of blanks are only
  // layout.
  return lines(kThresholdIndent,
               {"1: R_V =  0 + R_V_d", "2: R_" + x + " =  0 + R_" + x + "_d", "3: NOP", "4: NOP", "5: NOP",
                line6 + (u ? "  " : "    "),
                "7: R_13 = " + constant_text(*extra) + " + R_" + x + std::string(u ? 14 : 9, ' '), "8: NOP",
                "9: NOP", "10: NOP", "11: NOP"});
}

std::string UOPzk2Compiler::paired_tail_text(std::string_view rd_v1, std::string_view d_v1,
                                             std::string_view rd_v2, std::string_view d_v2,
                                             const CompileConstant& v_th) {
  const std::string th = constant_text(v_th);
  // Both copies come before both differences, so the two values share one wait. With V_th 1.0, V1
  // 0.25 and V2 1.5, R_0 becomes 0.75 and R_1 becomes -0.5.
  return lines(kPairedIndent,
               {"1: " + std::string(rd_v1) + " = 0 + " + std::string(d_v1),
                "2: " + std::string(rd_v2) + " = 0 + " + std::string(d_v2), "3: NOP", "4: NOP", "5: NOP",
                "6: R_0 = " + th + " - " + std::string(rd_v1) + "  // R_0 = V_th - V",
                "7: R_1 = " + th + " - " + std::string(rd_v2) + "  // R_0 = V_th - V", "8: NOP", "9: NOP",
                "10: NOP", "11: NOP"});
}

void UOPzk2Compiler::append_tails() {
  if (returned("V_d")) {
    // The order of the tests is the priority: when u_d and w_d are both returned, U is chosen and
    // w gets no copy row. Without V_d, none of these names produces a tail.
    const TailVariant variant = returned("u_d")           ? TailVariant::U
                                : returned("w_d")         ? TailVariant::W
                                : returned("spike_block") ? TailVariant::Crossing
                                                          : TailVariant::V;
    if (variant != TailVariant::Crossing && returned("spike_block"))
      throw ValueError("threshold tail: spike_block goes only with a model that returns V_d without u_d or w_d");
    const CompileConstant& v_th = constant("V_th");
    const CompileConstant* extra = nullptr;
    if (variant == TailVariant::U) extra = &constant("d");
    if (variant == TailVariant::W) extra = &constant("b");
    append_text(threshold_tail_text(variant, v_th, extra));
  }
  // Tested apart from V_d, so a model that returns both gets both tails, the threshold tail first.
  if (returned("V1")) {
    // New values are found by returned name, home registers by argument name. The loops are
    // separate because one register may carry both marks; if several registers match, the last one
    // wins.
    std::optional<std::string> d_v1, d_v2, rd_v1, rd_v2;
    for (const RegPtr& r : regs->used_regs()) {
      if (r->as_return == "V1") d_v1 = r->name;
      else if (r->as_return == "V2") d_v2 = r->name;
    }
    for (const RegPtr& r : regs->used_regs()) {
      if (r->as_arg == "V1") rd_v1 = r->name;
      else if (r->as_arg == "V2") rd_v2 = r->name;
    }
    const std::pair<const std::optional<std::string>*, std::string_view> needed[] = {
        {&rd_v1, "RD_V1 (the register with as_arg V1)"},
        {&d_v1, "D_V1 (the register with as_return V1)"},
        {&rd_v2, "RD_V2 (the register with as_arg V2)"},
        {&d_v2, "D_V2 (the register with as_return V2)"},
    };
    for (const auto& [value, what] : needed)
      if (!*value) throw ValueError("the paired threshold tail finds no " + std::string(what));
    append_text(paired_tail_text(*rd_v1, *d_v1, *rd_v2, *d_v2, constant("V_th")));
  }
}

UOPzk2Compiler::CompileAllResult UOPzk2Compiler::compile_all(const FuncDict& funcs,
                                                             const std::optional<CompileConstants>& constants,
                                                             const std::optional<TextMap>& predefined_regs,
                                                             const std::optional<TextMap>& update_method) {
  return compile_model<UOPzk2Compiler, CompileAllResult>(funcs, constants, predefined_regs, update_method);
}

std::vector<UOPzk2Ptr> UOPzk2Compiler::compile_in_turn(const std::shared_ptr<UOPzk2Compiler>& i_compiler,
                                                       const std::shared_ptr<UOPzk2Compiler>& v_compiler,
                                                       const std::optional<CompileConstants>& constants,
                                                       const TextMap& predefined_regs) {
  return compile_pair(i_compiler, v_compiler, constants, predefined_regs);
}

}  // namespace vexakit::zk2
