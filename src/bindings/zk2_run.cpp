// A zk2 run: input spike files, the run command lines and their start, the stand-in's
// dump writer, and the decoding of the dumps (behind vexakit.BrainpyLib.pulse_feeder,
// zk2_launch, zk2_verdict and vexakit.standin).
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/pulse_feeder.hpp"
#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/BrainpyLib/zk2_launch.hpp"
#include "vexakit/BrainpyLib/zk2_standin.hpp"
#include "vexakit/BrainpyLib/zk2_verdict.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using vexakit::bindings::OsText;

namespace {

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The list is positional: value i becomes field i of RunConfig, so the caller's order has to match
// the order in which that struct declares its fields. The length is tested first because the
// indexing that follows does no bounds check; a list of 10 values ends in a ValueError that names
// the 10.
RunConfig run_config(const std::vector<int64_t>& v) {
  if (v.size() != 11) throw ValueError("a run needs 11 config values, not " + std::to_string(v.size()));
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
}

// Both directories come in by value, so the three command bindings below can move their texts
// through to the struct. The braces fill RunArguments by position, which makes the order of the
// five values part of the contract.
RunArguments run_arguments(std::string download_dir, std::string upload_dir, int64_t device_id,
                           int64_t steps, int64_t save_ncu) {
  return {std::move(download_dir), std::move(upload_dir), device_id, steps, save_ncu};
}

}  // namespace

