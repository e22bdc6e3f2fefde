/*
 * Turns picture requests and answers into byte strings and back, and carries such strings, with
 * descriptors beside them, over a socket. A request passes through encode_request, send_message,
 * receive_message and decode_request; an answer takes the same path through its own pair. Writer
 * and Reader put a magic first and then bare fields without names, so an encoder and its decoder
 * must keep the same order. The socket functions know nothing of the fields.
 */
#include "app/pictures/picture_worker_messages.h"

#include <cstring>

namespace kivo_lib::pictures {
namespace {

// Changes with the layout: a worker left from another build is refused.
constexpr std::string_view kRequestMagic = "KPQ1";
constexpr std::string_view kAnswerMagic = "KPA1";
constexpr std::string_view kReadingDone = "KPR1";
// Room for an answer's other fields.
constexpr size_t kMaxErrorBytes = kMaxPictureMessageBytes - 64;

class Writer {
 public:
  explicit Writer(std::string_view magic) : out_(magic) {}
  void u8(uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void u32(uint32_t value) {
    // Lowest byte first on any machine: 0x0102 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value));
    u32(static_cast<uint32_t>(value >> 32));
  }
  void f32(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    u32(bits);
  }
  void text(std::string_view value) {
    u32(static_cast<uint32_t>(value.size()));
    out_.append(value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields in order; any read past the end fails the whole message.
class Reader {
 public:
  Reader(std::string_view bytes, std::string_view magic) : bytes_(bytes) {
    if (!bytes_.starts_with(magic)) failed_ = true;
    at_ = magic.size();
  }
  uint8_t u8() {
    if (!has(1)) return 0;
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  uint32_t u32() {
    if (!has(4)) return 0;
    uint32_t value = 0;
    // Each char becomes unsigned before it is joined: a signed one above 0x7f would set all the
    // higher bits.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes_[at_ + static_cast<size_t>(i)]);
    at_ += 4;
    return value;
  }
  uint64_t u64() {
    // Read in a statement of its own: the operands of | have no fixed order, and the low half
    // comes first.
    const uint64_t low = u32();
    return low | static_cast<uint64_t>(u32()) << 32;
  }
  float f32() {
    const uint32_t bits = u32();
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::string text() {
    const uint32_t length = u32();
    // Checked before the copy, so a claimed length of 4 billion in a short message allocates
    // nothing.
    if (!has(length)) return {};
    std::string value(bytes_.substr(at_, length));
    at_ += length;
    return value;
  }
  // Whether every field was there and nothing follows them.
  bool whole() const { return !failed_ && at_ == bytes_.size(); }

 private:
  bool has(size_t length) {
    // The failure is tested first: after a message shorter than its magic, at_ lies past the end
    // and the subtraction would wrap.
    if (failed_ || bytes_.size() - at_ < length) {
      failed_ = true;
      return false;
    }
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

// Relies on the enum's values running without a gap; a task added after Rotate is refused until
// this bound moves.
bool known_task(uint8_t task) {
  return task >= static_cast<uint8_t>(PictureTask::Measure) && task <= static_cast<uint8_t>(PictureTask::Rotate);
}

}  // namespace

std::string encode_request(const PictureRequest& request) {
  Writer out(kRequestMagic);
  out.u8(static_cast<uint8_t>(request.task));
  out.text(request.name);
  out.u64(request.size);
  out.u32(request.width);
  out.u32(request.height);
  out.text(request.filter);
  out.f32(request.sigma);
  return out.take();
}

std::optional<PictureRequest> decode_request(std::string_view bytes) {
  if (bytes.size() > kMaxPictureMessageBytes) return std::nullopt;
  Reader in(bytes, kRequestMagic);
  PictureRequest request;
  const uint8_t task = in.u8();
  request.name = in.text();
  request.size = in.u64();
  request.width = in.u32();
  request.height = in.u32();
  request.filter = in.text();
  request.sigma = in.f32();
  // One check after the last field is enough: failed reads gave zeros or empty texts, and none of
  // them leaves here as a request.
  if (!in.whole() || !known_task(task)) return std::nullopt;
  request.task = static_cast<PictureTask>(task);
  return request;
}

// At its longest an answer takes 4 bytes of magic, 1 of ok, 4 of text length, 65472 of text and 8
// of size: 65489, under the 65536 decode_answer accepts.
std::string encode_answer(const PictureAnswer& answer) {
  Writer out(kAnswerMagic);
  out.u8(answer.ok ? 1 : 0);
  // A library's text is cut rather than lost with the whole answer.
  out.text(std::string_view(answer.error).substr(0, kMaxErrorBytes));
  out.u32(answer.width);
  out.u32(answer.height);
  return out.take();
}

std::string_view reading_done_notice() { return kReadingDone; }

std::optional<PictureAnswer> decode_answer(std::string_view bytes) {
  if (bytes.size() > kMaxPictureMessageBytes) return std::nullopt;
  Reader in(bytes, kAnswerMagic);
  PictureAnswer answer;
  const uint8_t ok = in.u8();
  answer.error = in.text();
  answer.width = in.u32();
  answer.height = in.u32();
  if (!in.whole() || ok > 1 || answer.error.size() > kMaxErrorBytes) return std::nullopt;
  answer.ok = ok == 1;
  // A failure always says why; a success says nothing.
  if (answer.ok != answer.error.empty()) return std::nullopt;
  return answer;
}

}  // namespace kivo_lib::pictures

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kivo_lib::pictures {

bool send_message(int socket, std::string_view bytes, const int* fds, size_t count) {
  if (count > kMostReceivedDescriptors) {
    errno = EINVAL;
    return false;
  }
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostReceivedDescriptors)] = {};
  if (count > 0) {
    message.msg_control = control;
    // The space for the descriptors sent, not the whole buffer, so that no zeroed header follows
    // the real one.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  }
  while (true) {
    // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE here instead of
    // giving an error.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == bytes.size();
    if (errno != EINTR) return false;
  }
}

Received receive_message(int socket, std::string& bytes, int* fds, size_t fds_room, size_t& fds_count) {
  return receive_message(socket, bytes, kMaxPictureMessageBytes, fds, fds_room, fds_count);
}

Received receive_message(int socket, std::string& bytes, size_t most_bytes, int* fds, size_t fds_room,
                         size_t& fds_count) {
  fds_count = 0;
  // One byte more than allowed, so a message just over the limit shows in its length; a longer one
  // sets MSG_TRUNC.
  bytes.resize(most_bytes + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostReceivedDescriptors)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Received::Failed;
  // Only noted for now: descriptors that did arrive are already open in this process and must be
  // collected before they can be closed.
  bool fits = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (fds_count < fds_room) {
        fds[fds_count++] = fd;
      } else {
        ::close(fd);
        fits = false;
      }
    }
  }
  // An empty message with no descriptors reads the same as a closed socket, so it counts as the
  // end.
  if (got == 0 && fds_count == 0) return Received::Ended;
  if (!fits || static_cast<size_t>(got) > most_bytes) {
    for (size_t i = 0; i < fds_count; ++i) ::close(fds[i]);
    fds_count = 0;
    // `bytes` keeps its enlarged size here and at the other early returns; its content means
    // something only with Message.
    return Received::Failed;
  }
  bytes.resize(static_cast<size_t>(got));
  return Received::Message;
}

}  // namespace kivo_lib::pictures
