// Every way the program starts another program hands it the standard streams
// only, and the TMPDIR the program was started with, not the one it set for
// itself. Each starter runs descriptor_report in place of its program while
// this process holds a listening socket and a file that are not
// close-on-exec, as a careless library might leave them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/companions/child_program.h"
#include "app/companions/shell_open.h"
#include "app/files/desktop_opener.h"
#include "app/lib/login_shell_path.h"
#include "core/integrations/diffusers/child_process.h"
#include "core/integrations/diffusers/python_env.h"
#include "platform/runtime/child_environment.h"
#include "platform/testing/child_descriptors.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::kDescriptorReportVariable;

// Sets an environment variable for the test's span.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Starter {
  const char* name;
  // Starts descriptor_report its way and waits for it; `bin` is first on PATH
  // and holds the program names the starters look for, `scratch` is free.
  std::function<void(const fs::path& bin, const fs::path& scratch)> run;
};

void PrintTo(const Starter& s, std::ostream* os) { *os << s.name; }

// The TMPDIR this process was started with ("" for none).
const std::string started_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

class ChildDescriptors : public testing::TestWithParam<Starter> {
 protected:
  void SetUp() override {
    // As the program sets it for the image library alone.
    kivo::runtime::set_own_variable("TMPDIR", (folder.path() / "own").string());
    // Held open, inheritable, while the child starts.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    file_ = ::open((folder.path() / "held").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file_, 0);

    fs::create_directories(bin);
    for (const char* name : {"xdg-open", "xdg-mime", "gdbus", "shell"}) {
      fs::create_symlink(kivo::testing::descriptor_report_program(), bin / name);
    }
  }
  void TearDown() override {
    ::close(listener_);
    ::close(file_);
    // The folder named goes with the test: the cases after it use TMPDIR.
    if (started_tmpdir.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", started_tmpdir.c_str(), 1);
    }
  }

  kivo_test::TempFolder folder;
  const fs::path bin = folder.path() / "bin";
  const fs::path report = folder.path() / "report";
  int listener_ = -1;
  int file_ = -1;
};

TEST_P(ChildDescriptors, TheChildHoldsOnlyTheStandardStreams) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ScopedVariable path("PATH", bin.string() + ":" + old_path);
  ScopedVariable reported(kDescriptorReportVariable, report.string());
  const fs::path scratch = folder.path() / "scratch";
  fs::create_directories(scratch);

  GetParam().run(bin, scratch);

  const auto read = kivo::testing::read_descriptor_report(report);
  EXPECT_FALSE(read.started.empty()) << "descriptor_report was not started";
  std::string held;
  for (const auto& line : read.beyond_standard) held += "\n  " + line;
  EXPECT_TRUE(read.beyond_standard.empty()) << "descriptors above 2 in the child:" << held;
  EXPECT_EQ(read.tmpdirs, std::vector<std::string>(read.started.size(), started_tmpdir));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStarter, ChildDescriptors,
    testing::Values(
        Starter{"DesktopHelper",
                [](const fs::path&, const fs::path&) {
                  EXPECT_TRUE(kivo_lib::companions::run_program({"xdg-mime", "default", "a.desktop", "b"}).ok());
                }},
        Starter{"LinkOpener",
                [](const fs::path&, const fs::path&) {
                  EXPECT_TRUE(kivo_lib::companions::shell_open("https://example.com/").ok());
                }},
        Starter{"FileOpener",
                [](const fs::path&, const fs::path& scratch) {
                  EXPECT_TRUE(kivo_lib::files::open_with_default_app(scratch.string()).ok());
                }},
        Starter{"FileManager",
                [](const fs::path&, const fs::path& scratch) {
                  EXPECT_TRUE(kivo_lib::files::reveal_in_file_manager(scratch.string()).ok());
                  kivo_lib::files::wait_for_background_openers();
                }},
        Starter{"LoginShell",
                [](const fs::path& bin, const fs::path& scratch) {
                  // It prints no PATH, so none is taken; only its start matters here.
                  EXPECT_EQ(kivo_lib::login_shell_path((bin / "shell").string(), scratch.string(), 30s),
                            std::nullopt);
                }},
        Starter{"PythonSetUpScript",
                [](const fs::path&, const fs::path& scratch) {
                  // The script is found beside the program; the environment goes under $HOME/KIVO.
                  const fs::path scripts = scratch / "program" / "resources" / "scripts";
                  fs::create_directories(scripts);
                  std::ofstream(scripts / "setup-linux.sh")
                      << "exec '" << kivo::testing::descriptor_report_program() << "'\n";
                  ScopedVariable home("HOME", (scratch / "home").string());
                  namespace diffusers = kivo_core::integrations::diffusers;
                  // No environment is made, so the set-up fails after the script ran.
                  EXPECT_FALSE(diffusers::python::ensure_venv_active({(scratch / "program" / "kivo").string()}).ok());
                }},
        Starter{"GenerationScript", [](const fs::path&, const fs::path&) {
                  namespace diffusers = kivo_core::integrations::diffusers;
                  auto child = diffusers::ChildProcess::start(kivo::testing::descriptor_report_program(), {},
                                                              diffusers::python::child_environment("/venv"), {});
                  ASSERT_TRUE(child.ok()) << child.error();
                  ASSERT_TRUE((*child)->write_stdin_and_close("").ok());
                  EXPECT_EQ((*child)->wait(), 0);
                }}),
    [](const testing::TestParamInfo<Starter>& info) { return std::string(info.param.name); });

}  // namespace
