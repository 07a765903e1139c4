// The chip sheets against the entries the fixtures under tests/data were made with
// (tests/data/chip_sheet.json): an entry changed in the sheet is named here, before the
// golden files and fixtures that depend on it fail on their bytes.
#include <gtest/gtest.h>

#include <cstdio>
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

// The names of the relations that do not hold, space-separated ("" when all do).
std::string broken(std::initializer_list<std::pair<bool, const char*>> relations) {
  std::string out;
  for (const auto& [holds, name] : relations)
    if (!holds) out += (out.empty() ? "" : " ") + std::string(name);
  return out;
}

std::string broken(const Zk2Sheet& z) {
  return broken({{z.ncu_line_is_a_memory_line(), "ncu_line_is_a_memory_line"},
                 {z.index_region_in_memory(), "index_region_in_memory"},
                 {z.page_in_whole_records(), "page_in_whole_records"},
                 {z.formats_pack_words(), "formats_pack_words"},
                 {z.route_table_in_blocks(), "route_table_in_blocks"}});
}

std::string broken(const Zk1Sheet& z) {
  return broken({{z.rows_fit_memory(), "rows_fit_memory"},
                 {z.weight_file_in_entries(), "weight_file_in_entries"},
                 {z.route_table_in_brams(), "route_table_in_brams"},
                 {z.control_word_fields(), "control_word_fields"},
                 {z.neu_nums_fields(), "neu_nums_fields"}});
}

// Each relation the build asserts of the sheets refuses the sheets its layouts cannot
// hold, and keeps the changes a maintainer may make.
TEST(ChipSheet, RelationsRefuseWhatTheLayoutsCannotHold) {
  const std::pair<const char*, std::string> zk2[] = {
      {"the sheet", broken(kZk2)},
      {"ncu_lines 2048", broken(Zk2Sheet{.ncu_lines = 2048})},
      {"ncu_lines 8192", broken(Zk2Sheet{.ncu_lines = 8192})},
  };
  for (const auto& [what, relations] : zk2) EXPECT_EQ(relations, "") << what;
  const std::pair<Zk2Sheet, const char*> refused2[] = {
      {{.ncu_lines = 3001}, "page_in_whole_records"},  // 8 NCUs, 3001 lines
      {{.ncu_lines = 0}, "page_in_whole_records"},
      {{.ncu_line_bytes = 64}, "ncu_line_is_a_memory_line"},
      {{.index_region_words = 360448}, "index_region_in_memory"},
      {{.index_region_words = 32764}, "index_region_in_memory"},
      {{.values_per_word = {1, 2, 2, 3}}, "formats_pack_words"},
      {{.route_block_groups = 3000}, "route_table_in_blocks"},
  };
  for (const auto& [sheet, relation] : refused2) EXPECT_EQ(broken(sheet), relation);

  const std::pair<const char*, std::string> zk1[] = {
      {"the sheet", broken(kZk1)},
      {"fp32 512 neurons an NPU", broken(Zk1Sheet{.neurons_per_npu = {512, 0, 4094, 8192}})},
      {"int8 4096 neurons an NPU", broken(Zk1Sheet{.neurons_per_npu = {1024, 0, 4094, 4096}})},
  };
  for (const auto& [what, relations] : zk1) EXPECT_EQ(relations, "") << what;
  const std::pair<Zk1Sheet, const char*> refused1[] = {
      // 32768 rows a tile, one memory line each, in 16384 lines; 2048 rows an NPU, past
      // R_NEU_NUMS's count
      {{.neurons_per_npu = {2048, 0, 4094, 8192}}, "rows_fit_memory neu_nums_fields"},
      {{.neurons_per_npu = {1024, 0, 4094, 16384}}, "rows_fit_memory neu_nums_fields"},
      // a layout of fp16 without its rows
      {{.neurons_per_npu = {1024, 2048, 4094, 8192}}, "rows_fit_memory"},
      {{.row_neurons = {2, 0, 4, 8}}, "rows_fit_memory"},
      // an entry of three words halves no line; a 22-bit count leaves 1023 addresses
      {{.entry_words = 3}, "weight_file_in_entries"},
      {{.index_count_bits = 22}, "weight_file_in_entries"},
      // the first entry address counts a tile's memory lines in whole NPUs' rows
      {{.neurons_per_npu = {1000, 0, 4094, 8192}}, "weight_file_in_entries"},
      {{.route_bram_words = 1000}, "route_table_in_brams"},
      {{.control_mask_bit = 17}, "control_word_fields"},  // 16 NPUs past bit 31
      {{.neu_nums_rate = {17, 16}}, "neu_nums_fields"},   // R_NEU_NUMS past bit 31
      {{.neu_nums_format = {12, 2}}, "neu_nums_fields"},  // a gap after the count
      {{.neu_nums_count = {0, 10}}, "neu_nums_fields"},   // an NPU's 1024 rows in 10 bits
  };
  for (const auto& [sheet, relation] : refused1) EXPECT_EQ(broken(sheet), relation);
}

using Entries = std::vector<std::pair<std::string, nlohmann::json>>;

