// Feeds arbitrary text to the zk1 assembler. Refusals with the kit's errors are fine;
// anything else (a crash, a sanitizer report, a foreign exception) is a finding. Every
// statement that assembles must render a 96-bit word; its text, when it has one, is
// assembled again (the do-nothing slots it leaves out may give another word).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "vexakit/SNNCompiler/snn_compiler_zk1/backend/uop_zk1_stmt/uop_zk1_stmt.hpp"

using namespace vexakit;
using namespace vexakit::zk1;

namespace {

bool is_word(const std::string& w) {
  if (w.size() != 100) return false;
  size_t bits = 0;
  for (char c : w) bits += c == '0' || c == '1';
  return bits == 96;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto regs = std::make_shared<RegisterCollection>();
  regs->regs.at(3)->alias = "V";
  try {
    auto seq = UOPzk1::create_from_expr(text, regs);
    while (auto s = seq.next()) {
      if (!is_word((*s)->bin_value_for_human())) std::abort();
      try {
        for (const auto& again : UOPzk1::create_from_expr((*s)->asm_value(), regs).collect())
          if (!is_word(again->bin_value_for_human())) std::abort();
      } catch (const Error&) {
      } catch (const grammar::Mismatch&) {
      }
    }
  } catch (const Error&) {
  } catch (const grammar::Mismatch&) {
  }
  return 0;
}
