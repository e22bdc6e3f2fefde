// Random hexadecimal text for the names of temporary and set-aside files, so
// that a name another program picked cannot be guessed ahead of time.
#pragma once

#include <cstddef>
#include <string>

namespace kivo_core::files {

// `digits` lowercase hex digits (at most 16).
std::string random_name_suffix(size_t digits = 16);

}  // namespace kivo_core::files
