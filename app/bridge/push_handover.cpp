#include "app/bridge/push_handover.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/bridge/handover_variable.h"

namespace kivo_lib::bridge {
namespace {

constexpr std::string_view kMagic = "KIVOPSH1";
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads numbers and bytes off the front of `rest`; false once it is short.
struct Reader {
  std::string_view rest;

  bool u64(uint64_t& value) {
    if (rest.size() < 8) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(8);
    return true;
  }
  bool u32(uint32_t& value) {
    if (rest.size() < 4) return false;
    value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return true;
  }
  bool bytes(size_t n, std::string_view& value) {
    if (rest.size() < n) return false;
    value = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

}  // namespace

std::string encode_handed_channels(const HandedChannels& handed) {
  std::string out(kMagic);
  for (const ChannelLoss& loss : handed.lost) {
    out.push_back('L');
    put_u64(out, loss.channel);
    put_u64(out, loss.before);
  }
  for (const HandedEntry& entry : handed.entries) {
    out.push_back(entry.end ? 'E' : 'M');
    put_u64(out, entry.channel);
    put_u64(out, entry.index);
    if (entry.end) continue;
    put_u32(out, static_cast<uint32_t>(entry.message_json.size()));
    out += entry.message_json;
  }
  return out;
}

std::optional<HandedChannels> decode_handed_channels(std::string_view bytes) {
  if (bytes.size() > kMostHandedPushBytes || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader in{bytes.substr(kMagic.size())};
  HandedChannels handed;
  while (!in.rest.empty()) {
    const char kind = in.rest.front();
    in.rest.remove_prefix(1);
    uint64_t channel = 0;
    uint64_t number = 0;
    if (!in.u64(channel) || !in.u64(number)) return std::nullopt;
    if (kind == 'L') {
      handed.lost.push_back({channel, number});
    } else if (kind == 'E') {
      handed.entries.push_back({channel, number, true, {}});
    } else if (kind == 'M') {
      uint32_t size = 0;
      std::string_view message;
      if (!in.u32(size) || !in.bytes(size, message)) return std::nullopt;
      // The text goes into the page's answers as it is: JSON, or nothing
      // (the JSON reader stops at a NUL, which JSON text never holds).
      if (message.find('\0') != std::string_view::npos || !nlohmann::json::accept(message)) return std::nullopt;
      handed.entries.push_back({channel, number, false, std::string(message)});
    } else {
      return std::nullopt;
    }
  }
  return handed;
}

kivo::Result<int> hand_over_push_entries(const HandedChannels& handed) {
  const std::string bytes = encode_handed_channels(handed);
  if (bytes.size() > kMostHandedPushBytes) return kivo::Error{"the push path's entries are too large to keep"};
  const int fd = ::memfd_create("kivo-push-entries", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return kivo::Error{std::string("the push path's entries: ") + std::strerror(errno)};
  const auto fail = [fd](int why) -> kivo::Result<int> {
    ::close(fd);
    ::unsetenv(kPushEntriesVariable);
    return kivo::Error{std::string("the push path's entries: ") + std::strerror(why)};
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Sealed: the next image takes nothing else under that number.
  if (::fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) return fail(errno);
  const std::string value = std::to_string(fd);
  if (::fcntl(fd, F_SETFD, 0) != 0 || ::setenv(kPushEntriesVariable, value.c_str(), 1) != 0) return fail(errno);
  return fd;
}

void keep_push_entries(int fd) {
  ::unsetenv(kPushEntriesVariable);
  if (fd >= 0) ::close(fd);
}

namespace {

HandoverVariable& push_entries_variable() {
  static HandoverVariable variable(kPushEntriesVariable);
  return variable;
}

}  // namespace

void claim_push_entries_variable() { push_entries_variable().claim(); }

std::optional<HandedChannels> take_inherited_push_entries(bool take) {
  const std::string value = push_entries_variable().take();
  const auto fd = handed_descriptor(value);
  if (!fd) return std::nullopt;
  // Only a sealed memfd can be ours; anything else under that number is left as it is.
  struct stat st {};
  const int seals = ::fcntl(*fd, F_GET_SEALS);
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 ||
      (static_cast<unsigned>(seals) & kSeals) != kSeals) {
    return std::nullopt;
  }
  std::optional<HandedChannels> handed;
  if (take && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= kMostHandedPushBytes) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(*fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) handed = decode_handed_channels(bytes);
  }
  ::close(*fd);
  return handed;
}

}  // namespace kivo_lib::bridge
