// Decoding of a zk1 chip run's result directory into its three result arrays.
//
// Dumps, per step k (1 .. steps) and tile t, below the result directory:
// - step<k>/spike_check/spike_check_<t>.bin: a count word, then that many neuron numbers
//   (32-bit little-endian words; global numbers, no tile offset added). A count word at
//   or past the fp32 tile's neurons carries the tile's offset, which is taken off.
// - step<k>/weight_check/weight_check_<t>.bin: the tile's memory lines (chip sheet
//   zk1.memory_lines of zk1.line_words words). fp32: line j is neuron j of the tile, V in
//   the row's V word and u, the first state beside V, in its first state word. int8:
//   line n holds neurons 8n .. 8n + 7, V as signed bytes in the two lane V words (the
//   first four neurons, then the next four, lowest byte first).
#pragma once

#include <cstdint>
#include <string>

namespace vexakit::zk1 {

// What the result checker knows of the run (from config.json).
struct DumpGeometry {
  int64_t dtype = 0;             // config "Dtype": 0 fp32, 2 int16 (spikes only), 3 int8
  int64_t neurons_per_tile = 0;  // the build's neurons of one tile in that format
  int64_t tiles = 0;             // tiles whose dumps are read
};

struct DumpRequest {
  std::string upload_dir;
  bool spike_dump = true;
  bool v_dump = true;
  bool print_log = true;      // a "step:<k>" line as each step is decoded
  int64_t steps = 0;          // steps 1 .. `steps` are decoded; row 0 stays zeros
  int64_t saved_columns = 0;  // the checker's nNeuron: the columns of the saved files
};

// Reads every dump once, steps in turn and each step's tiles in turn, and writes
// hw_s.npy (with spike_dump), hw_v.npy and hw_u.npy (with v_dump) as it reads them: float64
// arrays of steps + 1 rows and `saved_columns` columns, as NumPy saves them, each row at its
// place in its file. Only a step's row and a tile's values are held, whatever the step
// count. The files take their places once every dump is decoded, each replacing its file
// whole: a refused dump replaces no array. A dump is read for the bytes of its layout and
// no further, from a regular file only. ValueError for a dump shorter than its layout or a
// spike dump announcing more neurons than a tile holds (naming the file and step),
// IndexError for one naming a neuron past the tiles', NotImplementedError for V of a format
// without a known layout (int16).
void bin2npy(const DumpGeometry& g, const DumpRequest& r);

}  // namespace vexakit::zk1
