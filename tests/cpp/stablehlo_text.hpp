// Small StableHLO programs written in tests: one update function over f32 scalars.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/support/numtext.hpp"

// `body` holds StableHLO lines, `result` the value returned.
inline vexakit::LoweredFunc fn(std::vector<std::string> args, const std::string& body,
                               const std::string& result = "%r") {
  std::string params;
  for (size_t k = 0; k < args.size(); ++k)
    params += (k ? ", " : "") + std::string("%arg") + std::to_string(k) + ": tensor<f32>";
  std::string text = "module @jit_f {\n  func.func public @main(" + params + ") -> (tensor<f32>) {\n" + body +
                     "\n    return " + result + " : tensor<f32>\n  }\n}\n";
  return vexakit::LoweredFunc{"f", std::move(args), std::move(text)};
}

inline std::string op(const std::string& out, const std::string& cmd, const std::string& operands) {
  return "    " + out + " = stablehlo." + cmd + " " + operands + " : tensor<f32>\n";
}
inline std::string cst(const std::string& out, const std::string& value) {
  return "    " + out + " = stablehlo.constant dense<" + value + "> : tensor<f32>\n";
}

// A statement of a compiler's table as text: "multiply(R0, 0.25)", registers by name.
inline std::string shown(const vexakit::StableHLOStatement& s) {
  std::string out = s.cmd + "(";
  for (size_t i = 0; i < s.operands.size(); ++i) {
    const auto& o = s.operands[i];
    out += i ? ", " : "";
    if (auto* r = std::get_if<std::shared_ptr<vexakit::RegisterBase>>(&o)) out += (*r)->name.value_or("?");
    else if (auto* d = std::get_if<double>(&o)) out += vexakit::py_repr(*d);
    else if (auto* n = std::get_if<int64_t>(&o)) out += "int " + std::to_string(*n);
    else out += std::get<std::string>(o);
  }
  return out + ")";
}

// The statements standing for statement k of a compiler's table.
template <class Compiler>
std::vector<std::string> entry_texts(Compiler& c, size_t k) {
  std::vector<std::string> out;
  for (const auto& s : c.stablehlo_statements().at(k)) out.push_back(shown(*s));
  return out;
}
