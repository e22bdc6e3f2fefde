// The kivo program on the window path: without a display (browser session,
// single instance, deep links, restart in place) and under Xvfb (the window,
// its close command, the file-open dialog).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/tests/held_pictures.h"
#include "app/pictures/tests/hostile_exr.h"
#include "platform/image/tests/picture_bytes.h"
#include "app/bridge/tests/raw_connection.h"
#include "child_process.h"
#include "interface_session.h"
#include "platform/build_paths.h"
#include "platform/testing/child_descriptors.h"
#include "platform/testing/held_request_server.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_test::Session;

constexpr auto kDeadline = 90s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";
const std::string kAddressPrefix = "KIVO interface: http://127.";
const std::string kNoDisplayLine =
    "No window: DISPLAY and WAYLAND_DISPLAY are unset. Open the KIVO interface address below in a browser, or "
    "start with --headless to serve without the interface.";

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

int line_index(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// Output of a shell command line (tests only: fixed commands).
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// JSON of an answer's body. A body that is not JSON (no answer at all)
// compares unequal to every expected value instead of throwing.
nlohmann::json json_of(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An X server of the test's own, on a display number it picks.
class Xvfb {
 public:
  Xvfb() : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}) {
    if (server_.wait_for_stdout_line("", 30s) && !server_.out_lines().empty()) {
      display_ = ":" + server_.out_lines().front();
    }
  }
  const std::string& display() const { return display_; }
  std::string run(const std::string& command) const {
    return shell_output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
  }

 private:
  kivo_test::ChildProcess server_;
  std::string display_;
};

// Waits until `count` lines begin with `prefix`.
bool wait_for_lines(kivo_test::ChildProcess& child, const std::string& prefix, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto lines = child.out_lines();
    if (std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) >=
        count) {
      return true;
    }
    if (!child.running()) return false;
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
  return false;
}

class WindowPath : public testing::Test {
 protected:
  kivo_test::TempFolder home;
  std::map<std::string, std::string> environment{
      {"HOME", home.path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};

  // Descriptors kivo is started with besides the standard streams.
  std::vector<int> passed;

  std::unique_ptr<kivo_test::ChildProcess> start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kProgram);
    return std::make_unique<kivo_test::ChildProcess>(arguments, environment, passed);
  }
  // Has kivo started holding what a careless launcher leaves open: the file
  // `path` and a listening socket, neither close-on-exec.
  void leave_open_by_the_launcher(const fs::path& path) {
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    passed = {file, listener};
    sockaddr_in any_port{};
    any_port.sin_family = AF_INET;
    any_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any_port), sizeof any_port), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  }
  void TearDown() override {
    for (const int fd : passed) ::close(fd);
  }
  // Starts a window-path copy and waits for its browser address.
  std::unique_ptr<kivo_test::ChildProcess> start_serving(std::vector<std::string> arguments = {}) {
    auto child = start(std::move(arguments));
    EXPECT_TRUE(child->wait_for_stdout_line(kAddressPrefix, kDeadline)) << child->out() << child->err();
    return child;
  }
  static std::string address_line(kivo_test::ChildProcess& child) {
    const auto lines = child.out_lines();
    const int at = line_index(lines, kAddressPrefix);
    return at >= 0 ? lines[at] : std::string();
  }
};

TEST_F(WindowPath, WithoutADisplayTheLineAndTheAddressOpenAWorkingSession) {
  auto child = start_serving();
  const auto lines = child->out_lines();
  const int said = line_index(lines, "No window: ");
  ASSERT_GE(said, 0) << child->out();
  EXPECT_EQ(lines[said], kNoDisplayLine);
  EXPECT_EQ(line_index(lines, kAddressPrefix), said + 1) << child->out();
  EXPECT_EQ(child->out().find("Headless mode"), std::string::npos);

  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  const auto state = json_of(session.get("/session").second);
  ASSERT_TRUE(state.is_object()) << state.dump();
  EXPECT_EQ(state["window"], false);
  auto settings = session.invoke("get_kivo_settings");
  EXPECT_EQ(settings.first, 200) << settings.second;
  auto dialog = session.invoke("plugin:dialog|open", R"({"options":{}})");
  EXPECT_EQ(dialog.first, 400);
  EXPECT_EQ(json_of(dialog.second), "The window is not available: DISPLAY and WAYLAND_DISPLAY are unset")
      << dialog.second;
  auto shell = session.invoke("plugin:shell|open", R"({"path":"file:///etc/passwd"})");
  EXPECT_EQ(shell.first, 400);
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

TEST_F(WindowPath, ASecondLaunchHandsItsDeepLinkToTheFirst) {
  auto first = start_serving();
  Session session(address_line(*first));
  ASSERT_TRUE(session.open());
  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, "null");

  const auto before = first->out_lines();
  const int addresses = static_cast<int>(std::count_if(
      before.begin(), before.end(), [](const std::string& l) { return l.rfind(kAddressPrefix, 0) == 0; }));
  auto second = start({"kivo://model/org/name"});
  const auto status = second->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
  EXPECT_EQ(second->out().find("loading system got db"), std::string::npos) << "no database opened";
  EXPECT_EQ(second->out().find("loading queue got db"), std::string::npos);
  // The second launch says where to look, and the running copy prints a fresh address that opens a session.
  EXPECT_NE(second->out().find("KIVO is already running: the launch was handed over to it, and it printed a fresh "
                               "interface address"),
            std::string::npos)
      << second->out();
  EXPECT_EQ(second->out().find(kAddressPrefix), std::string::npos) << second->out();
  ASSERT_TRUE(wait_for_lines(*first, kAddressPrefix, addresses + 1)) << first->out();
  const auto after = first->out_lines();
  std::string fresh;
  for (const auto& l : after) {
    if (l.rfind(kAddressPrefix, 0) == 0) fresh = l;
  }
  Session handed(fresh);
  ASSERT_TRUE(handed.open()) << fresh;
  EXPECT_EQ(handed.invoke("get_kivo_settings").first, 200);

  ASSERT_TRUE(first->wait_for_stdout_line("a new app instance was opened with", kDeadline)) << first->out();
  const auto lines = first->out_lines();
  const int deep = line_index(lines, "deep link URLs: ");
  const int instance = line_index(lines, "a new app instance was opened with");
  ASSERT_GE(deep, 0) << first->out();
  EXPECT_EQ(lines[deep], "deep link URLs: [\"kivo://model/org/name\"]");
  EXPECT_EQ(lines[instance], "a new app instance was opened with [\"" + kProgram +
                                 "\", \"kivo://model/org/name\"] and the deep link event was already triggered");
  EXPECT_LT(deep, instance);

  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, R"(["kivo://model/org/name"])");
  const auto events = json_of(session.get("/events?after=0&wait_ms=0").second);
  ASSERT_TRUE(events.is_object()) << events.dump();
  bool pushed = false;
  for (const auto& entry : events["events"]) {
    if (entry.value("event", "") == "deep-link://new-url") {
      pushed = entry["payload"] == nlohmann::json::array({"kivo://model/org/name"});
    }
  }
  EXPECT_TRUE(pushed) << events.dump();
  EXPECT_TRUE(first->running());

  // A headless copy is not handed anything: it is refused.
  auto headless = start({"--headless"});
  const auto refused = headless->wait_for_exit(kDeadline);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(exited_with(*refused, 1)) << headless->out();
  EXPECT_NE(headless->err().find("KIVO is already running for this app folder"), std::string::npos)
      << headless->err();
  EXPECT_TRUE(exited_with(first->signal_and_wait(SIGTERM, kDeadline), 0));
}

TEST_F(WindowPath, AKilledFirstCopyBlocksNothing) {
  auto first = start_serving();
  ::kill(first->pid(), SIGKILL);
  first->wait_for_exit(kDeadline);
  auto next = start_serving();
  EXPECT_GE(line_index(next->out_lines(), "loading queue got db"), 0) << next->out();
  EXPECT_TRUE(next->running());
}

TEST_F(WindowPath, RestartRunsTheProgramAgainInPlace) {
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  // The restart is answered before the process image is replaced.
  std::pair<int, std::string> answered;
  std::thread restart([&] { answered = session.invoke("plugin:process|restart"); });
  ASSERT_TRUE(child->wait_for_stdout_line("restarting ", kDeadline)) << child->out();
  // The same process starts again from the beginning, takes the guard and serves a new bridge.
  ASSERT_TRUE(wait_for_lines(*child, "Welcome to KIVO", 2)) << child->out();
  ASSERT_TRUE(wait_for_lines(*child, "No window: ", 2)) << child->out();
  ASSERT_TRUE(child->wait_for_stdout_line(kAddressPrefix, kDeadline));
  restart.join();
  EXPECT_TRUE(child->running());
  // The new bridge's address follows the second "No window" line.
  std::string newest;
  while (newest.empty() && child->running()) {
    const auto lines = child->out_lines();
    int after = line_index(lines, "No window: ");
    after = line_index(lines, "No window: ", after + 1);
    const int at = line_index(lines, kAddressPrefix, after + 1);
    if (at >= 0) newest = lines[at];
    else child->wait_for_stdout_line("\n never printed", 100ms);
  }
  Session again(newest);
  ASSERT_TRUE(again.open()) << newest << "\n" << child->out();
  // The restarted copy serves on the same port, and the session opened before goes on.
  EXPECT_EQ(answered.first, 200) << answered.second;
  EXPECT_EQ(answered.second, R"({"restarting":true,"waits_for_commands":[],"waits_for_render":false})");
  EXPECT_EQ(again.host(), session.host());
  EXPECT_EQ(again.port(), session.port());
  EXPECT_EQ(again.invoke("get_kivo_settings").first, 200);
  EXPECT_EQ(session.invoke("get_kivo_settings").first, 200);
  EXPECT_EQ(session.get("/events?after=0&wait_ms=0").first, 200);
  // The guard is held again: a second launch is handed over to the restarted copy.
  auto second = start({"kivo://model/a/b"});
  const auto status = second->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
  EXPECT_TRUE(child->wait_for_stdout_line("deep link URLs: [\"kivo://model/a/b\"]", kDeadline)) << child->out();
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// The address the copy restarted in place prints after its second "No window" line.
std::string address_after_restart(kivo_test::ChildProcess& child) {
  if (!wait_for_lines(child, "No window: ", 2)) return "";
  while (child.running()) {
    const auto lines = child.out_lines();
    const int at = line_index(lines, kAddressPrefix, line_index(lines, "No window: ", line_index(lines, "No window: ") + 1));
    if (at >= 0) return lines[at];
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
  return "";
}

// The first of `prefixes` a line of the child's output begins with, once one
// does; "" when the child ends or the deadline passes first.
std::string first_line_of(kivo_test::ChildProcess& child, const std::vector<std::string>& prefixes) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (bool ended = false; std::chrono::steady_clock::now() < deadline;) {
    for (const auto& line : child.out_lines()) {
      for (const auto& prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) return prefix;
      }
    }
    if (ended) return "";
    ended = !child.running();
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
  return "";
}

// The address `child` printed for the launch handed to it: the first after
// its line (a copy that acts on a launch before it prints any address prints
// its own next).
std::string address_after_handed_launch(kivo_test::ChildProcess& child) {
  if (!child.wait_for_stdout_line("a new app instance was opened with", kDeadline)) return "";
  while (child.running()) {
    const auto lines = child.out_lines();
    const int at = line_index(lines, kAddressPrefix, line_index(lines, "a new app instance was opened with"));
    if (at >= 0) return lines[at];
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
  return "";
}

// Once a launch was handed to `child`: the address it printed for it opens on
// the host and port `session` was opened on, and `session` itself goes on.
void expect_the_same_address_serves(kivo_test::ChildProcess& child, Session& session) {
  const std::string printed = address_after_handed_launch(child);
  Session again(printed);
  ASSERT_TRUE(again.open()) << printed << "\n" << child.out();
  EXPECT_EQ(again.host(), session.host());
  EXPECT_EQ(again.port(), session.port());
  EXPECT_EQ(session.invoke("get_kivo_settings").first, 200);
}

// A second kivo started at any moment of a relaunch (a user who saw the
// window vanish) is handed to the relaunched copy, or to the copy before the
// exec, never made a first copy of its own: one copy serves on, on the same
// address, and the open page goes on.
TEST_F(WindowPath, ALaunchDuringARelaunchIsHandedOverAndThePageGoesOn) {
  kivo::testing::HeldRequestServer hub("[]");
  environment["HF_ENDPOINT"] = hub.address();
  const fs::path hold = home.path() / "hold";
  fs::create_directories(hold);
  environment["LD_PRELOAD"] = kivo_build::binary_dir() + "/app/tests/kivo_test_hold_after_exec.so";
  environment["KIVO_TEST_HOLD_FOLDER"] = hold.string();
  enum class Moment { WhileACommandRuns, AtTheRelaunchLine, RightAfterTheExec, OnceTheGuardIsTaken };
  struct Case {
    const char* name;
    Moment moment;
  };
  const Case cases[] = {
      {"while the relaunch waits for a command under way", Moment::WhileACommandRuns},
      {"as the relaunch line is printed", Moment::AtTheRelaunchLine},
      {"right after the exec, before the relaunched image runs", Moment::RightAfterTheExec},
      {"once the relaunched image holds the guard, before it serves", Moment::OnceTheGuardIsTaken},
  };
  size_t searches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hold / "held");
    fs::remove(hold / "release");
    auto child = start_serving();
    Session session(address_line(*child));
    ASSERT_TRUE(session.open());
    std::future<std::pair<int, std::string>> searching;
    if (c.moment == Moment::WhileACommandRuns) {
      hub.hold();
      searching = std::async(std::launch::async, [&session] {
        return session.second_connection()->invoke("hf_list_models", R"({"params":{}})");
      });
      ASSERT_TRUE(hub.wait_for_requests(++searches, kDeadline)) << "no search reached the hub";
    }
    if (c.moment == Moment::RightAfterTheExec) {
      std::ofstream(hold / "pid") << child->pid();
    }
    std::thread restart([&] { session.invoke("plugin:process|restart"); });
    struct Join {
      std::thread& thread;
      kivo::testing::HeldRequestServer& hub;
      fs::path release;
      ~Join() {
        hub.release();
        std::ofstream(release) << "";
        thread.join();
      }
    } join{restart, hub, hold / "release"};

    std::unique_ptr<kivo_test::ChildProcess> second;
    switch (c.moment) {
      case Moment::WhileACommandRuns:
        ASSERT_TRUE(child->wait_for_stdout_line("restart: waiting for the commands under way", kDeadline))
            << child->out();
        second = start({"kivo://model/a/b"});
        ASSERT_TRUE(second->wait_for_exit(kDeadline).has_value()) << second->out();
        hub.release();
        break;
      case Moment::AtTheRelaunchLine:
        ASSERT_TRUE(child->wait_for_stdout_line("restarting ", kDeadline)) << child->out();
        second = start({"kivo://model/a/b"});
        break;
      case Moment::RightAfterTheExec: {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!fs::exists(hold / "held") && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(hold / "held")) << "the relaunched image was not held\n" << child->out();
        second = start({"kivo://model/a/b"});
        // Waits for the relaunched copy (or, wrongly, starts as a first copy).
        const std::string seen = first_line_of(*second, {"KIVO is relaunching", "In run", kAddressPrefix});
        EXPECT_EQ(seen, "KIVO is relaunching") << second->out() << second->err();
        std::ofstream(hold / "release") << "";
        break;
      }
      case Moment::OnceTheGuardIsTaken:
        ASSERT_TRUE(wait_for_lines(*child, "In run", 2)) << child->out();
        second = start({"kivo://model/a/b"});
        break;
    }
    const auto status = second->wait_for_exit(kDeadline);
    ASSERT_TRUE(status.has_value()) << second->out();
    EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
    EXPECT_NE(second->out().find("KIVO is already running: the launch was handed over to it"), std::string::npos)
        << second->out() << second->err();
    EXPECT_EQ(second->out().find("loading queue got db"), std::string::npos) << "a second copy started";

    // The relaunched copy serves on the same address; the page opened before
    // goes on, and the address printed for the launch opens there (a launch
    // the copy took while the relaunch waited is the relaunched copy's to
    // answer).
    ASSERT_FALSE(address_after_restart(*child).empty()) << child->out();
    expect_the_same_address_serves(*child, session);
    const auto lines = child->out_lines();
    EXPECT_GT(line_index(lines, "a new app instance was opened with"), line_index(lines, "restarting "))
        << "the launch was acted on before the exec\n" << child->out();
    EXPECT_GE(line_index(lines, "deep link URLs: [\"kivo://model/a/b\"]"), 0) << child->out();
    if (searching.valid()) {
      EXPECT_EQ(searching.get().first, 200);
    }
    EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << child->out() << child->err();
  }
}

