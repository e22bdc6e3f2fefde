// Where workers are started from. The starting thread: one thread, as
// long-lived as KIVO, makes every start, since a worker ends when the thread
// that started it ends. The starter process: this program again (run with
// kWorkerStarterArgument), spawned by that thread at the first worker's
// start, which makes the starts from then on so that none forks KIVO itself;
// the messages between KIVO and it (a start and its descriptors, the reply);
// and what KIVO cleans up when it ends during a start. Internal to the
// confinement (worker_confinement.h), whose use_worker_starter,
// run_worker_starter and worker_starter_pid are here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "app/pictures/worker_confinement.h"
#include "platform/result.h"

namespace kivo_lib::pictures::detail {

// This is the starter process: its workers are KIVO's children.
bool in_starter_process();

// In the starter process, a worker it ended and did not reap while starting
// (KIVO, its parent, reaps it once the reply names it).
void leave_to_kivo_to_reap(pid_t pid);

// Runs `job` on the starting thread, and its answer.
kivo::Result<pid_t> on_starting_thread(const std::function<kivo::Result<pid_t>()>& job);

// Nothing when there is no starter process; its answer otherwise (the start
// made there, or kStartLostWithTheStarter).
std::optional<kivo::Result<pid_t>> start_in_starter_process(const ConfinedProgram& start);

// The start made in this process (worker_confinement.cpp): on the starting
// thread, or by the starter process for each start it is sent.
kivo::Result<pid_t> start_confined_here(const ConfinedProgram& start);

}  // namespace kivo_lib::pictures::detail
