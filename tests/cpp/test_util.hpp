// Helpers the C++ tests share.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vexakit/SNNCompiler/snn_compiler_zk2/backend/uop_zk2_stmt/nop.hpp"

// The message of the E that fn() throws, or "(no error)". An exception that is no E is
// not caught, so the test fails on it.
template <class E = std::exception, class Fn>
std::string error_text(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// n '0' characters, for spelling out fields of a word.
inline std::string zeros(size_t n) { return std::string(n, '0'); }

// n NOP statements, a body of known length for the program frames.
inline std::vector<vexakit::zk2::UOPzk2Ptr> nop_statements(size_t n) {
  std::vector<vexakit::zk2::UOPzk2Ptr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<vexakit::zk2::NOP>());
  return out;
}
