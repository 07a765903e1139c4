// The directory removal rule, the staged build directory and the tool runner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_util.hpp"
#include "vexakit/support/dir_lock.hpp"
#include "vexakit/support/kit_tree.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/safe_remove.hpp"
#include "vexakit/support/staged_dir.hpp"
#include "vexakit/support/tool_runner.hpp"
#include "vexakit/support/tree_writer_thread.hpp"

using namespace vexakit;
namespace fs = std::filesystem;

// The C library's fsync, failing (EIO) for the directory whose inode `failing_fsync`
// holds while it is set: a disk that fails as a build moves in. The test program's
// definition takes the place of the C library's for the core it links.
static std::atomic<ino_t> failing_fsync{0};
extern "C" int fsync(int fd) {
  struct stat st {};
  const ino_t failing = failing_fsync.load();
  if (failing != 0 && ::fstat(fd, &st) == 0 && st.st_ino == failing) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The C library's ftruncate, failing (EIO) while `failing_truncate` is set: a disk that
// fails as a build writes its lock file.
static std::atomic<bool> failing_truncate{false};
extern "C" int ftruncate(int fd, off_t length) {
  if (failing_truncate.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

// The C library's unlinkat, failing (EIO) for the entry named `failing_unlink` while it
// is set: a removal stopped at that entry, as a kill stops it.
static std::atomic<const char*> failing_unlink{nullptr};
extern "C" int unlinkat(int dirfd, const char* name, int flags) {
  const char* failing = failing_unlink.load();
  if (failing != nullptr && std::strcmp(name, failing) == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_unlinkat, dirfd, name, flags));
}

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
  make("result/.vexakit-dumps");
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

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Every entry below `dir`, as "path" or "path -> target" for links.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string entry = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) entry += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(Removal, ReplacingStageMovesInWholeOrLeavesAllAsItWas) {
  const fs::path target = root_ / "a/b/images";
  {
    StagedDirectory stage(target, StageMode::replace);
    EXPECT_EQ(stage.path().parent_path().parent_path(), target.parent_path());  // beside it
    std::ofstream(stage.path() / "x.bin") << "1";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(stage.commit().empty());
  }
  EXPECT_EQ(listing(target), (std::vector<std::string>{std::string(kKitMarker), "x.bin"}));
  make("a/b/images/soft_data/N_V.npy");
  {
    // Abandoned (here by leaving the scope): the earlier build is as it was.
    StagedDirectory stage(target, StageMode::replace);
    std::ofstream(stage.path() / "y.bin") << "2";
  }
  EXPECT_EQ(listing(target).size(), 4u);
  StagedDirectory stage(target, StageMode::replace);
  std::ofstream(stage.path() / "y.bin") << "2";
  EXPECT_EQ(stage.commit(), (std::vector<std::string>{"soft_data", "x.bin"}));
  EXPECT_EQ(listing(target), (std::vector<std::string>{std::string(kKitMarker), "y.bin"}));
  EXPECT_EQ(listing(root_ / "a/b"), (std::vector<std::string>{
                                        "images", "images/" + std::string(kKitMarker),
                                        "images/y.bin"}));
  // Directories made for an abandoned stage go with it.
  { StagedDirectory gone(root_ / "new/deeper/images", StageMode::replace); }
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(Removal, ReplacingStageKeepsTheRemovalRule) {
  make("user/precious.txt");
  EXPECT_THROW(StagedDirectory(root_ / "user", StageMode::replace), ValueError);
  fs::create_directories(root_ / "made");
  mark_as_kit_made(root_ / "made");
  // A link stands for the directory it names, which the rule judges.
  fs::create_directory_symlink(root_ / "user", root_ / "alias");
  EXPECT_THROW(StagedDirectory(root_ / "alias", StageMode::replace), ValueError);
  // A user's file put there while the build ran is refused at the swap as well.
  StagedDirectory stage(root_ / "made", StageMode::replace);
  fs::remove(root_ / "made" / kKitMarker);
  make("made/precious.txt");
  EXPECT_THROW(stage.commit(), ValueError);
  stage.abandon();
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"alias -> " + (root_ / "user").string(),
                                                      "made", "made/precious.txt", "user",
                                                      "user/precious.txt"}));
}

