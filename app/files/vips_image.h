// The image library (libvips) as the image commands use it: loading a file by
// the loader its extension names or by its leading bytes, always through the
// descriptor the file was checked by, the size limits every command applies
// before decoding, conversion to 8-bit RGB, and PNG writing through an
// atomic replacement. Images stay lazy pipelines until they are written, so
// decoding streams where the operation allows.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/files/beneath_path.h"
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

// A picture command's work with the library, from its first load to its
// last write, is one turn: turns run one at a time in the process (others
// wait), and a thread's turns nest. The library keeps one error text for
// the whole process, which its own loaders clear and its threads add to,
// so only then is the text read after a failure that call's own; and at
// most one picture's memory is held at a time, however many commands
// come at once. A turn starts with the text cleared.
class LibraryTurn {
 public:
  LibraryTurn();
  ~LibraryTurn();
  LibraryTurn(const LibraryTurn&) = delete;
  LibraryTurn& operator=(const LibraryTurn&) = delete;
};

// The library's pending error text, cleared.
std::string error_text();

// Stops the computing of pictures made from `image` once `stop` is asked
// (no one waits for them any more): the next piece of work fails, so the
// call computing them ends within moments with an error, and its turn with
// it. Must not outlive the image.
class StopWhenAsked {
 public:
  StopWhenAsked(VipsImage* image, std::stop_token stop);

 private:
  struct Kill {
    VipsImage* image;
    void operator()() const;
  };
  std::stop_callback<Kill> callback_;
};

// Tests only, null in the program: called on the asking thread once a
// picture's computing has been told to stop.
inline void (*after_stop_asked)() = nullptr;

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

// A picture file opened once, without blocking on what is at the name, and
// checked to be a regular file. Everything that decodes it reads this
// descriptor and never opens the name again: a name swapped after the check
// (for a FIFO without a writer, or another file) changes nothing.
struct PictureFile {
  std::string path;
  UniqueFd fd;
  uint64_t size = 0;
  std::string lead;  // the first bytes, as far as the checks read
};

// How a folder at the path is answered: as any other file that is not a
// regular one, or with the system's text for reading a folder.
enum class FolderAnswer { NotRegularFile, SystemError };

// Opens `path`: a pipe, socket or device (and a folder, unless `folder` says
// otherwise) is refused as "not a regular file: <path>", other failures in
// the system's words. The leading bytes are read from the descriptor.
kivo::Result<PictureFile> open_picture(const std::string& path, FolderAnswer folder = FolderAnswer::NotRegularFile);

// Tests only: called with the path once open_picture has checked the file,
// before anything reads it further; null in the program.
inline void (*after_picture_check)(const std::string& path) = nullptr;

// Tests only, null in the program: called with the path each time a
// decoder has been given the picture's bytes as far as `end`, and once the
// loader has read the header, before any pixel is decoded.
inline void (*after_picture_read)(const std::string& path, uint64_t end) = nullptr;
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
kivo::Result<Image> load_by_extension(const std::string& path, Access access);

// Loads the open file with the loader its leading bytes name, or, when none
// does, by its extension as above. Size checked as above.
kivo::Result<Image> load_by_content(const PictureFile& file);

// 8-bit RGB: grey expanded, 16-bit samples scaled down, alpha dropped.
kivo::Result<Image> to_rgb8(VipsImage* image);

// Whether every read of the picture behind `decoded` (an image the load_*
// functions gave) succeeded; ask once its pixels are computed. The library
// can lose a failed read on one of its threads and fill rows with black.
kivo::Status check_read(VipsImage* decoded);

// Writes an 8-bit RGB or grey image made from `decoded` as PNG to `name` in
// the open folder `folder` through a temporary file there and a rename.
// Decoding errors met while the pipeline runs, check_read's included, are
// answered here and leave no file.
kivo::Status save_png(VipsImage* image, VipsImage* decoded, int folder, const std::string& name);

}  // namespace kivo_lib::files::vips
