// The image library (libvips) as the picture worker uses it: loading a file
// by the loader its leading bytes name (or its extension), always through
// the descriptor KIVO opened, the size limits every command applies before
// decoding, conversion to 8-bit RGB, and PNG writing into a descriptor.
// Images stay lazy pipelines until they are written, so decoding streams
// where the operation allows. Only the worker program links this: KIVO's
// own process never runs the library over a file's bytes.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/files/beneath_path.h"
#include "app/pictures/image_signature.h"
#include "app/pictures/picture_file.h"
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

// Sequential access lets decoding stream, for operations that read rows in
// order; operations that jump (rotation) need random access.
enum class Access { Sequential, Random };

// Tests only, null in the program: called with the path and the picture's
// descriptor each time a decoder has been given the picture's bytes as far as
// `end`, and once the loader has read the header, before any pixel is decoded.
inline void (*after_picture_read)(const std::string& path, int fd, uint64_t end) = nullptr;
inline void (*after_picture_header)(const std::string& path) = nullptr;

// Tests only, null in the program: called each time the library has
// written a piece of an output picture, before the write returns.
inline void (*while_picture_written)() = nullptr;

// Loads with the loader the extension of the path's last component names
// (letter case ignored); the file's contents are not consulted to choose,
// only checked against what that loader reads: a regular, non-empty file
// that starts with the loader's signature, long enough for that format's
// header, whose declared size (where the first bytes hold it) is inside the
// limits. The size is checked again from the header the loader read, before
// any pixel is decoded.
kivo::Result<Image> load_by_extension(const PictureFile& file, Access access);
// The same with the loader `extension` names, whatever the path's is.
kivo::Result<Image> load_by_extension(const PictureFile& file, Access access, std::string_view extension);

// Loads the open file with the loader its leading bytes name, as browsers
// choose a decoder, among the formats KIVO reads (OpenEXR's included), or,
// when none does, by its extension as above. Size checked as above. A PNG's
// loader reads it without its text chunks and with its image data checksums
// right (kivo::image::PngForDecoder), and a JPEG of more scans than any
// picture has is refused (check_jpeg_scans), here and above.
kivo::Result<Image> load_by_content(const PictureFile& file, Access access = Access::Sequential);

// The orientation (1 to 8) browsers show the picture behind `decoded` (an
// image the load_* functions gave) with: its EXIF orientation when the
// library's JPEG or PNG loader read it (core/tensor/exif_orientation.h), 1
// otherwise.
int shown_orientation(VipsImage* decoded);

// Whether turning a picture by `orientation` reads it out of row order:
// a streamed picture is then held whole first (held_whole).
bool turns_out_of_order(int orientation);

// `image` computed once, rows in order, and held whole in memory, where a
// turn may read it in any order.
kivo::Result<Image> held_whole(VipsImage* image);

// `decoded` turned as it shows (vips_autorot's turns); orientation 1 gives
// the image itself.
kivo::Result<Image> upright(VipsImage* decoded, int orientation);

// Refuses a JPEG whose scans pass over its blocks more often than any
// picture's do (jpeg_scans_refusal in platform/image/picture_structure.h)
// before a decoder runs: each scan can be a pass over every block of the
// picture, so a few KiB of them keep a decoder busy for seconds, a few MiB
// for minutes. The loaders above check this themselves.
kivo::Status check_jpeg_scans(const PictureFile& file);

// `text`, an error about the picture named `name`, naming it as the user
// gave it: a descriptor's name the library opened it by (/proc/self/fd/N)
// becomes `name`, and a text that does not name it says which picture it is
// about.
std::string naming_picture(std::string text, const std::string& name);

// 8-bit RGB: grey expanded, 16-bit samples scaled down, alpha dropped.
kivo::Result<Image> to_rgb8(VipsImage* image);

// Whether every read of the picture behind `decoded` (an image the load_*
// functions gave) succeeded; ask once its pixels are computed. The library
// can lose a failed read on one of its threads and fill rows with black.
kivo::Status check_read(VipsImage* decoded);

// Writes an 8-bit RGB or grey image made from `decoded` as PNG into `fd`.
// Decoding errors met while the pipeline runs, check_read's included, are
// answered here.
kivo::Status save_png(VipsImage* image, VipsImage* decoded, int fd);

}  // namespace kivo_lib::files::vips
