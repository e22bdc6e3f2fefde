// A picture file as KIVO hands it to a picture worker: opened once by KIVO,
// without blocking on what is at the name, and read by the worker only
// through that descriptor. Also the table of the picture formats the image
// commands read, by extension, which both sides consult. No image library
// here: KIVO's own process links this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/files/beneath_path.h"
#include "app/pictures/image_signature.h"
#include "platform/result.h"

namespace kivo_lib::files::vips {

// A picture file opened once and checked to be a regular file. Everything
// that decodes it reads this descriptor and never opens the name again: a
// name swapped after the check (for a FIFO without a writer, or another
// file) changes nothing.
struct PictureFile {
  std::string path;
  UniqueFd fd;
  uint64_t size = 0;
  std::string lead;  // the first bytes, as far as the checks read
};

// Most pixels an image command decodes or makes: a 200-megapixel phone photo
// (16320x12240) passes, a picture of 16384x16384 does not. The decoded
// picture and its result each take a few bytes a pixel.
inline constexpr uint64_t kMaxImagePixels = 200'000'000;

// Refuses a zero side, a side above kivo::image::kMaxPictureSide or more than
// kMaxImagePixels pixels.
kivo::Status check_size(uint64_t width, uint64_t height);

// Leading bytes read for the checks: enough for a JPEG frame header behind
// the usual metadata segments.
inline constexpr size_t kLeadBytes = 64 * 1024;

// How a folder at the path is answered: as any other file that is not a
// regular one, or with the system's text for reading a folder.
enum class FolderAnswer { NotRegularFile, SystemError };

// Opens `path`: a pipe, socket or device (and a folder, unless `folder` says
// otherwise) is refused as "not a regular file: <path>", other failures in
// the system's words. The leading bytes are read from the descriptor.
kivo::Result<PictureFile> open_picture(const std::string& path, FolderAnswer folder = FolderAnswer::NotRegularFile);

// The picture behind a descriptor another process opened (and its size
// then): the leading bytes are read from it.
kivo::Result<PictureFile> picture_of_descriptor(std::string path, UniqueFd fd, uint64_t size);

// Tests only: called with the path once open_picture has checked the file,
// before anything reads it further; null in the program.
inline void (*after_picture_check)(const std::string& path) = nullptr;

// What a picture should cost to read, from what its first bytes declare
// (PNG, JPEG, WebP, GIF): few pixels in a small file is a small picture.
// Only a quick estimate: the worker's caps and bounds are the defence.
struct PictureCost {
  bool small = false;
  uint64_t expected_bytes = 0;  // 0: unknown
  uint64_t pixels = 0;          // 0: unknown
  uint32_t sample_bytes = 2;    // 16-bit unless the header says 8
};
PictureCost picture_cost(const PictureFile& file);

struct LoaderName {
  std::string_view extension;
  const char* loader;  // the image library's loader
  ImageFormat format;  // the signature the loader needs; Other: it finds the format itself
};

// The extension of the last component, lower-cased; empty when none.
std::string lower_extension(std::string_view path);

// The loader an extension names; "The file extension .x was not recognized
// as an image format" (or that none could be determined) otherwise.
kivo::Result<const LoaderName*> loader_of_extension(const std::string& extension);

// The entry of the image library's loader `loader` ("jpegload"); null when
// no picture format KIVO reads is read by it.
const LoaderName* loader_of_library(std::string_view loader);

}  // namespace kivo_lib::files::vips
