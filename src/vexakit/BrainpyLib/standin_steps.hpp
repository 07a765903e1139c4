// The dumps of one step of the stand-in's computed runs, made from the memory of the
// kit's chip engines (vexakit.interp) as the chips' run tools leave them: written a file
// at a time, in one piece each, by the writer's thread while the engine computes the next
// step (a zk2 step formatted there too; a zk1 step's lines are put together as they are
// handed over, the writer's thread being the one that waits on the disk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexakit/support/tree_writer.hpp"

namespace vexakit {

// A zk2 fp32 run at Base 1: one page line a neuron, `per_npu` lines an NPU.
struct Zk2EngineStep {
  int64_t step = 0;
  int64_t per_npu = 0;       // lines of an NPU (a multiple of zk2.npu_ncus, the spike groups)
  int64_t lines = 0;         // every NPU's, NPU 0 of tile 0 first
  bool save_ncu = true;      // false: spike dumps only
  std::vector<float> slots;       // page slot k of line i at k × lines + i, k = 0 .. 5
  std::vector<uint32_t> header;   // the two header words of line i at 2i, 2i + 1
  std::vector<uint8_t> spikes;    // 1 where line i spiked
};

// step<k>/spike_check/tile<t>_npu<n>.bin (one byte a line, the eight groups of an NPU
// interleaved) and, with save_ncu, step<k>/ncu_check/tile<t>_npu<n>.bin (32 bytes a
// line: words 0-5 slots 5 .. 0, then the header), t and n of NPU p = 4t + n.
void write_zk2_engine_step(TreeWriter& tree, const Zk2EngineStep& step, std::string& buffer);

// A zk1 run: `tile_lines` memory lines of zk1.line_words words a tile, the first
// `tile_neurons` of them its neurons'. `memory` holds every tile's neuron lines first
// (neuron i, numbered across the tiles, at line i), then each tile's lines past its
// neurons, tile after tile (none where a tile's neurons fill its lines).
struct Zk1EngineStep {
  int64_t step = 0;
  int64_t tiles = 0;
  int64_t tile_neurons = 0;
  int64_t tile_lines = 0;
  std::vector<uint32_t> memory;  // line j's word w at line_words × j + w
  std::vector<uint8_t> spikes;   // 1 where line j spiked
};

// The memory lines of `neurons` neurons (8 words each, into `lines`) from the engine's
// rows of their words (word w of neuron i at w × neurons + i).
void zk1_lines_of_words(const uint32_t* words, size_t neurons, uint32_t* lines);

// step<k>/spike_check/spike_check_<t>.bin (the count of the tile's spikes, plus the
// tile's first neuron for a tile past the first, then the neurons that spiked) and
// step<k>/weight_check/weight_check_<t>.bin (the tile's memory lines: its neurons', then
// the rest), words little-endian.
void write_zk1_engine_step(TreeWriter& tree, const Zk1EngineStep& step, std::string& buffer);

}  // namespace vexakit