// The number of lines of the child's output that begin with `prefix`.
int lines_beginning(kivo_test::ChildProcess& child, const std::string& prefix) {
  const auto lines = child.out_lines();
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A launch that waited for a relaunched copy for all of the relaunch's wait
// was told that it ends: the relaunched copy, once it serves, never acts on
// it (no line, no deep link, no address for it), though the launch had sat
// in its socket's queue. A launch after that is handed over as usual.
TEST_F(WindowPath, ALaunchThatGaveUpWaitingForARelaunchIsNeverActedOn) {
  const fs::path hold = home.path() / "hold";
  fs::create_directories(hold);
  environment["LD_PRELOAD"] = kivo_build::binary_dir() + "/app/tests/kivo_test_hold_after_exec.so";
  environment["KIVO_TEST_HOLD_FOLDER"] = hold.string();
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  std::ofstream(hold / "pid") << child->pid();
  std::thread restart([&] { session.invoke("plugin:process|restart"); });
  struct Join {
    std::thread& thread;
    fs::path release;
    ~Join() {
      std::ofstream(release) << "";
      thread.join();
    }
  } join{restart, hold / "release"};
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(hold / "held") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(hold / "held")) << "the relaunched image was not held\n" << child->out();

  auto refused = start({"kivo://model/gave/up"});
  const auto ended = refused->wait_for_exit(kDeadline);
  ASSERT_TRUE(ended.has_value()) << refused->out();
  EXPECT_TRUE(exited_with(*ended, 1)) << refused->out() << refused->err();
  EXPECT_NE(refused->err().find("it is relaunching and did not serve again within 60 s; this launch ends"),
            std::string::npos)
      << refused->err();
  std::ofstream(hold / "release") << "";
  ASSERT_FALSE(address_after_restart(*child).empty()) << child->out();

  // The queue is taken in order: once the later launch is acted on, the one
  // before it was read and passed over.
  auto later = start({"kivo://model/came/later"});
  const auto handed = later->wait_for_exit(kDeadline);
  ASSERT_TRUE(handed.has_value()) << later->out();
  EXPECT_TRUE(exited_with(*handed, 0)) << later->out() << later->err();
  expect_the_same_address_serves(*child, session);
  EXPECT_GE(line_index(child->out_lines(), "deep link URLs: [\"kivo://model/came/later\"]"), 0) << child->out();
  EXPECT_EQ(lines_beginning(*child, "a new app instance was opened with"), 1) << child->out();
  EXPECT_EQ(child->out().find("gave/up"), std::string::npos) << child->out();
  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, R"(["kivo://model/came/later"])");
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << child->out() << child->err();
}

// A relaunch that does not happen (its sessions cannot be written) after a
// launch was taken while it waited for a command: the launch is acted on by
// the copy that serves on, and the address printed for it opens there.
TEST_F(WindowPath, ALaunchTakenDuringARelaunchThatFailsIsAnsweredByTheCopyThatServesOn) {
  kivo::testing::HeldRequestServer hub("[]");
  environment["HF_ENDPOINT"] = hub.address();
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  hub.hold();
  struct Release {
    kivo::testing::HeldRequestServer& hub;
    ~Release() { hub.release(); }
  } release_on_return{hub};
  auto searching = std::async(std::launch::async, [&session] {
    return session.second_connection()->invoke("hf_list_models", R"({"params":{}})");
  });
  ASSERT_TRUE(hub.wait_for_requests(1, kDeadline)) << "no search reached the hub";
  auto restart = std::async(std::launch::async, [&session] { return session.invoke("plugin:process|restart"); });
  ASSERT_TRUE(child->wait_for_stdout_line("restart: waiting for the commands under way", kDeadline)) << child->out();
  // The sessions file cannot be replaced: a folder with a file in it stands in its place.
  const fs::path sessions = home.path() / "KIVO" / "config" / "interface_sessions.json";
  ASSERT_TRUE(fs::exists(sessions)) << "no sessions file";
  fs::remove(sessions);
  fs::create_directories(sessions);
  std::ofstream(sessions / "in the way") << "";

  auto second = start({"kivo://model/a/b"});
  const auto status = second->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << second->out();
  EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
  // Kept while the relaunch waits (the relaunched copy would answer it): its link is not delivered yet.
  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, "null");
  hub.release();
  ASSERT_TRUE(child->wait_for_stdout_line("restart: KIVO did not relaunch and serves on as before", kDeadline))
      << child->out();
  expect_the_same_address_serves(*child, session);
  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, R"(["kivo://model/a/b"])");
  EXPECT_EQ(child->out().find("restarting "), std::string::npos) << child->out();
  EXPECT_GE(line_index(child->out_lines(), "deep link URLs: [\"kivo://model/a/b\"]"), 0) << child->out();
  EXPECT_EQ(searching.get().first, 200);
  EXPECT_EQ(restart.get().first, 200);
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << child->out() << child->err();
}

