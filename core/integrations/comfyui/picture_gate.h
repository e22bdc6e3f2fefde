// The size check of a picture that a ComfyUI server hands over: the width
// and height are read from the first bytes of a PNG, JPEG, WebP or GIF file
// while it downloads, and a picture above the limits the image commands
// apply, or whose header cannot be read, is refused before it is kept.
// Other files (videos, unknown formats) pass; only the byte limit of the
// download bounds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_core::integrations::comfyui {

inline constexpr uint64_t kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;
// A JPEG's size must show within this many leading bytes.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

struct PictureHeader {
  enum class Kind {
    NeedMore,     // too few bytes to tell (format set once its signature is complete)
    Size,         // width and height read
    NotAPicture,  // none of the four formats
    Unreadable,   // the format's signature with a header that makes no sense
  };
  Kind kind = Kind::NeedMore;
  std::string format;  // "PNG", "JPEG", "WebP", "GIF"; empty when unknown
  uint64_t width = 0;
  uint64_t height = 0;
};

// What the first bytes of a file say about its picture size.
PictureHeader read_picture_header(std::string_view head);

// Refuses a zero side, a side above kMaxPictureSide or more than
// kMaxPicturePixels pixels.
kivo::Status check_picture_size(const PictureHeader& header);

// Follows one download: take() each piece in order, finish() at its end.
class PictureGate {
 public:
  kivo::Status take(std::string_view piece);
  kivo::Status finish();

 private:
  kivo::Status judge(bool at_end);

  std::string head_;
  bool decided_ = false;
};

}  // namespace kivo_core::integrations::comfyui