TEST_F(Removal, OverlayStageChangesWhatTheBuildChanged) {
  const fs::path target = root_ / "images";
  make("images/kept.txt", "kept");
  make("images/hex/replaced.hex", "old");
  make("images/hex/removed.hex", "old");
  make("images/gone/only.bin", "old");
  fs::create_symlink("kept.txt", target / "link");
  const ino_t kept = inode(target / "kept.txt");
  {
    StagedDirectory stage(target, StageMode::overlay);
    const fs::path s = stage.path();
    EXPECT_EQ(s.parent_path().parent_path(), target.parent_path());  // beside it: moved in by one exchange
    EXPECT_EQ(read_text(s / "hex/replaced.hex"), "old");  // the mirror holds the directory
    fs::remove(s / "hex/replaced.hex");
    std::ofstream(s / "hex/replaced.hex") << "new";
    fs::remove(s / "hex/removed.hex");
    fs::remove_all(s / "gone");
    fs::create_directories(s / "uop");
    std::ofstream(s / "uop/a.bin") << "a";
    make("images/meanwhile.txt");  // not the build's: it stays
    stage.commit();
  }
  EXPECT_EQ(listing(target),
            (std::vector<std::string>{"hex", "hex/replaced.hex", "kept.txt", "link -> kept.txt",
                                      "meanwhile.txt", "uop", "uop/a.bin"}));
  EXPECT_EQ(read_text(target / "hex/replaced.hex"), "new");
  EXPECT_EQ(inode(target / "kept.txt"), kept);
  {
    StagedDirectory stage(target, StageMode::overlay);
    fs::remove(stage.path() / "kept.txt");
    fs::remove(stage.path() / "hex/replaced.hex");  // a writer replaces a file whole
    std::ofstream(stage.path() / "hex/replaced.hex") << "partial";  // then the build fails
  }
  EXPECT_EQ(read_text(target / "kept.txt"), "kept");
  EXPECT_EQ(read_text(target / "hex/replaced.hex"), "new");
  EXPECT_EQ(listing(target).size(), 7u);
  // A directory the build makes is the kit's; a file standing at the path is refused.
  {
    StagedDirectory stage(root_ / "fresh/images", StageMode::overlay);
    stage.commit();
  }
  EXPECT_EQ(listing(root_ / "fresh/images"), (std::vector<std::string>{std::string(kKitMarker)}));
  EXPECT_THROW(StagedDirectory(target / "kept.txt", StageMode::overlay), OSError);
}

// A build killed between the two renames of a file system without exchange leaves the
// directory set aside; the removal rule judges it there as in place: a user's directory is
// put back and kept, a directory of the kit's goes.
TEST_F(Removal, ADirectorySetAsideByAStoppedBuildIsJudgedByTheRule) {
  const auto killed_between_renames = [&](const fs::path& target, StageMode mode) {
    ::setenv("VEXAKIT_STAGE_FAULT", "kill:3:rename", 1);
    StagedDirectory stage(target, mode);
    ::unsetenv("VEXAKIT_STAGE_FAULT");
    std::ofstream(stage.path() / "new.bin") << "new";
    EXPECT_THROW(stage.commit(), RuntimeError);
    EXPECT_FALSE(fs::exists(target));
  };
  make("user/precious.txt", "mine");
  killed_between_renames(root_ / "user", StageMode::overlay);
  EXPECT_THROW(remove_kit_directory(root_ / "user", RemovalScope::kit_or_empty), ValueError);
  EXPECT_EQ(listing(root_ / "user"), (std::vector<std::string>{"precious.txt"}));

  make("made/old.bin");
  mark_as_kit_made(root_ / "made");
  killed_between_renames(root_ / "made", StageMode::replace);
  EXPECT_TRUE(remove_kit_directory(root_ / "made", RemovalScope::kit_or_empty));
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"user", "user/precious.txt"}));
}

