#include "app/lib/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string_view>

#include "app/bridge/handover_variable.h"
#include "app/lib/command_line_actions.h"
#include "app/lib/diagnostic_text.h"

namespace kivo_lib {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The lock file's text while its holder quits or relaunches (empty otherwise).
// A mark replaces another by being written over it and then cut to its
// length, so a reader finds the old mark or the new one at the start.
constexpr std::string_view kQuittingMark = "quitting\n";
constexpr std::string_view kRelaunchingMark = "relaunching\n";

enum class Mark { None, Quitting, Relaunching };

Mark read_mark(int lock_fd) {
  char text[16];
  const ssize_t n = ::pread(lock_fd, text, sizeof text, 0);
  if (n <= 0) return Mark::None;
  const std::string_view read(text, static_cast<size_t>(n));
  if (read.starts_with(kQuittingMark)) return Mark::Quitting;
  if (read.starts_with(kRelaunchingMark)) return Mark::Relaunching;
  return Mark::None;
}

void write_mark(int lock_fd, std::string_view mark) {
  (void)!::pwrite(lock_fd, mark.data(), mark.size(), 0);
  (void)!::ftruncate(lock_fd, static_cast<off_t>(mark.size()));
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& before_quitting_mark() {
  static std::function<void()> hook;
  return hook;
}

// KIVO_INSTANCE_GUARD, read at most once per process (at start) and removed:
// a guard taken later in the process, or a program it starts, never sees a
// hand-over this image prepares.
class GuardVariable {
 public:
  void claim() {
    std::lock_guard lock(mu_);
    if (claimed_) return;
    claimed_ = true;
    if (const char* named = std::getenv(kInstanceGuardVariable)) {
      value_ = named;
      ::unsetenv(kInstanceGuardVariable);
    }
  }
  std::string take() {
    claim();
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::string());
  }

 private:
  std::mutex mu_;
  bool claimed_ = false;
  std::string value_;
};

GuardVariable& guard_variable() {
  static GuardVariable variable;
  return variable;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly `size` bytes before the deadline.
bool read_exactly(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// How long a launch waits for its answer: kInstanceAnswerWait, counted again
// from each sight of a "relaunching" mark, but no longer than kRelaunchWait
// after the mark was first seen.
class Patience {
 public:
  explicit Patience(int lock_fd, Clock::duration answer_wait = kInstanceAnswerWait)
      : lock_fd_(lock_fd), started_(Clock::now()), answer_wait_(answer_wait) {}
  // Reads the mark; true while it says "relaunching".
  bool look() {
    if (read_mark(lock_fd_) != Mark::Relaunching) return false;
    const auto now = Clock::now();
    if (!first_relaunch_) first_relaunch_ = now;
    last_relaunch_ = now;
    return true;
  }
  Clock::time_point deadline() const {
    if (!first_relaunch_) return started_ + answer_wait_;
    return std::min(last_relaunch_ + kInstanceAnswerWait, *first_relaunch_ + kRelaunchWait);
  }
  bool over() { return Clock::now() >= deadline(); }
  // The mark has stayed for all of kRelaunchWait.
  bool relaunch_too_long() const {
    return first_relaunch_ && Clock::now() >= *first_relaunch_ + kRelaunchWait;
  }

 private:
  int lock_fd_;
  Clock::time_point started_;
  Clock::duration answer_wait_;
  std::optional<Clock::time_point> first_relaunch_;
  Clock::time_point last_relaunch_;
};

enum class Delivery { Answered, Unreachable, Dropped, NoAnswer };

// One attempt to hand `framed` to the copy listening at `address`. Answered:
// the copy offered to take the launch before the patience ran out, and the
// launch confirmed (from then on it is the copy's). Dropped: the copy closed
// the connection unanswered (it quits, or began a relaunch before it took
// the launch, which then was not handled). Otherwise the connection closes
// unconfirmed, so a copy that reads the launch later does not act on it.
Delivery deliver_once(const sockaddr_un& address, const std::string& framed, Patience& patience,
                      std::string& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("the running copy cannot be reached: ") + std::strerror(errno);
    return Delivery::Unreachable;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("the running copy cannot be reached: ") + std::strerror(errno);
    ::close(fd);
    return Delivery::Unreachable;
  }
  Delivery outcome = Delivery::NoAnswer;
  if (write_all(fd, framed)) {
    char answer[3] = {0};
    size_t got = 0;
    while (got < sizeof answer) {
      // A relaunching copy answers once its next image serves: the wait is
      // checked against the mark now and then.
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, std::min(remaining_ms(patience.deadline()), 100));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) {
        patience.look();
        if (patience.over()) break;
        continue;
      }
      const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outcome = Delivery::Dropped;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got == sizeof answer && std::string_view(answer, sizeof answer) == "ok\n") {
      // Confirmed: the copy acts on it, then closes (waited for a while, so
      // whatever it prints for the launch comes first). A copy of a version
      // before the confirmation acted before its "ok" and closes without
      // reading this: handed over all the same, and never asked again.
      (void)write_all(fd, "go\n");
      outcome = Delivery::Answered;
      char rest[1];
      (void)read_exactly(fd, rest, 1, Clock::now() + kInstanceAnswerWait);
    }
  } else {
    outcome = Delivery::Dropped;
  }
  ::close(fd);
  if (outcome != Delivery::Answered) error = "the running copy did not answer";
  return outcome;
}

