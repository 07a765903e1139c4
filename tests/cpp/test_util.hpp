// Helpers the C++ tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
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

// The lines of a text file.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "" when a program's lines equal a golden file's; otherwise the first line that differs,
// as built and as expected, so that a failure names the instruction and not only its index.
inline std::string golden_difference(const std::vector<std::string>& built,
                                     const std::vector<std::string>& expected) {
  for (size_t i = 0; i < built.size() || i < expected.size(); ++i) {
    const std::string b = i < built.size() ? built[i] : "(no line)";
    const std::string e = i < expected.size() ? expected[i] : "(no line)";
    if (b != e) return "line " + std::to_string(i + 1) + ":\n  built    " + b + "\n  expected " + e;
  }
  return "";
}

// A golden file that holds the kit's own earlier output compared with what it builds now.
// With VEXAKIT_ACCEPT_GOLDEN=1 in the environment the file is written from `built` instead:
// the deliberate act of accepting a changed program (docs/maintainers.md).
inline void expect_golden(const std::filesystem::path& path, const std::vector<std::string>& built) {
  const char* accept = std::getenv("VEXAKIT_ACCEPT_GOLDEN");
  if (accept && std::string(accept) == "1") {
    std::ofstream out(path);
    for (const auto& line : built) out << line << "\n";
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "golden file missing: " << path;
  EXPECT_EQ(golden_difference(built, read_lines(path)), "") << path;
}