// SIGTERM while a relaunch waits for a command under way (and keeps a launch
// for the relaunched copy) ends kivo with 0 and no exec; the guard it held is
// free for the next launch, which starts as the first copy.
TEST_F(WindowPath, SigtermWhileARelaunchWaitsEndsKivoWithoutAnExec) {
  kivo::testing::HeldRequestServer hub("[]");
  environment["HF_ENDPOINT"] = hub.address();
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  hub.hold();
  struct Release {
    kivo::testing::HeldRequestServer& hub;
    ~Release() { hub.release(); }
  } release_on_return{hub};
  auto searching = std::async(std::launch::async, [&session] {
    return session.second_connection()->invoke("hf_list_models", R"({"params":{}})");
  });
  ASSERT_TRUE(hub.wait_for_requests(1, kDeadline)) << "no search reached the hub";
  auto restart = std::async(std::launch::async, [&session] { return session.invoke("plugin:process|restart"); });
  ASSERT_TRUE(child->wait_for_stdout_line("restart: waiting for the commands under way", kDeadline)) << child->out();
  auto second = start({"kivo://model/a/b"});
  const auto handed = second->wait_for_exit(kDeadline);
  ASSERT_TRUE(handed.has_value()) << second->out();
  EXPECT_TRUE(exited_with(*handed, 0)) << second->out() << second->err();
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << child->out() << child->err();
  EXPECT_EQ(child->out().find("restarting "), std::string::npos) << child->out();
  hub.release();
  auto next = start_serving();
  EXPECT_GE(line_index(next->out_lines(), "loading queue got db"), 0) << next->out();
  EXPECT_EQ(next->out().find("already running"), std::string::npos) << next->out();
  EXPECT_TRUE(exited_with(next->signal_and_wait(SIGTERM, kDeadline), 0)) << next->out() << next->err();
}

// A program started while the bridge listens, a page is connected and a
// request to the hub is under way would otherwise keep the port or the
// connection after kivo ends, and one started by a launcher that left a file
// and a socket open would keep those: every descriptor of the running program
// is close-on-exec, at an ordinary start and after a relaunch.
TEST_F(WindowPath, NoDescriptorOfTheProgramOutlivesAnExec) {
  if (::geteuid() != 0) GTEST_SKIP() << "kivo is not dumpable: its descriptors are root's to read";
  kivo::testing::HeldRequestServer hub("[]");
  environment["HF_ENDPOINT"] = hub.address();
  ASSERT_NO_FATAL_FAILURE(leave_open_by_the_launcher(home.path() / "launcher's file"));
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  size_t searches = 0;
  const auto check = [&](const Session& page, const char* when) {
    // Connections are taken in order: once the request made after it has its
    // answer, the one held open has been accepted.
    kivo_lib::bridge::testing::RawConnection held(page.port(), page.host());
    auto second = page.second_connection();
    ASSERT_EQ(second->invoke("get_kivo_settings").first, 200) << when;
    // A model search, held by the hub until the descriptors are read.
    hub.hold();
    auto searching = std::async(std::launch::async, [&] {
      return page.second_connection()->invoke("hf_list_models", R"({"params":{}})");
    });
    struct Release {
      kivo::testing::HeldRequestServer& hub;
      ~Release() { hub.release(); }
    } release_on_return{hub};
    ASSERT_TRUE(hub.wait_for_requests(++searches, kDeadline)) << when << ": no search reached the hub";
    // libcurl's own unnamed socket pairs lead nowhere outside the program.
    const auto kept = kivo::testing::descriptors_kept_across_exec(child->pid(), /*but_unnamed_unix_sockets=*/true);
    EXPECT_TRUE(kept.empty()) << when << ", descriptors an exec would keep:" << listed(kept);
    hub.release();
    const auto found = searching.get();
    EXPECT_EQ(found.first, 200) << when << ": " << found.second;
    EXPECT_EQ(found.second, "[]") << when;
  };
  check(session, "at an ordinary start");

  std::thread restart([&] { session.invoke("plugin:process|restart"); });
  ASSERT_TRUE(child->wait_for_stdout_line("restarting ", kDeadline)) << child->out();
  const std::string newest = address_after_restart(*child);
  restart.join();
  Session again(newest);
  ASSERT_TRUE(again.open()) << newest << "\n" << child->out();
  check(again, "after a relaunch");
  EXPECT_EQ(hub.request_lines(), std::vector<std::string>(2, "GET /api/models HTTP/1.1"));
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

// The login shell kivo asks for PATH at start and the opener a page's link
// goes to get the standard streams and nothing else, while the bridge listens
// and a page connection is open.
TEST_F(WindowPath, TheProgramsItStartsHoldOnlyTheStandardStreams) {
  const fs::path bin = home.path() / "bin";
  const fs::path report = home.path() / "descriptors";
  fs::create_directories(bin);
  for (const char* name : {"xdg-open", "login-shell"}) {
    fs::create_symlink(kivo::testing::descriptor_report_program(), bin / name);
  }
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  environment["SHELL"] = (bin / "login-shell").string();
  environment[kivo::testing::kDescriptorReportVariable] = report.string();
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  kivo_lib::bridge::testing::RawConnection held(session.port(), session.host());
  const auto opened = session.invoke("plugin:shell|open", R"({"path":"https://example.com/"})");
  EXPECT_EQ(opened.first, 200) << opened.second;

  // The relaunched program asks its login shell again: the variable that
  // named the handed-over socket is gone from what that shell is given.
  std::thread restart([&] { session.invoke("plugin:process|restart"); });
  ASSERT_TRUE(child->wait_for_stdout_line("restarting ", kDeadline)) << child->out();
  const std::string newest = address_after_restart(*child);
  restart.join();
  Session again(newest);
  ASSERT_TRUE(again.open()) << newest << "\n" << child->out();

  const auto read = kivo::testing::read_descriptor_report(report);
  EXPECT_EQ(read.started, (std::vector<std::string>{"login-shell", "xdg-open", "login-shell"}));
  EXPECT_TRUE(read.beyond_standard.empty()) << "descriptors above 2 in a child:" << listed(read.beyond_standard);
  EXPECT_TRUE(read.variables.empty()) << "a child was given " << listed(read.variables);
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The address the copy relaunched `relaunches` times prints after its last "No window" line.
std::string address_after_relaunches(kivo_test::ChildProcess& child, int relaunches) {
  if (!wait_for_lines(child, "No window: ", relaunches + 1)) return "";
  while (child.running()) {
    const auto lines = child.out_lines();
    int after = -1;
    for (int i = 0; i <= relaunches; ++i) after = line_index(lines, "No window: ", after + 1);
    const int at = line_index(lines, kAddressPrefix, after + 1);
    if (at >= 0) return lines[at];
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
  return "";
}

const std::string kPictureFolder = "kivo-pictures-" + std::to_string(::geteuid());

// The image library's temporary folder is chosen once at start from the
// TMPDIR kivo was started with, and every program kivo starts (its login
// shell, a link's opener, its own relaunch) gets that TMPDIR, not kivo's own:
// after two relaunches, each followed by a picture command, the folder is
// still one level deep.
TEST_F(WindowPath, RelaunchesKeepOnePictureFolderAndProgramsItStartsGetTheUsersTmpdir) {
  const fs::path bin = home.path() / "bin";
  const fs::path report = home.path() / "descriptors";
  const fs::path tmpdir = home.path() / "tmp";
  fs::create_directories(bin);
  fs::create_directories(tmpdir);
  for (const char* name : {"xdg-open", "login-shell"}) {
    fs::create_symlink(kivo::testing::descriptor_report_program(), bin / name);
  }
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  environment["SHELL"] = (bin / "login-shell").string();
  environment[kivo::testing::kDescriptorReportVariable] = report.string();
  environment["TMPDIR"] = tmpdir.string();
  const fs::path picture = home.path() / "small.ppm";
  std::ofstream(picture, std::ios::binary) << "P6\n2 2\n255\n" << std::string(12, '\x80');
  const std::string size_args = nlohmann::json{{"input", picture.string()}}.dump();

  auto child = start_serving();
  auto session = std::make_unique<Session>(address_line(*child));
  ASSERT_TRUE(session->open());
  for (int relaunches = 0;; ++relaunches) {
    const auto size = session->invoke("get_image_metadata", size_args);
    EXPECT_EQ(size.first, 200) << size.second;
    EXPECT_EQ(json_of(size.second), json_of(R"({"height":2,"width":2})")) << size.second;
    const auto opened = session->invoke("plugin:shell|open", R"({"path":"https://example.com/"})");
    EXPECT_EQ(opened.first, 200) << opened.second;
    if (relaunches == 2) break;
    std::thread restart([&] { session->invoke("plugin:process|restart"); });
    const std::string newest = address_after_relaunches(*child, relaunches + 1);
    restart.join();
    session = std::make_unique<Session>(newest);
    ASSERT_TRUE(session->open()) << newest << "\n" << child->out();
  }
  EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{kPictureFolder});
  EXPECT_EQ(names_in(tmpdir / kPictureFolder), std::vector<std::string>{});
  const auto read = kivo::testing::read_descriptor_report(report);
  EXPECT_EQ(std::count(read.started.begin(), read.started.end(), "login-shell"), 3) << listed(read.started);
  EXPECT_EQ(std::count(read.started.begin(), read.started.end(), "xdg-open"), 3) << listed(read.started);
  EXPECT_EQ(read.tmpdirs, std::vector<std::string>(read.started.size(), tmpdir.string())) << listed(read.tmpdirs);
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

// When the folder's name is another user's, kivo makes one of its own and
// removes it when it ends; one an earlier run left (it was killed) is
// removed at the next start, while a link of the same form is left alone,
// and so is what it points to.
TEST_F(WindowPath, AFolderOfItsOwnGoesWithItsProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path tmpdir = home.path() / "tmp";
  fs::create_directories(tmpdir / kPictureFolder);
  ASSERT_EQ(::chown((tmpdir / kPictureFolder).c_str(), 65534, 65534), 0);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string earlier = kPictureFolder + "-" + std::to_string(gone) + "-";
  fs::create_directories(tmpdir / (earlier + "Ab12Cd") / "spilled");
  fs::permissions(tmpdir / (earlier + "Ab12Cd"), fs::perms::owner_all);
  const fs::path canary = home.path() / "canary";
  fs::create_directories(canary);
  std::ofstream(canary / "kept") << "kept";
  fs::create_directory_symlink(canary, tmpdir / (earlier + "linked"));
  environment["TMPDIR"] = tmpdir.string();

  auto child = start_serving();
  const std::string own_prefix = kPictureFolder + "-" + std::to_string(child->pid()) + "-";
  std::vector<std::string> names = names_in(tmpdir);
  ASSERT_EQ(names.size(), 3u) << listed(names);
  EXPECT_EQ(names[0], kPictureFolder);
  EXPECT_EQ(names[1], earlier + "linked");
  EXPECT_EQ(names[2].rfind(own_prefix, 0), 0u) << names[2];
  EXPECT_TRUE(fs::exists(canary / "kept"));
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
  EXPECT_EQ(names_in(tmpdir), (std::vector<std::string>{kPictureFolder, earlier + "linked"}));
  EXPECT_TRUE(fs::exists(canary / "kept"));
}

// A TMPDIR where another user could rename kivo's folder aside and put a
// link in its place gets no folder of kivo's: the pictures spill to /tmp, the
// output says why, and a picture command still works. One that is sticky, as
// /tmp is, is used.
TEST_F(WindowPath, AnUnsafeTmpdirGetsNoFolderOfKivos) {
  constexpr uid_t kOtherUser = 65534;
  const fs::path picture = home.path() / "small.ppm";
  std::ofstream(picture, std::ios::binary) << "P6\n2 2\n255\n" << std::string(12, '\x80');
  const std::string size_args = nlohmann::json{{"input", picture.string()}}.dump();
  const struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    uid_t parent_owner;
    bool used;
  } cases[] = {
      {"others may write it, not sticky", 0777, 0, 0, false},
      {"its group may write it, not sticky", 0775, 0, 0, false},
      {"another user's", 0755, kOtherUser, 0, false},
      {"in another user's folder", 0755, 0, kOtherUser, false},
      {"others may write it, sticky", 01777, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner 0 is whoever runs the tests; another user's folder needs root.
    const uid_t me = ::geteuid();
    if (me != 0 && (c.owner != 0 || c.parent_owner != 0)) continue;
    const fs::path parent = home.path() / ("case" + std::to_string(n++));
    const fs::path tmpdir = parent / "tmp";
    fs::create_directories(tmpdir);
    ASSERT_EQ(::chmod(tmpdir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(tmpdir.c_str(), c.owner == 0 ? me : c.owner, c.owner == 0 ? me : c.owner), 0);
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner == 0 ? me : c.parent_owner, c.parent_owner == 0 ? me : c.parent_owner),
              0);
    environment["TMPDIR"] = tmpdir.string();

    auto child = start_serving();
    Session session(address_line(*child));
    ASSERT_TRUE(session.open()) << child->out();
    const auto size = session.invoke("get_image_metadata", size_args);
    EXPECT_EQ(size.first, 200) << size.second;
    EXPECT_EQ(json_of(size.second), json_of(R"({"height":2,"width":2})")) << size.second;
    const int note = line_index(child->out_lines(), "TMPDIR (" + tmpdir.string() + ") is a folder other users may change");
    if (c.used) {
      EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{kPictureFolder});
      EXPECT_LT(note, 0) << child->out();
    } else {
      EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
      EXPECT_GE(note, 0) << child->out();
      EXPECT_NE(child->out().find("pictures are spilled to /tmp\n"), std::string::npos) << child->out();
    }
    EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
  }
}

// A TMPDIR that names no folder: the image library spills to /tmp instead,
// so a picture too large to hold decoded for a rotation still rotates.
TEST_F(WindowPath, AMissingTmpdirStillRotatesALargePicture) {
  const fs::path missing = home.path() / "missing";
  environment["TMPDIR"] = missing.string();
  // 6600x6000 RGB: above the 100 MB the library holds decoded for a rotation.
  const fs::path picture = home.path() / "large.ppm";
  {
    std::ofstream out(picture, std::ios::binary);
    out << "P6\n6600 6000\n255\n";
    const std::string row(6600 * 3, '\x40');
    for (int y = 0; y < 6000; ++y) out << row;
  }
  auto child = start_serving();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  const auto rotated = session.invoke("rotate_image", nlohmann::json{{"path", picture.string()}}.dump());
  EXPECT_EQ(rotated.first, 200) << rotated.second;
  EXPECT_GE(line_index(child->out_lines(), "TMPDIR (" + missing.string() + ") is not a folder"), 0) << child->out();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0));
}

// What every page script of these tests uses: its report to the test, and
// waits for what the page shows.
constexpr const char* kPageScriptHelpers = R"js(
const post = (value) => window.webkit.messageHandlers.kivoTest.postMessage(JSON.stringify(value));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, test, ms = 60000) => {
  for (const end = Date.now() + ms; ; await sleep(20)) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
  }
};
const $ = (selector) => document.querySelector(selector);
)js";

