#include "app/lib/second_launch_message.h"

#include <nlohmann/json.hpp>

#include "platform/json/bounded_parse.h"

namespace kivo_lib {

std::string second_launch_text(const SecondLaunch& launch) {
  const nlohmann::json message = {{"args", launch.arguments}, {"cwd", launch.working_directory}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondLaunch> read_second_launch(std::string_view text) {
  const auto json = kivo::json::parse_bounded_or_discarded(text);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  SecondLaunch launch;
  const auto args = json.find("args");
  if (args == json.end() || !args->is_array()) return std::nullopt;
  for (const auto& argument : *args) {
    if (!argument.is_string()) return std::nullopt;
    launch.arguments.push_back(argument.get<std::string>());
  }
  if (const auto cwd = json.find("cwd"); cwd != json.end() && cwd->is_string()) {
    launch.working_directory = cwd->get<std::string>();
  }
  return launch;
}

std::string framed_second_launch(const SecondLaunch& launch) {
  const std::string body = second_launch_text(launch);
  std::string framed;
  for (int i = 0; i < 4; ++i) framed += static_cast<char>((body.size() >> (8 * i)) & 0xff);
  return framed + body;
}

std::string held_launches_text(const std::vector<SecondLaunch>& launches) {
  std::string text;
  for (const SecondLaunch& launch : launches) text += framed_second_launch(launch);
  return text;
}

std::optional<std::vector<SecondLaunch>> read_held_launches(std::string_view bytes) {
  std::vector<SecondLaunch> launches;
  while (!bytes.empty()) {
    if (bytes.size() < 4 || launches.size() == kMostHeldLaunches) return std::nullopt;
    size_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(4);
    if (size > kMaxInstanceMessage || size > bytes.size()) return std::nullopt;
    auto launch = read_second_launch(bytes.substr(0, size));
    if (!launch) return std::nullopt;
    launches.push_back(std::move(*launch));
    bytes.remove_prefix(size);
  }
  return launches;
}

}  // namespace kivo_lib
