// Files a process writes into a directory that others share (a chip run's result
// directory, which checks decode side by side, and the trees of tree_writer.hpp), each
// moved into place whole: written
// first in a scratch directory of the kit's own inside it, ".vexakit-scratch-<pid>-<n>",
// which carries the kit's marker (kKitMarker) and is locked with flock() while its process
// works. What a killed process left there is the kit's by that mark, never by its name
// alone, and goes with the next process that makes one in the directory, and with the
// removal of a result directory; each is named in a warning.
#pragma once

#include <filesystem>
#include <string>

namespace vexakit {

class ScratchDir {
 public:
  // Clears what stopped processes left in `dir`, then makes this process's own. OSError
  // (FileNotFoundError) naming `dir` where it cannot be made there.
  explicit ScratchDir(const std::filesystem::path& dir);
  // The same in the directory open at `dirfd` (a copy of the descriptor is kept), named
  // `dir` in messages and in `path()`.
  ScratchDir(int dirfd, const std::filesystem::path& dir);
  ~ScratchDir();  // removes it with what is left in it (what was not moved into place)
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The scratch directory itself, open (files are made in it by descriptor).
  int fd() const { return fd_; }

 private:
  void make();
  void remove() noexcept;

  std::filesystem::path dir_, path_;
  int dir_fd_ = -1;  // the directory that holds it
  int fd_ = -1;      // holds its flock()
};

// Removes the scratch directories in `dir` that stopped processes left (the kit's marker
// inside, or empty, and no running process holds them), each named in a warning.
void clear_scratch_leftovers(const std::filesystem::path& dir);
// The same in the directory open at `dirfd`, named `dir` in the warnings.
void clear_scratch_leftovers(int dirfd, const std::filesystem::path& dir);

// Whether the entry `name` of the directory open at `dirfd` is a scratch directory of the
// kit's (running or left), which the removal of a result directory takes with it.
bool is_scratch_dir(int dirfd, const std::string& name);

}  // namespace vexakit
