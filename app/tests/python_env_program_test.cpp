// The Python environment of the generation scripts through the kivo program:
// a "reset venv" killed or quit mid-way leaves ".venv" whole or gone, never
// in part; the next start removes what a killed reset or set-up left aside,
// and nothing else; a relaunch waits for a reset under way; a queued
// DIFFUSERS render sets up again an environment whose set-up never finished,
// and one whose set-up the quit or a kill cut, with no set-up left running.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "child_process.h"
#include "interface_session.h"
#include "core/entities/queue.h"
#include "core/files/folder_set_aside.h"
#include "core/integrations/diffusers/python_env.h"
#include "platform/build_paths.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace python = kivo_core::integrations::diffusers::python;
using namespace std::chrono_literals;

constexpr auto kDeadline = 90s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";
const std::string kAddressPrefix = "KIVO interface: ";
const std::string kHeadlessLine = "KIVO server started. ** Headless mode";
constexpr int kFolders = 60;
constexpr int kFilesPerFolder = 1000;
constexpr size_t kEnvironmentFiles = kFolders * kFilesPerFolder + 1;  // the marker too

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A set-up environment of many small files.
void make_large_environment(const fs::path& venv) {
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = venv / "lib" / "python3.11" / "site-packages" / ("package" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const int fd = ::open((folder / ("m" + std::to_string(i) + ".py")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x = 1\n", 6), 6);
      ::close(fd);
    }
  }
  std::ofstream(venv / python::kSetUpMarker) << "whole";
}

size_t files_under(const fs::path& folder) {
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// The names in the app folder that a removal set aside.
std::vector<std::string> set_aside_in(const fs::path& app) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app)) {
    const std::string name = entry.path().filename().string();
    if (kivo_core::files::is_set_aside_name(name, python::kVenvName)) names.push_back(name);
  }
  return names;
}

