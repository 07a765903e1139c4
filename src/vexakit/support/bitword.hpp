// Chip words as text of '0' and '1', most significant bit first, built field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vexakit/support/numtext.hpp"

namespace vexakit {

// The widest binary text the kit writes. Words are at most 256 bits; a wider width can
// only pad with zeros, and a width that large is a mistake that must not turn into a
// wrapped length or an allocation that fails.
inline constexpr PyInt kMaxBinWidth = PyInt{1} << 16;

// The shared number-to-binary-text conversion: `width` digits, zero-padded on the left.
// A negative value is a TypeError and a value that does not fit a ValueError, with the
// kit's own messages; a width above kMaxBinWidth is an OverflowError.
std::string dec2bin(PyInt value, PyInt width = 32);
// Base-2 reading as Python's int(text, 2): optional sign, optional 0b/0B, single
// underscores between digits, surrounding white space. ValueError otherwise.
PyInt bin2dec(std::string_view text);

// Appends fixed-width fields MSB first.
class BitWord {
 public:
  explicit BitWord(size_t reserve = 64) { bits_.reserve(reserve); }

  BitWord& put(PyInt value, int width) {
    bits_ += dec2bin(value, width);
    return *this;
  }
  BitWord& zeros(int n) {
    bits_.append(static_cast<size_t>(n), '0');
    return *this;
  }
  BitWord& text(std::string_view bits);  // already-binary text, checked

  const std::string& str() const { return bits_; }
  size_t width() const { return bits_.size(); }
  // The word as an integer; the word must be at most 64 bits wide.
  uint64_t to_u64() const;

 private:
  std::string bits_;
};

// Integer of a '0'/'1' text of at most 64 digits, without the checks of bin2dec: for
// texts the kit built itself.
uint64_t bits_to_u64(std::string_view bits);

}  // namespace vexakit
