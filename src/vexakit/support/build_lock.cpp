#include "vexakit/support/build_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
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

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

std::map<HeldKey, std::thread::id>& held_locks() {
  static std::map<HeldKey, std::thread::id> held;
  return held;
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

}  // namespace

void set_wait_check(std::function<void()> check) { wait_check() = std::move(check); }

BuildLock::BuildLock(const fs::path& target) {
  const fs::path t = without_trailing_dots(target);
  const std::string name = t.filename().string();
  parent_ = parent_of(t);
  file_ = parent_ / ("." + fitted(name, name_room(parent_) - 1 - kLockTag.size()) +
                     std::string(kLockTag));
  struct stat pst {};
  if (::stat(parent_.c_str(), &pst) != 0) raise_os_error(errno, parent_);
  const HeldKey key{pst.st_dev, pst.st_ino, file_.filename().string()};
  {
    std::lock_guard<std::mutex> guard(held_mutex());
    const auto it = held_locks().find(key);
    if (it != held_locks().end() && it->second == std::this_thread::get_id())
      throw RuntimeError("a build of " + py_quote(t.string()) + " is open already in this "
                         "thread: a directory is built once at a time, so end (or abandon) "
                         "that build before another of the same directory");
  }
  bool told = false;
  for (;;) {
    bool writable = true;
    Fd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd && errno == EACCES) {
      fd = Fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      writable = false;
      if (!fd && errno == ENOENT) errno = EACCES;  // no file, and none may be made: the parent
    }
    if (!fd) {
      const int err = errno;
      if (err == ELOOP)
        throw OSError(py_quote(file_.string()) + " is a symbolic link where vexakit keeps the "
                      "lock of the builds of " + py_quote(t.string()) + ": move it away");
      raise_os_error(err, err == EACCES || err == EPERM || err == EROFS ? parent_ : file_);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise_os_error(errno, file_);
    if (!S_ISREG(st.st_mode))
      throw OSError(py_quote(file_.string()) + " is no file of vexakit's: it stands where "
                    "vexakit keeps the lock of the builds of " + py_quote(t.string()) +
                    "; move it away");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        throw OSError("cannot lock " + py_quote(file_.string()) + " (" + std::strerror(errno) +
                      "): builds of " + py_quote(t.string()) + " are kept one at a time by "
                      "that lock (flock), which this file system does not take; build into a "
                      "directory on another file system");
      if (!told) {
        const std::string who = holder_of(small_file_of(fd.get()));
        log::warning("{} is being built by {}: this build of it waits until that one ends",
                     py_quote(t.string()), who.empty() ? std::string("another build") : who);
        told = true;
      }
      for (int ms = 2;; ms = std::min(ms * 2, 100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (wait_check()) wait_check()();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) raise_os_error(errno, file_);
      }
    }
    // The file is still the lock's: a build that ended removed the one it held.
    struct stat now {};
    if (::lstat(file_.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    const std::string text = small_file_of(fd.get());
    if (!text.empty() && text.rfind(kLockText, 0) != 0)
      throw OSError(py_quote(file_.string()) + " holds something else than vexakit's lock of "
                    "the builds of " + py_quote(t.string()) + ", whose name it has: move it "
                    "away");
    if (!writable) {
      // Another user's lock file, left by a build that ended: this build makes its own.
      if (::unlink(file_.c_str()) != 0) raise_os_error(errno, parent_);
      continue;
    }
    const std::string mine = std::string(kLockText) + "process " + std::to_string(::getpid()) +
                             " on " + host_name() + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), mine.data(), mine.size(), 0) != static_cast<ssize_t>(mine.size()))
      raise_os_error(errno, file_);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    parent_dev_ = pst.st_dev;
    parent_ino_ = pst.st_ino;
    {
      std::lock_guard<std::mutex> guard(held_mutex());
      held_locks()[key] = std::this_thread::get_id();
    }
    fd_ = fd.release();
    return;
  }
}

void BuildLock::release(bool remove_file) noexcept {
  if (fd_ < 0) return;
  if (remove_file) {
    struct stat now {};
    if (::lstat(file_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_)
      ::unlink(file_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
  std::lock_guard<std::mutex> guard(held_mutex());
  held_locks().erase(HeldKey{parent_dev_, parent_ino_, file_.filename().string()});
}

}  // namespace vexakit
