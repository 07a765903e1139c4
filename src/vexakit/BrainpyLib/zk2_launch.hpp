// The command lines of a zk2 chip run and their start: the run tool (driver) line, the
// host sender line and the debugger argument line, built from config.json values and the
// call's arguments; the tool starts from an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexakit::zk2 {

// The eleven config.json values a run passes on, in command-line order.
struct RunConfig {
  int64_t nRow = 0, nCol = 0, nTile = 0, Is_Y_First = 0, Dtype = 0, Base = 0, Split = 0,
          syn_calcu_tw = 0, neu_calcu_len = 0, syn_calcu_len = 0, mode = 0;
};

struct RunArguments {
  std::string download_dir, upload_dir;
  int64_t device_id = 0, steps = 0, save_ncu = 1;
};

// Fields 4 to 19 (from the fixed 3 to `mode`) as text.
std::vector<std::string> run_fields(const RunConfig& c, const RunArguments& a);
// The tool's argument vector: command, download_dir, upload_dir, fields 4 to 19.
std::vector<std::string> driver_argv(const std::string& command, const RunConfig& c,
                                     const RunArguments& a);
// The sender's: the same with sender_path first and a final "0".
std::vector<std::string> host_argv(const std::string& sender_path, const RunConfig& c,
                                   const RunArguments& a);
// "args": ["<download_dir>","<upload_dir>",3,...,0] with the directories as given.
std::string debugger_line(const RunConfig& c, const RunArguments& a);
// The argument vector as one line, joined by single blanks (how the user sees it).
std::string command_line(const std::vector<std::string>& argv);

// Starts argv, echoing its output; when done prints the command line and the status line
// ("仿真执行成功", or "仿真执行失败, 返回码: " and the status). Returns the exit status.
// `pass_fds` stay open in the tool (see run_tool), `last_line` as run_tool keeps it. The
// command line printed has its control characters escaped: one line, whatever the paths.
int run_and_report(const std::vector<std::string>& argv, std::span<const int> pass_fds = {},
                   std::string* last_line = nullptr);

}  // namespace vexakit::zk2
