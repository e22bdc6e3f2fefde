#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo_test {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> with_suite_settings(std::map<std::string, std::string> environment) {
  const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
  environment.try_emplace("OMP_WAIT_POLICY", wait_policy ? wait_policy : "PASSIVE");
  return environment;
}

bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool process_stops_running(pid_t pid, std::chrono::milliseconds deadline) {
  const auto bound = Clock::now() + deadline;
  while (process_runs(pid)) {
    if (Clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t child = 0;
    while (list >> child) children.insert(child);
  }
  return children;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const std::vector<int>& passed) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_texts;
  for (const auto& [key, value] : with_suite_settings(environment)) env_texts.push_back(key + "=" + value);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_texts) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Made before the fork: the child of a threaded process must not allocate.
  const int first_free = 3 + static_cast<int>(passed.size());
  std::vector<int> moved(passed.size());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // The standard streams and the passed descriptors only, as a desktop
    // launcher starts a program: what the test runner left open must not pass
    // for the program's own. Each passed one goes above its place first, so
    // none overwrites another; dup2 leaves the copy without close-on-exec.
    for (size_t i = 0; i < passed.size(); ++i) moved[i] = fcntl(passed[i], F_DUPFD, first_free);
    for (size_t i = 0; i < passed.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
    close_range(static_cast<unsigned>(first_free), ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::pump(std::chrono::milliseconds budget) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int ready = poll(fds, 2, static_cast<int>(budget.count()));
  if (ready <= 0) return true;
  char buffer[4096];
  int* descriptors[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*descriptors[i] < 0 || fds[i].revents == 0) continue;
    const ssize_t n = read(*descriptors[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::wait_for_stdout_line(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (true) {
    for (const auto& line : out_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left) && out_.find(text) == std::string::npos) return false;
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

int ChildProcess::signal_and_wait(int signal_number, std::chrono::milliseconds deadline) {
  if (!reaped_) kill(pid_, signal_number);
  const auto status = wait_for_exit(deadline);
  return status ? *status : -1;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!pump(left)) break;
  }
  while (running()) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::vector<std::string> ChildProcess::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream stream(out_);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace kivo_test
