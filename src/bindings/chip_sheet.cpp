// The chip sheets, bound once: `vexakit._core.chip_sheet.zk2` and `.zk1`, read-only named
// tuples of plain Python numbers (no bound instance outlives the interpreter's cleanup),
// each entry under its C++ name, with the entries the sheet derives (`ncu_page_bytes`,
// `neurons_per_npu`, `rows_per_npu`, `init_words`, ...) beside the others; entries by
// number format are mappings from the format's name ("fp32", "fp16", "int16", "int8"),
// None where zk1 has no layout of it, and the route word's output bits a mapping from the
// output's name.
#include <string>
#include <utility>
#include <vector>

#include "bindings/common.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace {

using namespace vexakit::chip_sheet;
using Entries = std::vector<std::pair<const char*, nb::object>>;

nb::object per_format(const PerFormat& values, bool none_for_zero) {
  nb::dict d;
  for (size_t i = 0; i < kFormats.size(); ++i)
    d[nb::str(kFormats[i].data(), kFormats[i].size())] =
        none_for_zero && values[i] == 0 ? nb::object(nb::none()) : nb::object(nb::int_(values[i]));
  return nb::module_::import_("types").attr("MappingProxyType")(d);
}

// A route word's output bits as a mapping from the output's name.
nb::object by_output(const std::array<int64_t, 5>& bits) {
  static constexpr const char* kOutputs[] = {"west", "south", "east", "north", "local"};
  nb::dict d;
  for (size_t i = 0; i < bits.size(); ++i) d[kOutputs[i]] = nb::int_(bits[i]);
  return nb::module_::import_("types").attr("MappingProxyType")(d);
}

// The fields of zk1's R_NEU_NUMS word by name: (lowest bit, width).
nb::object neu_nums_fields(const Zk1Sheet& z1) {
  nb::dict d;
  for (const auto& [name, at] : {std::pair{"count", z1.neu_nums_count},
                                 std::pair{"format", z1.neu_nums_format},
                                 std::pair{"rounding", z1.neu_nums_rounding},
                                 std::pair{"rate", z1.neu_nums_rate}})
    d[name] = nb::make_tuple(at[0], at[1]);
  return nb::module_::import_("types").attr("MappingProxyType")(d);
}

nb::object sheet(const char* name, const Entries& entries) {
  nb::list fields, values;
  for (const auto& [field, value] : entries) {
    fields.append(nb::str(field));
    values.append(value);
  }
  nb::object type = nb::module_::import_("collections").attr("namedtuple")(name, fields);
  type.attr("__module__") = "vexakit._core.chip_sheet";
  return type(*values);
}

}  // namespace

VEXAKIT_BINDING(chip_sheet, 101) {
  const auto& z2 = kZk2;
  PerFormat zk2_neurons{};
  for (size_t i = 0; i < zk2_neurons.size(); ++i) zk2_neurons[i] = z2.neurons_per_npu(i);
  m.attr("zk2") = sheet("Zk2Sheet", {
      {"ncu_lines", nb::int_(z2.ncu_lines)},
      {"ncu_line_bytes", nb::int_(z2.ncu_line_bytes)},
      {"ncu_page_bytes", nb::int_(z2.ncu_page_bytes())},
      {"npu_ncus", nb::int_(z2.npu_ncus)},
      {"memory_words", nb::int_(z2.memory_words)},
      {"memory_bytes", nb::int_(z2.memory_bytes())},
      {"index_region_words", nb::int_(z2.index_region_words)},
      {"index_region_bytes", nb::int_(z2.index_region_bytes())},
      {"memory_line_words", nb::int_(z2.memory_line_words)},
      {"values_per_word", per_format(z2.values_per_word, false)},
      {"neurons_per_npu", per_format(zk2_neurons, false)},
      {"program_words", nb::int_(z2.program_words)},
      {"spike_area_bytes", nb::int_(z2.spike_area_bytes)},
      {"tile_npus", nb::int_(z2.tile_npus)},
      {"route_table_words", nb::int_(z2.route_table_words)},
      {"route_brams", nb::int_(z2.route_brams)},
      {"route_block_groups", nb::int_(z2.route_block_groups)},
      {"ncu_header_tag", nb::int_(z2.ncu_header_tag)},
      {"router_group_neurons", nb::int_(z2.router_group_neurons)},
      {"general_registers", nb::int_(z2.general_registers)},
      {"register_numbers", nb::int_(z2.register_numbers)},
      {"first_virtual_register", nb::int_(z2.first_virtual_register)},
  });
  const auto& z1 = kZk1;
  PerFormat zk1_rows{};
  for (size_t i = 0; i < zk1_rows.size(); ++i) zk1_rows[i] = z1.rows_per_npu(i);
  m.attr("zk1") = sheet("Zk1Sheet", {
      {"memory_lines", nb::int_(z1.memory_lines)},
      {"line_words", nb::int_(z1.line_words)},
      {"line_bytes", nb::int_(z1.line_bytes())},
      {"init_words", nb::int_(z1.init_words())},
      {"neurons_per_npu", per_format(z1.neurons_per_npu, true)},
      {"row_neurons", per_format(z1.row_neurons, true)},
      {"rows_per_npu", per_format(zk1_rows, true)},
      {"edges_per_npu", per_format(z1.edges_per_npu, true)},
      {"tile_npus", nb::int_(z1.tile_npus)},
      {"index_count_bits", nb::int_(z1.index_count_bits)},
      {"entry_words", nb::int_(z1.entry_words)},
      {"program_slot_bytes", nb::int_(z1.program_slot_bytes)},
      {"control_format_bit", nb::int_(z1.control_format_bit)},
      {"control_mask_bit", nb::int_(z1.control_mask_bit)},
      {"neu_nums_fields", neu_nums_fields(z1)},
      {"route_table_words", nb::int_(z1.route_table_words)},
      {"route_bram_words", nb::int_(z1.route_bram_words)},
      {"route_output_bits", by_output(z1.route_output_bits)},
      {"router_group_neurons", nb::int_(z1.router_group_neurons)},
      {"general_registers", nb::int_(z1.general_registers)},
      {"register_numbers", nb::int_(z1.register_numbers)},
      {"first_virtual_register", nb::int_(z1.first_virtual_register)},
      {"fpga_program_words", nb::int_(z1.fpga_program_words)},
  });
  m.attr("FORMATS") = nb::make_tuple(kFormats[0], kFormats[1], kFormats[2], kFormats[3]);
}
