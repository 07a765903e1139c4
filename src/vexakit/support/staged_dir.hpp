// A build written beside its directory and moved in whole: whatever stops it (a refusal,
// a full disk, a write error at any step, a kill at any moment, a power cut), the
// directory afterwards holds the earlier build exactly or the new one complete, and the
// user's own files in it stay as they were.
//
// One build of a directory at a time: see dir_lock.hpp.
//
// Every build writes into a stage, a directory of its own beside its target:
// ".<name>.vexakit-stage-<pid>-<n>" (the name cut short, with a digest of the whole
// name, where the target's name is long) holding the kit's mark ".vexakit-stage", which
// names the target, and the build's tree "tree". The stage is locked (flock) before the
// mark is written, so no other build can take a stage that is being made or used for a
// dead one. The tree moves in by exchanging it with the directory in one rename
// (renameat2 with RENAME_EXCHANGE); the earlier tree, now inside the stage, goes after
// that. Before the exchange every file and directory of the tree is flushed to the disk,
// and the parent after it, so that a power cut leaves the earlier build or the new one
// (VEXAKIT_STAGE_FLUSH=0 leaves the flushing out, for benchmarks that measure it).
// Two forms, by what the build does to the directory it is given:
// - replace: the new directory replaces the earlier one whole. The tree starts empty,
//   marked as the kit's; the kit's removal rule is asked before anything is made and
//   again at the exchange.
// - overlay: the build writes into the directory as it stands. The tree starts as a
//   mirror of it: its directories made anew, every other entry a hard link of the
//   directory's own (nothing is copied: the kit's writers replace a file whole, never
//   write into it), so what the build does not touch stays the very file it was. Links
//   inside the directory are not mirrored, so that nothing the build writes can go
//   through one to a place outside it; when the build is done, each goes into the tree
//   again where the build left its name free, and where the build wrote its own entry
//   there the link (never what it points to) is replaced, which a warning names. What the
//   user changed in the directory while the build ran, where the build did not write
//   (entries added, replaced or removed), holds in the new tree, up to the exchange and
//   after it: the earlier tree is emptied entry by entry, what came into it since the
//   last look moved across.
// Either way the new tree keeps the directory's permission bits, its set-group-ID bit,
// its group and, where the process may set it, its owner.
//
// Nothing the build did not make is removed or moved: every path is looked at (its kind,
// its file system) before it is touched, and walked through descriptors that follow no
// link. The directory is checked to be the same one (never a link or another directory
// put in its place) at the exchange and again after it (an exchange with anything else is
// undone at once). A file system mounted inside the directory, or at it, refuses the
// build, naming the mount point: the exchange would move a mount, or fail.
//
// A stage is the kit's only when it carries the mark naming its target and no running
// build holds its lock: the next build of the directory, and the kit's removal rule,
// remove such stages; a leftover they cannot remove is reported (a warning naming where
// it is). Nothing is judged the kit's by its name alone.
//
// Where the file system has no exchange, the earlier tree steps aside into the stage
// first ("earlier"), the tree takes its place, and the earlier one is then renamed to be
// removed ("discard"). A build killed in between leaves the earlier tree at "earlier": the
// next build of the directory puts it back, or, when a directory has been made in its
// place since, keeps it beside it under a name a warning gives; never removes it.
//
// Test hook: the environment variable VEXAKIT_STAGE_FAULT, "<kind>:<n>[:rename]", stops
// the build at its n-th step (the stage made, each link or newcomer carried, the
// exchange, the removal of the earlier tree begun and ended) as a fault would: "kill" leaves
// everything as a kill at that moment would (RuntimeError "fault injected: ..."),
// "sigkill" kills the process, "fail" raises the OSError of a failed write there and lets
// the build handle it; ":rename" takes the two renames of a file system without exchange.
// The parts: the stage made and refused (staged_dir.cpp), the lock (dir_lock.cpp), the
// overlay's mirror (stage_mirror.cpp), the exchange and its two-rename fallback
// (stage_exchange.cpp), the flush (stage_flush.cpp), what stopped builds left
// (stage_leftovers.cpp), and the descriptor walks they share (stage_fs.cpp, with the
// private header staged_dir_p.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vexakit/support/dir_lock.hpp"

namespace vexakit {

namespace stage_detail {

// What stands at a name: its kind and mode, its file, its owner, its mount.
struct Entry {
  bool exists = false;
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t mount = 0;  // the mount's id, 0 where the kernel gives none
  bool mount_root = false;

  bool is_dir() const;
  bool same_file(const Entry& o) const { return exists && o.exists && dev == o.dev && ino == o.ino; }
  // Whether this entry lies in another file system than `root` (a mount below it).
  bool crosses(const Entry& root) const {
    return mount_root || dev != root.dev || (mount && root.mount && mount != root.mount);
  }
};

}  // namespace stage_detail

enum class StageMode {
  replace,  // the build's directory replaces the earlier one whole
  overlay,  // the build changes the directory as writing in place would
};

class StagedDirectory {
 public:
  // Takes the directory's lock (waiting for another build of it), clears what killed
  // builds of `target` left, then makes the stage. The refusals of check_build_target come
  // first, before anything is written. replace: the tree carries the kit's marker;
  // overlay: OSError when a file stands at `target`, and the marker goes into a directory
  // the build makes (or finds empty) when `mark_new`. OSError for a directory or parent
  // the process may not write, a mount point at or inside `target`. The build goes where
  // `target` resolves: through links in its parents, and to the directory a link at
  // `target` names. Directories made for the stage (missing parents) are taken back with
  // it. A child forked while the build is open holds none of it: its commit() and
  // discard() are RuntimeErrors, its abandon() and destruction change nothing.
  StagedDirectory(std::filesystem::path target, StageMode mode, bool mark_new = true);
  ~StagedDirectory();
  StagedDirectory(const StagedDirectory&) = delete;
  StagedDirectory& operator=(const StagedDirectory&) = delete;

