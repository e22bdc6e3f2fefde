// Leading bytes of picture files declaring a chosen size, for tests of the
// readers of picture headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::image::test {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le24(uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }

inline std::string png(uint32_t width, uint32_t height, const std::string& chunk = "IHDR") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(width) + be32(height) +
         std::string("\x08\x06\x00\x00\x00", 5) + "rest of the file";
}
inline std::string jpeg_segment(uint8_t marker, const std::string& payload) {
  return std::string("\xff") + static_cast<char>(marker) + be16(static_cast<uint32_t>(payload.size() + 2)) + payload;
}
inline std::string jpeg(uint32_t width, uint32_t height, uint8_t sof = 0xc0, const std::string& before = "") {
  return std::string("\xff\xd8", 2) + jpeg_segment(0xe0, std::string("JFIF\0\x01\x01", 7)) + before +
         jpeg_segment(sof, std::string("\x08", 1) + be16(height) + be16(width) + std::string("\x03", 1)) +
         "scan data";
}
// A progressive JPEG's structure as its encoder lays it out: a frame of
// `width` x `height` with components 1..n sampled as `sampling` says (0x22
// for 2x2), then one scan for each entry of `script`, the components it
// holds ("1", "23", "123"), each with a little data. The walker reads no
// more than this.
inline std::string laid_out_jpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& sampling,
                     const std::vector<std::string>& script) {
  std::string header = std::string("\x08", 1) + be16(height) + be16(width) + static_cast<char>(sampling.size());
  for (size_t i = 0; i < sampling.size(); ++i) header += {static_cast<char>(i + 1), static_cast<char>(sampling[i]), 0};
  std::string out = std::string("\xff\xd8", 2) + jpeg_segment(0xc2, header);
  for (const std::string& components : script) {
    std::string body(1, static_cast<char>(components.size()));
    for (const char c : components) body += {static_cast<char>(c - '0'), 0};
    out += jpeg_segment(0xda, body + std::string("\x00\x3f\x00", 3)) + "\x12\x34\xff\x00\x56";
  }
  return out + std::string("\xff\xd9", 2);
}

inline std::string riff(const std::string& chunk, const std::string& payload) {
  return "RIFF" + std::string("\x00\x10\x00\x00", 4) + "WEBP" + chunk + std::string("\x00\x01\x00\x00", 4) + payload;
}
inline std::string vp8x(uint32_t width, uint32_t height) {
  return riff("VP8X", std::string(4, '\0') + le24(width - 1) + le24(height - 1));
}
inline std::string vp8l(uint32_t width, uint32_t height) {
  const uint32_t bits = (width - 1) | ((height - 1) << 14);
  return riff("VP8L", std::string("\x2f", 1) + le16(bits & 0xffff) + le16(bits >> 16));
}
inline std::string vp8(uint32_t width, uint32_t height) {
  return riff("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le16(width) + le16(height));
}
inline std::string gif(uint32_t width, uint32_t height) { return "GIF89a" + le16(width) + le16(height) + "..."; }

}  // namespace kivo::image::test