// A write that fails between the two renames of a file system without exchange reports
// the build as not in place, and leaves the directory so, in either form of build.
TEST_F(Removal, AFailureBetweenTheRenamesPutsTheDirectoryBack) {
  make("user/precious.txt", "mine");
  mark_as_kit_made(root_ / "user");
  const std::vector<std::string> before = listing(root_);
  for (const StageMode mode : {StageMode::overlay, StageMode::replace}) {
    ::setenv("VEXAKIT_STAGE_FAULT", "fail:3:rename", 1);
    StagedDirectory stage(root_ / "user", mode);
    ::unsetenv("VEXAKIT_STAGE_FAULT");
    std::ofstream(stage.path() / "new.bin") << "new";
    EXPECT_THROW(stage.commit(), OSError);
    stage.abandon();
    EXPECT_EQ(listing(root_), before) << (mode == StageMode::overlay ? "overlay" : "replace");
  }
}

// A disk that fails as the build moves in (the parent's entries cannot be flushed after
// the exchange) leaves the build in place and says so in a warning, not as a failure
// after which the earlier tree would be taken away with the stage.
TEST_F(Removal, AFlushFailingAfterTheExchangeLeavesTheBuildInPlace) {
  make("images/notes.txt", "mine");
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level, std::string_view text) { warnings.emplace_back(text); });
  ::setenv("VEXAKIT_STAGE_FLUSH", "1", 1);
  {
    StagedDirectory stage(root_ / "images", StageMode::overlay);
    std::ofstream(stage.path() / "new.bin") << "new";
    struct stat parent {};
    ASSERT_EQ(::stat(root_.c_str(), &parent), 0);
    failing_fsync = parent.st_ino;
    EXPECT_NO_THROW(stage.commit());
    failing_fsync = 0;
  }
  ::unsetenv("VEXAKIT_STAGE_FLUSH");
  log::set_sink({});
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"images", "images/new.bin",
                                                      "images/notes.txt"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is in place, but the directory's entries could not be flushed"),
            std::string::npos)
      << warnings[0];
}

// Builds of one directory from two threads take turns: the second stage is made once the
// first build is in; one thread cannot open a second build of a directory it builds.
TEST_F(Removal, BuildsOfOneDirectoryTakeTurns) {
  const fs::path target = root_ / "images";
  std::atomic<bool> first_open{false};
  bool first_in_when_second_opened = false;
  std::thread first([&] {
    StagedDirectory stage(target, StageMode::overlay);
    first_open = true;
    std::ofstream(stage.path() / "one.bin") << "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stage.commit();
  });
  while (!first_open) std::this_thread::yield();
  {
    StagedDirectory second(target, StageMode::overlay);
    first_in_when_second_opened = fs::exists(target / "one.bin");
    std::ofstream(second.path() / "two.bin") << "2";
    EXPECT_NE(error_text<RuntimeError>([&] { StagedDirectory(target, StageMode::overlay); }),
              "(no error)");
    second.commit();
  }
  first.join();
  EXPECT_TRUE(first_in_when_second_opened);
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"images", "images/" + std::string(kKitMarker),
                                                      "images/one.bin", "images/two.bin"}));
}

