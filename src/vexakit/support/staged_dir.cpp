#include "vexakit/support/staged_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace stage_detail {

[[noreturn]] void refuse_mount_inside(const fs::path& where, const fs::path& target,
                                      StageMode mode) {
  throw OSError(
      "a file system is mounted at " + py_quote(where.string()) + " inside " +
      py_quote(target.string()) + ": a build " +
      (mode == StageMode::replace
           ? "that replaces the directory would remove it with the earlier build"
           : "that writes into the directory as it stands cannot move it in whole") +
      "; unmount it, or build into another directory");
}

[[noreturn]] void refuse_unremovable(const fs::path& where, const fs::path& target) {
  throw OSError("[Errno 13] Permission denied: " + py_quote(where.string()) + ": a build of " +
                py_quote(target.string()) +
                " removes the earlier directories inside it, which this user may not do in " +
                py_quote(where.string()) + " (not writable, owned by another user): make it "
                "writable or move it out");
}

}  // namespace stage_detail

using namespace stage_detail;

namespace {

// Where the link `path` says it points, for messages.
std::string link_text(const fs::path& path) {
  std::error_code ec;
  const fs::path says = fs::read_symlink(path, ec);
  return ec ? std::string("?") : says.string();
}

// The directory the link `link` (or a path ending in "." or "..") names; an error naming
// `link` where it names none.
fs::path resolved(const fs::path& link, bool is_link) {
  if (is_link) refuse_another_users_link(link, "build into another path");
  std::error_code ec;
  fs::path real = fs::canonical(link, ec);
  int err = ec ? ec.value() : 0;
  if (!err && is_link && !fs::is_directory(real, ec)) err = ENOTDIR;
  if (!err) return real;
  if (!is_link) raise_os_error(err, link);
  const std::string head = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                           py_quote(link.string()) + ": it is a symbolic link to " +
                           py_quote(link_text(link));
  const std::string what = err == ENOENT  ? ", which names nothing"
                           : err == ELOOP ? ", whose links go round without end"
                           : err == ENOTDIR ? ", which is no directory"
                                            : "";
  const std::string tail = "; a build goes where a link points: point it to a directory, or "
                           "build into another path";
  if (err == ENOENT) throw FileNotFoundError(head + what + tail);
  throw OSError(head + what + tail);
}

// A stage whose own path is longer than this is handed to the build by way of its
// descriptor (see make_stage).
constexpr size_t kLongPath = PATH_MAX / 2;

// Whether the `size` bytes at `at` in `text` are a whole path, not the start of a longer
// descriptor number ("/proc/self/fd/7" in "/proc/self/fd/71").
bool whole_at(const std::string& text, size_t at, size_t size) {
  const size_t end = at + size;
  return end >= text.size() || text[end] < '0' || text[end] > '9';
}

}  // namespace

[[noreturn]] void stage_detail::refuse_protected(const fs::path& shown) {
  throw ValueError("refusing to build into " + py_quote(shown.string()) +
                   ": it is the root, the working or home directory or one of their "
                   "ancestors, which a build cannot move in whole; name a directory below it");
}

