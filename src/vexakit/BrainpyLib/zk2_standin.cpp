/*
 * Turns in-memory result arrays into the per-step dump files that the decoder reads back. The mode
 * and column count are checked before the tree writer is made, so a refused run writes nothing.
 * The walk then goes by step, tile, NPU and half, encoding one slice of a row into a shared buffer
 * and writing it out before the next.
 */
#include "vexakit/BrainpyLib/zk2_standin.hpp"

#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/tree_writer.hpp"

namespace vexakit::zk2 {

void write_standin_dumps(const StandinRun& run, const double* const arrays[5], int64_t columns) {
  if (run.mode < 0 || run.mode > 3)
    throw ValueError("mode must be 0, 1, 2 or 3, not " + std::to_string(run.mode));
  const bool two_half = run.mode == 2;
  const int64_t n = neurons_per_npu(run.dtype, run.base);
  const int64_t T = n * kNpusPerTile;
  // The pointer arithmetic below has no bounds check of its own and relies on this match.
  if (columns != run.tiles * T * (two_half ? 2 : 1))
    throw ValueError("dump arrays have " + std::to_string(columns) + " columns, not the " +
                     std::to_string(run.tiles * T * (two_half ? 2 : 1)) + " of the run");
  const NcuLayout* layout = ncu_layout(run.base, run.dtype, two_half);
  const int64_t halves = two_half ? 2 : 1;
  // Each dump whole, by descriptor in the result directory, never through a link.
  TreeWriter tree(run.upload_dir, true);
  std::string bytes;  // one buffer for every file
  for (int64_t i = 0; i < run.rows; ++i) {
    const int64_t step = run.first_step + i;
    const std::string dir = "step" + std::to_string(step);
    tree.make_directories(dir + "/spike_check");
    if (run.save_ncu) tree.make_directories(dir + "/ncu_check");
    const int64_t row = i * columns;
    for (int64_t tile = 0; tile < run.tiles; ++tile) {
      for (int64_t npu = 0; npu < kNpusPerTile; ++npu) {
        for (int64_t half = 0; half < halves; ++half) {
          // Second halves start T * tiles columns on. With n = 10, T = 40 and 3 tiles, tile 1, NPU
          // 2, half 1 starts at 40 + 20 + 120 = 180 within the row.
          const int64_t column = row + tile * T + npu * n + half * T * run.tiles;
          const char* prefix = !two_half ? "" : half ? "1" : "0";
          bytes.clear();
          encode_spike_dump(arrays[0] + column, n, bytes);
          tree.write(dump_path(".", step, "spike_check", prefix, tile, npu), bytes);
          if (!run.save_ncu) continue;
          bytes.clear();
          if (layout) {
            ConstFieldRow from{};
            // Starts at 1 because arrays[0] holds the spikes, already encoded above; from[0] stays
            // null.
            for (size_t f = 1; f < kFieldCount; ++f) from[f] = arrays[f] + column;
            encode_ncu_dump(*layout, n, from, bytes);
          } else {
            bytes.assign(chip_sheet::kZk2.ncu_page_bytes(), '\0');
          }
          tree.write(dump_path(".", step, "ncu_check", prefix, tile, npu), bytes);
        }
      }
    }
  }
}

}  // namespace vexakit::zk2
