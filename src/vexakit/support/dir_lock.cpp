#include "vexakit/support/dir_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/staged_dir_p.hpp"

namespace fs = std::filesystem;

namespace vexakit {

using namespace stage_detail;

namespace {

// A lock file that vanishes or changes between two looks is taken again; a file that does
// so without end (a link re-made at the name, a file system that lies) ends the take.
constexpr int kRetries = 1000;

std::function<void()>& wait_check() {
  static std::function<void()> check;
  return check;
}

struct HeldKey {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator<(const HeldKey& o) const {
    return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name);
  }
};

// Which thread holds which directory's lock (the lock file's directory and name), and the
// descriptors that hold flock()s (locks, stages, scratch directories): the process's
// copies. One mutex guards both, and fork() waits for it (see forked_child).
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

std::map<HeldKey, std::thread::id>& held_locks() {
  static std::map<HeldKey, std::thread::id> held;
  return held;
}

std::set<int>& lock_fds() {
  static std::set<int> fds;
  return fds;
}

// A child forked while a lock is held (a pool's worker, a script's os.fork) gets copies of
// the descriptors that hold it, and a flock() holds while any copy is open: the child
// would keep its parent's lock after the parent let it go or died, and wait for itself.
// It closes its copies at once (closing a copy never unlocks the parent's) and holds
// nothing. A tool started by posix_spawn is no such child: it gets the descriptors passed
// to it and holds the lock on.
void fork_prepare() { held_mutex().lock(); }
void fork_parent() { held_mutex().unlock(); }
void forked_child() {
  for (const int fd : lock_fds()) ::close(fd);
  lock_fds().clear();
  held_locks().clear();
  held_mutex().unlock();
}

void watch_forks() {
  static const bool watched = ::pthread_atfork(fork_prepare, fork_parent, forked_child) == 0;
  (void)watched;
}

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "this machine";
  return host;
}

// The mark, and the kit's earlier build locks' (taken over as the kit's).
constexpr std::string_view kEarlierMark = "vexakit build lock\n";

// Whether `text` is what the kit writes into a lock file: empty, or part of the mark (its
// maker is writing it), or the mark and a holder's line.
bool kit_text(const std::string& text) {
  for (const std::string_view mark : {kLockText, kEarlierMark}) {
    const size_t n = std::min(text.size(), mark.size());
    if (text.compare(0, n, mark.substr(0, n)) == 0) return true;
  }
  return false;
}

// The file's key as the kernel's lock lists give it ("fe:00:2148441").
std::string lock_key(const struct stat& st) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return key;
}