// A build refused at its lock leaves no lock file of its own, and none of anyone else's
// goes: not the user's file at the lock's name, nor the lock of the build it waited for.
TEST_F(Removal, ARefusedLockTakesAwayItsOwnFileOnly) {
  const std::string name = ".images.vexakit-lock";
  const fs::path target = root_ / "images", lock = root_ / name;
  // Refused after taking the lock: the file it made goes, and a killed build's it took over.
  for (const bool killed_build_left_one : {false, true}) {
    if (killed_build_left_one) make(name, "vexakit build lock\nprocess 1 on elsewhere\n");
    failing_truncate = true;
    const std::string refused = error_text<OSError>([&] { DirLock taken(target, LockMode::exclusive, "build"); });
    failing_truncate = false;
    EXPECT_NE(refused.find("Input/output error"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(lock)) << killed_build_left_one;
  }
  make(name, "my notes");
  EXPECT_NE(error_text<OSError>([&] { DirLock taken(target, LockMode::exclusive, "build"); })
                .find("is no lock of vexakit's but a file holding something else"),
            std::string::npos);
  EXPECT_EQ(read_text(lock), "my notes");
  fs::remove(lock);
  {
    DirLock held(target, LockMode::exclusive, "build");
    set_wait_check([] { throw RuntimeError("stopped waiting"); });
    std::string waited;
    std::thread([&] { waited = error_text<RuntimeError>([&] { DirLock taken(target, LockMode::exclusive, "build"); }); })
        .join();
    set_wait_check({});
    EXPECT_EQ(waited, "stopped waiting");
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));
}

// A directory holding a deep tree builds in place, and keeps the tree: the mirror goes
// down one level at a time without a large frame at each.
TEST_F(Removal, OverlayBuildKeepsADeepTree) {
  const fs::path target = root_ / "images";
  std::string deep = "images";
  for (int level = 0; level < 300; ++level) deep += "/d";
  make(deep + "/notes.txt", "mine");
  {
    StagedDirectory stage(target, StageMode::overlay);
    std::ofstream(stage.path() / "new.bin") << "1";
    stage.commit();
  }
  EXPECT_EQ(read_text(root_ / deep / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(target / "new.bin"));
}

// A stage is the kit's by its mark and its lock, never by its name; the kit's names fit
// any name the file system allows.
TEST_F(Removal, StagesAreJudgedByTheirMarkAndFitLongNames) {
  for (const std::string& name : {std::string("images"), std::string(255, 'n')}) {
    const fs::path target = root_ / name;
    make(name + "/old.bin");
    mark_as_kit_made(target);
    // Named like stages, the user's: beside, inside, and one of another directory's.
    const fs::path beside = make("." + name.substr(0, 200) + ".vexakit-stage-1-1/keep.txt");
    const fs::path inside = make(name + "/.vexakit-stage-2-2/keep.txt");
    ::setenv("VEXAKIT_STAGE_FAULT", "kill:1", 1);
    EXPECT_THROW(StagedDirectory(target, StageMode::overlay), RuntimeError);  // a dead stage
    ::unsetenv("VEXAKIT_STAGE_FAULT");
    size_t stages = 0;
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_LE(e.path().filename().string().size(), 255u);
      stages += e.path().filename().string().find(".vexakit-stage-") != std::string::npos;
    }
    EXPECT_EQ(stages, 2u);  // the user's and the dead one
    {
      StagedDirectory stage(target, StageMode::replace);
      std::ofstream(stage.path() / "new.bin") << "n";
      stage.commit();
    }
    EXPECT_TRUE(fs::exists(beside)) << name.size();
    EXPECT_FALSE(fs::exists(inside));  // it went with the kit's directory, replaced whole
    EXPECT_EQ(listing(target), (std::vector<std::string>{std::string(kKitMarker), "new.bin"}));
    fs::remove_all(beside.parent_path());
    EXPECT_TRUE(remove_kit_directory(target, RemovalScope::kit_or_empty));
    EXPECT_TRUE(fs::is_empty(root_)) << listing(root_).front();
  }
}

