#include "core/integrations/diffusers/set_up_process.h"

#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <iostream>
#include <sstream>

#include "core/files/atomic_file.h"

namespace kivo_core::integrations::diffusers::python {
namespace {

// How long the next start waits for a killed set-up's leader to be gone.
constexpr int kEndWaitMs = 10'000;

std::string record_path(const std::string& app_folder) { return app_folder + "/" + kSetUpProcessRecord; }

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The process's start time (clock ticks after boot) and process group, from
// /proc; none when it is gone.
struct ProcessStart {
  unsigned long long start = 0;
  pid_t group = 0;
  bool found = false;
  bool ended = false;  // a zombie: its group may still hold others
};
ProcessStart process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may hold anything: the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessStart out;
  // state(3) ppid(4) pgrp(5) ... starttime(22).
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 3) out.ended = field == "Z";
    if (n == 5) out.group = static_cast<pid_t>(std::stoll(field));
    if (n == 22) {
      out.start = std::stoull(field);
      out.found = true;
    }
  }
  return out;
}

}  // namespace

void record_set_up_process(const std::string& app_folder, pid_t pid) {
  const ProcessStart started = process_start(pid);
  if (!started.found) return;  // already gone
  const std::string text = std::to_string(pid) + " " + std::to_string(started.start) + " " + boot_id() + "\n";
  if (auto written = files::write_file_atomic(record_path(app_folder), text, 0600); !written) {
    std::cerr << "The running Python set-up could not be recorded: " << written.error() << std::endl;
  }
}

void forget_set_up_process(const std::string& app_folder) { ::unlink(record_path(app_folder).c_str()); }

bool end_left_over_set_up(const std::string& app_folder) {
  std::ifstream in(record_path(app_folder));
  long long pid = 0;
  unsigned long long start = 0;
  std::string boot;
  const bool read = static_cast<bool>(in >> pid >> start >> boot);
  in.close();
  bool ended = false;
  if (read && pid > 1 && pid <= std::numeric_limits<pid_t>::max() && boot == boot_id()) {
    // Held open first: the process checked is the one killed and waited for.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    const ProcessStart now = process_start(static_cast<pid_t>(pid));
    if (handle >= 0 && now.found && now.start == start && now.group == pid) {
      if (!now.ended) {
        std::cout << "A Python set-up an earlier KIVO left running is ended (process group " << pid << ")" << std::endl;
      }
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      pollfd gone{handle, POLLIN, 0};
      while (::poll(&gone, 1, kEndWaitMs) < 0 && errno == EINTR) {
      }
      ended = !now.ended;
    }
    if (handle >= 0) ::close(handle);
  }
  forget_set_up_process(app_folder);
  return ended;
}

}  // namespace kivo_core::integrations::diffusers::python