// Whether a line of a lock list ("1: FLOCK  ADVISORY  WRITE 12 fe:00:2148441 0 EOF", after
// "lock:" in a descriptor's fdinfo) is a flock() held on the file `key` (a waiter's line
// holds "->"); its process's number is put in `pid`.
bool held_flock(const std::string& line, const std::string& key, pid_t& pid) {
  if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos)
    return false;
  std::istringstream words(line);
  std::string index, kind, advisory, access, number, file;
  if (!(words >> index >> kind >> advisory >> access >> number >> file) || file != key)
    return false;
  try {
    pid = static_cast<pid_t>(std::stol(number));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The processes the kernel names as having taken a flock() of the file `st` (/proc/locks).
// The number stays that of the process that took it, after that process ended too.
std::vector<pid_t> lockers(const struct stat& st) {
  std::vector<pid_t> pids;
  std::ifstream in("/proc/locks");
  const std::string key = lock_key(st);
  pid_t pid = 0;
  for (std::string line; std::getline(in, line);)
    if (held_flock(line, key, pid)) pids.push_back(pid);
  return pids;
}

// The user a running process runs as, and when it started (clock ticks since boot), as
// /proc gives them; false where it has ended.
bool process_facts(pid_t pid, uid_t& uid, unsigned long long& started) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (pid <= 0 || ::stat(dir.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  started = 0;
  std::ifstream in(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command's name may hold anything
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; ++k)
      if (k == 22) started = std::strtoull(field.c_str(), nullptr, 10);
  }
  return true;
}

// Of the processes this one may look into (its user's; every one for root), other than
// itself, the one that has held a descriptor of the file `st` under its flock() longest:
// the process holding the lock where its taker ended (a tool it started). 0 where none is
// seen.
pid_t holding_process(const struct stat& st) {
  const std::string key = lock_key(st);
  pid_t found = 0;
  unsigned long long earliest = 0;
  using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;
  const Dir proc(::opendir("/proc"), ::closedir);
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const Dir fds(::opendir((dir + "/fd").c_str()), ::closedir);
    if (!fds) continue;  // another user's, or ended
    bool holds = false;
    while (const dirent* fd = ::readdir(fds.get())) {
      struct stat file {};
      if (fd->d_name[0] == '.' || ::fstatat(::dirfd(fds.get()), fd->d_name, &file, 0) != 0 ||
          file.st_dev != st.st_dev || file.st_ino != st.st_ino)
        continue;
      // A descriptor of the file: it holds the lock where its fdinfo lists the flock.
      std::ifstream info(dir + "/fdinfo/" + fd->d_name);
      pid_t taker = 0;
      for (std::string line; !holds && std::getline(info, line);)
        holds = line.rfind("lock:", 0) == 0 && held_flock(line.substr(5), key, taker);
      if (holds) break;
    }
    uid_t uid = 0;
    unsigned long long started = 0;
    if (holds && process_facts(static_cast<pid_t>(pid), uid, started) &&
        (!found || started < earliest)) {
      found = static_cast<pid_t>(pid);
      earliest = started;
    }
  }
  return found;
}

// Whom a waiter waits for, as the kernel knows it (never as the lock file's text says):
// the process that took the lock and its user; where that process has ended, the process
// holding the lock on (a tool it started) where this process may look into it, else the
// lock file's owner.
std::string holder_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "another process";
  const std::vector<pid_t> pids = lockers(st);
  if (pids.empty()) return "another process";
  const pid_t pid = pids.front();
  const std::string more =
      pids.size() > 1 ? " and " + std::to_string(pids.size() - 1) + " other process(es)" : "";
  uid_t uid = 0;
  unsigned long long started = 0;
  if (process_facts(pid, uid, started))
    return "process " + std::to_string(pid) + " of " + user_named(uid) + more;
  const std::string tool = "a tool that process " + std::to_string(pid) + " started";
  const pid_t holder = holding_process(st);
  if (holder && process_facts(holder, uid, started))
    return "process " + std::to_string(holder) + " of " + user_named(uid) + ", " + tool +
           " (that process has ended)" + more;
  return tool + " (that process has ended; the lock file is " + user_named(st.st_uid) + "'s)" +
         more;
}

// Whether the lock file `st`, in the folder `folder`, is another user's that this user
// could not take safely: where the folder's sticky bit lets its owner alone remove it,
// that user could remove it while this process holds it and make another, which this
// user's next process would take at once while this one holds the first. Where that user
// may remove this user's lock files as well (the folder's owner, any user of a folder
// that has no sticky bit), no lock file keeps the work apart from that user, and refusing
// would only turn away the folders users share in trust.
bool swappable(const struct stat& st, const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid;
}

// Whether `name` in `dirfd` is still the file `st` describes.
bool still_there(int dirfd, const char* name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A link at the directory's own name stands for the directory it names where the user
// made it; one another user made is followed nowhere.
fs::path followed(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  refuse_another_users_link(target, "use another directory");
  std::error_code ec;
  const fs::path real = fs::canonical(target, ec);
  if (ec) raise_os_error(ec.value(), target);
  return real;
}

}  // namespace