class UnderXvfb : public WindowPath {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    environment["DISPLAY"] = xvfb.display();
    environment["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    environment["GTK_USE_PORTAL"] = "0";
    environment["NO_AT_BRIDGE"] = "1";
  }
  // Has kivo's file dialogs answered by the tests' GTK module (one line per
  // dialog, see dialog_answerer.cpp) and reported in `report`.
  void answer_dialogs(const std::string& answers, const fs::path& report) {
    environment["GTK3_MODULES"] = kivo_build::binary_dir() + "/app/tests/kivo_test_dialog_answerer.so";
    environment["KIVO_TEST_DIALOG_ANSWERS"] = answers;
    environment["KIVO_TEST_DIALOG_REPORT"] = report.string();
  }
  // Has the tests' GTK module run `script` in the window's page, beside the
  // helpers every page script uses (in a block of their own: one load's
  // names never meet another's). Answers where its reports go.
  fs::path drive_page(const std::string& script) {
    const fs::path file = home.path() / "page.js", report = home.path() / "page.jsonl";
    std::ofstream(file) << "{\n" << kPageScriptHelpers << script << "}\n";
    std::string& modules = environment["GTK3_MODULES"];
    modules += (modules.empty() ? "" : ":") + kivo_build::binary_dir() + "/app/tests/kivo_test_page_driver.so";
    environment["KIVO_TEST_PAGE_SCRIPT"] = file.string();
    environment["KIVO_TEST_PAGE_REPORT"] = report.string();
    return report;
  }
  // Closes the window as its close button does: kivo ends, and cleanly.
  void close_the_window_and_expect_a_clean_end(kivo_test::ChildProcess& child) {
    Session session(address_line(child));
    ASSERT_TRUE(session.open());
    EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
    const auto status = child.wait_for_exit(kDeadline);
    ASSERT_TRUE(status.has_value()) << child.out();
    EXPECT_TRUE(exited_with(*status, 0)) << child.out() << child.err();
  }
  // Starts kivo with its window and waits until the page has loaded.
  std::unique_ptr<kivo_test::ChildProcess> start_window() {
    auto child = start({});
    EXPECT_TRUE(child->wait_for_stdout_line("KIVO window: page loaded", kDeadline)) << child->out() << child->err();
    return child;
  }
  // Takes screenshots into `shot` until the page's content (below its own
  // title bar) shows many colours on a dark background.
  void expect_painted(kivo_test::ChildProcess& child, const std::string& shot) {
    // Painting can lag the load event by many seconds on a busy machine: look
    // until the page shows or a hung child's time is up.
    std::string colours;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      xvfb.run("import -window root '" + shot + "'");
      colours = shell_output("convert '" + shot + "' -crop 640x400+0+40 -format %k info: 2>/dev/null");
      if (!colours.empty() && std::stoi(colours) > 50) break;
      child.wait_for_stdout_line("never printed", 500ms);
    }
    ASSERT_FALSE(colours.empty());
    EXPECT_GT(std::stoi(colours), 50) << shot;
    const std::string mean =
        shell_output("convert '" + shot + "' -crop 640x480+0+0 -colorspace Gray -format '%[fx:mean]' info:");
    EXPECT_LT(std::stod(mean), 0.35) << "dark background; " << shot;
  }
  Xvfb xvfb;
};

TEST_F(UnderXvfb, TheWindowShowsThePageAndClosesOnItsCommand) {
  auto child = start_window();
  EXPECT_EQ(child->out().find("No window:"), std::string::npos) << child->out();
  EXPECT_FALSE(xvfb.run("xdotool search --name '^KIVO$'").empty()) << "a window titled KIVO";

  // The page draws a dark interface.
  const std::string shot = kivo_build::binary_dir() + "/app/tests/window_screenshot.png";
  ASSERT_NO_FATAL_FAILURE(expect_painted(*child, shot));

  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  EXPECT_EQ(session.invoke("plugin:window|title").second, "\"KIVO\"");
  EXPECT_EQ(session.invoke("plugin:window|close", R"({"label":"main"})").first, 200);
  const auto status = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 0)) << child->out() << child->err();
}

