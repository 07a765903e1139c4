/*
 * Builds range-checked unsigned words and binary32 immediates, and converts between numbers and
 * their bit patterns. Integers and text given to the IEEE754 factories are taken as the pattern
 * itself, while reals are rounded to binary32 first. The pattern in dec_value decides the float
 * value; raw_value only remembers the source.
 */
#include "vexakit/SNNCompiler/common/numerics.hpp"

#include <cmath>
#include <cstring>

#include "vexakit/support/errors.hpp"

namespace vexakit {

IBinary::IBinary(PyInt value, PyInt width) : dec_value(value), bin_width(width) { check_range(); }

IBinary::IBinary(std::string_view bin_text, PyInt width)
    : dec_value(bin2dec(bin_text)), bin_width(width) {}

void IBinary::check_range() const {
  if (dec_value < 0)
    throw TypeError("dec_value 必须是正数 (self.dec_value = " + to_string(dec_value) + ")");
  if (bin_width < 0) throw ValueError("negative shift count");
  // Clamping before the cast keeps a huge width from wrapping in int. An empty limit skips the
  // upper check. Width 8 gives 256, so 255 passes and 256 throws.
  auto limit = pow2(bin_width > 126 ? 127 : static_cast<int>(bin_width));
  if (limit && dec_value >= *limit)
    throw ValueError("self.dec_value = " + to_string(dec_value) + " 太大. 位宽 self.bin_width = " +
                     to_string(bin_width) + " 不够");
}

std::string IBinary::repr() const {
  return "<" + class_name() + ":" + to_string(dec_value) + ":" + bin_value() + ">";
}

// raw_value takes no part, and an IBinary never equals an IEEE754 holding the same bits.
bool IBinary::equals(const IBinary& other) const {
  return class_name() == other.class_name() && dec_value == other.dec_value &&
         bin_width == other.bin_width;
}

// The base constructor checks the range, so a pattern of 2**32 or more throws ValueError.
IEEE754::IEEE754(PyInt pattern, Raw raw) : IBinary(pattern, 32), raw_value(std::move(raw)) {}

IEEE754Ptr IEEE754::from_int(PyInt value) {
  if (value < 0) throw ValueError("value = " + to_string(value) + " 不是正数");
  return std::make_shared<IEEE754>(value, value);
}

IEEE754Ptr IEEE754::from_real(double value) {
  return std::make_shared<IEEE754>(float_to_ieee754(value), value);
}

IEEE754Ptr IEEE754::from_text(std::string_view text) {
  // Only the start must look binary ("(0b)?[01]+" matched at the start): every such text
  // begins with 0 or 1, and "0b", "0b2" or "012" then fail in the base-2 reading itself.
  if (text.empty() || (text[0] != '0' && text[0] != '1'))
    throw ValueError("value = " + py_quote(text) + " 不是二进制数值");
  PyInt pattern = bin2dec(text);
  return std::make_shared<IEEE754>(pattern, pattern);
}

// The source is shared, not cloned, so negate() on the result also changes the source's raw_value.
IEEE754Ptr IEEE754::from_copy(IEEE754Ptr source) {
  PyInt pattern = source->dec_value;
  return std::make_shared<IEEE754>(pattern, std::move(source));
}

void IEEE754::refuse_kind(std::string_view printable) {
  throw TypeError("value = " + std::string(printable) + " 不是 IEEE754, int, float 或 str 类型");
}

// Here the integer is a number, not a pattern: 1 stores 0x3F800000, whereas from_int(1) stores 1.
void IEEE754::set_float_value(PyInt value) {
  raw_value = value;
  dec_value = float_to_ieee754(static_cast<double>(value));
}

void IEEE754::set_float_value(double value) {
  raw_value = value;
  dec_value = float_to_ieee754(value);
}

uint32_t IEEE754::float_to_ieee754(double x) {
  // Values from 2**128 - 2**103 up round to infinity in binary32: Python refuses them.
  if (std::isfinite(x) && std::fabs(x) >= 0x1.ffffffp127)
    throw OverflowError("float too large to pack with f format");
  float f = static_cast<float>(x);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

double IEEE754::ieee754_to_float(PyInt x) {
  // Checked before narrowing, which would silently drop high bits; set_bin_value can leave a wider
  // dec_value.
  if (x < 0 || x > 0xFFFFFFFF) throw OverflowError("argument out of range");
  uint32_t bits = static_cast<uint32_t>(x);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f);
}

IEEE754Ptr IEEE754::negate() {
  if (auto* i = std::get_if<PyInt>(&raw_value)) {
    *i = -*i;
  } else if (auto* d = std::get_if<double>(&raw_value)) {
    *d = -*d;
  } else if (auto& src = std::get<IEEE754Ptr>(raw_value)) {
    // Called only for its effect on the source's raw_value; the returned immediate is dropped.
    src->negate();
  }
  // Computed from dec_value, which stays unchanged here, so a second call returns the same result.
  return from_real(-float_value());
}

std::string IEEE754::repr() const {
  return "<" + class_name() + ":" + to_string(dec_value) + ":" +
         py_format_fixed(float_value(), 2) + ">";
}

}  // namespace vexakit