namespace stage_detail {

int open_lock_fd(const std::function<int()>& open) {
  watch_forks();
  std::lock_guard<std::mutex> guard(held_mutex());  // no fork between the open and the note
  const int fd = open();
  if (fd >= 0) lock_fds().insert(fd);
  return fd;
}

void close_lock_fd(int fd) noexcept {
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(held_mutex());  // no fork between the note and the close
  lock_fds().erase(fd);
  ::close(fd);
}

}  // namespace stage_detail

void set_wait_check(std::function<void()> check) { wait_check() = std::move(check); }

std::string user_named(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return std::string("user ") + found->pw_name;
  return "user " + std::to_string(uid);
}

void refuse_another_users_link(const fs::path& link, std::string_view way_on) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    throw OSError(py_quote(link.string()) + " is a symbolic link that " +
                  user_named(st.st_uid) + " made: vexakit follows no link another user made; "
                  "remove it, or " + std::string(way_on));
}

std::string whose_if_other(uid_t uid) {
  return uid == ::geteuid() ? std::string() : " (" + user_named(uid) + "'s)";
}

DirLock::DirLock(const fs::path& target, LockMode mode, std::string_view work,
                 const fs::path& shown, bool optional, bool wait)
    : mode_(mode), pid_(::getpid()) {
  shown_ = shown.empty() ? target : shown;
  const std::string named = py_quote(shown_.string());
  fs::path t = without_trailing_dots(target);
  if (t.filename().empty() || t.filename() == "." || t.filename() == "..") {
    std::error_code ec;
    t = fs::weakly_canonical(fs::absolute(t, ec), ec);
  }
  t = followed(t);
  name_ = t.filename().string();
  parent_ = parent_of(t);
  // The parent as the path resolves (through links), held from here on: the lock and the
  // directory are looked up in it by descriptor, so that a parent link re-pointed
  // meanwhile takes nothing elsewhere, and a path may be as long as the system allows.
  Fd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent && errno == EACCES) parent = Fd(::open(parent_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) raise_os_error(errno, parent_);
  parent_ = path_of_held(parent.get(), parent_);
  lock_name_ = "." + fitted(name_, name_room(parent_) - 1 - kLockTag.size()) + std::string(kLockTag);
  file_ = parent_ / lock_name_;
  const std::string lock = py_quote(file_.string());
  const char* n = lock_name_.c_str();
  const int dir = parent.get();
  struct stat pst {};
  if (::fstat(dir, &pst) != 0) raise_os_error(errno, parent_);
  const HeldKey key{pst.st_dev, pst.st_ino, lock_name_};
  {
    std::lock_guard<std::mutex> guard(held_mutex());
    const auto it = held_locks().find(key);
    if (it != held_locks().end() && it->second == std::this_thread::get_id())
      throw RuntimeError("this thread holds the lock of " + named + " already: a " +
                         std::string(work) + " of it waits for the work that holds it, which "
                         "would never end; end that work first");
  }
  const auto refuse = [&](const std::string& what) {
    // Another user's, in a sticky folder not this user's: that user alone may move it.
    struct stat st {};
    const bool theirs = ::fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        st.st_uid != ::geteuid() && (pst.st_mode & S_ISVTX) &&
                        pst.st_uid != ::geteuid();
    throw OSError(lock + " is no lock of vexakit's but " + what +
                  (theirs ? " of " + user_named(st.st_uid) + "'s" : std::string()) +
                  ": it stands where vexakit keeps the lock of " + named +
                  (theirs ? "; this folder's sticky bit lets " + user_named(st.st_uid) +
                                " alone move it away: ask that user to, or use a folder of "
                                "your own"
                          : std::string("; move it away")));
  };
  const int lock_kind = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  bool told = false;
  for (int round = 0;; ++round) {
    if (round > kRetries)
      throw OSError("cannot take the lock of " + named + ": " + lock + " changes each time it is "
                    "opened (removed and made again " + std::to_string(kRetries) +
                    " times); see what makes it");
    bool writable = true, made = true, holding = false;
    const auto open_at = [&](int flags) {
      return open_lock_fd([&] { return ::openat(dir, n, flags, 0644); });
    };
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open_at(O_RDWR | O_CREAT | O_EXCL | kFlags);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && (err == EEXIST || err == EACCES || err == EPERM || err == EROFS)) {
      made = false;
      const int made_err = err;
      for (const int flags : {O_RDWR, O_RDONLY}) {  // another user's file is held for reading
        fd = open_at(flags | kFlags);
        err = fd < 0 ? errno : 0;
        writable = flags == O_RDWR;
        if (fd >= 0 || (err != EACCES && err != EPERM && err != EROFS)) break;
      }
      if (fd < 0 && err == ENOENT) {
        if (made_err == EEXIST) continue;  // its holder removed it meanwhile
        if (optional) return;  // none there, and none may be made: nothing to hold
        const std::string take_turns =
            "cannot make the lock of " + named + " in " + py_quote(parent_.string()) + " (" +
            std::strerror(made_err) + "): builds, runs and checks of a directory take turns "
            "by a lock file beside it; ";
        if (pst.st_uid != ::geteuid())
          throw OSError(take_turns + py_quote(parent_.string()) + " belongs to " +
                        user_named(pst.st_uid) + ", who may make it there: let " +
                        user_named(pst.st_uid) + " do this " + std::string(work) +
                        ", or copy the directory into a folder of your own");
        throw OSError(take_turns + "use a directory whose parent you may write");
      }
    }
    if (fd < 0) {
      if (err == ELOOP) refuse("a symbolic link");
      if (err == EISDIR) refuse("a directory");
      if (err == ENXIO) refuse("a socket");
      if (err == EACCES || err == EPERM) {
        struct stat st {};
        const std::string whose =
            ::fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) == 0
                ? user_named(st.st_uid) + "'s, mode " + mode_text(st.st_mode)
                : std::string("no longer there");
        throw OSError("cannot take the lock of " + named + ": " + lock + " (" + whose +
                      ") cannot be opened (" + std::strerror(err) + "); once no work of its "
                      "owner uses the directory, its owner (or you, where you may) removes it, "
                      "and the next one makes its own");
      }
      raise_os_error(err, file_);
    }
    struct stat st {};
    try {
      if (::fstat(fd, &st) != 0) raise_os_error(errno, file_);
      if (S_ISFIFO(st.st_mode)) refuse("a FIFO");
      if (!S_ISREG(st.st_mode)) refuse("a device or other special file");
      if (st.st_nlink == 0) {  // its last holder removed it since it was opened: anew
        close_lock_fd(fd);
        continue;
      }
      if (st.st_nlink != 1)  // a hard link names a file of the user's, even an empty one
        refuse("a file with " + std::to_string(st.st_nlink - 1) + " other name(s) (a hard link)");
      if (made) {
        // Readable by every user whatever the umask: a lock another user may not open would
        // turn that user's work on the directory away. The mark first: the file is the
        // kit's at every moment (an empty one counts as well).
        (void)::fchmod(fd, (st.st_mode & 0777) | 0444);
        (void)::pwrite(fd, kLockText.data(), kLockText.size(), 0);
      } else if (!kit_text(small_file_of(fd))) {
        refuse("a file holding something else");
      } else if (swappable(st, pst)) {
        throw OSError("cannot take the lock of " + named + ": " + lock + " (" +
                      user_named(st.st_uid) + "'s, mode " + mode_text(st.st_mode) +
                      ") stands in a folder whose sticky bit lets its owner alone remove it: "
                      "its owner could remove it while you hold it and make another, and two "
                      "works of the directory would run at once; once no work of its owner "
                      "uses the directory, its owner removes it, and the next one makes its "
                      "own; or use a folder of your own");
      }
      if (::flock(fd, lock_kind | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
          holding = made;  // a lock no one can take: the file this take made goes
          throw OSError("cannot lock " + lock + " (" + std::strerror(errno) + "): the work on " +
                        named + " takes turns by that lock (flock), which this file system "
                        "does not take; use a directory on another file system");
        }
        if (!wait) {  // another holds it: left to that holder, its file too
          close_lock_fd(fd);
          return;
        }
        if (!told) {
          log::warning("{} is in use by {}: this {} waits until that ends", named,
                       holder_of(fd), work);
          told = true;
        }
        for (int ms = 2;; ms = std::min(ms * 2, 100)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          if (wait_check()) wait_check()();
          if (::flock(fd, lock_kind | LOCK_NB) == 0) break;
          if (errno != EWOULDBLOCK && errno != EINTR) raise_os_error(errno, file_);
        }
      }
      holding = true;
      // The file is still the lock's: a holder that ended removed the one it held.
      if (!still_there(dir, n, st)) {
        close_lock_fd(fd);
        continue;
      }
      if (mode == LockMode::exclusive && writable) {
        // The holder's line only names it to a waiter: where the file system has no room
        // for it (a full disk, which a removal may be meant to free) the mark alone holds
        // the lock as well. The mark is never cut.
        const std::string text = std::string(kLockText) + "process " +
                                 std::to_string(::getpid()) + " of " + user_named(::geteuid()) +
                                 " on " + host_name() + "\n";
        const ssize_t wrote = ::pwrite(fd, text.data(), text.size(), 0);
        const int werr = wrote < 0 ? errno : 0;
        if (wrote < 0 && werr != ENOSPC && werr != EDQUOT && werr != EFBIG)
          raise_os_error(werr, file_);
        if (wrote == static_cast<ssize_t>(text.size()) && ::ftruncate(fd, wrote) != 0)
          raise_os_error(errno, file_);
      }
    } catch (...) {
      // Refused or interrupted: the file goes only where this take holds it whole, never
      // while another process may hold it (a waiter that made the file and is stopped
      // leaves it to its holder).
      if (holding && mode == LockMode::shared) holding = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (holding && still_there(dir, n, st)) ::unlinkat(dir, n, 0);
      close_lock_fd(fd);
      throw;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    parent_dev_ = pst.st_dev;
    parent_ino_ = pst.st_ino;
    {
      std::lock_guard<std::mutex> guard(held_mutex());
      held_locks()[key] = std::this_thread::get_id();
    }
    fd_ = fd;
    parent_fd_ = parent.release();
    return;
  }
}

