// Placement of virtual registers on free registers until the shared allocator arrives:
// the same interface, solved by a plain branch and bound with a node budget. A search
// that runs out of budget keeps its best placement and says FEASIBLE.
//
// Two ranges may share a register when one ends where the other starts or earlier; a
// range of length 0 is a point that may lie on another's boundary but not inside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexakit {

struct LiveRange {
  int64_t first = 0;
  int64_t last = 0;
};

enum class PlacementStatus { UNKNOWN, MODEL_INVALID, FEASIBLE, INFEASIBLE, OPTIMAL };

std::string_view status_name(PlacementStatus status);

struct RegisterPlacement {
  PlacementStatus status = PlacementStatus::UNKNOWN;
  std::vector<int> positions;  // per range, its position in the free list

  bool solved() const {
    return status == PlacementStatus::OPTIMAL || status == PlacementStatus::FEASIBLE;
  }
  int64_t cost() const;
};

RegisterPlacement place_registers(std::span<const LiveRange> ranges, int64_t free_count);

std::string placement_failure_message(PlacementStatus status);

}  // namespace vexakit
