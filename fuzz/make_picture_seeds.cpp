// Writes the seeds of the picture_decode target: a small picture in every
// format it picks, each behind the byte that picks it (the order of
// kExtensions in picture_decode.cpp). Run by hand:
//   fuzz_make_picture_seeds fuzz/corpus/picture_decode
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kWidth = 24, kHeight = 16;

std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string le_float(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return le(bits, 4);
}

// An uncompressed scanline OpenEXR file of one float channel Y.
std::string exr() {
  auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
    return name + '\0' + type + '\0' + le(static_cast<uint32_t>(value.size()), 4) + value;
  };
  const std::string channels = std::string("Y") + '\0' + le(2, 4) + le(0, 4) + le(1, 4) + le(1, 4) + '\0';
  const std::string window = le(0, 4) + le(0, 4) + le(kWidth - 1, 4) + le(kHeight - 1, 4);
  std::string out = std::string("\x76\x2f\x31\x01", 4) + le(2, 4) + attribute("channels", "chlist", channels) +
                    attribute("compression", "compression", std::string(1, '\0')) +
                    attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
                    attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
                    attribute("pixelAspectRatio", "float", le_float(1)) +
                    attribute("screenWindowCenter", "v2f", le_float(0) + le_float(0)) +
                    attribute("screenWindowWidth", "float", le_float(1)) + '\0';
  const uint32_t line_bytes = kWidth * 4;
  const uint64_t first_line = out.size() + uint64_t{8} * kHeight;
  for (uint32_t y = 0; y < kHeight; ++y) out += le(static_cast<uint32_t>(first_line + y * (8 + line_bytes)), 4) + le(0, 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    out += le(y, 4) + le(line_bytes, 4);
    for (uint32_t x = 0; x < kWidth; ++x) out += le_float(static_cast<float>(x + y) / (kWidth + kHeight));
  }
  return out;
}

std::string saved(VipsImage* image, const char* extension) {
  VipsTarget* target = vips_target_new_to_memory();
  const std::string suffix = std::string(".") + extension;
  int failed = -1;
  if (std::strcmp(extension, "bmp") == 0 || std::strcmp(extension, "ico") == 0 || std::strcmp(extension, "tga") == 0) {
    void* data = nullptr;
    size_t length = 0;
    failed = vips_magicksave_buffer(image, &data, &length, "format", extension, nullptr);
    std::string bytes = failed ? "" : std::string(static_cast<const char*>(data), length);
    g_free(data);
    g_object_unref(target);
    return bytes;
  }
  if (std::strcmp(extension, "heic") == 0) {
    failed = vips_heifsave_target(image, target, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
  } else {
    failed = vips_image_write_to_target(image, suffix.c_str(), target, nullptr);
  }
  std::string bytes;
  if (failed == 0) {
    VipsBlob* blob = nullptr;
    g_object_get(target, "blob", &blob, nullptr);
    size_t size = 0;
    const void* stored = vips_blob_get(blob, &size);
    bytes.assign(static_cast<const char*>(stored), size);
    vips_area_unref(VIPS_AREA(blob));
  }
  g_object_unref(target);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const char* extensions[] = {"png", "jpg", "webp", "gif", "tif", "ppm", "pgm", "pbm",
                              "pfm", "hdr", "avif", "heic", "bmp", "ico", "tga", "exr"};
  VipsImage *ramp = nullptr, *bytes = nullptr, *rgb = nullptr, *grey = nullptr, *linear = nullptr;
  vips_xyz(&ramp, kWidth, kHeight, nullptr);
  vips_cast_uchar(ramp, &bytes, nullptr);
  vips_extract_band(bytes, &grey, 0, nullptr);
  VipsImage* bands[3] = {grey, grey, grey};
  vips_bandjoin(bands, &rgb, 3, nullptr);
  vips_cast_float(rgb, &linear, nullptr);
  int written = 0;
  for (size_t i = 0; i < sizeof extensions / sizeof *extensions; ++i) {
    const std::string extension = extensions[i];
    VipsImage* image = extension == "pgm" || extension == "pbm" ? grey
                       : extension == "pfm" || extension == "hdr" ? linear
                                                                  : rgb;
    const std::string picture = extension == "exr" ? exr() : saved(image, extension.c_str());
    if (picture.empty()) {
      std::fprintf(stderr, "no %s: %s\n", extension.c_str(), vips_error_buffer());
      vips_error_clear();
      continue;
    }
    std::ofstream(std::string(argv[1]) + "/" + extension, std::ios::binary) << static_cast<char>(i) << picture;
    ++written;
  }
  for (VipsImage* image : {ramp, bytes, rgb, grey, linear}) g_object_unref(image);
  std::printf("%d seeds\n", written);
  return 0;
}
