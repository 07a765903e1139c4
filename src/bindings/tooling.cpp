// The kit's shared host services: the directory removal rule, the staged build directory
// and the tool runner.
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/tool_runner.hpp"

namespace {

vexakit::RemovalScope removal_scope(std::string_view scope) {
  if (scope != "kit" && scope != "result")
    throw vexakit::ValueError("scope must be 'kit' or 'result', not " +
                              vexakit::py_quote(std::string(scope)));
  return scope == "kit" ? vexakit::RemovalScope::kit_or_empty : vexakit::RemovalScope::result_dir;
}

}  // namespace

VEXAKIT_BINDING(tooling, 120) {
  using namespace vexakit;
  m.attr("KIT_MARKER") = std::string(kKitMarker);
  m.def("mark_as_kit_made", &mark_as_kit_made, nb::arg("directory"));
  m.def(
      "remove_kit_directory",
      [](const std::filesystem::path& dir, std::string_view scope) {
        return remove_kit_directory(dir, removal_scope(scope));
      },
      nb::arg("directory"), nb::arg("scope"), nb::call_guard<nb::gil_scoped_release>());
  m.def(
      "check_kit_removal",
      [](const std::filesystem::path& dir, std::string_view scope) {
        return check_kit_removal(dir, removal_scope(scope));
      },
      nb::arg("directory"), nb::arg("scope"));
  m.def(
      "check_build_target",
      [](const std::filesystem::path& target, bool replace) {
        return check_build_target(target, replace ? StageMode::replace : StageMode::overlay);
      },
      nb::arg("target"), nb::arg("replace"));
  nb::class_<StagedDirectory>(m, "StagedDirectory")
      .def(
          "__init__",
          [](StagedDirectory* self, const std::filesystem::path& target, bool replace,
             bool mark_new) {
            new (self) StagedDirectory(target, replace ? StageMode::replace : StageMode::overlay,
                                       mark_new);
          },
          nb::arg("target"), nb::arg("replace"), nb::arg("mark_new") = true,
          nb::call_guard<nb::gil_scoped_release>())
      .def_prop_ro("path", [](const StagedDirectory& s) { return s.path(); })
      .def_prop_ro("target", [](const StagedDirectory& s) { return s.target(); })
      .def_prop_ro("is_open", &StagedDirectory::is_open)
      .def("discard", &StagedDirectory::discard, nb::arg("relative"))
      .def("commit", &StagedDirectory::commit, nb::call_guard<nb::gil_scoped_release>())
      .def("abandon", &StagedDirectory::abandon, nb::call_guard<nb::gil_scoped_release>());
  // A build waiting for another's lock stops for Ctrl-C as any Python code would.
  set_wait_check([] {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  });
  m.def(
      "run_tool",
      [](const std::vector<bindings::OsText>& argv, const std::vector<int>& pass_fds) {
        return run_tool(bindings::os_texts(argv), pass_fds);
      },
      nb::arg("argv"), nb::arg("pass_fds") = std::vector<int>{},
      nb::call_guard<nb::gil_scoped_release>());
}
