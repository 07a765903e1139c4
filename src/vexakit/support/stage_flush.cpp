// Flushing a build to the disk before it moves in (the files' data, then every
// directory's entries) and the parent's entry after it, so that a power cut leaves the
// earlier build or the new one.
#include <fcntl.h>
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

void sync_fd(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) raise_os_error(errno, shown);
}

// Flushes the data of every file below `fd` to the disk: first starts the writing of
// each, then (`wait`) waits for each (the way package managers flush many files at once).
void flush_files(int fd, const fs::path& shown, bool wait) {
  for (const auto& n : names_in(fd, shown)) {
    const Entry e = entry_at(fd, n.c_str(), shown / n);
    if (S_ISDIR(e.mode)) {
      Fd sub = open_dir_at(fd, n.c_str(), shown / n);
      flush_files(sub.get(), shown / n, wait);
    } else if (S_ISREG(e.mode)) {
      Fd file(::openat(fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!file) {
        if (errno == EACCES || errno == EPERM || errno == ENOENT) continue;  // not the build's
        raise_os_error(errno, shown / n);
      }
      if (!wait) {
        (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      } else if (::fdatasync(file.get()) != 0 && errno != EINVAL) {
        raise_os_error(errno, shown / n);
      }
    }
  }
}

// Flushes the entries of the directory `fd` and of every directory below it.
void flush_directories(int fd, const fs::path& shown) {
  for (const auto& n : names_in(fd, shown)) {
    if (!S_ISDIR(entry_at(fd, n.c_str(), shown / n).mode)) continue;
    Fd sub = open_dir_at(fd, n.c_str(), shown / n);
    flush_directories(sub.get(), shown / n);
  }
  sync_fd(fd, shown);
}

}  // namespace stage_detail

using namespace stage_detail;

void StagedDirectory::flush_moved_in(int parent, bool stage_too) const {
  if (!flush_) return;
  try {
    sync_fd(parent, parent_);
    if (stage_too) sync_fd(wrap_fd_, target_);
  } catch (const OSError& e) {
    log::warning("the build of {} is in place, but the directory's entries could not be "
                 "flushed to the disk ({}): until the system writes them, a power cut may "
                 "leave the earlier build", py_quote(target_.string()), user_text(e.what()));
  }
}

}  // namespace vexakit
