// The fixed whole-core program of a zk2 pooling core: 897 words, the head block of the
// matrix-multiply program, two sections of filler NOPs, seven pooling steps and a lane
// sum. Nothing enters it; every call builds the same words from new objects.
#pragma once

#include <cstdint>

#include "vexakit/SNNCompiler/snn_compiler_zk2/zk2_matmul_gen.hpp"

namespace vexakit::zk2 {

class UOP_zk2_Pool {
 public:
  // One pooling step over the registers a and b: ten statements (R_0 = R_b - R_a, then
  // R_2 set to 10.0) and a VSET word that writes Rb from R8. A number that names no
  // general register fails in the assembler or in the register lookup.
  static Program get_pooling_vset(int64_t a, int64_t b);
  Program func_to_bin() const;
};

}  // namespace vexakit::zk2
