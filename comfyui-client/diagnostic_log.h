// The leveled diagnostic log of the ComfyUI client and job: records at
// trace, debug, info and error level go to the sink installed for their
// level; without a sink a record is dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace comfyui_client {

enum class LogLevel { Trace, Debug, Info, Error };

using LogSink = std::function<void(LogLevel, const std::string& text)>;
// Installs (or, with an empty function, removes) the sink of records at
// `min_level` and above.
void set_log_sink(LogLevel min_level, LogSink sink);

void log_record(LogLevel level, std::string_view text);
// A record with one key/value pair, the value quoted and escaped:
// received websocket message message="{\"type\":..}".
void log_record(LogLevel level, std::string_view text, std::string_view key, std::string_view value);

}  // namespace comfyui_client