class PythonEnvProgram : public testing::Test {
 protected:
  size_t files_set_aside() const {
    size_t count = 0;
    std::error_code error;  // a folder may go while it is counted
    for (const std::string& name : set_aside_in(app))
      for (fs::recursive_directory_iterator it(app / name, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file(error) ? 1 : 0;
    return count;
  }

  kivo_test::TempFolder home;
  fs::path app = home.path() / "KIVO";
  std::map<std::string, std::string> environment{
      {"HOME", home.path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};

  // Starts headless, waits until nothing set aside is left, and quits.
  void start_and_wait_for_the_removal() {
    kivo_test::ChildProcess child({kProgram, "--headless"}, environment);
    ASSERT_TRUE(child.wait_for_stdout_line(kHeadlessLine, kDeadline)) << child.out() << child.err();
    // The removal may be slow on a busy disk: it fails only once it stops
    // making progress.
    size_t left = files_set_aside();
    auto last_progress = std::chrono::steady_clock::now();
    while (!set_aside_in(app).empty() && std::chrono::steady_clock::now() - last_progress < kDeadline) {
      std::this_thread::sleep_for(200ms);
      if (const size_t now = files_set_aside(); now < left) {
        left = now;
        last_progress = std::chrono::steady_clock::now();
      }
    }
    EXPECT_EQ(set_aside_in(app), std::vector<std::string>{});
    EXPECT_TRUE(exited_with(child.signal_and_wait(SIGTERM, kDeadline), 0));
    EXPECT_EQ(child.err(), "");
  }
};

// The session of the address `child` printed last; null when it did not open.
std::unique_ptr<kivo_test::Session> open_session(kivo_test::ChildProcess& child) {
  if (!child.wait_for_stdout_line(kAddressPrefix, kDeadline)) return nullptr;
  std::string line;
  for (const std::string& printed : child.out_lines()) {
    if (printed.rfind(kAddressPrefix, 0) == 0) line = printed;
  }
  auto session = std::make_unique<kivo_test::Session>(line);
  return session->open() ? std::move(session) : nullptr;
}

TEST_F(PythonEnvProgram, AResetCutMidWayLeavesTheEnvironmentWholeOrGoneAndTheNextStartRemovesTheRest) {
  // Killed, and quit (which ends the process at once, as a kill would).
  const struct {
    std::chrono::milliseconds delay;
    int signal;
  } cases[] = {{200ms, SIGKILL}, {1000ms, SIGKILL}, {200ms, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay.count()) + " ms, signal " + std::to_string(c.signal));
    fs::remove_all(app / python::kVenvName);
    make_large_environment(app / python::kVenvName);

    // The window path without a display prints the interface's address.
    kivo_test::ChildProcess child({kProgram}, environment);
    const auto session = open_session(child);
    ASSERT_TRUE(session) << child.out() << child.err();

    std::thread reset([resetting = session->second_connection()] { (void)resetting->invoke("reset_venv"); });
    std::this_thread::sleep_for(c.delay);
    const int status = child.signal_and_wait(c.signal, kDeadline);
    reset.join();
    if (c.signal == SIGKILL) ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.out();
    else ASSERT_TRUE(exited_with(status, 0)) << child.out();

    const fs::path venv = app / python::kVenvName;
    if (fs::exists(fs::symlink_status(venv))) {
      EXPECT_EQ(files_under(venv), kEnvironmentFiles);
    }
    const size_t aside = files_set_aside();
    std::cout << "cut with " << aside << " files set aside" << std::endl;
    start_and_wait_for_the_removal();
    // Nothing but what was set aside went.
    if (fs::exists(fs::symlink_status(venv))) {
      EXPECT_EQ(files_under(venv), kEnvironmentFiles);
    }
  }
}

TEST_F(PythonEnvProgram, TheNextStartRemovesWhatAKilledResetOrSetUpLeftAndNothingElse) {
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "a user's file";
  // Left by a killed reset: a folder with a link to the outside in it, and a
  // link of an aside name.
  fs::create_directories(app / ".venv.removing-0123456789abcdef" / "lib" / "deep");
  std::ofstream(app / ".venv.removing-0123456789abcdef" / "lib" / "deep" / "m.py") << "x";
  fs::create_directory_symlink(outside, app / ".venv.removing-0123456789abcdef" / "lib" / "outside");
  fs::create_directory_symlink(outside, app / ".venv.removing-Ab12Cd");
  // Left by a killed set-up script.
  fs::create_directories(app / ".venv.setup-Xy12Zq" / "bin");
  std::ofstream(app / ".venv.setup-Xy12Zq" / "pyvenv.cfg") << "home = /usr/bin";
  // Whole, and look-alikes that are not the program's.
  fs::create_directories(app / python::kVenvName / "bin");
  std::ofstream(app / python::kVenvName / python::kSetUpMarker) << "whole";
  const fs::path look_alikes[] = {app / ".venv.removing-", app / ".venv.removing-a.b", app / "venv.removing-abc",
                                  app / ".venv.setup-", app / "renders" / ".venv.removing-abc",
                                  app / ".venv" / ".venv.removing-abc"};
  for (const auto& path : look_alikes) fs::create_directories(path / "kept");

  start_and_wait_for_the_removal();

  for (const char* name : {".venv.removing-0123456789abcdef", ".venv.removing-Ab12Cd", ".venv.setup-Xy12Zq"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / name))) << name;
  for (const auto& path : look_alikes) EXPECT_TRUE(fs::exists(path / "kept")) << path;
  EXPECT_TRUE(fs::exists(app / python::kVenvName / python::kSetUpMarker));
  std::ifstream in(outside / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a user's file");
}

}  // namespace

namespace {

// A relaunch asked for while a reset is under way waits for it: the reset
// ends whole, and the restarted copy finds nothing set aside or half removed.
TEST_F(PythonEnvProgram, ARelaunchDuringAResetWaitsForIt) {
  make_large_environment(app / python::kVenvName);
  kivo_test::ChildProcess child({kProgram}, environment);
  const auto session = open_session(child);
  ASSERT_TRUE(session) << child.out() << child.err();
  std::pair<int, std::string> reset_reply;
  std::thread reset([&, resetting = session->second_connection()] { reset_reply = resetting->invoke("reset_venv"); });
  ASSERT_TRUE(child.wait_for_stdout_line("remove venv ", kDeadline)) << child.out();
  const auto restart_reply = session->invoke("plugin:process|restart");
  EXPECT_EQ(restart_reply.first, 200) << restart_reply.second;
  std::cout << "restart answered " << restart_reply.second << std::endl;
  reset.join();
  EXPECT_EQ(reset_reply.first, 200) << reset_reply.second;
  // The restarted image serves again (and from then on ends on SIGTERM).
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto serving = [&] {
    int n = 0;
    for (const std::string& line : child.out_lines()) n += line.rfind("No window: ", 0) == 0 ? 1 : 0;
    return n;
  };
  while (serving() < 2 && child.running() && std::chrono::steady_clock::now() < deadline)
    child.wait_for_stdout_line("\n never printed", 100ms);
  ASSERT_EQ(serving(), 2) << child.out();
  EXPECT_FALSE(fs::exists(fs::symlink_status(app / python::kVenvName)));
  while (!set_aside_in(app).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(set_aside_in(app), std::vector<std::string>{});
  const int status = child.signal_and_wait(SIGTERM, kDeadline);
  EXPECT_TRUE(exited_with(status, 0)) << status << child.out() << child.err();
}

}  // namespace

namespace {

// kivo installed in `home` with its resources beside it (found from the
// program's own path): the real set-up script, nothing pinned, and a render
// script that writes the environment's path as its picture.
fs::path install_with_resources(const fs::path& home) {
  const fs::path bin = home / "inst" / "bin";
  fs::create_directories(bin / "resources" / "scripts");
  fs::create_directories(bin / "resources" / "diffusers");
  std::error_code linked;
  fs::create_hard_link(kProgram, bin / "kivo", linked);
  if (linked) fs::copy_file(kProgram, bin / "kivo");
  fs::copy_file(kivo_build::source_dir() + "/resources/scripts/setup-linux.sh", bin / "resources" / "scripts" / "setup-linux.sh");
  std::ofstream(bin / "resources" / "scripts" / "python-requirements.txt") << "# nothing pinned\n";
  std::ofstream(bin / "resources" / "diffusers" / "qwen-image-q4.py")
      << "import sys, json, os\nreq = json.loads(sys.stdin.read())\n"
         "open(req['render']['filename'], 'wb').write(os.environ['VIRTUAL_ENV'].encode())\n";
  return bin / "kivo";
}

// Queues DIFFUSERS render `id` through `session`; writes into the renders folder of `app`.
void queue_diffusers_render(kivo_test::Session& session, const fs::path& app, const std::string& id) {
  kivo_core::entities::RenderModelV3 render;
  render.id = id;
  render.status = "QUEUED";
  render.pipeline = "DIFFUSERS";
  render.filename = (app / "renders" / (id + ".png")).string();
  const auto queued = session.invoke("update_render", "{\"render\":" + render.to_json_text() + "}");
  ASSERT_EQ(queued.first, 200) << queued.second;
}

// The render's status once it ended (FINISHED or ERROR), or the last one seen by the deadline.
std::string wait_for_render_end(kivo_test::Session& session, const std::string& id) {
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (status != "FINISHED" && status != "ERROR" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const auto got = session.invoke("get_render", nlohmann::json{{"id", id}}.dump());
    if (got.first == 200) status = nlohmann::json::parse(got.second).value("status", "");
  }
  return status;
}

// A DIFFUSERS render queued through the interface of a running kivo, with
// a ".venv" that a cut removal left: the queue runner's render removes it and
// sets the environment up again with the installed set-up script (the
// system's python3 -m venv, nothing installed), then runs the script in it.
TEST_F(PythonEnvProgram, AQueuedRenderSetsUpAgainWhatACutRemovalLeft) {
  const fs::path program = install_with_resources(home.path());
  const fs::path venv = app / python::kVenvName;
  fs::create_directories(venv / "bin");
  fs::create_directories(venv / "lib" / "python3.11" / "site-packages");
  fs::create_symlink("/usr/bin/python3", venv / "bin" / "python3");
  std::ofstream(venv / "lib" / "left.py") << "x";

  kivo_test::ChildProcess child({program.string()}, environment);
  const auto session = open_session(child);
  ASSERT_TRUE(session) << child.out() << child.err();
  queue_diffusers_render(*session, app, "p1");
  EXPECT_EQ(wait_for_render_end(*session, "p1"), "FINISHED") << child.out() << child.err();
  EXPECT_TRUE(python::set_up_whole(venv.string()));
  EXPECT_FALSE(fs::exists(venv / "lib" / "left.py"));
  std::ifstream written(app / "renders" / "p1.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), venv.string());
  EXPECT_TRUE(child.wait_for_stdout_line("was not set up whole: it is set up again", kDeadline)) << child.out();
  EXPECT_TRUE(exited_with(child.signal_and_wait(SIGTERM, kDeadline), 0));
}

}  // namespace

namespace {

// Whether process `pid` has ended (a zombie nobody reaped has too).
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ends_by_deadline(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!process_ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return process_ended(pid);
}

// kivo quit (SIGTERM, as the window's close) or killed while a DIFFUSERS
// render sets the Python environment up: the quit leaves no set-up program
// running; one a killed kivo left is ended by the next start; and the next
// render sets the environment up whole, never racing the earlier set-up.
TEST_F(PythonEnvProgram, ASetUpCutByTheQuitOrAKillIsSetUpAgainWholeByTheNextRender) {
  const fs::path program = install_with_resources(home.path());
  // The set-up's python3: held (its process id written) while "hold" exists.
  const fs::path held_python = home.path() / "held-python";
  std::ofstream(held_python) << "#!/bin/sh\n"
                           "if [ -e \"$HOME/hold\" ]; then\n"
                           "  echo $$ >\"$HOME/held.tmp\" && mv \"$HOME/held.tmp\" \"$HOME/held\"\n"
                           "  exec sleep 600\n"
                           "fi\n"
                           "exec /usr/bin/python3 \"$@\"\n";
  fs::permissions(held_python, fs::perms::owner_all);
  environment["KIVO_SETUP_PYTHON"] = held_python.string();
  const fs::path venv = app / python::kVenvName;
  int round = 0;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "quit" : "killed");
    fs::remove_all(venv);
    fs::remove(home.path() / "held");
    std::ofstream(home.path() / "hold") << "";
    const std::string id = std::to_string(round++);

