// What a second window launch hands to the running copy over the instance
// socket: its arguments and working directory, as the JSON text
// {"args":[...],"cwd":"..."} (single_instance.h frames it with its length).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_lib {

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// The message's text. Bytes that are not UTF-8 become U+FFFD.
std::string second_launch_text(const SecondLaunch& launch);

// The launch a message's text describes; nothing unless it is a JSON object
// whose "args" is an array of strings ("cwd", when a string, is taken).
std::optional<SecondLaunch> read_second_launch(std::string_view text);

}  // namespace kivo_lib
