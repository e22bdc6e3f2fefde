#include "app/bridge/bridge_client.h"

#include <httplib.h>

#include "app/bridge/bridge_server.h"
#include "platform/json/value.h"

namespace kivo_lib::bridge {
namespace {

BridgeReply reply_of(const httplib::Result& result) {
  BridgeReply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  return reply;
}

}  // namespace

std::string BridgeReply::error_text() const {
  auto value = kivo::json::parse_value(body);
  if (value && value->is_string()) return value->get<std::string>();
  return body;
}

std::string encode_path_segment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

BridgeClient::BridgeClient(int port, std::string secret, const std::string& host)
    : http_(std::make_unique<httplib::Client>(host, port)), secret_(std::move(secret)) {
  http_->set_keep_alive(true);
  http_->set_tcp_nodelay(true);
  http_->set_url_encode(false);
  http_->set_connection_timeout(std::chrono::seconds(5));
  http_->set_read_timeout(std::chrono::seconds(120));
  http_->set_write_timeout(std::chrono::seconds(30));
  http_->set_default_headers({{std::string(kSecretHeader), secret_}});
}

BridgeClient::~BridgeClient() = default;

BridgeReply BridgeClient::invoke(std::string_view command, std::string_view args_json) {
  const std::string path = "/invoke/" + encode_path_segment(command);
  return reply_of(http_->Post(path.c_str(), std::string(args_json), "application/json"));
}

BridgeReply BridgeClient::invoke_bytes(std::string_view command, std::string_view bytes) {
  const std::string path = "/invoke/" + encode_path_segment(command);
  return reply_of(http_->Post(path.c_str(), std::string(bytes), "application/octet-stream"));
}

kivo::Result<std::string> BridgeClient::call(std::string_view command, std::string_view args_json) {
  BridgeReply reply = invoke(command, args_json);
  if (reply.ok()) return std::move(reply.body);
  if (reply.status == 0) return kivo::Error{"no answer from the interface bridge"};
  return kivo::Error{reply.error_text()};
}

BridgeReply BridgeClient::events_after(uint64_t after, std::chrono::milliseconds wait) {
  const std::string path = "/events?after=" + std::to_string(after) + "&wait_ms=" + std::to_string(wait.count());
  return reply_of(http_->Get(path.c_str()));
}

}  // namespace kivo_lib::bridge
