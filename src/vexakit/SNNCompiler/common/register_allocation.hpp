// Placement of virtual registers on free real registers, shared by the zk2, zk1 and FPGA
// compilers (each calls it from its own merge_regs).
//
// Virtual register i lives from statement `first` (where it is written) to statement
// `last` (its last reader). It chooses a position in the list of free registers; two
// virtual registers may share a position exactly when their ranges do not overlap:
// last_a <= first_b or last_b <= first_a. So a statement may write its result into the
// register that it reads for the last time, and a register used by one statement only
// (first == last) may sit on another's boundary but not strictly inside it. Among the
// valid placements the one with the smallest sum of positions is returned, which packs
// the virtual registers onto the lowest free registers.
//
// More virtual registers live at one point than free registers are refused before any
// search (INFEASIBLE). Otherwise a branch and bound searches for the least sum; most
// programs are proven within a few hundred search nodes (OPTIMAL). The search stops
// after kPlacementSearchNodes nodes; then the best placement known (the search's or a
// greedy one's, whichever sum is lower), improved by searches over a few registers at a
// time, is returned as FEASIBLE and the stop is logged as a warning. Among placements
// with the same sum, which one is returned is not specified.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexakit {

struct LiveRange {
  int64_t first = 0;  // statement that writes the value (>= 0)
  int64_t last = 0;   // last statement that reads it (>= first)
};

// Outcome of a placement, named as the compilers' failure messages name it.
enum class PlacementStatus {
  UNKNOWN,        // the search stopped without an answer (never happens: a placement
                  // is known before the search whenever one exists)
  MODEL_INVALID,  // the input cannot be stated: a range with last < first or first < 0,
                  // or a negative number of free registers
  FEASIBLE,       // a valid placement, not proven minimal: the search reached its limit
  INFEASIBLE,     // no placement exists: more virtual registers live at one point than
                  // there are free registers, which includes having no free register
                  // at all while virtual registers are in use
  OPTIMAL,        // a placement with the smallest sum of positions
};

// Search nodes of the search over the whole placement; when they do not suffice to
// prove a sum minimal, the best placement known is improved a few registers at a time
// for at most kPlacementWindowNodes more. Counted in nodes rather than time, so that a
// program compiles the same on every machine.
inline constexpr int64_t kPlacementSearchNodes = 5000;
inline constexpr int64_t kPlacementWindowNodes = 15000;

// "OPTIMAL", "INFEASIBLE", ...
std::string_view status_name(PlacementStatus status);

struct RegisterPlacement {
  PlacementStatus status = PlacementStatus::OPTIMAL;
  // Per virtual register, in input order, its position in the free-register list.
  // Empty unless solved().
  std::vector<int> positions;
  // The most virtual registers live at one point (the registers any placement needs)
  // and the free registers offered; both 0 when the input was not stated.
  int64_t most_live = 0;
  int64_t free_count = 0;

  bool solved() const {
    return status == PlacementStatus::OPTIMAL || status == PlacementStatus::FEASIBLE;
  }
  int64_t cost() const;  // sum of positions
};

// Places `ranges` on `free_count` free registers. With no range nothing is solved and
// the result is OPTIMAL with no position.
RegisterPlacement place_registers(std::span<const LiveRange> ranges, int64_t free_count);

// The compilers' runtime-error text for a failed placement: "求解失败: " + name + ".".
std::string placement_failure_message(PlacementStatus status);
// The same, and for INFEASIBLE the values live at once beside the free registers.
std::string placement_failure_message(const RegisterPlacement& placement);

}  // namespace vexakit
