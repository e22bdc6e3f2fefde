// Ending and restarting the process. A restart re-executes the program in
// place (same process id) with the arguments it was started with, after the
// render gate has closed and the running render, if any, has ended; every
// descriptor is close-on-exec first, so the databases are released to the new
// image. The bridge's listening socket and the instance lock and socket are
// handed over instead (set_restart_handover, keep_through_exec), so the port
// is never free and no second copy starts meanwhile. Renders go on
// while the hand-over waits for the commands under way: it closes the gate
// only once they have ended (close_render_gate_for_exec).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::companions {

// Remembers the program file and the arguments to restart with (at start,
// before anything can replace the program file).
void remember_launch(const std::vector<std::string>& arguments);
// The same with the program file given (tests).
void remember_launch(const std::vector<std::string>& arguments, std::filesystem::path program);

// The arguments the process was started with (program path first).
std::vector<std::string> launch_arguments();

// The program file of this process as it was at start.
std::filesystem::path program_path();

// What the restart runs just before the exec (after every descriptor is
// marked close-on-exec): an error there means the restart must not happen
// (it has undone itself). `after_failed_exec` undoes it when the exec failed
// or the program quit meanwhile. `abort` makes a `before_exec` that waits
// return at once (forbid_restarts).
void set_restart_handover(std::function<kivo::Status()> before_exec, std::function<void()> after_failed_exec,
                          std::function<void()> abort = nullptr);
// Descriptors the hand-over (`before_exec`) names for the next image: the
// restart lifts close-on-exec from them only right before the exec, so no
// program started before it gets them, and puts it back when the exec fails.
// The list lasts until the restart ends.
void keep_through_exec(std::vector<int> descriptors);

// Told, in a sentence, why a restart did not happen (the log has it too).
void set_restart_failure_notice(std::function<void(const std::string&)> notice);

// What a hand-over (set_restart_handover's `before_exec`) calls once the
// commands it waits for have ended: closes the render gate, so that no
// render starts until the exec, calls `waiting` when a render runs, and
// returns once it has ended. An error: the program quits meanwhile (the
// restart then ends and opens the gate again). Only within a restart.
kivo::Status close_render_gate_for_exec(const std::function<void()>& waiting = {});

// Runs the hand-over, then closes the render gate (if the hand-over did not)
// and waits for the running render; if the hand-over cannot be prepared or
// the exec fails, the gate opens again, the program serves on and the
// failure is answered.
kivo::Status restart_in_place();

// restart_in_place on a thread of its own (the page's relaunch: its answer
// must reach the page before the exec). Returns at once; true when a render
// runs now (the restart waits for it unless it ends before the commands
// under way do). A restart under way is not begun twice.
bool begin_restart();

// The program is about to end (its window closed): no restart begins or
// execs from here on. A restart inside its hand-over is aborted and waited
// for, so that what the hand-over uses may be stopped once this returns.
void forbid_restarts();
// Undoes forbid_restarts (tests, which go on in the same process).
void allow_restarts();

// Flushes output and ends the process with `code` at once, running only
// what was registered with std::at_quick_exit.
[[noreturn]] void exit_process(int code);

// Marks every open descriptor above 2 close-on-exec.
void close_descriptors_on_exec();

}  // namespace kivo_lib::companions