fs::path check_build_target(const fs::path& target, StageMode mode) {
  if (target.empty()) throw ValueError("the directory path is empty");
  fs::path t = without_trailing_dots(target);
  struct stat st {};
  const bool link = ::lstat(t.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const fs::path last = t.filename();
  // A link at the path stands for the directory it names, on every target; so does a
  // path whose last step is "." or "..".
  if (link || last == "." || last == "..") t = resolved(t, link);
  else if (::lstat(t.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw OSError("[Errno " + std::to_string(ENOTDIR) + "] " + std::strerror(ENOTDIR) + ": " +
                  py_quote(target.string()) + ": it is " +
                  (S_ISREG(st.st_mode) ? "a file" : "no file of data") +
                  ", not a directory; a build writes its images into a directory: move it "
                  "away, or build into another path");
  if (holds_protected_place(t)) refuse_protected(target);
  if (mode == StageMode::replace) check_kit_removal(t, RemovalScope::kit_or_empty);
  return t;
}

bool StagedDirectory::forked() const { return pid_ != ::getpid(); }

void StagedDirectory::refuse_forked() const {
  if (forked())
    throw RuntimeError("the build of " + py_quote(target_.string()) + " belongs to process " +
                       std::to_string(pid_) + ", from which this process was forked: it is "
                       "moved in or abandoned there, not in a forked child");
}

std::string StagedDirectory::user_text(std::string text) const {
  const std::string to = target_.string();
  std::vector<std::string> forms{stage_.string()};
  if (!wrap_.empty()) forms.insert(forms.end(), {(wrap_ / kTree).string(), wrap_.string()});
  if (!where_.empty() && where_ != target_) forms.push_back(where_.string());
  for (const std::string& s : forms) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      if (!whole_at(text, at, s.size())) {
        at += s.size();
        continue;
      }
      text.replace(at, s.size(), to);
      at += to.size();
    }
  }
  return text;
}

StagedDirectory::StagedDirectory(fs::path target, StageMode mode, bool mark_new)
    : target_(std::move(target)), mode_(mode), pid_(::getpid()) {
  if (const char* plan = std::getenv(std::string(kFaultVariable).c_str()); plan && *plan) {
    const std::string text(plan);
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (rest.size() > 7 && rest.substr(rest.size() - 7) == ":rename") {
      plain_rename_ = true;
      rest.resize(rest.size() - 7);
    }
    fault_ = kind == "kill" ? Fault::kill : kind == "sigkill" ? Fault::sigkill
           : kind == "fail" ? Fault::fail : Fault::none;
    if (fault_ == Fault::none || rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw ValueError(std::string(kFaultVariable) + " must be kill, sigkill or fail, a colon and "
                       "a step number (and :rename), not " + py_quote(text));
    fault_at_ = std::stoll(rest);
  }
  if (const char* flush = std::getenv(kFlushVariable)) flush_ = std::string_view(flush) != "0";
  try {
    naming_the_target([&] { open_stage(mark_new); });
  } catch (...) {
    abandon();
    throw;
  }
}

StagedDirectory::~StagedDirectory() {
  if (forked()) return;  // the parent's build: a forked child leaves it alone
  if (state_ == State::open) abandon();
  release_locks(state_ != State::killed);
}

fs::path StagedDirectory::user_path(const fs::path& path) const {
  if (stage_.empty()) return path;
  const std::string s = path.string(), base = stage_.string();
  if (s == base) return target_;
  if (s.size() > base.size() && s.compare(0, base.size(), base) == 0 && s[base.size()] == '/')
    return fs::path(target_.string() + s.substr(base.size()));
  return path;
}

void StagedDirectory::fail(int err, const fs::path& path) const {
  raise_os_error(err, user_path(path));
}

void StagedDirectory::step(const fs::path& where) {
  if (fault_ == Fault::none || ++steps_ != fault_at_) return;
  switch (fault_) {
    case Fault::sigkill:
      ::kill(::getpid(), SIGKILL);
      break;
    case Fault::kill:
      state_ = State::killed;
      release_locks(false);
      throw InjectedKill("fault injected: the build of " + py_quote(target_.string()) +
                         " stopped at step " + std::to_string(steps_) + " (" +
                         py_quote(user_path(where).string()) + ") as a kill would stop it");
    case Fault::fail:
      fail(EIO, where);
    case Fault::none:
      break;
  }
}

void StagedDirectory::release_locks(bool remove_lock_file) noexcept {
  close_lock_fd(wrap_fd_);
  wrap_fd_ = -1;
  for (int* fd : {&tree_fd_, &parent_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (lock_) lock_->release(remove_lock_file);
}

void StagedDirectory::open_stage(bool mark_new) {
  // Refused before anything is written: the same rule for every form of build.
  target_ = check_build_target(target_, mode_);
  parent_ = parent_of(target_);
  make_missing(parent_);
  // The parent as the path resolves (through links), held for the whole build: what the
  // build looks at and moves is in this directory.
  parent_fd_ = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd_ < 0) raise_os_error(errno, parent_);
  if (::faccessat(AT_FDCWD, parent_.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    raise_os_error(errno, parent_);  // a build writes beside its directory
  // What is looked up by path from here on (the lock, the leftovers, the removal rule, the
  // stage) is looked up in that very directory, by the path it has without links: a link
  // among the parents re-pointed while the build runs takes none of it elsewhere.
  parent_ = path_of_held(parent_fd_, parent_);
  where_ = parent_ / target_.filename();
  lock_ = std::make_unique<DirLock>(where_, LockMode::exclusive, "build", target_);
  clear_stage_leftovers(where_);
  if (mode_ == StageMode::replace) check_kit_removal(where_, RemovalScope::kit_or_empty);
  check_target();
  make_stage();
  if (mode_ == StageMode::replace) {
    mark_as_kit_made(stage_);
  } else {
    bool fresh = true;
    if (target_existed_) {
      Fd from(open_target(parent_fd_, "as the build began"));
      const Entry self = entry_of(from.get(), target_);
      for (const auto& n : names_in(from.get(), target_))
        if (!is_marked_stage(from.get(), n, self)) fresh = false;
      if (!fresh) mirror(from.get(), tree_fd_, {});
    }
    if (fresh && mark_new) mark_as_kit_made(stage_);  // a directory the build makes (or finds empty) is the kit's
  }
  step(stage_);
}

void StagedDirectory::make_missing(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, p);
      break;
    }
    if (errno != ENOENT) raise_os_error(errno, p);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0)
      made_.push_back(*it);
    else if (errno != EEXIST)
      raise_os_error(errno, *it);
  }
}

void StagedDirectory::check_target() {
  const int parent = parent_fd_;
  const std::string name = target_.filename().string();
  const Entry e = entry_at(parent, name.c_str(), target_);
  target_existed_ = e.exists;
  if (!e.exists) return;
  if (S_ISLNK(e.mode)) check_unchanged(e, "as the build began");  // (a directory a moment ago)
  if (!S_ISDIR(e.mode)) raise_os_error(EEXIST, target_);
  if (e.crosses(entry_of(parent, parent_)))
    throw OSError(py_quote(target_.string()) + " is a mount point (a file system is mounted "
                  "there), which a build cannot move in whole: build into a directory inside "
                  "it, such as " + py_quote((target_ / "images").string()) +
                  ", or mount the file system one level up");
  if (holds_protected_place(target_)) refuse_protected(target_);
  if (::faccessat(parent, name.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    raise_os_error(errno, target_);
  if (mode_ == StageMode::replace) {
    // The earlier tree goes after the exchange: everything in it must be the process's to
    // remove, and no file system mounted in it.
    Fd dir = open_dir_at(parent, name.c_str(), target_);
    bool mount = false;
    const fs::path found = obstacle_within(dir.get(), target_, e, true, mount);
    if (!found.empty()) {
      if (mount) refuse_mount_inside(found, target_, mode_);
      refuse_unremovable(found, target_);
    }
  }
  target_id_ = e;
}

void StagedDirectory::make_stage() {
  static std::atomic<uint64_t> serial{0};
  const std::string name = target_.filename().string();
  const std::string stem = stage_stem(parent_, name);
  std::string wrap_name;
  for (int attempt = 0;; ++attempt) {
    wrap_name = stem + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    if (::mkdirat(parent_fd_, wrap_name.c_str(), 0777) == 0) {
      wrap_ = parent_ / wrap_name;
      break;
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 100)
      raise_os_error(err, err == EACCES || err == EPERM || err == EROFS ? parent_ : target_);
  }
  wrap_fd_ = open_lock_fd([&] { return try_open_dir_at(parent_fd_, wrap_name.c_str()).release(); });
  if (wrap_fd_ < 0) raise_os_error(errno, target_);
  // Locked before it is marked: no build takes a stage for a dead one's while it is made.
  if (::flock(wrap_fd_, LOCK_EX | LOCK_NB) != 0)
    throw OSError("cannot lock the stage of a build of " + py_quote(target_.string()) + " (" +
                  std::strerror(errno) + "): the file system takes no locks (flock)");
  {
    const std::string mark = stage_text(name);
    Fd fd(::openat(wrap_fd_, std::string(kStageMark).c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) raise_os_error(errno, target_);
    write_all(fd.get(), mark, target_);
  }
  if (::mkdirat(wrap_fd_, kTree, 0777) != 0) raise_os_error(errno, target_);
  tree_fd_ = open_dir_at(wrap_fd_, kTree, target_).release();
  stage_ = wrap_ / kTree;
  // The stage's path is longer than the target's by the stage's name. Where that would
  // take from what a long target's path leaves below it, the build is handed the tree by
  // way of the descriptor held for it, a path shorter than any such target's.
  const std::string via = "/proc/self/fd/" + std::to_string(tree_fd_);
  std::error_code ec;
  const fs::path whole = fs::absolute(stage_, ec);
  if ((ec || whole.string().size() > kLongPath) && ::access(via.c_str(), X_OK) == 0)
    stage_ = via;
  if (target_existed_) take_identity(tree_fd_, target_id_, true);
  tree_id_ = entry_of(tree_fd_, target_);
}

void StagedDirectory::discard(const fs::path& relative) {
  refuse_forked();
  if (state_ != State::open)
    throw RuntimeError("the build of " + py_quote(target_.string()) + " is no longer open");
  const fs::path key = relative.lexically_normal();
  if (key.empty() || key.is_absolute() || *key.begin() == "..")
    throw ValueError("discard takes a path inside the build, not " + py_quote(relative.string()));
  std::error_code ec;
  fs::remove_all(stage_ / key, ec);  // links are removed as links
  if (ec) raise_os_error(ec.value(), target_ / key);
  discarded_.insert(key);
}

void StagedDirectory::remove_stage(bool warn) noexcept {
  if (wrap_.empty()) return;
  try {
    if (parent_fd_ < 0) raise_os_error(EBADF, wrap_);
    remove_at(parent_fd_, wrap_.filename().string(), wrap_, entry_of(parent_fd_, parent_),
              kStageMark);
    wrap_.clear();
  } catch (const std::exception& e) {
    if (!warn) return;
    try {
      log::warning("cannot remove {}, the stage of a build of {}: {}; remove it by hand",
                   py_quote(wrap_.string()), py_quote(target_.string()), e.what());
    } catch (...) {
    }
  }
}

void StagedDirectory::abandon() noexcept {
  if (state_ != State::open || forked()) return;
  state_ = State::abandoned;
  if (!put_back_set_aside()) {
    release_locks(true);
    return;  // the stage holds the directory still, and stays
  }
  remove_stage(true);
  release_locks(true);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());  // when empty
}

}  // namespace vexakit
