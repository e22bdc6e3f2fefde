// A picture's EXIF orientation as browsers read it (core/tensor/exif_orientation.h)
// and a PNG turned by it as the renders decode their sources
// (core/tensor/image_codec.h). The first byte picks: even, the rest is an
// EXIF block; odd, a PNG file. A block gives an orientation from 1 to 8, the
// same with JPEG's "Exif" prefix as without, and its turn puts every pixel
// of a small picture at a place of its own inside the turned picture. A PNG
// decodes to exactly its pixels, or is refused with a text.
#include <set>
#include <string>
#include <utility>

#include "core/tensor/exif_orientation.h"
#include "core/tensor/image_codec.h"
#include "fuzz/fuzz_support.h"

namespace files = kivo_core::files;

namespace {

void check_block(std::string_view block) {
  const int orientation = files::exif_orientation(block);
  kivo_fuzz::check(orientation >= 1 && orientation <= 8, "an orientation is 1 to 8");
  if (!block.starts_with(std::string_view("Exif\0\0", 6))) {
    kivo_fuzz::check(files::exif_orientation(std::string("Exif\0\0", 6) + std::string(block)) == orientation,
                     "the Exif prefix changes nothing");
  }
  // Sides from the block's first bytes: every turn of every small picture.
  const uint32_t width = 1 + (block.empty() ? 0 : static_cast<uint8_t>(block[0]) % 9);
  const uint32_t height = 1 + (block.size() < 2 ? 0 : static_cast<uint8_t>(block[1]) % 9);
  const bool swapped = files::orientation_swaps_sides(orientation);
  const uint32_t shown_width = swapped ? height : width, shown_height = swapped ? width : height;
  std::set<std::pair<uint32_t, uint32_t>> places;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto place = files::shown_place(x, y, width, height, orientation);
      kivo_fuzz::check(place.x < shown_width && place.y < shown_height, "a pixel shows inside the picture");
      places.emplace(place.x, place.y);
    }
  }
  kivo_fuzz::check(places.size() == static_cast<size_t>(width) * height, "no two pixels show at one place");
}

// Past this many pixels only the header matters: a fuzzed header may ask for
// any size the limits allow, which is slow to fill, not wrong.
constexpr uint64_t kMostDecodedPixels = uint64_t{1} << 20;

uint32_t be32(std::string_view bytes) {
  uint32_t value = 0;
  for (const char c : bytes.substr(0, 4)) value = value << 8 | static_cast<uint8_t>(c);
  return value;
}

void check_png(std::string_view bytes) {
  if (bytes.size() >= 24 && uint64_t{be32(bytes.substr(16))} * be32(bytes.substr(20)) > kMostDecodedPixels) return;
  const auto decoded = files::decode_image_bytes(bytes, "png");
  if (!decoded) {
    kivo_fuzz::check(!decoded.error().empty(), "a refusal has a text");
    return;
  }
  kivo_fuzz::check(decoded->pixels.size() == static_cast<size_t>(decoded->width) * decoded->height * 3,
                   "the pixels fill the picture");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = kivo_fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_block(rest);
  } else {
    check_png(rest);
  }
  return 0;
}
