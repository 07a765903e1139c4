// A build written beside its directory and moved in whole, so that a build refused at any
// stage (a setting, the route stage, a full disk while writing) leaves the directory as it
// was and makes no new one.
//
// Two forms, by what the build does to the directory it is given:
// - replace: the build replaces the directory whole. The stage is a new directory next to
//   it (same file system), marked as the kit's; the kit's removal rule is asked before
//   anything is made and again at the swap, and the earlier tree goes only once the new
//   one stands in its place (an atomic exchange where the file system has one).
// - overlay: the build writes into the directory as it stands, replacing and removing
//   files as it goes. The stage inside the directory starts as a mirror of it (hard links,
//   so nothing is copied; the kit's writers replace a file whole, never write into it),
//   and at the end every entry the build replaced, added or removed there is replaced,
//   added or removed in the directory, one rename at a time. Entries the build never
//   touched stay the very entries they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexakit {

enum class StageMode {
  replace,  // the build's directory replaces the earlier one whole
  overlay,  // the build changes the directory as writing in place would
};

class StagedDirectory {
 public:
  // Makes the stage for a build of `target`. replace: the removal rule's refusal
  // (ValueError, OSError) comes first, and the new directory carries the kit's marker;
  // overlay: OSError when a file stands at `target`, and the marker goes into a directory
  // the build makes or finds empty when `mark_new`. Directories made for the stage
  // (missing parents) are taken back with it.
  StagedDirectory(std::filesystem::path target, StageMode mode, bool mark_new = true);
  ~StagedDirectory();
  StagedDirectory(const StagedDirectory&) = delete;
  StagedDirectory& operator=(const StagedDirectory&) = delete;

  // Where the build writes.
  const std::filesystem::path& path() const { return stage_; }
  const std::filesystem::path& target() const { return target_; }
  bool is_open() const { return state_ == State::open; }

  // Moves the build in. replace: the names at the top of the earlier directory that the
  // new one does not hold (gone with it); overlay: none. On an error the stage stays
  // for abandon().
  std::vector<std::string> commit();
  // Removes the stage and the directories made for it; the target stays as it was.
  void abandon() noexcept;

 private:
  using Identity = std::pair<uint64_t, uint64_t>;  // device, inode

  void make_missing(const std::filesystem::path& dir);
  void make_stage(const std::filesystem::path& parent, const std::string& stem);
  void mirror(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::filesystem::path& rel);
  void sync(const std::filesystem::path& into, const std::filesystem::path& from,
            const std::filesystem::path& rel);
  void remove_mirrored(const std::filesystem::path& path, const std::filesystem::path& rel);
  std::vector<std::string> commit_replace();

  enum class State { open, committed, abandoned };

  std::filesystem::path target_;
  std::filesystem::path stage_;
  StageMode mode_;
  State state_ = State::open;
  std::vector<std::filesystem::path> made_;          // made for the stage, outermost first
  std::map<std::filesystem::path, Identity> mirrored_;  // overlay: entry -> its stage twin
};

}  // namespace vexakit
