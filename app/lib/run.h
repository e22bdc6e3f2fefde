// app/lib: the application's start: app folder, single instance, environment,
// command-line actions, background tasks and serving (run).

// The application start after the app folder exists: single-instance
// registration, the two databases, the command-line actions, the background
// tasks, then serving.
#pragma once

#include "app/cli/args.h"
#include "app/lib/login_shell_path.h"

namespace kivo_lib {

// Returns when a command-line action ends start-up, or when serving ends
// (SIGINT or SIGTERM); the caller then exits with status 0.
void run(Args args, SearchPathRepair search_path = {});

}  // namespace kivo_lib