    kivo_test::ChildProcess cut({program.string()}, environment);
    {
      const auto session = open_session(cut);
      ASSERT_TRUE(session) << cut.out() << cut.err();
      queue_diffusers_render(*session, app, "cut" + id);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!fs::exists(home.path() / "held") && cut.running() && std::chrono::steady_clock::now() < deadline)
      cut.wait_for_stdout_line("\n never printed", 50ms);
    ASSERT_TRUE(fs::exists(home.path() / "held")) << cut.out() << cut.err();
    pid_t held = 0;
    std::ifstream(home.path() / "held") >> held;
    ASSERT_GT(held, 0);
    if (signal == SIGTERM) {
      // Its output ends once kivo and every program it started have ended.
      ASSERT_TRUE(exited_with(cut.signal_and_wait(SIGTERM, kDeadline), 0)) << cut.out();
      EXPECT_TRUE(ends_by_deadline(held)) << "the set-up outlived the quit";
    } else {
      // Nothing can end it with the killed process (which still holds the
      // output open): the next start does.
      ::kill(cut.pid(), SIGKILL);
      while (cut.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(cut.running());
      ASSERT_FALSE(process_ended(held));
    }

    fs::remove(home.path() / "hold");
    kivo_test::ChildProcess next({program.string()}, environment);
    const auto session = open_session(next);
    ASSERT_TRUE(session) << next.out() << next.err();
    EXPECT_TRUE(ends_by_deadline(held)) << "the earlier set-up still runs beside the next start";
    queue_diffusers_render(*session, app, "next" + id);
    EXPECT_EQ(wait_for_render_end(*session, "next" + id), "FINISHED") << next.out() << next.err();
    EXPECT_TRUE(python::set_up_whole(venv.string()));
    std::ifstream written(app / "renders" / ("next" + id + ".png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), venv.string());
    if (signal == SIGKILL) {
      EXPECT_NE(next.out().find("A Python set-up an earlier KIVO left running is ended"), std::string::npos) << next.out();
    }
    EXPECT_TRUE(exited_with(next.signal_and_wait(SIGTERM, kDeadline), 0));
    if (!process_ended(held)) ::kill(held, SIGKILL);  // a failed case leaves nothing behind
  }
}

}  // namespace
