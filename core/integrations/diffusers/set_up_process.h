// The record of a running Python set-up ("config/python-setup-process" in the
// app folder: the set-up script's process id, its start time and the boot it
// ran in), written once the script started and removed once it ended. A
// process killed meanwhile (no quit, which ends the set-up) leaves the set-up
// running; the next start ends its process group before it sets aside the
// set-up's work folder, so two set-ups never race for ".venv".
#pragma once

#include <sys/types.h>

#include <string>

namespace kivo_core::integrations::diffusers::python {

inline constexpr const char* kSetUpProcessRecord = "config/python-setup-process";

// Records `pid`, the leader of the set-up's process group.
void record_set_up_process(const std::string& app_folder, pid_t pid);

// Removes the record once the set-up has ended.
void forget_set_up_process(const std::string& app_folder);

// Kills the process group of a recorded set-up that is still the one
// recorded, waits until its leader has ended, and removes the record.
// Answers whether one was ended. Only while no other process of the app
// folder runs.
bool end_left_over_set_up(const std::string& app_folder);

}  // namespace kivo_core::integrations::diffusers::python
