// The format and pixel size a picture file declares in its first bytes
// (PNG, JPEG, WebP, GIF), read before any decoder sees the file, and the
// image limits every picture the program takes in is held to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo::image {

inline constexpr uint64_t kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;
// Fill bytes and segments a JPEG may put before its frame header: far more
// than real files carry, few enough that a hostile file cannot keep the
// reader busy.
inline constexpr int kMaxJpegMarkerBytes = 4096;

enum class PictureFormat { Unknown, Png, Jpeg, Webp, Gif };

// "PNG", "JPEG", "WebP", "GIF"; empty for Unknown.
std::string_view format_name(PictureFormat format);

struct PictureHeader {
  enum class Kind {
    NeedMore,     // the bytes end first (format set once its signature is complete)
    Size,         // width and height read
    NotAPicture,  // none of the four formats
    Unreadable,   // the format's signature with a header that makes no sense
  };
  Kind kind = Kind::NeedMore;
  PictureFormat format = PictureFormat::Unknown;
  uint64_t width = 0;
  uint64_t height = 0;
};

// What the leading bytes `head` of a file say about its picture.
PictureHeader read_picture_header(std::string_view head);

// The same for the file open at `fd`, read with pread (its offset is left
// alone) only as far as the header goes: JPEG segments before the frame
// header are skipped, not read. NeedMore means the file ends first. An error
// only when reading fails.
kivo::Result<PictureHeader> read_picture_header(int fd);
kivo::Result<PictureHeader> read_picture_header_file(const std::string& path);

enum class PictureFit { Fits, NoPixels, TooLarge };

// Whether a size is inside the limits: a zero side has no pixels; a side
// above `max_side` or more than `max_pixels` pixels is too large.
PictureFit picture_size_fit(uint64_t width, uint64_t height, uint64_t max_side = kMaxPictureSide,
                            uint64_t max_pixels = kMaxPicturePixels);

}  // namespace kivo::image
