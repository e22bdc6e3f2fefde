// Image files <-> 8-bit RGB pixels. A file's extension must name a picture
// format; what decodes it is what its content is, as browsers choose (a JPEG
// named .png is a JPEG), and a saved file's format is its extension's. PNG
// goes through libpng (its text chunks never inflated, its checksums looked
// at as browsers do); JPEG, WebP, TIFF, GIF, EXR, BMP and the other formats
// through libvips (loaders sniff the content), a JPEG whose scans cost more than any picture's refused
// (platform/image/picture_structure.h). Every source becomes 8-bit RGB: alpha is dropped, grey is
// expanded, 16-bit samples are scaled down, and the picture is turned as
// browsers show it (a JPEG's or PNG's EXIF orientation, exif_orientation.h).
// Files are written atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kivo_core::files {

// Rows top to bottom, pixels left to right, three bytes (R, G, B) each.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The lower-cased extension of the path's last component ("" when none).
std::string image_extension(std::string_view path);

// Decoding holds every pixel in memory: a header declaring more pixels than
// kivo::image::kMaxPicturePixels is refused before anything is allocated.
// With a picture file decoder set, the file goes to it instead.
kivo::Result<RgbImage> decode_image_file(const std::string& path);

// How decode_image_file reads a file when set: the program keeps decoders
// out of its own process (picture workers) and sets one at start, and hands
// it to the engine module, which has its own copy of this setting. Empty:
// decoded here.
using PictureFileDecoder = std::function<kivo::Result<RgbImage>(const std::string& path)>;
void set_picture_file_decoder(PictureFileDecoder decoder);
PictureFileDecoder picture_file_decoder();
kivo::Status encode_image_file(const RgbImage& image, const std::string& path);

// In-memory forms, by an extension such as "png" or "jpg".
kivo::Result<RgbImage> decode_image_bytes(std::string_view bytes, std::string_view extension);
kivo::Result<std::string> encode_image_bytes(const RgbImage& image, std::string_view extension);

}  // namespace kivo_core::files
