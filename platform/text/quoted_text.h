// A text in double quotes with quotes, backslashes and control characters
// escaped, the form console lines and error texts show values in:
// "a\"b\n\u{1}".
#pragma once

#include <string>
#include <string_view>

namespace kivo::text {

std::string escaped_quoted(std::string_view text);

// A file path in double quotes with only quotes and backslashes escaped, as
// render logs and image errors show paths.
std::string quoted_path(std::string_view path);

// The same escapes of backslashes and control characters without the quotes
// (quotes stay as they are), for an outside text inside a console line or an
// error text: a\nb becomes a\\nb, a line break becomes \n.
std::string escaped_controls(std::string_view text);

}  // namespace kivo::text
