// The kit's shared host services: the lock of a directory, the directory removal rule,
// trees and files of the kit's replaced whole, directories written file by file, the
// staged build directory and the tool runner.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <memory>

#include "bindings/common.hpp"
#include "vexakit/support/dir_lock.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/kit_tree.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/tool_runner.hpp"
#include "vexakit/support/tree_writer.hpp"

namespace {

// The lock as Python holds it: taken by take() (the GIL given up while it waits), given
// up by release(); a lock object taken once.
struct HeldLock {
  // These hold the constructor's arguments until take() passes them to DirLock.
  std::filesystem::path target;
  vexakit::LockMode mode;
  std::string work;
  bool optional, wait;
  // Null until take() succeeds. release() does not reset it, so the object stays marked as taken,
  // and the properties below test the pointer before they ask the lock anything.
  std::unique_ptr<vexakit::DirLock> lock;
};

// Compares the word exactly, so "Kit" or an empty string raises ValueError. The two removal
// bindings call this with the GIL given up, so it must work on C++ values only and use no Python
// object.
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
  nb::class_<HeldLock>(m, "DirLock")
      .def(
          "__init__",
          [](HeldLock* self, const std::filesystem::path& target, bool shared,
             const std::string& work, bool optional, bool wait) {
            // nanobind has allocated the storage already, and the object is built in place there.
            // The null pointer at the end means that constructing a lock object locks nothing yet.
            new (self) HeldLock{target, shared ? LockMode::shared : LockMode::exclusive, work,
                                optional, wait, nullptr};
          },
          nb::arg("directory"), nb::arg("shared"), nb::arg("work"), nb::arg("optional") = false,
          nb::arg("wait") = true)
      .def(
          "take",
          [](HeldLock& self) {
            // The test is on the pointer and not on held(), so an object that was taken and then
            // released is refused as well.
            if (self.lock) throw RuntimeError("this lock object was taken already");
            // If the DirLock constructor throws, the assignment does not happen: lock stays null
            // and take() may be called again on the same object.
            self.lock = std::make_unique<DirLock>(self.target, self.mode, self.work,
                                                  std::filesystem::path{}, self.optional,
                                                  self.wait);
          },
          nb::call_guard<nb::gil_scoped_release>())
      .def("release", [](HeldLock& self) { if (self.lock) self.lock->release(true); })
      .def_prop_ro("held", [](const HeldLock& self) { return self.lock && self.lock->held(); })
      .def_prop_ro("fd", [](const HeldLock& self) { return self.lock ? self.lock->fd() : -1; })
      .def_prop_ro("parent_fd",
                   [](const HeldLock& self) { return self.lock ? self.lock->parent_fd() : -1; })
      .def_prop_ro("name", [](const HeldLock& self) {
        // A path's bytes, as the file system's encoding gives them back to Python.
        return std::filesystem::path(self.lock ? self.lock->name() : std::string());
      });
  m.def(
      "remove_kit_directory",
      [](const std::filesystem::path& dir, std::string_view scope) {
        return remove_kit_directory(dir, removal_scope(scope));
      },
      nb::arg("directory"), nb::arg("scope"), nb::call_guard<nb::gil_scoped_release>());
  m.def(
      "remove_locked_directory",
      [](const HeldLock& held, std::string_view scope) {
        // The pointer is tested first because held() cannot be asked of a lock never taken. A lock
        // already released fails the second test, so both cases end in the same error.
        if (!held.lock || !held.lock->held())
          throw RuntimeError("the lock passed is not held: take it first");
        // Passes the DirLock itself and not its path, which picks the overload that works with the
        // lock the caller already holds.
        return remove_kit_directory(*held.lock, removal_scope(scope));
      },
      nb::arg("lock"), nb::arg("scope"), nb::call_guard<nb::gil_scoped_release>());
  m.def(
      "replace_kit_tree",
      [](const std::filesystem::path& dir, const std::string& name,
         const std::vector<std::pair<std::string, nb::bytes>>& files, const std::string& work) {
        // The contents are copied into C++ strings while the GIL is still held, since nb::bytes
        // are Python objects. The explicit size keeps zero bytes inside a file; reading up to the
        // first one would cut it short.
        std::vector<TreeFile> tree;
        tree.reserve(files.size());
        for (const auto& [path, bytes] : files)
          tree.emplace_back(path, std::string(bytes.c_str(), bytes.size()));
        // Released here and not by a call_guard, as remove_kit_tree does it, because the loop
        // above reads Python objects. When the scope ends, by return or by exception, the GIL is
        // back before nanobind handles the result and drops the arguments.
        nb::gil_scoped_release released;
        replace_kit_tree(dir, name, tree, work);
      },
      nb::arg("directory"), nb::arg("name"), nb::arg("files"), nb::arg("work"));
  m.def("remove_kit_tree", &remove_kit_tree, nb::arg("directory"), nb::arg("name"),
        nb::arg("work"), nb::call_guard<nb::gil_scoped_release>());
  m.def(
      "replace_kit_file",
      [](const std::filesystem::path& dir, const std::string& name, nb::bytes data,
         const std::string& work) {
        // The same order as in replace_kit_tree: copy the bytes under the GIL first, then release
        // it for the file work.
        const std::string bytes(data.c_str(), data.size());
        nb::gil_scoped_release released;
        replace_kit_file(dir, name, bytes, work);
      },
      nb::arg("directory"), nb::arg("name"), nb::arg("data"), nb::arg("work"));
  m.def("remove_kit_file", &remove_kit_file, nb::arg("directory"), nb::arg("name"),
        nb::arg("work"), nb::call_guard<nb::gil_scoped_release>());
  nb::class_<TreeWriter>(m, "TreeWriter")
      .def(nb::init<const std::filesystem::path&, bool>(), nb::arg("directory"),
           nb::arg("make"), nb::call_guard<nb::gil_scoped_release>())
      .def(
          "__init__",
          [](TreeWriter* self, const HeldLock& held) {
            // This second form of the constructor takes a lock in place of a directory, and wants
            // it held at this moment: neither a fresh HeldLock nor a released one will do.
            if (!held.lock || !held.lock->held())
              throw RuntimeError("the lock passed is not held: take it first");
            new (self) TreeWriter(*held.lock);
          },
          nb::arg("lock"))
      .def(
          "write",
          [](TreeWriter& w, const std::string& relative, nb::bytes data) {
            // A view is enough here, without a copy: a bytes object cannot change, and the
            // argument keeps it alive until the call returns, so its memory can be read after the
            // GIL is given up.
            const std::string_view bytes(data.c_str(), data.size());
            nb::gil_scoped_release released;
            w.write(relative, bytes);
          },
          nb::arg("relative"), nb::arg("data"))
      .def(
          "write_words",
          [](TreeWriter& w, const std::string& relative,
             const nb::ndarray<const uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>& words) {
            // The file holds each word little-endian: the array's own bytes on this machine.
            static_assert(std::endian::native == std::endian::little);
            // The argument type admits only one-dimensional, contiguous uint32 data in CPU memory,
            // so one pointer and one length describe it all. shape(0) counts words, not bytes: an
            // array of 3 words gives 3 * 4 = 12 bytes.
            const std::string_view bytes(reinterpret_cast<const char*>(words.data()),
                                         words.shape(0) * sizeof(uint32_t));
            nb::gil_scoped_release released;
            w.write(relative, bytes);
          },
          nb::arg("relative"), nb::arg("words"))
      .def("make_directories", &TreeWriter::make_directories, nb::arg("relative"))
      .def("mark_as_kit_made", &TreeWriter::mark_as_kit_made)
      .def("close", &TreeWriter::close);
  m.def(
      "check_kit_removal",
      [](const std::filesystem::path& dir, std::string_view scope) {
        return check_kit_removal(dir, removal_scope(scope));
      },
      nb::arg("directory"), nb::arg("scope"));
  m.def(
      "check_build_target",
      [](const std::filesystem::path& target, bool replace) {
        // True means replace and False means overlay. The StagedDirectory constructor below maps
        // its flag in the same way, and the two must stay alike for the check to speak of the
        // build that follows.
        return check_build_target(target, replace ? StageMode::replace : StageMode::overlay);
      },
      nb::arg("target"), nb::arg("replace"));
  nb::class_<StagedDirectory>(m, "StagedDirectory")
      .def(
          "__init__",
          [](StagedDirectory* self, const std::filesystem::path& target, bool replace,
             bool mark_new) {
            // Built in place with the GIL given up by the call guard; that works because the
            // arguments are C++ values by the time the body runs.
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
    // The waiting thread may have given up the GIL, as take() does, so it must be taken back
    // before any Python call. It is given up again when the hook returns or throws.
    nb::gil_scoped_acquire gil;
    // PyErr_CheckSignals runs the pending signal handlers and returns nonzero with a Python
    // exception set, KeyboardInterrupt for a plain Ctrl-C. python_error carries that exception
    // through the waiting C++ code to the caller. On a thread other than Python's main one the
    // call does nothing and returns 0, so the wait goes on there.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  });
  m.def(
      "run_tool",
      [](const std::vector<bindings::OsText>& argv, const std::vector<int>& pass_fds) {
        // Filled by run_tool through the pointer and returned as the second half of the pair; it
        // stays empty if run_tool writes nothing to it.
        std::string last;
        const int status = run_tool(bindings::os_texts(argv), pass_fds, &last);
        // The pair is made without the GIL, so OsText has to remain a plain C++ value here. Its
        // conversion to a Python object comes after the call guard has ended.
        return std::make_pair(status, bindings::OsText(std::move(last)));
      },
      nb::arg("argv"), nb::arg("pass_fds") = std::vector<int>{},
      nb::call_guard<nb::gil_scoped_release>());
}
