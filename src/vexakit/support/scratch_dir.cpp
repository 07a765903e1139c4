#include "vexakit/support/scratch_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir_p.hpp"
#include "vexakit/support/dir_lock.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

namespace {

constexpr std::string_view kScratchTag = ".vexakit-scratch-";

// The scratch directory `name` in `dirfd` opened, when it is one of the kit's: named so, a
// directory on the file system of `dir`, holding the kit's marker or nothing at all (a
// process stopped between making it and marking it, or after clearing it).
Fd open_scratch(int dirfd, const std::string& name, const Entry& dir) {
  if (name.compare(0, kScratchTag.size(), kScratchTag) != 0) return {};
  const Entry e = entry_at(dirfd, name.c_str(), name);
  if (!e.is_dir() || e.crosses(dir)) return {};
  Fd fd = try_open_dir_at(dirfd, name.c_str());
  if (!fd) return {};
  const std::string marker(kKitMarker);
  struct stat st {};
  if (::fstatat(fd.get(), marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return fd;
  std::vector<std::string> names;
  if (list_names(fd.get(), names) != 0 || !names.empty()) return {};
  return fd;
}

}  // namespace

ScratchDir::ScratchDir(const fs::path& dir) : dir_(dir) {
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) raise_os_error(errno, dir_);
  make();
}

ScratchDir::ScratchDir(int dirfd, const fs::path& dir) : dir_(dir) {
  dir_fd_ = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dir_fd_ < 0) raise_os_error(errno, dir_);
  make();
}

void ScratchDir::make() {
  try {
    clear_scratch_leftovers(dir_fd_, dir_);
  } catch (...) {
    ::close(dir_fd_);
    dir_fd_ = -1;
    throw;
  }
  static std::atomic<uint64_t> serial{0};
  for (int attempt = 0;; ++attempt) {
    const std::string name = std::string(kScratchTag) + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1));
    const auto fail = [&](int err) {
      ::close(dir_fd_);
      dir_fd_ = -1;
      raise_os_error(err, dir_);
    };
    if (::mkdirat(dir_fd_, name.c_str(), 0777) != 0) {
      if (errno != EEXIST || attempt >= 100) fail(errno);
      continue;
    }
    const int fd = open_lock_fd([&] { return try_open_dir_at(dir_fd_, name.c_str()).release(); });
    if (fd < 0) {
      if (errno == ENOENT && attempt < 100) continue;
      fail(errno);
    }
    // Locked before it is marked: another process clearing leftovers meanwhile takes an
    // empty one for a stopped process's only while it holds the lock, and then removes it:
    // this process makes another. A file system without locks leaves it unlocked (its
    // marker still says it is the kit's; none is cleared there).
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    Fd marker;
    if (taken)
      marker = Fd(::openat(fd, std::string(kKitMarker).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!marker) {
      const int err = taken ? errno : ENOENT;
      close_lock_fd(fd);
      if (err == ENOENT && attempt < 100) continue;  // removed as a leftover meanwhile
      fail(err);
    }
    fd_ = fd;
    path_ = dir_ / name;
    try {
      write_all(marker.get(), kKitMarkerText, dir_);
    } catch (...) {
      remove();
      throw;
    }
    return;
  }
}

ScratchDir::~ScratchDir() { remove(); }

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  try {
    remove_at(dir_fd_, path_.filename().string(), path_, entry_of(dir_fd_, dir_), kKitMarker);
  } catch (const std::exception& e) {
    try {
      log::warning("cannot remove {}, the scratch directory of this process: {}; remove it "
                   "by hand", py_quote(path_.string()), e.what());
    } catch (...) {
    }
  }
  close_lock_fd(fd_);
  fd_ = -1;
  ::close(dir_fd_);
  dir_fd_ = -1;
  path_.clear();
}

void clear_scratch_leftovers(const fs::path& dir) {
  Fd pfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return;  // no directory: nothing was left there
  clear_scratch_leftovers(pfd.get(), dir);
}

void clear_scratch_leftovers(int dirfd, const fs::path& dir) {
  const Entry de = entry_of(dirfd, dir);
  std::vector<std::string> names;
  if (list_names(dirfd, names) != 0) return;
  for (const auto& n : names) {
    Fd fd = open_scratch(dirfd, n, de);
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running process's
    const fs::path path = dir / n;
    try {
      remove_at(dirfd, n, path, de, kKitMarker);
      log::warning("removed {}, the scratch files of a check or run of {} that stopped before "
                   "it ended", py_quote(path.string()), py_quote(dir.string()));
    } catch (const std::exception& e) {
      log::warning("cannot remove {}, which a stopped check or run of {} left{}: {}; its "
                   "owner removes it by hand", py_quote(path.string()), py_quote(dir.string()),
                   whose_if_other(entry_of(fd.get(), path).uid), e.what());
    }
  }
}

bool is_scratch_dir(int dirfd, const std::string& name) {
  return static_cast<bool>(open_scratch(dirfd, name, entry_of(dirfd, ".")));
}

}  // namespace vexakit
