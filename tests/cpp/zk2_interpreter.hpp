// A test-side interpreter of zk2 statements: one NPU's sixteen general registers R0-R15
// and sixteen shared registers SR0-SR15, all float32, driven by the statements' 64-bit
// words. It executes what the arithmetic, exp/log and do-nothing statements encode:
//   - CALCU_REG: each ALU slot combines its first and second source;
//   - CALCU_IMM: ALU slot 0 combines the immediate (first) with its register source;
//   - a source is R<n>, -R<n>, SR<n>, or an ALU result (only "none" is supported);
//   - ADD a+b, MUL a*b, DIV a/b, EXP exp(a), LN log(a), all in float32; NOP_OP idles;
//   - both slots read their sources before either writes its destination.
// Anything else throws, so a test never passes on a word the interpreter cannot read.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2.hpp"

namespace vexakit::zk2 {

class Zk2Interpreter {
 public:
  std::array<float, 16> R{};
  std::array<float, 16> SR{};

  void run(const UOPzk2& stmt) { execute(stmt.bin_value_for_uop()); }
  void run(const std::vector<UOPzk2Ptr>& program) {
    for (const auto& s : program) run(*s);
  }

  void execute(std::string_view word) {
    if (word.size() != 64) throw std::invalid_argument("a zk2 word has 64 bits: " + std::string(word));
    const auto type = static_cast<OPType>(bits(word, 0, 4));
    const auto alu0 = static_cast<ALU_OPType>(bits(word, 4, 3));
    const auto alu1 = static_cast<ALU_OPType>(bits(word, 7, 3));
    if (type == OPType::NOP) return;

    std::optional<float> a0, b0, a1, b1;
    size_t dest = 54;
    if (type == OPType::CALCU_REG) {
      a0 = source(word, 30);
      a1 = source(word, 36);
      b0 = source(word, 42);
      b1 = source(word, 48);
    } else if (type == OPType::CALCU_IMM) {
      const uint32_t pattern = static_cast<uint32_t>(bits(word, 10, 32));
      float imm;
      std::memcpy(&imm, &pattern, sizeof imm);
      a0 = imm;
      b0 = source(word, 42);
      if (alu1 != ALU_OPType::NOP_OP) throw std::invalid_argument("CALCU_IMM with a busy slot 1");
    } else {
      throw std::invalid_argument("not a statement word: " + std::string(word));
    }
    const auto r0 = compute(alu0, a0, b0);
    const auto r1 = compute(alu1, a1, b1);
    if (r0) target(word, dest) = *r0;
    if (r1) target(word, dest + 5) = *r1;
  }

 private:
  static uint64_t bits(std::string_view word, size_t from, size_t n) {
    uint64_t v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 2 + static_cast<uint64_t>(word[i] - '0');
    return v;
  }

  // A 6-bit source piece: kind, then register number or ALU result selector.
  std::optional<float> source(std::string_view word, size_t at) const {
    const auto kind = static_cast<RS_OPType>(bits(word, at, 2));
    const size_t n = bits(word, at + 2, 4);
    switch (kind) {
      case RS_OPType::NCU_ER_P: return R[n];
      case RS_OPType::NCU_ER_N: return -R[n];
      case RS_OPType::NCU_SR_P: return SR[n];
      case RS_OPType::ALU_OUT:
        if (n == static_cast<size_t>(ALUOUT_OPType::alu_none)) return std::nullopt;
        throw std::invalid_argument("ALU result sources are not interpreted");
    }
    return std::nullopt;
  }

  float& target(std::string_view word, size_t at) {
    const size_t n = bits(word, at + 1, 4);
    return word[at] == '1' ? SR[n] : R[n];
  }

  static float need(const std::optional<float>& v) {
    if (!v) throw std::invalid_argument("an ALU operation reads an unused source");
    return *v;
  }

  static std::optional<float> compute(ALU_OPType op, const std::optional<float>& a,
                                      const std::optional<float>& b) {
    switch (op) {
      case ALU_OPType::NOP_OP: return std::nullopt;
      case ALU_OPType::ADD_OP: return need(a) + need(b);
      case ALU_OPType::MUL_OP: return need(a) * need(b);
      case ALU_OPType::DIV_OP: return need(a) / need(b);
      case ALU_OPType::EXP_OP: return std::exp(need(a));
      case ALU_OPType::LN_OP: return std::log(need(a));
      default: throw std::invalid_argument("ALU operation not interpreted");
    }
  }
};

}  // namespace vexakit::zk2
