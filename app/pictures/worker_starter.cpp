#include "app/pictures/worker_starter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pictures/confined_child.h"
#include "app/pictures/confinement_decision.h"
#include "app/pictures/picture_worker_messages.h"
#include "app/pictures/worker_ends.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace detail {
namespace {

// Set in the starter process (run_worker_starter): its workers are KIVO's
// children, and those it ended while starting are KIVO's to reap.
bool starter_process = false;
std::vector<pid_t> unreaped_starts;

// Workers end when the thread that started them ends (their parent-death
// signal): one thread, as long-lived as KIVO, starts them all.
class StartingThread {
 public:
  kivo::Result<pid_t> run(const std::function<kivo::Result<pid_t>()>& job) {
    std::packaged_task<kivo::Result<pid_t>()> task(job);
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
      jobs_.push_back(std::move(task));
    }
    changed_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void serve() {
    while (true) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !jobs_.empty(); });
      auto task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<kivo::Result<pid_t>()>> jobs_;
  std::thread thread_;
};

// Never destroyed: its thread runs until the process ends.
StartingThread& starting_thread() {
  static StartingThread* s = new StartingThread;
  return *s;
}

// The starter process: this program again, spawned at the first worker's
// start, which starts the workers. Each start forks the process it is made
// from: the kernel copies that process's page tables and leaves each of its
// pages to fault on its next write; from KIVO, every start left the picture
// asked next milliseconds slower.
struct StarterLink {
  std::mutex mu;
  bool wanted = false;  // this program is its own starter (use_worker_starter)
  bool tried = false;   // started once: never again once it has gone
  int socket = -1;
  pid_t pid = 0;
};
StarterLink& starter_link() {
  static StarterLink* link = new StarterLink;
  return *link;
}

constexpr size_t kMostStartBytes = 64 * 1024;
constexpr size_t kMostStartDescriptors = 16;

void put_number(std::string& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

struct StartReader {
  std::string_view in;
  bool ok = true;
  uint64_t number() {
    uint64_t value = 0;
    if (in.size() < sizeof value) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return value;
  }
  std::string text() {
    const uint64_t length = number();
    if (!ok || length > in.size()) {
      ok = false;
      return {};
    }
    std::string value(in.substr(0, length));
    in.remove_prefix(length);
    return value;
  }
  std::vector<std::string> texts() {
    const uint64_t count = number();
    std::vector<std::string> values;
    for (uint64_t i = 0; ok && i < count && i < kMostStartBytes; ++i) values.push_back(text());
    return values;
  }
};

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  put_number(out, texts.size());
  for (const std::string& text : texts) put_text(out, text);
}

bool send_start_message(int socket, const std::string& bytes, const std::vector<int>& fds) {
  static_assert(kMostStartDescriptors <= kMostReceivedDescriptors);
  return send_message(socket, bytes, fds.data(), fds.size());
}

