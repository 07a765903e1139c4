// Feeds arbitrary text to the zk2 assembler. Refusals with the kit's errors are fine;
// anything else (a crash, a sanitizer report, a foreign exception) is a finding. Every
// statement that assembles must give a 64-character word and a text that assembles
// back to the same word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/uop_zk2_stmt.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto regs = std::make_shared<RegisterCollection>();
  regs->regs.at(3)->alias = "V";
  try {
    auto seq = UOPzk2::create_from_expr(text, regs);
    while (auto s = seq.next()) {
      const std::string word = (*s)->bin_value_for_uop();
      if (word.size() != 64) std::abort();
      auto again = UOPzk2::create_from_expr((*s)->asm_value(), regs).collect();
      if (again.size() != 1 || again.front()->bin_value_for_uop() != word) std::abort();
    }
  } catch (const Error&) {
  } catch (const grammar::Mismatch&) {
  }
  return 0;
}
