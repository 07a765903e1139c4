#include "vexakit/support/staged_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace {

constexpr std::string_view kStageTag = ".vexakit-stage-";
constexpr std::string_view kEarlier = "-earlier";
constexpr std::string_view kFaultVariable = "VEXAKIT_STAGE_FAULT";

// What an injected kill throws: it passes every handler that would clean up.
class InjectedKill : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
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

bool lstat_of(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  raise_os_error(errno, path);
}

bool exists_as_entry(const fs::path& path) {
  struct stat st {};
  return lstat_of(path, st);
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of a stage's name: "<prefix>.vexakit-stage-<pid>-<n>[-earlier]", where the
// prefix is empty (a stage inside its target, as older kits made them) or "." and the
// target's name (beside it).
struct StageName {
  std::string prefix;
  bool earlier = false;
};

std::optional<StageName> stage_name(std::string_view name) {
  const size_t at = name.rfind(kStageTag);
  if (at == std::string_view::npos || (at > 0 && name[0] != '.')) return std::nullopt;
  std::string_view rest = name.substr(at + kStageTag.size());
  StageName parts{std::string(name.substr(0, at)), false};
  if (rest.size() > kEarlier.size() && rest.substr(rest.size() - kEarlier.size()) == kEarlier) {
    parts.earlier = true;
    rest.remove_suffix(kEarlier.size());
  }
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) ||
      !all_digits(rest.substr(dash + 1)))
    return std::nullopt;
  return parts;
}

// A lock on the directory at `path` (its descriptor), -1 when a running build holds one,
// -2 when no directory stands there to lock. A lock goes with the process that holds it,
// however it ends.
int lock_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  ::close(fd);
  return -1;
}

void copy_file_bytes(const fs::path& from, const fs::path& to, mode_t mode) {
  std::string bytes;
  read_file(from, bytes);
  write_file_atomically(to, bytes);
  ::chmod(to.c_str(), mode & 07777);
}

// A hard link of a file, device, pipe or socket; the bytes of a regular file where the
// file system makes no link.
void link_entry(const fs::path& source, const fs::path& twin, const struct stat& st,
                const fs::path& shown) {
  if (::link(source.c_str(), twin.c_str()) == 0) return;
  const int err = errno;
  if (!S_ISREG(st.st_mode) ||
      (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EACCES))
    raise_os_error(err, shown);
  copy_file_bytes(source, twin, st.st_mode);
}

void rename_or_raise(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, to);
}

void remove_tree(const fs::path& path, const fs::path& shown) {
  std::error_code ec;
  fs::remove_all(path, ec);  // links are removed as links
  if (ec) raise_os_error(ec.value(), shown);
}

void remove_leftover(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    log::warning("cannot remove {}, a stage that a stopped build left: {}",
                 py_quote(path.string()), ec.message());
}

}  // namespace

// ---- leftovers --------------------------------------------------------------------------