// What the image before handed over, taken only when it is the lock we hold
// on `lock_fd`'s file and, for the socket, our kind of listener at
// `socket_path`; marked close-on-exec again.
struct InheritedGuard {
  int lock_fd = -1;
  int listen_fd = -1;
  std::vector<SecondLaunch> held;
};

// The memfd of launches kept for the next image: sealed, so nothing else
// under its number is taken.
constexpr unsigned kHeldSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr size_t kMostHeldBytes = kMostHeldLaunches * (4 + kMaxInstanceMessage);

kivo::Result<int> held_launches_memfd(const std::vector<SecondLaunch>& launches) {
  const std::string bytes = held_launches_text(launches);
  const int fd = ::memfd_create("kivo-held-launches", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return kivo::make_error(std::string("the launches kept for the relaunch: ") + std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int why = n < 0 ? errno : EIO;
      ::close(fd);
      return kivo::make_error(std::string("the launches kept for the relaunch: ") + std::strerror(why));
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, kHeldSeals | F_SEAL_SEAL) != 0) {
    const int why = errno;
    ::close(fd);
    return kivo::make_error(std::string("the launches kept for the relaunch: ") + std::strerror(why));
  }
  return fd;
}

// The launches in the memfd named `text`, which is closed once read; none
// when it is not such a memfd (then it is left as it is).
std::vector<SecondLaunch> take_held_launches(std::string_view text) {
  const auto fd = bridge::handed_descriptor(text);
  if (!fd) return {};
  struct stat st {};
  const int seals = ::fcntl(*fd, F_GET_SEALS);
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 ||
      (static_cast<unsigned>(seals) & kHeldSeals) != kHeldSeals) {
    return {};
  }
  std::optional<std::vector<SecondLaunch>> held;
  if (st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= kMostHeldBytes) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(*fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) held = read_held_launches(bytes);
  }
  ::close(*fd);
  return held.value_or(std::vector<SecondLaunch>());
}

bool same_regular_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool listens_at(int fd, const fs::path& socket_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return false;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value != 1) return false;
  sockaddr_un where{};
  socklen_t length = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0 || where.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path)) {
    return false;
  }
  const size_t path_length = ::strnlen(where.sun_path, length - offsetof(sockaddr_un, sun_path));
  return std::string_view(where.sun_path, path_length) == socket_path.string();
}

std::optional<InheritedGuard> take_inherited_guard(int own_lock_fd, const fs::path& socket_path) {
  const std::string value = guard_variable().take();
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto lock_fd = bridge::handed_descriptor(std::string_view(value).substr(0, colon));
  // Anything else under those numbers is left as it is: it is not ours to close.
  if (!lock_fd || !same_regular_file(*lock_fd, own_lock_fd)) return std::nullopt;
  // Held by this very open file (the lock went through the exec with it):
  // taking it again succeeds. Held by any other, it fails.
  int locked;
  while ((locked = ::flock(*lock_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) return std::nullopt;
  set_close_on_exec(*lock_fd);
  InheritedGuard inherited{*lock_fd, -1, {}};
  // "<socket>" or "<socket>:<held launches>".
  std::string_view listener = std::string_view(value).substr(colon + 1);
  const size_t second_colon = listener.find(':');
  const std::string_view held = second_colon == std::string_view::npos ? "" : listener.substr(second_colon + 1);
  listener = listener.substr(0, second_colon);
  if (const auto listen_fd = bridge::handed_descriptor(listener);
      listen_fd && *listen_fd != *lock_fd && listens_at(*listen_fd, socket_path)) {
    set_close_on_exec(*listen_fd);
    inherited.listen_fd = *listen_fd;
    inherited.held = take_held_launches(held);
  }
  return inherited;
}

}  // namespace

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceGuard> make() { return std::unique_ptr<InstanceGuard>(new InstanceGuard()); }
  static int& lock_fd(InstanceGuard& g) { return g.lock_fd_; }
  static int& listen_fd(InstanceGuard& g) { return g.listen_fd_; }
  static fs::path& socket_path(InstanceGuard& g) { return g.socket_path_; }
  static bool& inherited_mark(InstanceGuard& g) { return g.inherited_mark_; }
  static std::vector<SecondLaunch>& held(InstanceGuard& g) { return g.held_; }
};

