// One command request as a handler sees it: the command name, the argument
// payload (a JSON object, or raw bytes), the application's managed state and
// the sink for streaming channels. Its readers take each parameter by kind
// (argument under a camelCase key, optional argument, record, channel,
// injected database handle) and answer the interface's exact error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/db/db.h"
#include "platform/result.h"

namespace kivo_lib::commands {

// The managed state of the window application: the two database handles,
// stored once by the set-up and handed to every command that declares them.
struct QueueDb {
  kivo_core::db::DbHandle db;
};
struct SystemDb {
  kivo_core::db::DbHandle db;
};
struct AppState {
  std::optional<QueueDb> queue;
  std::optional<SystemDb> system;
};

// The argument payload of one request.
class InvokePayload {
 public:
  static InvokePayload json(nlohmann::json value);
  static InvokePayload bytes(std::string raw);

  bool is_bytes() const { return is_bytes_; }
  // The JSON value (null for a bytes payload).
  const nlohmann::json& value() const { return value_; }
  const std::string& raw() const { return raw_; }

 private:
  bool is_bytes_ = false;
  nlohmann::json value_;
  std::string raw_;
};

// Where channel messages go (the bridge's push path). Each channel's
// messages carry consecutive indexes from 0; the end marker takes the index
// after the last message.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void channel_message(uint64_t channel, uint64_t index, std::string message_json) = 0;
  virtual void channel_end(uint64_t channel, uint64_t index) = 0;
  // A named event (`payload_json` is JSON text); sinks without events drop it.
  virtual void event(std::string_view name, std::string_view payload_json) {
    (void)name;
    (void)payload_json;
  }
  // A file a command wrote for the page to show: it joins the files the page
  // may load. Sinks without such a scope drop it.
  virtual void share_file(const std::string& path) { (void)path; }
  // Whether the page may load `path` (the app folder and the files the user
  // picked); sinks without such a scope know nothing.
  virtual std::optional<bool> admits_file(const std::string& path) {
    (void)path;
    return std::nullopt;
  }
};

// The local files the page may name for a command to read, as a handler
// sees them; without a push path (headless, tests) nothing is known.
class FileScope {
 public:
  explicit FileScope(ChannelSink* sink = nullptr) : sink_(sink) {}
  std::optional<bool> admits(const std::string& path) const {
    return sink_ ? sink_->admits_file(path) : std::nullopt;
  }

 private:
  ChannelSink* sink_;
};

// Named events on the push path as a handler sees them; without a push path
// (headless, tests) they go nowhere. The sink must outlive the emitter.
class EventEmitter {
 public:
  explicit EventEmitter(ChannelSink* sink = nullptr) : sink_(sink) {}
  void emit(std::string_view name, std::string_view payload_json) const {
    if (sink_) sink_->event(name, payload_json);
  }

 private:
  ChannelSink* sink_;
};

// A streaming channel the interface passed as an argument ("__CHANNEL__:<id>").
// Copies share one index counter; the end marker is sent when the last copy
// goes away. The sink must outlive the channel.
class Channel {
 public:
  Channel(uint64_t id, ChannelSink* sink);
  uint64_t id() const { return state_->id; }
  // Sends one message (JSON text).
  void send(std::string message_json) const;

 private:
  struct State {
    uint64_t id;
    ChannelSink* sink;
    std::atomic<uint64_t> next{0};
    ~State();
  };
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

class Invocation {
 public:
  Invocation(std::string_view command, const InvokePayload& payload, const AppState& state,
             ChannelSink* sink = nullptr, std::stop_token caller_gone = {});

  std::string_view command() const { return command_; }
  // Asked to stop once no one waits for the answer any more (the caller
  // closed its connection): a long command may end early then.
  std::stop_token caller_gone() const { return caller_gone_; }

  // The value under `key`; nullptr for an optional key that is absent or
  // null. Errors (already in the invalid-args form): a bytes payload, a
  // required key that is absent (a payload that is not an object has no keys).
  kivo::Result<const nlohmann::json*> find(std::string_view key, bool optional) const;

  // An argument read with a codec of platform/json (Text, Bool, U32, I32,
  // F32, List<...>); the reason of a failure is the codec's message.
  template <class Codec>
  kivo::Result<typename Codec::Value> arg(std::string_view key) const {
    auto node = find(key, false);
    if (!node) return kivo::Error{node.error()};
    typename Codec::Value value{};
    std::string error;
    if (!Codec::read_node(**node, false, value, error)) return kivo::Error{invalid_args(key, error)};
    return value;
  }
  template <class Codec>
  kivo::Result<std::optional<typename Codec::Value>> optional_arg(std::string_view key) const {
    auto node = find(key, true);
    if (!node) return kivo::Error{node.error()};
    if (*node == nullptr) return std::optional<typename Codec::Value>{};
    typename Codec::Value value{};
    std::string error;
    if (!Codec::read_node(**node, false, value, error)) return kivo::Error{invalid_args(key, error)};
    return std::optional<typename Codec::Value>{std::move(value)};
  }

  // A record read with its own reader, R::from_value or `read(node)`.
  template <class R, class Read>
  kivo::Result<R> record(std::string_view key, Read read) const {
    auto node = find(key, false);
    if (!node) return kivo::Error{node.error()};
    auto value = read(**node);
    if (!value) return kivo::Error{invalid_args(key, value.error())};
    return std::move(*value);
  }
  template <class R>
  kivo::Result<R> record(std::string_view key) const {
    return record<R>(key, [](const nlohmann::json& node) { return R::from_value(node); });
  }

  // The streaming channel under `key`.
  kivo::Result<Channel> channel(std::string_view key) const;

  // Named events of the push path.
  kivo::Result<EventEmitter> events() const { return EventEmitter(sink_); }
  // The page's file scope (see ChannelSink::admits_file).
  FileScope file_scope() const { return FileScope(sink_); }
  // Lets the page load a file this command wrote (see ChannelSink::share_file).
  void share_file(const std::string& path) const {
    if (sink_) sink_->share_file(path);
  }

  // Injected state; an error when the set-up has not stored it.
  kivo::Result<kivo_core::db::DbHandle> queue_db() const;
  kivo::Result<kivo_core::db::DbHandle> system_db() const;

  std::string invalid_args(std::string_view key, std::string_view reason) const;

 private:
  std::string_view command_;
  const InvokePayload& payload_;
  const AppState& state_;
  ChannelSink* sink_;
  std::stop_token caller_gone_;
};

}  // namespace kivo_lib::commands