// A stage stopped while it was made (no mark yet, or part of it) or while a build cleared
// it stays the kit's: its mark goes last when it is cleared. One named as a stage but with
// no mark at all (an earlier kit's, which removed the mark first) is named and kept.
TEST_F(Removal, AStageStoppedWhileMadeOrClearedGoesWithALaterBuild) {
  const fs::path target = root_ / "images";
  make("images/old.bin");
  mark_as_kit_made(target);
  const std::string stem = ".images.vexakit-stage-", mark = "vexakit build stage of\nimages\n";
  fs::create_directories(root_ / (stem + "91-0"));
  make(stem + "92-0/.vexakit-stage", mark.substr(0, 9));
  make(stem + "93-0/.vexakit-stage", mark);
  make(stem + "93-0/tree/dead.bin");
  make(stem + "94-0/tree/keep.txt");
  std::vector<std::string> warned;
  log::set_sink([&](log::Level level, std::string_view text) {
    if (level == log::Level::warning) warned.emplace_back(text);
  });
  auto build = [&] {
    StagedDirectory stage(target, StageMode::replace);
    std::ofstream(stage.path() / "new.bin") << "n";
    stage.commit();
  };
  failing_unlink = "dead.bin";  // the clearing of the dead build's stage stops inside it
  build();
  failing_unlink = nullptr;
  EXPECT_EQ(listing(root_ / (stem + "93-0")),
            (std::vector<std::string>{".vexakit-stage", "tree", "tree/dead.bin"}));
  build();
  log::set_sink({});
  const std::string kept = stem + "94-0";
  EXPECT_EQ(listing(root_),
            (std::vector<std::string>{kept, kept + "/tree", kept + "/tree/keep.txt", "images",
                                      "images/.vexakit-made", "images/new.bin"}));
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned.back().find(py_quote((root_ / (stem + "94-0")).string()) +
                               " is named as a stage of the builds of"),
            std::string::npos)
      << warned.back();
}

// A removal stopped part-way (a kill, a disk failing) leaves the kit's marker, which goes
// last: the next removal still knows the tree for the kit's and finishes it. The kit's
// trees of a run's input are replaced whole the same way: a writer stopped while it
// removed the earlier tree left it marked beside, and the next writer clears it.
TEST_F(Removal, AStoppedRemovalLeavesTheMarkForTheNextOne) {
  const fs::path tree = root_ / "spikes";
  make("spikes/a/one.bin");
  make("spikes/z/two.bin");
  mark_as_kit_made(tree);
  failing_unlink = "two.bin";
  EXPECT_THROW(remove_kit_directory(tree, RemovalScope::kit_or_empty), OSError);
  failing_unlink = nullptr;
  EXPECT_EQ(listing(tree), (std::vector<std::string>{std::string(kKitMarker), "z", "z/two.bin"}));
  EXPECT_TRUE(remove_kit_directory(tree, RemovalScope::kit_or_empty));
  EXPECT_FALSE(fs::exists(tree));

  const fs::path dl = root_ / "dl";
  fs::create_directories(dl);
  replace_kit_tree(dl, "spike_in", {{"step1/a.bin", "1"}, {"step2/b.bin", "2"}}, "spike writer");
  failing_unlink = "b.bin";  // the earlier tree's removal stops, the new one in place
  replace_kit_tree(dl, "spike_in", {{"step1/c.bin", "3"}}, "spike writer");
  failing_unlink = nullptr;
  const std::vector<std::string> now{"spike_in", "spike_in/" + std::string(kKitMarker),
                                     "spike_in/step1", "spike_in/step1/c.bin"};
  std::vector<std::string> left = listing(dl);
  ASSERT_EQ(left.size(), now.size() + 4) << left.size();  // the part: its marker, step2/b.bin
  EXPECT_EQ(left[0].rfind(".spike_in.part-", 0), 0u) << left[0];
  replace_kit_tree(dl, "spike_in", {{"step1/c.bin", "3"}}, "spike writer");
  EXPECT_EQ(listing(dl), now);
  EXPECT_EQ(read_text(dl / "spike_in/step1/c.bin"), "3");
  EXPECT_TRUE(remove_kit_tree(dl, "spike_in", "spike writer"));
  EXPECT_EQ(listing(dl), std::vector<std::string>{});
}

