#include "comfyui-client/housekeeping.h"

#include <iostream>

#include "platform/text/quoted_text.h"
#include "platform/text/utf8_prefix.h"

namespace comfyui_client {
namespace {

// The server's body inside an error text: one line, bounded.
std::string body_text(const std::string& body) {
  return kivo::text::escaped_controls(kivo::text::utf8_prefix(body, 2000));
}

}  // namespace

kivo::Result<std::string> clear_queue(const std::string& base_address, const HttpTimeouts& timeouts) {
  auto answer = post_json(base_address + "/queue", R"({"clear":true})", timeouts);
  if (!answer.ok()) return kivo::make_error(answer.error());
  if (answer->status >= 200 && answer->status <= 299) {
    std::cout << "Queue cleared successfully\n";
    return std::move(answer->body);
  }
  return kivo::make_error("Failed to clear queue: HTTP " + status_text(answer->status) + " - " + body_text(answer->body));
}

kivo::Result<std::string> free_gpu_memory(const std::string& base_address, const HttpTimeouts& timeouts) {
  auto answer = post_json(base_address + "/free", R"({"unload_models":[],"free_memory":true})", timeouts);
  if (!answer.ok()) return kivo::make_error(answer.error());
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  return kivo::make_error("HTTP Error: " + status_text(answer->status) + " - " + body_text(answer->body));
}

}  // namespace comfyui_client