bool is_stage_leftover(const fs::path& dir, const std::string& name) {
  const auto parts = stage_name(name);
  if (!parts) return false;
  const int fd = lock_directory(dir / name);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void clear_stage_leftovers(const fs::path& target, bool restore) {
  const fs::path t = without_trailing_dots(target);
  const std::string name = t.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  fs::path parent = t.parent_path();
  if (parent.empty()) parent = ".";
  const std::string beside = "." + name;
  std::vector<std::string> names;
  try {
    names = entry_names(parent);
  } catch (const Error&) {
    return;  // no parent to look in: nothing was left there
  }
  for (const auto& n : names) {
    const auto parts = stage_name(n);
    if (!parts || parts->prefix != beside) continue;
    const fs::path path = parent / n;
    const int fd = lock_directory(path);
    if (fd < 0) continue;  // a running build's, or not a directory the kit made
    if (parts->earlier && restore && !exists_as_entry(t) &&
        ::rename(path.c_str(), t.c_str()) == 0) {
      log::warning("{} was set aside by a build that stopped before it moved in; it is back "
                   "in place", py_quote(t.string()));
    } else {
      remove_leftover(path);
    }
    ::close(fd);
  }
  struct stat st {};
  if (::lstat(t.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  try {
    names = entry_names(t);
  } catch (const Error&) {
    return;
  }
  for (const auto& n : names) {
    const auto parts = stage_name(n);
    if (!parts || !parts->prefix.empty()) continue;
    const int fd = lock_directory(t / n);
    if (fd < 0) continue;
    remove_leftover(t / n);
    ::close(fd);
  }
}

// ---- the stage --------------------------------------------------------------------------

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
    if (fault_ == Fault::none || !all_digits(rest))
      throw ValueError(std::string(kFaultVariable) + " must be kill, sigkill or fail, a colon and "
                       "a step number (and :rename), not " + py_quote(text));
    fault_at_ = std::stoll(rest);
  }
  try {
    const fs::path name = target_.filename();
    if (mode_ == StageMode::replace) {
      check_kit_removal(target_, RemovalScope::kit_or_empty);
    } else {
      struct stat st {};
      if (lstat_of(target_, st) && S_ISLNK(st.st_mode)) {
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
    fs::path parent = target_.parent_path();
    if (parent.empty()) parent = ".";
    clear_stage_leftovers(target_, true);

    struct stat st {};
    target_existed_ = ::stat(target_.c_str(), &st) == 0;
    if (!target_existed_ && errno != ENOENT) raise_os_error(errno, target_);
    if (target_existed_ && !S_ISDIR(st.st_mode)) raise_os_error(EEXIST, target_);
    if (target_existed_ && mode_ == StageMode::overlay && holds_protected_place(target_))
      throw ValueError("refusing to build into " + py_quote(target_.string()) +
                       ": it is the root, the working or home directory or one of their "
                       "ancestors, which a build cannot move in whole; name a directory "
                       "below it");
    if (!target_existed_) make_missing(parent);
    make_stage(parent, "." + target_.filename().string() + std::string(kStageTag));
    if (mode_ == StageMode::replace) {
      mark_as_kit_made(stage_);
    } else {
      bool fresh = true;
      if (target_existed_)
        for (const auto& n : entry_names(target_))
          if (!stage_name(n)) fresh = false;
      if (!fresh)
        mirror(target_, stage_, {});
      else if (mark_new)
        mark_as_kit_made(stage_);  // a directory the build makes (or finds empty) is the kit's
      if (target_existed_) ::chmod(stage_.c_str(), st.st_mode & 07777);  // the directory's mode
    }
    step(stage_);
  } catch (...) {
    abandon();
    throw;
  }
}

StagedDirectory::~StagedDirectory() {
  if (state_ == State::open) abandon();
  release_locks();
}

fs::path StagedDirectory::user_path(const fs::path& path) const {
  if (stage_.empty()) return path;
  const std::string s = path.string(), base = stage_.string();
  if (s == base) return target_;
  if (s.size() > base.size() && s.compare(0, base.size(), base) == 0 && s[base.size()] == '/')
    return fs::path(target_.string() + s.substr(base.size()));
  return path;
}

void StagedDirectory::step(const fs::path& where) {
  if (fault_ == Fault::none || ++steps_ != fault_at_) return;
  switch (fault_) {
    case Fault::sigkill:
      ::kill(::getpid(), SIGKILL);
      break;
    case Fault::kill:
      state_ = State::killed;
      release_locks();
      throw InjectedKill("fault injected: the build of " + py_quote(target_.string()) +
                         " stopped at step " + std::to_string(steps_) + " (" +
                         py_quote(user_path(where).string()) + ") as a kill would stop it");
    case Fault::fail:
      raise_os_error(EIO, user_path(where));
    case Fault::none:
      break;
  }
}

void StagedDirectory::release_locks() noexcept {
  for (int fd : locks_) ::close(fd);
  locks_.clear();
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
      const int fd = lock_directory(stage_);
      if (fd >= 0) locks_.push_back(fd);
      return;
    }
    if (errno != EEXIST) raise_os_error(errno, target_);
  }
  raise_os_error(EEXIST, target_);
}

void StagedDirectory::mirror(const fs::path& from, const fs::path& to, const fs::path& rel) {
  for (const auto& name : entry_names(from)) {
    if (stage_name(name)) continue;  // a stage is no build's and no user's
    struct stat st {};
    if (lstat_of(from / name, st)) mirror_entry(from / name, to / name, rel / name, st);
  }
}

void StagedDirectory::mirror_entry(const fs::path& source, const fs::path& twin,
                                   const fs::path& key, const struct stat& st) {
  seen_.insert(key);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(twin.c_str(), 0700) != 0) raise_os_error(errno, source);
    mirror(source, twin, key);
    ::chmod(twin.c_str(), st.st_mode & 07777);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path says = fs::read_symlink(source, ec);
    if (ec) raise_os_error(ec.value(), source);
    links_[key] = says.string();  // goes in when the build is done (restore_links)
  } else {
    link_entry(source, twin, st, source);
  }
}

void StagedDirectory::carry_newcomers(const fs::path& from, const fs::path& into,
                                      const fs::path& rel, bool move) {
  for (const auto& name : entry_names(from)) {
    if (stage_name(name)) continue;
    const fs::path source = from / name, twin = into / name, key = rel / name;
    struct stat st {}, there {};
    if (!lstat_of(source, st)) continue;
    const bool taken = lstat_of(twin, there);
    if (seen_.count(key)) {
      if (S_ISDIR(st.st_mode) && taken && S_ISDIR(there.st_mode))
        carry_newcomers(source, twin, key, move);
      continue;
    }
    if (taken) continue;  // the build's own entry of that name stands
    step(user_path(source));
    if (!move) {
      mirror_entry(source, twin, key, st);
    } else {
      seen_.insert(key);
      if (::rename(source.c_str(), twin.c_str()) != 0) raise_os_error(errno, twin);
    }
  }
}

