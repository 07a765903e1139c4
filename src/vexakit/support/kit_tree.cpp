#include "vexakit/support/kit_tree.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "vexakit/support/dir_lock.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

namespace {

std::string part_stem(const std::string& name) { return "." + name + ".part-"; }

// The directory the lock is of, opened in the lock's parent without following a link, and
// writable as its owner left it (an image directory may be shared through its group: what
// is written there is written by descriptor, never through a link).
Fd open_own(const DirLock& lock) {
  const std::string named = py_quote(lock.shown().string());
  Fd fd = try_open_dir_at(lock.parent_fd(), lock.name().c_str());
  if (!fd) refuse_unopened(lock.parent_fd(), lock.name().c_str(), lock.shown(),
                           " (made since it was looked at)");
  const Entry e = entry_of(fd.get(), lock.shown());
  if (!(e.mode & S_IWUSR))
    throw OSError("[Errno 13] Permission denied: " + named + " is read-only, as its owner "
                  "made it: vexakit does not open it up; make it writable to write there");
  return fd;
}

// Whether the directory `fd` carries the kit's marker, or holds nothing.
bool kits_or_empty(int fd) {
  struct stat st {};
  const std::string marker(kKitMarker);
  if (::fstatat(fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return true;
  std::vector<std::string> names;
  return list_names(fd, names) == 0 && names.empty();
}

// Removes the parts that stopped writers of `name` left in `dirfd` (none runs: the writer
// holds the lock), each named in a warning; one without the kit's mark is named and left.
void clear_parts(int dirfd, const Entry& de, const std::string& name, const fs::path& dir) {
  const std::string stem = part_stem(name);
  for (const auto& n : names_in(dirfd, dir)) {
    if (n.compare(0, stem.size(), stem) != 0) continue;
    const fs::path path = dir / n;
    const Entry e = entry_at(dirfd, n.c_str(), path);
    Fd fd = e.is_dir() && !e.crosses(de) ? try_open_dir_at(dirfd, n.c_str()) : Fd();
    if (!fd || !kits_or_empty(fd.get())) {
      log::warning("{} is named as the part of {} that a stopped writer left, but is no "
                   "directory of the kit's (no {} inside): it is left where it is",
                   py_quote(path.string()), py_quote((dir / name).string()), kKitMarker);
      continue;
    }
    try {
      remove_at(dirfd, n, path, de, kKitMarker);
      log::warning("removed {}, which a writer of {} left when it stopped",
                   py_quote(path.string()), py_quote((dir / name).string()));
    } catch (const std::exception& err) {
      log::warning("cannot remove {}, which a stopped writer of {} left{}: {}; its owner "
                   "removes it by hand", py_quote(path.string()),
                   py_quote((dir / name).string()), whose_if_other(e.uid), err.what());
    }
  }
}

// The refusals of a tree of the kit's at `name` before it is replaced or removed (it
// exists): a link, a file, one the kit did not make, one made read-only.
void check_replaceable(int dirfd, const std::string& name, const fs::path& tree) {
  const std::string named = py_quote(tree.string());
  const Entry e = entry_at(dirfd, name.c_str(), tree);
  if (S_ISLNK(e.mode))
    throw OSError(named + " is a symbolic link: vexakit replaces no link nor what it names; "
                  "move it away");
  if (!e.is_dir()) raise_os_error(ENOTDIR, tree);
  Fd fd = open_dir_at(dirfd, name.c_str(), tree);
  if (!kits_or_empty(fd.get()))
    throw ValueError("refusing to remove " + named + ": vexakit did not make it (no " +
                     std::string(kKitMarker) + " inside) and it is not empty");
  const fs::path read_only = (e.mode & S_IWUSR) ? read_only_below(fd.get(), tree, e) : tree;
  if (!read_only.empty())
    throw ValueError("refusing to remove " + named + ": " + py_quote(read_only.string()) +
                     " is read-only, as its owner made it: vexakit does not open up what was "
                     "made read-only; make it writable (chmod -R u+w " + named +
                     ") if it is to go");
}

std::string part_name(const std::string& name) {
  static std::atomic<uint64_t> serial{0};
  return part_stem(name) + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
}

// Makes a fresh part beside the tree in `dirfd`; its name.
std::string make_part(int dirfd, const std::string& name, const fs::path& tree) {
  for (int attempt = 0;; ++attempt) {
    const std::string part = part_name(name);
    if (::mkdirat(dirfd, part.c_str(), 0777) == 0) return part;
    if (errno != EEXIST || attempt >= 100) raise_os_error(errno, tree);
  }
}

// Moves the tree `name` in `dirfd` aside under a part's name (it carries the kit's marker,
// so the next writer clears it where this one stops); that name.
std::string set_aside(int dirfd, const std::string& name, const fs::path& tree) {
  for (int attempt = 0;; ++attempt) {
    const std::string part = part_name(name);
    if (renamed_no_replace(dirfd, name.c_str(), dirfd, part.c_str())) return part;
    if ((errno != EEXIST && errno != ENOTEMPTY) || attempt >= 100) raise_os_error(errno, tree);
  }
}

// A new file `name` in `dirfd`, never one that stands there (nor through a link).
void write_new(int dirfd, const std::string& name, std::string_view bytes, const fs::path& shown) {
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666));
  if (!fd) raise_os_error(errno, shown);
  write_all(fd.get(), bytes, shown);
}

// The tree's files written into the part `pfd`, the marker first.
void fill_part(int pfd, const std::vector<TreeFile>& files, const fs::path& tree) {
  write_new(pfd, std::string(kKitMarker), kKitMarkerText, tree);
  std::map<std::string, Fd> dirs;  // the part's directories opened so far, by path
  for (const auto& [path, bytes] : files) {
    const fs::path rel = path_inside(path, tree);
    const int at = open_below(pfd, rel.parent_path(), tree, dirs, false);
    write_new(at, rel.filename().string(), bytes, tree / rel);
  }
}

// Removes the part `part` (an earlier tree, or one not moved in), its marker last; a
// failure is a warning naming where it is left, for the next writer to clear.
void remove_part(int dirfd, const Entry& de, const std::string& part, const fs::path& dir,
                 const fs::path& tree) {
  try {
    remove_at(dirfd, part, dir / part, de, kKitMarker);
  } catch (const std::exception& err) {
    log::warning("cannot remove {} (what was {}): {}; the next writer of it takes it away",
                 py_quote((dir / part).string()), py_quote(tree.string()), err.what());
  }
}

}  // namespace