// Arguments taken as plain handles and marked .none() reach the lambda even when they are None, so
// a wrong type is refused by the converters in bindings, which are given the argument's name.
// Without the mark nanobind would reject None itself with its general signature error.
VEXAKIT_BINDING(zk2_run, 610) {
  m.attr("NPUS_PER_TILE") = kNpusPerTile;
  m.attr("TILES_PER_CHIP") = kTilesPerChip;
  // config.json's codes, as the run wrapper and the spike feeder read them.
  m.def(
      "values_per_word",
      [](nb::handle dtype) {
        return values_per_word(bindings::int_arg_as<int64_t>(dtype, "Dtype"));
      },
      nb::arg("dtype").none());
  m.def(
      "neurons_per_npu",
      [](nb::handle dtype, nb::handle base) {
        return neurons_per_npu(bindings::int_arg_as<int64_t>(dtype, "Dtype"),
                               bindings::int_arg_as<int64_t>(base, "Base"));
      },
      nb::arg("dtype").none(), nb::arg("base").none());
  // The four dump bytes of zk2_verdict.bytes2float(v), v[0] least significant.
  m.def(
      "bytes_to_float",
      [](nb::handle b0, nb::handle b1, nb::handle b2, nb::handle b3) {
        uint8_t b[4];
        int i = 0;
        for (nb::handle h : {b0, b1, b2, b3}) {
          const std::string what = "v[" + std::to_string(i) + "]";
          // PyLong_Check is true for subclasses of int as well, bool among them, so this test
          // turns away floats, strings and None but not True. It comes before int_value, which is
          // thus handed nothing but ints.
          if (!PyLong_Check(h.ptr())) bindings::refuse_int_kind(h, what);
          const auto v = bindings::int_value(h);
          // An empty result has to be ruled out before *v is read. A 256 given as the third
          // argument is refused here under the name v[2].
          if (!v || *v < 0 || *v > 255)
            throw ValueError(what + " = " + bindings::int_text(h) +
                             ": ubyte format requires 0 <= number <= 255");
          // After the range test the cast cannot drop bits. The index moves on only once a byte is
          // stored, so label and slot stay in step.
          b[i++] = static_cast<uint8_t>(*v);
        }
        // For the bytes 0, 0, 128, 63 the 32-bit word is 0x3F800000, since b[0] is the lowest
        // byte; read as an IEEE single that is 1.0.
        return bytes_to_float(b[0], b[1], b[2], b[3]);
      },
      nb::arg("b0").none(), nb::arg("b1").none(), nb::arg("b2").none(), nb::arg("b3").none());

  // Input spikes.
  m.def("create_spike_dirs", &create_spike_dirs, nb::arg("download_dir"), nb::arg("steps"));
  m.def(
      "replace_spike_tree",
      [](const std::filesystem::path& download_dir, const Matrix& padded, int64_t neurons_per_npu,
         bool binary) {
        // The engine gets a bare pointer, a row count and neurons_per_npu but not the column
        // count, so a matrix of another width would be read out of step or past its end. The sign
        // is tested first: a negative product would turn into a huge size_t, and 0 would agree
        // with a matrix of no columns.
        if (neurons_per_npu <= 0 ||
            padded.shape(1) != static_cast<size_t>(kNpusPerTile * neurons_per_npu))
          throw ValueError("spike matrix has " + std::to_string(padded.shape(1)) +
                           " columns, not " + std::to_string(kNpusPerTile) + " x " +
                           std::to_string(neurons_per_npu));
        replace_spike_tree(download_dir, padded.data(), static_cast<int64_t>(padded.shape(0)),
                           neurons_per_npu, binary);
      },
      nb::arg("download_dir"), nb::arg("padded"), nb::arg("neurons_per_npu"), nb::arg("binary"));
  m.def("remove_spike_tree", &remove_spike_tree, nb::arg("download_dir"));

  // Run command lines.
  m.def(
      "driver_argv",
      [](const OsText& command, const std::vector<int64_t>& config, OsText dl, OsText ul,
         int64_t device_id, int64_t steps, int64_t save_ncu) {
        // run_config and run_arguments finish before driver_argv is entered, so a config list of
        // the wrong length stops the call before a command line is built. The result is a list of
        // separate words; command_line is the binding that makes one text of such a list.
        return bindings::os_texts(driver_argv(
            command, run_config(config),
            run_arguments(std::move(dl), std::move(ul), device_id, steps, save_ncu)));
      },
      nb::arg("command"), nb::arg("config"), nb::arg("download_dir"), nb::arg("upload_dir"),
      nb::arg("device_id"), nb::arg("nStep"), nb::arg("save_ncu"));
  m.def(
      "host_argv",
      [](const OsText& sender, const std::vector<int64_t>& config, OsText dl, OsText ul,
         int64_t device_id, int64_t steps, int64_t save_ncu) {
        // Takes the same config and run arguments as driver_argv, so one set of values on the
        // Python side serves both; the leading argument is the sender instead of the command.
        return bindings::os_texts(host_argv(
            sender, run_config(config),
            run_arguments(std::move(dl), std::move(ul), device_id, steps, save_ncu)));
      },
      nb::arg("sender_path"), nb::arg("config"), nb::arg("download_dir"), nb::arg("upload_dir"),
      nb::arg("device_id"), nb::arg("nStep"), nb::arg("save_ncu"));
  m.def(
      "debugger_line",
      [](const std::vector<int64_t>& config, OsText dl, OsText ul, int64_t device_id,
         int64_t steps, int64_t save_ncu) {
        // Gives one text where driver_argv and host_argv give word lists, and takes no leading
        // program argument.
        return OsText(debugger_line(
            run_config(config),
            run_arguments(std::move(dl), std::move(ul), device_id, steps, save_ncu)));
      },
      nb::arg("config"), nb::arg("download_dir"), nb::arg("upload_dir"), nb::arg("device_id"),
      nb::arg("nStep"), nb::arg("save_ncu"));
  m.def(
      "command_line",
      [](const std::vector<OsText>& argv) { return OsText(command_line(bindings::os_texts(argv))); },
      nb::arg("argv"));
  // The call guard releases the GIL for the whole body, so other Python threads can run during the
  // command. nanobind converts argv and pass_fds before the guard starts and turns the returned
  // pair into a tuple after it ends; code added to the body must not touch Python objects.
  m.def(
      "run_and_report",
      [](const std::vector<OsText>& argv, const std::vector<int>& pass_fds) {
        std::string last;
        // The status is taken in a statement of its own because C++ leaves the order of function
        // arguments open: inside one make_pair call, `last` could be moved out before the run had
        // filled it.
        const int status = run_and_report(bindings::os_texts(argv), pass_fds, &last);
        return std::make_pair(status, OsText(std::move(last)));
      },
      nb::arg("argv"), nb::arg("pass_fds") = std::vector<int>{},
      nb::call_guard<nb::gil_scoped_release>());

  // Result decoding.
  m.def(
      "bin2npy",
      [](OsText upload_dir, int64_t mode, int64_t base, int64_t dtype, int64_t per_npu,
         int64_t tiles, bool spike_dump, bool v_dump, std::optional<int64_t> chips,
         bool print_log, std::string prefix, int64_t steps, int64_t saved_columns) {
        // Both tests come before the geometry is built. The limits differ: zero tiles pass, zero
        // neurons per NPU do not.
        if (per_npu < 1) throw ValueError("neurons per NPU must be 1 or more");
        if (tiles < 0) throw ValueError("tile count must be 0 or more");
        // Both structs are filled by position, so a field added or moved in RunGeometry or
        // DecodeRequest has to be matched here; neighbours often share a type, and a swap would
        // still compile. An nChip of None stays an empty optional.
        RunGeometry g{mode, base, dtype, per_npu, tiles};
        DecodeRequest r{std::move(upload_dir), spike_dump, v_dump, chips, print_log,
                        std::move(prefix), steps, saved_columns};
        zk2::bin2npy(g, r);
      },
      nb::arg("upload_dir"), nb::arg("mode"), nb::arg("base"), nb::arg("dtype"),
      nb::arg("neurons_per_npu"), nb::arg("tiles"), nb::arg("spike_dump"), nb::arg("v_dump"),
      nb::arg("nChip").none(), nb::arg("print_log"), nb::arg("prefix"), nb::arg("nStep"),
      nb::arg("saved_columns"));
  m.def(
      "check_identity",
      [](const OsText& target, nb::handle steps, nb::handle chips) {
        return check_identity(target, bindings::int_arg_as<int64_t>(steps, "nStep"),
                              bindings::int_arg_as<int64_t>(chips, "nChip"));
      },
      nb::arg("target_upload_dir"), nb::arg("nStep").none(), nb::arg("nChip").none());
  m.def(
      "ref_v",
      [](const OsText& upload_dir, nb::handle step) {
        ref_v(upload_dir, bindings::int_arg_as<int64_t>(step, "step"));
      },
      nb::arg("upload_dir"), nb::arg("step").none());
  // noconvert stops nanobind from turning another type into an integer, so the two codes have to
  // be given as ints. A caller who leaves int8_exact out gets the None case.
  m.def("missing_ncu_layout", &missing_ncu_layout, nb::arg("base").noconvert(),
        nb::arg("dtype").noconvert(), nb::arg("two_half"),
        nb::arg("int8_exact").none() = nb::none(),
        "Why a run of config.json's Base and Dtype codes cannot have its neuron states "
        "checked, and what to build instead (int8 only where `int8_exact`, the network's "
        "values all whole numbers in its range; None: named with that condition); '' when "
        "its dumps decode.");

  // The stand-in's dumps.
  m.def(
      "write_standin_dumps",
      [](OsText upload_dir, int64_t mode, int64_t base, int64_t dtype, int64_t tiles,
         int64_t first_step, bool save_ncu, const Matrix& s, const Matrix& v, const Matrix& u,
         const Matrix& wacc1, const Matrix& wacc2) {
        if (first_step < 0) throw ValueError("step numbers must be 0 or more");
        if (tiles < 0) throw ValueError("tile count must be 0 or more");
        // s sets the shape and the others are held to it. The writer gets one step count and one
        // column count for five bare pointers, so a smaller array would be read past its end.
        const Matrix* all[] = {&s, &v, &u, &wacc1, &wacc2};
        for (const Matrix* a : all)
          if (a->shape(0) != s.shape(0) || a->shape(1) != s.shape(1))
            throw ValueError("dump arrays must all have one shape");
        // The arrays go over as unnamed pointers, so the order s, v, u, wacc1, wacc2 is all that
        // tells them apart. The step count is the row count of s: arrays of 3 rows give 3 steps.
        const double* data[5] = {s.data(), v.data(), u.data(), wacc1.data(), wacc2.data()};
        write_standin_dumps({std::move(upload_dir), mode, base, dtype, tiles, first_step,
                             static_cast<int64_t>(s.shape(0)), save_ncu},
                            data, static_cast<int64_t>(s.shape(1)));
      },
      nb::arg("upload_dir"), nb::arg("mode"), nb::arg("base"), nb::arg("dtype"),
      nb::arg("tiles"), nb::arg("first_step"), nb::arg("save_ncu"), nb::arg("s"), nb::arg("v"),
      nb::arg("u"), nb::arg("wacc1"), nb::arg("wacc2"));
}
