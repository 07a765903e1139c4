/*
 * Turns each operation into a fresh list of statements that point at the bank's own registers.
 * Most builders start from an idle statement, overwrite just the fields they use, and append NOP
 * where the operation needs spacing. The builders are const, yet they can still change the bank:
 * the first read of ZERO_REG, ONE_REG or V picks that register and marks it used. A statement
 * holds the register chosen when it was built.
 */
#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop_builder.hpp"

#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

namespace {

constexpr int kCalcuNops = 5;
constexpr int kLoadNops = 2;

}  // namespace

UOPFactory::UOPFactory(RegisterCollectionPtr regs) : regs(std::move(regs)) {
  if (!this->regs) throw TypeError("UOPFactory needs regs, a RegisterCollection, not None");
}

// Null registers are refused here, so an operand left empty by mistake cannot reach the word as
// zero bits. Reals compare by value: -0.0 gives ZERO_REG, while 0.5 and NaN throw.
RegPtr UOPFactory::get_reg(const IntOrReg& int_or_reg) const {
  if (auto* reg = std::get_if<RegPtr>(&int_or_reg)) {
    if (*reg) return *reg;
    throw ValueError("不支持的 int_or_reg = None");
  }
  if (auto* i = std::get_if<int64_t>(&int_or_reg)) {
    if (*i == 0) return regs->ZERO_REG();
    if (*i == 1) return regs->ONE_REG();
    throw ValueError("不支持的 int_or_reg = " + std::to_string(*i));
  }
  const double d = std::get<double>(int_or_reg);
  if (d == 0.0) return regs->ZERO_REG();
  if (d == 1.0) return regs->ONE_REG();
  throw ValueError("不支持的 int_or_reg = " + py_repr(d));
}

// No field stays null, because null encodes as zero bits, which is also the number of R0. ZERO_REG
// is number 31, so an unused input reads 11111; NONE_REG fills an unused result field with ones.
UOPPtr UOPFactory::idle(Operator op) const {
  auto uop = std::make_shared<UOP>();
  uop->op = op;
  uop->a1 = uop->a2 = uop->m1 = uop->m2 = regs->ZERO_REG();
  uop->s = uop->p = regs->NONE_REG();
  return uop;
}

std::vector<UOPPtr> UOPFactory::with_nops(UOPPtr head, int nops) const {
  std::vector<UOPPtr> out;
  out.reserve(static_cast<size_t>(nops) + 1);
  out.push_back(std::move(head));
  // Each NOP is its own object: statements are shared by pointer, so one object repeated would
  // show an edit at every place.
  for (int i = 0; i < nops; ++i) out.push_back(idle(Operator::NOP));
  return out;
}

std::vector<UOPPtr> UOPFactory::half(bool sum, const IntOrReg& a, const IntOrReg& b,
                                     const RegPtr& c) const {
  RegPtr ra = get_reg(a);
  RegPtr rb = get_reg(b);
  auto uop = idle(Operator::CALCU);
  (sum ? uop->a1 : uop->m1) = std::move(ra);
  (sum ? uop->a2 : uop->m2) = std::move(rb);
  (sum ? uop->s : uop->p) = c ? c : (sum ? regs->ADD_S() : regs->MUL_P());
  // With both result fields filled, the label is what tells the live one from the idle one.
  uop->op_label = sum ? "add" : "mul";
  return with_nops(std::move(uop), kCalcuNops);
}

std::vector<UOPPtr> UOPFactory::add(const IntOrReg& a, const IntOrReg& b, const RegPtr& c) const {
  return half(true, a, b, c);
}

// Copies by computing src + 0, so it costs a full add of six statements; a null dst leaves the
// value in ADD_S.
std::vector<UOPPtr> UOPFactory::move(const IntOrReg& src, const RegPtr& dst) const {
  return add(src, int64_t{0}, dst);
}

std::vector<UOPPtr> UOPFactory::multiply(const IntOrReg& a, const IntOrReg& b,
                                         const RegPtr& c) const {
  return half(false, a, b, c);
}

std::vector<UOPPtr> UOPFactory::add_multiply(const IntOrReg& a1, const IntOrReg& a2,
                                             const IntOrReg& m1, const IntOrReg& m2,
                                             const RegPtr& s, const RegPtr& p) const {
  // The negation step passes the numbers 0 and 1 here, as add and multiply accept them.
  RegPtr r1 = get_reg(a1), r2 = get_reg(a2), r3 = get_reg(m1), r4 = get_reg(m2);
  auto uop = std::make_shared<UOP>();
  uop->op = Operator::CALCU;
  uop->a1 = std::move(r1);
  uop->a2 = std::move(r2);
  uop->m1 = std::move(r3);
  uop->m2 = std::move(r4);
  uop->s = s ? s : regs->ADD_S();
  uop->p = p ? p : regs->MUL_P();
  uop->op_label = "add_mul";
  return with_nops(std::move(uop), kCalcuNops);
}

std::vector<UOPPtr> UOPFactory::sram_load() const {
  return with_nops(idle(Operator::SRAM_LOAD), kLoadNops);
}

// The registers go in as given, without the null check of get_reg. Reading V() settles the
// membrane register on R6 if none is chosen yet, so set_V(R5) has to come before this call.
std::vector<UOPPtr> UOPFactory::v_set(const RegPtr& delta_v, const RegPtr& v_reset) const {
  auto uop = idle(Operator::V_SET);
  uop->a1 = delta_v;
  uop->a2 = v_reset;
  uop->s = regs->V();
  return {uop};
}

std::vector<UOPPtr> UOPFactory::spike(const RegPtr& delta_v) const {
  auto uop = idle(Operator::SPIKE);
  uop->a1 = delta_v;
  uop->a2 = nullptr;  // five zero bits, where ZERO_REG would give five ones
  return {uop};
}

std::vector<UOPPtr> UOPFactory::sram_save() const { return {idle(Operator::SRAM_SAVE)}; }

std::vector<UOPPtr> UOPFactory::end() const { return {idle(Operator::END)}; }

}  // namespace vexakit::fpga
