// The zk2 build driver's run description and build log (behind
// vexakit.BrainpyLib.zk2_spiking).
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/tuple.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/zk2_spiking.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using vexakit::bindings::int_arg_as;

namespace {

// The view borrows the buffer of the bytes object and must not outlive it. The size is passed
// along, so a zero byte inside the text does not cut it short.
std::string_view bytes_view(const nb::bytes& b) { return {b.c_str(), b.size()}; }

}  // namespace

VEXAKIT_BINDING(zk2_build, 720) {
  // Python can read the fields but not set them, and no constructor is bound: a RunParameters is
  // obtained from run_parameters and handed on to run_texts unchanged.
  nb::class_<RunParameters>(m, "RunParameters")
      .def_ro("mode", &RunParameters::mode)
      .def_ro("nNeuron", &RunParameters::nNeuron)
      .def_ro("nRow", &RunParameters::nRow)
      .def_ro("nCol", &RunParameters::nCol)
      .def_ro("nTile", &RunParameters::nTile)
      .def_ro("Is_Y_First", &RunParameters::Is_Y_First)
      .def_ro("Dtype", &RunParameters::Dtype)
      .def_ro("Base", &RunParameters::Base)
      .def_ro("Split", &RunParameters::Split)
      .def_ro("syn_calcu_tw", &RunParameters::syn_calcu_tw)
      .def_ro("neu_calcu_len", &RunParameters::neu_calcu_len)
      .def_ro("syn_calcu_len", &RunParameters::syn_calcu_len)
      .def_ro("Router_GroupNum", &RunParameters::Router_GroupNum);

  // The integers come in as handles with .none(), so that None too reaches int_arg_as and is
  // judged there under the argument's name. Is_Y_First has to be a real bool.
  m.def(
      "run_parameters",
      [](nb::handle mode, nb::handle neuron_num, nb::handle nRow, nb::handle nCol,
         nb::handle nTile, bool Is_Y_First, std::string Dtype, nb::handle Base, nb::handle Split,
         nb::handle store_window, nb::handle compiler_neu_len, nb::handle compiler_syn_len,
         nb::handle router_group) {
        // The conversions run from top to bottom, so with several bad integers the first one in
        // this order is reported.
        BuildFacts f;
        f.mode = int_arg_as<int64_t>(mode, "mode");
        f.neuron_num = int_arg_as<int64_t>(neuron_num, "neuron_num");
        f.nRow = int_arg_as<int64_t>(nRow, "nRow");
        f.nCol = int_arg_as<int64_t>(nCol, "nCol");
        f.nTile = int_arg_as<int64_t>(nTile, "nTile");
        f.Is_Y_First = Is_Y_First;
        f.Dtype = std::move(Dtype);
        f.Base = int_arg_as<int64_t>(Base, "Base");
        f.Split = int_arg_as<int64_t>(Split, "Split");
        // From here on the names given to the check are those of the RunParameters fields, not
        // those of the Python arguments: a bad store_window is reported as syn_calcu_tw.
        f.store_window = int_arg_as<int64_t>(store_window, "syn_calcu_tw");
        f.compiler_neu_len = int_arg_as<int64_t>(compiler_neu_len, "neu_calcu_len");
        f.compiler_syn_len = int_arg_as<int64_t>(compiler_syn_len, "syn_calcu_len");
        f.router_group = int_arg_as<int64_t>(router_group, "Router_GroupNum");
        return run_parameters(f);
      },
      nb::arg("mode").none(), nb::arg("neuron_num").none(), nb::arg("nRow").none(),
      nb::arg("nCol").none(), nb::arg("nTile").none(), nb::arg("Is_Y_First").noconvert(),
      nb::arg("Dtype"), nb::arg("Base").none(), nb::arg("Split").none(),
      nb::arg("store_window").none(), nb::arg("compiler_neu_len").none(),
      nb::arg("compiler_syn_len").none(), nb::arg("router_group").none() = nb::int_(kDefaultRouterGroup));
  m.def("time_window_piece", &time_window_piece, nb::arg("syn_calcu_tw"));
  // Takes bytes, so the text need not be valid Unicode on the Python side and reaches json_string
  // byte for byte.
  m.def(
      "json_string", [](const nb::bytes& text) { return json_string(bytes_view(text)); },
      nb::arg("text"));
  m.def(
      "run_texts",
      [](const RunParameters& p, const nb::bytes& image_dir, const std::vector<std::string>& labels,
         const std::vector<double>& seconds, const std::vector<std::string>& store_log,
         const std::vector<std::string>& router_log) {
        // The bytes object outlives the call, so a view of image_dir is enough. The tuple returned
        // holds the configuration first and the log second, whereas write_run_files takes the log
        // text before the configuration: unpack it by name before passing it on.
        RunTexts t = run_texts(p, bytes_view(image_dir), labels, seconds, store_log, router_log);
        return std::make_tuple(std::move(t.config_json), std::move(t.log_text));
      },
      nb::arg("parameters"), nb::arg("image_dir"), nb::arg("labels"), nb::arg("seconds"),
      nb::arg("store_log"), nb::arg("router_log"));
  m.def("write_run_files", &write_run_files, nb::arg("directory"), nb::arg("log_text"),
        nb::arg("config_text"));
}
