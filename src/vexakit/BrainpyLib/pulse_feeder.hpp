// Input spike files of a zk2 run: per step (from 1) and per NPU of tile 0 the numbers of
// the neurons that receive an external spike, under download_dir/spike_injected.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vexakit::zk2 {

// Creates download_dir/spike_injected (marked as the kit's) and its step directories
// 1 .. steps under download_dir's lock, as the spike writer writes the tree (see
// extend_kit_tree); what is there already stays.
void create_spike_dirs(const std::filesystem::path& download_dir, int64_t steps);

// Replaces download_dir/spike_injected with the spike files of `padded` (steps rows of
// 4 × neurons_per_npu values, row-major; any nonzero value is a spike): for step r + 1 and
// NPU k the file tile0_npu<k>.bin (signed 64-bit little-endian neuron numbers) or .hex
// (8 lower-case hexadecimal digits and a line feed per number). The new tree is made
// beside the old one and exchanged with it whole, holding download_dir's lock (see
// kit_tree.hpp); an old tree the kit did not make is refused (ValueError) and left as it
// was. FileNotFoundError when download_dir is missing.
void replace_spike_tree(const std::filesystem::path& download_dir, const double* padded,
                        int64_t steps, int64_t neurons_per_npu, bool binary);

// Removes download_dir/spike_injected whole under the same lock and rule; false when absent.
bool remove_spike_tree(const std::filesystem::path& download_dir);

}  // namespace vexakit::zk2
