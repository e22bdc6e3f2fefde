// What KIVO checks of what a picture worker hands back, outside bytes all:
// that a PNG is one (the signature, chunks that fit the file with their
// checksums, the header first with a size inside the limits, pixel data, the
// end chunk last), and that its texts, and the pictures' names in them, are
// fit to show.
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
// characters (a space for each run of them; the line and paragraph
// separators and the marks that turn the text's direction count as such),
// at most a few hundred bytes.
std::string cleaned_text(std::string_view text);

// A picture's name as texts show it: cleaned as cleaned_text cleans, but
// whole (a path a file can be opened by is never cut, nor trimmed), so it
// keeps the extension given; cleaning it again changes nothing.
std::string shown_name(std::string_view name);

// `text` cleaned as cleaned_text cleans, the picture's name in it (as given
// or as shown) shown whole by shown_name.
std::string text_naming(std::string_view name, std::string_view text);

// An error text about the picture `name`: text_naming, led by "{shown name}
// could not be read: " when the text does not name the picture.
std::string picture_error(std::string_view name, std::string_view text);

}  // namespace kivo_lib::pictures
