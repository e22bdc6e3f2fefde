// Pictures' bytes for the picture tests and the fuzz seed tool.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivo_lib::files::testing {

// What libvips wrote into a memory target.
inline std::string bytes_of_target(VipsTarget* target) {
  VipsBlob* blob = nullptr;
  g_object_get(target, "blob", &blob, nullptr);
  if (blob == nullptr) return {};
  size_t size = 0;
  const void* stored = vips_blob_get(blob, &size);
  std::string bytes(static_cast<const char*>(stored), size);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// Little-endian bytes of `value`.
inline std::string exr_le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// An OpenEXR header attribute: its name, type, size and value.
inline std::string exr_attribute(const std::string& name, const std::string& type, const std::string& value) {
  return name + '\0' + type + '\0' + exr_le(value.size(), 4) + value;
}

// An attribute that claims `size` bytes with none behind it (a damaged header).
inline std::string exr_claim(const std::string& name, uint32_t size) {
  return name + '\0' + "string" + '\0' + exr_le(size, 4);
}

// An uncompressed scanline OpenEXR file of 32-bit float channels, written
// byte by byte: libvips reads OpenEXR but cannot write it.
// `names` sorted as OpenEXR keeps them; `sample(x, y, c)` is the value of
// channel `names[c]` at pixel (x, y). `extra` (exr_attribute's) ends the
// header's attributes.
template <typename Sample>
std::string scanline_exr(const std::vector<std::string>& names, uint32_t width, uint32_t height, Sample sample,
                         const std::string& extra = "") {
  const auto le = exr_le;
  auto f32 = [&le](float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return le(bits, 4);
  };
  const auto attribute = exr_attribute;
  std::string channels;
  // FLOAT samples, not linear, sampled every pixel.
  for (const std::string& name : names) channels += name + '\0' + le(2, 4) + le(0, 4) + le(1, 4) + le(1, 4);
  channels += '\0';
  const std::string window = le(0, 4) + le(0, 4) + le(width - 1, 4) + le(height - 1, 4);
  std::string out = std::string("\x76\x2f\x31\x01", 4) + le(2, 4) + attribute("channels", "chlist", channels) +
                    attribute("compression", "compression", std::string(1, '\0')) +
                    attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
                    attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
                    attribute("pixelAspectRatio", "float", f32(1)) +
                    attribute("screenWindowCenter", "v2f", f32(0) + f32(0)) +
                    attribute("screenWindowWidth", "float", f32(1)) + extra + '\0';
  const uint64_t line_bytes = uint64_t{width} * names.size() * 4;
  const uint64_t first_line = out.size() + uint64_t{8} * height;
  for (uint32_t y = 0; y < height; ++y) out += le(first_line + uint64_t{y} * (8 + line_bytes), 8);
  for (uint32_t y = 0; y < height; ++y) {
    out += le(y, 4) + le(line_bytes, 4);
    for (size_t channel = 0; channel < names.size(); ++channel) {
      for (uint32_t x = 0; x < width; ++x) out += f32(sample(x, y, channel));
    }
  }
  return out;
}

// A 24x16 OpenEXR picture of one channel Y, its header ending with `extra`.
inline std::string small_exr(const std::string& extra = "") {
  return scanline_exr({"Y"}, 24, 16, [](uint32_t x, uint32_t y, size_t) { return (x + y) / 40.0f; }, extra);
}

// Damaged OpenEXR headers that only a walk to their end finds: an attribute
// claiming 1 GiB behind a real one that ends past the first 64 KiB (95,951
// bytes in all), and one claiming 2 GiB - 1 in the second header of a file
// of several parts.
inline std::string exr_claim_past_64k() {
  return small_exr(exr_attribute("comments", "string", std::string(93'846, 'c')) + exr_claim("evil", 1u << 30));
}
inline std::string exr_claim_in_second_part() {
  std::string parts = small_exr();
  parts[5] = static_cast<char>(parts[5] | 0x10);  // the multi-part flag
  const size_t first_end = parts.find(std::string("screenWindowWidth\0float\0", 24)) + 24 + 8;
  parts.insert(first_end + 1,
               exr_attribute("name", "string", "second") + exr_claim("evil", 0x7fffffffu) + std::string(2, '\0'));
  return parts;
}

// Attributes whose declared size differs from what OpenEXR reads of them,
// so that OpenEXR reads, where its reader stopped, an attribute claiming
// 1 GiB that a walk by the declared sizes passes over: a channel list with
// no end within its size (as a fuzzer found), whose reader takes the next
// attribute "cover" for a channel and stops inside its value; and a box2i
// claiming more than its 16 bytes.
inline std::string exr_hidden_claim() { return "evil" + std::string(1, '\0') + "string" + '\0' + exr_le(1u << 30, 4); }
inline std::string exr_chlist_unended() {
  const std::string channel = std::string("Y", 1) + '\0' + exr_le(2, 4) + exr_le(0, 4) + exr_le(1, 4) + exr_le(1, 4);
  // "cover", then 16 bytes: its type, size and 5 bytes of its value, then the empty name.
  const std::string cover = std::string(5, 'c') + '\0' + exr_hidden_claim() + "tail";
  return small_exr(exr_attribute("shadow", "chlist", channel) + exr_attribute("cover", "string", cover));
}
inline std::string exr_box_longer_than_read() {
  return small_exr(exr_attribute("shadowWindow", "box2i", std::string(16, '\0') + exr_hidden_claim()));
}

}  // namespace kivo_lib::files::testing
