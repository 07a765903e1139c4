// The staged build's own pieces, shared by its parts (the stage, the lock, the mirror,
// the exchange, the flush, the leftovers) and by the removal rule beside them
// (safe_remove.cpp), and by nothing else: the bindings and users include staged_dir.hpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/staged_dir.hpp"

namespace vexakit {

template <class F>
void StagedDirectory::naming_the_target(F&& work) {
  try {
    work();
  } catch (const FileNotFoundError& e) {
    throw FileNotFoundError(user_text(e.what()));
  } catch (const OSError& e) {
    throw OSError(user_text(e.what()));
  } catch (const ValueError& e) {  // the removal rule's refusals
    throw ValueError(user_text(e.what()));
  }
}

namespace stage_detail {

constexpr std::string_view kStageTag = ".vexakit-stage-";
constexpr std::string_view kStageMark = ".vexakit-stage";
constexpr std::string_view kStageText = "vexakit build stage of\n";
constexpr std::string_view kLockTag = ".vexakit-lock";
constexpr std::string_view kLockText = "vexakit lock\n";
constexpr std::string_view kKeptTag = ".vexakit-earlier-";
constexpr const char* kTree = "tree";
constexpr const char* kEarlier = "earlier";
constexpr const char* kDiscard = "discard";
constexpr std::string_view kFaultVariable = "VEXAKIT_STAGE_FAULT";
constexpr const char* kFlushVariable = "VEXAKIT_STAGE_FLUSH";

// What an injected kill throws: it passes every handler that would clean up.
class InjectedKill : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A descriptor, closed when it goes.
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

// ---- descriptors that hold flock()s (dir_lock.cpp) ------------------------------------------

// The descriptor `open` gives, noted as one that holds a flock() (a lock, a stage, a
// scratch directory): a child forked later closes its copy at once. close_lock_fd forgets
// and closes it.
int open_lock_fd(const std::function<int()>& open);
void close_lock_fd(int fd) noexcept;

// ---- paths and entries (stage_fs.cpp) -----------------------------------------------------

std::filesystem::path without_trailing_dots(std::filesystem::path path);
// The directory that holds `path`: "." for a bare name.
std::filesystem::path parent_of(const std::filesystem::path& path);
// The path by which the directory open at `fd` is found now, without links; `fallback`
// where the system gives none that leads to it.
std::filesystem::path path_of_held(int fd, const std::filesystem::path& fallback);
// What stands at `name` in `dirfd`, never through a link (nothing: `exists` false);
// OSError naming `shown` where it cannot be looked at.
Entry entry_at(int dirfd, const char* name, const std::filesystem::path& shown, int flags = 0);
Entry entry_of(int fd, const std::filesystem::path& shown);
Fd try_open_dir_at(int dirfd, const char* name);
Fd open_dir_at(int dirfd, const char* name, const std::filesystem::path& shown);
Fd open_dir(const std::filesystem::path& path, const std::filesystem::path& shown);
// The names in the directory `fd` (not "." or ".."), in the directory's order, appended to
// `names`: 0, or the errno of what failed (for a caller with its own message).
int list_names(int fd, std::vector<std::string>& names);
// The same, sorted; OSError naming `shown` where the directory cannot be read.
std::vector<std::string> names_in(int fd, const std::filesystem::path& shown);
std::string read_link_at(int dirfd, const char* name, const std::filesystem::path& shown);
std::string small_file_of(int fd);
std::string small_file_at(int dirfd, const char* name);
// rename without replacing what stands at `b` (EEXIST then), also where the file system
// has no RENAME_NOREPLACE.
bool renamed_no_replace(int from, const char* a, int to, const char* b);
void copy_bytes(int in, int out, const std::filesystem::path& shown);
// The longest name the file system of `dir` allows.
size_t name_room(const std::filesystem::path& dir);
std::string fitted(const std::string& name, size_t room);
bool open_up(int fd);
bool open_up_at(int dirfd, const char* name);
bool unlinked(int dirfd, const char* name, int flags, bool open_dir = true);
[[noreturn]] void mounted_inside(const std::filesystem::path& where);
// Removes `name` in `dirfd` with everything below it (links as links, no other file system
// entered). `last`: the mark that makes a directory the kit's goes after everything else in
// it, so that a kill at any moment leaves it marked (or empty) and whoever clears it next
// still knows it for the kit's. A directory below `name` that its owner left without
// write permission is opened up to be emptied, for it goes too; `dirfd` itself only with
// `dir_goes` (it is being taken apart as well): the kit never changes the mode of a
// directory it leaves standing, so where `dirfd` is read-only, `name` stays (OSError).
void remove_at(int dirfd, const std::string& name, const std::filesystem::path& shown,
               const Entry& root, std::string_view last = {}, bool dir_goes = false);
// The first directory of the process's user below the directory `fd` (its entry `root`)
// that its owner may not write (made read-only); empty when there is none. Another file
// system is not entered; another user's directory is left to the refusals of its own.
std::filesystem::path read_only_below(int fd, const std::filesystem::path& shown,
                                      const Entry& root);
std::filesystem::path obstacle_within(int fd, const std::filesystem::path& shown,
                                      const Entry& root, bool writable, bool& mount);
void take_identity(int fd, const Entry& like, bool writing);

// ---- directories below a held one (tree_writer.cpp) ------------------------------------------

// `path` as a path inside the tree `tree`: relative, normalised, naming an entry below it
// (no ".." above it); ValueError naming both otherwise.
std::filesystem::path path_inside(const std::string& path, const std::filesystem::path& tree);
// The error for the directory `name` in `dirfd` that did not open (errno says why): a link
// there is named as one (O_NOFOLLOW with O_DIRECTORY says only "not a directory"); `when`
// follows "is a symbolic link" in the message.
[[noreturn]] void refuse_unopened(int dirfd, const char* name, const std::filesystem::path& shown,
                                  std::string_view when = {});
// OSError naming `shown` where the directory `fd` is another user's, or its owner made it
// read-only (it is not opened up).
void require_own_writable(int fd, const std::filesystem::path& shown);
// The directory `rel` below the directory `top` (named `shown`), each step made where it
// is missing and opened by descriptor in the one above, never through a link: OSError
// naming the step where a link or what is no directory stands there, and, with `own`,
// where it is another user's or made read-only. The steps opened stay in `opened` (by
// their path below `top`), so that the files of one directory open it once; once
// kOpenBelowKept of them are open they are let go (and opened again where needed), so
// that a tree of any size (a run's ten thousand step directories) holds a bounded number
// of descriptors. Its
// descriptor (`top` where `rel` is empty), valid until the next call with `opened`.
constexpr size_t kOpenBelowKept = 16;
int open_below(int top, const std::filesystem::path& rel, const std::filesystem::path& shown,
               std::map<std::string, Fd>& opened, bool own);

// ---- refusals of the stage (staged_dir.cpp) ------------------------------------------------

[[noreturn]] void refuse_mount_inside(const std::filesystem::path& where,
                                      const std::filesystem::path& target, StageMode mode);
[[noreturn]] void refuse_unremovable(const std::filesystem::path& where,
                                     const std::filesystem::path& target);
// The root, the working or home directory or an ancestor of them, named `shown`.
[[noreturn]] void refuse_protected(const std::filesystem::path& shown);

// ---- stages and what stopped builds left (stage_leftovers.cpp) -----------------------------

// What a stage's mark says of the directory `target_name` it builds.
std::string stage_text(const std::string& target_name);
// How the names of the stages of `target_name` in `parent` begin (the process number and a
// count follow).
std::string stage_stem(const std::filesystem::path& parent, const std::string& target_name);
Fd open_marked_stage(int dirfd, const std::string& name, const Entry& dir, std::string& mark);
bool is_marked_stage(int dirfd, const std::string& name, const Entry& dir);
std::string kept_name(const std::filesystem::path& parent, const std::string& name, int k);
std::filesystem::path keep_beside(int from, const char* name, int parent_fd,
                                  const std::filesystem::path& parent,
                                  const std::string& target_name);
struct PutBack {
  std::filesystem::path at;
  bool back = false;
};
PutBack put_back_earlier(int stage_fd, int parent_fd, const std::filesystem::path& parent,
                         const std::string& name);

// ---- flushing (stage_flush.cpp) ------------------------------------------------------------

// fsync, where the file system takes it.
void sync_fd(int fd, const std::filesystem::path& shown);
void flush_files(int fd, const std::filesystem::path& shown, bool wait);
void flush_directories(int fd, const std::filesystem::path& shown);

// ---- the mirror (stage_mirror.cpp) --------------------------------------------------------

void put_over(int from, int into, const std::string& name, ino_t expected,
              const std::filesystem::path& shown);

}  // namespace stage_detail

}  // namespace vexakit