// The file dialog's answers. The dialogs are answered from inside kivo by a
// GTK module of the tests (dialog_answerer.cpp) through the chooser's own
// signals: keystrokes from outside race with the chooser's background work
// and lose on a busy machine.
TEST_F(UnderXvfb, TheFileDialogAnswersThePickedPathOrNull) {
  const fs::path picked = home.path() / "picked image.png";
  const fs::path second = home.path() / "second.png";
  const fs::path folder = home.path() / "renders";
  std::ofstream(picked) << "not really a png";
  std::ofstream(second) << "not really a png either";
  fs::create_directory(folder);
  const fs::path report = home.path() / "dialogs.jsonl";

  struct Case {
    std::string args;
    std::string answer;  // the module's answer line
    nlohmann::json expected;
    nlohmann::json shown;  // what the dialog looked like
  };
  const std::vector<Case> cases = {
      {R"({"options":{"multiple":false}})", "pick\t" + picked.string(), picked.string(),
       {{"title", "Open File"}, {"action", "open"}, {"multiple", false}}},
      {R"({"options":{"multiple":true}})", "pick\t" + second.string(), nlohmann::json::array({second.string()}),
       {{"title", "Open File"}, {"action", "open"}, {"multiple", true}}},
      {R"({"options":{"directory":true,"title":"Choose the folder"}})", "pick\t" + folder.string(), folder.string(),
       {{"title", "Choose the folder"}, {"action", "select-folder"}, {"multiple", false}}},
      {R"({"options":{}})", "cancel", nullptr, {{"title", "Open File"}, {"action", "open"}, {"multiple", false}}},
  };
  std::string answers;
  for (const auto& c : cases) answers += c.answer + "\n";
  answer_dialogs(answers, report);

  auto child = start_window();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  // Only a picked file joins the files the page may show.
  EXPECT_NE(session.get("/asset?path=" + percent_encoded(picked.string())).first, 200);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    auto asked = std::async(std::launch::async, [&] { return session.invoke("plugin:dialog|open", c.args); });
    if (asked.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog gave no answer; dialogs shown: " << read_file(report) << "\n" << child->err();
      ::kill(child->pid(), SIGKILL);  // ends the pending request
      return;
    }
    const auto answer = asked.get();
    ASSERT_EQ(answer.first, 200) << answer.second;
    EXPECT_EQ(json_of(answer.second), c.expected) << answer.second;
    for (const auto& path : c.expected.is_array() ? c.expected : nlohmann::json::array({c.expected})) {
      if (path.is_string() && fs::is_regular_file(path.get<std::string>())) {
        EXPECT_EQ(session.get("/asset?path=" + percent_encoded(path.get<std::string>())).first, 200) << path;
      }
    }
    // Each dialog is the window's own: modal, over the KIVO window.
    const auto shown = text_lines(read_file(report));
    ASSERT_EQ(shown.size(), i + 1) << read_file(report);
    nlohmann::json expected_shown = c.shown;
    expected_shown["modal"] = true;
    expected_shown["parent"] = "KIVO";
    EXPECT_EQ(json_of(shown[i]), expected_shown);
  }
  EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
  const auto status = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 0)) << child->out() << child->err();
}

// A modal dialog holds back the window's close request; closing the window
// answers the dialog still open, and the program ends.
TEST_F(UnderXvfb, ClosingTheWindowAnswersItsOpenFileDialog) {
  const fs::path report = home.path() / "dialogs.jsonl";
  answer_dialogs("", report);  // the dialog stays open
  auto child = start_window();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  auto asked = std::async(std::launch::async,
                          [&] { return session.invoke("plugin:dialog|open", R"({"options":{}})"); });
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (read_file(report).empty() && std::chrono::steady_clock::now() < until && child->running()) {
    child->wait_for_stdout_line("\n never printed", 100ms);
  }
  ASSERT_FALSE(read_file(report).empty()) << "no dialog shown\n" << child->err();

  EXPECT_EQ(session.second_connection()->invoke("plugin:window|close").first, 200);
  if (asked.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the open dialog was not answered when the window closed";
    ::kill(child->pid(), SIGKILL);  // ends the pending request
    return;
  }
  const auto answer = asked.get();
  EXPECT_EQ(answer.first, 400);
  EXPECT_EQ(json_of(answer.second), "The window was closed before the dialog was answered") << answer.second;
  const auto status = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "kivo still runs";
  EXPECT_TRUE(exited_with(*status, 0)) << child->out() << child->err();
}

// Closing the window ends KIVO within a few seconds whatever is under way
// (here a model search the hub holds for as long as the test runs), as
// SIGTERM does; the close command still gets its answer. A launch made
// after the close is never handed to the ending copy: it starts a program of
// its own, which opens its own window, whether it comes while the old copy
// still ends or once it has ended.
TEST_F(UnderXvfb, ClosingTheWindowEndsKivoAtOnceAndALaunchAfterOpensItsOwnWindow) {
  kivo::testing::HeldRequestServer hub("[]");
  environment["HF_ENDPOINT"] = hub.address();
  struct Case {
    const char* name;
    bool while_ending;  // launched as soon as the old copy says it ends, else 4 s after the close
  };
  const Case cases[] = {{"a launch 4 s after the close", false}, {"a launch while the old copy ends", true}};
  size_t searches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.hold();
    auto first = start_window();
    Session session(address_line(*first));
    ASSERT_TRUE(session.open());
    auto searching = std::async(std::launch::async, [&session] {
      return session.second_connection()->invoke("hf_list_models", R"({"params":{}})");
    });
    // Whatever fails below, the held search and its program end first.
    struct EndFirst {
      kivo_test::ChildProcess& child;
      ~EndFirst() {
        if (child.running()) ::kill(child.pid(), SIGKILL);
      }
    } end_first{*first};
    ASSERT_TRUE(hub.wait_for_requests(++searches, kDeadline)) << "no search reached the hub";

    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
    if (c.while_ending) {
      ASSERT_TRUE(first->wait_for_stdout_line("KIVO window closed: KIVO ends", kDeadline)) << first->out();
    } else {
      std::this_thread::sleep_until(closed_at + 4s);
    }
    auto second = start({});
    const auto ended = first->wait_for_exit(15s);
    ASSERT_TRUE(ended.has_value()) << "kivo still runs 15 s after its window closed\n" << first->out();
    EXPECT_TRUE(exited_with(*ended, 0)) << first->out() << first->err();
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 15s);
    // The search was cut, not answered.
    ASSERT_EQ(searching.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(searching.get().first, 0);
    EXPECT_EQ(first->out().find("a new app instance was opened with"), std::string::npos) << first->out();

    ASSERT_TRUE(second->wait_for_stdout_line("KIVO window: page loaded", kDeadline)) << second->out() << second->err();
    EXPECT_EQ(second->out().find("already running"), std::string::npos) << second->out();
    EXPECT_GE(line_index(second->out_lines(), "loading queue got db"), 0) << second->out();
    // Every window titled KIVO (GTK's own leader window among them) is the new program's.
    const auto windows = text_lines(xvfb.run("xdotool search --name '^KIVO$'"));
    ASSERT_FALSE(windows.empty()) << "no window titled KIVO";
    for (const auto& window : windows) {
      EXPECT_EQ(xvfb.run("xdotool getwindowpid " + window), std::to_string(second->pid())) << window;
    }
    if (!c.while_ending) {
      ASSERT_NO_FATAL_FAILURE(expect_painted(*second, kivo_build::binary_dir() + "/app/tests/window_after_quit.png"));
    }
    Session again(address_line(*second));
    ASSERT_TRUE(again.open()) << second->out();
    EXPECT_EQ(again.invoke("get_kivo_settings").first, 200);
    EXPECT_EQ(again.invoke("plugin:window|close").first, 200);
    const auto status = second->wait_for_exit(kDeadline);
    ASSERT_TRUE(status.has_value()) << second->out();
    EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
  }
  EXPECT_EQ(hub.request_lines(), std::vector<std::string>(2, "GET /api/models HTTP/1.1"));
}

// With the window: a second kivo started while the window is gone between
// the relaunch's exec and the relaunched image's start is handed to the
// relaunched copy, whose window is the only one; the page goes on.
TEST_F(UnderXvfb, ALaunchRightAfterARelaunchsExecIsHandedToTheRelaunchedWindow) {
  const fs::path hold = home.path() / "hold";
  fs::create_directories(hold);
  environment["LD_PRELOAD"] = kivo_build::binary_dir() + "/app/tests/kivo_test_hold_after_exec.so";
  environment["KIVO_TEST_HOLD_FOLDER"] = hold.string();
  auto child = start_window();
  Session session(address_line(*child));
  ASSERT_TRUE(session.open());
  std::ofstream(hold / "pid") << child->pid();
  std::thread restart([&] { session.invoke("plugin:process|restart"); });
  struct Join {
    std::thread& thread;
    fs::path release;
    ~Join() {
      std::ofstream(release) << "";
      thread.join();
    }
  } join{restart, hold / "release"};
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(hold / "held") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(hold / "held")) << "the relaunched image was not held\n" << child->out();
  auto second = start({"kivo://model/a/b"});
  EXPECT_EQ(first_line_of(*second, {"KIVO is relaunching", "In run", kAddressPrefix}), "KIVO is relaunching")
      << second->out() << second->err();
  std::ofstream(hold / "release") << "";

  const auto status = second->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << second->out();
  EXPECT_TRUE(exited_with(*status, 0)) << second->out() << second->err();
  EXPECT_EQ(second->out().find("loading queue got db"), std::string::npos) << "a second copy started";
  ASSERT_TRUE(wait_for_lines(*child, "KIVO window: page loaded", 2)) << child->out();
  expect_the_same_address_serves(*child, session);
  EXPECT_EQ(session.invoke("plugin:deep-link|get_current").second, R"(["kivo://model/a/b"])");
  const auto windows = text_lines(xvfb.run("xdotool search --name '^KIVO$'"));
  ASSERT_FALSE(windows.empty()) << "no window titled KIVO";
  for (const auto& window : windows) {
    EXPECT_EQ(xvfb.run("xdotool getwindowpid " + window), std::to_string(child->pid())) << window;
  }
  EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
  const auto ended = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(ended.has_value()) << child->out();
  EXPECT_TRUE(exited_with(*ended, 0)) << child->out() << child->err();
}

