// zk2 programs as Python sees them: a program is a list of its bound elements (instruction
// words and statements), a generator's result the tuple (uop_result, syn_calcu_len,
// neu_calcu_len).
#pragma once

#include <variant>

#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::bindings::zk2_program {

inline nb::object element_to_python(const zk2::ProgramElement& element) {
  return std::visit([](const auto& e) { return nb::cast(e); }, element);
}

inline nb::list program_to_python(const zk2::Program& program) {
  nb::list out;
  for (const auto& element : program) out.append(element_to_python(element));
  return out;
}

inline nb::tuple result_to_python(const zk2::ProgramResult& r) {
  return nb::make_tuple(program_to_python(r.uop_result), r.syn_calcu_len, r.neu_calcu_len);
}

}  // namespace vexakit::bindings::zk2_program
