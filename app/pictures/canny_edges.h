// Canny edge detection on a smoothed 8-bit grey image read row by row: Sobel
// gradients (the border pixels repeated outwards), non-maximum suppression
// along the gradient direction rounded to 0, 45, 90 or 135 degrees, then
// hysteresis (pixels at or above `high` start an edge, 8-connected pixels at
// or above `low` continue it).
//
// Memory: one byte per pixel for the answer, which also holds each pixel's
// class while the edges are traced, plus a few rows; gradients are never kept
// for the whole picture.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::files {

// Copies row `y` (`width` bytes) of the grey image into `out`; rows are asked
// for top to bottom, each once.
using GreyRows = std::function<kivo::Status(uint32_t y, uint8_t* out)>;

// One byte per pixel, rows top to bottom: 255 on an edge, 0 elsewhere. Pixels
// on the image border are never edges. An error from `rows` is passed on.
kivo::Result<std::vector<uint8_t>> canny_edges(const GreyRows& rows, uint32_t width, uint32_t height, float low,
                                               float high);

}  // namespace kivo_lib::files