// One message and its descriptors (close-on-exec, the caller's); false when
// the other end has gone or sent what does not fit.
bool receive_start_message(int socket, std::string& bytes, std::vector<int>& fds) {
  static_assert(kMostStartDescriptors <= kMostReceivedDescriptors);
  std::array<int, kMostStartDescriptors> received{};
  size_t count = 0;
  const Received got = receive_message(socket, bytes, kMostStartBytes, received.data(), received.size(), count);
  // An empty message is never a start or its reply.
  if (got != Received::Message || bytes.empty()) {
    for (size_t i = 0; i < count; ++i) ::close(received[i]);
    return false;
  }
  fds.insert(fds.end(), received.begin(), received.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

[[noreturn]] void serve_starts(int socket) {
  const char* hook = std::getenv("KIVO_PICTURE_STARTER_ENDS_BEFORE_REPLY");
  const bool ends_before_its_reply = hook && std::string_view(hook) == "1";
  while (true) {
    std::string bytes;
    std::vector<int> fds;
    if (!receive_start_message(socket, bytes, fds)) ::_exit(0);
    StartReader read{bytes};
    ConfinedProgram program;
    program.program = read.text();
    program.arguments = read.texts();
    program.environment = read.texts();
    const uint64_t descriptors = read.number();
    size_t next = 0;
    for (uint64_t i = 0; read.ok && i < descriptors && i < kMostStartDescriptors; ++i) {
      const bool given = read.number() != 0;
      if (given && next >= fds.size()) read.ok = false;
      program.descriptors.push_back(given && read.ok ? fds[next++] : -1);
    }
    program.memory_bytes = read.number();
    program.address_space_bytes = read.number();
    program.file_bytes = read.number();
    unreaped_starts.clear();
    const kivo::Result<pid_t> started =
        read.ok && next == fds.size() ? start_confined_here(program) : kivo::make_error("its start could not be read");
    for (const int fd : fds) ::close(fd);
    // Tests only: lost exactly between a worker made and its reply.
    if (started && ends_before_its_reply) ::_exit(0);
    std::string reply;
    put_number(reply, started ? static_cast<uint64_t>(*started) : 0);
    put_text(reply, started ? std::string() : started.error());
    std::vector<std::string> unreaped;
    for (const pid_t pid : unreaped_starts) unreaped.push_back(std::to_string(pid));
    put_texts(reply, unreaped);
    const DecidedLine line = decided_line();
    put_number(reply, line.decided ? 1 : 0);
    put_text(reply, line.said);
    if (!send_start_message(socket, reply, {})) ::_exit(0);
  }
}

// The clock a process's start time in /proc/PID/stat counts.
uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto tick = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * tick + static_cast<uint64_t>(now.tv_nsec) * tick / 1000000000u;
}

// The last workers the starter answered for (with the link's lock held):
// none of them is a worker a lost start left.
std::array<pid_t, 64> answered_pids{};
size_t answered_next = 0;
void remember_answered(pid_t pid) {
  answered_pids[answered_next++ % answered_pids.size()] = pid;
}

// This process's children started at `since` or later that are workers
// being started or running (their name: kivo-starting, the program's, or
// the descriptor's number a copy of the program is run from until it names
// itself), and that the starter never answered for: ended and reaped.
void end_workers_started_since(uint64_t since, const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string().substr(0, 15);
  const auto left = worker_children([&](pid_t child, std::string_view line) {
    if (std::find(answered_pids.begin(), answered_pids.end(), child) != answered_pids.end()) return false;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    const std::string comm(line.substr(open + 1, close - open - 1));
    const bool digits = !comm.empty() && std::all_of(comm.begin(), comm.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (comm != kWorkerStartingName && comm != name && !digits) return false;
    // The 22nd field, the 20th after the name: its start.
    std::istringstream fields(std::string(line.substr(close + 2)));
    std::string field;
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    uint64_t started = 0;
    return static_cast<bool>(fields >> started) && started >= since;
  });
  for (const pid_t child : left) end_worker(child);
}

// With the link's lock held; on the thread that starts workers, whose end
// ends the starter and so the workers it started.
void spawn_starter(StarterLink& link) {
  link.tried = true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  // Its end at 3 in the starter; moved out of the way where it is 3 here.
  if (pair[1] == 3) {
    const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    pair[1] = moved;
  }
  const bool logged = confinement_said_before();
  // This program again, started afresh (a vfork and an exec share no page
  // with KIVO); KIVO's descriptors are close-on-exec, and whatever else it
  // inherits past 3 it closes first thing.
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> words = {kWorkerStarterName, kWorkerStarterArgument, parent, logged ? "logged" : "first"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  pid_t pid = 0;
  const int failed = pair[1] < 0 ? EBADF : ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pair[1] >= 0) ::close(pair[1]);
  if (failed != 0) {
    ::close(pair[0]);
    return;
  }
  link.socket = pair[0];
  link.pid = pid;
}

}  // namespace

bool in_starter_process() { return starter_process; }

void leave_to_kivo_to_reap(pid_t pid) { unreaped_starts.push_back(pid); }

kivo::Result<pid_t> on_starting_thread(const std::function<kivo::Result<pid_t>()>& job) {
  return starting_thread().run(job);
}

std::optional<kivo::Result<pid_t>> start_in_starter_process(const ConfinedProgram& start) {
  StarterLink& link = starter_link();
  std::lock_guard lock(link.mu);
  // Started at the first worker's start, not with the program: its start
  // would compete with the program's.
  if (link.wanted && !link.tried) {
    (void)starting_thread().run([&link]() -> kivo::Result<pid_t> {
      spawn_starter(link);
      return link.pid;
    });
  }
  if (link.socket < 0) return std::nullopt;
  std::string request;
  put_text(request, start.program);
  put_texts(request, start.arguments);
  put_texts(request, start.environment);
  put_number(request, start.descriptors.size());
  std::vector<int> fds;
  for (const int fd : start.descriptors) {
    put_number(request, fd >= 0 ? 1 : 0);
    if (fd >= 0) fds.push_back(fd);
  }
  put_number(request, start.memory_bytes);
  put_number(request, start.address_space_bytes);
  put_number(request, start.file_bytes);
  std::string reply;
  std::vector<int> none;
  const uint64_t asked_at = ticks_since_boot();
  const bool answered = send_start_message(link.socket, request, fds) && receive_start_message(link.socket, reply, none);
  for (const int fd : none) ::close(fd);
  StartReader read{reply};
  const auto pid = static_cast<pid_t>(read.number());
  const std::string failure = read.text();
  const std::vector<std::string> unreaped = read.texts();
  const bool decided = read.number() != 0;
  const std::string said = read.text();
  if (!answered || !read.ok || pid < 0) {
    // It has ended (killed, or past a limit): KIVO starts them itself from now on.
    ::close(link.socket);
    link.socket = -1;
    ::kill(link.pid, SIGKILL);
    while (::waitpid(link.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::cerr << "the picture workers' starter has ended: KIVO starts them itself from now on" << std::endl;
    // It may have made a worker on the descriptors it was handed before it
    // ended: that worker is ended and reaped here, and the start is made
    // again on fresh descriptors by the caller (two workers on one socket
    // would each take the other's requests).
    if (answered) return std::nullopt;
    end_workers_started_since(asked_at, start.program);
    return kivo::Result<pid_t>(kivo::make_error(kStartLostWithTheStarter));
  }
  remember_answered(pid);
  for (const std::string& text : unreaped) {
    const pid_t ended = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    if (ended > 0) reap_worker(ended, Reap::Wait);
  }
  if (decided) take_starters_line(said);
  if (pid == 0) return kivo::make_error(failure);
  kivo::runtime::record_process_group(pid);
  return pid;
}

}  // namespace detail

void use_worker_starter() {
  detail::StarterLink& link = detail::starter_link();
  std::lock_guard lock(link.mu);
  link.wanted = true;
}

int run_worker_starter(int argc, char** argv) {
  // Ends with the thread of KIVO's that started it, and only serves that KIVO.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 4 || std::to_string(::getppid()) != argv[2]) return 0;
  ::prctl(PR_SET_NAME, kWorkerStarterName, 0, 0, 0);
  if (::syscall(SYS_close_range, 4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (std::string_view(argv[3]) == "logged") confinement_logged_before_relaunch();
  detail::starter_process = true;
  detail::serve_starts(3);
}

pid_t worker_starter_pid() {
  detail::StarterLink& link = detail::starter_link();
  std::lock_guard lock(link.mu);
  return link.socket >= 0 ? link.pid : 0;
}

}  // namespace kivo_lib::pictures
