/*
 * Turns a run's settings into argument lists and starts the tool with one of them. run_fields
 * alone fixes the order of the sixteen numbers, and driver_argv, host_argv and debugger_line take
 * them from it, so the three forms cannot disagree. run_and_report takes a finished list and
 * prints the outcome once the tool has ended.
 */
#include "vexakit/BrainpyLib/zk2_launch.hpp"

#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/tool_runner.hpp"

namespace vexakit::zk2 {

std::vector<std::string> run_fields(const RunConfig& c, const RunArguments& a) {
  // Position is the only thing that identifies a value here: a number inserted or moved shifts the
  // fields in both argument lists and in the debugger line.
  const int64_t values[] = {3,       a.device_id,    c.nRow,          c.nCol,
                            c.nTile, c.Is_Y_First,   c.Dtype,         c.Base,
                            c.Split, c.syn_calcu_tw, c.neu_calcu_len, c.syn_calcu_len,
                            a.steps, 1,              a.save_ncu,      c.mode};
  std::vector<std::string> fields;
  for (int64_t v : values) fields.push_back(std::to_string(v));
  return fields;
}

std::vector<std::string> driver_argv(const std::string& command, const RunConfig& c,
                                     const RunArguments& a) {
  std::vector<std::string> argv{command, a.download_dir, a.upload_dir};
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (auto& f : run_fields(c, a)) argv.push_back(std::move(f));
  return argv;
}

std::vector<std::string> host_argv(const std::string& sender_path, const RunConfig& c,
                                   const RunArguments& a) {
  auto argv = driver_argv(sender_path, c, a);
  argv.push_back("0");
  return argv;
}

std::string debugger_line(const RunConfig& c, const RunArguments& a) {
  std::string line = "\"args\": [\"" + a.download_dir + "\",\"" + a.upload_dir + "\"";
  for (const auto& f : run_fields(c, a)) line += "," + f;
  return line + ",0]";
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line;
}

int run_and_report(const std::vector<std::string>& argv, std::span<const int> pass_fds,
                   std::string* last_line) {
  const int status = run_tool(argv, pass_fds, last_line);
  // The joined line is for display only; a blank inside an argument looks like a separator in it.
  out::println(one_line(command_line(argv)));
  out::println(status == 0 ? std::string("仿真执行成功")
                           : "仿真执行失败, 返回码: " + std::to_string(status));
  return status;
}

}  // namespace vexakit::zk2
