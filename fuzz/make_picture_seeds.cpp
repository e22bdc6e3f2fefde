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

#include "app/files/image_tests/picture_bytes.h"

namespace {

constexpr int kWidth = 24, kHeight = 16;

// An uncompressed scanline OpenEXR file of one float channel Y.
std::string exr() {
  return kivo_lib::files::testing::scanline_exr({"Y"}, kWidth, kHeight, [](uint32_t x, uint32_t y, size_t) {
    return static_cast<float>(x + y) / (kWidth + kHeight);
  });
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
  const std::string bytes = failed == 0 ? kivo_lib::files::testing::bytes_of_target(target) : std::string();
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
  // Damaged OpenEXR headers found only by a walk to their end, or only by a
  // walk that reads what OpenEXR reads.
  const char exr_selector = static_cast<char>(sizeof extensions / sizeof *extensions - 1);
  std::ofstream(std::string(argv[1]) + "/exr-claim-past-64k", std::ios::binary)
      << exr_selector << kivo_lib::files::testing::exr_claim_past_64k();
  std::ofstream(std::string(argv[1]) + "/exr-claim-in-second-part", std::ios::binary)
      << exr_selector << kivo_lib::files::testing::exr_claim_in_second_part();
  std::ofstream(std::string(argv[1]) + "/exr-chlist-unended", std::ios::binary)
      << exr_selector << kivo_lib::files::testing::exr_chlist_unended();
  std::ofstream(std::string(argv[1]) + "/exr-box-longer-than-read", std::ios::binary)
      << exr_selector << kivo_lib::files::testing::exr_box_longer_than_read();
  written += 4;
  std::printf("%d seeds\n", written);
  return 0;
}
