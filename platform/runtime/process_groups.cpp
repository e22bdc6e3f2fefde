#include "platform/runtime/process_groups.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kivo::runtime {
namespace {

struct Groups {
  std::mutex mu;
  std::vector<pid_t> recorded;
};

// Never destroyed: the exit handlers use it after static destructors may
// have run.
Groups& groups() {
  static Groups* g = new Groups;
  return *g;
}

void register_exit_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(end_process_groups);
    std::at_quick_exit(end_process_groups);
  });
}

}  // namespace

pid_t start_in_recorded_group(const std::function<pid_t()>& spawn) {
  register_exit_handlers();
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  const pid_t pid = spawn();
  if (pid > 0) g.recorded.push_back(pid);
  return pid;
}

void record_process_group(pid_t group) {
  register_exit_handlers();
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  g.recorded.push_back(group);
}

void forget_process_group(pid_t group) {
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  g.recorded.erase(std::remove(g.recorded.begin(), g.recorded.end(), group), g.recorded.end());
}

void end_process_groups() {
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  for (const pid_t group : g.recorded) ::kill(-group, SIGKILL);
}

}  // namespace kivo::runtime
