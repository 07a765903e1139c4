// The zk1 synapse store's core behind vexakit.Mapping.zk1_synstore: the layout numbers,
// and a store over a connection matrix whose sections come back as NumPy arrays that
// own their words (no copy).
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/Mapping/zk1_synstore.hpp"
#include "vexakit/support/errors.hpp"

namespace {

using vexakit::ConnectionMatrix;
using vexakit::zk1::kInitWords;
using vexakit::zk1::TileWords;
using vexakit::zk1::Zk1Layout;
using Store = vexakit::zk1::zk1_synstore;

using Reals = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using InitWords = nb::ndarray<const uint32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Words = nb::ndarray<const uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Path = std::optional<std::filesystem::path>;

// A size or count of the layout, checked as the kit checks every integer argument.
int64_t to_int64(nb::handle v, const char* name) {
  return vexakit::bindings::int_arg_as<int64_t>(v, name);
}

// None stays an empty optional, so the layout can tell "no group given" from group 0. Other values
// pass the same check as in to_int64.
std::optional<int64_t> to_int64_or_none(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return to_int64(v, name);
}

// A vector handed over to NumPy: the array owns it from here on.
template <typename T>
nb::ndarray<nb::numpy, T> owned(std::vector<T>&& v, std::initializer_list<size_t> shape) {
  // The vector is moved to the heap so that its buffer outlives this call, and the array is laid
  // directly over held->data(). The capsule deletes the vector once NumPy drops the last reference
  // to it. The product of the shape must equal the vector's size, since it is not checked here: 6
  // words fit {6}, {1, 6} or {2, 3}.
  auto* held = new std::vector<T>(std::move(v));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(held->data(), shape.size(), shape.begin(), owner);
}

// Per-tile words as a list of arrays, each 1-D or one row.
nb::list tile_arrays(TileWords&& tiles, bool one_row) {
  nb::list out;
  for (auto& words : tiles) {
    // The size is read before the move, because a moved-from vector no longer tells it. A tile of
    // 5 words becomes an array of shape (5,), or (1, 5) when one_row is set.
    const size_t n = words.size();
    out.append(one_row ? owned(std::move(words), {1, n}) : owned(std::move(words), {n}));
  }
  return out;
}

Zk1Layout layout_of(nb::handle neuron_num, nb::handle cfg, nb::handle npu_neuron_num,
                    nb::handle tile_npu_num, std::optional<int64_t> group_to_disable) {
  // The strings are the names the integer check is given, and two of them, Npu_NeuronNum and
  // Tile_NpuNum, are spelt differently from the parameters here. The group to disable arrives
  // already converted, because some callers fix it and others take it from Python.
  return Zk1Layout::make(to_int64(neuron_num, "neuron_num"), to_int64(cfg, "cfg"),
                         to_int64(npu_neuron_num, "Npu_NeuronNum"),
                         to_int64(tile_npu_num, "Tile_NpuNum"), group_to_disable);
}

std::optional<std::span<const uint32_t>> init_span(const std::optional<InitWords>& words) {
  // An empty optional says that no words were given, which is a different thing from an array with
  // zero rows.
  if (!words) return std::nullopt;
  // The row width is what is checked here. The number of rows goes on unchecked, as part of the
  // span's length.
  if (words->shape(1) != static_cast<size_t>(kInitWords))
    throw vexakit::ValueError(fmt::format("init_value rows hold {} words, need {}",
                                          words->shape(1), kInitWords));
  // The rows are flattened into one span, which is valid because InitWords demands C-contiguous
  // memory: 3 rows give 3 * kInitWords words. The span borrows the array's buffer, so the array
  // has to outlive the call that reads it.
  return std::span<const uint32_t>(words->data(), words->shape(0) * words->shape(1));
}

// The store as Python holds it: with the arrays its initial values are read from (the
// caller's, or what NumPy converted them to), which live as long as it does.
struct HeldValues {
  Reals v_init;
  // One array for each row state. spans_of keeps their order, so the position in this list is what
  // identifies a state.
  std::vector<Reals> row_states;
};

// Borrows the doubles without copying them, so the span is good for as long as a handle keeps the
// array alive.
std::span<const double> values_of(const Reals& a) { return {a.data(), a.shape(0)}; }

// The vector is new but the spans in it point at the arrays' own memory. An empty list, the
// default for row_states, gives an empty vector.
std::vector<std::span<const double>> spans_of(const std::vector<Reals>& arrays) {
  std::vector<std::span<const double>> out;
  for (const Reals& r : arrays) out.push_back(values_of(r));
  return out;
}

// The held arrays are a base made before the store (a member function of the object would
// be called before its bases are made: free functions read them).
struct BoundStore : HeldValues, Store {
  // HeldValues is the first base, so v_init and row_states in the Store initializer name its
  // members, already filled. Reading them from held at that point would look at handles that have
  // been moved from. Destruction runs the other way round, so Store goes while its arrays still
  // exist.
  BoundStore(const ConnectionMatrix& conn, Zk1Layout layout, HeldValues held)
      : HeldValues(std::move(held)),
        Store(conn, std::move(layout), values_of(v_init), spans_of(row_states)) {}
};

// Maps None to 0 for the methods where the first population may be left out.
int64_t first_population(nb::handle ex) {
  return ex.is_none() ? 0 : to_int64(ex, "population_sizes[0]");
}

}  // namespace

