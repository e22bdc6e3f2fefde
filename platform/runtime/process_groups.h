// The process groups of the programs this process starts for its work (a
// render's script, the Python set-up and what they start in turn): each such
// program leads a group of its own, recorded here, and every group still
// recorded when the process ends through exit or quick_exit (the quit) is
// killed, so no such program outlives it.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kivo::runtime {

// Runs `spawn`, which starts one program as the leader of a new process group
// and answers its process id (or -1), and records that group; a quit cannot
// come between the two.
pid_t start_in_recorded_group(const std::function<pid_t()>& spawn);

// Records a group whose leader another process of ours started as this
// process's child (it ends with this process's parent-death signal until then).
void record_process_group(pid_t group);

// Once the group's leader has been waited for and the group killed.
void forget_process_group(pid_t group);

// SIGKILL to every recorded group; what the exit handlers run.
void end_process_groups();

}  // namespace kivo::runtime
