/*
 * Writes files and directories into a tree through directory descriptors, so that a link put in
 * place of a directory below the top is refused rather than followed. A constructor fixes the top
 * directory; each path given later is checked as text, then walked from that descriptor by
 * open_below, which makes missing steps. A file's bytes go to a part in a scratch directory first
 * and are renamed into place once complete. The top, the opened steps and the scratch directory
 * live in one Open object; after close() drops it, further work throws RuntimeError.
 */
#include "vexakit/support/tree_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "vexakit/support/dir_lock.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/scratch_dir.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

namespace stage_detail {

void refuse_unopened(int dirfd, const char* name, const fs::path& shown, std::string_view when) {
  // Taken first, since the fstatat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    throw OSError(py_quote(shown.string()) + " is a symbolic link" + std::string(when) +
                  ": vexakit writes nothing through a link; move it away");
  raise_os_error(err, shown);
}

fs::path path_inside(const std::string& path, const fs::path& tree) {
  const fs::path rel = fs::path(path).lexically_normal();
  // Judged after normalising: "a/../b" passes as "b", while "a/../../b" becomes "../b" and is
  // refused, as is "a/", which ends in no name.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || !rel.has_filename() ||
      rel == ".")
    throw ValueError("a file of " + py_quote(tree.string()) + " must be a path inside it, not " +
                     py_quote(path));
  return rel;
}

void require_own_writable(int fd, const fs::path& shown) {
  const Entry e = entry_of(fd, shown);
  const std::string named = py_quote(shown.string());
  if (e.uid != ::geteuid())
    throw OSError(named + " belongs to " + user_named(e.uid) + ": vexakit writes into no "
                  "directory of another user's; use a directory of your own");
  // The mode bit is read instead of trying a write, so a process run as root is refused its own
  // read-only directory too.
  if (!(e.mode & S_IWUSR)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(e.mode & 07777));
    throw OSError("[Errno 13] Permission denied: " + named + " is read-only (mode " + mode +
                  "), as its owner made it: vexakit does not open it up; make it writable, or "
                  "use another directory");
  }
}

// The limit is tested once a call, so a walk may pass it: 15 kept and 4 new steps leave 19 open
// until the next call.
int open_below(int top, const fs::path& rel, const fs::path& shown,
               std::map<std::string, Fd>& opened, bool own) {
  // Let go before the walk: the steps it opens stay open while it goes down them.
  if (opened.size() >= kOpenBelowKept) opened.clear();
  int at = top;
  std::string key;
  for (const auto& step : rel) {
    // For "a/b" the keys are "a" and "a/b"; a later "a/c" finds "a" open and opens only its last
    // step.
    key += (key.empty() ? "" : "/") + step.string();
    auto it = opened.find(key);
    if (it == opened.end()) {
      const fs::path path = shown / key;
      if (::mkdirat(at, step.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, path);
      Fd fd = try_open_dir_at(at, step.c_str());
      if (!fd) refuse_unopened(at, step.c_str(), path, "");
      // Checked before it enters the map, because a step found there is not checked again.
      if (own) require_own_writable(fd.get(), path);
      it = opened.emplace(key, std::move(fd)).first;
    }
    at = it->second.get();
  }
  return at;
}

}  // namespace stage_detail

struct TreeWriter::Open {
  Fd top;
  std::map<std::string, Fd> below;
  // Declared after `top`, so it is destroyed first, while the descriptor it was given is still
  // open.
  std::unique_ptr<ScratchDir> scratch;
  uint64_t serial = 0;

  Open(int parent_fd, const std::string& name, const fs::path& shown, bool make) {
    if (make && ::mkdirat(parent_fd, name.c_str(), 0777) != 0 && errno != EEXIST)
      raise_os_error(errno, shown);
    top = try_open_dir_at(parent_fd, name.c_str());
    if (!top) refuse_unopened(parent_fd, name.c_str(), shown, " (made since it was looked at)");
    require_own_writable(top.get(), shown);
  }
};