// Per-tile words go out through tile_arrays as a list, so tiles may differ in length. The two
// initial-value tables have rows of equal width and go out through owned as a single 2-D array.
VEXAKIT_BINDING(zk1_synstore, 750) {
  m.attr("INIT_WORDS") = kInitWords;
  m.def(
      "layout",
      [](nb::handle neuron_num, nb::handle cfg, nb::handle npu_neuron_num,
         nb::handle tile_npu_num) {
        // The group to disable is fixed at 0 here, not None. The Store constructor is where the
        // caller chooses it.
        const Zk1Layout L = layout_of(neuron_num, cfg, npu_neuron_num, tile_npu_num, 0);
        return std::make_tuple(L.neuron_per_tile, L.tile_num, L.weight_addr_0);
      },
      nb::arg("neuron_num").none(), nb::arg("cfg").none(), nb::arg("npu_neuron_num").none(),
      nb::arg("tile_npu_num").none(),
      "(neuron_per_tile, tile_num, weight_addr_0) of a configuration.");
  m.attr("ENTRY_WORDS") = vexakit::zk1::kEntryWords;
  // Where a memory line (an initial-value slot, a weight-check dump line) holds what: the
  // one reading of the line's word order that the kit's writers and readers share.
  m.attr("V_WORD") = vexakit::zk1::kRowV;
  m.attr("LAST_SPIKE_WORD") = vexakit::zk1::kRowLastSpike;
  m.attr("STATE_WORDS") = nb::make_tuple(vexakit::zk1::row_state_word(0), vexakit::zk1::row_state_word(1));
  m.attr("LANE_V_WORDS") = nb::make_tuple(vexakit::zk1::kLaneVWords[0], vexakit::zk1::kLaneVWords[1]);
  // noconvert() turns off nanobind's implicit conversions for this argument, and the word passes
  // through index_word_arg before its start and count are added.
  m.def(
      "index_word_end",
      [](int64_t word) { return vexakit::zk1::index_word_end(vexakit::bindings::index_word_arg(word)); },
      nb::arg("word").noconvert(), "start + count of an index word.");
  m.def(
      "weight_file_head_words",
      [](nb::handle neuron_num, nb::handle cfg, nb::handle npu_neuron_num,
         nb::handle tile_npu_num) {
        // Made with the same fixed group 0 as in layout, so both functions describe one and the
        // same layout for equal arguments.
        return layout_of(neuron_num, cfg, npu_neuron_num, tile_npu_num, 0).head_words();
      },
      nb::arg("neuron_num").none(), nb::arg("cfg").none(), nb::arg("npu_neuron_num").none(),
      nb::arg("tile_npu_num").none(),
      "Words of every tile's weight file before its entries (index list, initial values).");

  m.def(
      "write_weight_files",
      [](const std::filesystem::path& output_dir, const std::vector<Words>& files) {
        // The spans borrow from the arrays in files, which stay alive for the whole call. The
        // order must be kept, because the position in the list is all that tells which tile an
        // array belongs to.
        std::vector<std::span<const uint32_t>> words;
        for (const Words& f : files) words.emplace_back(f.data(), f.shape(0));
        vexakit::zk1::write_weight_files(output_dir, words);
      },
      nb::arg("output_dir"), nb::arg("files"),
      "Writes weight/weight_<t>.bin under output_dir from each tile's words (uint32), "
      "printing \"used_tile: N\"; each file replaced whole.");

  // keep_alive<1, 2> ties the ConnectionMatrix to the new Store, which receives it by reference.
  // The NumPy arrays need no such tie, because HeldValues keeps handles to them.
  nb::class_<BoundStore>(m, "Store")
      .def(
          "__init__",
          [](BoundStore* self, const ConnectionMatrix& conn, nb::handle neuron_num, nb::handle cfg,
             nb::handle npu_neuron_num, nb::handle tile_npu_num, nb::handle group_to_disable,
             const Reals& v_init, const std::vector<Reals>& row_states) {
            // nanobind supplies raw storage for self, hence the placement new. The layout is made
            // while the arguments are evaluated, so a refused size throws before either base is
            // built. HeldValues copies the array handles, not the doubles behind them.
            new (self) BoundStore(
                conn,
                layout_of(neuron_num, cfg, npu_neuron_num, tile_npu_num,
                          to_int64_or_none(group_to_disable, "group_to_disable")),
                HeldValues{v_init, row_states});
          },
          nb::arg("conn"), nb::arg("neuron_num").none(), nb::arg("cfg").none(),
          nb::arg("npu_neuron_num").none(), nb::arg("tile_npu_num").none(),
          nb::arg("group_to_disable").none(), nb::arg("v_init"),
          nb::arg("row_states") = std::vector<Reals>{}, nb::keep_alive<1, 2>())
      .def_prop_ro("integer_path", [](const BoundStore& s) { return s.layout().integer_path(); })
      .def("weight_addr", [](const BoundStore& s) { return tile_arrays(s.weight_addr(), false); })
      .def(
          "weight_addr_int",
          [](const BoundStore& s, const Path& trace) {
            return tile_arrays(s.weight_addr_int(trace), false);
          },
          nb::arg("trace").none())
      .def("default_init_value",
           [](const BoundStore& s) {
             // One row per tile, each kInitWords wide, so the flat vector has to hold tile_num *
             // kInitWords words for this shape to be true.
             return owned(s.default_init_value(),
                          {static_cast<size_t>(s.layout().tile_num), size_t{kInitWords}});
           })
      .def("init_value_int",
           [](const BoundStore& s) {
             return owned(s.init_value_int(),
                          {static_cast<size_t>(s.layout().tile_num), size_t{kInitWords}});
           })
      .def(
          "dst_weight",
          [](const BoundStore& s, nb::handle ex) {
            // None is not mapped to 0 here, unlike in the methods that use first_population: it
            // goes to the integer check as it is.
            return tile_arrays(s.dst_weight(to_int64(ex, "population_sizes[0]")), true);
          },
          nb::arg("ex_neuron_num").none())
      .def("dst_weight_int", [](const BoundStore& s) { return tile_arrays(s.dst_weight_int(), true); })
      .def(
          "weight_files",
          [](const BoundStore& s, nb::handle ex, const std::optional<InitWords>& init,
             const Path& trace) {
            return tile_arrays(s.weight_files(first_population(ex), init_span(init), trace),
                               false);
          },
          nb::arg("ex_neuron_num").none(), nb::arg("init_words").none(), nb::arg("trace").none())
      .def(
          "check_files",
          [](const BoundStore& s, nb::handle ex, const std::optional<InitWords>& init) {
            // The same two conversions as in weight_files run first, so initial words with a wrong
            // row width are refused here too.
            s.check_files(first_population(ex), init_span(init));
          },
          nb::arg("ex_neuron_num").none(), nb::arg("init_words").none(),
          "What weight_files refuses, refused alike, without making the files.")
      .def(
          "write_to_bin",
          [](const BoundStore& s, const std::filesystem::path& output_dir, nb::handle ex,
             const std::optional<InitWords>& init, const Path& trace) {
            s.write_to_bin(output_dir, first_population(ex), init_span(init), trace);
          },
          nb::arg("output_dir"), nb::arg("ex_neuron_num").none(), nb::arg("init_words").none(),
          nb::arg("trace").none());
}
