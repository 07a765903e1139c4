// Number texts exactly as Python prints them, so that messages, listings and
// printable forms read the same whichever side produced them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexakit {

// Python integers can exceed 64 bits (bin2dec of a long text, 2**64 itself); the kit
// keeps them in 128 bits and refuses anything wider with OverflowError.
using PyInt = __int128;

std::string to_string(PyInt v);
// Decimal digits with an optional sign; nullopt when malformed, OverflowError past 128 bits.
std::optional<PyInt> parse_decimal(std::string_view text);
// 2**n as a PyInt, or nullopt when it does not fit (n > 126).
std::optional<PyInt> pow2(int n);

std::string py_repr(double x);                     // repr(float): "1.0", "1e-05", "inf"
std::string py_str_float32(float x);               // str(numpy.float32(x))
std::string py_format_fixed(double x, int digits); // "%.<digits>f" % x, "nan" for any NaN
std::string py_format_general(double x, int precision);  // format(x, ".<precision>g")
std::string py_quote(std::string_view s);          // repr(str): 'text'
// `s` with its control characters written as repr writes them (\n, \x1b), so that a name
// holding a line feed prints on the one line of the text that names it.
std::string one_line(std::string_view s);

// str() of a one-dimensional NumPy integer array under the default print options:
// right-aligned values, lines wrapped at 75 characters, "..." past 1000 values.
std::string numpy_int_array_text(std::span<const int64_t> values);

}  // namespace vexakit
