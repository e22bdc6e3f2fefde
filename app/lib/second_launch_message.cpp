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

}  // namespace kivo_lib
