// A zk1 run's results: the decoding of its dumps (behind vexakit.BrainpyLib.zk1_verdict).
#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/zk1_verdict.hpp"

using namespace vexakit;
using vexakit::bindings::OsText;

// Binds one function, which sorts its Python arguments into a geometry (dtype, neurons per tile,
// tiles) and a request (directory, dumps wanted, steps, columns) and hands both to the decoder.
// Python gets nothing back: the results are the files written.
VEXAKIT_BINDING(zk1_run, 617) {
  m.def(
      "bin2npy",
      [](OsText upload_dir, nb::handle dtype, nb::handle per_tile, nb::handle tiles,
         bool spike_dump, bool v_dump, bool print_log, nb::handle steps,
         nb::handle saved_columns) {
        // Braced initialisers run left to right, so a wrong dtype is reported before a wrong
        // neurons_per_tile or tiles.
        zk1::DumpGeometry g{bindings::int_arg_as<int64_t>(dtype, "Dtype"),
                            bindings::int_arg_as<int64_t>(per_tile, "neurons_per_tile"),
                            bindings::int_arg_as<int64_t>(tiles, "tiles")};
        // The directory is moved because it is not used again here.
        zk1::DumpRequest r{std::move(upload_dir), spike_dump, v_dump, print_log,
                           bindings::int_arg_as<int64_t>(steps, "nStep"),
                           bindings::int_arg_as<int64_t>(saved_columns, "saved_columns")};
        zk1::bin2npy(g, r);
      },
      nb::arg("upload_dir"), nb::arg("dtype").none(), nb::arg("neurons_per_tile").none(),
      nb::arg("tiles").none(), nb::arg("spike_dump"), nb::arg("v_dump"), nb::arg("print_log"),
      nb::arg("nStep").none(), nb::arg("saved_columns").none(),
      "Decodes steps 1 .. nStep of every tile's dumps in upload_dir and writes hw_s.npy "
      "(spike_dump), hw_v.npy and hw_u.npy (v_dump) as they are read: steps + 1 rows of the "
      "first saved_columns neurons, row 0 zeros; a refused dump replaces no file.");
}
