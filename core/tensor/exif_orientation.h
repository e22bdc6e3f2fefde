// A picture's EXIF orientation, read as browsers read it, and where each
// stored pixel shows once it is applied. Browsers show a JPEG (its APP1
// "Exif" segment) and a PNG (its eXIf chunk before the pixel data) turned
// by the Orientation entry of the first image directory when it is one
// SHORT from 1 to 8; they ignore it in other formats. The block is read with
// libexif, the reader the image library uses.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_core::files {

// The orientation (1 to 8) an EXIF block asks for; 1 when it holds none, or
// one browsers ignore. `block` starts with "Exif\0\0" (JPEG's APP1 segment)
// or directly with the TIFF header (PNG's eXIf chunk).
int exif_orientation(std::string_view block);

// The orientation browsers apply to a picture the image library decoded
// with `loader` (its nickname, "jpegload_source" say) and whose EXIF block
// it read as `block`: JPEG's and PNG's, 1 for any other format.
int shown_orientation(std::string_view loader, std::string_view block);

// Whether the picture shows with its sides swapped (orientations 5 to 8).
bool orientation_swaps_sides(int orientation);

// Where stored pixel (x, y) of a width x height picture shows once turned
// by `orientation` (1 to 8, as vips_autorot turns it); the shown picture is
// height x width when the sides swap.
struct ShownPlace {
  uint32_t x = 0;
  uint32_t y = 0;
};
ShownPlace shown_place(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int orientation);

}  // namespace kivo_core::files
