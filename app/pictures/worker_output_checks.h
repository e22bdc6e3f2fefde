// What KIVO checks of what a picture worker hands back, outside bytes all:
// that a PNG is one (the signature, chunks that fit the file with their
// checksums, the header first with a size inside the limits, pixel data, the
// end chunk last), and that its texts are fit to show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::pictures {

kivo::Status check_png_bytes(std::string_view bytes);

// The same for a sealed memfd (or any file that cannot shrink) of `size` bytes.
kivo::Status check_png_structure(int fd, uint64_t size);

// The text as valid UTF-8 (U+FFFD for what is not) without control
// characters, at most a few hundred bytes.
std::string cleaned_text(std::string_view text);

}  // namespace kivo_lib::pictures
