// Progress lines a render prints to the console, and the number formats they
// use. Each line is flushed at once: the queue runner relays a child's
// output as it comes, and a render that crashes keeps what it printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo::text {

// Writes the text to standard output as is and flushes.
void say(const std::string& text);

// Writes the text and a line break to standard output and flushes.
void say_line(const std::string& text);

// The shortest decimal that reads back as the same double ("0.5", "0.1").
std::string shortest_decimal(double value);

// The value with exactly `decimals` digits after the point ("0.250").
std::string fixed_decimals(double value, int decimals);

// Texts and lists as the render log shows them, quoted but not escaped:
// Some("a") or None; ["a", "b"]; Some(["a"]) or None.
std::string optional_quoted(const std::optional<std::string>& value);
std::string quoted_list(const std::vector<std::string>& values);
std::string optional_quoted_list(const std::optional<std::vector<std::string>>& values);

// The values as shortest decimals: [1, 0.5].
std::string decimal_list(const std::vector<double>& values);

}  // namespace kivo::text
