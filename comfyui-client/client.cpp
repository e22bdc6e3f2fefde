#include "comfyui-client/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/json/format.h"
#include "platform/json/value.h"
#include "platform/text/form_urlencoded.h"

namespace comfyui_client {
namespace {

ClientError error_of(ClientError::Kind kind, std::string message) { return ClientError{kind, std::move(message), {}}; }

std::string kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::UrlParse: return "UrlParse";
    case ClientError::Kind::Http: return "Http";
    case ClientError::Kind::WebSocket: return "WebSocket";
    case ClientError::Kind::JsonParse: return "JsonParse";
    case ClientError::Kind::SetWsScheme: return "SetWsScheme";
    case ClientError::Kind::Api: return "Api";
  }
  return "Http";
}

}  // namespace

std::string ClientError::to_string() const {
  if (kind == Kind::SetWsScheme) return "set websocket scheme failed";
  if (kind == Kind::Api) return "api error";
  return message;
}

std::string ClientError::debug_string() const {
  if (kind == Kind::SetWsScheme) return "SetWsScheme";
  if (kind == Kind::Api && api) {
    const std::string body = api->json_body ? "Json(" + api->json_body->dump() + ")"
                                            : "Text(" + kivo::json::debug_quoted(api->text_body) + ")";
    return "Api(ApiError { status: " + std::to_string(api->status) + ", body: " + body + " })";
  }
  return kind_name(kind) + "(" + kivo::json::debug_quoted(message) + ")";
}

ClientResult<std::string> resolve_url(const std::string& base, const std::string& relative) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return error_of(ClientError::Kind::UrlParse, parsed.error().message());
  auto reference = boost::urls::parse_relative_ref(relative);
  if (!reference) return error_of(ClientError::Kind::UrlParse, reference.error().message());
  boost::urls::url out;
  auto resolved = boost::urls::resolve(*parsed, *reference, out);
  if (!resolved) return error_of(ClientError::Kind::UrlParse, resolved.error().message());
  return std::string(out.buffer());
}

ClientResult<std::string> generate_websocket_url(const std::string& base, const std::string& client_id) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return error_of(ClientError::Kind::UrlParse, parsed.error().message());
  boost::urls::url url(*parsed);
  if (!url.has_authority()) return error_of(ClientError::Kind::SetWsScheme, "");
  url.set_scheme(parsed->scheme() == "https" ? "wss" : "ws");
  auto resolved = resolve_url(std::string(url.buffer()), "ws");
  if (!resolved.ok()) return resolved.error();
  return resolved.value() + "?clientId=" + kivo::text::form_urlencode(client_id);
}

ClientResult<HttpAnswer> error_for_status(HttpAnswer answer) {
  if (answer.status < 400 || answer.status > 599) return answer;
  ApiError api;
  api.status = answer.status;
  auto parsed = kivo::json::parse_value(answer.body);
  if (parsed.ok()) {
    api.json_body = std::move(parsed.value());
  } else {
    api.text_body = std::move(answer.body);
  }
  return ClientError{ClientError::Kind::Api, "api error", std::move(api)};
}

ClientResult<meta::PromptStatus> ComfyUIClient::post_prompt(const std::string& prompt_json,
                                                            const std::optional<std::string>& extra_data) const {
  auto prompt = kivo::json::parse_value(prompt_json);
  if (!prompt.ok()) return error_of(ClientError::Kind::JsonParse, prompt.error());
  std::string body = "{\"client_id\":";
  kivo::json::append_string(body, client_id_);
  if (extra_data) {
    auto extra = kivo::json::parse_value(*extra_data);
    if (!extra.ok()) return error_of(ClientError::Kind::JsonParse, extra.error());
    body += ",\"extra_data\":" + extra->dump();
  }
  body += ",\"prompt\":" + prompt->dump() + "}";
  auto url = resolve_url(base_url_, "prompt");
  if (!url.ok()) return url.error();
  auto sent = http_request("POST", url.value(), body, "application/json", timeouts_);
  if (!sent.ok()) return error_of(ClientError::Kind::Http, sent.error());
  auto checked = error_for_status(std::move(sent.value()));
  if (!checked.ok()) return checked.error();
  auto status = meta::read_prompt_status(checked.value().body);
  if (!status.ok()) return error_of(ClientError::Kind::Http, "error decoding response body");
  return std::move(status.value());
}

ClientResult<std::string> ComfyUIClient::get_view(const meta::FileInfo& file) const {
  std::string bytes;
  auto got = get_view_to(
      file,
      [&](std::string_view piece) {
        bytes.append(piece);
        return kivo::Status();
      },
      kMaxViewBytes);
  if (!got.ok()) return got.error();
  return bytes;
}

ClientResult<uint64_t> ComfyUIClient::get_view_to(const meta::FileInfo& file, const BodySink& sink,
                                                  uint64_t max_bytes) const {
  auto url = resolve_url(base_url_, "view");
  if (!url.ok()) return url.error();
  uint64_t count = 0;
  const BodySink counting = [&](std::string_view piece) {
    count += piece.size();
    return sink(piece);
  };
  auto sent = http_download(url.value() + "?" + meta::view_query(file), counting, max_bytes, timeouts_);
  if (!sent.ok()) return error_of(ClientError::Kind::Http, sent.error());
  auto checked = error_for_status(std::move(sent.value()));
  if (!checked.ok()) return checked.error();
  return count;
}

ClientResult<nlohmann::json> ComfyUIClient::get_json(const std::string& relative) const {
  auto url = resolve_url(base_url_, relative);
  if (!url.ok()) return url.error();
  auto sent = http_request("GET", url.value(), "", "", timeouts_);
  if (!sent.ok()) return error_of(ClientError::Kind::Http, sent.error());
  auto checked = error_for_status(std::move(sent.value()));
  if (!checked.ok()) return checked.error();
  auto parsed = kivo::json::parse_value(checked.value().body);
  if (!parsed.ok()) return error_of(ClientError::Kind::Http, "error decoding response body");
  return std::move(parsed.value());
}

ClientResult<std::string> ComfyUIClient::post_json_to(const std::string& relative,
                                                      const nlohmann::json& body) const {
  auto url = resolve_url(base_url_, relative);
  if (!url.ok()) return url.error();
  auto sent = http_request("POST", url.value(), body.dump(), "application/json", timeouts_);
  if (!sent.ok()) return error_of(ClientError::Kind::Http, sent.error());
  auto checked = error_for_status(std::move(sent.value()));
  if (!checked.ok()) return checked.error();
  return std::move(checked.value().body);
}

}  // namespace comfyui_client