// Every entry of both sheets by its name ("zk2.ncu_lines"), as tests/data/chip_sheet.json
// records them.
Entries sheet_entries() {
  PerFormat zk2_neurons{};
  for (size_t i = 0; i < zk2_neurons.size(); ++i) zk2_neurons[i] = kZk2.neurons_per_npu(i);
  PerFormat zk1_rows{};
  for (size_t i = 0; i < zk1_rows.size(); ++i) zk1_rows[i] = kZk1.rows_per_npu(i);
  return {
      {"zk2.ncu_lines", kZk2.ncu_lines},
      {"zk2.ncu_line_bytes", kZk2.ncu_line_bytes},
      {"zk2.ncu_page_bytes", kZk2.ncu_page_bytes()},
      {"zk2.npu_ncus", kZk2.npu_ncus},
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
      {"zk2.route_brams", kZk2.route_brams},
      {"zk2.route_block_groups", kZk2.route_block_groups},
      {"zk2.ncu_header_tag", kZk2.ncu_header_tag},
      {"zk2.router_group_neurons", kZk2.router_group_neurons},
      {"zk2.general_registers", kZk2.general_registers},
      {"zk2.register_numbers", kZk2.register_numbers},
      {"zk2.first_virtual_register", kZk2.first_virtual_register},
      {"zk1.memory_lines", kZk1.memory_lines},
      {"zk1.line_words", kZk1.line_words},
      {"zk1.line_bytes", kZk1.line_bytes()},
      {"zk1.init_words", kZk1.init_words()},
      {"zk1.neurons_per_npu", per_format(kZk1.neurons_per_npu, true)},
      {"zk1.row_neurons", per_format(kZk1.row_neurons, true)},
      {"zk1.rows_per_npu", per_format(zk1_rows, true)},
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
      {"zk1.router_group_neurons", kZk1.router_group_neurons},
      {"zk1.general_registers", kZk1.general_registers},
      {"zk1.register_numbers", kZk1.register_numbers},
      {"zk1.first_virtual_register", kZk1.first_virtual_register},
      {"zk1.fpga_program_words", kZk1.fpga_program_words},
      {"zk1.neu_nums_fields", nlohmann::json{{"count", kZk1.neu_nums_count},
                                             {"format", kZk1.neu_nums_format},
                                             {"rounding", kZk1.neu_nums_rounding},
                                             {"rate", kZk1.neu_nums_rate}}},
  };
}

nlohmann::json recorded_entries() {
  std::ifstream in(std::filesystem::path(VEXAKIT_TEST_DATA) / "chip_sheet.json");
  return nlohmann::json::parse(in);
}

// A line for each entry whose value is not the one the fixtures were made with.
std::vector<std::string> changed_entries() {
  const auto recorded = recorded_entries();
  std::vector<std::string> out;
  for (const auto& [name, value] : sheet_entries())
    if (recorded.value(name, nlohmann::json()) != value)
      out.push_back("chip sheet entry " + name + " is " + value.dump() +
                    "; the fixtures under tests/data were made with " +
                    recorded.value(name, nlohmann::json()).dump());
  return out;
}

// With the chip's NPUs a tile, the tools' first entry address is where a weight file's index
// list (a word a row of every NPU) and its initial-value section (a slot a memory line) end,
// on the sheet and on the changes a maintainer may make: int16's NPUs, which end in half a
// row, start their entries a half line an NPU earlier.
TEST(ChipSheet, FirstEntryAddressEndsTheIndexListAndTheInitialValues) {
  const std::pair<const char*, Zk1Sheet> sheets[] = {
      {"the sheet", kZk1},
      {"fp32 512 neurons an NPU", Zk1Sheet{.neurons_per_npu = {512, 0, 4094, 8192}}},
      {"int8 4096 neurons an NPU", Zk1Sheet{.neurons_per_npu = {1024, 0, 4094, 4096}}},
  };
  for (const auto& [what, s] : sheets)
    for (const int64_t cfg : {0, 2, 3})
      for (int64_t tiles = 1; tiles <= 3; ++tiles) {
        const auto c = static_cast<size_t>(cfg);
        const int64_t halves = s.line_words / s.entry_words;  // entries of a line
        const int64_t half_rows =
            s.rows_per_npu(c) * halves - s.neurons_per_npu[c] * halves / s.row_neurons[c];
        EXPECT_EQ(s.first_entry_address(tiles, s.tile_npus, s.neurons_per_npu[c], cfg),
                  s.index_list_entries(tiles * s.tile_npus, s.rows_per_npu(c)) +
                      s.init_words() / s.entry_words - s.tile_npus * half_rows)
            << what << ", cfg " << cfg << ", " << tiles << " tiles";
      }
}

TEST(ChipSheet, EntriesAreThoseTheFixturesWereMadeWith) {
  EXPECT_EQ(sheet_entries().size(), recorded_entries().size())
      << "the record and the sheet name other entries";
  for (const std::string& line : changed_entries()) ADD_FAILURE() << line;
}

// Every failing test says which chip sheet entries differ from the record, so that a
// failure a changed chip fact causes names it where it is read.
class ChangedSheetListener : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    for (const std::string& line : changed_entries()) std::printf("%s\n", line.c_str());
  }
};

[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChangedSheetListener);
  return true;
}();

}  // namespace
