// A small client of the interface bridge, for tests and benchmarks: calls a
// command the way the interface does and reads the push path. One keep-alive
// connection per client; not for use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace httplib {
class Client;
}

namespace kivo_lib::bridge {

struct BridgeReply {
  int status = 0;         // 0: no answer (connection failed)
  std::string body;       // JSON text
  bool ok() const { return status == 200; }
  // The rejection's text (the body is a JSON string); the body itself when
  // it is not one.
  std::string error_text() const;
};

class BridgeClient {
 public:
  // `host`: the loopback address the bridge serves on (BridgeServer::host()).
  BridgeClient(int port, std::string secret, const std::string& host = "127.0.0.1");
  ~BridgeClient();

  // POST /invoke/<command> with the argument object as JSON text.
  BridgeReply invoke(std::string_view command, std::string_view args_json = "{}");
  // The same with a raw bytes payload.
  BridgeReply invoke_bytes(std::string_view command, std::string_view bytes);
  // The result's JSON text, or the rejection's error text.
  kivo::Result<std::string> call(std::string_view command, std::string_view args_json = "{}");

  // GET /events: the long-poll answer's JSON text.
  BridgeReply events_after(uint64_t after, std::chrono::milliseconds wait);

 private:
  std::unique_ptr<httplib::Client> http_;
  std::string secret_;
};

// Percent-encodes every byte but letters, digits and -._~ (a command name in a path).
std::string encode_path_segment(std::string_view text);

}  // namespace kivo_lib::bridge
