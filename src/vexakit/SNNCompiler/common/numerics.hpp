// Fixed-width unsigned binary values and 32-bit immediates: the values every chip word
// of zk2 and zk1 is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vexakit/support/bitword.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit {

// An unsigned value of fixed width with its zero-padded binary text.
class IBinary {
 public:
  // From an integer: 0 <= dec_value < 2**bin_width, or TypeError / ValueError.
  explicit IBinary(PyInt dec_value = 0, PyInt bin_width = 32);
  // From binary text: read with bin2dec and checked against nothing.
  explicit IBinary(std::string_view bin_text, PyInt bin_width = 32);
  virtual ~IBinary() = default;
  IBinary(const IBinary&) = default;
  IBinary& operator=(const IBinary&) = default;

  PyInt dec_value = 0;
  PyInt bin_width = 32;

  static std::string dec2bin(PyInt dec_value, PyInt bin_width = 32) {
    return vexakit::dec2bin(dec_value, bin_width);
  }
  static PyInt bin2dec(std::string_view bin_value) { return vexakit::bin2dec(bin_value); }

  virtual std::string bin_value() const { return dec2bin(dec_value, bin_width); }
  // Sets dec_value from the text; the width stays and is not checked.
  void set_bin_value(std::string_view text) { dec_value = bin2dec(text); }

  virtual std::string class_name() const { return "IBinary"; }
  std::string str() const { return to_string(dec_value); }  // text form
  virtual std::string repr() const;                         // printable form
  // Same class, value and width.
  bool equals(const IBinary& other) const;

 protected:
  void check_range() const;
};

// A binary32 immediate: the pattern in dec_value, what it was made from in raw_value.
class IEEE754 : public IBinary, public std::enable_shared_from_this<IEEE754> {
 public:
  using Raw = std::variant<PyInt, double, std::shared_ptr<IEEE754>>;

  // An integer is the raw pattern itself (1 is the smallest subnormal, not 1.0).
  static std::shared_ptr<IEEE754> from_int(PyInt value);
  // A real is rounded to binary32; OverflowError when a finite value does not fit.
  static std::shared_ptr<IEEE754> from_real(double value);
  // Text that starts with (0b)?[01]+, read as base 2.
  static std::shared_ptr<IEEE754> from_text(std::string_view text);
  // Same pattern; the source stays as raw_value.
  static std::shared_ptr<IEEE754> from_copy(std::shared_ptr<IEEE754> source);
  // The TypeError for a value of any other kind, given that value's printable form.
  [[noreturn]] static void refuse_kind(std::string_view printable);

  Raw raw_value;

  double float_value() const { return ieee754_to_float(dec_value); }
  // raw_value takes the value first; a failed conversion leaves the pattern as it was.
  void set_float_value(PyInt value);
  void set_float_value(double value);

  static uint32_t float_to_ieee754(double x);
  static double ieee754_to_float(PyInt x);

  // Returns the immediate with the sign bit inverted and negates this one's raw_value.
  std::shared_ptr<IEEE754> negate();

  std::string class_name() const override { return "IEEE754"; }
  std::string repr() const override;
  uint32_t pattern() const { return static_cast<uint32_t>(dec_value); }

  // Use the factories; public only for std::make_shared.
  IEEE754(PyInt pattern, Raw raw);
};

using IEEE754Ptr = std::shared_ptr<IEEE754>;

}  // namespace vexakit