// The test's script in the window's page (page_driver.cpp injects it before
// the page's own). It watches the page's socket and plain requests, has the
// page's own controls send picture commands (a render loaded and blurred, then
// three rounds of both sources picked in the file dialog and blurred, each
// pane closed before it is picked again), then times the page's GET / and a
// plain command 1 s, 3 s and 30 s in. Each stage is reported as a JSON line.
constexpr const char* kPictureTrafficScript = R"js((() => {
  const kPicture = /^\/invoke\/(get_image_metadata|gaussian_blur|invert_image|add_noise_to_image|luma_map|find_edges|image_resize)$/;
  const sockets = [];
  const sent = new Map(); // socket request id -> target
  const answered = new Map(); // socket request id -> status
  const plain = []; // commands, events and session reads sent as plain requests: {path, status}
  const refused = [];
  const decoder = new TextDecoder();
  const headLines = (bytes) => decoder.decode(bytes.subarray(0, Math.min(bytes.length, 1024))).split('\n');

  const PageSocket = window.WebSocket;
  window.WebSocket = class extends PageSocket {
    constructor(url, protocols) {
      super(url, protocols);
      this.watched = new URL(url, location.href).pathname === '/socket';
      if (!this.watched) return;
      sockets.push(String(url));
      this.addEventListener('message', (event) => {
        if (!(event.data instanceof ArrayBuffer)) return;
        const [id, status] = headLines(new Uint8Array(event.data)).map(Number);
        answered.set(id, status);
        if (status === 403) refused.push(`403 over the socket: ${sent.get(id)}`);
      });
    }
    send(data) {
      if (this.watched && ArrayBuffer.isView(data)) {
        const [id, , target] = headLines(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
        sent.set(Number(id), target);
      }
      return super.send(data);
    }
  };
  const pageFetch = window.fetch;
  const ownFetch = pageFetch.bind(window);
  window.fetch = function (input, init) {
    const path = new URL(typeof input === 'string' ? input : input.url, location.href).pathname;
    const entry = { path, status: 0 };
    if (/^\/(invoke\/.*|events|session)$/.test(path)) plain.push(entry);
    return pageFetch.call(this, input, init).then((response) => {
      entry.status = response.status;
      if (response.status === 403) refused.push(`403 ${path}`);
      return response;
    });
  };
  const pictures = () => [
    ...[...sent].filter(([, target]) => kPicture.test(target)).map(([id, target]) => ({ target, status: answered.get(id) ?? 0 })),
    ...plain.filter((e) => kPicture.test(e.path)).map((e) => ({ target: e.path, status: e.status, plain: true })),
  ];
  const waiting = () => pictures().filter((p) => p.status === 0).length;

  // The page's proof of its secret for one plain request, as its bridge makes it.
  const encoder = new TextEncoder();
  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
  const sha256Hex = async (text) => hex(await crypto.subtle.digest('SHA-256', encoder.encode(text)));
  async function proof(method, target, body) {
    const key = sessionStorage.getItem('kivo-session');
    const digest = await sha256Hex(key);
    const id = (await sha256Hex('kivo-sid' + digest)).slice(0, 32);
    const time = String(Date.now());
    const nonce = hex(crypto.getRandomValues(new Uint8Array(16)));
    const message = ['v1', method, target, location.port || '80', time, nonce, await sha256Hex(body)].join('\n');
    const hmac = await crypto.subtle.importKey('raw', encoder.encode(digest), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const mask = new Uint8Array(await crypto.subtle.sign('HMAC', hmac, encoder.encode(message)));
    return `v1 ${id} ${time} ${nonce} ${hex(mask.map((b, i) => b ^ parseInt(key.slice(2 * i, 2 * i + 2), 16)))}`;
  }
  // A request of the test's own, timed; given up after 10 s.
  async function timed(url, init = {}) {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), 10000);
    const began = performance.now();
    try {
      const response = await ownFetch(url, { ...init, cache: 'no-store', signal: stop.signal });
      await response.arrayBuffer();
      return { ms: Math.round(performance.now() - began), status: response.status };
    } catch (e) {
      return { ms: Math.round(performance.now() - began), status: 0, error: String(e) };
    } finally {
      clearTimeout(timer);
    }
  }

  const click = async (selector) => (await until(selector, () => $(selector))).click();
  // Runs `act` and waits until the page has sent `more` picture commands.
  async function sends(more, what, act) {
    const before = pictures().length;
    await act();
    await until(what, () => pictures().length >= before + more);
  }
  async function blur(pane) {
    const at = `[data-testid="pane-${pane}"]`;
    await until(`a free FX menu on ${pane}`, () => !$(`${at} [data-testid="fx-menu"]`));
    await click(`${at} [data-testid="fx"]`);
    const item = await until(`Gaussian Blur on ${pane}`, () =>
      [...document.querySelectorAll(`${at} [data-testid="fx-menu"] button`)].find((b) => b.textContent.trim() === 'Gaussian Blur'),
    );
    item.click();
  }
  async function close(pane) {
    if ($(`[data-testid="pane-${pane}"]`)) await click(`[data-testid="pane-${pane}-close"]`);
    await until(`${pane} closed`, () => !$(`[data-testid="pane-${pane}"]`));
  }

  async function act() {
    await sends(1, "the render's size", () => click('[data-testid="render-file"][data-path$="/render.png"] [data-testid="file-load"]'));
    await until('the render pane', () => $('[data-testid="pane-render"]'));
    await sends(1, "the render's blur", () => blur('render'));
    for (let round = 1; round <= 3; round++) {
      await close('source1');
      await close('source2');
      await sends(1, `source 1's size, round ${round}`, () => click('button[title="Choose image source 1"]'));
      await until('the source 1 pane', () => $('[data-testid="pane-source1"]'));
      await sends(1, `source 1's blur, round ${round}`, () => blur('source1'));
      if (!$('button[title="Choose image source 2"]')) await click('button[title="Second image source"]');
      await click('button[title="Choose image source 2"]');
      await until('the source 2 pane', () => $('[data-testid="pane-source2"]'));
      await sends(1, `source 2's blur, round ${round}`, () => blur('source2'));
    }
  }

  async function run() {
    post({ stage: 'start', secure: window.isSecureContext, subtle: !!globalThis.crypto?.subtle });
    await until('the interface', () => $('[data-testid="generate-form"]'));
    try {
      await act();
    } catch (e) {
      post({ stage: 'failed', error: String(e), pictures: pictures() });
    }
    post({ stage: 'waiting', waiting: waiting(), pictures: pictures() });
    const began = Date.now();
    for (const at of [1, 3, 30]) {
      await sleep(Math.max(0, began + at * 1000 - Date.now()));
      const page = await timed('/');
      const body = '{}';
      const auth = await proof('POST', '/invoke/get_kivo_settings', body);
      const command = await timed('/invoke/get_kivo_settings', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kivo-Auth': auth },
        body,
      });
      post({ stage: 'check', at, page, command, waiting: waiting(), refused });
    }
    post({ stage: 'checked', sockets: sockets.length, plain: plain.map((e) => e.path), refused });
    try {
      await until('the answers of the picture commands', () => waiting() === 0, 120000);
    } catch (e) {
      // reported below
    }
    post({ stage: 'answered', pictures: pictures(), refused });
  }
  window.addEventListener('DOMContentLoaded', () => run().catch((e) => post({ stage: 'failed', error: String(e) })));
})();
)js";

// The line of the page's report (see kPictureTrafficScript) of `stage` (a
// check: the one `at` seconds in), once there is one; a "failed" line ends
// the wait at once, and so does a child that ended or the deadline (stage
// "none").
nlohmann::json page_report_line(const fs::path& report, const std::string& stage, kivo_test::ChildProcess& child,
                                int at = 0) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    for (const auto& line : text_lines(read_file(report))) {
      const auto entry = json_of(line);
      if (!entry.is_object()) continue;
      if (entry.value("stage", "") == "failed") return entry;
      if (entry.value("stage", "") == stage && entry.value("at", 0) == at) return entry;
    }
    if (std::chrono::steady_clock::now() > until || !child.running()) {
      return {{"stage", "none"}, {"report", read_file(report)}};
    }
    child.wait_for_stdout_line("\n never printed", 100ms);
  }
}

// More picture commands than WebKit keeps connections per host, sent by the
// window's page through its own controls, wait (each on a picture the tests'
// worker holds): the page's GET / and a plain command still answer at once,
// 1 s, 3 s and 30 s in, and nothing is refused. The commands wait on the
// page's one socket, not on connections of the pool.
TEST_F(UnderXvfb, PictureCommandsWaitingFromTheWindowsPageHoldUpNoneOfItsRequests) {
  const fs::path renders = home.path() / "KIVO" / "renders";
  const fs::path sources = home.path() / "KIVO" / "sources";
  fs::create_directories(renders);
  fs::create_directories(sources);
  std::vector<fs::path> pictures = {renders / "render.png"};
  std::string picks;
  for (int round = 1; round <= 3; ++round) {
    for (const char* slot : {"first", "second"}) {
      pictures.push_back(sources / (std::string(slot) + "-" + std::to_string(round) + ".png"));
      picks += "pick\t" + pictures.back().string() + "\n";
    }
  }
  const char* colours[] = {"orange-purple", "red-navy", "gold-teal", "pink-green", "cyan-maroon", "khaki-blue", "white-black"};
  for (size_t i = 0; i < pictures.size(); ++i) {
    shell_output(std::string("convert -size 192x128 gradient:") + colours[i] + " '" + pictures[i].string() + "'");
    ASSERT_TRUE(fs::is_regular_file(pictures[i])) << pictures[i];
  }
  struct Release {
    const std::vector<fs::path>& pictures;
    void operator()() const {
      for (const auto& picture : pictures) kivo_test::let_go_picture(picture);
    }
    ~Release() { (*this)(); }
  } release{pictures};
  environment["KIVO_PICTURE_WORKER"] = kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-for-tests";
  // The sizes read wait as long as the checks need (a small picture's bound is short).
  environment["KIVO_PICTURE_SIZE_SECONDS"] = "600";
  const fs::path dialogs = home.path() / "dialogs.jsonl";
  answer_dialogs(picks, dialogs);
  const fs::path report = drive_page(kPictureTrafficScript);

  // Then the commands are let go and answered whole, or the window closes
  // while they wait: KIVO ends at once, and its picture workers with it.
  for (const bool quit_while_waiting : {false, true}) {
    SCOPED_TRACE(quit_while_waiting ? "the window closed while they wait" : "let go");
    const std::string shots =
        kivo_build::binary_dir() + "/app/tests/window_pictures_waiting" + (quit_while_waiting ? "-quit" : "");
    fs::remove(report);
    fs::remove(dialogs);
    for (const auto& picture : pictures) {
      kivo_test::hold_picture(picture);
    }

    auto child = start_window();
    const auto started = page_report_line(report, "start", *child);
    ASSERT_EQ(started["stage"], "start") << "the page's script did not run\n" << child->err();
    ASSERT_EQ(started["subtle"], true) << "no WebCrypto in the page to prove a plain command: " << started.dump();

    const auto sent = page_report_line(report, "waiting", *child);
    xvfb.run("import -window root '" + shots + "-sent.png'");
    ASSERT_EQ(sent.value("stage", ""), "waiting") << sent.dump() << "\ndialogs: " << read_file(dialogs);
    // More than the connections WebKit keeps for one host (6).
    const int waiting = sent["waiting"];
    EXPECT_GE(waiting, 8) << sent.dump();
    std::map<std::string, int> kinds;
    for (const auto& picture : sent["pictures"]) ++kinds[picture["target"].get<std::string>()];
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"/invoke/gaussian_blur", 7}, {"/invoke/get_image_metadata", 4}}))
        << sent.dump();

    for (const int at : {1, 3, 30}) {
      SCOPED_TRACE(std::to_string(at) + " s in");
      const auto check = page_report_line(report, "check", *child, at);
      xvfb.run("import -window root '" + shots + "-" + std::to_string(at) + "s.png'");
      ASSERT_EQ(check.value("stage", ""), "check") << read_file(report);
      EXPECT_EQ(check["page"]["status"], 200) << check.dump();
      EXPECT_LT(check["page"]["ms"].get<int>(), 1000) << check.dump();
      EXPECT_EQ(check["command"]["status"], 200) << check.dump();
      EXPECT_LT(check["command"]["ms"].get<int>(), 1000) << check.dump();
      EXPECT_EQ(check["waiting"], waiting) << "picture commands were answered while held: " << check.dump();
      EXPECT_EQ(check["refused"], nlohmann::json::array()) << check.dump();
    }
    const auto checked = page_report_line(report, "checked", *child);
    EXPECT_EQ(checked["sockets"], 1) << checked.dump();
    EXPECT_EQ(checked["plain"], nlohmann::json::array()) << "sent as plain requests: " << checked.dump();

    if (quit_while_waiting) {
      const std::set<pid_t> workers = kivo_test::children_of(child->pid());
      ASSERT_FALSE(workers.empty());
      // As the page's own close button does.
      Session session(address_line(*child));
      ASSERT_TRUE(session.open());
      const auto closed_at = std::chrono::steady_clock::now();
      EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
      const auto ended = child->wait_for_exit(15s);
      ASSERT_TRUE(ended.has_value()) << "kivo still runs 15 s after its window closed\n" << child->out();
      EXPECT_TRUE(exited_with(*ended, 0)) << child->out() << child->err();
      EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 15s);
      for (const pid_t pid : workers) {
        EXPECT_TRUE(kivo_test::process_stops_running(pid, kDeadline)) << pid << " outlived KIVO";
      }
      continue;
    }

    // Let go, every one of them is answered in full.
    release();
    const auto answered = page_report_line(report, "answered", *child);
    xvfb.run("import -window root '" + shots + "-answered.png'");
    ASSERT_EQ(answered.value("stage", ""), "answered") << answered.dump();
    for (const auto& picture : answered["pictures"]) EXPECT_EQ(picture["status"], 200) << picture.dump();
    EXPECT_EQ(answered["refused"], nlohmann::json::array()) << answered.dump();

    close_the_window_and_expect_a_clean_end(*child);
  }
}

