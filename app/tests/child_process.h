// Test helper: runs a program as a child process with its own environment and
// reads its standard output and error line by line with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo_test {

// `environment` with what every program the tests start must run with, where
// it does not name it itself: OpenMP's passive wait, as the test itself got it
// (cmake/KivoTestLoad.cmake), else PASSIVE. A child with spinning libtorch
// threads starves the other tests on a busy machine and itself with them.
std::map<std::string, std::string> with_suite_settings(std::map<std::string, std::string> environment);

// Whether `pid` still runs: gone, or a zombie no one reaped yet, runs no more.
bool process_runs(pid_t pid);
// Waits up to `deadline` for `pid` to stop running; false if it still runs.
bool process_stops_running(pid_t pid, std::chrono::milliseconds deadline);
// The processes `pid` started that have not been reaped.
std::set<pid_t> children_of(pid_t pid);

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[0] included), exactly
  // `environment` with the suite's settings (with_suite_settings) and no
  // descriptor but the standard streams and `passed`,
  // which the program gets as 3, 4, ... in order, not close-on-exec (as a
  // careless launcher leaves its own).
  ChildProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
               const std::vector<int>& passed = {});
  ~ChildProcess();  // kills the child if it still runs

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until a stdout line containing `text` arrives; false when the child
  // closes its output or the deadline passes first.
  bool wait_for_stdout_line(const std::string& text, std::chrono::milliseconds deadline);

  // True when the child has not ended (checked without waiting).
  bool running();

  // Sends a signal, then waits for the end; returns the wait status.
  int signal_and_wait(int signal_number, std::chrono::milliseconds deadline);

  // Reads all output until both streams close, then waits; returns the wait
  // status, or nullopt when the deadline passes first.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::vector<std::string> out_lines() const;

 private:
  // Reads what arrives within `budget`; false when both streams are closed.
  bool pump(std::chrono::milliseconds budget);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace kivo_test
