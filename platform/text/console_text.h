// Progress lines a render prints to the console, and the number formats they
// use. Each line is flushed at once: the queue runner relays a child's
// output as it comes, and a render that crashes keeps what it printed.
#pragma once

#include <string>

namespace kivo::text {

// Writes the text to standard output as is and flushes.
void say(const std::string& text);

// The shortest decimal that reads back as the same double ("0.5", "0.1").
std::string shortest_decimal(double value);

// The value with exactly `decimals` digits after the point ("0.250").
std::string fixed_decimals(double value, int decimals);

}  // namespace kivo::text
