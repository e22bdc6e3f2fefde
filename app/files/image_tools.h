// The seven image tools: each has a picture worker read an image (loader
// chosen by the path's extension), apply one operation and writes the result as a PNG without
// alpha in the app folder's "temp" or "resized" folder, named from the
// source's stem ("cat.png" blurred -> "temp/cat-blur.png"; another source's
// output there is never replaced, see output_names.h), answering the new
// file's path. A source that cannot be read (an error naming it), a size
// outside the supported range, a bad sigma or a failed write is an error,
// never a path. Each ends early, with an error, once `stop` is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::files {

// The last component of the path less its extension: "cat.final.png" ->
// "cat.final", ".png" -> ".png", "cat" -> "cat". None for a path without a
// last component ("/", ".." at the end).
std::optional<std::string> image_stem(std::string_view path);

// temp/{stem}-noise.png: Gaussian noise of standard deviation 10 on each RGB
// channel, new noise on every call.
kivo::Result<std::string> add_noise_to_image(const std::string& path, std::stop_token stop = {});
// resized/{stem}-_{w}x{h}.png, exactly w x h pixels.
kivo::Result<std::string> image_resize(const std::string& path, uint32_t width, uint32_t height,
                                       std::string_view filter, std::stop_token stop = {});
// temp/{stem}-edge.png: Canny edges (sigma 1.4, thresholds 1 and 128) as 0/255 grey.
kivo::Result<std::string> find_edges(const std::string& path, std::stop_token stop = {});
// temp/{stem}-luma.png: BT.709 luminance as grey.
kivo::Result<std::string> luma_map(const std::string& path, std::stop_token stop = {});
// temp/{stem}-blur.png: separable Gaussian blur, radius ceil(2 sigma), sigma in (0, 100].
kivo::Result<std::string> gaussian_blur(const std::string& path, float sigma, std::stop_token stop = {});
// temp/{stem}-invert.png: 255 minus each RGB value; alpha dropped unblended.
kivo::Result<std::string> invert_image(const std::string& path, std::stop_token stop = {});
// temp/{stem}-rotate.png: turned 90 degrees clockwise. Prints "rotate image {path}".
kivo::Result<std::string> rotate_image(const std::string& path, std::stop_token stop = {});

}  // namespace kivo_lib::files
