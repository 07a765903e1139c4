// Files written into a directory that other processes and users may see (a chip run's
// result directory, the stand-in's own model runs), each whole. The directory is opened
// by descriptor in its parent, and is the user's own and writable as its owner left it;
// every directory below it is made and opened there by descriptor, never through a link
// and never one of another user's; each file is written first in a scratch directory of
// the kit's inside the directory (scratch_dir.hpp: what a stopped writer left there goes
// with the next one) and renamed into its place, replacing whatever stood at its name (a
// link too, never followed). Errors name the directory or the file, never the scratch.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vexakit {

class DirLock;

class TreeWriter {
 public:
  // The directory `dir`; a link at its name is followed only where the user made it
  // (through its parents as the path resolves). With `make`, it is made where it is
  // missing (its parent must exist). OSError naming it where it is no directory, another
  // user's, or made read-only.
  TreeWriter(const std::filesystem::path& dir, bool make);
  // The directory that `held` locks, which this thread holds exclusively (RuntimeError
  // where it does not); it must exist.
  explicit TreeWriter(const DirLock& held);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Writes `bytes` whole as the file `relative` (a path inside the directory), making the
  // directories above it where they are missing.
  void write(const std::string& relative, std::string_view bytes);
  // Makes the directory `relative` and those above it where they are missing.
  void make_directories(const std::string& relative);
  // Makes the scratch directory now, where the first write would (clearing what stopped
  // writers left, with its warnings): a writer whose writes run on another thread calls
  // it on the caller's, where the warnings can be shown.
  void prepare();
  // Writes the kit's marker into the directory (see safe_remove.hpp), where none is there.
  void mark_as_kit_made();
  // Removes the scratch directory and lets the directory go; nothing may be written after.
  void close() noexcept;

  const std::filesystem::path& path() const { return shown_; }

 private:
  struct Open;  // the directory and those below it, opened, and the scratch directory

  std::filesystem::path shown_;
  std::unique_ptr<Open> open_;
};

}  // namespace vexakit
