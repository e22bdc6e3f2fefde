// ASCII-only text helpers for protocol fields (HTTP header names and values,
// request paths and queries): case is folded for ASCII letters only, so a
// UTF-8 byte never compares equal to a letter.
#pragma once

#include <string>
#include <string_view>

namespace kivo::text {

char ascii_lower(char c);

// Equal when only the case of ASCII letters differs.
bool ascii_iequal(std::string_view a, std::string_view b);

// Without leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

// %XX escapes decoded (either case of hex digit); an invalid or cut escape
// stays as it is. With plus_is_blank ('+' in a query), '+' becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_blank);

}  // namespace kivo::text
