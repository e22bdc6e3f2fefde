#include "app/bridge/asset_key_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/bridge/handover_variable.h"

namespace kivo_lib::bridge {
namespace {

constexpr size_t kKeyDigits = 64;

bool is_key(std::string_view text) {
  return text.size() == kKeyDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

kivo::Result<int> hand_over_asset_key(const std::string& key) {
  if (!is_key(key)) return kivo::Error{"the asset key is malformed"};
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return kivo::Error{std::string("the asset key: ") + std::strerror(errno)};
  // 64 bytes fit in any pipe's buffer: the write end closes at once.
  const bool written = ::write(ends[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
  const int write_error = errno;
  ::close(ends[1]);
  const std::string value = std::to_string(ends[0]);
  if (!written || ::fcntl(ends[0], F_SETFD, 0) != 0 || ::setenv(kAssetKeyVariable, value.c_str(), 1) != 0) {
    const int why = written ? errno : write_error;
    ::close(ends[0]);
    ::unsetenv(kAssetKeyVariable);
    return kivo::Error{std::string("the asset key: ") + std::strerror(why)};
  }
  return ends[0];
}

void keep_asset_key(int fd) {
  ::unsetenv(kAssetKeyVariable);
  if (fd >= 0) ::close(fd);
}

namespace {

HandoverVariable& asset_key_variable() {
  static HandoverVariable variable(kAssetKeyVariable);
  return variable;
}

}  // namespace

void claim_asset_key_variable() { asset_key_variable().claim(); }

std::optional<std::string> take_inherited_asset_key(bool take) {
  const std::string value = asset_key_variable().take();
  if (!take) return std::nullopt;
  const auto fd = handed_descriptor(value);
  if (!fd) return std::nullopt;
  // Only a pipe can be ours; anything else under that number is left as it is.
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  std::string read_back;
  char buffer[kKeyDigits + 1];
  while (read_back.size() <= kKeyDigits) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      read_back.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the end of the pipe, or nothing more without waiting
  }
  ::close(*fd);
  if (!is_key(read_back)) return std::nullopt;
  return read_back;
}

}  // namespace kivo_lib::bridge
