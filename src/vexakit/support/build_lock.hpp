// One build of a directory at a time. A build first takes the directory's lock, a file
// beside it (".<name>.vexakit-lock", holding which process builds where the file system
// has room for that) locked with flock();
// builds of the same directory from other processes or threads wait for it, with a
// warning naming the process they wait for, and the lock file goes when its build ends
// (a killed build's lock file is taken over by the next one). A lock that cannot be
// taken is an error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace vexakit {

// The lock of the builds of one directory: taken on construction, waiting for a build
// that holds it, released (its file removed) on destruction. RuntimeError when the same
// thread holds it already (waiting would never end). A lock that is refused leaves no
// lock file of its own behind. A child forked while the lock is held holds none of it:
// its copy of the lock is closed at the fork, so that its own build of the directory
// waits for the parent's build alone, and the parent's death frees the next build.
class BuildLock {
 public:
  // `shown`: the target as messages name it (the path the user gave), `target` where that
  // is empty.
  explicit BuildLock(const std::filesystem::path& target,
                     const std::filesystem::path& shown = {});
  ~BuildLock() { release(true); }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  // Gives the lock up; without `remove_file` its file stays, as a killed process leaves it.
  void release(bool remove_file) noexcept;

 private:
  std::filesystem::path parent_, file_;
  int fd_ = -1;
  int parent_fd_ = -1;  // the lock file's directory
  pid_t pid_ = 0;       // the process that took it (a forked child holds none of it)
  dev_t dev_ = 0, parent_dev_ = 0;
  ino_t ino_ = 0, parent_ino_ = 0;
};

// Called while a build waits for another's lock, now and then: it may throw to end the
// wait (the Python binding raises KeyboardInterrupt there).
void set_wait_check(std::function<void()> check);

}  // namespace vexakit
