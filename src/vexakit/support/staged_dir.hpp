// A build written beside its directory and moved in whole: whatever stops it (a refusal,
// a full disk, a write error at any step, a kill at any moment), the directory afterwards
// holds the earlier build exactly or the new one complete, and the user's own files in it
// stay as they were.
//
// Every build writes into a stage, a new directory beside its target (same file system),
// and moves in by exchanging the two in one rename (renameat2 with RENAME_EXCHANGE); the
// earlier tree, now at the stage's path, is removed after that. Two forms, by what the
// build does to the directory it is given:
// - replace: the new directory replaces the earlier one whole. The stage starts empty,
//   marked as the kit's; the kit's removal rule is asked before anything is made and again
//   at the exchange.
// - overlay: the build writes into the directory as it stands. The stage starts as a
//   mirror of it: its directories made anew, every other entry a hard link of the
//   directory's own (nothing is copied: the kit's writers replace a file whole, never
//   write into it), so what the build does not touch stays the very file it was. Links
//   inside the directory are not mirrored, so that nothing the build writes can go
//   through one to a place outside it; when the build is done, each goes into the stage
//   again where the build left its name free, and where the build wrote its own entry
//   there the link (never what it points to) is replaced, which a warning names. Entries
//   that came into the directory while the build ran are carried across as well.
//
// Stages left by builds that were killed (".<name>.vexakit-stage-<pid>-<n>" beside the
// target, and ".vexakit-stage-<pid>-<n>" inside it from older kits) are removed by the
// next build of that directory and by the kit's removal rule: a live build holds a lock
// on its stage, so only stages that no running build holds go.
//
// Where the file system has no exchange, the earlier tree steps aside first (the stage's
// name with "-earlier"); a build killed between the two renames leaves it there, and the
// next build of the directory puts it back before anything else.
//
// Test hook: the environment variable VEXAKIT_STAGE_FAULT, "<kind>:<n>[:rename]", stops
// the build at its n-th step (the stage made, each link or newcomer carried, the
// exchange, the removal of the earlier tree begun and ended) as a fault would: "kill" leaves
// everything as a kill at that moment would (RuntimeError "fault injected: ..."),
// "sigkill" kills the process, "fail" raises the OSError of a failed write there and lets
// the build handle it; ":rename" takes the two renames of a file system without exchange.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

struct stat;

namespace vexakit {

enum class StageMode {
  replace,  // the build's directory replaces the earlier one whole
  overlay,  // the build changes the directory as writing in place would
};

class StagedDirectory {
 public:
  // Clears what killed builds of `target` left, then makes the stage. replace: the removal
  // rule's refusal (ValueError, OSError) comes first, and the stage carries the kit's
  // marker; overlay: OSError when a file stands at `target`, ValueError for the root, the
  // home or working directory or one of their ancestors (which cannot be moved in whole),
  // and the marker goes into a directory the build makes (or finds empty) when `mark_new`.
  // A link given as `target` stands for the directory it names. Directories made for the
  // stage (missing parents) are taken back with it.
  StagedDirectory(std::filesystem::path target, StageMode mode, bool mark_new = true);
  ~StagedDirectory();
  StagedDirectory(const StagedDirectory&) = delete;
  StagedDirectory& operator=(const StagedDirectory&) = delete;

  // Where the build writes.
  const std::filesystem::path& path() const { return stage_; }
  const std::filesystem::path& target() const { return target_; }
  bool is_open() const { return state_ == State::open; }
  // `path` with the stage's part named as the target's: the path the user knows.
  std::filesystem::path user_path(const std::filesystem::path& path) const;

  // Removes `relative` (a file or tree under the stage) as the build's own act: an entry
  // or link of that name in the directory does not come back with the build.
  void discard(const std::filesystem::path& relative);

  // Moves the build in. replace: the names at the top of the earlier directory that the
  // new one does not hold (gone with it); overlay: none. An error before the exchange
  // leaves the stage for abandon(); once the build is in place, a failure to remove the
  // earlier tree is a warning naming where it was left.
  std::vector<std::string> commit();
  // Removes the stage and the directories made for it; the target stays as it was.
  void abandon() noexcept;

 private:
  enum class State { open, committed, abandoned, killed };
  enum class Fault { none, kill, sigkill, fail };

  void make_missing(const std::filesystem::path& dir);
  void make_stage(const std::filesystem::path& parent, const std::string& stem);
  void mirror(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::filesystem::path& rel);
  void mirror_entry(const std::filesystem::path& source, const std::filesystem::path& twin,
                    const std::filesystem::path& key, const struct stat& st);
  void carry_newcomers(const std::filesystem::path& from, const std::filesystem::path& into,
                       const std::filesystem::path& rel, bool move);
  void restore_links();
  void swap_in();
  void remove_earlier();
  void step(const std::filesystem::path& where);
  void release_locks() noexcept;

  std::filesystem::path target_;
  std::filesystem::path stage_;
  std::filesystem::path earlier_;  // after the exchange: where the earlier tree is
  StageMode mode_;
  State state_ = State::open;
  bool target_existed_ = false;
  std::vector<std::filesystem::path> made_;       // made for the stage, outermost first
  std::set<std::filesystem::path> seen_;          // overlay: entries mirrored or set apart
  std::map<std::filesystem::path, std::string> links_;  // overlay: link -> what it says
  std::set<std::filesystem::path> discarded_;
  std::vector<int> locks_;                        // open descriptors holding flock()s
  Fault fault_ = Fault::none;
  int64_t fault_at_ = 0;
  int64_t steps_ = 0;
  bool plain_rename_ = false;                     // the file system's exchange is not used
};

// Removes the stages that killed builds of `target` left beside it (and inside it, from
// older kits) and that no running build holds. With `restore`, an earlier tree set aside
// by a build killed between its two renames goes back to `target` when nothing stands
// there; without, it is removed too.
void clear_stage_leftovers(const std::filesystem::path& target, bool restore);

// Whether `name` inside `dir` is a stage a killed build of the kit left there.
bool is_stage_leftover(const std::filesystem::path& dir, const std::string& name);

}  // namespace vexakit
