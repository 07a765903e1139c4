#include "vexakit/SNNCompiler/common/register_allocation.hpp"

#include <gecode/int.hh>
#include <gecode/minimodel.hh>
#include <gecode/search.hh>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"

namespace vexakit {

namespace {

// The conflict rule restated as closed spans on one line, so that two virtual registers
// conflict exactly when their spans intersect (an interval graph). A range (f, l) with
// f < l becomes [2f+1, 2l-1]: two such spans meet iff f_a < l_b and f_b < l_a. A range
// used by one statement p becomes a point just beside 2p: inside every span with
// f < p < l and no other. Several such points at one p are set apart, since they never
// conflict with one another. Coordinates are then ranked, 0 .. width-1.
struct Spans {
  std::vector<int> lo, hi;
  int width = 0;
  std::vector<int> by_end;                 // registers by span end, then by later start
  std::vector<std::vector<int>> conflicts;  // per register, the registers it conflicts with
};

// Statement numbers by rank: only their order matters, and ranks keep the arithmetic
// below small whatever the numbers are.
std::vector<int64_t> ranks_of(std::span<const LiveRange> ranges, bool first) {
  std::vector<int64_t> all;
  for (const auto& r : ranges) {
    all.push_back(r.first);
    all.push_back(r.last);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<int64_t> out;
  for (const auto& r : ranges) {
    const int64_t v = first ? r.first : r.last;
    out.push_back(std::lower_bound(all.begin(), all.end(), v) - all.begin());
  }
  return out;
}

Spans conflict_spans(std::span<const LiveRange> ranges) {
  const int n = static_cast<int>(ranges.size());
  const int64_t scale = n + 1;  // room for n distinct points around each 2p
  const std::vector<int64_t> first = ranks_of(ranges, true), last = ranks_of(ranges, false);
  std::vector<int64_t> lo(n), hi(n);
  std::map<int64_t, int64_t> points_at;
  for (int i = 0; i < n; ++i) {
    if (first[i] < last[i]) {
      lo[i] = scale * (2 * first[i] + 1);
      hi[i] = scale * (2 * last[i] - 1);
    } else {
      lo[i] = hi[i] = scale * 2 * first[i] + points_at[first[i]]++;
    }
  }
  std::vector<int64_t> coords(lo);
  coords.insert(coords.end(), hi.begin(), hi.end());
  std::sort(coords.begin(), coords.end());
  coords.erase(std::unique(coords.begin(), coords.end()), coords.end());
  auto rank = [&](int64_t c) {
    return static_cast<int>(std::lower_bound(coords.begin(), coords.end(), c) - coords.begin());
  };
  Spans s;
  s.width = static_cast<int>(coords.size());
  for (int i = 0; i < n; ++i) {
    s.lo.push_back(rank(lo[i]));
    s.hi.push_back(rank(hi[i]));
  }
  s.conflicts.resize(n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (a != b && s.lo[a] <= s.hi[b] && s.lo[b] <= s.hi[a]) s.conflicts[a].push_back(b);
  s.by_end.resize(n);
  std::iota(s.by_end.begin(), s.by_end.end(), 0);
  std::sort(s.by_end.begin(), s.by_end.end(), [&](int a, int b) {
    return s.hi[a] != s.hi[b] ? s.hi[a] < s.hi[b] : s.lo[a] > s.lo[b];
  });
  return s;
}

// The maximal sets of pairwise conflicting registers: the spans covering a coordinate
// where one span ends after another has begun since the last such set. Every conflict
// lies in one of them, so one `distinct` per set states the conflicts exactly and lets
// propagation reason about each group as a whole.
std::vector<std::vector<int>> conflict_groups(const Spans& s) {
  const int n = static_cast<int>(s.lo.size());
  std::vector<std::vector<int>> groups;
  bool grown = false;
  for (int c = 0; c < s.width; ++c) {
    bool ends = false;
    for (int i = 0; i < n; ++i) {
      grown |= s.lo[i] == c;
      ends |= s.hi[i] == c;
    }
    if (!ends || !grown) continue;
    grown = false;
    std::vector<int> members;
    for (int i = 0; i < n; ++i)
      if (s.lo[i] <= c && c <= s.hi[i]) members.push_back(i);
    if (members.size() > 1) groups.push_back(std::move(members));
  }
  return groups;
}

// Lower bound of the sum, strong enough to cut the branch and bound short.
//
// The sum of the positions equals the sum over j >= 1 of the number of registers at
// position j or above. Let m be the lowest position any unplaced register may still
// take. Of the unplaced registers, those below position j must fit, at every
// coordinate, into the positions m .. j-1 that no placed register holds there; the most
// that fit is found greedily by earliest span end (optimal for spans under a capacity).
// All others are at position j or above. The same holds for the registers whose lowest
// allowed position is at least some k > m, on positions k .. j-1, so the count that fit
// is also at most what fits there plus what of the rest fits on m .. j-1.
class SumLowerBound : public Gecode::Propagator {
 public:
  using View = Gecode::Int::IntView;

  static Gecode::ExecStatus post(Gecode::Home home, Gecode::ViewArray<View>& x, View total,
                                 const Spans* spans, int positions) {
    (void)new (home) SumLowerBound(home, x, total, spans, positions);
    return Gecode::ES_OK;
  }

  SumLowerBound(Gecode::Space& home, SumLowerBound& p)
      : Propagator(home, p), spans_(p.spans_), positions_(p.positions_) {
    x_.update(home, p.x_);
    total_.update(home, p.total_);
  }

  Gecode::Propagator* copy(Gecode::Space& home) override {
    return new (home) SumLowerBound(home, *this);
  }

  Gecode::PropCost cost(const Gecode::Space&, const Gecode::ModEventDelta&) const override {
    return Gecode::PropCost::quadratic(Gecode::PropCost::HI, x_.size());
  }

  void reschedule(Gecode::Space& home) override {
    x_.reschedule(home, *this, Gecode::Int::PC_INT_BND);
    total_.reschedule(home, *this, Gecode::Int::PC_INT_BND);
  }

  size_t dispose(Gecode::Space& home) override {
    x_.cancel(home, *this, Gecode::Int::PC_INT_BND);
    total_.cancel(home, *this, Gecode::Int::PC_INT_BND);
    (void)Propagator::dispose(home);
    return sizeof(*this);
  }

  Gecode::ExecStatus propagate(Gecode::Space& home, const Gecode::ModEventDelta&) override {
    GECODE_ME_CHECK(total_.gq(home, static_cast<long long>(bound())));
    return x_.assigned() ? home.ES_SUBSUMED(*this) : Gecode::ES_FIX;
  }

 private:
  SumLowerBound(Gecode::Home home, Gecode::ViewArray<View>& x, View total, const Spans* spans,
                int positions)
      : Propagator(home), x_(x), total_(total), spans_(spans), positions_(positions) {
    x_.subscribe(home, *this, Gecode::Int::PC_INT_BND);
    total_.subscribe(home, *this, Gecode::Int::PC_INT_BND);
  }

  struct Unplaced {
    int lo, hi;  // span
    int lowest;  // lowest allowed position
  };

  // How many of `unplaced` (in order of span end) whose lowest allowed position lies in
  // [from, below) fit under `room`.
  static int64_t fitting(const Unplaced* unplaced, int count, int from, int below,
                         const int* room, int* load, int width) {
    std::fill(load, load + width, 0);
    int64_t fit = 0;
    for (const Unplaced* r = unplaced; r != unplaced + count; ++r) {
      if (r->lowest < from || r->lowest >= below) continue;
      bool ok = true;
      for (int c = r->lo; c <= r->hi && ok; ++c) ok = load[c] < room[c];
      if (!ok) continue;
      for (int c = r->lo; c <= r->hi; ++c) ++load[c];
      ++fit;
    }
    return fit;
  }

  int64_t bound() const {
    const Spans& s = *spans_;
    const int n = x_.size(), width = s.width;
    Gecode::Region region;  // scratch memory of this propagation, no heap traffic
    Unplaced* unplaced = region.alloc<Unplaced>(n);
    int count = 0;
    // Placed registers as one list per position: first[v], then next[i].
    int* first_on = region.alloc<int>(positions_);
    int* next = region.alloc<int>(n);
    std::fill(first_on, first_on + positions_, -1);
    int64_t placed_sum = 0;
    for (int i : s.by_end) {
      if (x_[i].assigned()) {
        const int v = x_[i].val();
        placed_sum += v;
        next[i] = first_on[v];
        first_on[v] = i;
      } else {
        unplaced[count++] = {s.lo[i], s.hi[i], x_[i].min()};
      }
    }
    if (count == 0) return placed_sum;

    int* lowest = region.alloc<int>(count);  // distinct lowest allowed positions, ascending
    for (int k = 0; k < count; ++k) lowest[k] = unplaced[k].lowest;
    std::sort(lowest, lowest + count);
    const int levels = static_cast<int>(std::unique(lowest, lowest + count) - lowest);
    const int m = lowest[0];

    int64_t above = int64_t{count} * m;
    // room[t * width + c]: positions in [lowest[t], j) that no placed register holds at c.
    int* room = region.alloc<int>(levels * width);
    std::fill(room, room + levels * width, 0);
    int* load = region.alloc<int>(width);
    for (int j = m + 1; j < positions_; ++j) {
      for (int t = 0; t < levels && lowest[t] < j; ++t) {
        int* r = room + t * width;
        for (int c = 0; c < width; ++c) ++r[c];
        for (int i = first_on[j - 1]; i >= 0; i = next[i])
          for (int c = s.lo[i]; c <= s.hi[i]; ++c) --r[c];
      }
      int64_t fit = fitting(unplaced, count, m, j, room, load, width);
      for (int t = 1; t < levels && lowest[t] < j && fit > 0; ++t) {
        const int k = lowest[t];
        fit = std::min(fit, fitting(unplaced, count, k, j, room + t * width, load, width) +
                                fitting(unplaced, count, m, k, room, load, width));
      }
      if (fit == count) break;  // room only grows with j: all fit from here on
      above += count - fit;
    }
    return placed_sum + above;
  }

  Gecode::ViewArray<View> x_;
  View total_;
  const Spans* spans_;  // owned by the caller of the search, outlives every space
  int positions_;
};

// In a placement of least sum no register can move to a lower position: a register on
// position w conflicts with registers on every position below w (else moving it there
// lowers the sum). Only such placements are searched. So a register can go no higher
// than the lowest position none of its conflicting registers may take, and when a
// register must lie above v and only one of its conflicting registers may take v, that
// one takes v. (Hence also: a register's position is at most the number of registers it
// conflicts with.)
class NoMoveDown : public Gecode::Propagator {
 public:
  using View = Gecode::Int::IntView;

  static Gecode::ExecStatus post(Gecode::Home home, Gecode::ViewArray<View>& x,
                                 const Spans* spans) {
    (void)new (home) NoMoveDown(home, x, spans);
    return Gecode::ES_OK;
  }

  NoMoveDown(Gecode::Space& home, NoMoveDown& p) : Propagator(home, p), spans_(p.spans_) {
    x_.update(home, p.x_);
  }

  Gecode::Propagator* copy(Gecode::Space& home) override {
    return new (home) NoMoveDown(home, *this);
  }

  Gecode::PropCost cost(const Gecode::Space&, const Gecode::ModEventDelta&) const override {
    return Gecode::PropCost::quadratic(Gecode::PropCost::LO, x_.size());
  }

  void reschedule(Gecode::Space& home) override {
    x_.reschedule(home, *this, Gecode::Int::PC_INT_DOM);
  }

  size_t dispose(Gecode::Space& home) override {
    x_.cancel(home, *this, Gecode::Int::PC_INT_DOM);
    (void)Propagator::dispose(home);
    return sizeof(*this);
  }

  Gecode::ExecStatus propagate(Gecode::Space& home, const Gecode::ModEventDelta&) override {
    for (bool changed = true; changed;) {
      changed = false;
      for (int i = 0; i < x_.size(); ++i) {
        const auto& others = spans_->conflicts[i];
        for (int v = 0; v < x_[i].max(); ++v) {
          int may = 0, only = -1;
          for (int k : others) {
            if (x_[k].in(v)) {
              only = k;
              if (++may > 1) break;
            }
          }
          if (may == 0) {
            Gecode::ModEvent me = x_[i].lq(home, v);
            if (Gecode::me_failed(me)) return Gecode::ES_FAILED;
            changed |= me != Gecode::ME_GEN_NONE;
            break;
          }
          if (may == 1 && x_[i].min() > v && !x_[only].assigned()) {
            if (Gecode::me_failed(x_[only].eq(home, v))) return Gecode::ES_FAILED;
            changed = true;
          }
        }
      }
    }
    return x_.assigned() ? home.ES_SUBSUMED(*this) : Gecode::ES_FIX;
  }

 private:
  NoMoveDown(Gecode::Home home, Gecode::ViewArray<View>& x, const Spans* spans)
      : Propagator(home), x_(x), spans_(spans) {
    x_.subscribe(home, *this, Gecode::Int::PC_INT_DOM);
  }

  Gecode::ViewArray<View> x_;
  const Spans* spans_;  // owned by the caller of the search, outlives every space
};

// Part of a known placement to keep: the registers with a position of their own here
// (-1 for those left free) stay there, and the sum must come out below `below`.
struct KeptPart {
  const std::vector<int>& positions;
  int64_t below;
};

class PlacementSpace : public Gecode::IntMinimizeSpace {
 public:
  PlacementSpace(const Spans& spans, int positions, const KeptPart* kept = nullptr) {
    using namespace Gecode;
    const int n = static_cast<int>(spans.lo.size());
    x_ = IntVarArray(*this, n, 0, positions - 1);
    total_ = IntVar(*this, 0, n * (positions - 1));
    linear(*this, x_, IRT_EQ, total_);
    if (kept) {
      for (int i = 0; i < n; ++i)
        if (kept->positions[static_cast<size_t>(i)] >= 0) rel(*this, x_[i], IRT_EQ, kept->positions[static_cast<size_t>(i)]);
      rel(*this, total_, IRT_LE, static_cast<int>(kept->below));
    }
    for (const auto& group : conflict_groups(spans)) {
      IntVarArgs members;
      for (int i : group) members << x_[i];
      distinct(*this, members, IPL_DOM);
    }
    ViewArray<Int::IntView> views(*this, IntVarArgs(x_));
    for (int i = 0; i < n; ++i)
      rel(*this, x_[i], IRT_LQ,
          std::min(positions - 1, static_cast<int>(spans.conflicts[i].size())));
    if (NoMoveDown::post(*this, views, &spans) != ES_OK ||
        SumLowerBound::post(*this, views, Int::IntView(total_), &spans, positions) != ES_OK)
      fail();
    // Position by position from the lowest, shorter spans first: the first placement
    // found puts the short-lived values low, the usual shape of a good placement, and
    // its sum bounds the rest of the search.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const int la = spans.hi[a] - spans.lo[a], lb = spans.hi[b] - spans.lo[b];
      return la != lb ? la < lb : spans.lo[a] < spans.lo[b];
    });
    IntVarArgs ordered;
    for (int i : order) ordered << x_[i];
    branch(*this, ordered, INT_VAR_MIN_MIN(), INT_VAL_MIN());
  }

  PlacementSpace(PlacementSpace& other) : IntMinimizeSpace(other) {
    x_.update(*this, other.x_);
    total_.update(*this, other.total_);
  }

  Gecode::Space* copy() override { return new PlacementSpace(*this); }
  Gecode::IntVar cost() const override { return total_; }

  std::vector<int> positions() const {
    std::vector<int> out;
    out.reserve(x_.size());
    for (int i = 0; i < x_.size(); ++i) out.push_back(x_[i].val());
    return out;
  }

 private:
  Gecode::IntVarArray x_;
  Gecode::IntVar total_;
};

// Most spans that cover one coordinate: the registers a placement needs. The conflict
// graph is an interval graph, so this many always suffice.
int most_live(const Spans& s) {
  std::vector<int> delta(static_cast<size_t>(s.width) + 1, 0);
  for (size_t i = 0; i < s.lo.size(); ++i) {
    ++delta[static_cast<size_t>(s.lo[i])];
    --delta[static_cast<size_t>(s.hi[i]) + 1];
  }
  int live = 0, most = 0;
  for (int d : delta) most = std::max(most, live += d);
  return most;
}

int64_t sum_of(const std::vector<int>& positions) {
  return std::accumulate(positions.begin(), positions.end(), int64_t{0});
}

// Lowest position that none of the placed registers conflicting with `i` holds.
int lowest_open(const Spans& s, const std::vector<int>& pos, int i, std::vector<char>& taken) {
  std::fill(taken.begin(), taken.end(), 0);
  for (int k : s.conflicts[static_cast<size_t>(i)])
    if (pos[static_cast<size_t>(k)] >= 0) taken[static_cast<size_t>(pos[static_cast<size_t>(k)])] = 1;
  int v = 0;
  while (taken[static_cast<size_t>(v)]) ++v;
  return v;
}

// Moves registers down while one can move, so that no register could take a lower
// position: what every placement of least sum satisfies.
void settle(const Spans& s, std::vector<int>& pos, std::vector<char>& taken) {
  for (bool moved = true; moved;) {
    moved = false;
    for (int i : s.by_end) {
      const int v = lowest_open(s, pos, i, taken);
      if (v < pos[static_cast<size_t>(i)]) {
        pos[static_cast<size_t>(i)] = v;
        moved = true;
      }
    }
  }
}

// A good placement found without search, as the fallback of a search that stops early.
// Two passes, the better one kept: position by position, the most registers that fit
// (chosen by earliest span end), which favours many short values low; and, should that
// need more positions than there are, each register in order of span start on the
// lowest position open to it, which never needs more than `most_live` positions.
std::vector<int> greedy_placement(const Spans& s, int positions) {
  const size_t n = s.lo.size();
  std::vector<char> taken(n + 1);
  std::vector<int> layered(n, -1);
  size_t placed = 0;
  for (int v = 0; placed < n && v < positions; ++v) {
    int end = -1;
    for (int i : s.by_end) {
      if (layered[static_cast<size_t>(i)] >= 0 || s.lo[static_cast<size_t>(i)] <= end) continue;
      layered[static_cast<size_t>(i)] = v;
      end = s.hi[static_cast<size_t>(i)];
      ++placed;
    }
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return s.lo[static_cast<size_t>(a)] != s.lo[static_cast<size_t>(b)]
               ? s.lo[static_cast<size_t>(a)] < s.lo[static_cast<size_t>(b)]
               : s.hi[static_cast<size_t>(a)] < s.hi[static_cast<size_t>(b)];
  });
  std::vector<int> fitted(n, -1);
  for (int i : order) fitted[static_cast<size_t>(i)] = lowest_open(s, fitted, i, taken);
  settle(s, fitted, taken);
  if (placed < n) return fitted;
  settle(s, layered, taken);
  return sum_of(layered) < sum_of(fitted) ? layered : fitted;
}

struct SearchOutcome {
  std::unique_ptr<PlacementSpace> best;  // the placement of least sum found, if any
  bool stopped = false;                  // the node limit ended the search
  int64_t nodes = 0;
};

SearchOutcome search_placement(PlacementSpace& root, int64_t node_limit) {
  SearchOutcome out;
  try {
    Gecode::Search::Options options;
    options.threads = 1;  // the kit starts no threads
    // Counted in search nodes, not in time, so that a placement never depends on the
    // machine's speed or load.
    const std::unique_ptr<Gecode::Search::Stop> limit(
        Gecode::Search::Stop::node(static_cast<unsigned long>(std::max<int64_t>(node_limit, 1))));
    options.stop = limit.get();
    Gecode::BAB<PlacementSpace> search(&root, options);
    while (PlacementSpace* better = search.next()) out.best.reset(better);
    out.stopped = search.stopped();
    out.nodes = static_cast<int64_t>(search.statistics().node);
  } catch (const Gecode::Exception& e) {
    throw RuntimeError(std::string("register placement: ") + e.what());
  }
  return out;
}

// Improves a placement a few registers at a time: the registers of a window (a run of
// them in order of span start) are placed again by the exact search while all others
// keep their positions, for as long as a pass over the windows lowers the sum (a few
// passes at most) and `nodes` last (what is left of them stays in `nodes`). Values live
// at one time conflict only with one another, so most of what a whole search would find
// lies within such windows.
std::vector<int> improve_in_windows(const Spans& s, int positions, std::vector<int> placed,
                                    int64_t& nodes) {
  constexpr size_t kWindow = 16, kStep = 8;
  constexpr int64_t kWindowNodes = 400;
  const size_t n = s.lo.size();
  std::vector<int> by_start(n);
  std::iota(by_start.begin(), by_start.end(), 0);
  std::stable_sort(by_start.begin(), by_start.end(), [&](int a, int b) {
    return s.lo[static_cast<size_t>(a)] < s.lo[static_cast<size_t>(b)];
  });
  std::vector<char> taken(n + 1);
  // Setting up a window costs time that grows with the whole program, not with the
  // nodes, so the passes are capped too; later passes rarely find much.
  constexpr int kPasses = 4;
  for (int pass = 0, improved = 1; improved && pass < kPasses && nodes > 0; ++pass) {
    improved = 0;
    for (size_t from = 0; from < n && nodes > 0; from += kStep) {
      std::vector<int> kept = placed;
      for (size_t k = from; k < std::min(n, from + kWindow); ++k) kept[static_cast<size_t>(by_start[k])] = -1;
      const KeptPart part{kept, sum_of(placed)};
      PlacementSpace root(s, positions, &part);
      SearchOutcome found = search_placement(root, std::min(nodes, kWindowNodes));
      nodes -= found.nodes;
      if (!found.best) continue;
      placed = found.best->positions();
      settle(s, placed, taken);
      improved = 1;
    }
  }
  return placed;
}

bool stateable(std::span<const LiveRange> ranges, int64_t free_count) {
  if (free_count < 0) return false;
  return std::all_of(ranges.begin(), ranges.end(),
                     [](const LiveRange& r) { return r.first >= 0 && r.last >= r.first; });
}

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
  return std::accumulate(positions.begin(), positions.end(), int64_t{0});
}

