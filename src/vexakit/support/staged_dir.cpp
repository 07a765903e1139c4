#include "vexakit/support/staged_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace {

constexpr std::string_view kStageTag = ".vexakit-stage-";
constexpr std::string_view kStageMark = ".vexakit-stage";
constexpr std::string_view kStageText = "vexakit build stage of\n";
constexpr std::string_view kLockTag = ".vexakit-lock";
constexpr std::string_view kLockText = "vexakit build lock\n";
constexpr std::string_view kKeptTag = ".vexakit-earlier-";
constexpr const char* kTree = "tree";
constexpr const char* kEarlier = "earlier";
constexpr const char* kDiscard = "discard";
constexpr std::string_view kFaultVariable = "VEXAKIT_STAGE_FAULT";
constexpr const char* kFlushVariable = "VEXAKIT_STAGE_FLUSH";

std::function<void()>& wait_check() {
  static std::function<void()> check;
  return check;
}

// What an injected kill throws: it passes every handler that would clean up.
class InjectedKill : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// `path` without trailing separators or "." components at its end ("images/" and
// "images/." are "images"), so that its name and parent are the directory's own.
fs::path without_trailing_dots(fs::path path) {
  while (path.has_parent_path() && (path.filename().empty() || path.filename() == ".")) {
    const fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  return path;
}

fs::path parent_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

using stage_detail::Entry;

Entry entry_at(int dirfd, const char* name, const fs::path& shown, int flags = 0) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | flags,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_GID | STATX_MNT_ID,
              &sx) != 0) {
    if (errno == ENOENT) return {};
    raise_os_error(errno, shown);
  }
  Entry e;
  e.exists = true;
  e.mode = sx.stx_mode;
  e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  e.ino = sx.stx_ino;
  e.uid = sx.stx_uid;
  e.gid = sx.stx_gid;
  e.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  e.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                 (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return e;
}

Entry entry_of(int fd, const fs::path& shown) { return entry_at(fd, "", shown, AT_EMPTY_PATH); }