bool DirLock::held_here() const {
  if (fd_ < 0 || ::getpid() != pid_) return false;
  std::lock_guard<std::mutex> guard(held_mutex());
  const auto it = held_locks().find(HeldKey{parent_dev_, parent_ino_, lock_name_});
  return it != held_locks().end() && it->second == std::this_thread::get_id();
}

void DirLock::release(bool remove_file) noexcept {
  if (fd_ < 0) return;
  if (::getpid() != pid_) {
    // A forked child's copy: it closed the lock's descriptor when it was forked, and the
    // lock and its file are its parent's.
    fd_ = -1;
    parent_fd_ = -1;
    return;
  }
  // The file goes with its last holder: an exclusive one, or a shared one that can take
  // it whole (a waiter then finds it gone and makes a new one).
  if (remove_file && (mode_ == LockMode::exclusive || ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
    struct stat now {};
    if (::fstatat(parent_fd_, lock_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == dev_ && now.st_ino == ino_)
      ::unlinkat(parent_fd_, lock_name_.c_str(), 0);  // another user's stays where it may not go
  }
  close_lock_fd(fd_);
  fd_ = -1;
  ::close(parent_fd_);
  parent_fd_ = -1;
  std::lock_guard<std::mutex> guard(held_mutex());
  held_locks().erase(HeldKey{parent_dev_, parent_ino_, lock_name_});
}

}  // namespace vexakit
