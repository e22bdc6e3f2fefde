#include "platform/image/picture_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kivo::image {
namespace {

using Kind = PictureHeader::Kind;

// Bytes at an offset, from memory or from a file: read() copies up to `n`
// bytes and returns how many came (fewer at the end).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(uint64_t offset, uint8_t* out, size_t n) = 0;
  bool read_all(uint64_t offset, uint8_t* out, size_t n) { return read(offset, out, n) == n; }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(uint64_t offset, uint8_t* out, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    const size_t count = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(out, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::string_view bytes_;
};

// A failed read ends the source; the error is kept for the caller.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  size_t read(uint64_t offset, uint8_t* out, size_t n) override {
    size_t got = 0;
    while (got < n && error_ == 0) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error_ = errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

uint64_t be16(const uint8_t* p) { return (uint64_t{p[0]} << 8) | p[1]; }
uint64_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
uint64_t le16(const uint8_t* p) { return p[0] | (uint64_t{p[1]} << 8); }
uint64_t le24(const uint8_t* p) { return le16(p) | (uint64_t{p[2]} << 16); }
uint64_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

PictureHeader need_more(PictureFormat format) { return {Kind::NeedMore, format, 0, 0}; }
PictureHeader unreadable(PictureFormat format) { return {Kind::Unreadable, format, 0, 0}; }
PictureHeader sized(PictureFormat format, uint64_t width, uint64_t height) {
  return {Kind::Size, format, width, height};
}

PictureHeader read_png(ByteSource& in) {
  // The signature, then the IHDR chunk: length 13, type, width, height.
  uint8_t h[24];
  if (!in.read_all(0, h, sizeof h)) return need_more(PictureFormat::Png);
  if (be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return unreadable(PictureFormat::Png);
  return sized(PictureFormat::Png, be32(h + 16), be32(h + 20));
}

PictureHeader read_gif(ByteSource& in) {
  // The signature, then the logical screen's width and height.
  uint8_t h[10];
  if (!in.read_all(0, h, sizeof h)) return need_more(PictureFormat::Gif);
  return sized(PictureFormat::Gif, le16(h + 6), le16(h + 8));
}

PictureHeader read_webp(ByteSource& in) {
  constexpr PictureFormat kWebp = PictureFormat::Webp;
  uint8_t h[30];
  const size_t got = in.read(0, h, sizeof h);
  if (got < 16) return need_more(kWebp);
  const std::string_view chunk(reinterpret_cast<const char*>(h + 12), 4);
  if (chunk == "VP8X") {
    // Flags and reserved bytes, then the canvas width and height less one.
    if (got < 30) return need_more(kWebp);
    return sized(kWebp, le24(h + 24) + 1, le24(h + 27) + 1);
  }
  if (chunk == "VP8L") {
    // Signature 0x2f, then 14 bits of width less one and 14 of height less one.
    if (got < 25) return need_more(kWebp);
    if (h[20] != 0x2f) return unreadable(kWebp);
    const uint64_t bits = le32(h + 21);
    return sized(kWebp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (chunk == "VP8 ") {
    // A key frame: 3 bytes of frame tag, the start code 9d 01 2a, then
    // 14 bits of width and 14 of height (the top two bits are scaling).
    if (got < 30) return need_more(kWebp);
    if (h[23] != 0x9d || h[24] != 0x01 || h[25] != 0x2a) return unreadable(kWebp);
    return sized(kWebp, le16(h + 26) & 0x3fff, le16(h + 28) & 0x3fff);
  }
  return unreadable(kWebp);
}

// Start-of-frame markers: C0..CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_start_of_frame(uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

PictureHeader read_jpeg(ByteSource& in) {
  constexpr PictureFormat kJpeg = PictureFormat::Jpeg;
  // Segments after the start of image, up to the first start of frame; the
  // payloads of the others are skipped unread.
  uint64_t pos = 2;
  int marker_bytes = 0;
  for (;;) {
    uint8_t b = 0;
    if (!in.read_all(pos, &b, 1)) return need_more(kJpeg);
    if (b != 0xff) return unreadable(kJpeg);
    while (b == 0xff) {  // the marker's prefix and any fill bytes
      if (++marker_bytes > kMaxJpegMarkerBytes) return unreadable(kJpeg);
      if (!in.read_all(++pos, &b, 1)) return need_more(kJpeg);
    }
    const uint8_t marker = b;
    ++pos;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;  // no length
    // A second start of image, the end, scan data before any frame, a stuffed zero.
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00) return unreadable(kJpeg);
    uint8_t segment[7];
    if (!in.read_all(pos, segment, 2)) return need_more(kJpeg);
    const uint64_t length = be16(segment);
    if (length < 2) return unreadable(kJpeg);
    if (is_start_of_frame(marker)) {
      // Length, precision, height, width.
      if (length < 7) return unreadable(kJpeg);
      if (!in.read_all(pos, segment, 7)) return need_more(kJpeg);
      return sized(kJpeg, be16(segment + 5), be16(segment + 3));
    }
    pos += length;
  }
}

struct Signature {
  std::string_view bytes;
  PictureHeader (*read)(ByteSource&);
};

bool starts_like(std::string_view head, std::string_view signature) {
  const size_t n = std::min(head.size(), signature.size());
  return head.substr(0, n) == signature.substr(0, n);
}

PictureHeader read_header(ByteSource& in) {
  using namespace std::string_view_literals;
  static const std::array<Signature, 5> kSignatures = {{
      {"\x89PNG\r\n\x1a\n"sv, read_png},
      {"\xff\xd8"sv, read_jpeg},
      {"GIF87a"sv, read_gif},
      {"GIF89a"sv, read_gif},
      {"RIFF"sv, nullptr},  // WebP: "RIFF", the size, "WEBP"
  }};
  char lead[12];
  const std::string_view head(lead, in.read(0, reinterpret_cast<uint8_t*>(lead), sizeof lead));
  bool possible = false;
  for (const Signature& s : kSignatures) {
    if (!starts_like(head, s.bytes)) continue;
    if (head.size() < s.bytes.size()) {
      possible = true;
      continue;
    }
    if (s.read) return s.read(in);
    if (head.size() < 12) return need_more(PictureFormat::Unknown);
    if (head.substr(8, 4) == "WEBP") return read_webp(in);
  }
  return possible ? need_more(PictureFormat::Unknown) : PictureHeader{Kind::NotAPicture, PictureFormat::Unknown, 0, 0};
}

}  // namespace

std::string_view format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png: return "PNG";
    case PictureFormat::Jpeg: return "JPEG";
    case PictureFormat::Webp: return "WebP";
    case PictureFormat::Gif: return "GIF";
    case PictureFormat::Unknown: break;
  }
  return "";
}

PictureHeader read_picture_header(std::string_view head) {
  MemorySource in(head);
  return read_header(in);
}

kivo::Result<PictureHeader> read_picture_header(int fd) {
  FileSource in(fd);
  PictureHeader header = read_header(in);
  if (in.error() != 0) return kivo::make_error(std::strerror(in.error()));
  return header;
}

kivo::Result<PictureHeader> read_picture_header_file(const std::string& path) {
  // Non-blocking, so that a named pipe in its place cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kivo::make_error(std::strerror(errno));
  auto header = read_picture_header(fd);
  ::close(fd);
  return header;
}

PictureFit picture_size_fit(uint64_t width, uint64_t height, uint64_t max_side, uint64_t max_pixels) {
  if (width == 0 || height == 0) return PictureFit::NoPixels;
  // Compared by division: the product of two large sides could wrap.
  if (width > max_side || height > max_side || width > max_pixels / height) return PictureFit::TooLarge;
  return PictureFit::Fits;
}

}  // namespace kivo::image
