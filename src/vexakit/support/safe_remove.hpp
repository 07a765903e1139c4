// The one rule by which the kit removes a directory tree: only one that the kit made (a
// marker file inside), one that is empty, or, for a chip run's result directory, one that
// holds nothing but a result layout. Never the root, the home directory, the working
// directory or one of their ancestors, nor a directory with a file system mounted inside;
// links are removed as links, never followed; never a directory of another user's, nor one
// holding a directory its owner made read-only (refused by name, never opened up). A
// refusal raises before anything is touched. The kit's marker goes last, so that a
// removal stopped at any moment leaves what the next one still knows for the kit's.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexakit {

// Name of the marker file that says "the kit made this directory".
inline constexpr std::string_view kKitMarker = ".vexakit-made";
// What the marker says.
inline constexpr std::string_view kKitMarkerText = "made by vexakit; removed with its directory\n";

// What besides the marker and emptiness lets a directory go.
enum class RemovalScope {
  kit_or_empty,  // nothing else: image directories, spike trees
  result_dir,    // also a result layout: step<N>/ directories, hw_*.npy, spike_plot.png,
                 // the run's mark (.vexakit-run), the stand-in's word on where its dumps
                 // came from (.vexakit-dumps) and the scratch directories of checks
                 // (see scratch_dir.hpp)
};

// Whether `dir` (which exists) is the root, the working or home directory or one of their
// ancestors: places the kit never removes nor moves a build in over.
bool holds_protected_place(const std::filesystem::path& dir);

// Writes the marker into `dir` (created with its parents when missing).
void mark_as_kit_made(const std::filesystem::path& dir);

// Removes `dir` with everything below it when the rule allows, and the stages that killed
// builds of it left beside it, holding the lock of its builds (waiting for one that
// runs); false when nothing stands at `dir`. A directory that a stopped build set aside is
// put back first and judged as any other. ValueError (and nothing else changed) when the
// rule refuses, OSError when a file or link stands at `dir` or the file system fails.
bool remove_kit_directory(const std::filesystem::path& dir, RemovalScope scope);

// The same, for the directory whose lock `held` this thread holds exclusively (a run that
// clears its result directory before it writes there); RuntimeError where it does not.
class DirLock;
bool remove_kit_directory(const DirLock& held, RemovalScope scope);

// The rule of remove_kit_directory without the removal: true when it would remove `dir`,
// false when nothing stands there, and the same errors where it would refuse. A build
// asks first, so that its own refusals can come before anything is removed.
bool check_kit_removal(const std::filesystem::path& dir, RemovalScope scope);

}  // namespace vexakit
