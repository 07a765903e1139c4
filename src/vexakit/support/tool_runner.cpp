#include "vexakit/support/tool_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"

extern char** environ;

namespace vexakit {

namespace {

// Closes what it holds when the scope ends, on every path.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

// Keeps `line` (its line end dropped) in `last` where it holds more than blanks.
void keep_line(std::string_view line, std::string* last) {
  if (!last) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  last->assign(line.substr(0, kLastLineBytes));
}

// Echoes complete lines as they arrive; what is left at the end goes out as it is.
void echo_output(int fd, std::string* last) {
  std::string pending;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const auto line = std::string_view(pending).substr(start, nl + 1 - start);
      out::print(line);
      keep_line(line, last);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    out::print(pending);
    keep_line(pending, last);
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OSError(std::string("waitpid failed: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, std::span<const int> pass_fds,
             std::string* last_line) {
  if (last_line) last_line->clear();
  if (argv.empty() || argv[0].empty()) throw ValueError("no tool to run: the command is empty");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos)
      throw ValueError("tool argument holds a NUL character: " + a.substr(0, a.find('\0')));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw OSError(std::string("cannot make a pipe: ") + std::strerror(errno));
  Fd read_end{ends[0]}, write_end{ends[1]};
  // With the caller's standard output or error closed the pipe may get fd 1 or 2, where
  // dup2 onto itself would keep close-on-exec set: move it above them first.
  if (write_end.fd <= STDERR_FILENO) {
    Fd low{write_end.fd};
    write_end.fd = ::fcntl(low.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (write_end.fd < 0) throw OSError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }

  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.a, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, write_end.fd, STDERR_FILENO);
  for (const int fd : pass_fds) {
    if (fd <= STDERR_FILENO || ::fcntl(fd, F_GETFD) < 0)
      throw ValueError("a descriptor passed to a tool must be an open one above 2, not " +
                       std::to_string(fd));
    // A duplicate onto itself clears close-on-exec in the tool alone.
    posix_spawn_file_actions_adddup2(&actions.a, fd, fd);
  }

  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions.a, nullptr, args.data(), environ);
  write_end.reset();
  if (err != 0) {
    // As a shell reports a command it cannot run; the caller sees the status only.
    const std::string said =
        one_line(argv[0]) + ": " + (err == ENOENT ? "not found" : std::strerror(err));
    out::print(said + "\n");
    keep_line(said, last_line);
    return err == ENOENT ? 127 : 126;
  }
  try {
    echo_output(read_end.fd, last_line);
  } catch (...) {
    // The echo failed (the output channel raised): stop listening, let the tool end on
    // its closed pipe, and reap it before passing the error on.
    read_end.reset();
    wait_for(pid);
    throw;
  }
  return wait_for(pid);
}

}  // namespace vexakit
