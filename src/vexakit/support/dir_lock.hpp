// The one lock of a directory that processes and users share: its builds, the runs into
// it and the removals of it hold it alone, the checks reading it side by side.
//
// It is a file beside the directory, ".<name>.vexakit-lock" (the name cut short, with a
// digest, where it is long), locked with flock(): shared by checks, exclusive otherwise.
// Its first line is the kit's mark; an exclusive holder that may write it adds which
// process holds it, for a reader of the file (no message reads it). The file is opened by
// descriptor in its parent, never through a link, and is written or removed only when it
// is the kit's (one name, empty or marked); it goes with its last holder, and is taken
// over by the next one where a killed holder left it, another user's too (locked through
// a descriptor opened for reading where it may not be written), except where that user
// alone could remove it (a folder with the sticky bit, as /tmp): that user could swap it
// under its holder and admit a second one, so it is refused, named with its owner and
// mode. A waiter says once whom it waits for, as the kernel knows it: the process that
// took the lock and its user, or, where that process has ended, the process holding the
// lock on (the tool it started) where this one may look into it, else the lock file's
// owner. Anything else at the name, a lock file that cannot be opened (named with its
// owner and mode) and a parent where none can be made refuse the work by name,
// before anything is touched. Whatever stops a holder or a waiter (an error, an interrupt
// at any moment, a kill), no lock file that another process holds is removed: a file is
// removed only by a process holding it exclusively.
//
// One thread holds one directory's lock once: a second take in the same thread is a
// RuntimeError (waiting would never end). A child forked while the lock is held holds
// none of it (its copy is closed at the fork), so the parent's death frees the next
// holder; a tool started with the descriptor (`fd()`, passed to run_tool) holds it on
// until the tool ends, so a killed wrapper's tool is never raced.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vexakit {

enum class LockMode { exclusive, shared };

class DirLock {
 public:
  // The lock of the directory `target` (which need not exist; its parent must), waiting
  // while another process or thread holds it in a way that excludes `mode`. `work` names
  // what takes it in messages ("build", "run", "check", "removal"); `shown` is the
  // directory as messages name it (`target` where empty). With `optional`, a lock file
  // that cannot be made for want of permission (a parent only readable) leaves the lock
  // unheld (`held()` false) instead of refusing: for readers of directories that no one
  // may change. Without `wait`, a lock another holds is left unheld too, at once: for work
  // that passes over what others use (the clearing of leftovers).
  DirLock(const std::filesystem::path& target, LockMode mode, std::string_view work,
          const std::filesystem::path& shown = {}, bool optional = false, bool wait = true);
  ~DirLock() { release(true); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  bool held() const { return fd_ >= 0; }
  LockMode mode() const { return mode_; }
  // The descriptor that holds the lock (for a tool that is to hold it too), and the
  // directory that holds the target, held open from the take on (the target is `name()`
  // in it, looked up by descriptor there).
  int fd() const { return fd_; }
  int parent_fd() const { return parent_fd_; }
  const std::filesystem::path& parent() const { return parent_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& shown() const { return shown_; }
  // Whether this thread of this process holds it (a forked child's copy is no hold).
  bool held_here() const;
  // Gives the lock up; without `remove_file` its file stays, as a killed process leaves it.
  void release(bool remove_file) noexcept;

 private:
  std::filesystem::path parent_, file_, shown_;
  std::string name_, lock_name_;
  LockMode mode_;
  int fd_ = -1;
  int parent_fd_ = -1;
  pid_t pid_ = 0;  // the process that took it (a forked child holds none of it)
  dev_t dev_ = 0, parent_dev_ = 0;
  ino_t ino_ = 0, parent_ino_ = 0;
};

// Called while a lock is waited for, now and then: it may throw to end the wait (the
// Python binding raises KeyboardInterrupt there).
void set_wait_check(std::function<void()> check);

// "user <name>" (or "user <uid>" where the name is unknown).
std::string user_named(uid_t uid);
// OSError naming the link `link` where another user made it (a link is followed only where
// the user made it), with `way_on`; nothing where it is the user's own or no link.
void refuse_another_users_link(const std::filesystem::path& link, std::string_view way_on);

// " (user <name>'s)" for what another user owns, empty for the process's own: the owner a
// message names beside what it could not remove.
std::string whose_if_other(uid_t uid);

}  // namespace vexakit
