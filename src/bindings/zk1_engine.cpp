// The zk1 engine's hot half (behind vexakit.interp.zk1): a build's weight entries, read once
// and shown to Python as read-only arrays, and the weight phase of a step run over the
// engine's own memory rows.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/zk1_engine.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk1engine;

namespace {

// Gives Python a holder for a build's weight entries and three functions over arrays the caller
// owns. Tiles go into the holder one by one, and the last one triggers the merge; until then the
// weight phase refuses to run. Memory arrays are laid out word first, one row of n values per
// memory word, so a column is one neuron. Both phases check shapes and turn their operation rows
// into RegOps while they hold the GIL, then release it and work in place on the caller's memory
// and registers.
constexpr size_t kLineWords = chip_sheet::kZk1.line_words;  // a row's memory words

// An input that is only read. nanobind may convert an argument of another dtype or layout into a
// matching temporary copy, which does no harm here.
template <typename T, typename... Shape>
using In = nb::ndarray<const T, nb::device::cpu, nb::c_contig, Shape...>;
// An array that is written through. Its arguments are bound with noconvert(), because writes into
// a converted copy would never reach the caller's array.
template <typename T, typename... Shape>
using InOut = nb::ndarray<T, nb::device::cpu, nb::c_contig, Shape...>;
// The const element type makes the numpy array read-only in Python.
template <typename T>
using View = nb::ndarray<nb::numpy, const T, nb::ndim<1>>;

// Wraps the vector's storage without copying it. `owner` is the Python object that holds the
// vector, and the array keeps it alive.
template <typename T>
View<T> view_of(const std::vector<T>& v, nb::handle owner) {
  size_t shape[1] = {v.size()};
  return View<T>(v.data(), 1, shape, owner);
}

// The weight entries with the scratch counters of their phases, and the tiles' words
// (kept from their check until every tile is in and read).
struct Entries {
  WeightEntries entries;
  // Handed to weight_phase on each call, so the buffer stays with the entries from one step to the
  // next.
  std::vector<uint32_t> scratch;
  // The array handles keep the Python buffers alive, so the pointers collected for the merge stay
  // valid.
  std::vector<In<uint32_t, nb::ndim<1>>> tiles;
};

View<uint32_t> view_of(const Words& v, nb::handle owner) {
  size_t shape[1] = {v.size()};
  return View<uint32_t>(v.data(), 1, shape, owner);
}

// Turns a k x 5 array into k operations; an array of no rows gives an empty list. `membrane` is
// false for the two lists of the weight phase and true for the membrane loop.
std::vector<RegOp> ops_of(const In<int32_t, nb::ndim<2>>& a, int64_t registers,
                          bool membrane) {
  // Has to come first: the loop below steps five integers a row through the contiguous data.
  if (a.shape(1) != 5) throw ValueError("loop operations are rows of 5 integers");
  std::vector<RegOp> ops(a.shape(0));
  const int32_t* p = a.data();
  for (auto& o : ops) {
    // The range is tested before the cast, so no Op is made from a number outside 0 .. kLastSpike;
    // a code of -1 throws here.
    if (p[0] < 0 || p[0] > static_cast<int32_t>(Op::kLastSpike))
      throw ValueError("loop operation code " + std::to_string(p[0]) + " is none");
    o = RegOp{static_cast<Op>(p[0]), p[1], p[2], p[3], p[4]};
    p += 5;
  }
  // The operands were copied unchecked, so the whole list goes through check_ops with the register
  // count before a caller gets it.
  check_ops(ops, registers, membrane);
  return ops;
}

}  // namespace

