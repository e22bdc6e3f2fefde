#include "app/lib/login_shell_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/runtime/child_environment.h"

namespace kivo_lib {
namespace {

// A misbehaving shell must not make us hold an unbounded amount of output.
constexpr size_t kMaxOutput = 4 << 20;

// How often a quiet pipe is checked for the shell having ended.
constexpr int kExitCheckMs = 50;

using Clock = std::chrono::steady_clock;

// Reads what is already in the pipe, without waiting for more.
void drain(int fd, std::string& output) {
  char buffer[8192];
  while (output.size() < kMaxOutput) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    output.append(buffer, static_cast<size_t>(n));
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The last complete "PATH=" line of `env` output.
std::optional<std::string> path_from_env_output(std::string_view output) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;  // an unfinished line is not trusted
    const std::string_view line = output.substr(start, end - start);
    if (line.rfind("PATH=", 0) == 0 && line.size() > 5) found = std::string(line.substr(5));
    start = end + 1;
  }
  return found;
}

// In a child between fork and exec (async-signal-safe calls only): closes
// every descriptor above the standard streams, so the shell inherits nothing
// of ours that a library left open. Without close_range (a kernel before
// 5.9) the open ones are read from /proc/self/fd.
void close_from_three() {
  if (::close_range(3, ~0U, 0) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c && number; ++c) {
        number = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
}

// Waits for the child until the deadline, then kills its whole session.
// Returns the wait status.
int reap(pid_t child, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return -1;  // killed: its output is not used
}

}  // namespace

std::optional<std::string> login_shell_path(const std::string& shell, const std::string& home,
                                            std::chrono::milliseconds timeout) {
  if (shell.empty()) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  const char* argv[] = {shell.c_str(), "-l", "-i", "-c", "env", nullptr};
  const char* workdir = home.empty() ? nullptr : home.c_str();
  const kivo::runtime::ChildEnvironment environment;

  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    // A session of its own: an interactive shell cannot take over our terminal,
    // and the whole group can be killed on timeout.
    setsid();
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) _exit(127);
    dup2(devnull, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    close_from_three();
    if (workdir && chdir(workdir) != 0) {
      // run where we are
    }
    execve(shell.c_str(), const_cast<char* const*>(argv), environment.get());
    _exit(127);
  }
  close(fds[1]);

  const auto deadline = Clock::now() + timeout;
  std::string output;
  char buffer[8192];
  bool end_of_output = false;
  bool reaped = false;
  int status = 0;
  while (output.size() < kMaxOutput) {
    const int left_ms = remaining_ms(deadline);
    if (left_ms == 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, std::min(left_ms, kExitCheckMs));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        end_of_output = true;
        break;
      }
      if (errno != EINTR) break;
      continue;
    }
    // Quiet pipe: the shell may have ended while something it started in the
    // background still holds its output open.
    if (waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      drain(fds[0], output);
      break;
    }
  }
  close(fds[0]);

  if (!reaped) {
    status = reap(child, end_of_output ? deadline : Clock::now());
    if (status < 0) return std::nullopt;
  }
  if (output.size() >= kMaxOutput || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return path_from_env_output(output);
}

void repair_search_path() {
  const char* shell = std::getenv("SHELL");
  const char* home = std::getenv("HOME");
  if (!shell) return;
  if (auto path = login_shell_path(shell, home ? home : "", kLoginShellTimeout)) {
    setenv("PATH", path->c_str(), 1);
  }
}

SearchPathRepair SearchPathRepair::start() {
  SearchPathRepair repair;
  const char* shell = std::getenv("SHELL");
  const char* home = std::getenv("HOME");
  if (!shell) return repair;
  repair.path_ = std::async(std::launch::async, [shell = std::string(shell), home = std::string(home ? home : "")] {
    return login_shell_path(shell, home, kLoginShellTimeout);
  });
  return repair;
}

void SearchPathRepair::apply() {
  if (!path_.valid()) return;
  if (auto path = path_.get()) setenv("PATH", path->c_str(), 1);
}

}  // namespace kivo_lib
