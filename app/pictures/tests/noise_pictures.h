// Test helper: pictures of noise written by each format's own encoder
// (libpng, libjpeg, libwebp, libtiff), for the picture worker tests.
#pragma once

#include <filesystem>

namespace kivo_lib::pictures::testing {

// `width` x `height` grey noise as RGB, in the format the name's extension
// says (.png, .jpg, .webp, .tif); fails the test when it cannot be written.
void write_noise_picture(const std::filesystem::path& path, int width, int height);

}  // namespace kivo_lib::pictures::testing