void replace_kit_tree(const fs::path& dir, const std::string& name,
                      const std::vector<TreeFile>& files, std::string_view work) {
  const DirLock lock(dir, LockMode::exclusive, work);
  const Fd dfd = open_own(lock);
  const fs::path tree = dir / name;
  const Entry de = entry_of(dfd.get(), dir);
  clear_parts(dfd.get(), de, name, dir);
  const bool there = entry_at(dfd.get(), name.c_str(), tree).exists;
  if (there) check_replaceable(dfd.get(), name, tree);  // before anything is written
  const std::string part = make_part(dfd.get(), name, tree);
  bool in_place = false;
  try {
    fill_part(open_dir_at(dfd.get(), part.c_str(), tree).get(), files, tree);
    if (!there) {
      if (!renamed_no_replace(dfd.get(), part.c_str(), dfd.get(), name.c_str()))
        raise_os_error(errno, tree);
      return;
    }
    if (::renameat2(dfd.get(), part.c_str(), dfd.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) raise_os_error(errno, tree);
      // No exchange on this file system: the earlier tree steps aside under a part's name
      // (marked, so the next writer clears it), and the new one takes its place.
      const std::string aside = set_aside(dfd.get(), name, tree);
      if (::renameat(dfd.get(), part.c_str(), dfd.get(), name.c_str()) != 0) {
        const int err = errno;
        (void)renamed_no_replace(dfd.get(), aside.c_str(), dfd.get(), name.c_str());
        raise_os_error(err, tree);
      }
      in_place = true;
      remove_part(dfd.get(), de, aside, dir, tree);
      return;
    }
    in_place = true;  // the earlier tree is at the part's name now
  } catch (...) {
    if (!in_place) remove_part(dfd.get(), de, part, dir, tree);
    throw;
  }
  remove_part(dfd.get(), de, part, dir, tree);
}

