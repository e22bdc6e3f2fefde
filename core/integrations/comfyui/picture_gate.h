// The size check of a picture that a ComfyUI server hands over: the width
// and height are read from the first bytes of a PNG, JPEG, WebP or GIF file
// while it downloads, and a picture above the limits the image commands
// apply, or whose header cannot be read, is refused before it is kept.
// Other files (videos, unknown formats) pass; only the byte limit of the
// download bounds them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/image/picture_header.h"
#include "platform/result.h"

namespace kivo_core::integrations::comfyui {

// A JPEG's size must show within this many leading bytes.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// Refuses a zero side, a side above the image limits' side or more than
// their pixels.
kivo::Status check_picture_size(const kivo::image::PictureHeader& header);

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