// The directory `name` in `dirfd` opened, never through a link: an empty Fd (errno says
// why) from try_open_dir_at, OSError naming `shown` from open_dir_at.
Fd try_open_dir_at(int dirfd, const char* name) {
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd open_dir_at(int dirfd, const char* name, const fs::path& shown) {
  Fd fd = try_open_dir_at(dirfd, name);
  if (!fd) raise_os_error(errno, shown);
  return fd;
}

Fd open_dir(const fs::path& path, const fs::path& shown) {
  return open_dir_at(AT_FDCWD, path.c_str(), shown);
}

std::vector<std::string> names_in(int fd, const fs::path& shown) {
  const int copy = ::dup(fd);
  if (copy < 0) raise_os_error(errno, shown);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    raise_os_error(err, shown);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  if (err) raise_os_error(err, shown);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_link_at(int dirfd, const char* name, const fs::path& shown) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, text.data(), text.size());
    if (n < 0) raise_os_error(errno, shown);
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The start of the small file open at `fd`, or of the one at `name` in `dirfd` (never
// through a link); empty when there is none or it is no regular file.
std::string small_file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::string small_file_at(int dirfd, const char* name) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  return fd ? small_file_of(fd.get()) : std::string();
}

bool renamed_no_replace(int from, const char* a, int to, const char* b) {
  if (::renameat2(from, a, to, b, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  struct stat st {};
  if (::fstatat(to, b, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from, a, to, b) == 0;
}

// The bytes of the file `in` written to `out`. The buffer is on the heap: the mirror that
// calls this recurses once a directory level, and a frame of its own there would take a
// deep tree's stack.
void copy_bytes(int in, int out, const fs::path& shown) {
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_os_error(errno, shown);
    if (n == 0) return;
    write_all(out, {buffer.data(), static_cast<size_t>(n)}, shown);
  }
}

void sync_fd(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) raise_os_error(errno, shown);
}

size_t name_room(const fs::path& dir) {
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// `name` made to fit `room` bytes: where it is longer, its start (whole UTF-8 characters)
// and a digest of the whole name, so that two long names stay apart.
std::string fitted(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
  size_t keep = room > 9 ? room - 9 : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + "~" + std::string(digest, 8);
}

std::string stage_text(const std::string& target_name) {
  return std::string(kStageText) + target_name + "\n";
}

// A directory `name` in `dirfd` named like a stage, on the same file system as `dir`,
// opened, with its mark (empty where it has none); nothing judges it the kit's by its name
// alone. is_marked_stage: whether it is a stage of the kit's (of any directory's build).
Fd open_marked_stage(int dirfd, const std::string& name, const Entry& dir, std::string& mark) {
  if (name.size() < 2 || name[0] != '.' || name.find(kStageTag) == std::string::npos) return {};
  const Entry e = entry_at(dirfd, name.c_str(), name);
  if (!e.is_dir() || e.crosses(dir)) return {};
  Fd fd = try_open_dir_at(dirfd, name.c_str());
  if (fd) mark = small_file_at(fd.get(), std::string(kStageMark).c_str());
  return fd;
}

bool is_marked_stage(int dirfd, const std::string& name, const Entry& dir) {
  std::string mark;
  return open_marked_stage(dirfd, name, dir, mark) && mark.rfind(kStageText, 0) == 0;
}

// Gives the owner write and search permission on the directory `fd` where the process
// may (a read-only directory of the user's own, being taken apart); whether it did.
bool open_up(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
  return ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// The same for the directory `name` in `dirfd`, never through a link.
bool open_up_at(int dirfd, const char* name) {
  Fd fd(::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  return ::chmod(proc.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Whether `name` in `dirfd` is gone (removed, or absent already), making `dirfd`
// writable once where the process may; errno says why not.
bool unlinked(int dirfd, const char* name, int flags) {
  if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
  return (errno == EACCES || errno == EPERM) && open_up(dirfd) &&
         (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT);
}

[[noreturn]] void mounted_inside(const fs::path& where) {
  throw OSError("a file system is mounted at " + py_quote(where.string()) +
                ", which is left mounted there");
}

// Removes `name` in `dirfd` with everything below it: links as links, never entering a
// file system mounted below `root` (OSError naming it, which is left where it is).
void remove_at(int dirfd, const std::string& name, const fs::path& shown, const Entry& root) {
  const Entry e = entry_at(dirfd, name.c_str(), shown);
  if (!e.exists) return;
  const auto unlink = [&](int flags) {
    if (!unlinked(dirfd, name.c_str(), flags)) raise_os_error(errno, shown);
  };
  if (e.crosses(root)) mounted_inside(shown);
  if (!S_ISDIR(e.mode)) return unlink(0);
  Fd fd = try_open_dir_at(dirfd, name.c_str());
  if (!fd && errno == EACCES && open_up_at(dirfd, name.c_str()))
    fd = try_open_dir_at(dirfd, name.c_str());
  if (!fd) {
    if (errno == ENOENT) return;
    raise_os_error(errno, shown);
  }
  std::vector<std::string> names;
  try {
    names = names_in(fd.get(), shown);
  } catch (const OSError&) {
    if (!open_up(fd.get())) throw;
    names = names_in(fd.get(), shown);
  }
  for (const auto& n : names) remove_at(fd.get(), n, shown / n, root);
  unlink(AT_REMOVEDIR);
}

// The first place at or below the directory `fd` that a build may not take apart: a
// mount point, or (with `writable`) a directory the process may neither write nor make
// writable. Empty when there is none; `mount` says which.
fs::path obstacle_within(int fd, const fs::path& shown, const Entry& root, bool writable,
                         bool& mount) {
  for (const auto& n : names_in(fd, shown)) {
    const Entry e = entry_at(fd, n.c_str(), shown / n);
    if (!S_ISDIR(e.mode) && !e.mount_root) continue;
    if (e.crosses(root)) {
      mount = true;
      return shown / n;
    }
    if (writable && e.uid != ::geteuid() &&
        ::faccessat(fd, n.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      mount = false;
      return shown / n;
    }
    Fd sub = try_open_dir_at(fd, n.c_str());
    if (!sub) continue;  // unreadable: its removal says why, if it comes to that
    fs::path found = obstacle_within(sub.get(), shown / n, root, writable, mount);
    if (!found.empty()) return found;
  }
  return {};
}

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

// Gives the directory `fd` the owner, group and mode of `like` (the owner where the
// process may set it, else the group where it may); `writing` keeps the owner's write
// and search permission while the build writes into it.
void take_identity(int fd, const Entry& like, bool writing) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return;
  if (now.st_uid != like.uid || now.st_gid != like.gid) {
    if (::fchown(fd, like.uid, like.gid) != 0 && now.st_gid != like.gid)
      (void)::fchown(fd, static_cast<uid_t>(-1), like.gid);
  }
  mode_t mode = like.mode & 07777;
  if (writing) mode |= S_IRWXU;
  (void)::fchmod(fd, mode);
}

// Flushes the data of every file below `fd` to the disk: first starts the writing of
// each, then (`wait`) waits for each (the way package managers flush many files at once).
void flush_files(int fd, const fs::path& shown, bool wait) {
  for (const auto& n : names_in(fd, shown)) {
    const Entry e = entry_at(fd, n.c_str(), shown / n);
    if (S_ISDIR(e.mode)) {
      Fd sub = open_dir_at(fd, n.c_str(), shown / n);
      flush_files(sub.get(), shown / n, wait);
    } else if (S_ISREG(e.mode)) {
      Fd file(::openat(fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!file) {
        if (errno == EACCES || errno == EPERM || errno == ENOENT) continue;  // not the build's
        raise_os_error(errno, shown / n);
      }
      if (!wait) {
        (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      } else if (::fdatasync(file.get()) != 0 && errno != EINVAL) {
        raise_os_error(errno, shown / n);
      }
    }
  }
}

// Flushes the entries of the directory `fd` and of every directory below it.
void flush_directories(int fd, const fs::path& shown) {
  for (const auto& n : names_in(fd, shown)) {
    if (!S_ISDIR(entry_at(fd, n.c_str(), shown / n).mode)) continue;
    Fd sub = open_dir_at(fd, n.c_str(), shown / n);
    flush_directories(sub.get(), shown / n);
  }
  sync_fd(fd, shown);
}

// A name beside `target` under which an earlier tree is kept for the user.
std::string kept_name(const fs::path& parent, const std::string& name, int k) {
  return fitted(name, name_room(parent) - kKeptTag.size() - 20) + std::string(kKeptTag) +
         std::to_string(k);
}

// Moves `name` of `from` beside the target under a free kept name; that path, or empty.
fs::path keep_beside(int from, const char* name, int parent_fd, const fs::path& parent,
                     const std::string& target_name) {
  for (int k = 1; k < 1000; ++k) {
    const std::string kept = kept_name(parent, target_name, k);
    if (renamed_no_replace(from, name, parent_fd, kept.c_str())) return parent / kept;
    if (errno != EEXIST && errno != ENOTEMPTY) return {};
  }
  return {};
}

// Where an earlier tree that a build set aside ("earlier" in its stage `stage_fd`) goes:
// back in its place, `name` in `parent_fd`, where nothing stands there now, else beside
// it under a free name. `at` is where it is then (empty where it could go neither way and
// stays in the stage); `back` whether that is its own place.
struct PutBack {
  fs::path at;
  bool back = false;
};
PutBack put_back_earlier(int stage_fd, int parent_fd, const fs::path& parent,
                         const std::string& name) {
  if (renamed_no_replace(stage_fd, kEarlier, parent_fd, name.c_str())) return {parent / name, true};
  return {keep_beside(stage_fd, kEarlier, parent_fd, parent, name), false};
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

// Puts `name` of `from` in the place of `name` of `into`, which held the file `expected`
// when last looked at. Where the user has put a newer file there since, that one stays.
// What goes is left at `name` in `from`.
void put_over(int from, int into, const std::string& name, ino_t expected,
              const fs::path& shown) {
  const char* n = name.c_str();
  Entry candidate = entry_at(from, n, shown);
  for (int round = 0; round < 10; ++round) {
    if (::renameat2(from, n, into, n, RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) raise_os_error(errno, shown);
      if (::renameat(from, n, into, n) != 0) raise_os_error(errno, shown);
      return;  // no exchange here: moved over whatever is there
    }
    const Entry out = entry_at(from, n, shown);
    if (out.ino == expected) return;  // what was looked at goes
    // A newer one had come there meanwhile: it goes back, and the candidate comes out,
    // unless the user put a newer one still there in between: then that one's turn.
    if (::renameat2(from, n, into, n, RENAME_EXCHANGE) != 0) raise_os_error(errno, shown);
    const Entry back = entry_at(from, n, shown);
    if (back.same_file(candidate)) return;
    candidate = back;
    expected = out.ino;
  }
}

}  // namespace

bool stage_detail::Entry::is_dir() const { return exists && S_ISDIR(mode); }

void set_wait_check(std::function<void()> check) { wait_check() = std::move(check); }

// ---- the lock of a directory's builds -----------------------------------------------------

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

// ---- leftovers --------------------------------------------------------------------------

void clear_stage_leftovers(const fs::path& target) {
  const fs::path t = without_trailing_dots(target);
  const std::string name = t.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  const fs::path parent = parent_of(t);
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return;  // no parent: nothing was left there
  const Entry pe = entry_of(pfd.get(), parent);
  const std::string mark = stage_text(name);
  for (const auto& n : names_in(pfd.get(), parent)) {
    std::string held;
    Fd wfd = open_marked_stage(pfd.get(), n, pe, held);
    if (!wfd || held != mark) continue;
    const fs::path path = parent / n;
    if (::flock(wfd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running build's
    if (entry_at(wfd.get(), kEarlier, path / kEarlier).exists) {
      // A build stopped between the two renames of a file system without exchange.
      const PutBack earlier = put_back_earlier(wfd.get(), pfd.get(), parent, name);
      if (earlier.back) {
        log::warning("{} was set aside by a build that stopped before it moved in; it is back "
                     "in place", py_quote(t.string()));
      } else if (earlier.at.empty()) {
        log::warning("{} was set aside by a build that stopped before it moved in, and "
                     "another directory stands in its place now; the earlier one is left "
                     "at {}", py_quote(t.string()), py_quote((path / kEarlier).string()));
        continue;
      } else {
        log::warning("{} was set aside by a build that stopped before it moved in, and "
                     "another directory stands in its place now: the earlier one is kept at "
                     "{}", py_quote(t.string()), py_quote(earlier.at.string()));
      }
    }
    try {
      remove_at(pfd.get(), n, path, pe);
    } catch (const std::exception& err) {
      log::warning("cannot remove {}, which a stopped build of {} left: {}; remove it by hand",
                   py_quote(path.string()), py_quote(t.string()), err.what());
    }
  }
}

fs::path mount_point_within(const fs::path& dir) {
  Fd fd = open_dir(dir, dir);
  bool mount = false;
  return obstacle_within(fd.get(), dir, entry_of(fd.get(), dir), false, mount);
}

void remove_tree_here(const fs::path& path) {
  const fs::path& shown = path;
  const fs::path p = without_trailing_dots(path);
  const fs::path parent = parent_of(p);
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) raise_os_error(errno, shown);
  const std::string name = p.filename().string();
  const Entry e = entry_at(pfd.get(), name.c_str(), shown);
  if (!e.exists) return;
  if (S_ISDIR(e.mode) && e.crosses(entry_of(pfd.get(), parent))) mounted_inside(shown);
  remove_at(pfd.get(), name, shown, e);
}

// ---- the stage --------------------------------------------------------------------------

template <class F>
void StagedDirectory::naming_the_target(F&& work) {
  try {
    work();
  } catch (const FileNotFoundError& e) {
    throw FileNotFoundError(user_text(e.what()));
  } catch (const OSError& e) {
    throw OSError(user_text(e.what()));
  }
}

std::string StagedDirectory::user_text(std::string text) const {
  for (const fs::path& form : {stage_, wrap_}) {
    const std::string s = form.string();
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), target_.string());
      at += target_.string().size();
    }
  }
  return text;
}

StagedDirectory::StagedDirectory(fs::path target, StageMode mode, bool mark_new)
    : target_(without_trailing_dots(std::move(target))), mode_(mode) {
  if (target_.empty()) throw ValueError("the directory path is empty");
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
  if (wrap_fd_ >= 0) ::close(wrap_fd_);
  wrap_fd_ = -1;
  if (lock_) lock_->release(remove_lock_file);
}

void StagedDirectory::open_stage(bool mark_new) {
  if (mode_ == StageMode::overlay) {
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The path the user gave names a directory elsewhere: that directory is built.
      std::error_code ec;
      target_ = fs::canonical(target_, ec);
      if (ec) raise_os_error(ec.value(), target_);
    }
  }
  if (target_.filename() == ".." || target_.filename() == ".") {
    // A parent's parent: the removal rule refused every such place that exists.
    raise_os_error(EINVAL, target_);
  }
  parent_ = parent_of(target_);
  make_missing(parent_);
  if (::faccessat(AT_FDCWD, parent_.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    raise_os_error(errno, parent_);  // a build writes beside its directory
  lock_ = std::make_unique<BuildLock>(target_);
  clear_stage_leftovers(target_);
  if (mode_ == StageMode::replace) check_kit_removal(target_, RemovalScope::kit_or_empty);
  check_target();
  make_stage();
  Fd tree = open_dir(stage_, target_);
  if (mode_ == StageMode::replace) {
    mark_as_kit_made(stage_);
  } else {
    bool fresh = true;
    if (target_existed_) {
      Fd parent = open_dir(parent_, parent_);
      Fd from(open_target(parent.get(), "as the build began"));
      const Entry self = entry_of(from.get(), target_);
      for (const auto& n : names_in(from.get(), target_))
        if (!is_marked_stage(from.get(), n, self)) fresh = false;
      if (!fresh) mirror(from.get(), tree.get(), {});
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
  Fd parent = open_dir(parent_, parent_);
  const std::string name = target_.filename().string();
  const Entry e = entry_at(parent.get(), name.c_str(), target_);
  target_existed_ = e.exists;
  if (!e.exists) return;
  if (S_ISLNK(e.mode)) check_unchanged(e, "as the build began");  // (a directory a moment ago)
  if (!S_ISDIR(e.mode)) raise_os_error(EEXIST, target_);
  if (e.crosses(entry_of(parent.get(), parent_)))
    throw OSError(py_quote(target_.string()) + " is a mount point (a file system is mounted "
                  "there), which a build cannot move in whole: build into a directory inside "
                  "it, such as " + py_quote((target_ / "images").string()) +
                  ", or mount the file system one level up");
  if (mode_ == StageMode::overlay && holds_protected_place(target_))
    throw ValueError("refusing to build into " + py_quote(target_.string()) +
                     ": it is the root, the working or home directory or one of their "
                     "ancestors, which a build cannot move in whole; name a directory "
                     "below it");
  if (::faccessat(parent.get(), name.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    raise_os_error(errno, target_);
  if (mode_ == StageMode::replace) {
    // The earlier tree goes after the exchange: everything in it must be the process's to
    // remove, and no file system mounted in it.
    Fd dir = open_dir_at(parent.get(), name.c_str(), target_);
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
  const std::string stem =
      "." + fitted(name, name_room(parent_) - 1 - kStageTag.size() - 28) + std::string(kStageTag);
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent_ / (stem + std::to_string(::getpid()) + "-" +
                                    std::to_string(serial.fetch_add(1)));
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      wrap_ = std::move(candidate);
      break;
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 100)
      raise_os_error(err, err == EACCES || err == EPERM || err == EROFS ? parent_ : target_);
  }
  wrap_fd_ = try_open_dir_at(AT_FDCWD, wrap_.c_str()).release();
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
  stage_ = wrap_ / kTree;
  Fd tree = open_dir_at(wrap_fd_, kTree, target_);
  if (target_existed_) take_identity(tree.get(), target_id_, true);
  tree_id_ = entry_of(tree.get(), target_);
}

void StagedDirectory::mirror(int from, int to, const fs::path& key) {
  const Entry self = entry_of(from, target_ / key);
  for (const auto& name : names_in(from, target_ / key)) {
    if (is_marked_stage(from, name, self)) continue;  // the kit's, of a build inside
    mirror_entry(from, to, key, name);
  }
}

void StagedDirectory::mirror_entry(int from, int to, const fs::path& key,
                                   const std::string& name) {
  const fs::path k = key / name, shown = target_ / k;
  // An entry the user replaces or removes meanwhile is looked at again (a link to a file
  // that a rename has just replaced fails), up to a few times.
  for (int attempt = 0;; ++attempt) {
    const bool again = attempt < 20;
    const Entry e = entry_at(from, name.c_str(), shown);
    if (!e.exists) return;  // gone meanwhile: nothing to carry
    if (e.crosses(target_id_)) refuse_mount_inside(shown, target_, mode_);
    if (S_ISDIR(e.mode)) {
      if (e.uid != ::geteuid() && ::faccessat(from, name.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        refuse_unremovable(shown, target_);
      Fd source = try_open_dir_at(from, name.c_str());
      if (!source) {
        if ((errno == ENOENT || errno == ENOTDIR || errno == ELOOP) && again) continue;
        raise_os_error(errno, shown);
      }
      if (::mkdirat(to, name.c_str(), 0700) != 0) raise_os_error(errno, shown);
      dirs_.insert(k);
      Fd twin = open_dir_at(to, name.c_str(), shown);
      mirror(source.get(), twin.get(), k);
      take_identity(twin.get(), e, false);
      return;
    }
    if (S_ISLNK(e.mode)) {
      std::string says;
      try {
        says = read_link_at(from, name.c_str(), shown);
      } catch (const Error&) {
        if (again) continue;
        throw;
      }
      links_[k] = says;  // goes in when the build is done
      return;
    }
    Twin made{e.dev, e.ino, e.ino};
    if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) {
      // The file linked, which a rename since the look above may have put there.
      const Entry linked = entry_at(to, name.c_str(), shown);
      made = Twin{linked.dev, linked.ino, linked.ino};
    } else {
      // The bytes of a regular file where the file system makes no link.
      const int err = errno;
      if (err == ENOENT && again) continue;
      if (!S_ISREG(e.mode) ||
          (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EACCES))
        raise_os_error(err, shown);
      Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) {
        if ((errno == ENOENT || errno == ELOOP) && again) continue;
        raise_os_error(errno, shown);
      }
      Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out) raise_os_error(errno, shown);
      copy_bytes(in.get(), out.get(), shown);
      (void)::fchmod(out.get(), e.mode & 07777);
      struct stat st {};
      if (::fstat(out.get(), &st) != 0) raise_os_error(errno, shown);
      made.twin = st.st_ino;
    }
    files_[key][name] = made;
    return;
  }
}

void StagedDirectory::reconcile(int from, int into, const fs::path& key) {
  const auto names = names_in(from, target_ / key);
  const std::set<std::string> present(names.begin(), names.end());
  const Entry self = entry_of(from, target_ / key);
  for (const auto& name : names) {
    if (is_marked_stage(from, name, self)) continue;
    const fs::path k = key / name, shown = target_ / k;
    const Entry e = entry_at(from, name.c_str(), shown);
    if (!e.exists) continue;
    if (e.crosses(target_id_)) refuse_mount_inside(shown, target_, mode_);
    const Entry have = entry_at(into, name.c_str(), shown);
    if (dirs_.count(k)) {
      if (e.is_dir() && have.is_dir()) {
        Fd a = open_dir_at(from, name.c_str(), shown), b = open_dir_at(into, name.c_str(), shown);
        reconcile(a.get(), b.get(), k);
      }
      continue;  // a directory the user replaced with something else stays as built
    }
    if (const Twin* rec = twin_of(key, name)) {
      const bool untouched = have.exists && !S_ISDIR(have.mode) && have.ino == rec->twin;
      if (!untouched || (e.dev == rec->dev && e.ino == rec->ino)) continue;
      // The user replaced it while the build ran, and the build left it: the user's holds.
      step(shown);
      files_[key].erase(name);
      if (::unlinkat(into, name.c_str(), 0) != 0) raise_os_error(errno, shown);
      mirror_entry(from, into, key, name);
      continue;
    }
    if (const auto l = links_.find(k); l != links_.end()) {
      if (S_ISLNK(e.mode)) {
        l->second = read_link_at(from, name.c_str(), shown);
        continue;
      }
      links_.erase(l);
    }
    if (have.exists) continue;  // the build's own entry of that name stands
    step(shown);
    mirror_entry(from, into, key, name);
  }
  // What the user removed while the build ran, where the build left it as it was.
  if (const auto f = files_.find(key); f != files_.end()) {
    for (auto it = f->second.begin(); it != f->second.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      const fs::path shown = target_ / key / it->first;
      const Entry have = entry_at(into, it->first.c_str(), shown);
      if (have.exists && !S_ISDIR(have.mode) && have.ino == it->second.twin) {
        if (::unlinkat(into, it->first.c_str(), 0) != 0 && errno != ENOENT)
          raise_os_error(errno, shown);
        it = f->second.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->first.parent_path() == key && !present.count(it->first.filename().string()))
      it = links_.erase(it);
    else
      ++it;
  }
}

const StagedDirectory::Twin* StagedDirectory::twin_of(const fs::path& key,
                                                      const std::string& name) const {
  const auto f = files_.find(key);
  if (f == files_.end()) return nullptr;
  const auto t = f->second.find(name);
  return t == f->second.end() ? nullptr : &t->second;
}

bool StagedDirectory::discarded(const fs::path& key) const {
  for (fs::path p = key; !p.empty(); p = p.parent_path())
    if (discarded_.count(p)) return true;
  return false;
}

void StagedDirectory::restore_links() {
  std::vector<std::string> replaced;
  for (const auto& [key, says] : links_) {
    if (discarded(key)) continue;
    const fs::path twin = stage_ / key;
    struct stat st {};
    if (::lstat(twin.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // its directory went
    if (::lstat(twin.c_str(), &st) == 0) {
      replaced.push_back(py_quote((target_ / key).string()) + " (to " + py_quote(says) + ")");
      continue;
    }
    step(target_ / key);
    if (::symlink(says.c_str(), twin.c_str()) != 0) raise_os_error(errno, target_ / key);
  }
  if (!replaced.empty()) {
    std::string list;
    for (const auto& r : replaced) list += (list.empty() ? "" : ", ") + r;
    log::warning("the build wrote its own entries where {} held links: {}; the links were "
                 "replaced, what they point to is untouched", py_quote(target_.string()), list);
  }
}

void StagedDirectory::discard(const fs::path& relative) {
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

int StagedDirectory::open_target(int parent, const char* when) const {
  const std::string name = target_.filename().string();
  Fd fd = try_open_dir_at(parent, name.c_str());
  const Entry self = fd ? entry_of(fd.get(), target_) : Entry{};
  if (!self.same_file(target_id_)) {
    check_unchanged(entry_at(parent, name.c_str(), target_), when);
    check_unchanged(self, when);  // there again now, but it was not the directory
  }
  return fd.release();
}

void StagedDirectory::check_unchanged(const Entry& now, const char* when) const {
  const bool same = target_existed_ ? now.is_dir() && now.same_file(target_id_) : !now.exists;
  if (same) return;
  std::string what;
  if (!now.exists)
    what = "it was removed";
  else if (!target_existed_)
    what = "a directory was made there";
  else if (S_ISLNK(now.mode))
    what = "a symbolic link was put in its place";
  else if (S_ISDIR(now.mode))
    what = "another directory was put in its place";
  else
    what = "a file was put in its place";
  throw OSError(py_quote(target_.string()) + " changed while the build ran (" + what + " " +
                when + "): the build is not moved in, and what stands at " +
                py_quote(target_.string()) + " is left as it is");
}

void StagedDirectory::swap_in(int parent) {
  const std::string name = target_.filename().string();
  const char* n = name.c_str();
  check_unchanged(entry_at(parent, n, target_), "before it moved in");
  if (flush_) {
    // The files were flushed before the last look at the directory; their entries now.
    Fd tree = open_dir_at(wrap_fd_, kTree, target_);
    flush_directories(tree.get(), target_);
    sync_fd(wrap_fd_, target_);
  }
  step(target_);
  if (!target_existed_) {
    // Nothing to exchange with: the tree takes the name, unless something came there.
    if (!renamed_no_replace(wrap_fd_, kTree, parent, n)) {
      if (errno == EEXIST || errno == ENOTEMPTY)
        check_unchanged(entry_at(parent, n, target_), "as it moved in");
      raise_os_error(errno, target_);
    }
    flush_moved_in(parent, false);
    return;
  }
  if (!plain_rename_ && ::renameat2(wrap_fd_, kTree, parent, n, RENAME_EXCHANGE) == 0) {
    const Entry aside = entry_at(wrap_fd_, kTree, target_);
    if (!aside.same_file(target_id_)) {
      // Something else had come in the directory's place: it goes back at once.
      (void)::renameat2(wrap_fd_, kTree, parent, n, RENAME_EXCHANGE);
      check_unchanged(aside, "as it moved in");
    }
    earlier_ = stage_;
    flush_moved_in(parent, true);
    return;
  }
  if (!plain_rename_ && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    if (errno == EBUSY)
      throw OSError(py_quote(target_.string()) + " is a mount point or in use as one, which a "
                    "build cannot move in whole: build into a directory inside it");
    raise_os_error(errno, target_);
  }
  // No exchange on this file system: the earlier tree steps aside into the stage first; a
  // build stopped in between leaves it there, and the next build of the directory puts it
  // back.
  if (::renameat(parent, n, wrap_fd_, kEarlier) != 0) raise_os_error(errno, target_);
  const Entry aside = entry_at(wrap_fd_, kEarlier, target_);
  if (!aside.same_file(target_id_)) {
    (void)::renameat(wrap_fd_, kEarlier, parent, n);
    check_unchanged(aside, "as it moved in");
  }
  if (flush_) {
    sync_fd(wrap_fd_, target_);
    sync_fd(parent, parent_);
  }
  step(target_);
  if (::renameat(wrap_fd_, kTree, parent, n) != 0) {
    const int failed = errno;
    (void)::renameat(wrap_fd_, kEarlier, parent, n);
    raise_os_error(failed, target_);
  }
  (void)::renameat(wrap_fd_, kEarlier, wrap_fd_, kDiscard);  // no longer to be put back
  earlier_ = wrap_ / kDiscard;
  flush_moved_in(parent, true);
}

void StagedDirectory::flush_moved_in(int parent, bool stage_too) const {
  if (!flush_) return;
  try {
    sync_fd(parent, parent_);
    if (stage_too) sync_fd(wrap_fd_, target_);
  } catch (const OSError& e) {
    log::warning("the build of {} is in place, but the directory's entries could not be "
                 "flushed to the disk ({}): until the system writes them, a power cut may "
                 "leave the earlier build", py_quote(target_.string()), user_text(e.what()));
  }
}

void StagedDirectory::drain(int from, int into, const fs::path& key) {
  for (int round = 0;; ++round) {
    bool again = false;
    for (const auto& name : names_in(from, target_ / key)) {
      const fs::path k = key / name, shown = target_ / k;
      const Entry e = entry_at(from, name.c_str(), shown);
      if (!e.exists) continue;
      if (e.crosses(target_id_)) mounted_inside(shown);
      const Entry have = into >= 0 ? entry_at(into, name.c_str(), shown) : Entry{};
      if (S_ISDIR(e.mode)) {
        if (have.is_dir()) {
          Fd a = open_dir_at(from, name.c_str(), shown), b = open_dir_at(into, name.c_str(), shown);
          drain(a.get(), b.get(), k);
        } else if (!have.exists && into >= 0 && !dirs_.count(k) && !discarded(k)) {
          // A directory the user made after the last look: it goes across whole.
          if (renamed_no_replace(from, name.c_str(), into, name.c_str())) continue;
          if (errno != EEXIST && errno != ENOTEMPTY) raise_os_error(errno, shown);
          again = true;
          continue;
        } else {
          Fd a = open_dir_at(from, name.c_str(), shown);
          drain(a.get(), -1, k);
        }
        if (!unlinked(from, name.c_str(), AT_REMOVEDIR)) {
          if (errno != ENOTEMPTY && errno != EEXIST) raise_os_error(errno, shown);
          again = true;  // something came in meanwhile
        }
        continue;
      }
      bool move;
      if (have.same_file(e))
        move = false;  // already in the new tree
      else if (const Twin* rec = twin_of(key, name))
        // The user replaced it after the last look, and the build left it.
        move = have.exists && !S_ISDIR(have.mode) && have.ino == rec->twin &&
               !(e.dev == rec->dev && e.ino == rec->ino);
      else if (links_.count(k) && S_ISLNK(e.mode))
        move = false;  // the link, put in again
      else
        move = !have.exists && into >= 0 && !discarded(k);  // the user's, added after the last look
      if (move) {
        if (have.exists) {
          put_over(from, into, name, have.ino, shown);  // leaves in `from` what goes
        } else {
          if (renamed_no_replace(from, name.c_str(), into, name.c_str())) continue;
          if (errno != EEXIST) raise_os_error(errno, shown);  // the user's, newer, came there
        }
      }
      if (!unlinked(from, name.c_str(), 0)) raise_os_error(errno, shown);
    }
    if (!again || round >= 20) return;
  }
}

void StagedDirectory::remove_earlier() {
  if (earlier_.empty()) return;
  const char* leaf = earlier_ == stage_ ? kTree : kDiscard;
  try {
    Fd old = open_dir_at(wrap_fd_, leaf, target_);
    const auto names = names_in(old.get(), target_);
    // Two steps stand for the removal: before its first entry goes, and before the
    // emptied tree itself (a stop in between leaves a part of it, as either does).
    if (!names.empty()) step(target_ / names[0]);
    if (mode_ == StageMode::overlay) {
      // What came into the earlier tree since the last look goes across; the rest goes.
      Fd now = try_open_dir_at(AT_FDCWD, target_.c_str());
      if (!now || !entry_of(now.get(), target_).same_file(tree_id_))
        throw OSError(py_quote(target_.string()) + " changed right after the build moved in");
      for (int round = 0;; ++round) {
        drain(old.get(), now.get(), {});
        if (names_in(old.get(), target_).empty() || round >= 20) break;
      }
    } else {
      for (const auto& n : names) remove_at(old.get(), n, target_ / n, target_id_);
    }
    step(target_);
    if (::unlinkat(wrap_fd_, leaf, AT_REMOVEDIR) != 0) raise_os_error(errno, target_);
  } catch (const InjectedKill&) {
    throw;
  } catch (const std::exception& e) {
    // Kept for the user, under a name that no later build takes for its own.
    Fd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path kept =
        parent ? keep_beside(wrap_fd_, leaf, parent.get(), parent_, target_.filename().string())
               : fs::path();
    const std::string where = py_quote((kept.empty() ? earlier_ : kept).string());
    if (mode_ == StageMode::overlay)
      log::warning("the build of {} is in place, but the earlier tree could not be emptied "
                   "({}); what it still holds (entries that came into the directory while "
                   "the build ran among them) is at {}", py_quote(target_.string()),
                   user_text(e.what()), where);
    else
      log::warning("the build of {} is in place, but the earlier tree could not be removed "
                   "({}); it is left at {}", py_quote(target_.string()), user_text(e.what()),
                   where);
  }
  earlier_.clear();
}

std::vector<std::string> StagedDirectory::commit() {
  if (state_ != State::open)
    throw RuntimeError("the build of " + py_quote(target_.string()) + " is no longer open");
  std::vector<std::string> gone;
  naming_the_target([&] {
    Fd parent = open_dir(parent_, parent_);
    const std::string name = target_.filename().string();
    check_unchanged(entry_at(parent.get(), name.c_str(), target_), "before it moved in");
    Fd tree = open_dir_at(wrap_fd_, kTree, target_);
    if (flush_) {
      // The files' data first, so that the last look at the directory (and the exchange)
      // come right after it: what the user writes meanwhile has the less time to fall
      // between them.
      flush_files(tree.get(), target_, false);
      flush_files(tree.get(), target_, true);
    }
    if (mode_ == StageMode::overlay) {
      if (target_existed_) {
        Fd from(open_target(parent.get(), "before it moved in"));
        reconcile(from.get(), tree.get(), {});
      }
      restore_links();
    } else if (check_kit_removal(target_, RemovalScope::kit_or_empty)) {
      const Fd from(open_target(parent.get(), "before it moved in"));
      const auto before = names_in(from.get(), target_), after = names_in(tree.get(), target_);
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(gone));
      gone.erase(std::remove(gone.begin(), gone.end(), std::string(kKitMarker)), gone.end());
    }
    if (target_existed_) take_identity(tree.get(), target_id_, false);
    swap_in(parent.get());
  });
  state_ = State::committed;  // the build stands; from here on nothing is reported as failed
  remove_earlier();
  remove_stage(true);
  release_locks(true);
  return gone;
}

bool StagedDirectory::put_back_set_aside() noexcept {
  if (wrap_fd_ < 0) return true;
  try {
    if (!entry_at(wrap_fd_, kEarlier, target_).exists) return true;
    // The build failed between its two renames on a file system without exchange: the
    // directory goes back before the stage goes.
    Fd parent = open_dir(parent_, parent_);
    const PutBack earlier =
        put_back_earlier(wrap_fd_, parent.get(), parent_, target_.filename().string());
    if (earlier.back) return true;
    if (!earlier.at.empty()) {
      log::warning("the build of {} failed after it set the directory aside, and another "
                   "directory stands in its place now: the earlier one is kept at {}",
                   py_quote(target_.string()), py_quote(earlier.at.string()));
      return true;
    }
  } catch (const std::exception&) {
  }
  try {
    log::warning("the build of {} failed after it set the directory aside, which could not "
                 "be put back: it is at {}", py_quote(target_.string()),
                 py_quote((wrap_ / kEarlier).string()));
  } catch (...) {
  }
  return false;
}

void StagedDirectory::remove_stage(bool warn) noexcept {
  if (wrap_.empty()) return;
  try {
    remove_tree_here(wrap_);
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
  if (state_ != State::open) return;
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
