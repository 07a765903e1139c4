// The chip sheets, bound once: `vexakit._core.chip_sheet.zk2` and `.zk1`, read-only, each
// entry under its C++ name; entries by number format are mappings from the format's name
// ("fp32", "fp16", "int16", "int8"), None where zk1 has no layout of the format.
#include "bindings/common.hpp"
#include "vexakit/support/chip_sheet.hpp"

namespace {

using namespace vexakit::chip_sheet;

nb::object per_format(const PerFormat& values, bool none_for_zero) {
  nb::dict d;
  for (size_t i = 0; i < kFormats.size(); ++i)
    d[nb::str(kFormats[i].data(), kFormats[i].size())] =
        none_for_zero && values[i] == 0 ? nb::object(nb::none()) : nb::object(nb::int_(values[i]));
  return nb::module_::import_("types").attr("MappingProxyType")(d);
}

}  // namespace

VEXAKIT_BINDING(chip_sheet, 101) {
  nb::class_<Zk2Sheet>(m, "Zk2Sheet", "The zk2 chip's memory facts (read-only).")
      .def_ro("ncu_lines", &Zk2Sheet::ncu_lines, "Lines of an NPU's NCU page.")
      .def_ro("ncu_line_bytes", &Zk2Sheet::ncu_line_bytes, "Bytes of an NCU line.")
      .def_prop_ro("ncu_page_bytes", &Zk2Sheet::ncu_page_bytes,
                   "Bytes of an NCU page (and of an ncu_check dump).")
      .def_ro("memory_words", &Zk2Sheet::memory_words, "32-bit words of an NPU's memory.")
      .def_prop_ro("memory_bytes", &Zk2Sheet::memory_bytes)
      .def_ro("index_region_words", &Zk2Sheet::index_region_words,
              "The memory's first words: the synapse index.")
      .def_prop_ro("index_region_bytes", &Zk2Sheet::index_region_bytes)
      .def_ro("memory_line_words", &Zk2Sheet::memory_line_words)
      .def_prop_ro(
          "values_per_word", [](const Zk2Sheet& s) { return per_format(s.values_per_word, false); },
          "Neuron values one 32-bit word packs, by format.")
      .def_prop_ro(
          "neurons_per_npu",
          [](const Zk2Sheet& s) {
            PerFormat n{};
            for (size_t i = 0; i < n.size(); ++i) n[i] = s.neurons_per_npu(i);
            return per_format(n, false);
          },
          "Neurons of an NPU at Base 1, by format.")
      .def_ro("program_words", &Zk2Sheet::program_words)
      .def_ro("spike_area_bytes", &Zk2Sheet::spike_area_bytes)
      .def_ro("tile_npus", &Zk2Sheet::tile_npus)
      .def_ro("route_table_words", &Zk2Sheet::route_table_words);
  nb::class_<Zk1Sheet>(m, "Zk1Sheet", "The zk1 chip's memory facts (read-only).")
      .def_ro("memory_lines", &Zk1Sheet::memory_lines, "256-bit lines of a tile's memory.")
      .def_ro("line_words", &Zk1Sheet::line_words)
      .def_prop_ro("line_bytes", &Zk1Sheet::line_bytes)
      .def_prop_ro(
          "neurons_per_npu", [](const Zk1Sheet& s) { return per_format(s.neurons_per_npu, true); },
          "Neurons an NPU holds, by format (None: no zk1 layout).")
      .def_prop_ro(
          "edges_per_npu", [](const Zk1Sheet& s) { return per_format(s.edges_per_npu, true); },
          "Synapse entries an NPU holds, by format (None: no zk1 layout).")
      .def_ro("tile_npus", &Zk1Sheet::tile_npus)
      .def_ro("index_count_bits", &Zk1Sheet::index_count_bits)
      .def_ro("entry_words", &Zk1Sheet::entry_words)
      .def_ro("program_slot_bytes", &Zk1Sheet::program_slot_bytes);
  nb::tuple formats = nb::make_tuple(kFormats[0], kFormats[1], kFormats[2], kFormats[3]);
  m.attr("FORMATS") = formats;
  m.attr("zk2") = nb::cast(kZk2);
  m.attr("zk1") = nb::cast(kZk1);
}
