// The width and height a PNG or JPEG file declares in its header, read with a
// few small reads before anything decodes the picture: a download is refused
// when they exceed the program's image limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/image/picture_header.h"
#include "platform/result.h"

namespace kivo_art::apis {

struct PictureSize {
  std::string format;  // "PNG" or "JPEG"
  uint64_t width = 0;
  uint64_t height = 0;
};

// The size in the header of the file open at `fd` (read with pread, the
// offset is left alone). Nothing when the file starts as neither a PNG nor a
// JPEG; an error when it starts as one but its header cannot be read.
kivo::Result<std::optional<PictureSize>> read_picture_size(int fd);

// The program's image limits: sides from 1 to kMaxPictureSide, at most
// kMaxPicturePixels pixels.
using kivo::image::kMaxPictureSide;
using kivo::image::kMaxPicturePixels;

// Refuses a size outside those limits (or the given ones), with a text
// naming the format and the size.
kivo::Status check_picture_size(const PictureSize& size, uint64_t max_side = kMaxPictureSide,
                                uint64_t max_pixels = kMaxPicturePixels);

}  // namespace kivo_art::apis
