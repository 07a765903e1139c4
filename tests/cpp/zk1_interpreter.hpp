// A test-side interpreter of zk1 statements: 32 registers of 32 bits (read as float32 by
// the arithmetic), one neuron row held as the memory line that the files and dumps give
// (eight words), driven by the statements' 96-bit words. It executes what the words encode:
//   - MATH_STMT: the add slot (0) and the multiply slot (1), each register or immediate
//     first, register second (negated by the _NEG codes of the multiply slot);
//   - ASSIGN_STMT: register copies (REG_SET), bus transfers (BUS_SET, taken as copies)
//     and immediate loads (IMM_SET, the 32-bit pattern itself);
//   - MEMXFER_STMT: SRAM[k] to or from the register in slot k, where SRAM[k] is word
//     3 - k of the line for k < 4 and word 11 - k for k >= 4 (each 128-bit half of the
//     line holds its four words in the reverse of the program's order);
//   - NOP. A jump (an immediate into NONE_REG with UOP_JUMP) is not followed.
// Every statement reads its sources before it writes. A copy made in the same statement
// as a V_SET pulse writes VRST_REG0 instead when bit 31 of V_DIFF_REG0 is set: the chip's
// reset of a neuron past its threshold. Writes into ZERO_REG and NONE_REG are dropped.
// Anything else throws, so a test never passes on a word the interpreter cannot read.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1.hpp"

namespace vexakit::zk1 {

class Zk1Interpreter {
 public:
  static constexpr int kZero = 16, kVrst0 = 22, kVdiff0 = 25, kPulse = 30, kNone = 31;
  static constexpr uint32_t kVSet = 65536;

  std::array<uint32_t, 32> bits{};
  std::array<uint32_t, 8> line{};  // word 0 first, as in a file

  static constexpr size_t line_word(size_t sram) { return sram < 4 ? 3 - sram : 11 - sram; }

  float get(int r) const { return std::bit_cast<float>(bits[static_cast<size_t>(r)]); }
  void set(int r, float v) { bits[static_cast<size_t>(r)] = std::bit_cast<uint32_t>(v); }

  void run(const UOPzk1& stmt) { execute(stmt.bin_value_for_human()); }
  void run(const std::vector<UOPzk1Ptr>& program) {
    for (const auto& s : program) run(*s);
  }

  void execute(std::string_view human) {
    std::string word;
    for (char c : human)
      if (c != '_') word += c;
    if (word.size() != 96) throw std::invalid_argument("a zk1 word has 96 bits: " + std::string(human));
    const uint64_t type = take(word, 0, 8);
    const std::array<uint64_t, 2> code{take(word, 8, 2), take(word, 52, 2)};
    const std::array<std::string_view, 2> field{std::string_view(word).substr(10, 42),
                                                std::string_view(word).substr(54, 42)};
    switch (type) {
      case 0:
        if (code[0] != 0 || code[1] != 0) throw std::invalid_argument("NOP with busy slots: " + word);
        return;
      case 1: return memxfer(code, field);
      case 2: return assign(code, field);
      case 3: return math(code, field);
      default: throw std::invalid_argument("unknown instruction type: " + word);
    }
  }

 private:
  using Writes = std::vector<std::pair<int, uint32_t>>;

  static uint64_t take(std::string_view bits_text, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 1) | static_cast<uint64_t>(bits_text[at + i] == '1');
    return v;
  }
  static int reg(std::string_view f, size_t at) { return static_cast<int>(take(f, at, 5)); }

  void commit(const Writes& writes) {
    for (const auto& [r, v] : writes)
      if (r != kZero && r != kNone) bits[static_cast<size_t>(r)] = v;
  }

  void math(const std::array<uint64_t, 2>& code, const std::array<std::string_view, 2>& field) {
    Writes writes;
    for (size_t slot = 0; slot < 2; ++slot) {
      const std::string_view f = field[slot];
      const bool imm = code[slot] % 2 == 1;  // the IMM_ codes are 1 and 3
      const bool neg = code[slot] >= 2;      // the _NEG codes are 2 and 3
      const float a = imm ? std::bit_cast<float>(static_cast<uint32_t>(take(f, 0, 32))) : get(reg(f, 27));
      const float b = get(reg(f, 32));
      float c;
      if (slot == 0) c = neg ? a - b : a + b;
      else c = neg ? a * (-b) : a * b;
      writes.push_back({reg(f, 37), std::bit_cast<uint32_t>(c)});
    }
    commit(writes);
  }

  void assign(const std::array<uint64_t, 2>& code, const std::array<std::string_view, 2>& field) {
    Writes copies, loads;
    bool v_set = false;
    for (size_t slot = 0; slot < 2; ++slot) {
      const std::string_view f = field[slot];
      switch (code[slot]) {
        case 0:    // REG_SET
        case 2:    // BUS_SET
          copies.push_back({reg(f, 32), bits[static_cast<size_t>(reg(f, 22))]});
          copies.push_back({reg(f, 37), bits[static_cast<size_t>(reg(f, 27))]});
          break;
        case 1: {  // IMM_SET
          const auto pattern = static_cast<uint32_t>(take(f, 0, 32));
          const int dst = reg(f, 32);
          if (dst == kPulse && (pattern & kVSet)) v_set = true;
          loads.push_back({dst, pattern});
          break;
        }
        default: throw std::invalid_argument("unknown ASSIGN_STMT code " + std::to_string(code[slot]));
      }
    }
    if (v_set && (bits[kVdiff0] >> 31))
      for (auto& [r, v] : copies) v = bits[kVrst0];
    commit(copies);
    commit(loads);
  }

  void memxfer(const std::array<uint64_t, 2>& code, const std::array<std::string_view, 2>& field) {
    if (code[0] != code[1] || code[0] > 1) throw std::invalid_argument("mixed or unknown memory transfer");
    const bool load = code[0] == 0;
    Writes writes;
    for (size_t k = 0; k < 8; ++k) {
      const int r = reg(field[k / 4], 22 + 5 * (k % 4));
      if (load) writes.push_back({r, line[line_word(k)]});
      else line[line_word(k)] = bits[static_cast<size_t>(r)];
    }
    commit(writes);
  }
};

}  // namespace vexakit::zk1