  // Where the build writes: the stage's path, or, where the target's path is long (half
  // of what the system allows), a path by way of a descriptor this process holds
  // ("/proc/self/fd/<n>"), so that the stage allows every path the target does.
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
  // leaves the stage for abandon(); once the build is in place, a failure to flush its
  // entry or to remove the earlier tree is a warning (naming where that tree was left).
  std::vector<std::string> commit();
  // Removes the stage and the directories made for it; the target stays as it was. What
  // cannot be removed is named in a warning.
  void abandon() noexcept;

 private:
  enum class State { open, committed, abandoned, killed };
  enum class Fault { none, kill, sigkill, fail };
  struct Twin {  // a file of the directory as mirrored, and its twin in the tree
    dev_t dev;
    ino_t ino;
    ino_t twin;
  };

  using Entry = stage_detail::Entry;

  void open_stage(bool mark_new);
  void make_missing(const std::filesystem::path& dir);
  void check_target();
  void make_stage();
  void mirror(int from, int to, const std::filesystem::path& key);
  void mirror_entry(int from, int to, const std::filesystem::path& key, const std::string& name);
  void reconcile(int from, int into, const std::filesystem::path& key);
  void restore_links();
  void check_unchanged(const Entry& now, const char* when) const;
  // A descriptor of the directory (the caller's to close): the very one the build found,
  // else OSError (it changed).
  int open_target(int parent, const char* when) const;
  void swap_in(int parent);
  // Flushes the parent's entry of the build moved in (and the stage's, where the earlier
  // tree went); a failure is a warning: the build is in place.
  void flush_moved_in(int parent, bool stage_too) const;
  void drain(int from, int into, const std::filesystem::path& key);
  void remove_earlier();
  // Puts back the directory that a build failing between its two renames set aside in
  // the stage (or keeps it beside); false where it stays in the stage.
  bool put_back_set_aside() noexcept;
  void remove_stage(bool warn) noexcept;
  void step(const std::filesystem::path& where);
  void release_locks(bool remove_lock_file) noexcept;
  // Whether this is a child forked from the process that opened the build, and the
  // RuntimeError such a child gets for an act of the build.
  bool forked() const;
  void refuse_forked() const;
  [[noreturn]] void fail(int err, const std::filesystem::path& path) const;
  const Twin* twin_of(const std::filesystem::path& key, const std::string& name) const;
  bool discarded(const std::filesystem::path& key) const;
  // `text` with the stage's paths named as the target's.
  std::string user_text(std::string text) const;
  template <class F>
  void naming_the_target(F&& work);

  std::filesystem::path target_;
  std::filesystem::path parent_;   // the directory that holds it, as it resolved when the build began
  std::filesystem::path where_;    // parent_ / the target's name: what is looked up by path
  std::filesystem::path wrap_;     // the stage: the mark, the lock and the tree
  std::filesystem::path stage_;    // the tree the build writes
  std::filesystem::path earlier_;  // after the exchange: where the earlier tree is
  StageMode mode_;
  State state_ = State::open;
  bool target_existed_ = false;
  Entry target_id_;                                      // the directory as the build found it
  Entry tree_id_;                                        // the tree the build writes
  std::vector<std::filesystem::path> made_;              // made for the stage, outermost first
  std::set<std::filesystem::path> dirs_;                 // overlay: directories mirrored
  std::map<std::filesystem::path, std::map<std::string, Twin>> files_;  // by directory
  std::map<std::filesystem::path, std::string> links_;   // overlay: link -> what it says
  std::set<std::filesystem::path> discarded_;
  std::unique_ptr<DirLock> lock_;
  int wrap_fd_ = -1;                                     // holds the stage's flock()
  int parent_fd_ = -1;                                   // the directory that holds the target
  int tree_fd_ = -1;                                     // the tree the build writes
  pid_t pid_ = 0;                                        // the process that opened the build
  Fault fault_ = Fault::none;
  int64_t fault_at_ = 0;
  int64_t steps_ = 0;
  bool plain_rename_ = false;                            // the file system's exchange is not used
  bool flush_ = true;
};

// The directory a build of `target` goes to, and the refusals that come before anything
// is written, one rule for every form of build: ValueError for an empty path and for the
// root, the home or working directory or one of their ancestors (which a build cannot
// move in whole); a link at `target` (or a last step "." or "..") stands for the
// directory it names, and one that names none (it dangles, its links go round, it names
// a file) is an OSError naming `target`; replace: the removal rule's refusals for that
// directory (ValueError, OSError).
std::filesystem::path check_build_target(const std::filesystem::path& target, StageMode mode);

// Puts back (or keeps) an earlier tree that a build killed between its two renames set
// aside, and removes the stages of `target` that killed builds left beside it and that no
// running build holds. Call it holding the directory's DirLock.
void clear_stage_leftovers(const std::filesystem::path& target);

// The first file system mounted below the directory `dir` (empty when none).
std::filesystem::path mount_point_within(const std::filesystem::path& dir);

// The first directory at or below `dir` whose owner may not write it (a tree its owner
// made read-only, which the kit never opens up to remove); empty when there is none.
std::filesystem::path read_only_within(const std::filesystem::path& dir);

// Removes the tree at `path` (a link as a link), never entering a file system mounted
// below it, its top's entry `last` after every other; OSError naming where it stops.
void remove_tree_here(const std::filesystem::path& path, std::string_view last = {});

}  // namespace vexakit
