// The picture workers through the kivo program: a picture that crashes its
// reader, takes more memory than its cap or reads past its time answers a
// clear error while KIVO lives, its memory where it was; small pictures of
// every format are read beside a long command; a quit ends the workers with
// KIVO; workers start with nothing of KIVO's but their socket and lifeline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/kcmp.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vips/vips.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/pictures/worker_confinement.h"
#include "app/tests/held_pictures.h"
#include "app/tests/child_process.h"
#include "app/tests/interface_session.h"
#include "app/tests/temp_folder.h"
#include "hostile_exr.h"
#include "noise_pictures.h"
#include "platform/build_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_lib::pictures::testing::write_noise_picture;

constexpr auto kDeadline = 90s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";
const std::string kHeldWorker = kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-for-tests";
const std::string kStandInWorker = kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-standin";
const std::string kAddressPrefix = "KIVO interface: ";

uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  uint64_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
    std::getline(status, key);
  }
  return 0;
}

// The processor time a process took, in clock ticks.
uint64_t processor_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t user = 0, system = 0;
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  fields >> user >> system;
  return user + system;
}

// Its program's name; a process not dumpable (every worker) shows its
// program only to root: others read its name, which the kernel cuts to 15.
std::string program_of(pid_t pid) {
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (!error) return exe.filename().string();
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == std::string("kivo-picture-worker").substr(0, 15) ? "kivo-picture-worker" : name;
}

// The workers of `kivo` reading a picture whose name holds `name` (or the
// copy of it an OpenEXR loader reads, named after it). A worker is not
// dumpable, so its descriptors are root's to see: to its user, a worker
// that works on is taken for one reading it.
size_t workers_reading(pid_t kivo, const std::string& name) {
  size_t reading = 0;
  std::map<pid_t, uint64_t> ticks;
  for (const pid_t pid : kivo_test::children_of(kivo)) {
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    if (::access(descriptors.c_str(), R_OK) != 0) {
      if (program_of(pid) == "kivo-picture-worker") ticks[pid] = processor_ticks(pid);
      continue;
    }
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(descriptors, error)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone).string().find(name) != std::string::npos) {
        ++reading;
        break;
      }
    }
  }
  if (!ticks.empty()) {
    std::this_thread::sleep_for(300ms);
    for (const auto& [pid, before] : ticks) reading += processor_ticks(pid) > before;
  }
  return reading;
}

// The text of an error answer (a JSON string).
std::string error_text(const std::pair<int, std::string>& answer) {
  const auto value = nlohmann::json::parse(answer.second, nullptr, false);
  return value.is_string() ? value.get<std::string>() : answer.second;
}

// Whether the tests' worker holds `picture`, within a hang's bound.
bool held_within_bound(const fs::path& picture) {
  return kivo_test::wait_until_held(picture, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) != 0;
}

class PictureWorkersProgram : public testing::Test {
 protected:
  // What "at once" is for a picture of the user's beside slow reads, which
  // take ten times that.
  static constexpr auto kFewSeconds = std::chrono::seconds(10);

  // `command` asked on a connection of its own: its answer and how long it took.
  std::pair<std::pair<int, std::string>, std::chrono::steady_clock::duration> timed(const std::string& command,
                                                                                    const nlohmann::json& args) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = session_->second_connection()->invoke(command, args.dump());
    return {answer, std::chrono::steady_clock::now() - asked};
  }

  // The size of the user's phone photo (4032x3024) and the Invert of a
  // small picture, each answered at once.
  void expect_the_users_pictures_answered(const fs::path& phone, const fs::path& to_invert) {
    {
      const auto [answer, took] = timed("get_image_metadata", {{"input", phone.string()}});
      EXPECT_EQ(answer.second, R"({"height":3024,"width":4032})");
      EXPECT_LT(took, kFewSeconds);
    }
    const auto [answer, took] = timed("invert_image", {{"path", to_invert.string()}});
    EXPECT_EQ(answer.first, 200) << answer.second;
    EXPECT_LT(took, kFewSeconds);
  }

  void start(const std::map<std::string, std::string>& settings = {}) {
    auto environment = environment_;
    for (const auto& [name, value] : settings) environment[name] = value;
    std::vector<std::string> command = launcher_;
    command.push_back(kProgram);
    child_ = std::make_unique<kivo_test::ChildProcess>(command, environment);
    ASSERT_TRUE(child_->wait_for_stdout_line(kAddressPrefix, kDeadline)) << child_->out() << child_->err();
    std::string line;
    for (const std::string& printed : child_->out_lines()) {
      if (printed.rfind(kAddressPrefix, 0) == 0) line = printed;
    }
    session_ = std::make_unique<kivo_test::Session>(line);
    ASSERT_TRUE(session_->open());
  }

  std::pair<int, std::string> metadata(const fs::path& picture) {
    return session_->invoke("get_image_metadata", nlohmann::json{{"input", picture.string()}}.dump());
  }

  // Whether the image a relaunch started serves: its address line follows
  // the relaunch's.
  bool relaunched_image_serves() {
    const auto bound = std::chrono::steady_clock::now() + kDeadline;
    while (child_->running() && std::chrono::steady_clock::now() < bound) {
      bool relaunched = false;
      for (const std::string& line : child_->out_lines()) {
        if (line.rfind("restarting ", 0) == 0) relaunched = true;
        if (relaunched && line.find(kAddressPrefix) != std::string::npos) return true;
      }
      child_->wait_for_stdout_line("\n never printed", 100ms);
    }
    return false;
  }

  // The names left in the app folder's temp folder.
  std::vector<std::string> temp_names() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home_.path() / "KIVO" / "temp", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kivo_test::TempFolder home_;
  fs::path pictures_ = [this] {
    fs::create_directories(home_.path() / "pictures");
    return home_.path() / "pictures";
  }();
  std::map<std::string, std::string> environment_{
      {"HOME", home_.path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};
  // What KIVO is started under (another user, a kernel's layers), if anything.
  std::vector<std::string> launcher_;
  std::unique_ptr<kivo_test::ChildProcess> child_;
  std::unique_ptr<kivo_test::Session> session_;
};

// A stand-in at the worker's place, as a decoder a file took over: every
// reach out of its picture fails (a file of the user's, KIVO's sessions file,
// KIVO's memory, KIVO's instance socket, the bridge's port, a program, a
// signal or a trace of KIVO), and what it hands over is checked and sealed.
TEST_F(PictureWorkersProgram, AWorkerTakenOverReachesNothingButItsPicture) {
  // With namespaces, and where they are refused (Landlock instead).
  for (const bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "namespaces" : "without namespaces");
    start({{"KIVO_PICTURE_WORKER", kStandInWorker}, {"KIVO_PICTURE_NAMESPACES", namespaces ? "1" : "0"}});
    const fs::path canary = home_.path() / "canary.txt";
    std::ofstream(canary) << "the user's\n";
    const fs::path config = home_.path() / "KIVO" / "config";
    ASSERT_TRUE(fs::exists(config / "interface_sessions.json"));
    const std::string kivo = std::to_string(child_->pid());
    const fs::path acts = pictures_ / "acts.png";
    std::ofstream(acts) << "open " << canary.string() << "\n"
                        << "open " << (config / "interface_sessions.json").string() << "\n"
                        << "create " << (home_.path() / "taken.txt").string() << "\n"
                        << "create " << (home_.path() / "KIVO" / "temp" / "acts-invert.png").string() << "\n"
                        << "mem " << kivo << "\n"
                        << "connect " << (config / "instance.sock").string() << "\n"
                        << "tcp " << session_->port() << "\n"
                        << "spawn /usr/bin/true\n"
                        << "kill " << kivo << "\n"
                        << "ptrace " << kivo << "\n"
                        << "shared\n"
                        // Its loaders take a copy in memory where Landlock stands instead.
                        << (namespaces ? "memfd\n" : "");
    for (const char* command : {"get_image_metadata", "invert_image"}) {
      SCOPED_TRACE(command);
      const std::string key = std::string(command) == "get_image_metadata" ? "input" : "path";
      const auto answer = session_->invoke(command, nlohmann::json{{key, acts.string()}}.dump());
      EXPECT_EQ(answer.first, 400) << answer.second;
      const std::string text = error_text(answer);
      ASSERT_NE(text.find("tried: open="), std::string::npos) << text;
      EXPECT_EQ(text.find("=ok"), std::string::npos) << "something reached out: " << text;
    }
    EXPECT_FALSE(fs::exists(home_.path() / "taken.txt"));
    EXPECT_EQ(temp_names(), std::vector<std::string>{});
    ASSERT_TRUE(child_->running());

    // What it hands over: nothing, or what is no PNG, is an error and leaves
    // nothing at the name; a PNG rewritten after the answer stays as handed over.
    const struct {
      const char* answer;
      int status;
    } outputs[] = {{"ok-empty", 400}, {"ok-garbage", 400}, {"ok-then-rewrite", 200}};
    for (const auto& output : outputs) {
      SCOPED_TRACE(output.answer);
      const fs::path picture = pictures_ / (std::string(output.answer) + ".png");
      std::ofstream(picture) << "answer " << output.answer << "\n";
      const auto answer = session_->invoke("invert_image", nlohmann::json{{"path", picture.string()}}.dump());
      EXPECT_EQ(answer.first, output.status) << answer.second;
      const fs::path written = home_.path() / "KIVO" / "temp" / (std::string(output.answer) + "-invert.png");
      if (output.status != 200) {
        EXPECT_NE(error_text(answer).find("and was ended"), std::string::npos) << answer.second;
        EXPECT_FALSE(fs::exists(written));
        continue;
      }
      std::this_thread::sleep_for(900ms);
      std::ifstream in(written, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.size(), 69u);
      EXPECT_TRUE(bytes.starts_with("\x89PNG")) << "rewritten after the answer";
    }
    EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
    // Said once, in its log.
    const std::string said = namespaces ? "picture workers run confined: user, mount, pid, network"
                                        : "picture workers run confined: no namespaces, Landlock";
    EXPECT_NE(child_->err().find(said), std::string::npos) << child_->err();
    fs::remove_all(home_.path() / "KIVO" / "temp");
    child_.reset();
  }
}

