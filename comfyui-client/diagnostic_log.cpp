#include "comfyui-client/diagnostic_log.h"

#include <mutex>

#include "platform/text/quoted_text.h"

namespace comfyui_client {
namespace {

struct SinkState {
  std::mutex mu;
  LogLevel min_level = LogLevel::Error;
  LogSink sink;
};

SinkState& state() {
  static SinkState s;
  return s;
}

}  // namespace

void set_log_sink(LogLevel min_level, LogSink sink) {
  std::lock_guard lock(state().mu);
  state().min_level = min_level;
  state().sink = std::move(sink);
}

void log_record(LogLevel level, std::string_view text) {
  SinkState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.sink || level < s.min_level) return;
  s.sink(level, std::string(text));
}

void log_record(LogLevel level, std::string_view text, std::string_view key, std::string_view value) {
  SinkState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.sink || level < s.min_level) return;
  s.sink(level, std::string(text) + " " + std::string(key) + "=" + kivo::text::escaped_quoted(value));
}

}  // namespace comfyui_client
