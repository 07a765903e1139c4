/*
 * Checks the text and bit helpers against fixed tables: numbers printed the way Python prints
 * them, and integers turned into binary text and back. The cases sit at the limits where a format
 * switches or an input must be refused, so each expected string is exact, down to signs and
 * exponent digits. The three tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/numtext.hpp"

using namespace vexakit;

TEST(NumText, PythonReprTable) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {1e-5, "1e-05"},     {0.1, "0.1"},        {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},            {0.0001, "0.0001"},  {-0.0, "-0.0"},
      {21.3, "21.3"},     {123456789.0, "123456789.0"},             {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "inf"},             {NAN, "nan"},
      {1.401298464324817e-45, "1.401298464324817e-45"},             {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.x), c.text) << c.text;
}

TEST(NumText, Float32AndFixed) {
  EXPECT_EQ(py_str_float32(1234.5678f), "1234.5677");
  // Float32 text turns to an exponent at other limits than py_repr: 1e6f gives 1e+06 and 1e-4f
  // gives 1e-04, while py_repr keeps 1e15 and 0.0001 in plain digits.
  EXPECT_EQ(py_str_float32(1e6f), "1e+06");
  EXPECT_EQ(py_str_float32(999999.0f), "999999.0");
  EXPECT_EQ(py_str_float32(1e-4f), "1e-04");
  EXPECT_EQ(py_format_fixed(21.3, 2), "21.30");
  EXPECT_EQ(py_format_fixed(-NAN, 2), "nan");
  EXPECT_EQ(py_format_fixed(-INFINITY, 2), "-inf");
  EXPECT_EQ(py_quote("abc"), "'abc'");
  EXPECT_EQ(py_quote("it's"), "\"it's\"");
  // One line whatever a name holds; the rest as it is (no quotes, backslashes kept).
  EXPECT_EQ(one_line("img\nx\t\r\x1b[2J\x7f\\ \xc3\xa9"),
            "img\\nx\\t\\r\\x1b[2J\\x7f\\ \xc3\xa9");
}

TEST(BitWord, Dec2BinAndBack) {
  EXPECT_EQ(dec2bin(32, 8), "00100000");
  EXPECT_EQ(dec2bin(0, 0), "0");
  EXPECT_EQ(dec2bin((static_cast<PyInt>(1) << 64) - 1, 64), std::string(64, '1'));
  EXPECT_THROW(dec2bin(static_cast<PyInt>(1) << 64, 64), ValueError);
  EXPECT_THROW(dec2bin(-31, 32), TypeError);
  // Huge widths neither wrap (2**64 + 5 is not 5) nor reach the allocator.
  EXPECT_EQ(dec2bin(5, 200), std::string(197, '0') + "101");
  for (PyInt width : {kMaxBinWidth + 1, (PyInt{1} << 64) + 5, PyInt{1} << 70, PyInt{1} << 63})
    EXPECT_THROW(dec2bin(0, width), OverflowError);
  EXPECT_EQ(bin2dec("0b00000000000000000000000000011111"), 31);
  EXPECT_EQ(bin2dec(" -1_01 "), -5);
  for (const char* bad : {"", "0b", "012", "1__0", "_1", "1_"})
    EXPECT_THROW(bin2dec(bad), ValueError) << bad;
  BitWord w;
  // The fields join from the left: 5 in three digits gives 101, then come two zeros, then 11, so
  // the word reads 1010011.
  w.put(5, 3).zeros(2).text("11");
  EXPECT_EQ(w.str(), "1010011");
  EXPECT_EQ(w.to_u64(), 0b1010011u);
}