void claim_instance_guard_variable() { guard_variable().claim(); }

namespace guard_testing {
void set_before_quitting_mark(std::function<void()> hook) {
  std::lock_guard lock(hook_mu());
  before_quitting_mark() = std::move(hook);
}
}  // namespace guard_testing

bool starts_with_window(const Args& args) { return !args.headless && !has_one_shot_action(args); }

std::string second_launch_line(const SecondLaunch& launch) {
  return "a new app instance was opened with " + quoted_list(launch.arguments) +
         " and the deep link event was already triggered";
}

InstanceGuard::~InstanceGuard() {
  paused_ = true;
  if (thread_.joinable()) {
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (held_fd_ >= 0) ::close(held_fd_);
}

void InstanceGuard::drop_inherited_mark() {
  if (!inherited_mark_) return;
  inherited_mark_ = false;
  (void)!::ftruncate(lock_fd_, 0);
}

void InstanceGuard::forget_inherited_mark() {
  std::lock_guard control(control_mu_);
  std::lock_guard lock(answer_mu_);
  drop_inherited_mark();
  held_.clear();
}

void InstanceGuard::handle_held_launches() {
  if (!quitting_ && handle_) {
    for (const SecondLaunch& launch : held_) handle_(launch);
  }
  held_.clear();
}

void InstanceGuard::start_answering() {
  if (listen_fd_ < 0 || !handle_ || thread_.joinable()) return;
  if (wake_fd_[0] < 0 && ::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { accept_loop(); });
}

void InstanceGuard::serve(std::function<void(const SecondLaunch&)> handle) {
  std::lock_guard control(control_mu_);
  if (!handle_) handle_ = std::move(handle);
  {
    // The image before kept these for this one: they came before any in the
    // socket's queue.
    std::lock_guard lock(answer_mu_);
    handle_held_launches();
  }
  if (!paused_ && !quitting_) start_answering();
  // Answering first, then the mark goes: a launch finds one or the other.
  std::lock_guard lock(answer_mu_);
  drop_inherited_mark();
}

void InstanceGuard::stop_taking_launches() {
  std::lock_guard control(control_mu_);
  {
    // The mark before the flag, both under the answer's lock: a launch gets
    // "ok" before this, or finds the mark when it is dropped unanswered.
    std::lock_guard lock(answer_mu_);
    if (quitting_) return;
    {
      std::lock_guard hook(hook_mu());
      if (before_quitting_mark()) before_quitting_mark()();
    }
    if (lock_fd_ >= 0) write_mark(lock_fd_, kQuittingMark);
    inherited_mark_ = false;
    relaunch_mark_ = false;
    quitting_ = true;
    // Kept for a relaunch that no longer comes.
    held_.clear();
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (thread_.joinable()) {
    // The listener's thread closes it, which drops connections not yet taken.
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  } else if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void InstanceGuard::hold_launches_for_relaunch() {
  std::lock_guard control(control_mu_);
  std::lock_guard lock(answer_mu_);
  if (!quitting_) holding_ = true;
}

kivo::Status InstanceGuard::pause_for_relaunch() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(answer_mu_);
    if (quitting_) return kivo::make_error("KIVO is quitting");
    if (lock_fd_ >= 0) write_mark(lock_fd_, kRelaunchingMark);
    inherited_mark_ = false;
    relaunch_mark_ = true;
    paused_ = true;
  }
  // The launch being answered gets its answer; the next ones wait in the
  // socket's queue for the next image.
  if (thread_.joinable()) {
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    thread_.join();
  }
  return kivo::Status::success();
}

kivo::Result<std::vector<int>> InstanceGuard::hand_over_on_exec() {
  std::lock_guard control(control_mu_);
  if (!paused_ || quitting_ || lock_fd_ < 0) return kivo::make_error("the instance lock is not ready to be handed over");
  std::string value = std::to_string(lock_fd_) + ":" + std::to_string(listen_fd_);
  std::vector<int> kept{lock_fd_};
  if (listen_fd_ >= 0) kept.push_back(listen_fd_);
  {
    // Paused: no launch is taken any more.
    std::lock_guard lock(answer_mu_);
    if (!held_.empty() && listen_fd_ >= 0 && held_fd_ < 0) {
      auto held = held_launches_memfd(held_);
      if (!held) return kivo::make_error(held.error());
      held_fd_ = *held;
    }
  }
  if (held_fd_ >= 0) {
    value += ':';
    value += std::to_string(held_fd_);
    kept.push_back(held_fd_);
  }
  if (::setenv(kInstanceGuardVariable, value.c_str(), 1) != 0) {
    return kivo::make_error(std::string("the instance lock could not be handed over: ") + std::strerror(errno));
  }
  return kept;
}

void InstanceGuard::resume_after_relaunch() {
  std::lock_guard control(control_mu_);
  ::unsetenv(kInstanceGuardVariable);
  for (const int fd : {lock_fd_, listen_fd_}) {
    if (fd >= 0) set_close_on_exec(fd);
  }
  if (held_fd_ >= 0) {
    ::close(held_fd_);
    held_fd_ = -1;
  }
  {
    std::lock_guard lock(answer_mu_);
    // What was kept for the next image is this copy's to answer, before the
    // launches that waited in the socket's queue.
    holding_ = false;
    handle_held_launches();
    if (!paused_ || quitting_) return;
    paused_ = false;
  }
  start_answering();
  std::lock_guard lock(answer_mu_);
  if (relaunch_mark_ && !quitting_) {
    relaunch_mark_ = false;
    (void)!::ftruncate(lock_fd_, 0);
  }
}

void InstanceGuard::accept_loop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) {
      char drained[16];
      while (::read(wake_fd_[0], drained, sizeof drained) > 0) {
      }
    }
    if (quitting_) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    // Paused for a relaunch, or ending: the socket stays open.
    if (paused_) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void InstanceGuard::answer(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != expected_uid_.load()) {
    return;  // another user's process gets no word
  }
  const auto deadline = Clock::now() + kInstanceAnswerWait;
  unsigned char size_bytes[4];
  if (!read_exactly(connection, reinterpret_cast<char*>(size_bytes), 4, deadline)) return;
  const uint32_t size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) |
                        (static_cast<uint32_t>(size_bytes[3]) << 24);
  if (size > kMaxInstanceMessage) return;
  std::string body(size, '\0');
  if (!read_exactly(connection, body.data(), size, deadline)) return;
  const auto launch = read_second_launch(body);
  if (!launch) return;
  std::lock_guard lock(answer_mu_);
  // Quitting, or paused for a relaunch just now: no answer, and the launch
  // finds the mark, written before the flag, and waits (it was not handled,
  // so asking again hands it over once).
  if (quitting_ || paused_) return;
  // As many as may be kept for the next image: one more ends unanswered.
  if (holding_ && held_.size() >= kMostHeldLaunches) return;
  // Offered, and taken only once the launch confirms: one that gave up
  // waiting (it said it ends, and closed its end) is never acted on, however
  // long it sat in the queue.
  char confirmed[3];
  if (!write_all(connection, "ok\n") ||
      !read_exactly(connection, confirmed, sizeof confirmed, Clock::now() + kInstanceAnswerWait) ||
      std::string_view(confirmed, sizeof confirmed) != "go\n") {
    return;
  }
  // A relaunch is under way: the next image answers it (what this one would
  // hand out, an address say, is not known there).
  if (holding_) {
    held_.push_back(*launch);
  } else if (handle_) {
    handle_(*launch);
  }
}

