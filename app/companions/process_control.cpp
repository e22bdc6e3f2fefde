#include "app/companions/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <atomic>
#include <system_error>

#include "app/generation/render_gate.h"
#include "platform/runtime/child_environment.h"

namespace kivo_lib::companions {
namespace {

struct Launch {
  std::mutex mu;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::function<kivo::Status()> before_exec;
  std::function<void()> after_failed_exec;
  std::function<void()> abort_handover;
  std::function<void(const std::string&)> failure_notice;
  // keep_through_exec's list, for the restart under way.
  std::vector<int> kept_through_exec;
  // Set by forbid_restarts; read under `mu` right before the exec.
  bool quitting = false;
  // A restart thread is inside the hand-over (or undoing it).
  bool in_handover = false;
  std::condition_variable handover_left;
};

std::atomic<bool>& restart_under_way() {
  static std::atomic<bool> under_way{false};
  return under_way;
}

Launch& launch() {
  static Launch l;
  return l;
}

}  // namespace

void remember_launch(const std::vector<std::string>& arguments) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::lock_guard lock(launch().mu);
  launch().program = ec ? std::filesystem::path(arguments.empty() ? "" : arguments.front()) : program;
  launch().arguments = arguments;
}

void remember_launch(const std::vector<std::string>& arguments, std::filesystem::path program) {
  std::lock_guard lock(launch().mu);
  launch().program = std::move(program);
  launch().arguments = arguments;
}

std::vector<std::string> launch_arguments() {
  std::lock_guard lock(launch().mu);
  return launch().arguments;
}

std::filesystem::path program_path() {
  std::lock_guard lock(launch().mu);
  return launch().program;
}

void close_descriptors_on_exec() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

void set_restart_handover(std::function<kivo::Status()> before_exec, std::function<void()> after_failed_exec,
                          std::function<void()> abort) {
  std::lock_guard lock(launch().mu);
  launch().before_exec = std::move(before_exec);
  launch().after_failed_exec = std::move(after_failed_exec);
  launch().abort_handover = std::move(abort);
}

void keep_through_exec(std::vector<int> descriptors) {
  std::lock_guard lock(launch().mu);
  launch().kept_through_exec = std::move(descriptors);
}

void forbid_restarts() {
  std::unique_lock lock(launch().mu);
  launch().quitting = true;
  // The abort only wakes the hand-over; it never takes this lock. Opening
  // the gate ends a wait for the running render (the restart will not exec).
  if (launch().in_handover) {
    if (launch().abort_handover) launch().abort_handover();
    kivo_lib::generation::render_gate().reopen();
  }
  launch().handover_left.wait(lock, [] { return !launch().in_handover; });
}

void allow_restarts() {
  std::lock_guard lock(launch().mu);
  launch().quitting = false;
}

void set_restart_failure_notice(std::function<void(const std::string&)> notice) {
  std::lock_guard lock(launch().mu);
  launch().failure_notice = std::move(notice);
}

namespace {

constexpr const char* kQuitting = "KIVO did not relaunch: it is quitting";

void set_close_on_exec(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

kivo::Status restart_now() {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  {
    std::lock_guard lock(launch().mu);
    program = launch().program;
    arguments = launch().arguments;
  }
  if (program.empty() || arguments.empty()) return kivo::make_error("The program's launch is unknown");

  auto& gate = kivo_lib::generation::render_gate();
  std::cout << "restart: waiting for the commands under way, then the running render" << std::endl;
  std::function<kivo::Status()> before_exec;
  std::function<void()> after_failed_exec;
  {
    std::lock_guard lock(launch().mu);
    if (launch().quitting) return kivo::make_error(kQuitting);
    launch().in_handover = true;
    before_exec = launch().before_exec;
    after_failed_exec = launch().after_failed_exec;
  }
  const auto leave = [](std::unique_lock<std::mutex>& lock) {
    launch().kept_through_exec.clear();
    launch().in_handover = false;
    lock.unlock();
    launch().handover_left.notify_all();
  };
  close_descriptors_on_exec();
  // The hand-over waits for the commands under way with the gate open (the
  // queue renders on meanwhile), then closes it (close_render_gate_for_exec).
  if (before_exec) {
    if (auto prepared = before_exec(); !prepared) {
      std::unique_lock lock(launch().mu);
      const bool quitting = launch().quitting;
      leave(lock);
      gate.reopen();
      if (quitting) return kivo::make_error(kQuitting);
      return kivo::make_error("KIVO did not relaunch and serves on as before: " + prepared.error());
    }
  }
  // Closed by now, unless there was no hand-over or it did not close it: no
  // render runs at the exec either way.
  const kivo::Status renders_ended = close_render_gate_for_exec();
  // Held through the exec: a quit either comes first (and no exec happens)
  // or finds this image gone.
  std::unique_lock lock(launch().mu);
  if (launch().quitting || !renders_ended) {
    if (before_exec && after_failed_exec) after_failed_exec();
    leave(lock);
    gate.reopen();
    return kivo::make_error(kQuitting);
  }
  std::cout << "restarting " << program.string() << std::endl;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The new image starts with this thread's signal mask: give it none.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::vector<int> kept = launch().kept_through_exec;
  for (const int fd : kept) set_close_on_exec(fd, false);
  // The new image starts from the environment this one was started with.
  const kivo::runtime::ChildEnvironment environment;
  ::execve(program.c_str(), argv.data(), environment.get());
  const std::string why = std::strerror(errno);
  for (const int fd : kept) set_close_on_exec(fd, true);
  if (after_failed_exec) after_failed_exec();
  leave(lock);
  gate.reopen();
  return kivo::make_error("Restart failed: " + why);
}


// A restart that returned did not happen: the log and the page say why.
kivo::Status restart_ended(kivo::Status outcome) {
  restart_under_way() = false;
  if (outcome) return outcome;
  std::cout << "restart: " << outcome.error() << std::endl;
  // Told under the lock: once the program quits, what the notice uses may be gone.
  std::lock_guard lock(launch().mu);
  if (launch().failure_notice && !launch().quitting) launch().failure_notice(outcome.error());
  return outcome;
}

}  // namespace

kivo::Status close_render_gate_for_exec(const std::function<void()>& waiting) {
  auto& gate = kivo_lib::generation::render_gate();
  gate.close();
  {
    // A quit that came before the close opened nothing: it is seen here.
    // One after it opens the gate, which ends the wait below.
    std::lock_guard lock(launch().mu);
    if (launch().quitting) return kivo::make_error(kQuitting);
  }
  if (gate.busy() && waiting) waiting();
  if (!gate.wait_while_running()) return kivo::make_error(kQuitting);
  return kivo::Status::success();
}

kivo::Status restart_in_place() {
  if (restart_under_way().exchange(true)) return kivo::make_error("A restart is already under way");
  return restart_ended(restart_now());
}

bool begin_restart() {
  const bool waits = kivo_lib::generation::render_gate().busy();
  if (!restart_under_way().exchange(true)) {
    std::thread([] { (void)restart_ended(restart_now()); }).detach();
  }
  return waits;
}

void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // What must not outlive the process runs (std::at_quick_exit), no static
  // destructor does.
  std::quick_exit(code);
}

}  // namespace kivo_lib::companions
