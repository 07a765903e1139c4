#include "vexakit/SNNCompiler/snn_compiler_FPGA/backend/uop.hpp"

#include <bit>

#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::fpga {

namespace {

// The word's fields after the op field, MSB first.
struct WordField {
  std::string_view name;
  RegPtr UOP::*reg;
  bool result;  // result_bits wide, else input_bits
  bool input() const { return !result; }
};
constexpr std::array<WordField, 6> kWordFields{{
    {"a1", &UOP::a1, false},
    {"a2", &UOP::a2, false},
    {"s", &UOP::s, true},
    {"m1", &UOP::m1, false},
    {"m2", &UOP::m2, false},
    {"p", &UOP::p, true},
}};

constexpr int word_width(int op_bits, int result_bits, int input_bits) {
  int total = op_bits;
  for (const auto& f : kWordFields) total += f.result ? result_bits : input_bits;
  return total;
}
static_assert(word_width(6, 3, 5) == 32 && word_width(4, 4, 5) == 32);

// Binary digits of a non-negative number (one for 0), as bin(n) writes them.
int digit_count(uint64_t n) { return n == 0 ? 1 : std::bit_width(n); }

std::string short_text(const RegPtr& reg) {
  if (!reg) return "None";
  auto text = reg->short_name();
  return text ? *text : "None";
}

std::string name_text(const RegPtr& reg) { return reg && reg->name ? *reg->name : "None"; }

std::string value_text(const RegPtr& reg) {
  if (!reg) return "None";
  if (auto* i = std::get_if<int64_t>(&reg->value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&reg->value)) return py_repr(*d);
  return "None";
}

bool is_zero_reg(const RegPtr& reg) { return reg && reg->alias && *reg->alias == "ZERO_REG"; }

}  // namespace

RegPtr& UOP::reg_field(std::string_view name) {
  for (const auto& f : kWordFields)
    if (f.name == name) return this->*f.reg;
  throw ValueError("UOP has no register field " + py_quote(name) + " (its fields are a1, a2, s, m1, m2, p)");
}

const RegPtr& UOP::reg_field(std::string_view name) const {
  return const_cast<UOP*>(this)->reg_field(name);
}

int64_t UOP::op_bits() const {
  if (result_bits == 3) return 6;
  if (result_bits == 4) return 4;
  unsupported_result_bits(result_bits);
}

namespace {

// Walks the word's fields MSB first, checking each, and hands (value, width) to `put`.
template <class Put>
void encode(const UOP& uop, Put&& put) {
  const int64_t op_width = uop.op_bits();
  if (uop.input_bits < 1 || uop.input_bits > 32)
    throw NotImplementedError("input_bits = " + std::to_string(uop.input_bits) +
                              " is not supported: an input field is 1 to 32 bits wide");
  const uint64_t op_code = operator_code(uop.op);
  if (digit_count(op_code) > op_width)
    throw RuntimeError("operator " + std::string(operator_name(uop.op)) + " op.value = " +
                       std::to_string(op_code) + " needs " + std::to_string(digit_count(op_code)) +
                       " bits, but the op field has " + std::to_string(op_width));
  put(op_code, static_cast<int>(op_width));
  for (const auto& f : kWordFields) {
    const int64_t width = f.result ? uop.result_bits : uop.input_bits;
    const RegPtr& reg = uop.*f.reg;
    if (!reg) {
      put(0, static_cast<int>(width));
      continue;
    }
    const std::string shown = std::string(f.name) + " reg_value.index = " + std::to_string(reg->index);
    if (reg->index < 0)
      throw RuntimeError("register field " + shown + " is negative: a field holds a register number from 0");
    // NONE_REG's all-ones number would read R7 or SR1 in an input field.
    if (f.input() && reg->name && *reg->name == "NONE_REG")
      throw RuntimeError("register field " + shown +
                         " is NONE_REG, which only the result fields s and p may hold");
    const int digits = digit_count(static_cast<uint64_t>(reg->index));
    if (digits > width)
      throw RuntimeError("寄存器 " + shown + " 宽度 " + std::to_string(digits) + " > " + std::to_string(width));
    put(static_cast<uint64_t>(reg->index), static_cast<int>(width));
  }
}

}  // namespace

