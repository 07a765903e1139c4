/*
 * Converts between integers and texts of '0' and '1', most significant digit first. Fields reach a
 * BitWord as dec2bin output or as text checked on entry, and bits_to_u64 folds the finished word
 * into an integer. bin2dec stands apart: it reads text from outside, so it validates as it goes.
 */
#include "vexakit/support/bitword.hpp"

#include <cctype>

#include "vexakit/support/errors.hpp"

namespace vexakit {

std::string dec2bin(PyInt value, PyInt width) {
  if (value < 0)
    throw TypeError("dec_value 必须是正数 (dec_value = " + to_string(value) + ")");
  if (width < 0) throw ValueError("negative shift count");
  // The width is clamped before it narrows to int, so a huge one cannot wrap; where pow2 gives no
  // limit, the range check is skipped.
  auto limit = pow2(width > 126 ? 127 : static_cast<int>(width));
  if (limit && value >= *limit)
    throw ValueError("dec_value = " + to_string(value) + " 太大. 位宽 bin_width = " +
                     to_string(width) + " 不够");
  // Width 0 admits only value 0, yet yields one digit, not an empty text.
  if (width == 0) return "0";
  if (width > kMaxBinWidth)
    throw OverflowError("bin_width = " + to_string(width) + " is too large: a binary text holds at most " +
                        to_string(kMaxBinWidth) + " digits");
  std::string out(static_cast<size_t>(width), '0');
  // Fills from the right and stops once value is 0: 5 in width 4 sets out[3] and out[1], giving
  // "0101".
  for (PyInt i = width - 1; i >= 0 && value != 0; --i, value >>= 1)
    if (value & 1) out[static_cast<size_t>(i)] = '1';
  return out;
}

PyInt bin2dec(std::string_view text) {
  auto fail = [&]() -> PyInt {
    throw ValueError("invalid literal for int() with base 2: " + py_quote(text));
  };
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s = text.substr(b, e - b);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool prefixed = s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B');
  if (prefixed) s.remove_prefix(2);
  if (s.empty()) return fail();
  // After a 0b prefix an underscore may lead: int("0b_1", 2) == 1.
  if (s.front() == '_' && !prefixed) return fail();
  if (s.back() == '_') return fail();
  PyInt v = 0;
  bool any = false;
  char prev = prefixed ? '_' : '\0';
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (i > 0 && prev == '_') return fail();
      prev = c;
      continue;
    }
    if (c != '0' && c != '1') return fail();
    // Tested before the shift, so v stays below 2^126; leading zeros don't count towards that.
    if (v >> 125) throw OverflowError("int too large for 128 bits");
    v = (v << 1) | (c - '0');
    any = true;
    prev = c;
  }
  if (!any) return fail();
  return neg ? -v : v;
}

BitWord& BitWord::text(std::string_view bits) {
  // All characters are checked before appending, so a refused text leaves the word unchanged.
  for (char c : bits)
    if (c != '0' && c != '1') throw ValueError("not a binary text: " + py_quote(bits));
  bits_ += bits;
  return *this;
}

uint64_t BitWord::to_u64() const { return bits_to_u64(bits_); }

uint64_t bits_to_u64(std::string_view bits) {
  // Counts digits, leading zeros included.
  if (bits.size() > 64) throw ValueError("a word of more than 64 bits does not fit 64");
  uint64_t v = 0;
  for (char c : bits) v = (v << 1) | static_cast<uint64_t>(c == '1');
  return v;
}

}  // namespace vexakit
