// The argument checks shared by every binding file (see common.hpp).
#include "bindings/common.hpp"

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"

namespace vexakit::bindings {

// Expects a Python int. Returns nullopt, with no Python error left pending, when the value can't
// be represented, so callers can choose their own message.
std::optional<PyInt> int_value(nb::handle h) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (!overflow) {
    // -1 is both a legitimate value and the failure marker, so only a pending error tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }
  // Past 64 bits, the sign and the bit length first, then the exact decimal text.
  const size_t bits = _PyLong_NumBits(h.ptr());
  if (bits == static_cast<size_t>(-1)) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The bit length ignores the sign: 2**127 - 1 goes on to the parser, while 2**127 and -2**127
  // both stop here. It also keeps the text to at most 39 digits.
  if (bits > 127) return std::nullopt;
  try {
    return parse_decimal(nb::str(h).c_str());
  } catch (const OverflowError&) {
    return std::nullopt;
  }
}

// The decimal text of an int, or its size when Python refuses to print one that long.
std::string int_text(nb::handle h) {
  // Python raises instead of printing when an int exceeds its digit limit.
  PyObject* text = PyObject_Str(h.ptr());
  if (text) {
    std::string out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    return out;
  }
  // The failed conversion's error must be cleared before further Python calls are made.
  PyErr_Clear();
  const size_t bits = _PyLong_NumBits(h.ptr());
  PyErr_Clear();
  nb::object zero = nb::int_(0);
  // With no text available, the sign comes from a comparison with zero: -(10**5000) gives "-<int
  // of 16610 bits>".
  const bool negative = PyObject_RichCompareBool(h.ptr(), zero.ptr(), Py_LT) == 1;
  return std::string(negative ? "-" : "") + "<int of " + std::to_string(bits) + " bits>";
}

// Taking 64 bits lets out-of-range words reach the check; narrowed first, 4294967296 would pass as
// 0.
uint32_t index_word_arg(int64_t word) {
  if (word < 0 || word > 0xFFFFFFFF)
    throw ValueError(fmt::format("an index word is a 32-bit value, not {}", word));
  return static_cast<uint32_t>(word);
}

void refuse_kind(nb::handle h, std::string_view what, std::string_view expected) {
  throw TypeError(std::string(what) + " must be " + std::string(expected) + ", not " +
                  nb::cast<std::string>(nb::type_name(h.type())));
}

void refuse_int_kind(nb::handle h, std::string_view what) { refuse_kind(h, what, "an int"); }

// The value goes through int_text, so even an int too long to print still yields a readable
// message.
void refuse_int_range(nb::handle h, std::string_view what, PyInt lo, PyInt hi) {
  throw OverflowError(std::string(what) + " = " + int_text(h) + " lies outside [" +
                      to_string(lo) + ", " + to_string(hi) + "]");
}

std::vector<std::string> os_texts(const std::vector<OsText>& texts) {
  return {texts.begin(), texts.end()};
}

std::vector<OsText> os_texts(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

nb::str message_text(std::string_view text) {
  // Bytes that aren't valid UTF-8 become lone surrogates instead of failing: 0xFF turns into
  // U+DCFF.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                     "surrogateescape");
  if (!s) throw nb::python_error();
  // The decoder returned a new reference, which steal takes over without adding another.
  return nb::steal<nb::str>(s);
}

}  // namespace vexakit::bindings