TreeWriter::TreeWriter(const fs::path& dir, bool make) : shown_(dir) {
  fs::path at = without_trailing_dots(dir);
  // Open needs a name within a parent: with /data/run as working directory, ".." resolves to
  // /data, giving "data" in "/".
  if (at.filename().empty() || at.filename() == "." || at.filename() == "..") {
    std::error_code ec;
    at = fs::weakly_canonical(fs::absolute(at, ec), ec);
  }
  struct stat st {};
  // Open follows no link at the last name, so a permitted one is resolved here. A failed lstat is
  // passed over: a missing directory may still be made.
  if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    refuse_another_users_link(at, "use another directory");
    std::error_code ec;
    at = fs::canonical(at, ec);  // the user's own link, followed as the path resolves
    if (ec) raise_os_error(ec.value(), dir);
  }
  const Fd parent(::open(parent_of(at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) raise_os_error(errno, parent_of(at));
  open_ = std::make_unique<Open>(parent.get(), at.filename().string(), dir, make);
}

// Starts from the lock's own parent descriptor, not from a path, and makes nothing: the directory
// must exist. The lock is tested here only, not at each write.
TreeWriter::TreeWriter(const DirLock& held) : shown_(held.shown()) {
  if (!held.held_here() || held.mode() != LockMode::exclusive)
    throw RuntimeError("the writer of " + py_quote(shown_.string()) + " needs its lock held "
                       "whole by this thread");
  open_ = std::make_unique<Open>(held.parent_fd(), held.name(), shown_, false);
}

TreeWriter::~TreeWriter() { close(); }

void TreeWriter::close() noexcept { open_.reset(); }

void TreeWriter::make_directories(const std::string& relative) {
  if (!open_) throw RuntimeError("the writer of " + py_quote(shown_.string()) + " is closed");
  open_below(open_->top.get(), path_inside(relative, shown_), shown_, open_->below, true);
}

void TreeWriter::write(const std::string& relative, std::string_view bytes) {
  if (!open_) throw RuntimeError("the writer of " + py_quote(shown_.string()) + " is closed");
  const fs::path rel = path_inside(relative, shown_);
  const fs::path target = shown_ / rel;
  // For a bare file name the parent path is empty and this is the top itself.
  const int into = open_below(open_->top.get(), rel.parent_path(), shown_, open_->below, true);
  prepare();
  const int scratch = open_->scratch->fd();
  const std::string name = rel.filename().string();
  const std::string part = name + ".part-" + std::to_string(open_->serial++);
  Fd fd(::openat(scratch, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666));
  if (!fd) raise_os_error(errno, target);
  // On failure the part is unlinked and what stood at the target stays; directories made on the
  // way remain.
  try {
    write_all(fd.get(), bytes, target);
    // Closed before the rename, since close can report a late write error; release() keeps the
    // destructor from closing the number again.
    if (::close(fd.release()) != 0) raise_os_error(errno, target);
    // Replaces an existing file in one step, so a reader finds the old content or the whole new
    // one.
    if (::renameat(scratch, part.c_str(), into, name.c_str()) != 0) raise_os_error(errno, target);
  } catch (...) {
    ::unlinkat(scratch, part.c_str(), 0);
    throw;
  }
}

void TreeWriter::prepare() {
  if (!open_) throw RuntimeError("the writer of " + py_quote(shown_.string()) + " is closed");
  // Made once, on first need, and shared by later writes.
  if (!open_->scratch) open_->scratch = std::make_unique<ScratchDir>(open_->top.get(), shown_);
}

void TreeWriter::mark_as_kit_made() {
  if (!open_) throw RuntimeError("the writer of " + py_quote(shown_.string()) + " is closed");
  const std::string marker(kKitMarker);
  Fd fd(::openat(open_->top.get(), marker.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // A regular file already there counts as the marker, its content unread; anything else is
  // reported as EEXIST, set again because fstatat may have changed errno.
  if (!fd && errno == EEXIST) {
    struct stat st {};
    if (::fstatat(open_->top.get(), marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      return;
    errno = EEXIST;
  }
  if (!fd) raise_os_error(errno, shown_ / marker);
  write_all(fd.get(), kKitMarkerText, shown_ / marker);
}

}  // namespace vexakit
