// The mirror of an overlay build: the directory as it stands, made anew of hard links
// beside it; what the user changes there while the build runs carried into it before the
// exchange (reconcile) and out of the earlier tree after it (drain); the directory's
// links put in again where the build left their names free.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

namespace stage_detail {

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

}  // namespace stage_detail

using namespace stage_detail;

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

}  // namespace vexakit
