// The longest start of a UTF-8 text within a byte limit that does not split a
// character (prompt limits are counted in bytes).
#pragma once

#include <cstddef>
#include <string>

namespace kivo::text {

std::string utf8_prefix(std::string text, size_t max_bytes);

// The prompt the FLUX and Z-Image drivers render: utf8_prefix, then one
// trailing space and after it one trailing comma removed.
std::string trimmed_prompt(std::string prompt, size_t max_bytes);

}  // namespace kivo::text