VEXAKIT_BINDING(zk1_engine, 616) {
  nb::class_<Entries>(m, "WeightEntries")
      .def(
          "__init__",
          [](Entries* self, int64_t n, int64_t tiles) {
            // nanobind has already allocated the object, so the constructor only builds into that
            // storage.
            new (self) Entries{WeightEntries(n, tiles), {}, {}};
          },
          nb::arg("n"), nb::arg("tiles"))
      .def(
          "add_tile",
          [](Entries& e, const std::string& path, const In<uint32_t, nb::ndim<1>>& words) {
            // Comes before the push_back, so words refused with an exception are not kept in
            // `tiles`.
            e.entries.add_tile(path, words.data(), words.shape(0));
            e.tiles.push_back(words);
            // With three tiles, the first two calls end here and the third goes on to merge.
            if (e.entries.tiles_added() < e.entries.tiles()) return;
            std::vector<const uint32_t*> data;
            std::vector<size_t> sizes;
            for (const auto& t : e.tiles) {
              data.push_back(t.data());
              sizes.push_back(t.shape(0));
            }
            e.entries.merge(data, sizes);
            // Only after the merge, since `data` points into the buffers these handles keep alive.
            e.tiles.clear();
          },
          nb::arg("path"), nb::arg("words"),
          "Adds the next tile's weight file, its words: ValueError naming `path` for words "
          "the file's layout does not hold.")
      .def(
          "keep_only",
          [](Entries& e, const In<bool, nb::ndim<1>>& keep) {
            // A numpy bool takes one byte, so the flags are passed on as bytes.
            e.entries.keep_only(reinterpret_cast<const uint8_t*>(keep.data()), keep.shape(0));
          },
          nb::arg("keep"),
          "Keeps the entries `keep` flags (one a read entry, in order), drops the others.")
      .def_prop_ro("complete", [](const Entries& e) { return e.entries.complete(); })
      .def_prop_ro("event_start",
                   [](nb::handle self) {
                     // The getter takes the Python handle instead of an Entries reference because
                     // the view needs the Python object as its owner.
                     return view_of(nb::inst_ptr<Entries>(self)->entries.event_start(), self);
                   })
      .def_prop_ro("rows",
                   [](nb::handle self) {
                     return view_of(nb::inst_ptr<Entries>(self)->entries.rows(), self);
                   })
      .def_prop_ro("word0",
                   [](nb::handle self) {
                     return view_of(nb::inst_ptr<Entries>(self)->entries.word0(), self);
                   })
      .def_prop_ro("word1", [](nb::handle self) {
        return view_of(nb::inst_ptr<Entries>(self)->entries.word1(), self);
      });

  m.def(
      "weight_phase",
      [](Entries& e, const In<bool, nb::ndim<1>>& fired, InOut<uint32_t, nb::ndim<2>>& memory,
         InOut<uint32_t, nb::ndim<1>>& registers, const In<int32_t, nb::ndim<2>>& each,
         const In<int32_t, nb::ndim<2>>& last) {
        const size_t n = static_cast<size_t>(e.entries.neurons());
        if (!e.entries.complete()) throw ValueError("the weight entries lack a tile");
        if (fired.shape(0) != n || memory.shape(0) != kLineWords || memory.shape(1) != n)
          throw ValueError("a weight phase of " + std::to_string(n) +
                           " neurons takes a spike flag and " + std::to_string(kLineWords) +
                           " memory words of each");
        const int64_t count = static_cast<int64_t>(registers.shape(0));
        if (count < 32) throw ValueError("a loop's registers are the chip's 32 and more");
        // Both lists are converted before the phase starts, so a refused operation leaves memory
        // and registers as they were.
        const std::vector<RegOp> each_ops = ops_of(each, count, false),
                                 last_ops = ops_of(last, count, false);
        PhaseResult r;
        {
          // The phase needs only raw pointers and C++ lists, so other Python threads may run
          // meanwhile. The block ends before make_tuple, which needs the GIL again.
          nb::gil_scoped_release released;
          r = weight_phase(e.entries, reinterpret_cast<const uint8_t*>(fired.data()),
                           memory.data(), registers.data(), count, each_ops, last_ops,
                           e.scratch);
        }
        return nb::make_tuple(r.rounds, r.events);
      },
      nb::arg("entries"), nb::arg("fired"), nb::arg("memory").noconvert(),
      nb::arg("registers").noconvert(),
      nb::arg("each"), nb::arg("last"),
      "The weight phase of a step (see zk1_engine.hpp): (rounds, entries received).");

  m.def(
      "membrane_phase",
      [](InOut<uint32_t, nb::ndim<2>>& memory, nb::object rows, InOut<bool, nb::ndim<1>>& fired,
         InOut<uint32_t, nb::ndim<1>>& registers, const In<int32_t, nb::ndim<2>>& ops) {
        const size_t n = memory.shape(1);
        if (memory.shape(0) != kLineWords || fired.shape(0) != n)
          throw ValueError("a membrane phase takes " + std::to_string(kLineWords) +
                           " memory words and a spike flag of each row");
        const int64_t count = static_cast<int64_t>(registers.shape(0));
        if (count < 32) throw ValueError("a loop's registers are the chip's 32 and more");
        const std::vector<RegOp> loop = ops_of(ops, count, true);
        // Declared outside the `if` because row_list points into this array, which may be a
        // converted copy that nothing else holds.
        In<int64_t, nb::ndim<1>> in_hand;
        const int64_t* row_list = nullptr;
        // A null row_list with a count of n stands for every row.
        int64_t rows_in_hand = static_cast<int64_t>(n);
        if (!rows.is_none()) {
          in_hand = nb::cast<In<int64_t, nb::ndim<1>>>(rows);
          row_list = in_hand.data();
          rows_in_hand = static_cast<int64_t>(in_hand.shape(0));
          // Rows must be in range and strictly ascending, so none is taken twice: [0, 2, 2] is
          // refused at k = 2, and [1, 4] is refused for a memory of 4 rows. An empty list passes.
          for (int64_t k = 0; k < rows_in_hand; ++k)
            if (row_list[k] < 0 || row_list[k] >= static_cast<int64_t>(n) ||
                (k && row_list[k] <= row_list[k - 1]))
              throw ValueError("the rows in hand are rows of the memory, ascending");
        }
        // Declared last, so it is destroyed first: the GIL is held again before in_hand lets go of
        // its array.
        nb::gil_scoped_release released;
        membrane_phase(memory.data(), static_cast<int64_t>(n), row_list, rows_in_hand,
                       reinterpret_cast<uint8_t*>(fired.data()), registers.data(), count, loop);
      },
      nb::arg("memory").noconvert(), nb::arg("rows").none(), nb::arg("fired").noconvert(),
      nb::arg("registers").noconvert(), nb::arg("ops"),
      "The membrane phase of a step (see zk1_engine.hpp) over the rows `rows` (ascending; "
      "None: every row).");

  m.def(
      "enabled_rows",
      [](const In<uint32_t, nb::ndim<2>>& memory, int64_t word) {
        // The negative test comes first, because the cast to size_t would turn -1 into a huge
        // number.
        if (word < 0 || static_cast<size_t>(word) >= memory.shape(0))
          throw ValueError("word " + std::to_string(word) + " is no memory word");
        const size_t n = memory.shape(1);
        // Words are stored one after another, n values each: with n = 100, word 3 starts at
        // element 300.
        const uint32_t* enable = memory.data() + static_cast<size_t>(word) * n;
        int64_t count = 0;
        for (size_t i = 0; i < n; ++i) {
          // Stops at the first bad value, so the count covers only the rows before it: 1, 0, 2, 1
          // gives (1, 2).
          if (enable[i] > 1) return nb::make_tuple(count, static_cast<int64_t>(i));
          count += enable[i];
        }
        return nb::make_tuple(count, int64_t{-1});
      },
      nb::arg("memory"), nb::arg("word"),
      "(the rows whose word `word` is 1, the first whose word is neither 1 nor 0 or -1) of "
      "the memory rows.");
}
