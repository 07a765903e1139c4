/*
 * Assigns live ranges to positions in a list of free registers, aiming for the smallest sum of
 * positions. A greedy first-fit pass either shows that nothing fits or supplies a starting
 * placement, and a depth-first search then looks for strictly cheaper ones. Both passes visit the
 * ranges in the same sorted order and share one array of tentative positions, which must be back
 * to all -1 before the search starts. Running out of nodes ends the search with the best placement
 * so far, not proven minimal.
 */
#include "vexakit/SNNCompiler/common/register_placement_standin.hpp"

#include <algorithm>
#include <numeric>

namespace vexakit {

namespace {

// Touching ends do not conflict: [0,3] and [3,5] may share a register. The point [3,3] conflicts
// with [1,5], but not with [3,5] or another [3,3].
bool overlap(const LiveRange& a, const LiveRange& b) {
  return !(a.last <= b.first || b.last <= a.first);
}

class Search {
 public:
  Search(std::span<const LiveRange> ranges, int free_count)
      : ranges_(ranges), free_(free_count), order_(ranges.size()), pos_(ranges.size(), -1) {
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
      return ranges_[a].first < ranges_[b].first ||
             (ranges_[a].first == ranges_[b].first && ranges_[a].last < ranges_[b].last);
    });
  }

  RegisterPlacement run() {
    // First fit in order of start is a proper colouring of an interval graph with the
    // fewest registers: when it fails, nothing fits.
    if (!first_fit()) return {PlacementStatus::INFEASIBLE, {}};
    // The search can beat first fit. For [0,4], [1,2], [2,5] on two registers, first fit gives 0,
    // 1, 1 with sum 2; the search finds 1, 0, 0 with sum 1.
    dive(0, 0);
    RegisterPlacement out;
    if (best_.empty()) {
      out.status = exhausted_ ? PlacementStatus::UNKNOWN : PlacementStatus::INFEASIBLE;
      return out;
    }
    out.status = exhausted_ ? PlacementStatus::FEASIBLE : PlacementStatus::OPTIMAL;
    out.positions = best_;
    return out;
  }

 private:
  static constexpr int64_t kNodeBudget = 200'000;

  bool first_fit() {
    for (size_t reg : order_) {
      int p = 0;
      while (p < free_ && !fits(reg, p)) ++p;
      if (p == free_) {
        std::fill(pos_.begin(), pos_.end(), -1);
        return false;
      }
      pos_[reg] = p;
    }
    best_.assign(pos_.begin(), pos_.end());
    best_sum_ = std::accumulate(best_.begin(), best_.end(), int64_t{0});
    // fits() treats any position other than -1 as occupied, so leftovers from this pass would
    // block the search.
    std::fill(pos_.begin(), pos_.end(), -1);
    return true;
  }

  bool fits(size_t reg, int p) const {
    for (size_t other = 0; other < ranges_.size(); ++other)
      if (pos_[other] == p && overlap(ranges_[reg], ranges_[other])) return false;
    return true;
  }

  void dive(size_t depth, int64_t sum) {
    // Positions are never negative, so a partial sum that already reaches the best one cannot lead
    // to a cheaper placement. Branches cut here do not count against the node budget.
    if (sum >= best_sum_) return;
    if (++nodes_ > kNodeBudget) {
      exhausted_ = true;
      return;
    }
    if (depth == order_.size()) {
      best_sum_ = sum;
      best_.assign(pos_.begin(), pos_.end());
      return;
    }
    const size_t reg = order_[depth];
    for (int p = 0; p < free_ && !exhausted_; ++p) {
      if (!fits(reg, p)) continue;
      pos_[reg] = p;
      dive(depth + 1, sum + p);
      // Undone before the next position is tried, so that pos_ holds only the ranges on the
      // current path.
      pos_[reg] = -1;
    }
  }

  // Only a view: the caller's ranges must outlive the search.
  std::span<const LiveRange> ranges_;
  int free_;
  std::vector<size_t> order_;
  std::vector<int> pos_;
  std::vector<int> best_;
  int64_t best_sum_ = INT64_MAX;
  int64_t nodes_ = 0;
  bool exhausted_ = false;
};

}  // namespace

std::string_view status_name(PlacementStatus status) {
  switch (status) {
    case PlacementStatus::UNKNOWN: return "UNKNOWN";
    case PlacementStatus::MODEL_INVALID: return "MODEL_INVALID";
    case PlacementStatus::FEASIBLE: return "FEASIBLE";
    case PlacementStatus::INFEASIBLE: return "INFEASIBLE";
    case PlacementStatus::OPTIMAL: return "OPTIMAL";
  }
  return "UNKNOWN";
}

int64_t RegisterPlacement::cost() const {
  // An unsolved placement has no positions and also sums to 0, so check solved() before comparing
  // costs.
  return std::accumulate(positions.begin(), positions.end(), int64_t{0});
}

RegisterPlacement place_registers(std::span<const LiveRange> ranges, int64_t free_count) {
  // Tested before the register count, so an empty input succeeds even with no free register.
  if (ranges.empty()) return {PlacementStatus::OPTIMAL, {}};
  if (free_count <= 0) return {PlacementStatus::INFEASIBLE, {}};
  // The count is capped before narrowing to int; a plain cast would turn 4294967296 into 0.
  return Search(ranges, static_cast<int>(std::min<int64_t>(free_count, 1 << 20))).run();
}

std::string placement_failure_message(PlacementStatus status) {
  return "求解失败: " + std::string(status_name(status)) + ".";
}

}  // namespace vexakit
