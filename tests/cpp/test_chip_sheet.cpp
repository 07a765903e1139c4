// The chip sheets against the entries the fixtures under tests/data were made with
// (tests/data/chip_sheet.json): an entry changed in the sheet is named here, before the
// golden files and fixtures that depend on it fail on their bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/support/chip_sheet.hpp"

namespace {

using namespace vexakit::chip_sheet;

nlohmann::json per_format(const PerFormat& values, bool none_for_zero) {
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < kFormats.size(); ++i)
    out[std::string(kFormats[i])] =
        none_for_zero && values[i] == 0 ? nlohmann::json() : nlohmann::json(values[i]);
  return out;
}

nlohmann::json by_output(const std::array<int64_t, 5>& bits) {
  static constexpr const char* kOutputs[] = {"west", "south", "east", "north", "local"};
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < bits.size(); ++i) out[kOutputs[i]] = bits[i];
  return out;
}

TEST(ChipSheet, EntriesAreThoseTheFixturesWereMadeWith) {
  std::ifstream in(std::filesystem::path(VEXAKIT_TEST_DATA) / "chip_sheet.json");
  const auto recorded = nlohmann::json::parse(in);
  PerFormat zk2_neurons{};
  for (size_t i = 0; i < zk2_neurons.size(); ++i) zk2_neurons[i] = kZk2.neurons_per_npu(i);
  const std::vector<std::pair<std::string, nlohmann::json>> entries = {
      {"zk2.ncu_lines", kZk2.ncu_lines},
      {"zk2.ncu_line_bytes", kZk2.ncu_line_bytes},
      {"zk2.ncu_page_bytes", kZk2.ncu_page_bytes()},
      {"zk2.memory_words", kZk2.memory_words},
      {"zk2.memory_bytes", kZk2.memory_bytes()},
      {"zk2.index_region_words", kZk2.index_region_words},
      {"zk2.index_region_bytes", kZk2.index_region_bytes()},
      {"zk2.memory_line_words", kZk2.memory_line_words},
      {"zk2.values_per_word", per_format(kZk2.values_per_word, false)},
      {"zk2.neurons_per_npu", per_format(zk2_neurons, false)},
      {"zk2.program_words", kZk2.program_words},
      {"zk2.spike_area_bytes", kZk2.spike_area_bytes},
      {"zk2.tile_npus", kZk2.tile_npus},
      {"zk2.route_table_words", kZk2.route_table_words},
      {"zk2.ncu_header_tag", kZk2.ncu_header_tag},
      {"zk1.memory_lines", kZk1.memory_lines},
      {"zk1.line_words", kZk1.line_words},
      {"zk1.line_bytes", kZk1.line_bytes()},
      {"zk1.neurons_per_npu", per_format(kZk1.neurons_per_npu, true)},
      {"zk1.edges_per_npu", per_format(kZk1.edges_per_npu, true)},
      {"zk1.tile_npus", kZk1.tile_npus},
      {"zk1.index_count_bits", kZk1.index_count_bits},
      {"zk1.entry_words", kZk1.entry_words},
      {"zk1.program_slot_bytes", kZk1.program_slot_bytes},
      {"zk1.control_format_bit", kZk1.control_format_bit},
      {"zk1.control_mask_bit", kZk1.control_mask_bit},
      {"zk1.route_table_words", kZk1.route_table_words},
      {"zk1.route_bram_words", kZk1.route_bram_words},
      {"zk1.route_output_bits", by_output(kZk1.route_output_bits)},
  };
  EXPECT_EQ(entries.size(), recorded.size()) << "the record and the sheet name other entries";
  for (const auto& [name, value] : entries)
    EXPECT_EQ(recorded.value(name, nlohmann::json()), value)
        << "chip sheet entry " << name << " is " << value.dump()
        << "; the fixtures under tests/data were made with "
        << recorded.value(name, nlohmann::json()).dump();
}

}  // namespace
