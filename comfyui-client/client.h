// The ComfyUI client: ClientBuilder opens the websocket event stream and
// answers the HTTP side (ComfyUIClient: prompt, view and the queue/history
// look-ups) with the receiving side of the event channel (EventStream).
// One reader thread per client turns websocket messages into items and, with
// reconnect on, reconnects after a failure (1 s pauses on the given clock).
// Dropping the EventStream closes the channel, cancels the socket and joins
// the thread. Websocket and TLS code stays inside ws_connection.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "comfyui-client/http_post.h"
#include "comfyui-client/meta.h"

namespace kivo::runtime {
class Clock;
}

namespace comfyui_client {

// An HTTP error status of a ComfyUI request, with its body as JSON when it
// parses, else as text.
struct ApiError {
  long status = 0;
  std::optional<nlohmann::json> json_body;
  std::string text_body;
};

struct ClientError {
  enum class Kind { UrlParse, Http, WebSocket, JsonParse, SetWsScheme, Api };
  Kind kind = Kind::Http;
  std::string message;  // the wrapped error's own text
  std::optional<ApiError> api;

  // The display text: the wrapped error's text, "set websocket scheme
  // failed" or "api error".
  std::string to_string() const;
  // "Api(ApiError { status: 400, .. })", "WebSocket(...)".
  std::string debug_string() const;
};

template <class T>
class ClientResult {
 public:
  ClientResult(T value) : v_(std::move(value)) {}  // NOLINT
  ClientResult(ClientError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const ClientError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ClientError> v_;
};

// A text message that is JSON but no ComfyEvent, kept whole.
struct Unrecognized {
  nlohmann::json value;
};
using Event = std::variant<meta::ComfyEvent, Unrecognized, meta::ConnectionEvent>;
// An item of the stream: an event or an error (a text message that is not
// JSON; a receive error with reconnect off).
using Item = std::variant<Event, ClientError>;

class EventStream {
 public:
  struct Impl;
  explicit EventStream(std::unique_ptr<Impl> impl);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next item; none once the reader has ended and every item was taken.
  std::optional<Item> next();
  enum class Wait { Got, Timeout, Ended };
  // As next(), waiting at most `timeout`.
  Wait next_for(std::chrono::milliseconds timeout, Item& out);

 private:
  std::unique_ptr<Impl> impl_;
};

// The largest file get_view holds in memory.
inline constexpr uint64_t kMaxViewBytes = uint64_t{256} << 20;

class ComfyUIClient {
 public:
  ComfyUIClient(std::string client_id, std::string base_url, HttpTimeouts timeouts)
      : client_id_(std::move(client_id)), base_url_(std::move(base_url)), timeouts_(timeouts) {}

  const std::string& client_id() const { return client_id_; }
  const std::string& base_url() const { return base_url_; }

  // POST "prompt" {"client_id", ["extra_data",] "prompt"}.
  ClientResult<meta::PromptStatus> post_prompt(const std::string& prompt_json,
                                               const std::optional<std::string>& extra_data = std::nullopt) const;
  // GET "view?filename=..&subfolder=..&type=..": the file's bytes, up to
  // kMaxViewBytes.
  ClientResult<std::string> get_view(const meta::FileInfo& file) const;
  // The same request with the bytes handed to `sink` as they arrive; the
  // number of bytes. A file above `max_bytes` or a sink error is an Http
  // error with that text; an error status the Api error.
  ClientResult<uint64_t> get_view_to(const meta::FileInfo& file, const BodySink& sink, uint64_t max_bytes) const;
  // GET of `relative` ("queue", "history/<id>") resolved against the base,
  // parsed as JSON.
  ClientResult<nlohmann::json> get_json(const std::string& relative) const;
  // POST of a JSON body to `relative` ("queue", "interrupt"); the body text.
  ClientResult<std::string> post_json_to(const std::string& relative, const nlohmann::json& body) const;

 private:
  std::string client_id_;
  std::string base_url_;
  HttpTimeouts timeouts_;
};

// The URL of `relative` resolved against `base` by RFC 3986 ("ws" against
// ".../a/" gives ".../a/ws", against ".../a" gives "/ws"); query and
// fragment of the base dropped.
ClientResult<std::string> resolve_url(const std::string& base, const std::string& relative);
// The websocket URL: scheme wss for https, ws otherwise; "ws" resolved;
// query "clientId=<id>".
ClientResult<std::string> generate_websocket_url(const std::string& base, const std::string& client_id);
// The response as it is below 400 or above 599; else the Api error.
ClientResult<HttpAnswer> error_for_status(HttpAnswer answer);

struct ClientBuilder {
  std::string base_address;
  std::size_t capacity = 100;
  bool reconnect = false;
  // Clock of the reconnect pauses; the system clock when null.
  kivo::runtime::Clock* clock = nullptr;
  HttpTimeouts timeouts{};

  // Opens the websocket and starts the reader thread; nothing keeps running
  // after a failure.
  ClientResult<std::pair<ComfyUIClient, EventStream>> build() const;
};

}  // namespace comfyui_client
