#include "service-client/apis/picture_header.h"

#include "platform/image/picture_header.h"

namespace kivo_art::apis {

kivo::Result<std::optional<PictureSize>> read_picture_size(int fd) {
  using kivo::image::PictureFormat;
  auto header = kivo::image::read_picture_header(fd);
  if (!header) return kivo::make_error(header.error());
  // Only PNG and JPEG are checked here; other files pass as they are.
  if (header->format != PictureFormat::Png && header->format != PictureFormat::Jpeg) {
    return std::optional<PictureSize>();
  }
  const std::string format(kivo::image::format_name(header->format));
  if (header->kind != kivo::image::PictureHeader::Kind::Size) {
    return kivo::make_error("the " + format + " header is unreadable");
  }
  return std::optional<PictureSize>(PictureSize{format, header->width, header->height});
}

kivo::Status check_picture_size(const PictureSize& size, uint64_t max_side, uint64_t max_pixels) {
  if (kivo::image::picture_size_fit(size.width, size.height, max_side, max_pixels) != kivo::image::PictureFit::Fits) {
    return kivo::make_error("the " + size.format + " picture's size " + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + " is outside the supported range (sides 1 to " +
                            std::to_string(max_side) + ", at most " + std::to_string(max_pixels) + " pixels)");
  }
  return kivo::Status::success();
}

}  // namespace kivo_art::apis
