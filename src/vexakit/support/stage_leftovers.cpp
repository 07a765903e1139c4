// What builds that stopped left beside their directory: stages no running build holds,
// and an earlier tree set aside between the two renames of a file system without
// exchange, which goes back (or is kept beside) and is never removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace stage_detail {

std::string stage_text(const std::string& target_name) {
  return std::string(kStageText) + target_name + "\n";
}

std::string stage_stem(const fs::path& parent, const std::string& target_name) {
  return "." + fitted(target_name, name_room(parent) - 1 - kStageTag.size() - 28) +
         std::string(kStageTag);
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
PutBack put_back_earlier(int stage_fd, int parent_fd, const fs::path& parent,
                         const std::string& name) {
  if (renamed_no_replace(stage_fd, kEarlier, parent_fd, name.c_str())) return {parent / name, true};
  return {keep_beside(stage_fd, kEarlier, parent_fd, parent, name), false};
}

namespace {

// Whether the stage `name` (open at `fd`, its mark holding `held`) was stopped while it was
// made or cleared: named as the target's stages are, and holding nothing but a mark that
// is cut short (or none). Its mark is written first and removed last, so a stage in any
// other state carries the whole mark.
bool half_marked(int fd, const std::string& name, const std::string& stem,
                 const std::string& held, const std::string& mark) {
  if (name.compare(0, stem.size(), stem) != 0 || mark.compare(0, held.size(), held) != 0)
    return false;
  std::vector<std::string> names;
  if (list_names(fd, names) != 0) return false;
  return names.empty() || (names.size() == 1 && names[0] == kStageMark);
}

}  // namespace

}  // namespace stage_detail

using namespace stage_detail;

void clear_stage_leftovers(const fs::path& target) {
  const fs::path t = without_trailing_dots(target);
  const std::string name = t.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  const fs::path parent = parent_of(t);
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return;  // no parent: nothing was left there
  const Entry pe = entry_of(pfd.get(), parent);
  const std::string mark = stage_text(name);
  const std::string stem = stage_stem(parent, name);
  for (const auto& n : names_in(pfd.get(), parent)) {
    std::string held;
    Fd wfd = open_marked_stage(pfd.get(), n, pe, held);
    if (!wfd) continue;
    const fs::path path = parent / n;
    const bool ours = held == mark || half_marked(wfd.get(), n, stem, held, mark);
    if (!ours && (n.compare(0, stem.size(), stem) != 0 || held.rfind(kStageText, 0) == 0))
      continue;
    if (::flock(wfd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running build's
    if (!ours) {
      // Named as a stage of this directory's builds, but without the mark that would make
      // it the kit's (an earlier kit removed the mark first when it cleared a stage).
      log::warning("{} is named as a stage of the builds of {} but carries no mark of the "
                   "kit's, so it is left where it is; remove it by hand if a build left it",
                   py_quote(path.string()), py_quote(t.string()));
      continue;
    }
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
      remove_at(pfd.get(), n, path, pe, kStageMark);
    } catch (const std::exception& err) {
      log::warning("cannot remove {}, which a stopped build of {} left{}: {}; its owner "
                   "removes it by hand", py_quote(path.string()), py_quote(t.string()),
                   whose_if_other(entry_of(wfd.get(), path).uid), err.what());
    }
  }
}

fs::path mount_point_within(const fs::path& dir) {
  Fd fd = open_dir(dir, dir);
  bool mount = false;
  return obstacle_within(fd.get(), dir, entry_of(fd.get(), dir), false, mount);
}

fs::path read_only_within(const fs::path& dir) {
  Fd fd = open_dir(dir, dir);
  const Entry e = entry_of(fd.get(), dir);
  if (e.uid == ::geteuid() && !(e.mode & S_IWUSR)) return dir;
  return read_only_below(fd.get(), dir, e);
}

void remove_tree_here(const fs::path& path, std::string_view last) {
  const fs::path p = without_trailing_dots(path);
  Fd pfd(::open(parent_of(p).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) raise_os_error(errno, path);
  const std::string name = p.filename().string();
  const Entry e = entry_at(pfd.get(), name.c_str(), path);
  if (!e.exists) return;
  if (S_ISDIR(e.mode) && e.crosses(entry_of(pfd.get(), parent_of(p)))) mounted_inside(path);
  remove_at(pfd.get(), name, path, e, last);
}

}  // namespace vexakit
