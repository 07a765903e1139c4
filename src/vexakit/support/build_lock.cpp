#include "vexakit/support/build_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

namespace {

std::function<void()>& wait_check() {
  static std::function<void()> check;
  return check;
}

struct HeldKey {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator<(const HeldKey& o) const {
    return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name);
  }
};

// Which thread holds the lock of a directory's builds (the lock file's directory and
// name), and the descriptors that hold flock()s of builds: the process's copies. One
// mutex guards both, and fork() waits for it (see forked_child).
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

std::map<HeldKey, std::thread::id>& held_locks() {
  static std::map<HeldKey, std::thread::id> held;
  return held;
}

std::set<int>& lock_fds() {
  static std::set<int> fds;
  return fds;
}

// A child forked while a build runs (a pool's worker, a script's os.fork) gets copies of
// the descriptors that hold its locks, and a flock() holds while any copy is open: the
// child would keep its parent's build locked after that build ended, keep the next build
// waiting after the parent died, and wait for itself in its own build. It closes its
// copies at once (closing a copy never unlocks the parent's), and holds no build.
void fork_prepare() { held_mutex().lock(); }
void fork_parent() { held_mutex().unlock(); }
void forked_child() {
  for (const int fd : lock_fds()) ::close(fd);
  lock_fds().clear();
  held_locks().clear();
  held_mutex().unlock();
}

void watch_forks() {
  static const bool watched = ::pthread_atfork(fork_prepare, fork_parent, forked_child) == 0;
  (void)watched;
}

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "this machine";
  return host;
}

