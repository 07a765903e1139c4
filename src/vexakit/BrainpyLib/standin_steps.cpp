/*
 * Lays out the memory of one computed step as the bytes of its dump files and hands each file
 * whole to a TreeWriter. Both writers first check their arrays against the step's shape, since the
 * loops after that index them unchecked, and they reuse the caller's buffer from file to file.
 * zk1_lines_of_words turns word-by-word rows into the line-by-line order in which
 * write_zk1_engine_step reads its memory.
 */
#include "vexakit/BrainpyLib/standin_steps.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

namespace vexakit {

static_assert(std::endian::native == std::endian::little,
              "the dumps hold their words little-endian: the arrays' own bytes here");

namespace {

constexpr int64_t kZk2Slots = 6;  // the page slots a line's words 0-5 hold
constexpr int64_t kZk2LineWords = chip_sheet::kZk2.ncu_line_bytes / 4;
constexpr int64_t kZk1LineWords = chip_sheet::kZk1.line_words;

void put_word(char* at, uint32_t word) { std::memcpy(at, &word, sizeof word); }

}  // namespace

void write_zk2_engine_step(TreeWriter& tree, const Zk2EngineStep& s, std::string& buffer) {
  const int64_t n = s.per_npu, groups = zk2::kSpikeGroups;
  // The two remainders keep per_group whole and the last NPU full. Zero lines with empty arrays
  // pass: the directories are made and no file is written.
  if (n <= 0 || n % groups || s.lines % n ||
      s.slots.size() != static_cast<size_t>(kZk2Slots * s.lines) ||
      s.header.size() != static_cast<size_t>(2 * s.lines) ||
      s.spikes.size() != static_cast<size_t>(s.lines))
    throw ValueError("a zk2 step's arrays do not hold " + std::to_string(s.lines) +
                     " lines of NPUs of " + std::to_string(n));
  const std::string dir = "step" + std::to_string(s.step);
  tree.make_directories(dir + "/spike_check");
  if (s.save_ncu) tree.make_directories(dir + "/ncu_check");
  const int64_t per_group = n / groups;
  for (int64_t p = 0; p < s.lines / n; ++p) {
    const std::string name = "tile" + std::to_string(p / zk2::kNpusPerTile) + "_npu" +
                             std::to_string(p % zk2::kNpusPerTile) + ".bin";
    const int64_t first = p * n;
    buffer.resize(static_cast<size_t>(n));
    // Byte 8j + g holds line g × n / 8 + j of the NPU.
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t j = 0; j < per_group; ++j)
        buffer[static_cast<size_t>(j * groups + g)] =
            static_cast<char>(s.spikes[static_cast<size_t>(first + g * per_group + j)] != 0);
    tree.write(dir + "/spike_check/" + name, buffer);
    if (!s.save_ncu) continue;
    // The buffer still holds the spike bytes, which the loop overwrites, so the spike file has to
    // be written before this.
    buffer.resize(static_cast<size_t>(n * kZk2LineWords * 4));
    char* out = buffer.data();
    for (int64_t i = 0; i < n; ++i, out += kZk2LineWords * 4) {
      const size_t line = static_cast<size_t>(first + i);
      // Slots go in backwards, slot 5 to word 0 and slot 0 to word 5, each float as its own bits
      // and not converted.
      for (int64_t k = 0; k < kZk2Slots; ++k)
        put_word(out + 4 * (kZk2Slots - 1 - k),
                 std::bit_cast<uint32_t>(s.slots[static_cast<size_t>(k * s.lines) + line]));
      put_word(out + 4 * kZk2Slots, s.header[2 * line]);
      put_word(out + 4 * kZk2Slots + 4, s.header[2 * line + 1]);
    }
    tree.write(dir + "/ncu_check/" + name, buffer);
  }
}

// A transposition, so `lines` must not overlap `words`. With 3 neurons and 8 words a line, word 1
// of neuron 2 moves from words[5] to lines[17].
void zk1_lines_of_words(const uint32_t* words, size_t neurons, uint32_t* lines) {
  for (size_t i = 0; i < neurons; ++i, lines += kZk1LineWords)
    for (size_t w = 0; w < kZk1LineWords; ++w) lines[w] = words[w * neurons + i];
}

void write_zk1_engine_step(TreeWriter& tree, const Zk1EngineStep& s, std::string& buffer) {
  const size_t lines = static_cast<size_t>(s.tiles * s.tile_lines);
  // Fewer lines than neurons would make `rest` below wrap round as a size_t.
  if (s.tiles <= 0 || s.tile_neurons <= 0 || s.tile_lines < s.tile_neurons ||
      s.memory.size() != lines * kZk1LineWords || s.spikes.size() != lines)
    throw ValueError("a zk1 step's arrays do not hold " + std::to_string(s.tiles) +
                     " tiles of " + std::to_string(s.tile_lines) + " lines");
  const std::string dir = "step" + std::to_string(s.step);
  const size_t tile_neurons = static_cast<size_t>(s.tile_neurons);
  const size_t rest = static_cast<size_t>(s.tile_lines) - tile_neurons;
  const size_t neuron_lines = static_cast<size_t>(s.tiles) * tile_neurons;
  // A view into the step's own memory, without a copy: it holds only while that vector is left
  // alone.
  const auto bytes_of = [&](size_t line, size_t count) {
    return std::string_view(reinterpret_cast<const char*>(s.memory.data() + line * kZk1LineWords),
                            count * kZk1LineWords * 4);
  };
  std::string tile_memory;
  for (int64_t t = 0; t < s.tiles; ++t) {
    const std::string tile = std::to_string(t);
    const size_t first = static_cast<size_t>(t) * tile_neurons;
    // Room for the count word, which is known only once the tile's spikes have been walked.
    buffer.assign(4, '\0');
    uint32_t count = 0;
    for (size_t j = first; j < first + tile_neurons; ++j) {
      if (!s.spikes[j]) continue;
      ++count;
      const uint32_t id = static_cast<uint32_t>(j);
      buffer.append(reinterpret_cast<const char*>(&id), sizeof id);
    }
    // A tile past the first counts from its first neuron, which the checker takes off.
    put_word(buffer.data(), count + (t ? static_cast<uint32_t>(first) : 0));
    tree.write(dir + "/spike_check/spike_check_" + tile + ".bin", buffer);
    const std::string path = dir + "/weight_check/weight_check_" + tile + ".bin";
    if (rest == 0) {
      tree.write(path, bytes_of(first, tile_neurons));
    } else {
      tile_memory.assign(bytes_of(first, tile_neurons));
      tile_memory.append(bytes_of(neuron_lines + static_cast<size_t>(t) * rest, rest));
      tree.write(path, tile_memory);
    }
  }
}

}  // namespace vexakit
