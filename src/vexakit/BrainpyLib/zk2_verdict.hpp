// Decoding of a zk2 chip run's result directory into the five result arrays, the
// identity test of replicated runs and the register print of one NCU dump line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

// What the result checker knows of the run (from config.json).
struct RunGeometry {
  int64_t mode = 0;              // 0 to 3; 2 is the two-half placement
  int64_t base = 0;              // config "Base": 0 single, 1 double capacity
  int64_t dtype = 0;             // config "Dtype": 0 fp32, 1 fp16, 2 int16, 3 int8
  int64_t neurons_per_npu = 0;   // 1 for a single-neuron checker
  int64_t tiles = 0;             // the checker's nTile (tile pairs in mode 2)
  int64_t neurons_per_tile() const { return neurons_per_npu * kNpusPerTile; }
};

struct DecodeRequest {
  std::string upload_dir;
  bool spike_dump = true;
  bool v_dump = true;
  std::optional<int64_t> chips;  // nChip: 36 tiles a chip walked instead of the geometry's
  bool print_log = true;
  std::string prefix;            // before "tile" in the NCU dump names of modes 0, 1, 3
  int64_t steps = 0;             // last step decoded (steps 0 to `steps`)
  int64_t saved_columns = 0;     // the checker's nNeuron: columns kept in the saved files
};

// Walks steps, tiles and NPUs, reading each dump once (two threads taking an NPU's dumps in
// turn where the process may run on two cores), and saves hw_s.npy (with spike_dump) and
// hw_v/hw_u/hw_wacc1/hw_wacc2.npy (with v_dump) cut to `saved_columns`, as NumPy saves
// float64 arrays; no array is held in memory. A refused dump raises the error one thread
// walking them in order would, after the same progress lines.
// Everything that can be refused (mode, layout, sizes) is refused before a file is read
// or a line printed.
void bin2npy(const RunGeometry& g, const DecodeRequest& r);

// Compares every dump of the two-half naming of tiles 0 .. 36 × chips − 1 with tile 0's,
// for steps 0 to `steps`, printing a report per failing tile and NPU; true when all
// agree. ValueError for chips below 1 or steps below 0.
bool check_identity(const std::string& target_upload_dir, int64_t steps, int64_t chips);

// Prints the first six words of upload_dir/step<step>/ncu_check/tile0_npu0.bin as
// single-precision numbers labelled R7 to R2.
void ref_v(const std::string& upload_dir, int64_t step);

}  // namespace vexakit::zk2
