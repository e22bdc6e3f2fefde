// The nesting bound every JSON reader of outside bytes applies. A parsed tree
// is converted, copied and written by recursive code (nlohmann's copies,
// dump and ordered_json conversions among it), so text nested thousands deep
// must be refused while it is read, before any tree of that depth exists.
// The text reader and the nlohmann helpers (bounded_parse.h) share one limit
// and one message.
#pragma once

#include <string_view>

namespace kivo::json {

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr int kMaxNesting = 127;
inline constexpr std::string_view kNestingMessage = "recursion limit exceeded";

}  // namespace kivo::json
