// The fixed whole-core program of a zk2 matrix-multiply core: 897 words in five sections
// that start at words 0, 257, 513, 641 and 769. Nothing enters it; every call builds the
// same words from new objects.
#pragma once

#include <cstdint>
#include <memory>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_program.hpp"

namespace vexakit::zk2 {

// Where the sections of the matrix-multiply and pooling programs start, and their end.
inline constexpr size_t kMatrixSection1 = 257;
inline constexpr size_t kMatrixSection2 = 513;
inline constexpr size_t kMatrixSection3 = 641;
inline constexpr size_t kMatrixSection4 = 769;
inline constexpr size_t kMatrixProgramWords = 897;

// Words 0-256 of the matrix-multiply and pooling programs: filler NOPs, a bus load, the
// copies of R8-R15 into R0-R7 and an SRAM save.
void append_head_block(Program& program, const RegisterCollection& regs);

class UOP_zk2_GEMM {
 public:
  // SR<id> = R15 + SR<id>: adds a row's dot product into its accumulator. KeyError for a
  // number that names no SR register.
  static std::shared_ptr<UOP_RC> get_sum_sr(int64_t id);
  Program func_to_bin() const;
};

}  // namespace vexakit::zk2