// A hard link at the build lock's name names a file of the user's, even an empty one (which
// the lock would have written into): the build is refused and the file left as it was.
TEST_F(Removal, AHardLinkAtTheBuildLocksNameIsNeverWritten) {
  const fs::path notes = make("notes.txt", "");
  fs::create_hard_link(notes, root_ / ".images.vexakit-lock");
  EXPECT_THROW(StagedDirectory(root_ / "images", StageMode::replace), OSError);
  EXPECT_EQ(fs::file_size(notes), 0u);
  EXPECT_EQ(listing(root_), (std::vector<std::string>{".images.vexakit-lock", "notes.txt"}));
}

// A directory whose path is as long as the system takes: the paths of its entries are
// longer, so the rule looks at them in the directory itself (a second build and the
// removal raised the C++ library's "File name too long" at the kit's marker).
TEST_F(Removal, ADirectoryAtTheLongestPathIsBuiltAgainAndRemoved) {
  fs::path target = root_;
  while (target.string().size() < PATH_MAX - 1 - 251) target /= std::string(200, 'd');
  fs::create_directories(target);
  target /= std::string(PATH_MAX - 2 - target.string().size(), 'i');
  ASSERT_EQ(target.string().size(), size_t{PATH_MAX - 1});
  for (const StageMode mode : {StageMode::replace, StageMode::replace, StageMode::overlay}) {
    StagedDirectory stage(target, mode);
    std::ofstream(stage.path() / "new.bin") << "n";
    stage.commit();
  }
  EXPECT_TRUE(check_kit_removal(target, RemovalScope::kit_or_empty));
  EXPECT_TRUE(remove_kit_directory(target, RemovalScope::result_dir));
  EXPECT_FALSE(fs::exists(target));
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

using TreeWriterThreadTest = Removal;

TEST_F(TreeWriterThreadTest, WritesInOrderAndRaisesTheFirstFailureAgain) {
  TreeWriter tree(root_ / "out", true);
  std::vector<int> ran;
  {
    TreeWriterThread thread(tree, 1);
    for (int k = 0; k < 5; ++k)
      thread.submit([k, &ran](TreeWriter& t, std::string& buffer) {
        buffer = std::to_string(k);
        t.write("step" + std::to_string(k) + "/f", buffer);
        ran.push_back(k);
      });
    thread.finish();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int k = 0; k < 5; ++k) {
      std::ifstream in(root_ / "out" / ("step" + std::to_string(k)) / "f");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(k));
    }
    // A job that runs still when finish() is called (none waits) is waited for, and its
    // failure raised.
    std::atomic<bool> started = false;
    thread.submit([&started](TreeWriter& t, std::string&) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      t.write("../outside", "x");
    });
    while (!started) std::this_thread::yield();
    EXPECT_THROW(thread.finish(), ValueError);
    // Nothing runs after a failure; each later call raises it again.
    EXPECT_THROW(thread.submit([&ran](TreeWriter&, std::string&) { ran.push_back(9); }),
                 ValueError);
    EXPECT_THROW(thread.finish(), ValueError);
  }
  EXPECT_EQ(ran.size(), 5u);
  EXPECT_FALSE(fs::exists(root_ / "outside"));
}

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

  // The last line that holds more than blanks, for a failed tool's record.
  std::string last;
  out::set_sink([](std::string_view) {});
  EXPECT_EQ(run_tool({"/bin/sh", "-c", "echo first; echo 'no room: dump'; echo '  '; exit 1"},
                     {}, &last), 1);
  EXPECT_EQ(last, "no room: dump");
  EXPECT_EQ(run_tool({"/bin/sh", "-c", "printf 'cut short'"}, {}, &last), 0);
  EXPECT_EQ(last, "cut short");
  EXPECT_EQ(run_tool({"vexakit-no-such-tool\nx"}, {}, &last), 127);
  EXPECT_EQ(last, "vexakit-no-such-tool\\nx: not found");
  out::set_sink({});

  EXPECT_THROW(run_tool({}), ValueError);
}
