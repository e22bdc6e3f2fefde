// The one way KIVO ends a picture worker and reaps it, whichever path ends
// it: a command's worker at its answer, its bound or its caller's leaving,
// one ended aside and reaped once its exit is done, one a failed or lost
// start left, one of the image before a relaunch. Reaped, its pid is free
// again and its recorded process group forgotten: nothing stays a zombie,
// and KIVO's exit never signals a group that is no longer a worker's.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string_view>
#include <vector>

namespace kivo_lib::pictures {

// SIGKILL; nothing for a pid of 0 or less (kill(0) would end KIVO's own
// process group). Nothing of the worker runs once this returns.
void kill_worker(pid_t pid);

enum class Reap { Wait, IfEnded };
// Its wait status, and its resources when asked; false only when `IfEnded`
// and it has not ended yet. One that is not this process's child (another
// process reaps it) counts as reaped.
bool reap_worker(pid_t pid, Reap how, int* status = nullptr, rusage* usage = nullptr);

// kill_worker, then reap_worker waiting: its wait status.
int end_worker(pid_t pid, rusage* usage = nullptr);

// This process's children whose /proc/PID/stat line (the name in
// parentheses, then the fields) `is_worker` names as workers.
std::vector<pid_t> worker_children(const std::function<bool(pid_t child, std::string_view stat)>& is_worker);

}  // namespace kivo_lib::pictures