// A proxy on loopback that only takes note: each connection's request line
// (or that it sent none) is kept, and answered 502, as a proxy that cannot
// reach the user's own loopback answers.
class RecordingProxy {
 public:
  RecordingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingProxy() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    for (const int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ != 0; }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
      if (watched[1].revents) return;
      if (!(watched[0].revents & POLLIN)) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections_.emplace_back([this, connection] { serve(connection); });
    }
  }
  // Reads the request's head (bounded in size and time), notes its first line.
  void serve(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd watched[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, 30000) <= 0 || watched[1].revents) break;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n");
    {
      std::lock_guard lock(mu_);
      lines_.push_back(end == std::string::npos ? "(a connection that sent no request line: " + head + ")"
                                                : head.substr(0, end));
    }
    const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(connection, answer.data(), answer.size());
    ::close(connection);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;  // the acceptor's own
  std::thread acceptor_;
};

// The card provider's API host the page may reach (the build's setting).
std::string card_api_host() {
  std::istringstream hosts(KIVO_CARD_API_HOSTS);
  std::string first;
  hosts >> first;
  return first.rfind("https://", 0) == 0 ? first.substr(8) : "";
}

// Once the interface shows, the page asks the card provider's API once (as
// its card form does), and says so.
constexpr const char* kOutsideRequestScript = R"js((() => {
  async function run() {
    for (const end = Date.now() + 60000; !document.querySelector('[data-testid="generate-form"]'); await sleep(50)) {
      if (Date.now() > end) return post({ stage: 'failed', error: 'no interface within 60 s', at: location.origin });
    }
    post({ stage: 'shown' });
    const api = '@API@';
    if (!api) return post({ stage: 'asked' });
    let error = '';
    try {
      await fetch(`https://${api}/v1/kivo-window-check`, { mode: 'no-cors', cache: 'no-store' });
    } catch (e) {
      error = String(e);
    }
    post({ stage: 'asked', error });
  }
  window.addEventListener('DOMContentLoaded', () => run().catch((e) => post({ stage: 'failed', error: String(e) })));
})();
)js";

// A desktop with a proxy in the environment: the window shows KIVO, its
// page's requests (the single-use open address among them) never reach the
// proxy, and what KIVO fetches from outside still goes through it: the page's
// request to the card provider and a hub search. Whether no_proxy leaves the
// rest of 127/8 to the proxy, names nothing, or covers it.
TEST_F(UnderXvfb, BehindAProxyTheWindowShowsKivoAndOnlyOutsideRequestsReachTheProxy) {
  environment["HF_ENDPOINT"] = "http://hub.kivo.invalid";
  const std::string api = card_api_host();
  std::string script = kOutsideRequestScript;
  script.replace(script.find("@API@"), 5, api);
  const fs::path report = drive_page(script);
  const struct {
    const char* name;
    const char* no_proxy;  // nullptr: unset
  } cases[] = {
      {"no_proxy names 127.0.0.1 and localhost", "127.0.0.1,localhost"},
      {"no no_proxy", nullptr},
      {"no_proxy covers 127/8", "127.0.0.0/8,::1,localhost"},
  };
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProxy proxy;
    ASSERT_TRUE(proxy.listening());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      environment[name] = proxy.address();
    }
    environment.erase("no_proxy");
    environment.erase("NO_PROXY");
    if (c.no_proxy) environment["no_proxy"] = environment["NO_PROXY"] = c.no_proxy;
    fs::remove(report);

    auto child = start_window();
    const auto shown = page_report_line(report, "shown", *child);
    const std::string shot =
        kivo_build::binary_dir() + "/app/tests/window_behind_a_proxy_" + std::to_string(++at) + ".png";
    xvfb.run("import -window root '" + shot + "'");
    ASSERT_EQ(shown.value("stage", ""), "shown") << shown.dump() << "\nthe proxy got:" << listed(proxy.request_lines())
                                                 << "\n" << shot;
    ASSERT_NO_FATAL_FAILURE(expect_painted(*child, shot));
    const auto asked = page_report_line(report, "asked", *child);
    ASSERT_EQ(asked.value("stage", ""), "asked") << asked.dump();

    Session session(address_line(*child));
    ASSERT_TRUE(session.open());
    session.invoke("hf_list_models", R"({"params":{}})");

    std::set<std::string> expected = {"GET http://hub.kivo.invalid/"};
    if (!api.empty()) expected.insert("CONNECT " + api + ":443 HTTP/1.1");
    std::set<std::string> reached;
    for (const auto& line : proxy.request_lines()) {
      // The hub search's query is its own business.
      reached.insert(line.rfind("GET http://hub.kivo.invalid/", 0) == 0 ? "GET http://hub.kivo.invalid/" : line);
    }
    EXPECT_EQ(reached, expected) << "the proxy got:" << listed(proxy.request_lines());

    EXPECT_EQ(session.invoke("plugin:window|close").first, 200);
    const auto status = child->wait_for_exit(kDeadline);
    ASSERT_TRUE(status.has_value()) << child->out();
    EXPECT_TRUE(exited_with(*status, 0)) << child->out() << child->err();
  }
}

uint32_t png_crc(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string big_endian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// `png` with an eXIf chunk that asks for `orientation` right after its header.
std::string with_exif_orientation(const std::string& png, uint16_t orientation) {
  const std::string tiff = std::string("MM\0*", 4) + big_endian(8, 4) + big_endian(1, 2) + big_endian(0x0112, 2) +
                           big_endian(3, 2) + big_endian(1, 4) + big_endian(orientation, 2) + big_endian(0, 2) +
                           big_endian(0, 4);
  const std::string body = "eXIf" + tiff;
  const size_t after_header = 8 + 25;
  return png.substr(0, after_header) + big_endian(static_cast<uint32_t>(tiff.size()), 4) + body +
         big_endian(png_crc(body), 4) + png.substr(after_header);
}

struct Colour {
  int r = -1, g = -1, b = -1;
};

// The mean colour of the 5 x 5 pixels around (x, y) of a screenshot.
Colour colour_at(const std::string& shot, int x, int y) {
  const std::string text = shell_output("convert '" + shot + "' -crop 5x5+" + std::to_string(x - 2) + "+" +
                                        std::to_string(y - 2) +
                                        " +repage -scale '1x1!' -format '%[fx:int(255*r)] %[fx:int(255*g)] "
                                        "%[fx:int(255*b)]' info: 2>/dev/null");
  Colour c;
  std::istringstream(text) >> c.r >> c.g >> c.b;
  return c;
}
bool reddish(Colour c) { return c.r > 180 && c.g < 80 && c.b < 80; }
bool bluish(Colour c) { return c.b > 180 && c.r < 80 && c.g < 80; }
std::string said(Colour c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The page's report of where a picture shows once it has loaded and, where
// the page turns it, has been turned: its box on the screen (turned), its
// container's, and the orientation the page applied (none where the engine
// turned it).
constexpr const char* kTurnedPictureScript = R"js((() => {
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  async function shown(stage, selector) {
    const img = await until(selector, () => {
      const found = $(selector);
      return found && found.complete && found.naturalWidth > 0 ? found : null;
    });
    // The page turns a picture once it has read its head; an engine that
    // turns it itself leaves it be.
    await until('the turn', () => img.dataset.upright, 10000).catch(() => {});
    await frames();
    const left = window.screenX;
    const top = window.screenY + window.outerHeight - window.innerHeight;
    const onScreen = (box) => ({
      x: Math.round(left + box.left),
      y: Math.round(top + box.top),
      width: Math.round(box.width),
      height: Math.round(box.height),
    });
    post({
      stage,
      upright: img.dataset.upright ?? null,
      ...onScreen(img.getBoundingClientRect()),
      room: onScreen(img.parentElement.getBoundingClientRect()),
    });
  }
  async function run() {
    await until('the interface', () => $('[data-testid="generate-form"]'));
    (await until('the picture', () => $('[data-testid="render-file"][data-path$="/turned.png"] [data-testid="file-load"]'))).click();
    await shown('pane', '[data-testid="pane-render"] img');
    await shown('viewer', '[data-testid="full-screen-viewer"] img');
  }
  window.addEventListener('DOMContentLoaded', () => run().catch((e) => post({ stage: 'failed', error: String(e) })));
})();
)js";

