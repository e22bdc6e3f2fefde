// What a second window launch hands to the running copy over the instance
// socket: its arguments and working directory, as the JSON text
// {"args":[...],"cwd":"..."}, framed by its length (4 bytes, little-endian).
// Launches a relaunching copy took for the next image go through the exec as
// such frames one after another.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_lib {

inline constexpr size_t kMaxInstanceMessage = 64 * 1024;
// Launches a relaunching copy keeps for the next image; one more is not
// taken (it is told nothing and ends as unanswered).
inline constexpr size_t kMostHeldLaunches = 16;

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// The message's text. Bytes that are not UTF-8 become U+FFFD.
std::string second_launch_text(const SecondLaunch& launch);

// The launch a message's text describes; nothing unless it is a JSON object
// whose "args" is an array of strings ("cwd", when a string, is taken).
std::optional<SecondLaunch> read_second_launch(std::string_view text);

// The text framed by its length.
std::string framed_second_launch(const SecondLaunch& launch);

// Launches kept for the next image, framed one after another.
std::string held_launches_text(const std::vector<SecondLaunch>& launches);
// Nothing unless every frame is whole, at most kMaxInstanceMessage long and
// a launch, and there are at most kMostHeldLaunches.
std::optional<std::vector<SecondLaunch>> read_held_launches(std::string_view bytes);

}  // namespace kivo_lib
