// The value of a scalar StableHLO constant, read from its dense literal and element type.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "vexakit/SNNCompiler/frontend/hlo_text_p.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"

namespace vexakit::hlo {

namespace {

// The element types a scalar constant may have, and their widths in bits (0: a width
// the reader does not know).
enum class ElementKind { Float, Signed, Unsigned, Other };

struct Element {
  ElementKind kind = ElementKind::Other;
  int width = 0;
};

Element classify(std::string_view e) {
  // Reads the width that follows the type's prefix. It yields 0 when there are no digits, more
  // than three characters or any non-digit, so "i32" gives 32 while "i" and "i1000" give 0.
  auto digits_after = [&](size_t at) -> int {
    if (at >= e.size() || e.size() - at > 3) return 0;
    int w = 0;
    for (size_t k = at; k < e.size(); ++k) {
      if (!is_digit(e[k])) return 0;
      w = w * 10 + (e[k] - '0');
    }
    return w;
  };
  if (e == "f16" || e == "bf16") return {ElementKind::Float, 16};
  if (e == "f32") return {ElementKind::Float, 32};
  if (e == "f64") return {ElementKind::Float, 64};
  if (!e.empty() && e[0] == 'f') return {ElementKind::Float, 0};  // read in decimal only
  // Must precede the test for a leading "i", which would read "ndex" as a width and get 0.
  if (e == "index") return {ElementKind::Signed, 64};
  if (e.substr(0, 2) == "ui") return {ElementKind::Unsigned, digits_after(2)};
  if (e.substr(0, 2) == "si") return {ElementKind::Signed, digits_after(2)};
  if (e.substr(0, 1) == "i") return {ElementKind::Signed, digits_after(1)};
  return {};
}

}  // namespace

// Turns the literal into a JSON number in three steps: the words true and false, then hexadecimal,
// then decimal. Hexadecimal digits are the raw bits of the element, whereas decimal text is its
// numeric value, so the element type decides how the same bits are read.
Json constant_value(std::string_view body, std::string_view element_text) {
  std::string_view b = trim(body);
  std::string shown = "constant dense<" + std::string(b) + "> : " + std::string(element_text);
  if (b.empty()) throw ValueError("StableHLO constant has no value: " + printable(shown));
  if (b[0] == '[' || b[0] == '(' || b[0] == '"') unsupported(shown);
  Element el = classify(element_text);
  if (el.kind == ElementKind::Other) unsupported(shown);
  bool is_int = el.kind != ElementKind::Float;
  // A width of 0 is let through for floats only, as their decimal text can be read without it.
  // Integers need a width from 1 to 64 for the shifts and range checks below.
  if (el.width > 64 || (is_int && el.width == 0)) unsupported(shown);

  if (b == "true" || b == "false") {
    if (!is_int) throw ValueError("StableHLO constant does not match its integer type: " + printable(shown));
    // Any integer type accepts these words, not just i1; they become 1 and 0.
    return Json(static_cast<int64_t>(b == "true"));
  }
  if (b.size() > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    std::string_view digits = b.substr(2);
    // Sixteen digits fill the 64 bits exactly, so the loop below never shifts a digit out. Leading
    // zeros count towards the limit.
    if (digits.size() > 16) unsupported(shown);
    uint64_t bits = 0;
    for (char c : digits) {
      if (!is_hex(c)) throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
      bits = (bits << 4) | static_cast<uint64_t>(hex_value(c));
    }
    if (el.width == 0) unsupported(shown);
    // For ui8, 0x1FF leaves 1 after the shift by 8 and is refused. Width 64 is excluded because
    // shifting a 64-bit value by 64 is undefined.
    if (el.width < 64 && (bits >> el.width) != 0)
      throw ValueError("StableHLO constant does not fit the width of its type: " + printable(shown));
    if (!is_int) {
      if (el.width == 64) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Json(d);
      }
      if (el.width == 32 || element_text == "bf16") {
        // A bf16 is the upper half of an f32, so its bits move up by 16: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        uint32_t w = static_cast<uint32_t>(element_text == "bf16" ? bits << 16 : bits);
        float f;
        std::memcpy(&f, &w, sizeof f);
        return Json(static_cast<double>(f));
      }
      return Json(decode_fp16(static_cast<uint32_t>(bits)));
    }
    // i1 is kept out of the sign extension below, so 0x1 yields 1, as true does, and not -1.
    // Unsigned values above INT64_MAX stay unsigned in the JSON number.
    if (el.kind == ElementKind::Unsigned || el.width == 1) {
      if (bits > static_cast<uint64_t>(INT64_MAX)) return Json(bits);
      return Json(static_cast<int64_t>(bits));
    }
    // Copies the sign bit into the unused upper bits: for i8, 0xFF becomes -1 and 0x7F stays 127.
    // At width 64 the bits already have their sign in place.
    if (el.width < 64 && (bits >> (el.width - 1)) & 1) bits |= ~uint64_t{0} << el.width;
    return Json(static_cast<int64_t>(bits));
  }
  const char* first = b.data();
  const char* last = b.data() + b.size();
  if (is_int) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    // from_chars stops at the first character it cannot use, so the end is checked too; "1.0" for
    // an integer type is refused here.
    if (ec != std::errc() || end != last)
      throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
    // The width is tested first because shifting by 64 would be undefined.
    bool fits = el.width >= 64 ||
                (v < (int64_t{1} << el.width) &&
                 (el.kind == ElementKind::Unsigned ? v >= 0 : v >= -(int64_t{1} << (el.width - 1))));
    if (!fits) throw ValueError("StableHLO constant does not fit the width of its type: " + printable(shown));
    return Json(v);
  }
  double d = 0;
  // The result keeps double precision whatever the float type: 0.1 for f32 stays the double 0.1
  // and is not rounded to a float.
  auto [end, ec] = std::from_chars(first, last, d);
  // from_chars leaves d unchanged in this case, so the text is parsed again, and 1e400 becomes
  // infinity. The string copy supplies the terminating null that strtod needs and a view lacks.
  if (ec == std::errc::result_out_of_range) {
    // Decimal text past the double range reads as Python's float() reads it.
    d = std::strtod(std::string(first, last).c_str(), nullptr);
  } else if (ec != std::errc() || end != last) {
    throw ValueError("StableHLO constant cannot be read as a number of its type: " + printable(shown));
  }
  return Json(d);
}

}  // namespace vexakit::hlo