void StagedDirectory::restore_links() {
  std::vector<std::string> replaced;
  for (const auto& [key, says] : links_) {
    bool dropped = false;
    for (fs::path p = key; !p.empty() && !dropped; p = p.parent_path()) dropped = discarded_.count(p);
    if (dropped) continue;
    const fs::path twin = stage_ / key;
    struct stat st {};
    if (!lstat_of(twin.parent_path(), st) || !S_ISDIR(st.st_mode)) continue;  // its directory went
    if (lstat_of(twin, st)) {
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
  remove_tree(stage_ / key, target_ / key);
  discarded_.insert(key);
}

void StagedDirectory::swap_in() {
  step(target_);
  if (!exists_as_entry(target_)) {
    // Nothing to exchange with: the stage takes the name, unless something came there.
    if (::renameat2(AT_FDCWD, stage_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err != EINVAL && err != ENOSYS && err != ENOTSUP) raise_os_error(err, target_);
      rename_or_raise(stage_, target_);
    }
    return;
  }
  const int fd = lock_directory(target_);  // the earlier tree stays ours until it is gone
  if (fd >= 0) locks_.push_back(fd);
  if (!plain_rename_ &&
      ::renameat2(AT_FDCWD, stage_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    earlier_ = stage_;
    return;
  }
  if (!plain_rename_ && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    raise_os_error(errno, target_);
  // No exchange on this file system: the earlier tree steps aside first; a build stopped
  // in between leaves it there, and the next build of the directory puts it back.
  const fs::path aside = stage_.string() + std::string(kEarlier);
  if (::rename(target_.c_str(), aside.c_str()) != 0) raise_os_error(errno, target_);
  step(target_);
  if (::rename(stage_.c_str(), target_.c_str()) != 0) {
    const int failed = errno;
    ::rename(aside.c_str(), target_.c_str());
    raise_os_error(failed, target_);
  }
  earlier_ = aside;
}

void StagedDirectory::remove_earlier() {
  if (earlier_.empty()) return;
  try {
    // Two steps stand for the removal: before its first entry goes, and before the
    // emptied tree itself (a stop in between leaves a part of it, as either does).
    const auto names = entry_names(earlier_);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i == 0) step(earlier_ / names[i]);
      remove_tree(earlier_ / names[i], earlier_ / names[i]);
    }
    step(earlier_);
    if (::rmdir(earlier_.c_str()) != 0) raise_os_error(errno, earlier_);
  } catch (const InjectedKill&) {
    throw;
  } catch (const std::exception& e) {
    log::warning("the build of {} is in place, but the earlier tree could not be removed "
                 "({}); it is left at {}, which the next build of the directory removes",
                 py_quote(target_.string()), e.what(), py_quote(earlier_.string()));
  }
}

std::vector<std::string> StagedDirectory::commit() {
  if (state_ != State::open)
    throw RuntimeError("the build of " + py_quote(target_.string()) + " is no longer open");
  std::vector<std::string> gone;
  if (mode_ == StageMode::overlay) {
    if (exists_as_entry(target_)) carry_newcomers(target_, stage_, {}, false);
    restore_links();
  } else if (check_kit_removal(target_, RemovalScope::kit_or_empty)) {
    const auto before = entry_names(target_), after = entry_names(stage_);
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    gone.erase(std::remove_if(gone.begin(), gone.end(),
                              [](const std::string& n) { return n == kKitMarker || stage_name(n); }),
               gone.end());
  }
  swap_in();
  state_ = State::committed;  // the build stands; from here on nothing is reported as failed
  if (mode_ == StageMode::overlay && !earlier_.empty()) {
    // Whatever came into the directory between the last look and the exchange.
    try {
      carry_newcomers(earlier_, target_, {}, true);
    } catch (const InjectedKill&) {
      throw;
    } catch (const std::exception& e) {
      // Kept for the user, under a name no later build takes for a stage it may remove.
      const fs::path kept = earlier_.string() + "-kept";
      if (::rename(earlier_.c_str(), kept.c_str()) == 0) earlier_ = kept;
      log::warning("the build of {} is in place, but entries that came into it meanwhile "
                   "could not all be moved across ({}); they are at {}",
                   py_quote(target_.string()), e.what(), py_quote(earlier_.string()));
      earlier_.clear();
    }
  }
  remove_earlier();
  release_locks();
  return gone;
}

void StagedDirectory::abandon() noexcept {
  if (state_ != State::open) return;
  state_ = State::abandoned;
  std::error_code ec;
  if (!stage_.empty()) fs::remove_all(stage_, ec);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());  // when empty
  release_locks();
}

}  // namespace vexakit
