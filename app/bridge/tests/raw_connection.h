// A plain TCP connection to the bridge (127.0.0.1 unless another loopback
// address is given) for the bridge tests that send what no
// HTTP client would: endless bodies and heads, half-sent requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo_lib::bridge::testing {

class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& host = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an address: " + host);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("could not connect to the bridge");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the peer refuses more.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything the peer sends until it closes (a bound against a hang only).
  std::string read_to_end() {
    std::string out;
    char buf[16384];
    while (wait_readable(kHangBoundMs)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // One answer's head (up to its blank line), or what came before the peer closed.
  std::string read_head() {
    std::string out;
    char byte = 0;
    while (out.find("\r\n\r\n") == std::string::npos && wait_readable(kHangBoundMs)) {
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      out.push_back(byte);
    }
    return out;
  }

  // One whole answer on a connection kept open: its head, then as many
  // bytes as its Content-Length names.
  std::string read_answer() {
    std::string out = read_head();
    std::string lower = out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos) return out;
    size_t left = std::stoul(out.substr(field + 17));
    char buf[16384];
    while (left > 0 && wait_readable(kHangBoundMs)) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, left), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    return out;
  }

  // Exactly `n` bytes; false when the peer closed first (or the hang bound passed).
  bool read_exact(char* out, size_t n) {
    while (n > 0 && wait_readable(kHangBoundMs)) {
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return n == 0;
  }

  // Ends the sending half only (shutdown(SHUT_WR)): the answer is still read.
  void shut_sending() { ::shutdown(fd_, SHUT_WR); }

  // Whether the peer has closed or sent anything, without waiting.
  bool peer_spoke() const { return wait_readable(0); }

  struct Flood {
    uint64_t sent = 0;     // bytes the peer took before it stopped
    std::string answer;    // what it sent back meanwhile
    bool peer_closed = false;
  };
  // Sends next() over and over, up to `limit` bytes, while reading the
  // answer, until the peer has closed both ways or the limit is reached.
  Flood flood(const std::function<std::string_view()>& next, uint64_t limit) {
    Flood flood;
    bool reading = true;
    bool writing = true;
    std::string_view pending;
    char buf[16384];
    while ((reading || writing) && flood.sent < limit) {
      pollfd p{fd_, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, kHangBoundMs) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          flood.answer.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          reading = false;
        }
      }
      if (writing && (p.revents & (POLLOUT | POLLERR))) {
        if (pending.empty()) pending = next();
        const ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          pending.remove_prefix(static_cast<size_t>(n));
          flood.sent += static_cast<uint64_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
          writing = false;
        }
      }
    }
    flood.peer_closed = !reading && !writing;
    return flood;
  }

 private:
  static constexpr int kHangBoundMs = 60000;
  bool wait_readable(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  int fd_;
};

}  // namespace kivo_lib::bridge::testing