// "process <pid> on <host>" as a lock file says it, or empty.
std::string holder_of(const std::string& text) {
  if (text.rfind(kLockText, 0) != 0) return {};
  std::string rest = text.substr(kLockText.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0')) rest.pop_back();
  return rest;
}

// Whether `name` in `dirfd` is still the file `st` describes.
bool still_there(int dirfd, const char* name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

}  // namespace

namespace stage_detail {

int open_lock_fd(const std::function<int()>& open) {
  watch_forks();
  std::lock_guard<std::mutex> guard(held_mutex());  // no fork between the open and the note
  const int fd = open();
  if (fd >= 0) lock_fds().insert(fd);
  return fd;
}

void close_lock_fd(int fd) noexcept {
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(held_mutex());  // no fork between the note and the close
  lock_fds().erase(fd);
  ::close(fd);
}

}  // namespace stage_detail

void set_wait_check(std::function<void()> check) { wait_check() = std::move(check); }

BuildLock::BuildLock(const fs::path& target, const fs::path& shown) : pid_(::getpid()) {
  const fs::path t = without_trailing_dots(target);
  const std::string named = py_quote((shown.empty() ? t : shown).string());
  const std::string name = t.filename().string();
  parent_ = parent_of(t);
  // The lock file is opened in its directory's descriptor (opened through any link, as the
  // path resolves), so that its path may be as long as the target's.
  Fd parent(::open(parent_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) raise_os_error(errno, parent_);
  const std::string lock_name =
      "." + fitted(name, name_room(parent_) - 1 - kLockTag.size()) + std::string(kLockTag);
  file_ = parent_ / lock_name;
  const char* n = lock_name.c_str();
  const int dir = parent.get();
  struct stat pst {};
  if (::fstat(dir, &pst) != 0) raise_os_error(errno, parent_);
  const HeldKey key{pst.st_dev, pst.st_ino, lock_name};
  {
    std::lock_guard<std::mutex> guard(held_mutex());
    const auto it = held_locks().find(key);
    if (it != held_locks().end() && it->second == std::this_thread::get_id())
      throw RuntimeError("a build of " + named + " is open already in this "
                         "thread: a directory is built once at a time, so end (or abandon) "
                         "that build before another of the same directory");
  }
  bool told = false;
  for (;;) {
    bool writable = true, made = true, removable = false;
    const auto open_at = [&](int flags) {
      return open_lock_fd([&] { return ::openat(dir, n, flags, 0666); });
    };
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open_at(O_RDWR | O_CREAT | O_EXCL | kFlags);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = open_at(O_RDWR | kFlags);
      if (fd < 0 && errno == ENOENT) continue;  // its build ended meanwhile
    }
    if (fd < 0 && errno == EACCES) {
      made = false;
      fd = open_at(O_RDONLY | kFlags);
      writable = false;
      if (fd < 0 && errno == ENOENT) errno = EACCES;  // no file, and none may be made: the parent
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP)
        throw OSError(py_quote(file_.string()) + " is a symbolic link where vexakit keeps the "
                      "lock of the builds of " + named + ": move it away");
      raise_os_error(err, err == EACCES || err == EPERM || err == EROFS ? parent_ : file_);
    }
    struct stat st {};
    try {
      if (::fstat(fd, &st) != 0) raise_os_error(errno, file_);
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1)  // a hard link names a file of the user's
        throw OSError(py_quote(file_.string()) + " is no file of vexakit's" +
                      (S_ISREG(st.st_mode) ? " (a hard link: the file has another name too)"
                                           : "") +
                      ": it stands where vexakit keeps the lock of the builds of " + named +
                      "; move it away");
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
          removable = made;  // a lock no build can take: the file this build made goes
          throw OSError("cannot lock " + py_quote(file_.string()) + " (" + std::strerror(errno) +
                        "): builds of " + named + " are kept one at a time by "
                        "that lock (flock), which this file system does not take; build into "
                        "a directory on another file system");
        }
        if (!told) {
          const std::string who = holder_of(small_file_of(fd));
          log::warning("{} is being built by {}: this build of it waits until that one ends",
                       named, who.empty() ? std::string("another build") : who);
          told = true;
        }
        for (int ms = 2;; ms = std::min(ms * 2, 100)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          if (wait_check()) wait_check()();
          if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
          if (errno != EWOULDBLOCK && errno != EINTR) raise_os_error(errno, file_);
        }
      }
      removable = true;  // held: no other build has it
      // The file is still the lock's: a build that ended removed the one it held.
      if (!still_there(dir, n, st)) {
        close_lock_fd(fd);
        continue;
      }
      const std::string text = small_file_of(fd);
      if (!text.empty() && text.rfind(kLockText, 0) != 0) {
        removable = false;  // the user's file: it stays
        throw OSError(py_quote(file_.string()) + " holds something else than vexakit's lock "
                      "of the builds of " + named + ", whose name it has: move "
                      "it away");
      }
      if (!writable) {
        // Another user's lock file, left by a build that ended: this build makes its own.
        if (::unlinkat(dir, n, 0) != 0) raise_os_error(errno, parent_);
        close_lock_fd(fd);
        continue;
      }
      const std::string mine = std::string(kLockText) + "process " +
                               std::to_string(::getpid()) + " on " + host_name() + "\n";
      if (::ftruncate(fd, 0) != 0) raise_os_error(errno, file_);
      const ssize_t wrote = ::pwrite(fd, mine.data(), mine.size(), 0);
      if (wrote != static_cast<ssize_t>(mine.size())) {
        // The text only names the holder to a build that waits: where the file system has
        // no room for it (a full disk, which removing a directory may be meant to free),
        // an empty lock file holds the lock as well.
        const int err = wrote < 0 ? errno : ENOSPC;
        if (err != ENOSPC && err != EDQUOT && err != EFBIG) raise_os_error(err, file_);
        (void)::ftruncate(fd, 0);
      }
    } catch (...) {
      // A build refused here leaves no lock file: one it made, or one it held.
      if (removable && still_there(dir, n, st)) ::unlinkat(dir, n, 0);
      close_lock_fd(fd);
      throw;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    parent_dev_ = pst.st_dev;
    parent_ino_ = pst.st_ino;
    {
      std::lock_guard<std::mutex> guard(held_mutex());
      held_locks()[key] = std::this_thread::get_id();
    }
    fd_ = fd;
    parent_fd_ = parent.release();
    return;
  }
}

void BuildLock::release(bool remove_file) noexcept {
  if (fd_ < 0) return;
  if (::getpid() != pid_) {
    // A forked child's copy: it closed the lock's descriptor when it was forked, and the
    // lock and its file are its parent's.
    fd_ = -1;
    return;
  }
  if (remove_file) {
    struct stat now {};
    const std::string name = file_.filename().string();
    if (::fstatat(parent_fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == dev_ && now.st_ino == ino_)
      ::unlinkat(parent_fd_, name.c_str(), 0);
  }
  close_lock_fd(fd_);
  fd_ = -1;
  ::close(parent_fd_);
  parent_fd_ = -1;
  std::lock_guard<std::mutex> guard(held_mutex());
  held_locks().erase(HeldKey{parent_dev_, parent_ino_, file_.filename().string()});
}

}  // namespace vexakit
