// Dump writing of the kit's stand-in for the zk2 chip run tool: the per-step spike_check
// and ncu_check files a real run leaves, made from arrays laid out as the result checker
// decodes them (so decoding what is written gives the arrays back).
#pragma once

#include <cstdint>
#include <string>

namespace vexakit::zk2 {

struct StandinRun {
  std::string upload_dir;
  int64_t mode = 0, base = 0, dtype = 0;
  int64_t tiles = 0;       // tiles dumped (tile pairs in mode 2)
  int64_t first_step = 0;  // the arrays' row 0 is this step
  int64_t rows = 0;        // steps first_step .. first_step + rows - 1 are written
  bool save_ncu = true;    // false: spike dumps only
};

// `arrays` are s, v, u, wacc1, wacc2, each rows × columns row-major, columns =
// tiles × 4 × neurons per NPU (twice that in mode 2, second halves after all first halves).
// A (Base, Dtype) without an NCU layout gets dumps of zeros of the page's lines.
// Creates upload_dir (its parent must exist) and its step directories, written by the
// kit's tree writer (tree_writer.hpp); ValueError for a mode outside 0 to 3.
void write_standin_dumps(const StandinRun& run, const double* const arrays[5], int64_t columns);

}  // namespace vexakit::zk2
