// The hub access token: reading the token file (surrounding white space
// removed; a missing, unreadable, non-UTF-8 or blank file means no token),
// whether a token may travel in a header, and its masked form for display.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::hub {

// Removes white space in the Unicode sense (White_Space property) from both
// ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// A token file longer than this holds no token.
inline constexpr size_t kMaxTokenFileBytes = 64 * 1024;

// The trimmed content of the token file, or nothing (also for anything but
// a regular file, and for a file longer than kMaxTokenFileBytes).
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Replaces the token file with `token`, owner-only (0600). The bytes go to a
// new file beside it, created exclusively and never through a link, flushed
// and renamed over the path: a link planted at the path is replaced, never
// followed, and no reader sees half a token. Answers 0 or the errno of the
// step that failed; nothing is left behind on failure.
int write_token_file(const std::filesystem::path& path, std::string_view token);

// A token can be sent as "Bearer <token>" only when every byte is visible
// ASCII or a blank: control characters could split or forge header lines.
bool token_fits_header(std::string_view token);

// Every character but the last four replaced by '*'; four or fewer
// characters are masked completely. Characters are UTF-8 code points.
std::string mask_token(std::string_view token);

}  // namespace kivo::hub
