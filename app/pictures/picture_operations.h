// The picture tools' operations on a decoded picture, as the picture worker
// runs them: each makes a lazy image from the decoded one, computed as it
// is written. Resizing and edges pull the source's rows through our own
// resampler and edge finder.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/pictures/vips_image.h"
#include "core/tensor/image_resize.h"
#include "platform/result.h"

namespace kivo_lib::files {

// "Nearest", "Triangle", "CatmullRom", "Gaussian"; anything else is Lanczos 3.
kivo_core::files::ResampleFilter resample_filter_named(std::string_view name);

}  // namespace kivo_lib::files

namespace kivo_lib::files::vips {

// Gaussian noise of standard deviation 10 on each RGB channel, new noise on
// every call.
kivo::Result<Image> noisy(VipsImage* decoded);
// Exactly width x height pixels, with the filter named as resample_filter_named takes it.
kivo::Result<Image> resized(VipsImage* decoded, uint32_t width, uint32_t height, std::string_view filter);
// Canny edges (sigma 1.4, thresholds 1 and 128) as 0/255 grey.
kivo::Result<Image> edges(VipsImage* decoded);
// BT.709 luminance as grey.
kivo::Result<Image> luma(VipsImage* decoded);
// Separable Gaussian blur, radius ceil(2 sigma).
kivo::Result<Image> blurred(VipsImage* decoded, double sigma);
// 255 minus each RGB value; alpha dropped unblended.
kivo::Result<Image> inverted(VipsImage* decoded);
// Turned 90 degrees clockwise.
kivo::Result<Image> rotated(VipsImage* decoded);

}  // namespace kivo_lib::files::vips
