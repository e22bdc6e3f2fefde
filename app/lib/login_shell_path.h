// Repairs the search path from the user's login shell: a program started from
// a desktop launcher inherits a bare PATH, while the login shell knows the one
// the user set up (Python, package managers). Any failure leaves PATH as it is.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace kivo_lib {

// How long the login shell may take before it is killed.
inline constexpr std::chrono::milliseconds kLoginShellTimeout{5000};

// Runs `shell -l -i -c env` in `home` in a session of its own (no terminal),
// with stdin from /dev/null, stderr discarded and no other descriptor of
// ours, and returns the PATH it reports. None when the shell cannot start,
// fails, reports no PATH, or does not finish within `timeout` (it is killed
// then).
std::optional<std::string> login_shell_path(const std::string& shell, const std::string& home,
                                            std::chrono::milliseconds timeout);

// Sets PATH from the login shell named by $SHELL, run in $HOME.
void repair_search_path();

// repair_search_path in two halves, so that start-up work which neither
// reads PATH nor starts programs (the app folder, the stores) goes on while
// the shell runs: start() runs the shell on a thread of its own; apply()
// waits for it and sets PATH on the calling thread (setenv is not safe while
// other threads read the environment, so the thread never calls it).
class SearchPathRepair {
 public:
  static SearchPathRepair start();
  void apply();

 private:
  std::future<std::optional<std::string>> path_;
};

}  // namespace kivo_lib
