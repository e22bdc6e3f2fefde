// The start-up removal of temporary files left by killed writers: what a
// writer killed mid-write leaves goes, look-alike names and everything behind
// a symbolic link stay.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/temp_file_cleanup.h"
#include "core/files/tests/file_fixtures.h"

namespace kivo_core::files {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Kills a child process with SIGKILL in the middle of write_file_atomic to
// `target`, as a power cut or a kill would; answers what it left.
std::vector<std::string> leave_killed_write(const std::string& target) {
  const fs::path folder = fs::path(target).parent_path();
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(folder)) before.push_back(entry.path().string());
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)write_file_atomic(target, [](int fd) {
      (void)write_all(fd, "half a picture");
      ::raise(SIGKILL);
      return kivo::Status::success();
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (std::find(before.begin(), before.end(), entry.path().string()) == before.end())
      left.push_back(entry.path().string());
  }
  return left;
}

// Every path under `folder`, links not followed, sorted.
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(TempFileCleanup, RemovesWhatKilledWritersLeftAndNothingElse) {
  ScratchDir dir;
  const std::string renders = dir.file("renders");
  fs::create_directories(renders + "/project/deeper");
  fs::create_directories(renders + "/.d.tmp-0123456789ab");  // a folder with such a name stays
  write_bytes(renders + "/a.png", "old a");
  write_bytes(renders + "/project/b.png", "old b");
  const char* look_alikes[] = {"a.png.tmp-0123456789ab",  ".a.png.tmp-0123456789a",     ".a.png.tmp-0123456789abc",
                               ".a.png.TMP-0123456789ab", ".a.png.tmp-0123456789AB",    ".a.png.tmp-0123456789ab.png",
                               ".hidden",                 ".kivo-download-Ab12Cd", "notes.txt"};
  for (const char* name : look_alikes) write_bytes(renders + "/project/" + name, "user file");
  const std::vector<std::string> kept = tree(renders);

  std::vector<std::string> left;
  for (const std::string& target : {renders + "/a.png", renders + "/project/b.png", renders + "/project/deeper/c.png",
                                   renders + "/.d.tmp-0123456789ab/e.png"}) {
    auto more = leave_killed_write(target);
    ASSERT_EQ(more.size(), 1u) << target;
    EXPECT_TRUE(is_atomic_temp_name(fs::path(more[0]).filename().string())) << more[0];
    left.push_back(more[0]);
  }

  const TempCleanupOutcome outcome = remove_leftover_temp_files(renders + "/", is_atomic_temp_name);
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
  std::vector<std::string> removed = outcome.removed;
  std::sort(removed.begin(), removed.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(removed, left);
  EXPECT_EQ(tree(renders), kept);
  EXPECT_EQ(read_bytes(renders + "/a.png"), "old a");
  EXPECT_EQ(read_bytes(renders + "/project/b.png"), "old b");
}

TEST(TempFileCleanup, NeverFollowsASymbolicLink) {
  ScratchDir dir;
  const std::string outside = dir.file("outside");
  const std::string renders = dir.file("renders");
  fs::create_directories(outside);
  fs::create_directories(renders);
  const std::string outside_temp = outside + "/.x.png.tmp-0123456789ab";
  write_bytes(outside_temp, "not ours");
  fs::create_directory_symlink(outside, renders + "/linked-folder");
  fs::create_symlink(outside_temp, renders + "/.y.png.tmp-0123456789ab");
  fs::create_directory_symlink(renders, dir.file("renders-link"));
  const std::vector<std::string> before = tree(dir.path());

  for (const std::string& folder : {renders, dir.file("renders-link")}) {
    const TempCleanupOutcome outcome = remove_leftover_temp_files(folder, is_atomic_temp_name);
    EXPECT_TRUE(outcome.removed.empty()) << outcome.removed.front();
    EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(read_bytes(outside_temp), "not ours");
}

// A killed download's scratch folder goes with all it holds; what a link in
// it leads to, folders of other names and files of the folder's name stay.
TEST(TempFileCleanup, ATempFolderGoesWithWhatItHoldsAndNoLinkIsFollowed) {
  ScratchDir dir;
  const std::string outside = dir.file("outside");
  const std::string temp = dir.file("temp");
  fs::create_directories(outside + "/inner");
  write_bytes(outside + "/kept.png", "not ours");
  write_bytes(outside + "/inner/kept.png", "not ours");
  const std::string staging = temp + "/.stage-1";
  fs::create_directories(staging + "/deeper/deepest");
  write_bytes(staging + "/arrived.png", "whole");
  write_bytes(staging + "/.part", "half");
  write_bytes(staging + "/deeper/deepest/x", "x");
  fs::create_symlink(outside + "/kept.png", staging + "/file-link");
  fs::create_directory_symlink(outside, staging + "/deeper/folder-link");
  fs::create_directories(temp + "/project/.stage-2");
  fs::create_directories(temp + "/stage-3");
  write_bytes(temp + "/.stage-4", "a file of a folder's name");
  fs::create_directory_symlink(outside, temp + "/.stage-5");
  const auto is_stage = [](std::string_view name) { return name.starts_with(".stage-"); };

  const TempCleanupOutcome outcome = remove_leftover_temp_files(temp, is_atomic_temp_name, is_stage);
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
  std::vector<std::string> removed = outcome.removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{temp + "/.stage-1", temp + "/project/.stage-2"}));
  EXPECT_EQ(tree(temp), (std::vector<std::string>{temp + "/.stage-4", temp + "/.stage-5", temp + "/project",
                                                  temp + "/stage-3"}));
  EXPECT_EQ(tree(outside),
            (std::vector<std::string>{outside + "/inner", outside + "/inner/kept.png", outside + "/kept.png"}));
  EXPECT_EQ(read_bytes(outside + "/kept.png"), "not ours");
}

TEST(TempFileCleanup, AMissingFolderIsNoProblem) {
  ScratchDir dir;
  const TempCleanupOutcome outcome = remove_leftover_temp_files(dir.file("missing"), is_atomic_temp_name);
  EXPECT_TRUE(outcome.removed.empty());
  EXPECT_TRUE(outcome.problems.empty());
}

}  // namespace
}  // namespace kivo_core::files
