// libFuzzer target for the StableHLO reader and the program built on it. Any input must
// either give a program or raise one of the kit's typed errors; every other exception, a
// crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto p = vexakit::StableHLOProgram::from_text(text, {"V", " t", "I"});
    p->statement_list();
    p->return_list();
    p->func_arg_names();
    // The same text as both functions of a group exercises the merge.
    vexakit::LoweredFunc lowered{"f", p->func_arg_names().names(), text};
    auto group = std::make_shared<vexakit::FuncGroup>();
    group->items.push_back(std::make_shared<vexakit::Func>(vexakit::Func{{}, lowered, "V"}));
    group->items.push_back(std::make_shared<vexakit::Func>(vexakit::Func{{}, lowered, "u"}));
    auto merged = vexakit::StableHLOProgram::merge(group);
    merged->statement_list();
    merged->return_list();
  } catch (const vexakit::Error&) {
  }
  return 0;
}