// A PNG whose eXIf chunk turns it shows upright in the window, as KIVO's size
// and tools take it and Chromium shows it (ui_browser_upright_against_kivo):
// in its pane and in the full-window viewer, inside each, its stored left half
// (red) where the orientation puts it. A picture smaller than its pane, and
// one larger than the window.
TEST_F(UnderXvfb, APngTurnedByItsExifShowsUprightInThePaneAndTheViewer) {
  const fs::path renders = home.path() / "KIVO" / "renders";
  fs::create_directories(renders);
  const fs::path report = drive_page(kTurnedPictureScript);
  const struct {
    const char* name;
    int stored_width, stored_height;
    uint16_t orientation;
    bool red_on_top;
  } cases[] = {
      {"a quarter clockwise, smaller than its pane", 192, 128, 6, true},
      {"a quarter back, larger than the window", 1800, 1200, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stored = home.path() / "stored.png";
    const std::string half = std::to_string(c.stored_width / 2) + "x" + std::to_string(c.stored_height);
    shell_output("convert -size " + half + " xc:'rgb(255,0,0)' -size " + half + " xc:'rgb(0,0,255)' +append png24:'" +
                 stored.string() + "'");
    const std::string png = read_file(stored);
    ASSERT_GT(png.size(), 33u);
    std::ofstream(renders / "turned.png", std::ios::binary) << with_exif_orientation(png, c.orientation);
    fs::remove(report);

    auto child = start_window();
    for (const char* stage : {"pane", "viewer"}) {
      SCOPED_TRACE(stage);
      const auto shown = page_report_line(report, stage, *child);
      const std::string shot = kivo_build::binary_dir() + "/app/tests/window_turned_png_" +
                               std::to_string(c.orientation) + "_" + stage + ".png";
      xvfb.run("import -window root '" + shot + "'");
      ASSERT_EQ(shown.value("stage", ""), stage) << shown.dump();
      const int x = shown["x"], y = shown["y"], width = shown["width"], height = shown["height"];
      EXPECT_GT(height, width) << "stored " << c.stored_width << " x " << c.stored_height << ": " << shown.dump();
      const auto& room = shown["room"];
      EXPECT_TRUE(x >= room["x"].get<int>() - 1 && y >= room["y"].get<int>() - 1 &&
                  x + width <= room["x"].get<int>() + room["width"].get<int>() + 1 &&
                  y + height <= room["y"].get<int>() + room["height"].get<int>() + 1)
          << "shown inside its box: " << shown.dump();
      const Colour top = colour_at(shot, x + width / 2, y + height / 4);
      const Colour bottom = colour_at(shot, x + width / 2, y + 3 * height / 4);
      EXPECT_TRUE(c.red_on_top ? reddish(top) : bluish(top)) << said(top) << " on top; " << shot << " " << shown.dump();
      EXPECT_TRUE(c.red_on_top ? bluish(bottom) : reddish(bottom)) << said(bottom) << " below; " << shot;
      if (std::string(stage) == "pane") {
        // Opened with a click on the picture, as the user does.
        xvfb.run("xdotool mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2) +
                 " click 1");
      }
    }

    close_the_window_and_expect_a_clean_end(*child);
  }
}

// The test's script in the window's page for planted pictures: a JPEG whose
// scans would keep a decoder busy, loaded from the renders, and an effect on
// an OpenEXR that never reads, stopped from the menu. A 20 ms timer's worst
// lateness tells whether the page ever stalled.
constexpr const char* kPlantedPicturesScript = R"js((() => {
  let last = performance.now(), worst = 0;
  setInterval(() => {
    const now = performance.now();
    worst = Math.max(worst, now - last - 20);
    last = now;
  }, 20);
  async function run() {
    await until('the interface', () => $('[data-testid="generate-form"]'));
    (await until('the planted render', () => $('[data-testid="render-file"][data-path$="/planted.jpg"] [data-testid="file-load"]'))).click();
    const refused = await until('the refusal', () => $('[data-testid="pane-render-refused"]'));
    await sleep(3000);
    post({ stage: 'refused', text: refused.textContent, worst });
    // The window's file dialog, answered by the tests' module, picks it.
    $('button[title="Choose image source 1"]').click();
    const box = await until('SOURCE 1', () => $('[data-testid="pane-source1"][data-path$="/planted.exr"]'));
    box.querySelector('[data-testid="fx"]').click();
    const invert = await until('Invert', () =>
      [...box.querySelectorAll('[data-testid="fx-menu"] button')].find((b) => b.textContent.trim() === 'Invert Image RGB'));
    const clicked = performance.now();
    invert.click();
    const slow = await until('the slow sentence', () => box.querySelector('[data-testid="fx-slow"]'));
    post({ stage: 'slow', after: Math.round(performance.now() - clicked), text: slow.textContent });
    await sleep(1500);
    box.querySelector('[data-testid="fx-stop"]').click();
    await until('the menu free again', () =>
      !box.querySelector('[data-testid="fx-slow"]') &&
      [...box.querySelectorAll('[data-testid="fx-menu"] button')].some((b) => b.textContent.trim() === 'Invert Image RGB'));
    post({ stage: 'stopped', worst });
  }
  window.addEventListener('DOMContentLoaded', () => run().catch((e) => post({ stage: 'failed', error: String(e) })));
})();
)js";

// In the window as in Chromium: a planted JPEG whose scans would keep a
// decoder busy for seconds is never handed to the page (its pane says why,
// the page never stalls), and an effect on a planted file that never reads
// is said to take long within two seconds and ends at Stop, its worker gone.
TEST_F(UnderXvfb, PlantedPicturesInTheWindowSayWhatTheyAreAndHoldNothingUp) {
  const fs::path app = home.path() / "KIVO";
  fs::create_directories(app / "renders");
  std::ofstream(app / "renders" / "planted.jpg", std::ios::binary)
      << kivo::image::test::laid_out_jpeg(4480, 4480, {0x22, 0x11, 0x11}, std::vector<std::string>(500, "1"));
  kivo_lib::pictures::testing::write_exr_that_reads_for_long((app / "planted.exr").string());
  answer_dialogs("pick\t" + (app / "planted.exr").string() + "\n", home.path() / "dialogs.jsonl");
  const fs::path report = drive_page(kPlantedPicturesScript);
  auto child = start_window();
  const std::string shots = kivo_build::binary_dir() + "/app/tests/window_planted_";

  const auto refused = page_report_line(report, "refused", *child);
  xvfb.run("import -window root '" + shots + "refused.png'");
  ASSERT_EQ(refused.value("stage", ""), "refused") << refused.dump();
  EXPECT_NE(refused.value("text", "").find("KIVO does not show planted.jpg"), std::string::npos) << refused.dump();
  EXPECT_LT(refused.value("worst", 1e9), 1000.0) << "the page stalled: " << refused.dump();

  const auto slow = page_report_line(report, "slow", *child);
  xvfb.run("import -window root '" + shots + "effect_slow.png'");
  ASSERT_EQ(slow.value("stage", ""), "slow") << slow.dump();
  EXPECT_LT(slow.value("after", 1e9), 2500) << slow.dump();
  EXPECT_EQ(slow.value("text", ""), "Invert Image RGB of planted.exr is taking long.") << slow.dump();

  const auto stopped = page_report_line(report, "stopped", *child);
  xvfb.run("import -window root '" + shots + "effect_stopped.png'");
  ASSERT_EQ(stopped.value("stage", ""), "stopped") << stopped.dump();
  EXPECT_LT(stopped.value("worst", 1e9), 1000.0) << "the page stalled: " << stopped.dump();

  close_the_window_and_expect_a_clean_end(*child);
}

// The inodes of the sockets `pid` holds, each with the descriptor it is on.
std::map<std::string, std::string> socket_inodes(pid_t pid) {
  std::map<std::string, std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(fd.path(), gone).string();
    if (!gone && target.rfind("socket:[", 0) == 0) inodes[target.substr(8, target.size() - 9)] = fd.path().filename();
  }
  return inodes;
}

// The inodes of this network namespace's TCP sockets.
std::set<std::string> tcp_inodes() {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i <= 9 && fields >> field; ++i) {
      if (i == 9) inodes.insert(field);
    }
  }
  return inodes;
}

// Every process descended from `pid`, with its name.
std::map<pid_t, std::string> descendants(pid_t pid) {
  std::map<pid_t, std::pair<pid_t, std::string>> parents;  // pid -> parent, name
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent) parents[std::stoi(name)] = {parent, text.substr(open + 1, close - open - 1)};
  }
  std::map<pid_t, std::string> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, about] : parents) {
      if ((about.first == pid || found.count(about.first)) && !found.count(child)) {
        found[child] = about.second;
        grew = true;
      }
    }
  }
  return found;
}

// WebKit starts its web and network processes with every descriptor that is
// not close-on-exec: none of them may hold the bridge's listener or a page
// connection, or a killed kivo would leave its port taken, nor what kivo's
// launcher left open to kivo. (WebKit's own descriptors are not all
// close-on-exec, so kivo's are compared by socket and by file.)
TEST_F(UnderXvfb, TheWindowsWebProcessesHoldNoSocketOfTheBridge) {
  if (::geteuid() != 0) GTEST_SKIP() << "kivo is not dumpable: its descriptors are root's to read";
  const fs::path launchers_file = home.path() / "launcher's file";
  ASSERT_NO_FATAL_FAILURE(leave_open_by_the_launcher(launchers_file));
  auto child = start_window();
  const auto tcp = tcp_inodes();
  std::set<std::string> kivos;
  for (const auto& [inode, fd] : socket_inodes(child->pid())) {
    if (tcp.count(inode)) kivos.insert(inode);
  }
  ASSERT_FALSE(kivos.empty()) << "kivo holds no TCP socket";
  const auto helpers = descendants(child->pid());
  EXPECT_FALSE(helpers.empty()) << "no web process found";
  std::vector<std::string> held;
  for (const auto& [pid, name] : helpers) {
    const std::string who = name + " (" + std::to_string(pid) + ") ";
    for (const auto& [inode, fd] : socket_inodes(pid)) {
      if (kivos.count(inode)) held.push_back(who + fd + " socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone) == launchers_file) held.push_back(who + fd.path().filename().string());
    }
  }
  EXPECT_TRUE(held.empty()) << "kivo's TCP sockets and its launcher's file in its child processes:" << listed(held);
}

}  // namespace
