/*
 * Does the constant arithmetic and operand wording used while neuron statements are rewritten, and
 * splits a model's functions into two groups. The folding helpers take plain doubles and return
 * the value that replaces a statement's result, or throw. Division and power work in double, while
 * fold_float32 rounds to float32. No state is kept between calls.
 */
#include "vexakit/SNNCompiler/common/neuron_compiler.hpp"

#include <limits>

namespace vexakit::compiler_detail {

std::string kind_text(OperandKind kind, std::string_view register_kind) {
  switch (kind) {
    case OperandKind::Register: return std::string(register_kind);
    case OperandKind::Constant: return "float";
    case OperandKind::Either: return "(" + std::string(register_kind) + ", float)";
  }
  return "?";
}

std::string operand_kind_text(const StatementOperand& op) {
  if (std::holds_alternative<double>(op)) return "float";
  if (std::holds_alternative<int64_t>(op)) return "int";
  if (std::holds_alternative<std::string>(op)) return "str";
  const auto& reg = std::get<std::shared_ptr<RegisterBase>>(op);
  // A null register pointer is reported as "NoneType" instead of being dereferenced.
  return reg ? reg->class_name() : "NoneType";
}

double float_divide(double a, double b) {
  if (b == 0.0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

double constant_power(double base, double exponent) {
  // Must precede std::pow, whose infinity for 0.0 ** -1.0 would otherwise be reported below as an
  // overflow.
  if (base == 0.0 && exponent < 0.0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
  // A negative base to a fractional exponent has a complex value, which no result can
  // hold: refused as a result of that type would be.
  if (base < 0.0 && std::isfinite(exponent) && exponent != std::trunc(exponent))
    throw TypeError("不支持 type(new_item) = <class 'complex'>");
  const double v = std::pow(base, exponent);
  // Infinity is an error only for finite inputs: 10.0 ** 400.0 throws, while inf ** 2.0 returns
  // infinity.
  if (std::isinf(v) && std::isfinite(base) && std::isfinite(exponent))
    throw OverflowError("power: " + py_repr(base) + " ** " + py_repr(exponent) + " lies beyond the range of a double");
  return v;
}

double fold_float32(std::string_view cmd, double a, double b) {
  // Checked before the casts, since converting an out-of-range double to float is undefined; NaN
  // and infinities pass through.
  for (double v : {a, b})
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
      throw OverflowError(std::string(cmd) + ": the constant " + py_repr(v) + " lies beyond the range of float32");
  // Operands are rounded before the operation, so 16777217.0 enters as 16777216.0.
  const float x = static_cast<float>(a), y = static_cast<float>(b);
  float c;
  if (cmd == "negate") c = -x;
  else if (cmd == "add") c = x + y;
  else if (cmd == "subtract") c = x - y;
  else if (cmd == "multiply") c = x * y;
  else throw NotImplementedError("constant folding does not take the command " + std::string(cmd));
  // Operands that fit can still overflow together, as 3e38 + 3e38 does.
  if (std::isinf(c) && std::isfinite(x) && std::isfinite(y))
    throw OverflowError(std::string(cmd) + ": the result of " + py_repr(a) + " and " + py_repr(b) + " lies beyond the range of float32");
  return static_cast<double>(c);
}

}  // namespace vexakit::compiler_detail

namespace vexakit {

std::pair<FuncDict, FuncDict> split_input_current(const FuncDict& funcs) {
  std::pair<FuncDict, FuncDict> out;
  // The test is case-sensitive, so "i" and an empty name go to the second group.
  for (const auto& entry : funcs) (entry.first.starts_with('I') ? out.first : out.second).push_back(entry);
  return out;
}

}  // namespace vexakit
