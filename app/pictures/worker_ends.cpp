/*
 * Ends workers with SIGKILL, collects their exit through wait4, and finds them among this
 * process's children by way of /proc.
 */
#include "app/pictures/worker_ends.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {

void kill_worker(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

bool reap_worker(pid_t pid, Reap how, int* status, rusage* usage) {
  if (pid <= 0) return true;
  int ended = 0;
  rusage used{};
  pid_t got;
  do {
    got = ::wait4(pid, &ended, how == Reap::Wait ? 0 : WNOHANG, &used);
  } while (got < 0 && errno == EINTR);
  // 0 comes only from WNOHANG while the child still runs, so its group stays recorded; an error
  // such as ECHILD goes on to forget the group, leaving `status` and `usage` untouched.
  if (got == 0) return false;
  kivo::runtime::forget_process_group(pid);
  if (got > 0) {
    if (status) *status = ended;
    if (usage) *usage = used;
  }
  return true;
}

int end_worker(pid_t pid, rusage* usage) {
  kill_worker(pid);
  // Stays 0 when there was no such child to wait for.
  int status = 0;
  reap_worker(pid, Reap::Wait, &status, usage);
  return status;
}

std::vector<pid_t> worker_children(const std::function<bool(pid_t child, std::string_view stat)>& is_worker) {
  std::vector<pid_t> workers;
  std::error_code error;
  // The kernel lists a child under the thread that made it, so each thread's list is read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      if (is_worker(child, line)) workers.push_back(child);
    }
  }
  return workers;
}

}  // namespace kivo_lib::pictures
