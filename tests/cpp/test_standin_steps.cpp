// The stand-in's zk1 step dumps where a tile's neurons take fewer lines than its memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexakit/BrainpyLib/standin_steps.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/tree_writer.hpp"

using namespace vexakit;
namespace fs = std::filesystem;

namespace {

std::vector<uint32_t> words_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace

// Two tiles of two neurons in three lines each: neurons 0-3 first, then tile 0's third
// line, then tile 1's. Each tile's dump is its neurons' lines, then its own rest; the
// spikes name neurons, tile 1's counting from its first neuron.
TEST(Zk1EngineStep, TilesOfFewerNeuronsThanLines) {
  const fs::path root = fs::temp_directory_path() / ("zk1_steps_" + std::to_string(::getpid()));
  fs::remove_all(root);
  constexpr size_t L = chip_sheet::kZk1.line_words;
  Zk1EngineStep s;
  s.step = 3;
  s.tiles = 2;
  s.tile_neurons = 2;
  s.tile_lines = 3;
  for (uint32_t line = 0; line < 6; ++line)
    for (size_t w = 0; w < L; ++w) s.memory.push_back(100 * line + static_cast<uint32_t>(w));
  s.spikes = {0, 1, 1, 0, 0, 0};
  {
    TreeWriter tree(root, true);
    std::string buffer;
    write_zk1_engine_step(tree, s, buffer);
  }
  const auto line = [&](uint32_t j) {
    std::vector<uint32_t> out;
    for (size_t w = 0; w < L; ++w) out.push_back(100 * j + static_cast<uint32_t>(w));
    return out;
  };
  const auto join = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(words_of(root / "step3/weight_check/weight_check_0.bin"), join({line(0), line(1), line(4)}));
  EXPECT_EQ(words_of(root / "step3/weight_check/weight_check_1.bin"), join({line(2), line(3), line(5)}));
  EXPECT_EQ(words_of(root / "step3/spike_check/spike_check_0.bin"), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(words_of(root / "step3/spike_check/spike_check_1.bin"), (std::vector<uint32_t>{1 + 2, 2}));
  fs::remove_all(root);
}
