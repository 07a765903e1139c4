#include "vexakit/support/safe_remove.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/scratch_dir.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/staged_dir_p.hpp"
#include "vexakit/support/dir_lock.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace {

[[noreturn]] void refuse(const fs::path& dir, std::string_view why) {
  throw ValueError("refusing to remove " + py_quote(dir.string()) + ": " + std::string(why));
}

// `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<fs::path> protected_places() {
  std::vector<fs::path> places;
  std::error_code ec;
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    auto c = fs::weakly_canonical(p, ec);
    if (!ec) places.push_back(c);
  };
  add(fs::current_path(ec));
  if (const char* home = std::getenv("HOME")) add(home);
  if (const passwd* pw = ::getpwuid(::getuid())) add(pw->pw_dir);
  return places;
}

bool is_step_name(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "step") != 0) return false;
  for (size_t i = 4; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

bool is_result_entry(const std::string& name, mode_t mode) {
  if (is_step_name(name)) return S_ISDIR(mode);
  const bool hw_array = name.size() > 7 && name.compare(0, 3, "hw_") == 0 &&
                        name.compare(name.size() - 4, 4, ".npy") == 0;
  return (hw_array || name == "spike_plot.png" || name == ".vexakit-run" ||
          name == ".vexakit-run.new" || name == ".vexakit-dumps") &&
         S_ISREG(mode);
}

[[noreturn]] void cannot_list(const fs::path& dir, int err) {
  const std::string message = "cannot list " + py_quote(dir.string()) + ": " + std::strerror(err);
  // Gone while it was looked at (another removal took it): said as such, so that a look
  // taken without the lock can tell it from a directory that cannot be read.
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message);
}

// Whether `name` is no longer in the directory open at `fd`.
bool gone(int fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Each entry of the directory `dir` (not "." or "..") with its mode and the directory's
// descriptor, looked at there and never through a link: an entry's whole path may be
// longer than the system takes where the directory's is not. A mode of 0 where it cannot
// be read; an entry gone since it was listed is passed over (a look taken without the lock
// meets the removals of the lock's holder: a file it took away is no file of the user's).
template <class F>
void each_entry(const fs::path& dir, F&& take) {
  const stage_detail::Fd fd = stage_detail::try_open_dir_at(AT_FDCWD, dir.c_str());
  if (!fd) cannot_list(dir, errno);
  std::vector<std::string> names;
  if (const int err = stage_detail::list_names(fd.get(), names)) cannot_list(dir, err);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      st.st_mode = 0;
    }
    take(name, st.st_mode, fd.get());
  }
}

}  // namespace

void mark_as_kit_made(const fs::path& dir) {
  write_file_atomically(dir / kKitMarker, kKitMarkerText);
}

bool check_kit_removal(const fs::path& dir, RemovalScope scope) {
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw OSError("cannot inspect " + py_quote(dir.string()) + ": " + ec.message());
  if (!fs::exists(st)) return false;
  if (fs::is_symlink(st)) refuse(dir, "it is a symbolic link");
  if (!fs::is_directory(st))
    throw OSError("[Errno " + std::to_string(ENOTDIR) + "] " + std::strerror(ENOTDIR) + ": " +
                  py_quote(dir.string()));

  const fs::path real = fs::canonical(dir, ec);
  if (ec == std::errc::no_such_file_or_directory)
    throw FileNotFoundError("cannot resolve " + py_quote(dir.string()) + ": " + ec.message());
  if (ec) throw OSError("cannot resolve " + py_quote(dir.string()) + ": " + ec.message());
  if (real == real.root_path()) refuse(dir, "it is the root directory");
  if (holds_protected_place(dir))
    refuse(dir, "it is the working or home directory or one of their ancestors");

  // A run's results are its user's own; a build's directory may be shared through its
  // group (it is replaced whole beside it, never written into).
  struct stat top {};
  if (scope == RemovalScope::result_dir && ::lstat(dir.c_str(), &top) == 0 &&
      top.st_uid != ::geteuid())
    refuse(dir, "it belongs to " + user_named(top.st_uid) + ", and vexakit removes no "
                "directory of another user's: use a result directory of your own, or let " +
                user_named(top.st_uid) + " run it");
  const fs::path read_only = read_only_within(dir);
  if (!read_only.empty())
    refuse(dir, py_quote(read_only.string()) + " is read-only, as its owner made it: vexakit "
                "does not open up what was made read-only; make it writable (chmod -R u+w " +
                py_quote(dir.string()) + ") if it is to go");
  const fs::path mount = mount_point_within(dir);
  if (!mount.empty())
    refuse(dir, "a file system is mounted at " + py_quote(mount.string()) +
                    " inside it, which the kit leaves where it is: unmount it first");

  bool marked = false, empty = true, result_layout = true;
  std::string stranger;  // the first entry that is no chip result
  each_entry(dir, [&](const std::string& name, mode_t mode, int fd) {
    empty = false;
    if (name == kKitMarker && S_ISREG(mode))
      marked = true;
    else if (!is_result_entry(name, mode) && !(S_ISDIR(mode) && is_scratch_dir(fd, name)) &&
             !gone(fd, name)) {
      result_layout = false;  // a check's scratch files are the kit's, and go with it
      if (stranger.empty()) stranger = name;
    }
  });
  const bool allowed =
      marked || empty || (scope == RemovalScope::result_dir && result_layout);
  if (!allowed)
    refuse(dir, scope == RemovalScope::result_dir
                    ? "it holds " + py_quote((dir / stranger).string()) +
                          ", which is no chip result, and vexakit did not make it: move what "
                          "is yours out of it, or use another result directory"
                    : "vexakit did not make it (no " + std::string(kKitMarker) +
                          " inside) and it is not empty");
  return true;
}

bool holds_protected_place(const fs::path& dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return false;
  if (real == real.root_path()) return true;
  for (const auto& place : protected_places())
    if (within(place, real)) return true;
  return false;
}

bool remove_kit_directory(const fs::path& dir, RemovalScope scope) {
  bool there = true;
  try {
    there = check_kit_removal(dir, scope);  // a refusal changes nothing
  } catch (const FileNotFoundError&) {
    // Gone while it was looked at, without the lock: another removal holds it, and the
    // directory is judged again under the lock below.
  }
  std::error_code ec;
  fs::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  if (!there && (!fs::is_directory(parent, ec) ||
                 ::access(parent.c_str(), W_OK | X_OK) != 0))
    return false;  // nothing there, and nothing a build could have left
  // Not while a build, run or check of the directory holds it; what stopped builds left
  // goes with it.
  const DirLock lock(dir, LockMode::exclusive, "removal");
  return remove_kit_directory(lock, scope);
}

bool remove_kit_directory(const DirLock& lock, RemovalScope scope) {
  if (!lock.held_here() || lock.mode() != LockMode::exclusive)
    throw RuntimeError("the removal of " + py_quote(lock.shown().string()) + " needs its lock "
                       "held whole by this thread");
  const fs::path dir = lock.parent() / lock.name();
  // A build stopped between the two renames of a file system without exchange left the
  // directory set aside: it goes back first, so that the rule judges it as any other.
  clear_stage_leftovers(dir);
  const bool there = check_kit_removal(dir, scope);
  if (there && scope == RemovalScope::result_dir) clear_scratch_leftovers(dir);  // named
  // Links removed as links, no mount entered; the marker last, so that a removal stopped
  // at any moment leaves a tree the rule still knows for the kit's.
  if (there) remove_tree_here(dir, kKitMarker);
  return there;
}

}  // namespace vexakit