bool remove_kit_tree(const fs::path& dir, const std::string& name, std::string_view work) {
  const DirLock lock(dir, LockMode::exclusive, work);
  const Fd dfd = open_own(lock);
  const fs::path tree = dir / name;
  const Entry de = entry_of(dfd.get(), dir);
  clear_parts(dfd.get(), de, name, dir);
  if (!entry_at(dfd.get(), name.c_str(), tree).exists) return false;
  check_replaceable(dfd.get(), name, tree);
  // Gone from its name at once, whole: a run never reads part of it.
  const std::string part = set_aside(dfd.get(), name, tree);
  remove_part(dfd.get(), de, part, dir, tree);
  return true;
}

void extend_kit_tree(const fs::path& dir, const std::string& name, const std::string& stem,
                     int64_t count, std::string_view work) {
  const DirLock lock(dir, LockMode::exclusive, work);
  const Fd dfd = open_own(lock);
  const fs::path tree = dir / name;
  const Entry de = entry_of(dfd.get(), dir);
  clear_parts(dfd.get(), de, name, dir);
  const auto each_wanted = [&](int at, bool own) {
    std::map<std::string, Fd> opened;
    for (int64_t k = 1; k <= count; ++k)
      open_below(at, path_inside(stem + std::to_string(k), tree), tree, opened, own);
  };
  const Entry e = entry_at(dfd.get(), name.c_str(), tree);
  if (!e.exists) {  // made whole beside, as a replacement makes it
    const std::string part = make_part(dfd.get(), name, tree);
    try {
      const Fd pfd = open_dir_at(dfd.get(), part.c_str(), tree);
      fill_part(pfd.get(), {}, tree);
      each_wanted(pfd.get(), false);
      if (!renamed_no_replace(dfd.get(), part.c_str(), dfd.get(), name.c_str()))
        raise_os_error(errno, tree);
    } catch (...) {
      remove_part(dfd.get(), de, part, dir, tree);
      throw;
    }
    return;
  }
  const std::string named = py_quote(tree.string());
  if (S_ISLNK(e.mode))
    throw OSError(named + " is a symbolic link: vexakit writes nothing through a link; move "
                  "it away");
  if (!e.is_dir()) raise_os_error(ENOTDIR, tree);
  const Fd tfd = open_dir_at(dfd.get(), name.c_str(), tree);
  if (!kits_or_empty(tfd.get()))
    throw ValueError("refusing to write into " + named + ": vexakit did not make it (no " +
                     std::string(kKitMarker) + " inside) and it is not empty");
  require_own_writable(tfd.get(), tree);
  struct stat st {};
  if (::fstatat(tfd.get(), std::string(kKitMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    write_new(tfd.get(), std::string(kKitMarker), kKitMarkerText, tree);  // it was empty
  each_wanted(tfd.get(), true);
}

void replace_kit_file(const fs::path& dir, const std::string& name, std::string_view bytes,
                      std::string_view work) {
  const DirLock lock(dir, LockMode::exclusive, work);
  const Fd dfd = open_own(lock);
  const fs::path file = dir / name;
  const Entry de = entry_of(dfd.get(), dir);
  clear_parts(dfd.get(), de, name, dir);
  if (entry_at(dfd.get(), name.c_str(), file).is_dir()) raise_os_error(EISDIR, file);
  // Written in a part of the kit's, marked, and renamed in from there: a stopped writer
  // leaves the part, which the next one knows for the kit's and clears.
  const std::string part = make_part(dfd.get(), name, file);
  try {
    const Fd pfd = open_dir_at(dfd.get(), part.c_str(), file);
    fill_part(pfd.get(), {{name, std::string(bytes)}}, file.parent_path());
    if (::renameat(pfd.get(), name.c_str(), dfd.get(), name.c_str()) != 0)
      raise_os_error(errno, file);
  } catch (...) {
    remove_part(dfd.get(), de, part, dir, file);
    throw;
  }
  remove_part(dfd.get(), de, part, dir, file);
}

bool remove_kit_file(const fs::path& dir, const std::string& name, std::string_view work) {
  const DirLock lock(dir, LockMode::exclusive, work);
  const Fd dfd = open_own(lock);
  const fs::path file = dir / name;
  clear_parts(dfd.get(), entry_of(dfd.get(), dir), name, dir);
  const Entry e = entry_at(dfd.get(), name.c_str(), file);
  if (!e.exists) return false;
  if (e.is_dir()) raise_os_error(EISDIR, file);
  if (::unlinkat(dfd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    raise_os_error(errno, file);
  return true;
}

}  // namespace vexakit
