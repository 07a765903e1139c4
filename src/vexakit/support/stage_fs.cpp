// The walks of the staged build: what stands at a name (statx, never through a link), the
// directories opened by descriptor, removals that enter no other file system, and the
// small pieces every part of the build shares.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

bool stage_detail::Entry::is_dir() const { return exists && S_ISDIR(mode); }

namespace stage_detail {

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

fs::path path_of_held(int fd, const fs::path& fallback) {
  std::error_code ec;
  const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  struct stat held {}, found {};
  if (!ec && now.is_absolute() && ::fstat(fd, &held) == 0 && ::stat(now.c_str(), &found) == 0 &&
      held.st_dev == found.st_dev && held.st_ino == found.st_ino)
    return now;
  return fallback;
}

Entry entry_at(int dirfd, const char* name, const fs::path& shown, int flags) {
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

int list_names(int fd, std::vector<std::string>& names) {
  const int copy = ::dup(fd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  return err;
}

std::vector<std::string> names_in(int fd, const fs::path& shown) {
  std::vector<std::string> names;
  if (const int err = list_names(fd, names)) raise_os_error(err, shown);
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

// Whether `name` in `dirfd` is gone (removed, or absent already); with `open_dir`,
// making `dirfd` writable once where the process may (a directory that goes as well);
// errno says why not.
bool unlinked(int dirfd, const char* name, int flags, bool open_dir) {
  if (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return true;
  return open_dir && (errno == EACCES || errno == EPERM) && open_up(dirfd) &&
         (::unlinkat(dirfd, name, flags) == 0 || errno == ENOENT);
}

[[noreturn]] void mounted_inside(const fs::path& where) {
  throw OSError("a file system is mounted at " + py_quote(where.string()) +
                ", which is left mounted there");
}

// Removes `name` in `dirfd` with everything below it: links as links, never entering a
// file system mounted below `root` (OSError naming it, which is left where it is). In a
// directory at `name`, its entry `last` goes after every other (see staged_dir_p.hpp).
void remove_at(int dirfd, const std::string& name, const fs::path& shown, const Entry& root,
               std::string_view last, bool dir_goes) {
  const Entry e = entry_at(dirfd, name.c_str(), shown);
  if (!e.exists) return;
  const auto unlink = [&](int flags) {
    if (!unlinked(dirfd, name.c_str(), flags, dir_goes)) raise_os_error(errno, shown);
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
  for (const auto& n : names)
    if (n != last) remove_at(fd.get(), n, shown / n, root, {}, true);
  if (!last.empty()) {
    const std::string l(last);
    remove_at(fd.get(), l, shown / l, root, {}, true);
  }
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


fs::path read_only_below(int fd, const fs::path& shown, const Entry& root) {
  std::vector<std::string> names;
  if (list_names(fd, names) != 0) return {};  // unreadable: its removal says why
  for (const auto& n : names) {
    const Entry e = entry_at(fd, n.c_str(), shown / n);
    if (!S_ISDIR(e.mode) || e.crosses(root)) continue;
    if (e.uid == ::geteuid() && !(e.mode & S_IWUSR)) return shown / n;  // another's: its own refusal
    Fd sub = try_open_dir_at(fd, n.c_str());
    if (!sub) continue;
    fs::path found = read_only_below(sub.get(), shown / n, root);
    if (!found.empty()) return found;
  }
  return {};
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

}  // namespace stage_detail

}  // namespace vexakit
