// A process made not dumpable keeps its memory from other processes of its
// user, and still leaves a core file when it crashes.
#include "platform/runtime/not_dumpable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::runtime {
namespace {

namespace fs = std::filesystem;

// As root, both processes take another user: root reaches every process.
void become_ordinary_user() {
  if (::geteuid() != 0) return;
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
}

// Another process of the same user opens its /proc/<pid>/mem: only while
// it is dumpable.
TEST(NotDumpableTest, AnotherProcessOfTheUserDoesNotReachItsMemory) {
  for (const bool not_dumpable : {false, true}) {
    SCOPED_TRACE(not_dumpable ? "not dumpable" : "as it started");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t held = ::fork();
    if (held == 0) {
      become_ordinary_user();
      // A change of user leaves a process not dumpable by itself.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (not_dumpable) make_not_dumpable();
      (void)!::write(ready[1], "x", 1);
      while (true) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const pid_t reaching = ::fork();
    if (reaching == 0) {
      become_ordinary_user();
      const std::string memory = "/proc/" + std::to_string(held) + "/mem";
      ::_exit(::open(memory.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reaching, &status, 0), reaching);
    ::kill(held, SIGKILL);
    ::waitpid(held, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), not_dumpable ? 1 : 0);
  }
}

// A crash, by a fault or by abort(), or a signal that dumps core sent by
// another process, leaves its core as the system keeps them; without the
// handler a process that is not dumpable leaves none.
TEST(NotDumpableTest, ACrashStillLeavesACoreFile) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  // A pipe hands cores to the system's collector: no test crash goes there.
  if (pattern.empty() || pattern[0] == '|') GTEST_SKIP() << "cores go to " << pattern;
  const fs::path folder = fs::temp_directory_path() / ("kivo-cores-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  enum class Crash { Fault, Abort, Sent };
  for (const Crash crash : {Crash::Fault, Crash::Abort, Crash::Sent}) {
    for (const bool handled : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(crash)) + (handled ? " handled" : " not dumpable alone"));
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(3);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        if (handled) {
          make_not_dumpable();
        } else {
          ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        }
        if (crash == Crash::Fault) *static_cast<volatile int*>(nullptr) = 1;
        if (crash == Crash::Abort) std::abort();
        (void)!::write(ready[1], "x", 1);
        while (true) ::pause();
      }
      ::close(ready[1]);
      if (crash == Crash::Sent) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::kill(child, SIGQUIT);
      }
      ::close(ready[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), crash == Crash::Fault ? SIGSEGV : crash == Crash::Abort ? SIGABRT : SIGQUIT);
      EXPECT_EQ(WCOREDUMP(status) != 0, handled);
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kivo::runtime
