/*
 * Turns integers, floats, strings and integer arrays into text that follows Python's and NumPy's
 * conventions, and reads decimal integers back. The two shortest-form float printers share one
 * path: non-finite values leave early, the rest are split into digits and a decimal exponent, and
 * the magnitude decides between scientific and positional layout. The fixed and general formats go
 * through snprintf instead. The array printer builds on the 128-bit integer printer and measures
 * the shown values before it lays out a line.
 */
#include "vexakit/support/numtext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vexakit/support/errors.hpp"

namespace vexakit {

std::string to_string(PyInt v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Work on the negative side so that the most negative value needs no special case.
  std::string out;
  PyInt n = neg ? v : -v;
  while (n != 0) {
    // Division truncates toward zero, so the remainder of a negative n lies in -9..0 and its
    // negation is a digit: -123 yields 3, 2, 1, which the return reverses.
    int digit = static_cast<int>(-(n % 10));
    out.push_back(static_cast<char>('0' + digit));
    n /= 10;
  }
  if (neg) out.push_back('-');
  return {out.rbegin(), out.rend()};
}

std::optional<PyInt> parse_decimal(std::string_view text) {
  bool neg = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // An empty text and a lone sign both end here as malformed.
  if (i == text.size()) return std::nullopt;
  const PyInt limit = std::numeric_limits<PyInt>::max();
  PyInt v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With a limit of 127, v = 12
    // may take a 7, as (127 - 7) / 10 is 12, but not an 8, as (127 - 8) / 10 is 11.
    if (v > (limit - d) / 10) throw OverflowError("int too large for 128 bits");
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

std::optional<PyInt> pow2(int n) {
  // Bit 127 is the sign, so 2**126 is the largest power that fits.
  if (n < 0 || n > 126) return std::nullopt;
  return static_cast<PyInt>(1) << n;
}

namespace {

// Shortest round-trip digits of x (no sign, no point) and the decimal exponent of the
// first digit.
struct Shortest {
  bool negative;
  std::string digits;
  int exponent;
};

// The type of x matters: the float 0.1f gives the single digit "1", while widened to double first
// it would give many more. 1234.5 gives digits "12345" and exponent 3. x must be finite, because
// the parsing relies on finding an 'e'.
template <class T>
Shortest shortest(T x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Shortest out{false, {}, 0};
  size_t i = 0;
  if (s[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') out.digits.push_back(s[i]);
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), out.exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

std::string scientific(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  char exp[16];
  // At least two exponent digits, as in 1e-05; three where needed, as in 1e+100.
  std::snprintf(exp, sizeof exp, "e%c%02d", s.exponent < 0 ? '-' : '+', std::abs(s.exponent));
  return out + exp;
}

std::string positional(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  const int n = static_cast<int>(s.digits.size());
  // Digits "123" with exponent -3 take two zeros after the point: 0.00123. Digits "12" with
  // exponent 3 are padded to 1200.0. Digits "12345" with exponent 2 are split after the third:
  // 123.45.
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exponent - 1), '0');
    out += s.digits;
  } else if (s.exponent + 1 >= n) {
    out += s.digits;
    out.append(static_cast<size_t>(s.exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(s.digits, 0, static_cast<size_t>(s.exponent + 1));
    out += '.';
    out.append(s.digits, static_cast<size_t>(s.exponent + 1));
  }
  return out;
}

std::string non_finite(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string py_repr(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  Shortest s = shortest(x);
  if (s.exponent < -4 || s.exponent >= 16) return scientific(s);
  return positional(s);
}

std::string py_str_float32(float x) {
  if (!std::isfinite(x)) return non_finite(x);
  Shortest s = shortest(x);
  const double a = std::fabs(static_cast<double>(x));
  // Zero is exempt, or it would count as tiny and print as 0e+00. The float nearest 1e-4 lies just
  // below it once widened, so it prints as 1e-04.
  if (a != 0.0 && (a < 1e-4 || a >= 1e6)) return scientific(s);
  return positional(s);
}

std::string py_format_fixed(double x, int digits) {
  if (!std::isfinite(x)) return non_finite(x);
  // This first call only measures; the length it returns leaves out the terminating null.
  const int n = std::snprintf(nullptr, 0, "%.*f", digits, x);
  // Written straight into the text: its terminating null takes snprintf's.
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", digits, x);
  return out;
}

std::string py_format_general(double x, int precision) {
  if (!std::isfinite(x)) return non_finite(x);
  // Python's "g" is C's "%g" for finite values (precision 0 counts as 1 in both).
  const int n = std::snprintf(nullptr, 0, "%.*g", precision, x);
  // Written straight into the text: its terminating null takes snprintf's.
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*g", precision, x);
  return out;
}

std::string py_quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", but a text with
  // both kinds gets single quotes and its inner ones escaped.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and pass for control
  // characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);  // UTF-8 bytes of printable text pass as they are
        }
    }
  }
  out += q;
  return out;
}

// Unlike py_quote, it adds no quotes and leaves backslashes alone, so an escape in the result may
// also have stood literally in the input.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string numpy_int_array_text(std::span<const int64_t> values) {
  if (values.empty()) return "[]";
  constexpr size_t kThreshold = 1000, kEdge = 3, kLineWidth = 75;
  const size_t n = values.size();
  const bool summary = n > kThreshold;
  // The width comes from the values shown.
  size_t width = 0;
  auto widen = [&](int64_t v) { width = std::max(width, to_string(v).size()); };
  for (size_t i = 0; i < n; ++i) {
    // Jumps over the hidden middle, so a long value there does not widen the columns.
    if (summary && i == kEdge) i = n - kEdge;
    widen(values[i]);
  }
  auto text_of = [&](int64_t v) {
    std::string t = to_string(v);
    return std::string(width - t.size(), ' ') + t;
  };
  // The last value is wrapped against the same limit, so "]" may end at column 75.
  const size_t elem_width = kLineWidth - 1;
  const std::string hanging = " ";
  std::string s, line = hanging;
  auto extend = [&](const std::string& word) {
    // The second condition keeps an overlong word from producing an empty line. With two-digit
    // values, 24 fit: the line then holds 1 + 24 * 3 = 73 characters, and two more would exceed
    // 74.
    if (line.size() + word.size() > elem_width && line.size() > hanging.size()) {
      size_t end = line.find_last_not_of(' ');
      s += line.substr(0, end == std::string::npos ? 0 : end + 1) + "\n";
      line = hanging;
    }
    line += word;
  };
  const size_t leading = summary ? kEdge : 0, trailing = summary ? kEdge : n;
  for (size_t i = 0; i < leading; ++i) {
    extend(text_of(values[i]));
    line += ' ';
  }
  if (summary) {
    extend("...");
    line += ' ';
  }
  // i counts back from the end and stops before the last value, which is added separately without
  // a trailing space.
  for (size_t i = trailing; i > 1; --i) {
    extend(text_of(values[n - i]));
    line += ' ';
  }
  extend(text_of(values[n - 1]));
  s += line;
  // The opening bracket replaces the first line's indent, so the columns line up with the later
  // lines.
  return "[" + s.substr(hanging.size()) + "]";
}

}  // namespace vexakit
