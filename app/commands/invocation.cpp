#include "app/commands/invocation.h"

#include <charconv>

#include "platform/json/error.h"
#include "platform/json/value.h"

namespace kivo_lib::commands {

InvokePayload InvokePayload::json(nlohmann::json value) {
  InvokePayload p;
  p.value_ = std::move(value);
  return p;
}

InvokePayload InvokePayload::bytes(std::string raw) {
  InvokePayload p;
  p.is_bytes_ = true;
  p.raw_ = std::move(raw);
  return p;
}

Channel::Channel(uint64_t id, ChannelSink* sink) : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->sink = sink;
}

void Channel::send(std::string message_json) const {
  const uint64_t index = state_->next.fetch_add(1);
  if (state_->sink) state_->sink->channel_message(state_->id, index, std::move(message_json));
}

Channel::State::~State() {
  if (sink) sink->channel_end(id, next.load());
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

Invocation::Invocation(std::string_view command, const InvokePayload& payload, const AppState& state,
                       ChannelSink* sink, std::stop_token caller_gone)
    : command_(command), payload_(payload), state_(state), sink_(sink), caller_gone_(std::move(caller_gone)) {}

std::string Invocation::invalid_args(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, command_, reason);
}

kivo::Result<const nlohmann::json*> Invocation::find(std::string_view key, bool optional) const {
  if (payload_.is_bytes()) {
    std::string reason = "command ";
    reason.append(command_).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return kivo::Error{invalid_args(key, reason)};
  }
  const nlohmann::json& value = payload_.value();
  const nlohmann::json* node = nullptr;
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end()) node = &*it;
  }
  if (node == nullptr) {
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    std::string reason = "command ";
    reason.append(command_).append(" missing required key ").append(key);
    return kivo::Error{invalid_args(key, reason)};
  }
  if (optional && kivo::json::is_null_node(*node)) return static_cast<const nlohmann::json*>(nullptr);
  return node;
}

kivo::Result<Channel> Invocation::channel(std::string_view key) const {
  auto node = find(key, false);
  if (!node) return kivo::Error{node.error()};
  const nlohmann::json& value = **node;
  if (!value.is_string()) {
    return kivo::Error{invalid_args(key, kivo::json::invalid_type(kivo::json::describe(value), "a channel"))};
  }
  const std::string& text = value.get_ref<const std::string&>();
  uint64_t id = 0;
  bool valid = text.size() > kChannelPrefix.size() && text.compare(0, kChannelPrefix.size(), kChannelPrefix) == 0;
  if (valid) {
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    valid = ec == std::errc() && end == last;
  }
  if (!valid) {
    return kivo::Error{invalid_args(key, kivo::json::invalid_value(kivo::json::Unexpected::of_str(text),
                                                                   "a channel in the form __CHANNEL__:<number>"))};
  }
  return Channel(id, sink_);
}

kivo::Result<kivo_core::db::DbHandle> Invocation::queue_db() const {
  if (!state_.queue || !state_.queue->db) {
    return kivo::Error{"command " + std::string(command_) + " needs the queue database, which is not set up"};
  }
  return state_.queue->db;
}

kivo::Result<kivo_core::db::DbHandle> Invocation::system_db() const {
  if (!state_.system || !state_.system->db) {
    return kivo::Error{"command " + std::string(command_) + " needs the system database, which is not set up"};
  }
  return state_.system->db;
}

}  // namespace kivo_lib::commands
