// The image library (libvips) as the image commands use it: loading a file by
// the loader its extension names or by its leading bytes, the size limits
// every command applies before decoding, conversion to 8-bit RGB, and PNG
// writing through an atomic replacement. Images stay lazy pipelines until
// they are written, so decoding streams where the operation allows.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/files/image_signature.h"
#include "platform/result.h"

namespace kivo_lib::files::vips {

// Owns one reference to an image.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(Image&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  VipsImage* get() const { return image_; }
  VipsImage** out() { return &image_; }
  int width() const { return image_->Xsize; }
  int height() const { return image_->Ysize; }

 private:
  VipsImage* image_ = nullptr;
};

// Starts the library once per process.
void start();

// The library's pending error text, cleared.
std::string error_text();

// Most pixels an image command decodes or makes: a 200-megapixel phone photo
// (16320x12240) passes, a picture of 16384x16384 does not. The decoded
// picture and its result each take a few bytes a pixel.
inline constexpr uint64_t kMaxImagePixels = 200'000'000;

// Refuses a zero side, a side above kivo::image::kMaxPictureSide or more than
// kMaxImagePixels pixels.
kivo::Status check_size(uint64_t width, uint64_t height);

// Sequential access lets decoding stream, for operations that read rows in
// order; operations that jump (rotation) need random access.
enum class Access { Sequential, Random };

// Checks a file before a loader may see it: a regular, non-empty file that
// starts with the signature of `expected` (any signature for Other), long
// enough for that format's header, whose declared size (where the first
// bytes hold it) is inside the limits. `extension` is for the message.
kivo::Status check_image_file(const std::string& path, ImageFormat expected, std::string_view extension);

// Loads with the loader the extension of the path's last component names
// (letter case ignored); the file's contents are not consulted to choose,
// only checked (check_image_file) against what that loader reads. The size
// is checked from the header, before any pixel is decoded.
kivo::Result<Image> load_by_extension(const std::string& path, Access access);

// Loads with the loader the file's leading bytes name. Fails with the
// library's text when no loader recognises them. Size checked as above.
kivo::Result<Image> load_sniffed(const std::string& path);

// 8-bit RGB: grey expanded, 16-bit samples scaled down, alpha dropped.
kivo::Result<Image> to_rgb8(VipsImage* image);

// Writes an 8-bit RGB or grey image as PNG to `name` in the open folder
// `folder` through a temporary file there and a rename. Decoding errors met
// while the pipeline runs are answered here.
kivo::Status save_png(VipsImage* image, int folder, const std::string& name);

}  // namespace kivo_lib::files::vips