kivo::Status hand_over(const fs::path& socket_path, const SecondLaunch& launch, std::chrono::milliseconds wait) {
  const auto address = socket_address(socket_path);
  if (!address) return kivo::make_error("the socket path is too long: " + socket_path.string());
  if (second_launch_text(launch).size() > kMaxInstanceMessage) {
    return kivo::make_error("the arguments are too long to hand over");
  }
  const std::string framed = framed_second_launch(launch);
  Patience patience(-1, wait);
  std::string error;
  while (true) {
    switch (deliver_once(*address, framed, patience, error)) {
      case Delivery::Answered:
        return {};
      case Delivery::NoAnswer:
      case Delivery::Dropped:
        return kivo::make_error(error);
      case Delivery::Unreachable:
        // The first copy may hold the lock but not listen yet.
        if (patience.over()) return kivo::make_error(error);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

GuardOutcome take_instance_guard(const fs::path& config_folder, bool listen, const SecondLaunch& launch) {
  GuardOutcome outcome;
  auto guard = InstanceGuardAccess::make();
  guard->set_expected_uid(::getuid());
  const fs::path lock_path = config_folder / kLockName;
  const fs::path socket_path = config_folder / kSocketName;
  int& lock_fd = InstanceGuardAccess::lock_fd(*guard);
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    outcome.kind = GuardOutcome::Kind::AlreadyRunning;
    outcome.message = "Cannot open " + lock_path.string() + ": " + std::strerror(errno);
    return outcome;
  }
  int& listen_fd = InstanceGuardAccess::listen_fd(*guard);
  // Relaunched: the lock (and the socket) came through the exec; launches
  // made meanwhile wait in the socket's queue, and the mark stays until this
  // copy answers them.
  if (auto inherited = take_inherited_guard(lock_fd, socket_path)) {
    ::close(lock_fd);
    lock_fd = inherited->lock_fd;
    InstanceGuardAccess::inherited_mark(*guard) = read_mark(lock_fd) != Mark::None;
    if (inherited->listen_fd >= 0) {
      if (listen) {
        listen_fd = inherited->listen_fd;
        InstanceGuardAccess::socket_path(*guard) = socket_path;
        InstanceGuardAccess::held(*guard) = std::move(inherited->held);
        outcome.guard = std::move(guard);
        return outcome;
      }
      ::close(inherited->listen_fd);
    }
  } else {
    // Held by another copy: hand the launch over to it, or wait for it to end
    // when it is quitting, or to serve again when it is relaunching.
    const auto refuse = [&outcome](const std::string& why) {
      outcome.kind = GuardOutcome::Kind::AlreadyRunning;
      outcome.message =
          "KIVO is already running for this app folder (its instance lock is in use by another process)" +
          (why.empty() ? std::string() : " and " + why);
      return std::move(outcome);
    };
    const auto address = socket_address(socket_path);
    const std::string framed = framed_second_launch(launch);
    const auto started = Clock::now();
    Patience patience(lock_fd);
    bool said_waiting = false;
    const std::string relaunch_too_long =
        "it is relaunching and did not serve again within " + std::to_string(kRelaunchWait.count()) + " s";
    while (true) {
      int locked;
      while ((locked = ::flock(lock_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (locked == 0) break;
      if (read_mark(lock_fd) == Mark::Quitting) {
        if (Clock::now() >= started + kQuittingWait) {
          outcome.kind = GuardOutcome::Kind::AlreadyRunning;
          outcome.message =
              "KIVO is still quitting for this app folder: the copy that holds its instance lock did not end within " +
              std::to_string(kQuittingWait.count()) + " s";
          return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!listen) return refuse("");
      if (!address) return refuse("the socket path is too long: " + socket_path.string());
      if (second_launch_text(launch).size() > kMaxInstanceMessage) {
        return refuse("the arguments are too long to hand over");
      }
      if (patience.look() && !said_waiting) {
        said_waiting = true;
        std::fprintf(stdout, "KIVO is relaunching: this launch waits until it serves again\n");
        std::fflush(stdout);
      }
      std::string error;
      switch (deliver_once(*address, framed, patience, error)) {
        case Delivery::Answered:
          outcome.kind = GuardOutcome::Kind::HandedOver;
          return outcome;
        case Delivery::NoAnswer:
          return refuse(patience.relaunch_too_long() ? relaunch_too_long : error);
        case Delivery::Dropped:
        case Delivery::Unreachable:
          // Dropped unanswered by a copy that quits or relaunches: the mark
          // says which, and the launch was not handled. Unreachable: the
          // first copy may hold the lock but not listen yet.
          patience.look();
          if (patience.over()) return refuse(patience.relaunch_too_long() ? relaunch_too_long : error);
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ours now: a mark left by the copy before us goes.
    (void)!::ftruncate(lock_fd, 0);
  }
  if (listen) {
    // We hold the lock: a socket file left there belongs to a copy that ended.
    ::unlink(socket_path.c_str());
    const auto address = socket_address(socket_path);
    if (address) listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t previous = ::umask(0177);
    const bool listening = listen_fd >= 0 &&
                           ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                           ::listen(listen_fd, 16) == 0;
    ::umask(previous);
    if (!listening) {
      std::fprintf(stdout, "single instance: cannot listen on %s: %s\n", socket_path.c_str(),
                   address ? std::strerror(errno) : "path too long");
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
    } else {
      InstanceGuardAccess::socket_path(*guard) = socket_path;
    }
  }
  outcome.guard = std::move(guard);
  return outcome;
}

}  // namespace kivo_lib
