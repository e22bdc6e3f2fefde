#include "app/files/image_signature.h"

namespace kivo_lib::files {
namespace {

uint32_t byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }
uint32_t be16(std::string_view s, size_t i) { return (byte_at(s, i) << 8) | byte_at(s, i + 1); }
uint32_t le16(std::string_view s, size_t i) { return byte_at(s, i) | (byte_at(s, i + 1) << 8); }
uint32_t le24(std::string_view s, size_t i) { return le16(s, i) | (byte_at(s, i + 2) << 16); }
uint32_t be32(std::string_view s, size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<DeclaredSize> webp_size(std::string_view lead) {
  if (lead.size() < 30) return std::nullopt;
  const std::string_view chunk = lead.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code, then 14-bit sizes.
    if (byte_at(lead, 23) != 0x9d || byte_at(lead, 24) != 0x01 || byte_at(lead, 25) != 0x2a) return std::nullopt;
    return DeclaredSize{le16(lead, 26) & 0x3fff, le16(lead, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (byte_at(lead, 20) != 0x2f) return std::nullopt;
    const uint32_t bits = byte_at(lead, 21) | (byte_at(lead, 22) << 8) | (byte_at(lead, 23) << 16) |
                          (byte_at(lead, 24) << 24);
    return DeclaredSize{(bits & 0x3fff) + 1u, ((bits >> 14) & 0x3fff) + 1u};
  }
  if (chunk == "VP8X") return DeclaredSize{le24(lead, 24) + uint64_t{1}, le24(lead, 27) + uint64_t{1}};
  return std::nullopt;
}

bool is_frame_marker(uint32_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

std::optional<DeclaredSize> jpeg_size(std::string_view lead) {
  size_t at = 2;
  while (at + 4 <= lead.size()) {
    if (byte_at(lead, at) != 0xff) return std::nullopt;
    const uint32_t marker = byte_at(lead, at + 1);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return std::nullopt;  // scan data or end before a frame
    const uint32_t length = be16(lead, at + 2);
    if (length < 2) return std::nullopt;
    if (is_frame_marker(marker)) {
      if (at + 9 > lead.size()) return std::nullopt;
      const uint32_t height = be16(lead, at + 5);
      const uint32_t width = be16(lead, at + 7);
      if (height == 0) return std::nullopt;  // given later by a DNL segment
      return DeclaredSize{width, height};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Pnm: return "PNM";
    case ImageFormat::Radiance: return "Radiance";
    case ImageFormat::OpenExr: return "OpenEXR";
    case ImageFormat::Other: break;
  }
  return "image";
}

ImageFormat sniff_format(std::string_view lead) {
  if (starts_with(lead, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::Png;
  if (starts_with(lead, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(lead, "RIFF") && lead.size() >= 12 && lead.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (starts_with(lead, "GIF87a") || starts_with(lead, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(lead, std::string_view("II*\0", 4)) || starts_with(lead, std::string_view("MM\0*", 4)) ||
      starts_with(lead, std::string_view("II+\0", 4)) || starts_with(lead, std::string_view("MM\0+", 4))) {
    return ImageFormat::Tiff;
  }
  if (lead.size() >= 12 && lead.substr(4, 4) == "ftyp") return ImageFormat::Heif;
  if (lead.size() >= 2 && lead[0] == 'P' &&
      ((lead[1] >= '1' && lead[1] <= '6') || lead[1] == 'f' || lead[1] == 'F')) {
    return ImageFormat::Pnm;
  }
  if (starts_with(lead, "#?")) return ImageFormat::Radiance;
  if (starts_with(lead, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  return ImageFormat::Other;
}

size_t minimum_file_size(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return 33;   // signature and header chunk
    case ImageFormat::Jpeg: return 4;   // start of image and a marker
    case ImageFormat::Webp: return 25;  // RIFF header, chunk header, smallest frame header
    case ImageFormat::Gif: return 13;   // signature and screen descriptor
    case ImageFormat::Tiff: return 8;
    case ImageFormat::Heif: return 12;
    case ImageFormat::Pnm: return 3;
    case ImageFormat::Radiance: return 2;
    case ImageFormat::OpenExr: return 8;
    case ImageFormat::Other: break;
  }
  return 1;
}

std::optional<DeclaredSize> declared_size(ImageFormat format, std::string_view lead) {
  switch (format) {
    case ImageFormat::Png:
      if (lead.size() < 24 || lead.substr(12, 4) != "IHDR") return std::nullopt;
      return DeclaredSize{be32(lead, 16), be32(lead, 20)};
    case ImageFormat::Gif:
      if (lead.size() < 10) return std::nullopt;
      return DeclaredSize{le16(lead, 6), le16(lead, 8)};
    case ImageFormat::Webp: return webp_size(lead);
    case ImageFormat::Jpeg: return jpeg_size(lead);
    default: return std::nullopt;
  }
}

}  // namespace kivo_lib::files
