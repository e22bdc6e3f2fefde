#include "core/integrations/diffusers/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/integrations/diffusers/output_lines.h"
#include "platform/runtime/process_groups.h"

namespace kivo_core::integrations::diffusers {
namespace {

constexpr size_t kStderrKeep = 64 * 1024;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void read_lines(int fd, const ChildProcess::Handlers& handlers) {
  OutputLines lines(handlers.on_line, handlers.on_read_error);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  lines.finish();
  ::close(fd);
  if (handlers.on_end) handlers.on_end();
}

void read_tail(int fd, std::string& tail) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buffer, static_cast<size_t>(n));
    if (tail.size() > 2 * kStderrKeep) tail.erase(0, tail.size() - kStderrKeep);
  }
  if (tail.size() > kStderrKeep) tail.erase(0, tail.size() - kStderrKeep);
  ::close(fd);
}

}  // namespace

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "status " + std::to_string(status);
}

kivo::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& environment,
                                                                Handlers handlers) {
  // A child that exits early must not kill us with SIGPIPE on the stdin write.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return kivo::make_error(os_error(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return kivo::make_error(os_error(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return kivo::make_error(os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = environment;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Recorded, so the quit ends the script and whatever it started.
  int spawn_error = 0;
  const pid_t pid = kivo::runtime::start_in_recorded_group([&] {
    pid_t started = -1;
    spawn_error = posix_spawn(&started, program.c_str(), &actions, &attr, argv.data(), envp.data());
    return spawn_error == 0 ? started : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (spawn_error != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return kivo::make_error(os_error(spawn_error));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  const int out_fd = out[0], err_fd = err[0];
  child->out_thread_ = std::thread([out_fd, handlers = std::move(handlers)] { read_lines(out_fd, handlers); });
  ChildProcess* raw = child.get();
  child->err_thread_ = std::thread([err_fd, raw] { read_tail(err_fd, raw->err_tail_); });
  return child;
}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  if (!status_ && pid_ > 0) terminate(std::chrono::milliseconds(0));
  join_readers();
}

kivo::Status ChildProcess::write_stdin_and_close(const std::string& bytes) {
  if (stdin_fd_ < 0) return kivo::make_error("Failed to open stdin for Python process");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close_fd(stdin_fd_);
      return kivo::make_error(os_error(e));
    }
    done += static_cast<size_t>(n);
  }
  close_fd(stdin_fd_);
  return {};
}

void ChildProcess::reap(int status) {
  status_ = status;
  close_fd(stdin_fd_);
  // What the child left behind in its group would hold the pipes open.
  ::kill(-pid_, SIGKILL);
  kivo::runtime::forget_process_group(pid_);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reap(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      reap(0);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  reap(status);
  return *status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  ::kill(-pid_, SIGTERM);
  if (auto s = wait_for(grace)) {
    ::kill(-pid_, SIGKILL);  // the grandchildren too
    return *s;
  }
  ::kill(-pid_, SIGKILL);
  return wait();
}

void ChildProcess::join_readers() {
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

std::string ChildProcess::stderr_tail() const { return err_tail_; }

}  // namespace kivo_core::integrations::diffusers
