#include "vexakit/support/staged_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace {

constexpr std::string_view kStageTag = ".vexakit-stage-";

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

bool lstat_of(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  raise_os_error(errno, path);
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) raise_os_error(ec.value(), dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_stage_name(const std::string& name) {
  return name.find(kStageTag) != std::string::npos;
}

void copy_file_bytes(const fs::path& from, const fs::path& to, mode_t mode) {
  std::string bytes;
  read_file(from, bytes);
  write_file_atomically(to, bytes);
  ::chmod(to.c_str(), mode & 07777);
}

void rename_or_raise(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, to);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // links are removed as links
  if (ec) raise_os_error(ec.value(), path);
}

}  // namespace

StagedDirectory::StagedDirectory(fs::path target, StageMode mode, bool mark_new)
    : target_(without_trailing_dots(std::move(target))), mode_(mode) {
  if (target_.empty()) throw ValueError("the directory path is empty");
  try {
    if (mode_ == StageMode::replace) {
      check_kit_removal(target_, RemovalScope::kit_or_empty);
      const fs::path name = target_.filename();
      fs::path parent = target_.parent_path();
      if (name == ".." || name == ".") {
        // A parent's parent: the rule above refused every such place that exists.
        raise_os_error(EINVAL, target_);
      }
      if (parent.empty()) parent = ".";
      make_missing(parent);
      make_stage(parent, "." + name.string() + std::string(kStageTag));
      mark_as_kit_made(stage_);
      return;
    }
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) raise_os_error(errno, target_);
    if (exists && !S_ISDIR(st.st_mode)) raise_os_error(EEXIST, target_);
    bool fresh = !exists;
    if (exists) {
      fresh = true;
      for (const auto& name : entry_names(target_))
        if (!is_stage_name(name)) fresh = false;
    } else {
      make_missing(target_);
    }
    make_stage(target_, std::string(kStageTag));
    if (!fresh)
      mirror(target_, stage_, {});
    else if (mark_new)
      mark_as_kit_made(stage_);  // a directory the build makes (or finds empty) is the kit's
  } catch (...) {
    abandon();
    throw;
  }
}

StagedDirectory::~StagedDirectory() {
  if (state_ == State::open) abandon();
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
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, *it);
    made_.push_back(*it);
  }
}

void StagedDirectory::make_stage(const fs::path& parent, const std::string& stem) {
  // mkdir, not mkdtemp: the build's directory gets the mode any new directory gets.
  static std::atomic<uint64_t> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / (stem + std::to_string(::getpid()) + "-" +
                                   std::to_string(serial.fetch_add(1)));
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      stage_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) raise_os_error(errno, candidate);
  }
  raise_os_error(EEXIST, parent / stem);
}

void StagedDirectory::mirror(const fs::path& from, const fs::path& to, const fs::path& rel) {
  for (const auto& name : entry_names(from)) {
    if (rel.empty() && is_stage_name(name)) continue;
    const fs::path source = from / name, twin = to / name, key = rel / name;
    struct stat st {};
    if (!lstat_of(source, st)) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(twin.c_str(), st.st_mode & 07777) != 0) raise_os_error(errno, twin);
      mirror(source, twin, key);
    } else if (S_ISREG(st.st_mode)) {
      if (::link(source.c_str(), twin.c_str()) != 0) {
        const int err = errno;
        if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EACCES)
          raise_os_error(err, twin);
        copy_file_bytes(source, twin, st.st_mode);  // a file system without hard links
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path points_to = fs::read_symlink(source, ec);
      if (ec) raise_os_error(ec.value(), source);
      if (::symlink(points_to.c_str(), twin.c_str()) != 0) raise_os_error(errno, twin);
    } else {
      continue;  // a device, pipe or socket is no build's: left where it stands
    }
    struct stat made {};
    if (!lstat_of(twin, made)) raise_os_error(ENOENT, twin);
    mirrored_[key] = {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)};
  }
}

void StagedDirectory::remove_mirrored(const fs::path& path, const fs::path& rel) {
  struct stat st {};
  if (!lstat_of(path, st)) return;
  if (S_ISDIR(st.st_mode)) {
    // Only what the mirror held: whatever came into the directory meanwhile stays.
    for (const auto& name : entry_names(path))
      if (mirrored_.count(rel / name)) remove_mirrored(path / name, rel / name);
    if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      raise_os_error(errno, path);
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, path);
}

void StagedDirectory::sync(const fs::path& into, const fs::path& from, const fs::path& rel) {
  const auto staged = entry_names(from);
  const std::set<std::string> kept(staged.begin(), staged.end());
  for (const auto& name : staged) {
    const fs::path s = from / name, t = into / name, key = rel / name;
    struct stat s_st {}, t_st {};
    if (!lstat_of(s, s_st)) continue;
    const bool t_exists = lstat_of(t, t_st);
    if (S_ISDIR(s_st.st_mode)) {
      if (t_exists && S_ISDIR(t_st.st_mode)) {
        sync(t, s, key);
        continue;
      }
      if (t_exists && ::unlink(t.c_str()) != 0) raise_os_error(errno, t);
      rename_or_raise(s, t);
      continue;
    }
    const auto twin = mirrored_.find(key);
    if (twin != mirrored_.end() &&
        twin->second == Identity{static_cast<uint64_t>(s_st.st_dev),
                                 static_cast<uint64_t>(s_st.st_ino)})
      continue;  // the build left it as the mirror had it
    if (t_exists && S_ISDIR(t_st.st_mode)) remove_tree(t);
    rename_or_raise(s, t);
  }
  for (const auto& name : entry_names(into)) {
    if (kept.count(name) || (rel.empty() && is_stage_name(name))) continue;
    if (mirrored_.count(rel / name)) remove_mirrored(into / name, rel / name);  // the build removed it
  }
}

std::vector<std::string> StagedDirectory::commit_replace() {
  struct stat st {};
  if (!lstat_of(target_, st)) {
    rename_or_raise(stage_, target_);
    return {};
  }
  check_kit_removal(target_, RemovalScope::kit_or_empty);
  const auto before = entry_names(target_);
  const auto after = entry_names(stage_);
  if (::renameat2(AT_FDCWD, stage_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) raise_os_error(err, target_);
    // No exchange on this file system: the earlier tree steps aside first.
    const fs::path aside = stage_.string() + "-earlier";
    rename_or_raise(target_, aside);
    if (::rename(stage_.c_str(), target_.c_str()) != 0) {
      const int failed = errno;
      ::rename(aside.c_str(), target_.c_str());
      raise_os_error(failed, target_);
    }
    stage_ = aside;
  }
  state_ = State::committed;  // the build stands; the earlier tree sits at the stage's path
  remove_tree(stage_);
  std::vector<std::string> gone;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  gone.erase(std::remove(gone.begin(), gone.end(), std::string(kKitMarker)), gone.end());
  return gone;
}

std::vector<std::string> StagedDirectory::commit() {
  if (state_ != State::open)
    throw RuntimeError("the build of " + py_quote(target_.string()) + " is no longer open");
  if (mode_ == StageMode::replace) {
    auto gone = commit_replace();
    state_ = State::committed;
    return gone;
  }
  sync(target_, stage_, {});
  state_ = State::committed;
  remove_tree(stage_);
  return {};
}

void StagedDirectory::abandon() noexcept {
  if (state_ != State::open) return;
  state_ = State::abandoned;
  std::error_code ec;
  if (!stage_.empty()) fs::remove_all(stage_, ec);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());  // when empty
}

}  // namespace vexakit
