/*
 * Turns a path and a size into a picture file of noise. The pixels are made first, from the path
 * alone, as one tightly packed RGB buffer of width * 3 bytes a row; the path's extension then
 * picks the encoder that writes them. Each encoder reads that buffer without changing it and
 * answers false on a failure it notices, which the entry point reports as a test failure.
 */
#include "noise_pictures.h"

// Each format's own encoder, not the image library the workers read with:
// the test process then runs none of that library's threads, whose idle end
// once hung a whole test run (core/tensor/image_codec.cpp).
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kivo_lib::pictures::testing {

namespace {

// Grey noise around mid-grey, the same in all three channels; each file's
// own, so that no two pictures of a test are the same bytes.
std::vector<uint8_t> noise_pixels(const std::filesystem::path& path, int width, int height) {
  // The seed is the path's hash cut to 32 bits. The size plays no part in it, so one path asked
  // for at two sizes starts with the same run of greys.
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(path.string())));
  std::normal_distribution<double> grey(128.0, 50.0);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t at = 0; at < pixels.size(); at += 3) {
    const double value = grey(random);
    // Clamped before the cast, since converting a double outside the byte's range is undefined:
    // -3.2 gives 0, 260.7 gives 255, and 99.9 is cut to 99.
    const auto byte = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    pixels[at] = pixels[at + 1] = pixels[at + 2] = byte;
  }
  return pixels;
}

bool write_png(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed without padding.
  const bool written = png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return written;
}

// The manager must stay the first member: the error handler gets only a pointer to it and casts
// that back to the whole struct to reach the jump buffer.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf failed;
};

bool write_jpeg(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& pixels) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  jpeg_compress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  // libjpeg's own handler ends the process, and a replacement must not return to the library, so
  // this one jumps out.
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->failed, 1);
  };
  // Set before the first libjpeg call that can fail. The file was opened earlier, so its owner
  // still closes it on this return.
  if (setjmp(errors.failed) != 0) {
    jpeg_destroy_compress(&jpeg);
    return false;
  }
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file.get());
  jpeg.image_width = static_cast<JDIMENSION>(width);
  jpeg.image_height = static_cast<JDIMENSION>(height);
  jpeg.input_components = 3;
  jpeg.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space set above and include a quality, so they come
  // between the two.
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 75, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < jpeg.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(jpeg.next_scanline) * width * 3;
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  // Flushed here because the closing deleter's result is dropped; a full disk shows as false.
  return std::fflush(file.get()) == 0;
}

bool write_webp(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& pixels) {
  uint8_t* encoded = nullptr;
  const size_t size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 75.0f, &encoded);
  if (size == 0) return false;
  std::ofstream out(path, std::ios::binary);
  // If the file did not open, this write does nothing and the flush below gives false, after the
  // encoder's buffer is freed.
  out.write(reinterpret_cast<const char*>(encoded), static_cast<std::streamsize>(size));
  WebPFree(encoded);
  return static_cast<bool>(out.flush());
}

bool write_tiff(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& pixels) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  // TIFFSetField takes variadic arguments, so the casts give width and height the type it reads.
  // The first refused field skips the rest and every row, yet the file is still closed.
  bool written = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1;
  for (int y = 0; written && y < height; ++y) {
    auto* row = const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(y) * width * 3;
    written = TIFFWriteScanline(tiff, row, static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  return written;
}

}  // namespace

void write_noise_picture(const std::filesystem::path& path, int width, int height) {
  const std::string extension = path.extension().string();
  const std::vector<uint8_t> pixels = noise_pixels(path, width, height);
  bool written = false;
  if (extension == ".png") {
    written = write_png(path, width, height, pixels);
  } else if (extension == ".jpg" || extension == ".jpeg") {
    written = write_jpeg(path, width, height, pixels);
  } else if (extension == ".webp") {
    written = write_webp(path, width, height, pixels);
  } else if (extension == ".tif" || extension == ".tiff") {
    written = write_tiff(path, width, height, pixels);
  } else {
    // Extensions are compared exactly, so ".PNG" lands here too. FAIL returns from this function
    // only; the calling test runs on.
    FAIL() << "no noise picture is written as " << extension;
  }
  EXPECT_TRUE(written) << "could not write " << path;
}

}  // namespace kivo_lib::pictures::testing
