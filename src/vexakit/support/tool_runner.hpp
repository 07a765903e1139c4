// Starts an outside tool (a chip run tool, a host sender, the kit's stand-in) from an
// argument vector, never through a shell, and echoes its output to the user.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vexakit {

// Runs argv[0] (looked up on the search path unless it holds a '/') with the arguments
// argv[1..], in the caller's working directory and environment, standard input
// inherited. Standard output and standard error are joined into one pipe whose lines are
// echoed through the user-output channel as soon as each is read, each as read (its own
// line end kept, none added). Waits for the tool without a time limit and returns its
// exit status; a tool ended by signal s gives -s. A tool that cannot be started is
// reported in the echo as a shell would ("name: not found") and gives 127 (126 when it
// is no executable file). ValueError for an empty vector or an argument holding a NUL.
// The descriptors `pass_fds` (those that hold a lock, which the tool then holds as well)
// stay open in the tool under their numbers; no other descriptor of the caller's that is
// closed on exec reaches it. With `last_line`, the last line the tool wrote that holds
// more than blanks is kept there (without its line end, its first kLastLineBytes bytes):
// what a failed tool said of its failure, for the run's record.
inline constexpr size_t kLastLineBytes = 512;
int run_tool(const std::vector<std::string>& argv, std::span<const int> pass_fds = {},
             std::string* last_line = nullptr);

}  // namespace vexakit
