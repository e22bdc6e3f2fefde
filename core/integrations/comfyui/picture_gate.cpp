#include "core/integrations/comfyui/picture_gate.h"

#include <algorithm>
#include <array>

namespace kivo_core::integrations::comfyui {
namespace {

using Kind = PictureHeader::Kind;

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint64_t be16(std::string_view s, size_t i) { return (uint64_t{byte(s, i)} << 8) | byte(s, i + 1); }
uint64_t be32(std::string_view s, size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }
uint64_t le16(std::string_view s, size_t i) { return byte(s, i) | (uint64_t{byte(s, i + 1)} << 8); }
uint64_t le24(std::string_view s, size_t i) { return le16(s, i) | (uint64_t{byte(s, i + 2)} << 16); }
uint64_t le32(std::string_view s, size_t i) { return le16(s, i) | (le16(s, i + 2) << 16); }

PictureHeader need_more(std::string format) { return {Kind::NeedMore, std::move(format), 0, 0}; }
PictureHeader unreadable(std::string format) { return {Kind::Unreadable, std::move(format), 0, 0}; }
PictureHeader sized(std::string format, uint64_t width, uint64_t height) {
  return {Kind::Size, std::move(format), width, height};
}

PictureHeader read_png(std::string_view h) {
  // The signature, then the IHDR chunk: length 13, type, width, height.
  if (h.size() < 24) return need_more("PNG");
  if (be32(h, 8) != 13 || h.substr(12, 4) != "IHDR") return unreadable("PNG");
  return sized("PNG", be32(h, 16), be32(h, 20));
}

PictureHeader read_gif(std::string_view h) {
  if (h.size() < 10) return need_more("GIF");
  return sized("GIF", le16(h, 6), le16(h, 8));
}

PictureHeader read_webp(std::string_view h) {
  if (h.size() < 16) return need_more("WebP");
  const std::string_view chunk = h.substr(12, 4);
  if (chunk == "VP8X") {
    // Flags and reserved bytes, then the canvas width and height less one.
    if (h.size() < 30) return need_more("WebP");
    return sized("WebP", le24(h, 24) + 1, le24(h, 27) + 1);
  }
  if (chunk == "VP8L") {
    // Signature 0x2f, then 14 bits of width less one and 14 of height less one.
    if (h.size() < 25) return need_more("WebP");
    if (byte(h, 20) != 0x2f) return unreadable("WebP");
    const uint64_t bits = le32(h, 21);
    return sized("WebP", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (chunk == "VP8 ") {
    // A key frame: 3 bytes of frame tag, the start code 9d 01 2a, then
    // 14 bits of width and 14 of height (the top two bits are scaling).
    if (h.size() < 30) return need_more("WebP");
    if (byte(h, 23) != 0x9d || byte(h, 24) != 0x01 || byte(h, 25) != 0x2a) return unreadable("WebP");
    return sized("WebP", le16(h, 26) & 0x3fff, le16(h, 28) & 0x3fff);
  }
  return unreadable("WebP");
}

bool is_start_of_frame(uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

PictureHeader read_jpeg(std::string_view h) {
  // Segments after the start of image, up to the first start of frame.
  size_t pos = 2;
  for (;;) {
    if (pos >= h.size()) return need_more("JPEG");
    if (byte(h, pos) != 0xff) return unreadable("JPEG");
    while (pos < h.size() && byte(h, pos) == 0xff) ++pos;  // fill bytes
    if (pos >= h.size()) return need_more("JPEG");
    const uint8_t marker = byte(h, pos++);
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;  // no length
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00) return unreadable("JPEG");
    if (pos + 2 > h.size()) return need_more("JPEG");
    const uint64_t length = be16(h, pos);
    if (length < 2) return unreadable("JPEG");
    if (is_start_of_frame(marker)) {
      // Length, precision, height, width.
      if (length < 7) return unreadable("JPEG");
      if (pos + 7 > h.size()) return need_more("JPEG");
      return sized("JPEG", be16(h, pos + 5), be16(h, pos + 3));
    }
    pos += length;
  }
}

struct Signature {
  std::string_view bytes;
  PictureHeader (*read)(std::string_view);
};

bool starts_like(std::string_view head, std::string_view signature) {
  const size_t n = std::min(head.size(), signature.size());
  return head.substr(0, n) == signature.substr(0, n);
}

}  // namespace

PictureHeader read_picture_header(std::string_view head) {
  using namespace std::string_view_literals;
  static const std::array<Signature, 5> kSignatures = {{
      {"\x89PNG\r\n\x1a\n"sv, read_png},
      {"\xff\xd8"sv, read_jpeg},
      {"GIF87a"sv, read_gif},
      {"GIF89a"sv, read_gif},
      {"RIFF"sv, nullptr},  // WebP: "RIFF", the size, "WEBP"
  }};
  bool possible = false;
  for (const Signature& s : kSignatures) {
    if (!starts_like(head, s.bytes)) continue;
    if (head.size() < s.bytes.size()) {
      possible = true;
      continue;
    }
    if (s.read) return s.read(head);
    if (head.size() < 12) return need_more("");
    if (head.substr(8, 4) == "WEBP") return read_webp(head);
  }
  return possible ? need_more("") : PictureHeader{Kind::NotAPicture, "", 0, 0};
}

kivo::Status check_picture_size(const PictureHeader& header) {
  const std::string size = std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels";
  if (header.width == 0 || header.height == 0) {
    return kivo::make_error("a " + header.format + " of " + size + " has no picture");
  }
  if (header.width > kMaxPictureSide || header.height > kMaxPictureSide ||
      header.width * header.height > kMaxPicturePixels) {
    return kivo::make_error("a " + header.format + " of " + size + " is above the limits of " +
                            std::to_string(kMaxPictureSide) + " pixels a side and " +
                            std::to_string(kMaxPicturePixels) + " pixels");
  }
  return {};
}

kivo::Status PictureGate::take(std::string_view piece) {
  if (decided_) return {};
  head_.append(piece.substr(0, kMaxHeaderBytes - head_.size()));
  return judge(false);
}

kivo::Status PictureGate::finish() {
  if (decided_) return {};
  return judge(true);
}

kivo::Status PictureGate::judge(bool at_end) {
  const PictureHeader header = read_picture_header(head_);
  switch (header.kind) {
    case Kind::NeedMore:
      if (header.format.empty() && at_end) break;  // too short to be a picture
      if (at_end || head_.size() >= kMaxHeaderBytes) {
        return kivo::make_error("its " + header.format + " header cannot be read");
      }
      return {};
    case Kind::Unreadable: return kivo::make_error("its " + header.format + " header cannot be read");
    case Kind::Size:
      if (auto fits = check_picture_size(header); !fits) return fits;
      break;
    case Kind::NotAPicture: break;
  }
  decided_ = true;
  head_.clear();
  head_.shrink_to_fit();
  return {};
}

}  // namespace kivo_core::integrations::comfyui