std::string placement_failure_message(PlacementStatus status) {
  return "求解失败: " + std::string(status_name(status)) + ".";
}

std::string placement_failure_message(const RegisterPlacement& placement) {
  std::string text = placement_failure_message(placement.status);
  if (placement.status == PlacementStatus::INFEASIBLE && placement.most_live > 0) {
    const int64_t live = placement.most_live, free = placement.free_count;
    text += fmt::format(" The equations keep {} value{} live at once, and {} register{} free "
                        "for them.",
                        live, live == 1 ? "" : "s", free, free == 1 ? " is" : "s are");
  }
  return text;
}

RegisterPlacement place_registers(std::span<const LiveRange> ranges, int64_t free_count) {
  RegisterPlacement result;
  if (ranges.empty()) return result;
  if (!stateable(ranges, free_count)) {
    result.status = PlacementStatus::MODEL_INVALID;
    return result;
  }
  // An optimal placement never uses a position at or past the number of virtual
  // registers (one below it is always free), so longer lists add nothing.
  const int64_t n = static_cast<int64_t>(ranges.size());
  const int64_t positions = std::min(free_count, n);
  if (n * (positions - 1) > Gecode::Int::Limits::max) {
    result.status = PlacementStatus::MODEL_INVALID;
    return result;
  }

  const Spans spans = conflict_spans(ranges);  // outlives the search and its spaces
  result.most_live = most_live(spans);
  result.free_count = free_count;
  // At least one value is live, so no free register at all is refused here too.
  if (result.most_live > positions) {
    result.status = PlacementStatus::INFEASIBLE;
    return result;
  }
  int64_t lower_bound = 0;
  SearchOutcome whole;
  {
    PlacementSpace root(spans, static_cast<int>(positions));
    if (root.status() != Gecode::SS_FAILED) lower_bound = root.cost().min();
    whole = search_placement(root, kPlacementSearchNodes);
  }
  if (!whole.stopped) {
    // Proven: no placement with a lower sum exists.
    if (!whole.best) {
      result.status = PlacementStatus::INFEASIBLE;
      return result;
    }
    result.status = PlacementStatus::OPTIMAL;
    result.positions = whole.best->positions();
    return result;
  }
  // The search ran out of nodes before proving its best minimal: the best placement
  // known, improved window by window, is valid and is used.
  std::vector<int> placed = greedy_placement(spans, static_cast<int>(positions));
  if (whole.best && whole.best->cost().val() <= sum_of(placed)) placed = whole.best->positions();
  int64_t window_nodes = kPlacementWindowNodes;
  placed = improve_in_windows(spans, static_cast<int>(positions), std::move(placed), window_nodes);
  result.status = PlacementStatus::FEASIBLE;
  result.positions = std::move(placed);
  log::warning("register placement: search stopped after {} nodes without proving the least sum; "
               "{} virtual registers placed with position sum {} (at least {} is possible)",
               whole.nodes + kPlacementWindowNodes - window_nodes, n, result.cost(), lower_bound);
  return result;
}

}  // namespace vexakit
