// Test helper: pictures of noise written by the image library's saver for
// the name's extension, for the picture worker tests.
#pragma once

#include <filesystem>

namespace kivo_lib::pictures::testing {

// `width` x `height` grey noise as RGB; fails the test when it cannot be written.
void write_noise_picture(const std::filesystem::path& path, int width, int height);

}  // namespace kivo_lib::pictures::testing
