// Runs the kivo program as a child process with a temporary home folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "child_process.h"
#include "temp_folder.h"
#include "platform/build_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a bound for a hung child: a loaded machine (the whole suite in parallel)
// can take many seconds to start a program that maps the tensor library.
constexpr auto kDeadline = 90s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";
const std::string kHeadlessLine = "KIVO server started. ** Headless mode";

class KivoProgram : public testing::Test {
 protected:
  kivo_test::TempFolder home;
  fs::path app = home.path() / "KIVO";
  std::map<std::string, std::string> environment{
      {"HOME", home.path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};

  std::unique_ptr<kivo_test::ChildProcess> start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kProgram);
    return std::make_unique<kivo_test::ChildProcess>(arguments, environment);
  }

  // Starts the program and waits until it serves.
  std::unique_ptr<kivo_test::ChildProcess> start_serving(std::vector<std::string> arguments) {
    auto child = start(std::move(arguments));
    EXPECT_TRUE(child->wait_for_stdout_line(kHeadlessLine, kDeadline)) << child->out() << child->err();
    return child;
  }
};

// Index of the first line that begins with `prefix`, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST_F(KivoProgram, HeadlessFirstStartRunsTheStartUpInOrderAndKeepsServing) {
  auto child = start_serving({"--headless"});
  ASSERT_TRUE(child->running());

  std::vector<std::string> in_order = {
      "Welcome to KIVO v\"0.11.16\" cli filtered args [\"" + kProgram + "\", \"--headless\"]",
      "args Args { headless: true, serve: None,",
      "Setting up creating " + app.string()};
  for (const char* name : {"renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img",
                           "models", "loras"}) {
    in_order.push_back("Setting up creating " + (app / name).string());
  }
  for (const char* line : {"in run args Args { headless: true,", "setting up single instance", "In run",
                           "loading system got db", "loading queue got db", "no create woker"}) {
    in_order.push_back(line);
  }
  in_order.push_back(kHeadlessLine);

  const auto lines = child->out_lines();
  int at = 0;
  for (const auto& prefix : in_order) {
    const int found = line_index(lines, prefix, at);
    ASSERT_GE(found, 0) << "'" << prefix << "' missing or out of order in:\n" << child->out();
    at = found + 1;
  }

  EXPECT_TRUE(fs::is_regular_file(app / "config" / "system-v0.9.25.db"));
  EXPECT_TRUE(fs::is_regular_file(app / "config" / "render-queue-v0.9.13.db"));
  struct stat info {};
  ASSERT_EQ(stat((app / "config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Serving: nothing more is printed and the process stays.
  EXPECT_FALSE(child->wait_for_stdout_line("unexpected", 500ms));
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << child->err();
  EXPECT_EQ(child->err(), "");
}

TEST_F(KivoProgram, SecondStartCreatesNoFolder) {
  start_serving({"--headless"})->signal_and_wait(SIGTERM, kDeadline);
  auto child = start_serving({"--headless"});
  EXPECT_EQ(child->out().find("Setting up creating"), std::string::npos) << child->out();
}

TEST_F(KivoProgram, InterruptEndsServingNormally) {
  auto child = start_serving({"--headless"});
  EXPECT_TRUE(exited_with(child->signal_and_wait(SIGINT, kDeadline), 0));
}

TEST_F(KivoProgram, WithoutHeadlessPrintsASingleUseInterfaceAddress) {
  const std::string prefix = "KIVO interface: http://127.";
  // No display in this environment: the interface is served to browsers.
  auto child = start({});
  ASSERT_TRUE(child->wait_for_stdout_line(prefix, kDeadline)) << child->out() << child->err();
  const auto lines = child->out_lines();
  const int first = line_index(lines, prefix);
  ASSERT_GE(first, 0) << child->out();
  const std::string address = lines[first].substr(std::string("KIVO interface: ").size());
  // http://<127.a.b.c>:<port>/open?token=...: a fresh loopback address, not 127.0.0.1.
  const size_t host_end = address.find(':', 7);
  const size_t port_end = address.find('/', host_end);
  const std::string host = address.substr(7, host_end - 7);
  const int port = std::stoi(address.substr(host_end + 1, port_end - host_end - 1));
  const std::string target = address.substr(port_end);
  EXPECT_EQ(target.rfind("/open?token=", 0), 0u) << target;
  EXPECT_FALSE(host.starts_with("127.0.")) << host;

  httplib::Client client(host, port);
  auto opened = client.Get(target);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  // A fresh address follows the use; the used one is refused.
  for (int tries = 0; line_index(child->out_lines(), prefix, first + 1) < 0 && tries < 100; ++tries) {
    child->wait_for_stdout_line("never printed", 100ms);
  }
  const int second = line_index(child->out_lines(), prefix, first + 1);
  ASSERT_GT(second, first) << child->out();
  EXPECT_NE(child->out_lines()[second], lines[first]);
  // Used: it only names itself for the page to prove its browser key; no secret.
  auto again = client.Get(target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(again->get_header_value("Location").rfind("/#r=", 0), 0u) << again->get_header_value("Location");
  EXPECT_EQ(again->get_header_value("Location").find("s="), std::string::npos);
  // The page itself is served to anyone who names the server.
  auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error()) << "\n" << child->out() << child->err();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
}

TEST_F(KivoProgram, HeadlessPrintsNoInterfaceAddress) {
  auto child = start_serving({"--headless"});
  EXPECT_EQ(child->out().find("KIVO interface:"), std::string::npos) << child->out();
}

TEST_F(KivoProgram, DeepLinkArgumentIsDropped) {
  auto child = start_serving({"kivo://model/org/name", "--headless"});
  EXPECT_EQ(line_index(child->out_lines(),
                       "Welcome to KIVO v\"0.11.16\" cli filtered args [\"" + kProgram + "\", \"--headless\"]"),
            0)
      << child->out();
  EXPECT_EQ(child->out().find("kivo://"), std::string::npos);
}

TEST_F(KivoProgram, NoCreateWorkerLineOnlyWithoutDownloadImagesAndOneShotActions) {
  struct Case {
    std::vector<std::string> arguments;
    bool printed;
  };
  for (const auto& c : {Case{{"--headless"}, true}, Case{{"--headless", "--serve", "false"}, true},
                        Case{{"--headless", "--download-images", "false"}, false}}) {
    kivo_test::TempFolder own_home;
    environment["HOME"] = own_home.path().string();
    auto child = start_serving(c.arguments);
    EXPECT_EQ(line_index(child->out_lines(), "no create woker") >= 0, c.printed) << child->out();
  }
}

struct Rejected {
  const char* name;
  std::vector<std::string> arguments;
  std::string message_start;  // after "Error parsing arguments: "
};

void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }

class KivoProgramRejects : public KivoProgram, public testing::WithParamInterface<Rejected> {};

TEST_P(KivoProgramRejects, ExitsWithCodeOneBeforeAnyFolder) {
  auto child = start(GetParam().arguments);
  const auto status = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 1)) << *status;
  EXPECT_EQ(child->err().rfind("Error parsing arguments: " + GetParam().message_start, 0), 0u) << child->err();
  EXPECT_EQ(line_index(child->out_lines(), "Welcome to KIVO v"), 0) << child->out();
  EXPECT_EQ(child->out_lines().size(), 1u) << child->out();
  EXPECT_FALSE(fs::exists(app));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KivoProgramRejects,
    testing::Values(Rejected{"unknown_option", {"--frobnicate"}, "error: unexpected argument '--frobnicate'"},
                    Rejected{"bad_boolean", {"--serve", "yes"}, "error: invalid value 'yes'"},
                    Rejected{"repeated", {"--headless", "--headless"}, "error: the argument '--headless'"},
                    Rejected{"login_value_was_a_deep_link", {"--login", "kivo://x"}, "error: a value is required"},
                    Rejected{"deep_link_in_capitals", {"KIVO://model/a/b"}, "error: unexpected argument 'KIVO://"},
                    Rejected{"help", {"--help"}, "KIVO Desktop App"},
                    Rejected{"version", {"--version"}, "kivo 0.11.16\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KivoProgram, HelpListsTheOptionsAndTheSwitches) {
  auto child = start({"--help"});
  ASSERT_TRUE(child->wait_for_exit(kDeadline).has_value());
  for (const char* part : {"--headless", "--serve-art-cloud", "--create-worker", "--install-hf-token", "--help",
                           "--version"}) {
    EXPECT_NE(child->err().find(part), std::string::npos) << part;
  }
}

class KivoProgramHidesSecrets : public KivoProgram, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(KivoProgramHidesSecrets, NoOutputShowsTheLogInOrHubTokenValue) {
  auto child = start(GetParam());
  if (child->wait_for_stdout_line(kHeadlessLine, kDeadline)) child->signal_and_wait(SIGTERM, kDeadline);
  else child->wait_for_exit(kDeadline);
  EXPECT_NE(child->out().find("Welcome to KIVO"), std::string::npos);
  EXPECT_EQ(child->out().find("S3CRET"), std::string::npos) << child->out();
  EXPECT_EQ(child->err().find("S3CRET"), std::string::npos) << child->err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, KivoProgramHidesSecrets,
    testing::Values(
        std::vector<std::string>{"--login", "me@example.com,PW_S3CRET", "--install-hf-token=HF_S3CRET", "--headless"},
        std::vector<std::string>{"--login=me@example.com,PW_S3CRET", "--install-hf-token", "HF_S3CRET", "--headless"},
        std::vector<std::string>{"--login=me,PW_S3CRET", "--login", "me,PW_S3CRET"},
        std::vector<std::string>{"--install-hf-token", "HF_S3CRET", "--install-hf-token", "HF_S3CRET"},
        std::vector<std::string>{"--install-hf-token", "-HF_S3CRET"},
        std::vector<std::string>{"--install-hf-token=HF_S3CRET", "--frobnicate"},
        std::vector<std::string>{"--logn=me,PW_S3CRET", "--headless"},
        std::vector<std::string>{"--install_hf_token", "HF_S3CRET"}));

TEST_F(KivoProgram, LoginShellNoiseStaysOutOfTheOutput) {
  environment["SHELL"] = home.write_script("noisy-shell",
                                           "#!/bin/sh\n"
                                           "echo SHELL_NOISE_OUT\n"
                                           "echo SHELL_NOISE_ERR >&2\n"
                                           "echo PATH=/usr/bin:/bin\n");
  auto child = start_serving({"--headless"});
  EXPECT_EQ(child->out().find("SHELL_NOISE"), std::string::npos) << child->out();
  EXPECT_EQ(child->err().find("SHELL_NOISE"), std::string::npos) << child->err();
}

TEST_F(KivoProgram, LoginShellThatNeverEndsDoesNotStopStartUp) {
  environment["SHELL"] = home.write_script("stuck-shell", "#!/bin/sh\nexec sleep 600\n");
  auto child = start_serving({"--headless"});
  EXPECT_TRUE(child->running());
}

TEST_F(KivoProgram, MissingLoginShellIsIgnored) {
  environment["SHELL"] = (home.path() / "no-such-shell").string();
  start_serving({"--headless"});
}

// A program a test starts in an environment of its own waits as the suite's
// tests do (OpenMP's passive wait), unless the test names another wait.
TEST_F(KivoProgram, ItsWaitPolicyIsTheSuitesUnlessTheTestNamesOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "kivo is not dumpable: its environment is root's to read";
  const char* suite = std::getenv("OMP_WAIT_POLICY");
  struct Case {
    const char* what;
    std::optional<std::string> named;
    std::string expected;
  };
  for (const Case& c : {Case{"none named", std::nullopt, suite ? suite : "PASSIVE"},
                        Case{"one named", "ACTIVE", "ACTIVE"}}) {
    if (c.named) environment["OMP_WAIT_POLICY"] = *c.named;
    auto child = start_serving({"--headless"});
    std::ifstream in("/proc/" + std::to_string(child->pid()) + "/environ", std::ios::binary);
    const std::string variables{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string nul(1, '\0');
    EXPECT_NE((nul + variables).find(nul + "OMP_WAIT_POLICY=" + c.expected + nul), std::string::npos)
        << c.what << ": " << variables;
    EXPECT_TRUE(exited_with(child->signal_and_wait(SIGTERM, kDeadline), 0)) << c.what;
  }
}

}  // namespace
