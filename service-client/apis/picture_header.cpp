#include "service-client/apis/picture_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kivo_art::apis {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Segments a JPEG may put before its frame header: far more than real files
// carry, few enough that a hostile file cannot keep the reader busy.
constexpr int kMaxJpegSegments = 4096;

// Reads exactly `n` bytes at `offset`; false at the end of the file.
kivo::Result<bool> read_at(int fd, uint64_t offset, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kivo::make_error(std::strerror(errno));
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Start-of-frame markers: C0..CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

kivo::Result<std::optional<PictureSize>> png_size(int fd) {
  unsigned char head[24];
  auto got = read_at(fd, 0, head, sizeof head);
  if (!got) return kivo::make_error(got.error());
  // The first chunk must be IHDR, 13 bytes long.
  if (!*got || be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
    return kivo::make_error("the PNG header is unreadable");
  return std::optional<PictureSize>(PictureSize{"PNG", be32(head + 16), be32(head + 20)});
}

kivo::Result<std::optional<PictureSize>> jpeg_size(int fd) {
  uint64_t at = 2;  // past the start-of-image marker
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    unsigned char marker[2];
    auto got = read_at(fd, at, marker, 2);
    if (!got) return kivo::make_error(got.error());
    if (!*got || marker[0] != 0xFF) break;
    if (marker[1] == 0xFF) {  // a fill byte before the marker
      at += 1;
      continue;
    }
    at += 2;
    const unsigned char m = marker[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // markers without a segment
    if (m == 0xD9 || m == 0xDA) break;                    // image end or data before any frame header
    unsigned char segment_head[7];
    got = read_at(fd, at, segment_head, is_frame_marker(m) ? 7 : 2);
    if (!got) return kivo::make_error(got.error());
    if (!*got) break;
    const uint32_t length = be16(segment_head);
    if (length < 2) break;
    if (is_frame_marker(m)) {
      if (length < 7) break;
      return std::optional<PictureSize>(PictureSize{"JPEG", be16(segment_head + 5), be16(segment_head + 3)});
    }
    at += length;
  }
  return kivo::make_error("the JPEG header is unreadable");
}

}  // namespace

kivo::Result<std::optional<PictureSize>> read_picture_size(int fd) {
  unsigned char start[8];
  auto got = read_at(fd, 0, start, sizeof start);
  if (!got) return kivo::make_error(got.error());
  if (*got && std::memcmp(start, kPngSignature.data(), kPngSignature.size()) == 0) return png_size(fd);
  auto two = read_at(fd, 0, start, 2);
  if (!two) return kivo::make_error(two.error());
  if (*two && start[0] == 0xFF && start[1] == 0xD8) return jpeg_size(fd);
  return std::optional<PictureSize>();
}

kivo::Status check_picture_size(const PictureSize& size, uint64_t max_side, uint64_t max_pixels) {
  if (size.width == 0 || size.height == 0 || size.width > max_side || size.height > max_side ||
      size.width * size.height > max_pixels) {
    return kivo::make_error("the " + size.format + " picture's size " + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + " is outside the supported range (sides 1 to " +
                            std::to_string(max_side) + ", at most " + std::to_string(max_pixels) + " pixels)");
  }
  return kivo::Status::success();
}

}  // namespace kivo_art::apis
