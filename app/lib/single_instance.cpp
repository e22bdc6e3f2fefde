#include "app/lib/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/lib/command_line_actions.h"
#include "app/lib/diagnostic_text.h"

namespace kivo_lib {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The lock file's text while its holder quits (empty otherwise).
constexpr std::string_view kQuittingMark = "quitting\n";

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

bool marked_quitting(int lock_fd) {
  char text[16];
  const ssize_t n = ::pread(lock_fd, text, sizeof text, 0);
  return n > 0 && std::string_view(text, static_cast<size_t>(n)) == kQuittingMark;
}

enum class Delivery { Answered, Unreachable, NoAnswer };

// One attempt to hand `framed` to the copy listening at `address`.
Delivery deliver_once(const sockaddr_un& address, const std::string& framed, Clock::time_point deadline,
                      std::string& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return Delivery::Unreachable;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return Delivery::Unreachable;
  }
  char answer[3] = {0};
  const bool ok =
      write_all(fd, framed) && read_exactly(fd, answer, 3, deadline) && std::string_view(answer, 3) == "ok\n";
  ::close(fd);
  if (ok) return Delivery::Answered;
  error = "the running copy did not answer";
  return Delivery::NoAnswer;
}

std::string framed_launch(const SecondLaunch& launch) {
  const std::string body = second_launch_text(launch);
  std::string framed;
  for (int i = 0; i < 4; ++i) framed += static_cast<char>((body.size() >> (8 * i)) & 0xff);
  return framed + body;
}

}  // namespace

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceGuard> make() { return std::unique_ptr<InstanceGuard>(new InstanceGuard()); }
  static int& lock_fd(InstanceGuard& g) { return g.lock_fd_; }
  static int& listen_fd(InstanceGuard& g) { return g.listen_fd_; }
  static fs::path& socket_path(InstanceGuard& g) { return g.socket_path_; }
};

bool starts_with_window(const Args& args) { return !args.headless && !has_one_shot_action(args); }

std::string second_launch_line(const SecondLaunch& launch) {
  return "a new app instance was opened with " + quoted_list(launch.arguments) +
         " and the deep link event was already triggered";
}

InstanceGuard::~InstanceGuard() {
  if (thread_.joinable()) {
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceGuard::serve(std::function<void(const SecondLaunch&)> handle) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  handle_ = std::move(handle);
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { accept_loop(); });
}

void InstanceGuard::stop_taking_launches() {
  if (quitting_.exchange(true)) return;
  // The mark first: a launch that finds no socket, or gets no answer, from
  // here on sees why and waits.
  if (lock_fd_ >= 0) {
    (void)!::ftruncate(lock_fd_, 0);
    (void)!::pwrite(lock_fd_, kQuittingMark.data(), kQuittingMark.size(), 0);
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

void InstanceGuard::accept_loop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (quitting_.load()) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    if (p[1].revents) return;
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
  // Quitting: no answer, and the launch waits for this copy to end.
  if (quitting_.load()) return;
  if (handle_) handle_(*launch);
  // Began quitting meanwhile: the launch still starts a copy of its own.
  if (quitting_.load()) return;
  write_all(connection, "ok\n");
}

kivo::Status hand_over(const fs::path& socket_path, const SecondLaunch& launch, std::chrono::milliseconds wait) {
  const auto address = socket_address(socket_path);
  if (!address) return kivo::make_error("the socket path is too long: " + socket_path.string());
  if (second_launch_text(launch).size() > kMaxInstanceMessage) {
    return kivo::make_error("the arguments are too long to hand over");
  }
  const std::string framed = framed_launch(launch);
  const auto deadline = Clock::now() + wait;
  std::string error;
  while (true) {
    switch (deliver_once(*address, framed, deadline, error)) {
      case Delivery::Answered:
        return {};
      case Delivery::NoAnswer:
        return kivo::make_error(error);
      case Delivery::Unreachable:
        break;
    }
    // The first copy may hold the lock but not listen yet.
    if (remaining_ms(deadline) == 0) return kivo::make_error("the running copy cannot be reached: " + error);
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
  // Held by another copy: hand the launch over to it, or wait for it to end
  // when it is quitting.
  const auto refuse = [&outcome](const std::string& why) {
    outcome.kind = GuardOutcome::Kind::AlreadyRunning;
    outcome.message = "KIVO is already running for this app folder (its instance lock is in use by another process)" +
                      (why.empty() ? std::string() : " and " + why);
    return std::move(outcome);
  };
  const auto address = socket_address(socket_path);
  const std::string framed = framed_launch(launch);
  const auto started = Clock::now();
  while (true) {
    int locked;
    while ((locked = ::flock(lock_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) break;
    if (!marked_quitting(lock_fd)) {
      if (!listen) return refuse("");
      if (!address) return refuse("the socket path is too long: " + socket_path.string());
      if (second_launch_text(launch).size() > kMaxInstanceMessage) {
        return refuse("the arguments are too long to hand over");
      }
      std::string error;
      switch (deliver_once(*address, framed, started + kInstanceAnswerWait, error)) {
        case Delivery::Answered:
          outcome.kind = GuardOutcome::Kind::HandedOver;
          return outcome;
        case Delivery::NoAnswer:
          // Only a copy that began quitting meanwhile is waited for; any
          // other that took the launch is not asked twice.
          if (!marked_quitting(lock_fd)) return refuse(error);
          break;
        case Delivery::Unreachable:
          // The first copy may hold the lock but not listen yet.
          if (Clock::now() >= started + kInstanceAnswerWait) {
            return refuse("the running copy cannot be reached: " + error);
          }
          break;
      }
    } else if (Clock::now() >= started + kQuittingWait) {
      outcome.kind = GuardOutcome::Kind::AlreadyRunning;
      outcome.message = "KIVO is still quitting for this app folder: the copy that holds its instance lock did not "
                        "end within " + std::to_string(kQuittingWait.count()) + " s";
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ours now: a mark left by the copy before us goes.
  (void)!::ftruncate(lock_fd, 0);
  if (listen) {
    // We hold the lock: a socket file left there belongs to a copy that ended.
    ::unlink(socket_path.c_str());
    const auto address = socket_address(socket_path);
    int& listen_fd = InstanceGuardAccess::listen_fd(*guard);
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
