// Temporary files that a writer killed mid-write left in the app folder
// (and the staging folders of killed downloads) are removed when the kivo
// program starts next; nothing else is, and a start while another copy runs
// removes nothing.
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bridge/interface_access.h"
#include "app/lib/app_folder_temp_files.h"
#include "app/network_render/retrieved_files.h"
#include "child_process.h"
#include "core/files/atomic_file.h"
#include "platform/build_paths.h"
#include "service-client/apis/file_transfer.h"
#include "temp_folder.h"

namespace {

// Set in a child process only: the process is killed where it would rename
// a file into place, the moment a kill between a write and its rename hits.
bool g_killed_at_rename = false;

}  // namespace

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  if (g_killed_at_rename) ::raise(SIGKILL);
  return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, 0));
}

extern "C" int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";
const std::string kHeadlessLine = "KIVO server started. ** Headless mode";

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Every file and folder under `folder` whose name is one of the program's
// temporary-file or staging-folder names; links are not followed.
std::vector<std::string> temp_files_under(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (kivo_lib::is_program_temp_name(name) || kivo_lib::network_render::is_staging_folder_name(name))
      found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Kills a child process with SIGKILL in the middle of write_file_atomic to
// `target`, as a kill or a power cut would.
void leave_killed_write(const fs::path& target) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)kivo_core::files::write_file_atomic(target.string(), [](int fd) {
      (void)kivo_core::files::write_all(fd, "half a picture");
      ::raise(SIGKILL);
      return kivo::Status::success();
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Runs `work` in a child process that is killed at its first rename.
void kill_at_first_rename(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_killed_at_rename = true;
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Kills a child process while a download into a staging folder is under way:
// the file that arrived whole and the partial one stay in the folder.
fs::path leave_killed_download(const fs::path& app) {
  std::fflush(nullptr);
  int reported[2];
  if (::pipe(reported) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    kivo_lib::network_render::StagingFolder staging(app.string() + "/");
    std::ofstream(staging.path() + "/arrived.png") << "a whole picture";
    std::ofstream(staging.path() + "/" + std::string(kivo_art::apis::file_transfer::kDownloadTempPrefix) + "Ab12Cd")
        << "half a picture";
    (void)!::write(reported[1], staging.path().data(), staging.path().size());
    ::raise(SIGKILL);
  }
  ::close(reported[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(reported[0], path.data(), path.size());
  ::close(reported[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

class LeftOverTempFiles : public testing::Test {
 protected:
  kivo_test::TempFolder home;
  fs::path app = home.path() / "KIVO";
  std::map<std::string, std::string> environment{
      {"HOME", home.path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};

  std::unique_ptr<kivo_test::ChildProcess> start_serving() {
    auto child = std::make_unique<kivo_test::ChildProcess>(std::vector<std::string>{kProgram, "--headless"}, environment);
    EXPECT_TRUE(child->wait_for_stdout_line(kHeadlessLine, kDeadline)) << child->out() << child->err();
    return child;
  }

  void SetUp() override {
    // A first start makes the app folder.
    EXPECT_TRUE(exited_with(start_serving()->signal_and_wait(SIGTERM, kDeadline), 0));
  }
};

TEST_F(LeftOverTempFiles, AKilledWritersFilesAreGoneAfterTheNextStartAndLookAlikesStay) {
  fs::create_directories(app / "renders" / "my project");
  const fs::path targets[] = {app / "renders" / "2024-05-01_a red fox.png",
                              app / "renders" / "my project" / "b.png",
                              app / "img2img" / "source.png",
                              app / "temp" / "t.png",
                              app / "resized" / "r.png",
                              app / "network-renders" / "n.mp4",
                              app / "network-img2img" / "s.png",
                              app / "config" / "machine-uuid"};
  for (const auto& target : targets) leave_killed_write(target);
  std::ofstream(app / "network-renders" / ".kivo-download-Ab12Cd") << "half a download";
  const fs::path staging = leave_killed_download(app);
  ASSERT_EQ(staging.parent_path(), app / "temp");
  ASSERT_TRUE(fs::exists(staging / "arrived.png"));
  // The staging folder and the partial download in it.
  ASSERT_EQ(temp_files_under(app).size(), std::size(targets) + 3);

  const char* look_alikes[] = {"a.png.tmp-0123456789ab", ".a.png.tmp-0123456789abc", ".a.png.tmp-0123456789AB",
                               ".kivo-download-Ab12Cd7", ".kivo-download-Ab12C", ".kivo-retrieve-Ab12C",
                               "notes.txt"};
  for (const char* name : look_alikes) std::ofstream(app / "renders" / "my project" / name) << "a user's file";
  // A file of a staging folder's name is not a staging folder.
  std::ofstream(app / "renders" / "my project" / ".kivo-retrieve-Ab12Cd") << "a user's file";
  // Nothing of the program is written in the model folders: they are not searched.
  const fs::path in_models = app / "models" / ".weights.safetensors.tmp-0123456789ab";
  std::ofstream(in_models) << "not the program's";

  auto child = start_serving();
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
  EXPECT_EQ(child->err(), "");

  EXPECT_EQ(temp_files_under(app), (std::vector<std::string>{in_models.string(),
                                                              (app / "renders" / "my project" / ".kivo-retrieve-Ab12Cd").string()}));
  for (const char* name : look_alikes) EXPECT_TRUE(fs::exists(app / "renders" / "my project" / name)) << name;
  EXPECT_FALSE(fs::exists(staging));
  for (const auto& target : targets) EXPECT_FALSE(fs::exists(target)) << target;
}

// The files the program replaces whole, each written by a process killed
// between writing and renaming: the next start leaves the old file as it was
// and no temporary beside it.
TEST_F(LeftOverTempFiles, AWriterKilledBeforeItsRenameLeavesNothingAfterTheNextStart) {
  const fs::path sessions = app / "config" / "interface_sessions.json";
  kivo_lib::bridge::InterfaceAccess(sessions).begin_launch("127.0.0.1", 4321, false, 0);
  std::ifstream old_in(sessions);
  const std::string old_content(std::istreambuf_iterator<char>(old_in), {});
  ASSERT_NE(old_content.find("4321"), std::string::npos);
  const auto config_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app / "config")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = config_names();

  kill_at_first_rename([&] { kivo_lib::bridge::InterfaceAccess(sessions).begin_launch("127.0.0.1", 5432, false, 0); });
  EXPECT_EQ(config_names().size(), before.size() + 1);

  auto child = start_serving();
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
  EXPECT_EQ(config_names(), before);
  std::ifstream in(sessions);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_content);
}

TEST_F(LeftOverTempFiles, AStartWhileAnotherCopyRunsRemovesNoFileBeingWritten) {
  auto running = start_serving();

  // A write under way in the app folder, held in the middle until the second start has ended.
  std::mutex mutex;
  std::condition_variable changed;
  bool half_written = false, go_on = false;
  kivo::Status written;
  const fs::path target = app / "renders" / "being written.png";
  std::thread writer([&] {
    written = kivo_core::files::write_file_atomic(target.string(), [&](int fd) {
      auto first = kivo_core::files::write_all(fd, "first half, ");
      std::unique_lock lock(mutex);
      half_written = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
      return first ? kivo_core::files::write_all(fd, "second half") : first;
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return half_written; });
  }
  const auto under_way = temp_files_under(app);
  EXPECT_EQ(under_way.size(), 1u);

  kivo_test::ChildProcess second({kProgram, "--headless"}, environment);
  const auto status = second.wait_for_exit(kDeadline);
  EXPECT_EQ(temp_files_under(app), under_way);
  {
    std::lock_guard lock(mutex);
    go_on = true;
    changed.notify_all();
  }
  writer.join();

  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(exited_with(*status, 0)) << second.out();
  EXPECT_NE(second.err().find("in use by another process"), std::string::npos) << second.err();
  ASSERT_TRUE(written.ok()) << written.error();
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first half, second half");
  EXPECT_TRUE(temp_files_under(app).empty());
  EXPECT_TRUE(exited_with(running->signal_and_wait(SIGTERM, kDeadline), 0));
}

TEST(ProgramTempName, TheProgramsPatternsAndNothingElse) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {{".a.png.tmp-0123456789ab", true},  {".kivo-download-Ab12Cd", true}, {".kivo-download-000000", true},
               {".kivo-download-Ab12C", false},    {".kivo-download-Ab12Cd7", false}, {".kivo-download-Ab-2Cd", false},
               {"kivo-download-Ab12Cd", false},    {".a.png.tmp-0123456789a", false}, {"a.png", false}};
  for (const Case& c : cases) EXPECT_EQ(kivo_lib::is_program_temp_name(c.name), c.temporary) << c.name;
  // The download names come from mkostemp's template.
  kivo_test::TempFolder folder;
  std::string made = folder.path().string() + "/" + std::string(kivo_art::apis::file_transfer::kDownloadTempPrefix) + "XXXXXX";
  const int fd = ::mkostemp(made.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(made.c_str());
  EXPECT_TRUE(kivo_lib::is_program_temp_name(fs::path(made).filename().string())) << made;
}

}  // namespace
