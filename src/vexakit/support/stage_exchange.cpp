// Moving a build in: the last looks at the directory, the exchange (or, where the file
// system has none, its two renames, the earlier tree set aside in between), and the
// earlier tree's removal once the build is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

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
      Fd now = try_open_dir_at(parent_fd_, target_.filename().c_str());
      if (!now || !entry_of(now.get(), target_).same_file(tree_id_))
        throw OSError(py_quote(target_.string()) + " changed right after the build moved in");
      for (int round = 0;; ++round) {
        drain(old.get(), now.get(), {});
        if (names_in(old.get(), target_).empty() || round >= 20) break;
      }
    } else {
      for (const auto& n : names) remove_at(old.get(), n, target_ / n, target_id_, {}, true);
    }
    step(target_);
    if (::unlinkat(wrap_fd_, leaf, AT_REMOVEDIR) != 0) raise_os_error(errno, target_);
  } catch (const InjectedKill&) {
    throw;
  } catch (const std::exception& e) {
    // Kept for the user, under a name that no later build takes for its own.
    const fs::path kept =
        keep_beside(wrap_fd_, leaf, parent_fd_, parent_, target_.filename().string());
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
  refuse_forked();
  if (state_ != State::open)
    throw RuntimeError("the build of " + py_quote(target_.string()) + " is no longer open");
  std::vector<std::string> gone;
  naming_the_target([&] {
    const int parent = parent_fd_;
    const std::string name = target_.filename().string();
    check_unchanged(entry_at(parent, name.c_str(), target_), "before it moved in");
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
        Fd from(open_target(parent, "before it moved in"));
        reconcile(from.get(), tree.get(), {});
      }
      restore_links();
    } else if (check_kit_removal(where_, RemovalScope::kit_or_empty)) {
      const Fd from(open_target(parent, "before it moved in"));
      const auto before = names_in(from.get(), target_), after = names_in(tree.get(), target_);
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(gone));
      gone.erase(std::remove(gone.begin(), gone.end(), std::string(kKitMarker)), gone.end());
    }
    if (target_existed_) take_identity(tree.get(), target_id_, false);
    swap_in(parent);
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
    const PutBack earlier =
        put_back_earlier(wrap_fd_, parent_fd_, parent_, target_.filename().string());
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

}  // namespace vexakit
