// A text in double quotes with quotes, backslashes and control characters
// escaped, the form console lines and error texts show values in:
// "a\"b\n\u{1}".
#pragma once

#include <string>
#include <string_view>

namespace kivo::text {

std::string escaped_quoted(std::string_view text);

}  // namespace kivo::text
