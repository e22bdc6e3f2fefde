// A child process with its standard input, output and error on pipes, in a
// process group of its own that ends at the latest with this process
// (kivo::runtime::start_in_recorded_group), started by posix_spawn with an explicit
// environment block and no other inherited descriptors. Its stdout lines and
// the tail of its stderr are read by two threads started before anything is
// written to its stdin, so a child that writes much before reading never
// blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace kivo_core::integrations::diffusers {

class ChildProcess {
 public:
  // `on_line` runs on the stdout thread for every line (line feed and a
  // carriage return before it removed); `on_read_error` for a line that is
  // not valid UTF-8 or longer than OutputLines::kMaxLineBytes.
  struct Handlers {
    std::function<void(std::string line)> on_line;
    std::function<void(const std::string& error)> on_read_error;
    // Runs on the stdout thread once the output has ended.
    std::function<void()> on_end;
  };

  ~ChildProcess();

  static kivo::Result<std::unique_ptr<ChildProcess>> start(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment,
                                                           Handlers handlers);

  // Writes all bytes to stdin and closes it.
  kivo::Status write_stdin_and_close(const std::string& bytes);
  // Waits up to `timeout` for the exit; the wait status once exited.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  // SIGTERM to the process group, SIGKILL after `grace`; waits for the exit.
  int terminate(std::chrono::milliseconds grace);
  // Joins the readers (after the exit): the stdout thread has ended.
  void join_readers();
  // The last 64 KiB of stderr (after join_readers).
  std::string stderr_tail() const;
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  void reap(int status);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread out_thread_;
  std::thread err_thread_;
  std::string err_tail_;
  std::optional<int> status_;
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string wait_status_text(int status);

}  // namespace kivo_core::integrations::diffusers