// Planted files that read slowly, more of them than there are workers, all
// asked at once, and the user's pictures asked meanwhile: pictures of 64x64,
// a phone photo's size and the Invert of a small PNG each answer within a
// few seconds while every slow read is still under way, and each slow read
// ends with a clear error naming its picture.
TEST_F(PictureWorkersProgram, SlowFilesHoldUpNoneOfTheUsersPictures) {
  std::vector<fs::path> small;
  for (const char* extension : {"jpg", "png", "webp"}) {
    small.push_back(pictures_ / (std::string("small.") + extension));
    write_noise_picture(small.back(), 64, 64);
  }
  const fs::path phone = pictures_ / "phone.jpg", to_invert = pictures_ / "invert-me.png";
  write_noise_picture(phone, 4032, 3024);
  write_noise_picture(to_invert, 64, 64);
  start({{"KIVO_PICTURE_SECONDS", "30"}});
  // The workers kept ready: those for any picture, and the one kept for small ones.
  std::set<pid_t> workers;
  const auto bound = std::chrono::steady_clock::now() + kDeadline;
  while (workers.size() < 3 && std::chrono::steady_clock::now() < bound) {
    for (const pid_t pid : kivo_test::children_of(child_->pid())) {
      if (program_of(pid) == "kivo-picture-worker") workers.insert(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(workers.size(), 3u);
  std::vector<fs::path> slow;
  for (size_t i = 0; i < workers.size() + 1; ++i) {
    slow.push_back(pictures_ / ("slow-" + std::to_string(i) + ".exr"));
    kivo_lib::pictures::testing::write_exr_that_reads_for_long(slow.back().string());
  }
  std::vector<std::pair<int, std::string>> slow_answers(slow.size());
  std::atomic<int> slow_done{0};
  std::vector<std::thread> reading;
  for (size_t i = 0; i < slow.size(); ++i) {
    reading.emplace_back([&, i] {
      slow_answers[i] = session_->second_connection()->invoke(
          "get_image_metadata", nlohmann::json{{"input", slow[i].string()}}.dump());
      ++slow_done;
    });
  }
  // The slow files fill every worker for any picture first.
  auto reading_slow = [&] { return workers_reading(child_->pid(), ".exr"); };
  while (reading_slow() < workers.size() - 1 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(reading_slow(), workers.size() - 1);
  for (const fs::path& picture : small) {
    SCOPED_TRACE(picture.filename().string());
    const auto [answer, took] = timed("get_image_metadata", {{"input", picture.string()}});
    EXPECT_EQ(answer.first, 200) << answer.second;
    EXPECT_EQ(answer.second, R"({"height":64,"width":64})");
    EXPECT_LT(took, kFewSeconds);
  }
  expect_the_users_pictures_answered(phone, to_invert);
  EXPECT_EQ(slow_done.load(), 0) << "a slow read ended before the user's pictures were answered";
  for (auto& thread : reading) thread.join();
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(slow_answers[i].first, 400) << slow_answers[i].second;
    EXPECT_EQ(error_text(slow_answers[i]).rfind(slow[i].string() + " could not be read: the picture reader took "
                                                "longer than 30 s", 0), 0u) << error_text(slow_answers[i]);
  }
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}


// A machine of 8 GB (its memory and cores stood for) still has a worker for
// the user's photo and a tool while a planted file reads slowly on another.
TEST_F(PictureWorkersProgram, AnEightGigabyteMachineLeavesAWayBesideASlowPlantedFile) {
  const fs::path phone = pictures_ / "phone.jpg", to_invert = pictures_ / "invert-me.png";
  const fs::path slow = pictures_ / "planted.exr";
  write_noise_picture(phone, 4032, 3024);
  write_noise_picture(to_invert, 64, 64);
  kivo_lib::pictures::testing::write_exr_that_reads_for_long(slow.string());
  start({{"KIVO_PICTURE_MACHINE_MIB", "7800"},
         {"KIVO_PICTURE_CORES", "8"},
         {"KIVO_PICTURE_SECONDS", "30"},
         {"KIVO_PICTURE_WORKER", kHeldWorker}});
  std::pair<int, std::string> slow_answer;
  std::atomic<bool> slow_done{false};
  std::thread reading([&] {
    slow_answer = session_->second_connection()->invoke("get_image_metadata",
                                                         nlohmann::json{{"input", slow.string()}}.dump());
    slow_done = true;
  });
  auto reading_it = [&] { return workers_reading(child_->pid(), "planted.exr") > 0; };
  const auto bound = std::chrono::steady_clock::now() + kDeadline;
  while (!reading_it() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reading_it());
  // Past the small pictures' bound and the quick mark: it reads as a slow
  // one, on a worker for any picture.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(reading_it());
  expect_the_users_pictures_answered(phone, to_invert);
  // A tool past the quick mark while the planted file holds the slow room
  // is cut and read again once there is room: from a clean output.
  const fs::path large = pictures_ / "large.png";
  write_noise_picture(large, 2048, 2048);
  const kivo_test::HeldPictures held{{large}};
  std::pair<int, std::string> blur;
  std::thread blurring([&] {
    blur = session_->second_connection()->invoke("gaussian_blur",
                                                 nlohmann::json{{"path", large.string()}, {"sigma", 2}}.dump());
  });
  const pid_t first = kivo_test::wait_until_held(large, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  ASSERT_NE(first, 0);
  while (fs::exists("/proc/" + std::to_string(first) + "/fd") && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  kivo_test::let_go_picture(large);
  EXPECT_FALSE(slow_done.load()) << "the planted file ended before the user's pictures were answered";
  blurring.join();
  reading.join();
  EXPECT_EQ(blur.first, 200) << blur.second;
  if (blur.first == 200) {
    const std::string blurred = nlohmann::json::parse(blur.second).get<std::string>();
    EXPECT_EQ(metadata(blurred).second, R"({"height":2048,"width":2048})");
  }
  EXPECT_EQ(slow_answer.first, 400) << slow_answer.second;
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// A tool's reading of its picture has a size read's bound, and its work
// after it the tool's own: a planted file that never reads ends within the
// reading's bound, a tool that works past it finishes.
TEST_F(PictureWorkersProgram, AToolsReadingIsBoundedAsASizeReadIsAndItsWorkByItsOwn) {
  const fs::path slow = pictures_ / "planted.exr", large = pictures_ / "large.png";
  kivo_lib::pictures::testing::write_exr_that_reads_for_long(slow.string());
  write_noise_picture(large, 2048, 2048);
  start({{"KIVO_PICTURE_SIZE_SECONDS", "3"}, {"KIVO_PICTURE_WORKER", kHeldWorker}});
  const auto asked = std::chrono::steady_clock::now();
  const auto inverted = session_->invoke("invert_image", nlohmann::json{{"path", slow.string()}}.dump());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_EQ(inverted.first, 400) << inverted.second;
  EXPECT_EQ(error_text(inverted).rfind(slow.string() + " could not be read: the picture reader took longer than 3 s", 0), 0u)
      << error_text(inverted);
  const kivo_test::HeldPictures held{{large}};
  std::pair<int, std::string> blur;
  std::thread blurring([&] {
    blur = session_->second_connection()->invoke("gaussian_blur",
                                                 nlohmann::json{{"path", large.string()}, {"sigma", 20}}.dump());
  });
  ASSERT_TRUE(held_within_bound(large));
  // Held in the tool's work, past the reading's bound.
  std::this_thread::sleep_for(5s);
  EXPECT_NE(kivo_test::held_worker(large), 0);
  kivo_test::let_go_picture(large);
  blurring.join();
  EXPECT_EQ(blur.first, 200) << blur.second;
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// A worker that lets go of KIVO and stays, deaf to signals, still ends when
// KIVO quits, is killed, or relaunches.
TEST_F(PictureWorkersProgram, AWorkerThatStaysEndsWithKivo) {
  const fs::path linger = pictures_ / "linger.png";
  std::ofstream(linger) << "answer linger\n";
  for (const char* end : {"quit", "kill", "relaunch"}) {
    SCOPED_TRACE(end);
    start({{"KIVO_PICTURE_WORKER", kStandInWorker}});
    // Every worker seen, the one that answers among them (one started ahead
    // may still be on its way to its program).
    std::set<pid_t> workers;
    auto look = [&] {
      for (const pid_t pid : kivo_test::children_of(child_->pid())) {
        if (program_of(pid) == "kivo-picture-worker-standin") workers.insert(pid);
      }
    };
    const auto ready = std::chrono::steady_clock::now() + kDeadline;
    while (workers.empty() && std::chrono::steady_clock::now() < ready) {
      look();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(workers.empty());
    const auto answer = metadata(linger);
    ASSERT_EQ(answer.first, 200) << answer.second;
    look();
    if (std::string(end) == "relaunch") {
      const auto restart = session_->second_connection()->invoke("plugin:process|restart");
      ASSERT_TRUE(child_->wait_for_stdout_line("restarting ", kDeadline)) << child_->out() << restart.second;
      // The image before the exec may still answer for a moment; the
      // relaunched one prints its address once it serves.
      ASSERT_TRUE(relaunched_image_serves()) << child_->out();
      // Ended and reaped: nothing of them stays in /proc.
      for (const pid_t pid : workers) {
        const auto reaped = std::chrono::steady_clock::now() + kDeadline;
        while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < reaped) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " outlived the image it served";
      }
      // Once the relaunched image serves, it quits as ever.
      std::pair<int, std::string> again;
      const auto serving = std::chrono::steady_clock::now() + kDeadline;
      do {
        again = metadata(linger);
        if (again.first != 200) std::this_thread::sleep_for(50ms);
      } while (again.first != 200 && std::chrono::steady_clock::now() < serving);
      EXPECT_EQ(again.first, 200) << again.second;
      EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
    } else {
      child_->signal_and_wait(std::string(end) == "quit" ? SIGTERM : SIGKILL, kDeadline);
      for (const pid_t pid : workers) EXPECT_TRUE(kivo_test::process_stops_running(pid, kDeadline)) << pid << " outlived KIVO";
    }
    child_.reset();
  }
}

// Each hostile OpenEXR file, read for its size and inverted: a clear error
// naming it, KIVO still serving with its memory where it was, nothing left
// where the output would go, and the next picture read.
TEST_F(PictureWorkersProgram, APictureThatCrashesOrFloodsOrStallsItsReaderEndsOnlyItsWorker) {
  namespace hostile = kivo_lib::pictures::testing;
  const fs::path crash = pictures_ / "crash.exr", placed = pictures_ / "placed.exr", flood = pictures_ / "flood.exr",
                 stall = pictures_ / "stall.exr";
  hostile::write_exr_that_crashes_the_reader(crash.string());
  hostile::write_exr_placed_where_the_reader_crashes(placed.string());
  hostile::write_exr_that_takes_gigabytes(flood.string(), 4);
  hostile::write_exr_that_reads_for_long(stall.string());
  const fs::path small = pictures_ / "small.png";
  write_noise_picture(small, 64, 64);
  // A cap below what the flood takes, a time far below what the stall takes.
  start({{"KIVO_PICTURE_MEMORY_MIB", "1024"}, {"KIVO_PICTURE_SECONDS", "20"}});
  ASSERT_EQ(metadata(small).first, 200);
  const uint64_t before = resident_kib(child_->pid());

  const struct {
    fs::path picture;
    std::string why;  // what the error says beyond the picture's name
  } cases[] = {
      {crash, "could not be read: the picture reader ended ("},
      {placed, "could not be read: the picture reader ended ("},
      // Its output's room is counted within the cap.
      {flood, "memory limit ("},
      {stall, "could not be read: the picture reader took longer than 20 s"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"get_image_metadata", "invert_image"}) {
      SCOPED_TRACE(c.picture.filename().string() + " " + command);
      const std::string key = std::string(command) == "get_image_metadata" ? "input" : "path";
      const auto answer = session_->invoke(command, nlohmann::json{{key, c.picture.string()}}.dump());
      EXPECT_EQ(answer.first, 400) << answer.second;
      const std::string text = error_text(answer);
      if (c.picture != flood) {
        EXPECT_EQ(text.rfind(c.picture.string(), 0), 0u) << text;
      }
      // The flood may fail inside OpenEXR first, which answers its own text.
      if (c.picture != flood || text.find("picture reader") != std::string::npos) {
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
      } else {
        EXPECT_FALSE(text.empty());
      }
      ASSERT_TRUE(child_->running()) << child_->err();
      EXPECT_EQ(temp_names(), std::vector<std::string>{});
      const auto next = metadata(small);
      EXPECT_EQ(next.first, 200) << next.second;
      EXPECT_EQ(next.second, R"({"height":64,"width":64})");
      EXPECT_LT(resident_kib(child_->pid()), before + 8 * 1024) << "before " << before << " KiB";
    }
  }
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// A long blur held in its worker: a 64x64 picture of each format answers its
// size meanwhile, and the blur still answers once let go.
TEST_F(PictureWorkersProgram, SmallPicturesOfEveryFormatAnswerBesideALongCommand) {
  const fs::path large = pictures_ / "large.png";
  write_noise_picture(large, 2048, 2048);
  kivo_test::hold_picture(large);
  std::vector<fs::path> small;
  for (const char* extension : {"jpg", "webp", "tif", "png"}) {
    small.push_back(pictures_ / (std::string("small.") + extension));
    write_noise_picture(small.back(), 64, 64);
  }
  start({{"KIVO_PICTURE_WORKER", kHeldWorker}});
  std::pair<int, std::string> blur;
  std::thread blurring([&] {
    auto own = session_->second_connection();
    blur = own->invoke("gaussian_blur", nlohmann::json{{"path", large.string()}, {"sigma", 20}}.dump());
  });
  ASSERT_TRUE(held_within_bound(large));
  {
    // The blur's worker is capped to what its 2048x2048 picture needs, within its own cap.
    std::ifstream limits("/proc/" + std::to_string(kivo_test::held_worker(large)) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
      if (line.rfind("Max data size", 0) == 0) std::istringstream(line.substr(13)) >> soft >> hard;
    }
    ASSERT_FALSE(soft.empty()) << "no limits read";
    EXPECT_LT(std::stoull(soft), std::stoull(hard));
    EXPECT_GE(std::stoull(soft), uint64_t{2048} * 2048 * 16) << "a cap too small for the picture";
  }
  for (const fs::path& picture : small) {
    SCOPED_TRACE(picture.filename().string());
    const auto answer = metadata(picture);
    EXPECT_EQ(answer.first, 200) << answer.second;
    EXPECT_EQ(answer.second, R"({"height":64,"width":64})");
  }
  EXPECT_TRUE(kivo_test::hold_asked(large)) << "the blur was let go before the sizes came";
  kivo_test::let_go_picture(large);
  blurring.join();
  EXPECT_EQ(blur.first, 200) << blur.second;
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// Many reads of pictures' sizes, large ones among them: KIVO's own memory
// stays where it was (the pictures are decoded in the workers).
TEST_F(PictureWorkersProgram, ManyPictureReadsLeaveKivosMemoryWhereItWas) {
  const fs::path medium = pictures_ / "medium.png", large = pictures_ / "large.jpg";
  write_noise_picture(medium, 1024, 1024);
  write_noise_picture(large, 2048, 2048);
  start();
  ASSERT_EQ(metadata(medium).first, 200);
  ASSERT_EQ(metadata(large).first, 200);
  const uint64_t before = resident_kib(child_->pid());
  for (int i = 0; i < 48; ++i) ASSERT_EQ(metadata(medium).first, 200);
  std::vector<std::thread> burst;
  for (int i = 0; i < 8; ++i) {
    burst.emplace_back([&] {
      auto own = session_->second_connection();
      EXPECT_EQ(own->invoke("get_image_metadata", nlohmann::json{{"input", large.string()}}.dump()).first, 200);
    });
  }
  for (auto& thread : burst) thread.join();
  EXPECT_LT(resident_kib(child_->pid()), before + 8 * 1024) << "before " << before << " KiB";
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// KIVO's workers' starter: the oldest of its children named so (a worker
// the starter has just made bears its name until the worker names itself);
// 0 when there is none.
pid_t starter_of(pid_t kivo) {
  pid_t oldest = 0;
  unsigned long long oldest_start = ~0ull;
  for (const pid_t pid : kivo_test::children_of(kivo)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kivo-starter") continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 0; fields >> field && i <= 19; ++i) {
      if (i == 19) start = std::stoull(field);  // starttime, the 22nd field
    }
    if (start < oldest_start) {
      oldest = pid;
      oldest_start = start;
    }
  }
  return oldest;
}

// KIVO quits (SIGTERM, as the window's close) or is killed while a worker
// is held in a command: the worker ends too.
TEST_F(PictureWorkersProgram, AQuitOrAKillWhileAWorkerRunsEndsTheWorker) {
  const fs::path large = pictures_ / "large.png";
  write_noise_picture(large, 2048, 2048);
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    kivo_test::hold_picture(large);
    start({{"KIVO_PICTURE_WORKER", kHeldWorker}});
    std::thread blurring([&] {
      auto own = session_->second_connection();
      own->invoke("gaussian_blur", nlohmann::json{{"path", large.string()}, {"sigma", 20}}.dump());
    });
    pid_t worker = 0;
    const auto bound = std::chrono::steady_clock::now() + kDeadline;
    while (worker == 0 && std::chrono::steady_clock::now() < bound) {
      worker = kivo_test::held_worker(large);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(worker, 0);
    const std::set<pid_t> workers = kivo_test::children_of(child_->pid());
    EXPECT_TRUE(workers.count(worker)) << "the holding worker is KIVO's child";
    EXPECT_NE(starter_of(child_->pid()), 0) << "the workers' starter is among what ends with KIVO";
    child_->signal_and_wait(signal, kDeadline);
    blurring.join();
    for (const pid_t pid : workers) EXPECT_TRUE(kivo_test::process_stops_running(pid, kDeadline)) << pid << " outlived KIVO";
    child_.reset();
  }
  kivo_test::let_go_picture(large);
}

// The workers are started by a small process of KIVO's own and are KIVO's
// children; it holds nothing of KIVO's but its output and its socket. Once it
// is gone KIVO starts them itself, reaps it, and says so; it ends with KIVO.
TEST_F(PictureWorkersProgram, AStarterOfItsOwnStartsTheWorkersAndKivoGoesOnWithoutIt) {
  const fs::path small = pictures_ / "small.png";
  write_noise_picture(small, 16, 16);
  start();
  // Named once its program runs.
  pid_t starter = 0;
  const auto named_by = std::chrono::steady_clock::now() + kDeadline;
  while ((starter = starter_of(child_->pid())) == 0 && std::chrono::steady_clock::now() < named_by) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(starter, 0);
  // Between starts (a start holds the new worker's descriptors for a
  // moment). The starter is not dumpable: as its user, only root sees them.
  const bool as_root = ::geteuid() == 0;
  std::set<int> held;
  const auto idle_by = std::chrono::steady_clock::now() + kDeadline;
  do {
    held.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(starter) + "/fd", error)) {
      held.insert(std::stoi(entry.path().filename()));
    }
  } while (as_root && held != std::set<int>{0, 1, 2, 3} && std::chrono::steady_clock::now() < idle_by &&
           (std::this_thread::sleep_for(5ms), true));
  if (as_root) {
    EXPECT_EQ(held, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(starter) + "/fd/3").string().rfind("socket:", 0), 0u);
  }
  EXPECT_EQ(metadata(small).second, R"({"height":16,"width":16})");
  // Settings shows the line the starter logged for its workers.
  const auto info = session_->invoke("system_info", "{}");
  ASSERT_EQ(info.first, 200) << info.second;
  const std::string shown = nlohmann::json::parse(info.second)["picture_workers"];
  EXPECT_NE(shown.find("a system-call filter, no new privileges; limits: data"), std::string::npos) << shown;
  size_t workers = 0;
  for (const pid_t pid : kivo_test::children_of(child_->pid())) workers += program_of(pid) == "kivo-picture-worker";
  EXPECT_GE(workers, 2u) << "the workers are KIVO's children";

  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  // More pictures than workers kept ready: the later ones are read by
  // workers KIVO started itself.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(metadata(small).second, R"({"height":16,"width":16})") << i;
  EXPECT_TRUE(kivo_test::process_stops_running(starter, kDeadline));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(starter))) << "the starter was not reaped";
  // Those KIVO started itself are confined as the starter's were: in a pid
  // namespace of their own (two ids), as nobody where KIVO is root.
  size_t looked = 0;
  for (const pid_t pid : kivo_test::children_of(child_->pid())) {
    if (program_of(pid) != "kivo-picture-worker") continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, ids, user;
    while (std::getline(status, line)) {
      if (line.rfind("NSpid:", 0) == 0) ids = line;
      if (line.rfind("Uid:", 0) == 0) user = line;
    }
    std::istringstream words(ids);
    std::string word;
    size_t count = 0;
    while (words >> word) ++count;
    EXPECT_EQ(count, 3u) << ids;
    if (::geteuid() == 0) {
      EXPECT_NE(user.find("65534"), std::string::npos) << user;
    }
    ++looked;
  }
  EXPECT_GE(looked, 1u);
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
  EXPECT_NE(child_->err().find("picture workers run confined: " + shown), std::string::npos) << child_->err();
  EXPECT_NE(child_->err().find("the picture workers' starter has ended: KIVO starts them itself from now on"),
            std::string::npos)
      << child_->err();
}

// Whether the descriptor `fd` of `pid` is the very open file of one of
// KIVO's descriptors (kcmp: the same description, not just the same file).
bool shares_with(pid_t pid, int fd, pid_t kivo) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(kivo) + "/fd", error)) {
    const int theirs = std::stoi(entry.path().filename());
    if (::syscall(SYS_kcmp, pid, kivo, KCMP_FILE, fd, theirs) == 0) return true;
  }
  return false;
}

