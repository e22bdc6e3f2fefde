#include "app/bridge/listener_handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "app/bridge/handover_variable.h"

namespace kivo_lib::bridge {
namespace {

bool set_close_on_exec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0;
}

std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A listening stream socket bound to `port` on an address of 127/8; its
// address, written out.
std::optional<std::string> our_kind_of_listener(int fd, int port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return std::nullopt;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value != 1) return std::nullopt;
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0 || length != sizeof where) {
    return std::nullopt;
  }
  if (where.sin_family != AF_INET || (ntohl(where.sin_addr.s_addr) >> 24) != 127 || ntohs(where.sin_port) != port) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &where.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

kivo::Status hand_over_listener(int fd, int port) {
  if (!our_kind_of_listener(fd, port)) return kivo::Error{"the bridge's socket is not a listener on its port"};
  if (!set_close_on_exec(fd, false)) return kivo::Error{std::string("the bridge's socket: ") + std::strerror(errno)};
  const std::string value = std::to_string(fd) + ":" + std::to_string(port);
  if (::setenv(kListenerVariable, value.c_str(), 1) != 0) {
    set_close_on_exec(fd, true);
    return kivo::Error{std::string("the bridge's socket: ") + std::strerror(errno)};
  }
  return kivo::Status::success();
}

void keep_listener(int fd) {
  ::unsetenv(kListenerVariable);
  set_close_on_exec(fd, true);
}

namespace {

HandoverVariable& listener_variable() {
  static HandoverVariable variable(kListenerVariable);
  return variable;
}

}  // namespace

void claim_listener_variable() { listener_variable().claim(); }

std::optional<InheritedListener> take_inherited_listener() {
  const std::string value = listener_variable().take();
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto fd = handed_descriptor(std::string_view(value).substr(0, colon));
  const auto port = whole_number(std::string_view(value).substr(colon + 1));
  if (!fd || !port || *port <= 0 || *port >= 65536) return std::nullopt;
  // Anything else under that number is left as it is: it is not ours to close.
  auto host = our_kind_of_listener(*fd, *port);
  if (!host || !set_close_on_exec(*fd, true)) return std::nullopt;
  return InheritedListener{*fd, *port, std::move(*host)};
}

}  // namespace kivo_lib::bridge