std::string UOP::value() const {
  std::string out;
  out.reserve(40);
  encode(*this, [&](uint64_t v, int width) {
    if (!out.empty()) out += '_';
    out += dec2bin(static_cast<PyInt>(v), width);
  });
  return out;
}

uint32_t UOP::word() const {
  uint64_t w = 0;
  int total = 0;
  encode(*this, [&](uint64_t v, int width) {
    w = (w << width) | v;
    total += width;
  });
  if (total != 32)
    throw RuntimeError("the instruction word is " + std::to_string(total) +
                       " bits wide, not 32 (result_bits = " + std::to_string(result_bits) +
                       ", input_bits = " + std::to_string(input_bits) + ")");
  return static_cast<uint32_t>(w);
}

std::string UOP::text() const {
  const std::string name(operator_name(op));
  switch (op) {
    case Operator::CALCU: {
      std::string parts;
      if (!(is_zero_reg(a1) && is_zero_reg(a2)))
        parts = short_text(s) + " = " + short_text(a1) + " + " + short_text(a2);
      if (!(is_zero_reg(m1) && is_zero_reg(m2))) {
        if (!parts.empty()) parts += ", ";
        parts += short_text(p) + " = " + short_text(m1) + " * " + short_text(m2);
      }
      return name + ": " + parts;
    }
    case Operator::V_SET:
      return "V_SET: delta V = " + name_text(a1) + ", V_reset = " + name_text(a2) + ":" +
             value_text(a2) + ", V = " + name_text(s);
    case Operator::SPIKE:
      return "SPIKE: delta V = " + name_text(a1);
    default:
      return name;
  }
}

ResultRegs UOP::reg_result() const {
  if (op != Operator::CALCU) throw ValueError("操作 " + text() + " 没有结果寄存器");
  if (op_label == "add") return s;
  if (op_label == "mul") return p;
  if (op_label == "add_mul") return std::make_pair(s, p);
  throw ValueError("不能得到结果寄存器: 未知操作 " + op_label);
}

void UOP::set_reg_result(const ResultRegs& value) {
  if (op != Operator::CALCU) throw ValueError(operator_text(op) + " 没有结果寄存器");
  const auto* one = std::get_if<RegPtr>(&value);
  const auto* pair = std::get_if<std::pair<RegPtr, RegPtr>>(&value);
  if (op_label == "add" || op_label == "mul") {
    if (!one) throw TypeError("operation " + op_label + " has one result register, not a pair");
    (op_label == "add" ? s : p) = *one;
  } else if (op_label == "add_mul") {
    if (!pair)
      throw ValueError("运算的结果不能为 " + (*one ? (*one)->repr() : std::string("None")) + ".");
    s = pair->first;
    p = pair->second;
  } else {
    throw ValueError("不能设置结果寄存器: 未知操作 " + op_label);
  }
}

bool UOP::update_regs(const RegPtr& old_reg, const RegPtr& new_reg,
                      const std::vector<std::string>& names) {
  std::vector<RegPtr*> fields;
  if (names.empty()) {
    for (auto name : kRegisterFields) fields.push_back(&reg_field(name));
  } else {
    for (const auto& name : names) fields.push_back(&reg_field(name));  // checks every name first
  }
  bool replaced = false;
  for (RegPtr* field : fields) {
    if (*field == old_reg) {
      *field = new_reg;
      replaced = true;
    }
  }
  return replaced;
}

bool UOP::update_operand(const RegPtr& old_reg, const RegPtr& new_reg) {
  if (op != Operator::CALCU) return false;
  return update_regs(old_reg, new_reg, {"a1", "a2", "m1", "m2"});
}

}  // namespace vexakit::fpga