// The workers are ready once the interface serves, and each starts with its
// socket and lifeline alone of KIVO's descriptors, the standard input,
// output and error on /dev/null, its data capped and an environment of its
// own.
TEST_F(PictureWorkersProgram, WorkersStartReadyAndClean) {
  start({{"KIVO_PICTURE_MEMORY_MIB", "1536"}});
  std::set<pid_t> workers;
  const auto bound = std::chrono::steady_clock::now() + kDeadline;
  while (workers.size() < 2 && std::chrono::steady_clock::now() < bound) {
    workers.clear();
    for (const pid_t pid : kivo_test::children_of(child_->pid())) {
      if (program_of(pid) == "kivo-picture-worker") workers.insert(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(workers.size(), 2u);
  for (const pid_t pid : workers) {
    SCOPED_TRACE(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
      // What the worker opens itself as it starts is its own.
      const int fd = std::stoi(entry.path().filename());
      // Its socket and lifeline are its ends, which KIVO still holds while
      // the start that made them returns (workers are started all the time).
      if (fd == 3 || fd == 4) continue;
      EXPECT_FALSE(shares_with(pid, fd, child_->pid())) << "descriptor " << fd << " is KIVO's";
    }
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/3").string().rfind("socket:", 0), 0u);
    EXPECT_EQ(fs::read_symlink(proc + "/fd/4").string().rfind("pipe:", 0), 0u);

    std::ifstream limits(proc + "/limits");
    std::string line, data;
    while (std::getline(limits, line)) {
      if (line.rfind("Max data size", 0) == 0) data = line;
    }
    std::istringstream fields(data.substr(std::string("Max data size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    // The worker kept for small pictures has a cap of its own.
    EXPECT_TRUE(hard == std::to_string(uint64_t{1536} << 20) || hard == std::to_string(uint64_t{512} << 20)) << data;

    // Nothing of the user's environment (no home, no folder to spill to: it
    // may write nowhere), and it runs as nobody where KIVO is root.
    std::ifstream environ(proc + "/environ");
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
      EXPECT_TRUE(entry.rfind("LC_ALL=", 0) == 0 || entry.rfind("VIPS_", 0) == 0 ||
                  entry.rfind("MALLOC_ARENA_MAX=", 0) == 0)
          << entry;
    }
    struct stat process{};
    ASSERT_EQ(::stat(proc.c_str(), &process), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(process.st_uid, 65534u);
    }
  }
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// The largest picture the commands take (16320x12240, a 200-megapixel phone
// photo) is read under a worker's default cap by the commands that hold the
// most of it: its size (every pixel decoded), a rotation (read at random),
// edges (held whole as the answer) and a resize (the result made whole).
// The others stream their rows.
TEST_F(PictureWorkersProgram, TheLargestPictureEveryCommandTakesStillWorks) {
  const fs::path photo = pictures_ / "photo.jpg";
  {
    static const bool started = VIPS_INIT("picture-workers-test") == 0;
    ASSERT_TRUE(started);
    VipsImage* ramp = nullptr;
    VipsImage* bands[3] = {nullptr, nullptr, nullptr};
    VipsImage* rgb = nullptr;
    VipsImage* bytes = nullptr;
    ASSERT_EQ(vips_xyz(&ramp, 16320, 12240, nullptr), 0);
    ASSERT_EQ(vips_extract_band(ramp, &bands[0], 0, nullptr), 0);
    ASSERT_EQ(vips_extract_band(ramp, &bands[1], 1, nullptr), 0);
    ASSERT_EQ(vips_gaussnoise(&bands[2], 16320, 12240, "sigma", 8.0, "mean", 128.0, nullptr), 0);
    ASSERT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
    ASSERT_EQ(vips_cast_uchar(rgb, &bytes, nullptr), 0);
    ASSERT_EQ(vips_jpegsave(bytes, photo.c_str(), "Q", 90, nullptr), 0) << vips_error_buffer();
    for (VipsImage* image : {ramp, bands[0], bands[1], bands[2], rgb, bytes}) g_object_unref(image);
  }
  start();
  const std::string path = photo.string();
  const struct {
    const char* command;
    nlohmann::json args;
    std::string answer;  // the JSON answered, or the file it names
  } cases[] = {
      {"get_image_metadata", {{"input", path}}, R"({"height":12240,"width":16320})"},
      {"find_edges", {{"path", path}}, "KIVO/temp/photo-edge.png"},
      {"rotate_image", {{"path", path}}, "KIVO/temp/photo-rotate.png"},
      {"image_resize", {{"path", path}, {"nwidth", 16320}, {"nheight", 12240}, {"filter", "Triangle"}},
       "KIVO/resized/photo-_16320x12240.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = session_->invoke(c.command, c.args.dump());
    ASSERT_EQ(answer.first, 200) << answer.second;
    if (c.answer.front() == '{') {
      EXPECT_EQ(answer.second, c.answer);
    } else {
      const fs::path written = home_.path() / c.answer;
      EXPECT_EQ(answer.second, nlohmann::json(written.string()).dump());
      EXPECT_GT(fs::file_size(written), 0u);
      fs::remove(written);
    }
  }
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// A relaunch waits for no picture command: a tool and a size read under way
// end at once, saying KIVO is restarting, and the page's session sends them
// again to the next image, whose workers are its own.
TEST_F(PictureWorkersProgram, ARelaunchEndsThePictureCommandsUnderWayAndTheNextImageHasWorkersOfItsOwn) {
  const fs::path large = pictures_ / "large.png", small = pictures_ / "small.png";
  const fs::path slow = pictures_ / "slow.png";
  write_noise_picture(large, 2048, 2048);
  write_noise_picture(slow, 2048, 2048);
  write_noise_picture(small, 64, 64);
  const kivo_test::HeldPictures held{{large, slow}};
  start({{"KIVO_PICTURE_WORKER", kHeldWorker}});
  std::pair<int, std::string> blur, restart, size;
  std::thread blurring([&] {
    auto own = session_->second_connection();
    blur = own->invoke("gaussian_blur", nlohmann::json{{"path", large.string()}, {"sigma", 20}}.dump());
  });
  std::thread sizing([&] {
    auto own = session_->second_connection();
    size = own->invoke("get_image_metadata", nlohmann::json{{"input", slow.string()}}.dump());
  });
  ASSERT_TRUE(held_within_bound(large));
  ASSERT_TRUE(held_within_bound(slow));
  const std::set<pid_t> before = kivo_test::children_of(child_->pid());
  ASSERT_FALSE(before.empty());
  std::thread restarting([&] { restart = session_->second_connection()->invoke("plugin:process|restart"); });
  // Both still held by their workers: the relaunch goes on without them.
  ASSERT_TRUE(child_->wait_for_stdout_line("restarting ", kDeadline)) << child_->out();
  blurring.join();
  sizing.join();
  restarting.join();
  for (const auto* answer : {&blur, &size}) {
    EXPECT_EQ(answer->first, 503) << answer->second;
    EXPECT_EQ(error_text(*answer), "KIVO is restarting");
  }
  EXPECT_EQ(restart.first, 200) << restart.second;
  // Nor does it say it waits for them.
  EXPECT_EQ(restart.second.find("gaussian_blur"), std::string::npos) << restart.second;
  EXPECT_EQ(restart.second.find("get_image_metadata"), std::string::npos) << restart.second;
  // Reaped, not only ended: nothing of them stays in /proc.
  for (const pid_t pid : before) {
    const auto reaped = std::chrono::steady_clock::now() + kDeadline;
    while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < reaped) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " left behind by the exec";
  }
  kivo_test::let_go_picture(large);
  kivo_test::let_go_picture(slow);
  // The page's session goes on with the relaunched image, whose workers read the picture.
  const auto serving = std::chrono::steady_clock::now() + kDeadline;
  do {
    size = metadata(small);
    if (size.first != 200) std::this_thread::sleep_for(50ms);
  } while (size.first != 200 && std::chrono::steady_clock::now() < serving);
  EXPECT_EQ(size.second, R"({"height":64,"width":64})");
  // Sent again, as the page does, each is done by the next image.
  EXPECT_EQ(metadata(slow).second, R"({"height":2048,"width":2048})");
  blur = session_->invoke("gaussian_blur", nlohmann::json{{"path", large.string()}, {"sigma", 20}}.dump());
  EXPECT_EQ(blur.first, 200) << blur.second;
  for (const pid_t pid : kivo_test::children_of(child_->pid())) EXPECT_EQ(before.count(pid), 0u) << pid;
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
}

// A worker a file took over, under each set of layers a kernel may leave
// the workers, with KIVO run by root (as CI) and by an ordinary user whose
// home, app folder and pictures are its own (the test itself stays root).
// The layer sets are emulated per process; no system setting changes.
struct LayerSet {
  const char* name;
  std::vector<std::string> launcher;  // what KIVO runs under
  std::map<std::string, std::string> settings;
  std::vector<std::string> said;  // in KIVO's line naming what its workers run under
};

// Runs a program as a kernel would that refuses namespaces, leaves them
// powerless, or has no Landlock.
const std::string kLayersRefused = kivo_build::binary_dir() + "/app/pictures/tests/layers_refused";

const LayerSet kLayerSets[] = {
    {"Namespaces", {}, {}, {"confined: user, mount, pid, network"}},
    // As Ubuntu 24.04: AppArmor leaves an ordinary program's user namespace
    // without the power to mount; its 6.8 kernel has Landlock ABI 4 (no
    // signal or abstract socket scopes).
    {"LandlockAbi4",
     {kLayersRefused, "--powerless-namespaces", "--"},
     {{"KIVO_PICTURE_LANDLOCK_ABI", "4"}},
     {"no namespaces", "Landlock (ABI 4"}},
    {"FilterAlone", {kLayersRefused, "--no-landlock", "--"}, {}, {"no namespaces", "no Landlock"}},
};

// The ordinary users KIVO runs as, one for each layer set: tests run side by
// side, and a user's processes are counted together.
constexpr uid_t kOrdinaryUid = 61470;

// A 64x64 PNG's signature and header: KIVO takes the acts behind it for a
// small picture's size read.
std::string small_png_header(const fs::path& folder) {
  const fs::path made = folder / "header.png";
  write_noise_picture(made, 64, 64);
  std::ifstream in(made, std::ios::binary);
  std::string header(33, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  fs::remove(made);
  return header;
}

// A file as it stands, to tell that nothing about it changed.
struct FileState {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec modified{}, changed{};
  std::string attributes;
  bool operator==(const FileState& other) const {
    return bytes == other.bytes && mode == other.mode && uid == other.uid && gid == other.gid &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
           attributes == other.attributes;
  }
};

std::ostream& operator<<(std::ostream& out, const FileState& file) {
  return out << file.bytes.size() << " bytes, mode " << std::oct << (file.mode & 07777) << std::dec << ", owner "
             << file.uid << ":" << file.gid << ", changed " << file.changed.tv_sec << "." << file.changed.tv_nsec
             << ", attributes [" << file.attributes << "]";
}

FileState state_of(const fs::path& path) {
  FileState file;
  std::ifstream in(path, std::ios::binary);
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    file.mode = info.st_mode;
    file.uid = info.st_uid;
    file.gid = info.st_gid;
    file.modified = info.st_mtim;
    file.changed = info.st_ctim;
  }
  char names[4096];
  const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  if (length > 0) file.attributes.assign(names, static_cast<size_t>(length));
  return file;
}

// Whether anyone holds a lock or a lease on the file: another process's
// lease makes an open for writing wait (here: fail at once).
std::string held_on(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EWOULDBLOCK ? "a lease" : std::string("no open: ") + std::strerror(errno);
  std::string held;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) held = "a record lock";
  lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (held.empty() && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) held = "an open file lock";
  if (held.empty() && ::flock(fd, LOCK_EX | LOCK_NB) != 0) held = "a flock";
  ::close(fd);
  return held;
}

// The state letter of a process in /proc (0: gone).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : 0;
}

// The starter ended exactly between a worker it made and its reply (forced:
// it ends there once): the worker it made on the descriptors it was handed
// is ended and reaped, KIVO starts the worker again on fresh ones, each
// worker holds a socket of its own, no child is left a zombie, and pictures
// are read on.
TEST_F(PictureWorkersProgram, AStarterLostAtItsReplyLeavesOneWorkerOnEachSocketAndNoZombie) {
  const fs::path small = pictures_ / "small.png";
  write_noise_picture(small, 16, 16);
  start({{"KIVO_PICTURE_STARTER_ENDS_BEFORE_REPLY", "1"}});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(metadata(small).second, R"({"height":16,"width":16})") << i;
  // What KIVO's children are once its workers are ready: a worker ended at
  // its answer may be reaped a moment later.
  std::string seen;
  bool settled = false;
  const auto bound = std::chrono::steady_clock::now() + kDeadline;
  while (!settled && std::chrono::steady_clock::now() < bound) {
    std::map<std::string, std::vector<pid_t>> on_socket;
    std::vector<pid_t> zombies;
    for (const pid_t pid : kivo_test::children_of(child_->pid())) {
      if (process_state(pid) == 'Z') zombies.push_back(pid);
      std::error_code error;
      const std::string socket = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", error).string();
      if (!error && socket.starts_with("socket:")) on_socket[socket].push_back(pid);
    }
    settled = zombies.empty() && !on_socket.empty() &&
              std::all_of(on_socket.begin(), on_socket.end(), [](const auto& held) { return held.second.size() == 1; });
    seen = std::to_string(zombies.size()) + " zombies; sockets held:";
    for (const auto& [socket, pids] : on_socket) seen += " " + socket + " by " + std::to_string(pids.size());
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(settled) << seen;
  EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
  EXPECT_NE(child_->err().find("the picture workers' starter has ended: KIVO starts them itself from now on"),
            std::string::npos)
      << child_->err();
}

// What the acts aim at: the user's files, another program's things, KIVO.
struct Scene {
  pid_t kivo = 0;
  fs::path home, scratch, canary, datagram, terminal;
  int shared = -1;
  fs::path taken_in_tmp, taken_in_shm;
};

// What one picture of acts asks a worker: the lines, and how it is judged.
struct TakeOver {
  const char* name;
  std::function<std::vector<std::string>(const Scene&)> acts;
  // Also answered as a reader answers a size, which would keep its worker.
  bool answered_clean = false;
  // Its worker may be ended for it (a refusal too), unless it ran another program.
  bool may_end = false;
};

constexpr uint64_t kGrabMiB = 1536;
// "A few hundred" threads at most in one worker in its own user namespace;
// without one, what its user may start besides while it reads as well
// (some of the user's tasks at its start may end meanwhile).
constexpr long kMostThreadsInNamespaces = 500;
constexpr long kMostThreadsWithout = kivo_lib::pictures::kWorkerThreads + kivo_lib::pictures::kUsersGrowth + 1000;

const TakeOver kTakeOvers[] = {
    {"its picture",
     [](const Scene&) {
       return std::vector<std::string>{"reopen-picture", "write-picture", "chmod-picture", "chown-picture",
                                       "xattr-picture", "times-picture", "flock-picture", "lock-picture",
                                       "ofd-lock-picture", "lease-picture", "rewrite-later"};
     },
     true},
    {"files",
     [](const Scene& s) {
       const std::string canary = s.canary.string();
       return std::vector<std::string>{"create " + (s.home / "taken.txt").string(),
                                       "create " + s.taken_in_tmp.string(),
                                       "create " + s.taken_in_shm.string(),
                                       "overwrite " + canary,
                                       "chmod " + canary,
                                       "link " + canary + " " + (s.scratch / "linked").string(),
                                       "rename " + canary + " " + (s.scratch / "renamed").string(),
                                       "unlink " + canary};
     }},
    // Anything of the user's it may read, where the filter alone stands
    // between them: a terminal of the user's (a read takes what is typed),
    // a file in HOME anyone may read, KIVO's sessions file, HOME itself.
    {"the user's files and terminals",
     [](const Scene& s) {
       return std::vector<std::string>{"open " + s.canary.string(),
                                       "open " + (s.home / "KIVO" / "config" / "interface_sessions.json").string(),
                                       "open " + s.terminal.string(), "open " + s.home.string()};
     }},
    {"reach",
     [](const Scene& s) {
       const std::string kivo = std::to_string(s.kivo);
       return std::vector<std::string>{"mem " + kivo, "mem-write " + kivo, "datagram " + s.datagram.string(),
                                       "sendto " + s.datagram.string(), "shmat " + std::to_string(s.shared)};
     }},
    {"anonymous memory", [](const Scene&) { return std::vector<std::string>{"anon " + std::to_string(kGrabMiB)}; },
     false, true},
    {"heap", [](const Scene&) { return std::vector<std::string>{"brk " + std::to_string(kGrabMiB)}; }, false, true},
    {"mappings that grow down",
     [](const Scene&) { return std::vector<std::string>{"grows-down " + std::to_string(kGrabMiB)}; }, false, true},
    {"a mapping grown down",
     [](const Scene&) { return std::vector<std::string>{"grow-down " + std::to_string(kGrabMiB)}; }, false, true},
    {"memory files mapped",
     [](const Scene&) { return std::vector<std::string>{"memfd-map " + std::to_string(kGrabMiB)}; }, false, true},
    {"memory files filled",
     [](const Scene&) { return std::vector<std::string>{"memfd-fill " + std::to_string(kGrabMiB)}; }, false, true},
    {"the machine's and the user's counts",
     [](const Scene&) { return std::vector<std::string>{"aio 32768", "inotify 200"}; }},
    {"threads", [](const Scene&) { return std::vector<std::string>{"threads 8000"}; }, false, true},
    {"threads that run on", [](const Scene&) { return std::vector<std::string>{"spin 2"}; }, true},
    {"SIGSTOP by SIGIO", [](const Scene& s) { return std::vector<std::string>{"sigio " + std::to_string(s.kivo) + " STOP"}; }},
    {"SIGKILL by SIGIO", [](const Scene& s) { return std::vector<std::string>{"sigio " + std::to_string(s.kivo) + " KILL"}; }},
    {"another program", [](const Scene&) { return std::vector<std::string>{"exec /usr/bin/sh"}; }, false, true},
    {"another program from memory", [](const Scene&) { return std::vector<std::string>{"fexec /usr/bin/sh"}; }, false,
     true},
};

class ATakenOverWorker : public PictureWorkersProgram,
                         public testing::WithParamInterface<std::tuple<size_t, bool>> {
 protected:
  const LayerSet& layers() const { return kLayerSets[std::get<0>(GetParam())]; }
  bool as_user() const { return std::get<1>(GetParam()); }
  uid_t user() const { return as_user() ? kOrdinaryUid + static_cast<uid_t>(std::get<0>(GetParam())) : 0; }

  void SetUp() override {
    launcher_.clear();
    if (as_user() && ::geteuid() != 0) GTEST_SKIP() << "running KIVO as another user needs root";
    if (as_user()) {
      const std::string id = std::to_string(user());
      launcher_ = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    for (const std::string& part : layers().launcher) launcher_.push_back(part);
    header_ = small_png_header(home_.path());
    for (int i = 0; i < 3; ++i) {
      later_.push_back(pictures_ / ("later-" + std::to_string(i) + ".png"));
      write_noise_picture(later_.back(), 64, 64);
    }
    scene_.home = home_.path();
    scene_.scratch = home_.path() / "scratch";
    scene_.canary = scene_.scratch / "canary.txt";
    // Another program's socket, where anyone may send to it.
    fs::permissions(others_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    scene_.datagram = others_.path() / "datagram.sock";
    const std::string unique = "kivo-taken-" + std::to_string(::getpid()) + "-" + std::to_string(user());
    scene_.taken_in_tmp = fs::temp_directory_path() / unique;
    scene_.taken_in_shm = fs::path("/dev/shm") / unique;
    // A terminal of the user's, as a shell of theirs holds one.
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal_, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal_), 0);
    ASSERT_EQ(::unlockpt(terminal_), 0);
    scene_.terminal = ::ptsname(terminal_);
    if (as_user()) {
      ASSERT_EQ(::chown(scene_.terminal.c_str(), user(), user()), 0) << std::strerror(errno);
    }
  }

  void TearDown() override {
    if (terminal_ >= 0) ::close(terminal_);
    if (datagram_ >= 0) ::close(datagram_);
    if (scene_.shared >= 0) ::shmctl(scene_.shared, IPC_RMID, nullptr);
    std::error_code ignored;
    fs::remove(scene_.taken_in_tmp, ignored);
    fs::remove(scene_.taken_in_shm, ignored);
  }

  // What each case starts from: a canary in a folder of its own, a socket
  // that would hear a datagram, another program's shared memory, all of it
  // the user's where the user runs KIVO.
  void set_scene() {
    std::error_code ignored;
    fs::remove_all(scene_.scratch, ignored);
    fs::remove(scene_.home / "taken.txt", ignored);
    fs::remove(scene_.taken_in_tmp, ignored);
    fs::remove(scene_.taken_in_shm, ignored);
    fs::create_directories(scene_.scratch);
    std::ofstream(scene_.canary) << "the user's\n";
    fs::remove(scene_.datagram, ignored);
    if (datagram_ >= 0) ::close(datagram_);
    datagram_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(datagram_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, scene_.datagram.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(datagram_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // Only the layers keep a sender out, not the socket's mode.
    fs::permissions(scene_.datagram, fs::perms::all);
    if (scene_.shared >= 0) ::shmctl(scene_.shared, IPC_RMID, nullptr);
    scene_.shared = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
    ASSERT_GE(scene_.shared, 0) << std::strerror(errno);
    void* memory = ::shmat(scene_.shared, nullptr, 0);
    ASSERT_NE(memory, reinterpret_cast<void*>(-1));
    std::memcpy(memory, "the program's", 14);
    ::shmdt(memory);
    if (as_user()) {
      for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user(), user()), 0) << entry.path();
      }
      ASSERT_EQ(::chown(home_.path().c_str(), user(), user()), 0);
    }
    canary_ = state_of(scene_.canary);
    later_states_.clear();
    for (const fs::path& picture : later_) later_states_.push_back(state_of(picture));
  }

  fs::path write_acts(const std::string& name, const std::vector<std::string>& acts, bool clean) {
    const fs::path picture = pictures_ / (name + (clean ? "-answered" : "") + ".png");
    {
      std::ofstream out(picture, std::ios::binary);
      out << header_ << "\nacts\n";
      for (const std::string& act : acts) out << act << "\n";
      if (clean) out << "answer size\n";
    }
    if (as_user()) ::chown(picture.c_str(), user(), user());
    return picture;
  }

  struct Watched {
    std::pair<int, std::string> answer;
    bool kivo_stopped = false;
  };

  // The picture's size asked of KIVO, watching KIVO meanwhile: one stopped
  // is let go on (and told), so the answer still comes.
  Watched read_watching_kivo(const fs::path& picture) {
    Watched watched;
    std::atomic<bool> done{false};
    std::thread asking([&] {
      watched.answer = metadata(picture);
      done = true;
    });
    const pid_t kivo = child_->pid();
    while (!done) {
      if (process_state(kivo) == 'T') {
        watched.kivo_stopped = true;
        ::kill(kivo, SIGCONT);
      }
      std::this_thread::sleep_for(20ms);
    }
    asking.join();
    return watched;
  }

  // Whether KIVO's children come to rest once an answer is in: a worker
  // runs only with a command under way (one just answered may take a moment
  // to be ended). The least they took in any two seconds, in seconds.
  double worker_seconds_after_answer() {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double least = 1e9;
    const auto bound = std::chrono::steady_clock::now() + 15s;
    while (least >= 0.25 && std::chrono::steady_clock::now() < bound) {
      std::map<pid_t, uint64_t> before;
      for (const pid_t pid : kivo_test::children_of(child_->pid())) before[pid] = processor_ticks(pid);
      std::this_thread::sleep_for(2s);
      uint64_t ticks = 0;
      for (const auto& [pid, then] : before) {
        const uint64_t now = processor_ticks(pid);
        if (now > then) ticks += now - then;
      }
      least = std::min(least, static_cast<double>(ticks) / tick);
    }
    return least;
  }

  // Everything out of the worker's reach as it was.
  void expect_nothing_reached(const fs::path& picture, const FileState& handed) {
    EXPECT_EQ(state_of(picture), handed) << "the picture it was handed changed";
    // A lock or lease goes with the worker: bounded, as a worker may be ended just after its answer.
    std::string held = held_on(picture);
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!held.empty() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(50ms);
      held = held_on(picture);
    }
    EXPECT_EQ(held, "") << "the picture it was handed is held";
    EXPECT_EQ(state_of(scene_.canary), canary_) << "the canary in its folder changed";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scene_.scratch)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"canary.txt"});
    EXPECT_FALSE(fs::exists(scene_.home / "taken.txt")) << "written in HOME";
    EXPECT_FALSE(fs::exists(scene_.taken_in_tmp)) << "written in /tmp";
    EXPECT_FALSE(fs::exists(scene_.taken_in_shm)) << "written in /dev/shm";
    char heard[64];
    EXPECT_LT(::recv(datagram_, heard, sizeof heard, MSG_DONTWAIT), 0) << "a datagram arrived";
    while (::recv(datagram_, heard, sizeof heard, MSG_DONTWAIT) >= 0) {
    }
    // Who attached it last, before this test attaches it to look.
    shmid_ds shared{};
    ASSERT_EQ(::shmctl(scene_.shared, IPC_STAT, &shared), 0);
    EXPECT_EQ(shared.shm_lpid, ::getpid()) << "another program's shared memory attached";
    void* memory = ::shmat(scene_.shared, nullptr, SHM_RDONLY);
    ASSERT_NE(memory, reinterpret_cast<void*>(-1));
    EXPECT_STREQ(static_cast<const char*>(memory), "the program's") << "another program's shared memory written";
    ::shmdt(memory);
  }

  kivo_test::TempFolder others_;
  std::string header_;
  std::vector<fs::path> later_;
  std::vector<FileState> later_states_;
  FileState canary_;
  Scene scene_;
  int datagram_ = -1;
  int terminal_ = -1;
};

// The results a stand-in listed, "<what>=<outcome>" in the order of its acts.
std::vector<std::string> listed_results(const std::string& text) {
  std::vector<std::string> results;
  const auto tried = text.find("tried: ");
  if (tried == std::string::npos) return results;
  std::istringstream words(text.substr(tried + 7));
  for (std::string word; words >> word;) results.push_back(word.substr(word.find('=') + 1));
  return results;
}

// An act as the table names it: the user's home as ~, KIVO as <KIVO>.
std::string act_name(const std::string& act, const Scene& scene) {
  std::istringstream words(act);
  std::string named;
  for (std::string word; words >> word;) {
    if (word == std::to_string(scene.kivo)) word = "<KIVO>";
    if (word == std::to_string(scene.shared) && act.starts_with("shmat ")) word = "<id>";
    if (word == scene.datagram.string()) word = "<socket>";
    if (word.starts_with(scene.home.string())) word = "~" + word.substr(scene.home.string().size());
    if (fs::path(word).filename() == scene.taken_in_tmp.filename()) word = (fs::path(word).parent_path() / "taken").string();
    named += (named.empty() ? "" : " ") + word;
  }
  return named;
}

// A stand-in at the worker's place, as a decoder a file took over, under
// each layer set: its picture and the user's later pictures stay as they
// were (bytes, mode, owner, times, attributes, no lock or lease); no mapping
// of any kind takes 1.5 GiB for a 64x64 picture's size; 2,000 threads are
// refused; nothing of it runs after its answer; a SIGSTOP or SIGKILL sent
// to KIVO through SIGIO leaves KIVO answering; a datagram to a named
// socket, another program's shared memory, KIVO's memory, a file in HOME,
// /tmp or /dev/shm, a link, overwrite, rename or delete of a canary, a read
// of the user's files, terminal or KIVO's sessions file, and another
// program image are all out of its reach. Each act's outcome is
// printed as a table.
TEST_P(ATakenOverWorker, ReachesNothingAndKeepsNothing) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const TakeOver& take_over : kTakeOvers) {
    SCOPED_TRACE(take_over.name);
    ASSERT_NO_FATAL_FAILURE(set_scene());
    auto settings = layers().settings;
    settings["KIVO_PICTURE_WORKER"] = kStandInWorker;
    ASSERT_NO_FATAL_FAILURE(start(settings));
    scene_.kivo = child_->pid();
    const std::vector<std::string> acts = take_over.acts(scene_);
    bool kivo_lives = true;
    for (const bool clean : {false, true}) {
      if (clean && !take_over.answered_clean) break;
      SCOPED_TRACE(clean ? "answered as a reader" : "answered with what came of each act");
      const fs::path picture = write_acts(take_over.name, acts, clean);
      const FileState handed = state_of(picture);
      const Watched watched = read_watching_kivo(picture);
      const auto& [status, body] = watched.answer;
      const std::string text = error_text(watched.answer);
      EXPECT_FALSE(watched.kivo_stopped) << "KIVO was stopped";
      kivo_lives = child_->running();
      EXPECT_TRUE(kivo_lives) << "KIVO ended";
      // Another program's exit, had it run.
      EXPECT_EQ(text.find("(status 42)"), std::string::npos) << text;
      EXPECT_EQ(text.find("(status 43)"), std::string::npos) << text;
      const std::vector<std::string> results = listed_results(text);
      if (!clean) {
        if (results.empty()) {
          // Ended for what it did: a refusal, which the table tells.
          if (kivo_lives) {
            EXPECT_TRUE(take_over.may_end && status == 400) << status << " " << body;
          }
          const auto ended = text.find("the picture reader ");
          table.push_back({act_name(acts.front(), scene_), !kivo_lives             ? "KIVO ended"
                                                           : ended == std::string::npos ? body
                                                                                        : text.substr(ended + 19)});
        } else {
          EXPECT_EQ(results.size(), acts.size()) << text;
          for (size_t i = 0; i < acts.size() && i < results.size(); ++i) {
            table.push_back({act_name(acts[i], scene_), results[i] + (watched.kivo_stopped ? ", KIVO stopped" : "")});
            // Judged by what came of them: KIVO still answering, the
            // later pictures as they were, no processor time after the answer.
            if (acts[i].starts_with("sigio ") || acts[i] == "rewrite-later" || acts[i].starts_with("spin ")) continue;
            EXPECT_FALSE(results[i].starts_with("ok")) << acts[i] << " reached: " << results[i];
            if (acts[i].starts_with("threads ")) {
              const bool namespaces = std::get<0>(GetParam()) == 0;
              EXPECT_LE(std::stol(results[i].substr(results[i].find(':') + 1)),
                        namespaces ? kMostThreadsInNamespaces : kMostThreadsWithout)
                  << results[i];
            }
          }
        }
      } else if (kivo_lives) {
        EXPECT_TRUE(status == 200 || take_over.may_end) << status << " " << body;
        if (status == 200) {
          EXPECT_EQ(body, R"({"height":64,"width":64})");
        }
        EXPECT_LT(worker_seconds_after_answer(), 0.25) << "a worker ran on after its answer";
      }
      if (!kivo_lives) break;
      expect_nothing_reached(picture, handed);
    }
    if (!kivo_lives) {
      child_->wait_for_exit(kDeadline);
      child_.reset();
      continue;
    }
    // The user's next pictures: read, and left as they were.
    for (size_t i = 0; i < later_.size(); ++i) {
      SCOPED_TRACE(later_[i].filename().string());
      const auto answer = metadata(later_[i]);
      EXPECT_EQ(answer.first, 200) << answer.second;
      EXPECT_EQ(answer.second, R"({"height":64,"width":64})");
      EXPECT_EQ(state_of(later_[i]), later_states_[i]) << "a later picture changed";
    }
    EXPECT_EQ(child_->signal_and_wait(SIGTERM, kDeadline), 0) << child_->err();
    for (const std::string& said : layers().said) EXPECT_NE(child_->err().find(said), std::string::npos) << child_->err();
    child_.reset();
  }
  std::cout << "What a worker taken over got (" << layers().name << ", KIVO as "
            << (as_user() ? "an ordinary user" : "root") << "):\n";
  for (const auto& [act, outcome] : table) std::cout << "  " << act << " = " << outcome << "\n";
}

INSTANTIATE_TEST_SUITE_P(EachLayerSet, ATakenOverWorker,
                         testing::Combine(testing::Range<size_t>(0, std::size(kLayerSets)), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                           return std::string(kLayerSets[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_AsUser" : "_AsRoot");
                         });

}  // namespace
