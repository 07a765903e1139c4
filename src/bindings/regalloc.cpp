// The shared register placement, exposed so that tests drive it from Python.
#include <nanobind/stl/pair.h>

#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/common/register_allocation.hpp"

// Lets Python call the shared register placement directly. place_registers turns (first, last)
// pairs into LiveRange records in the order given and returns a RegisterPlacement, which Python
// can read but not construct or change. That same object carries the status when no placement is
// found, and failure_message turns it into text.
VEXAKIT_BINDING(regalloc, 150) {
  using namespace vexakit;
  nb::class_<RegisterPlacement>(m, "RegisterPlacement")
      .def_prop_ro("status",
                   [](const RegisterPlacement& p) { return std::string(status_name(p.status)); })
      .def_ro("positions", &RegisterPlacement::positions)
      .def_prop_ro("cost", &RegisterPlacement::cost)
      .def_prop_ro("solved", &RegisterPlacement::solved)
      .def_ro("most_live", &RegisterPlacement::most_live)
      .def_ro("free_count", &RegisterPlacement::free_count)
      .def("__repr__", [](const RegisterPlacement& p) {
        return "RegisterPlacement(status=" + std::string(status_name(p.status)) +
               ", cost=" + std::to_string(p.cost()) + ")";
      });

  // free_count is bound with noconvert, so nanobind takes an int and does not convert another kind
  // of value into one.
  m.def(
      "place_registers",
      [](const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t free_count) {
        std::vector<LiveRange> live;
        live.reserve(ranges.size());
        for (const auto& [first, last] : ranges) live.push_back({first, last});
        return place_registers(live, free_count);
      },
      nb::arg("ranges"), nb::arg("free_count").noconvert(),
      "Positions in the free-register list for live ranges (first, last), minimising "
      "their sum; or the status that says why there is none.");
  m.def(
      "failure_message", [](const RegisterPlacement& p) { return placement_failure_message(p); },
      nb::arg("placement"));
}
