#include "core/integrations/comfyui/picture_gate.h"

#include <string>

namespace kivo_core::integrations::comfyui {
namespace {

using kivo::image::PictureHeader;
using Kind = PictureHeader::Kind;
using kivo::image::kMaxPictureSide;
using kivo::image::kMaxPicturePixels;

kivo::Status unreadable(const PictureHeader& header) {
  return kivo::make_error("its " + std::string(kivo::image::format_name(header.format)) + " header cannot be read");
}

}  // namespace

kivo::Status check_picture_size(const PictureHeader& header) {
  const std::string format(kivo::image::format_name(header.format));
  const std::string size = std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels";
  switch (kivo::image::picture_size_fit(header.width, header.height)) {
    case kivo::image::PictureFit::Fits: break;
    case kivo::image::PictureFit::NoPixels: return kivo::make_error("a " + format + " of " + size + " has no picture");
    case kivo::image::PictureFit::TooLarge:
      return kivo::make_error("a " + format + " of " + size + " is above the limits of " +
                              std::to_string(kMaxPictureSide) + " pixels a side and " +
                              std::to_string(kMaxPicturePixels) + " pixels");
  }
  return {};
}

kivo::Status PictureGate::take(std::string_view piece) {
  if (decided_) return {};
  head_.append(piece.substr(0, kMaxHeaderBytes - head_.size()));
  return judge(false);
}

kivo::Status PictureGate::finish() {
  if (decided_) return {};
  return judge(true);
}

kivo::Status PictureGate::judge(bool at_end) {
  const PictureHeader header = kivo::image::read_picture_header(head_);
  switch (header.kind) {
    case Kind::NeedMore:
      if (header.format == kivo::image::PictureFormat::Unknown && at_end) break;  // too short to be a picture
      if (at_end || head_.size() >= kMaxHeaderBytes) return unreadable(header);
      return {};
    case Kind::Unreadable: return unreadable(header);
    case Kind::Size:
      if (auto fits = check_picture_size(header); !fits) return fits;
      break;
    case Kind::NotAPicture: break;
  }
  decided_ = true;
  head_.clear();
  head_.shrink_to_fit();
  return {};
}

}  // namespace kivo_core::integrations::comfyui
