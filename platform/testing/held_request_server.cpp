#include "platform/testing/held_request_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace kivo::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;

// Waits until `fd` is readable or the server stops; false for the latter.
bool readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The value of Content-Length in `head`, 0 when absent or unreadable.
size_t content_length(const std::string& head) {
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t colon = head.find(':', at + 2);
    if (colon == std::string::npos) break;
    std::string name = head.substr(at + 2, colon - at - 2);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    try {
      return std::min<size_t>(std::stoul(head.substr(colon + 1)), kMaxBody);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

HeldRequestServer::HeldRequestServer(std::string body, std::string content_type)
    : answer_("HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the held request server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HeldRequestServer::~HeldRequestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  const char stop = 1;
  while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool HeldRequestServer::wait_for_requests(size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return lines_.size() >= count; });
}

void HeldRequestServer::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

void HeldRequestServer::hold() {
  std::lock_guard lock(mu_);
  released_ = false;
}

std::vector<std::string> HeldRequestServer::request_lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void HeldRequestServer::accept_loop() {
  while (readable(listener_, wake_[0])) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Only this thread adds to the list; the destructor joins after it ends.
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void HeldRequestServer::serve(int connection) {
  std::string pending;
  for (;;) {
    const std::string head = read_request(connection, pending);
    if (head.empty()) return;
    std::unique_lock lock(mu_);
    lines_.push_back(head.substr(0, head.find("\r\n")));
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    if (!send_all(connection, answer_)) return;
  }
}

std::string HeldRequestServer::read_request(int connection, std::string& pending) {
  size_t end = std::string::npos;
  char buffer[4096];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead || !readable(connection, wake_[0])) return "";
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending.append(buffer, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  const size_t body = content_length(head);
  while (pending.size() < body) {
    if (!readable(connection, wake_[0])) return "";
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending.append(buffer, static_cast<size_t>(n));
  }
  pending.erase(0, body);
  return head;
}

}  // namespace kivo::testing
