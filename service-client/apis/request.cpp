#include "service-client/apis/request.h"

#include "service-client/apis/urlencode.h"

namespace kivo_art::apis {

Exchange exchange(const Configuration& config, const OperationRequest& request, bool read_success_body) {
  HttpRequest http;
  http.method = std::string(request.method);
  http.url = config.base_address + request.path;
  if (!request.query.empty()) http.url += "?" + encode_query(request.query);
  if (config.user_agent) {
    http.headers.push_back(config.user_agent->empty() ? "User-Agent;" : "User-Agent: " + *config.user_agent);
  }
  if (request.secured && config.api_key) http.headers.push_back(api_key_header(*config.api_key));
  if (request.json_body) {
    http.headers.emplace_back("Content-Type: application/json");
    http.body = request.json_body;
  }

  Exchange out;
  const size_t limit = config.client->options().max_reply_bytes;
  bool too_large = false;
  std::string raw;
  auto on_head = [&](const HttpHead& head) {
    const bool failure = head.status >= 400 && head.status <= 599;
    return (failure || read_success_body) ? BodyAction::Receive : BodyAction::Stop;
  };
  auto on_body = [&](const char* data, size_t size) {
    if (raw.size() + size > limit) {
      too_large = true;
      return false;
    }
    raw.append(data, size);
    return true;
  };
  HttpExchange x = config.client->perform(http, on_head, on_body);
  if (!x.ok) {
    out.kind = Exchange::Kind::Transport;
    out.transport = {x.failure.code, too_large ? "the reply body is larger than the client accepts"
                                               : std::move(x.failure.message)};
    return out;
  }
  out.status = static_cast<int>(x.head.status);
  out.content_type = usable_content_type(x.head.header("content-type"));
  out.kind = (out.status >= 400 && out.status <= 599) ? Exchange::Kind::Failure : Exchange::Kind::Success;
  if (!x.stopped) out.body = body_text(raw, out.content_type);
  return out;
}

void add_query(QueryPairs& query, std::string_view key, const std::optional<std::string>& value) {
  if (value) query.emplace_back(std::string(key), *value);
}

void add_query(QueryPairs& query, std::string_view key, const std::optional<int32_t>& value) {
  if (value) query.emplace_back(std::string(key), std::to_string(*value));
}

void add_list_query(QueryPairs& query, const ListQuery& list, std::string_view key_prefix) {
  const auto key = [&](std::string_view name) { return std::string(key_prefix) + std::string(name); };
  add_query(query, key("limit"), list.limit);
  add_query(query, key("offset"), list.offset);
  add_query(query, key("sort_field"), list.sort_field);
  if (list.sort_direction) query.emplace_back(key("sort_direction"), to_string(*list.sort_direction));
  add_query(query, key("search"), list.search);
  add_query(query, key("search_field"), list.search_field);
}

std::string text_plain_message(std::string_view reply_type) {
  return "Received `text/plain` content type response that cannot be converted to `" + std::string(reply_type) +
         "`";
}

std::string unsupported_message(std::string_view content_type, std::string_view reply_type) {
  return "Received `" + std::string(content_type) + "` content type response that cannot be converted to `" +
         std::string(reply_type) + "`";
}

}  // namespace kivo_art::apis
