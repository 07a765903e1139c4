// The directory removal rule and the tool runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_util.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/tool_runner.hpp"

using namespace vexakit;
namespace fs = std::filesystem;

namespace {

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vexakit-removal-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root_);
  }
  fs::path make(const std::string& rel, const std::string& content = "x") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  fs::path root_;
};

}  // namespace

TEST_F(Removal, AllowedTrees) {
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  EXPECT_TRUE(remove_kit_directory(empty, RemovalScope::kit_or_empty));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(remove_kit_directory(empty, RemovalScope::kit_or_empty));  // absent

  const fs::path made = root_ / "made";
  make("made/sub/data.bin");
  mark_as_kit_made(made);
  // The check alone says the tree may go and leaves it.
  EXPECT_TRUE(check_kit_removal(made, RemovalScope::kit_or_empty));
  EXPECT_TRUE(fs::exists(made / "sub/data.bin"));
  EXPECT_FALSE(check_kit_removal(root_ / "absent", RemovalScope::kit_or_empty));
  EXPECT_TRUE(remove_kit_directory(made, RemovalScope::kit_or_empty));
  EXPECT_FALSE(fs::exists(made));

  make("result/step0/spike_check/tile0_npu0.bin");
  make("result/step12/ncu_check/tile0_npu0.bin");
  make("result/hw_s.npy");
  make("result/spike_plot.png");
  EXPECT_TRUE(remove_kit_directory(root_ / "result", RemovalScope::result_dir));
  EXPECT_FALSE(fs::exists(root_ / "result"));
}

TEST_F(Removal, RefusalsChangeNothing) {
  make("result/step0/spike_check/tile0_npu0.bin");
  make("result/hw_s.npy");
  // A result layout is not enough for other directories.
  EXPECT_THROW(remove_kit_directory(root_ / "result", RemovalScope::kit_or_empty), ValueError);
  // One foreign entry spoils the layout: "step" without a number, a user's file.
  for (const char* foreign : {"result/step", "result/notes.txt", "result/hw_s.npy.bak"}) {
    const fs::path f = make(foreign);
    EXPECT_THROW(remove_kit_directory(root_ / "result", RemovalScope::result_dir), ValueError)
        << foreign;
    EXPECT_TRUE(fs::exists(root_ / "result/step0/spike_check/tile0_npu0.bin"));
    fs::remove(f);
  }
  // A marker that is a directory or a link does not count.
  fs::create_directories(root_ / "user/.vexakit-made");
  make("user/precious.txt");
  EXPECT_THROW(remove_kit_directory(root_ / "user", RemovalScope::kit_or_empty), ValueError);
  EXPECT_THROW(check_kit_removal(root_ / "user", RemovalScope::kit_or_empty), ValueError);
  EXPECT_TRUE(fs::exists(root_ / "user/precious.txt"));

  const fs::path file = make("plain.txt");
  EXPECT_THROW(remove_kit_directory(file, RemovalScope::result_dir), OSError);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Removal, LinksAreNotFollowed) {
  const fs::path outside = make("outside/keep.txt");
  fs::create_directories(root_ / "made");
  mark_as_kit_made(root_ / "made");
  fs::create_directory_symlink(root_ / "outside", root_ / "made/link");
  EXPECT_TRUE(remove_kit_directory(root_ / "made", RemovalScope::kit_or_empty));
  EXPECT_TRUE(fs::exists(outside));

  // A link standing at the path itself is refused, whatever it points to.
  fs::create_directories(root_ / "target");
  mark_as_kit_made(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "alias");
  EXPECT_THROW(remove_kit_directory(root_ / "alias", RemovalScope::kit_or_empty), ValueError);
  EXPECT_TRUE(fs::exists(root_ / "target" / kKitMarker));
}

TEST_F(Removal, ProtectedPlaces) {
  fs::create_directories(root_ / "work/inner");
  mark_as_kit_made(root_ / "work");
  mark_as_kit_made(root_ / "work/inner");
  fs::current_path(root_ / "work/inner");
  EXPECT_NE(error_text<ValueError>([&] {
              remove_kit_directory(root_ / "work/inner", RemovalScope::kit_or_empty);
            }),
            "(no error)");
  EXPECT_THROW(remove_kit_directory(".", RemovalScope::kit_or_empty), ValueError);
  EXPECT_THROW(remove_kit_directory("..", RemovalScope::kit_or_empty), ValueError);
  EXPECT_THROW(remove_kit_directory("/", RemovalScope::result_dir), ValueError);
  EXPECT_TRUE(fs::exists(root_ / "work/inner" / kKitMarker));
}

namespace {

// Runs argv with the output channel captured: each piece the runner printed.
std::vector<std::string> run_captured(const std::vector<std::string>& argv, int& status) {
  std::vector<std::string> pieces;
  out::set_sink([&](std::string_view s) { pieces.emplace_back(s); });
  status = run_tool(argv);
  out::set_sink({});
  return pieces;
}

}  // namespace

TEST(ToolRunner, EchoesLinesAndReturnsStatus) {
  int status = -1;
  auto pieces = run_captured(
      {"/bin/sh", "-c", "printf 'one\\n'; echo two >&2; printf 'tail'; exit 3"}, status);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "two\n", "tail"}));

  // Arguments go to the tool as they are: no shell splits or expands them.
  pieces = run_captured({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$(x) *;"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a b|$(x) *;|"}));

  pieces = run_captured({"/bin/sh", "-c", "kill -9 $$"}, status);
  EXPECT_EQ(status, -9);

  pieces = run_captured({"vexakit-no-such-tool", "x"}, status);
  EXPECT_EQ(status, 127);
  EXPECT_EQ(pieces, (std::vector<std::string>{"vexakit-no-such-tool: not found\n"}));

  EXPECT_THROW(run_tool({}), ValueError);
}
