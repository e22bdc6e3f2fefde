// The page socket's messages (page_socket.h): a request as the page sends
// it, a stop, an answer as the page reads it, and the proof an opening
// carries in its protocols. Input: one message, or a protocols field value when the
// first byte is 'P'.
//
// A request read writes back to the same bytes and reads again alike; its
// lines are within their bound; a stop read writes back to the same bytes
// and is never a request; an answer read writes back to the same
// bytes; a proof taken from protocols is the field's text with '.' for ' '.
#include <string>

#include "app/bridge/page_socket.h"
#include "fuzz/fuzz_support.h"

namespace bridge = kivo_lib::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kivo_fuzz::as_text(data, size);
  if (input.starts_with('P')) {
    bridge::HttpRequest upgrade;
    upgrade.fields.emplace_back("Sec-WebSocket-Protocol", std::string(input.substr(1)));
    if (const auto proof = bridge::socket_opening_proof(upgrade)) {
      kivo_fuzz::check(proof->find('.') == std::string::npos, "a proof's fields are parted by blanks");
      kivo_fuzz::check(proof->size() <= input.size(), "a proof is part of its field");
    }
    return 0;
  }
  if (const auto request = bridge::read_socket_request(input)) {
    kivo_fuzz::check(request->body.size() <= input.size(), "the body is part of the message");
    kivo_fuzz::check(input.size() - request->body.size() <= bridge::kSocketRequestLines,
                     "the lines are within their bound");
    const std::string written = bridge::socket_request_message(*request);
    kivo_fuzz::check(written == input, "a request read writes back to the same bytes");
    const auto again = bridge::read_socket_request(written);
    kivo_fuzz::check(again && again->id == request->id && again->method == request->method &&
                         again->target == request->target && again->proof == request->proof &&
                         again->content_type == request->content_type && again->body == request->body,
                     "a request written reads back the same");
  }
  if (const auto stop = bridge::read_socket_stop(input)) {
    kivo_fuzz::check(bridge::socket_stop_message(*stop) == input, "a stop read writes back to the same bytes");
    kivo_fuzz::check(!bridge::read_socket_request(input), "a stop is no request");
  }
  if (const auto answer = bridge::read_socket_answer(input)) {
    kivo_fuzz::check(answer->status >= 100 && answer->status <= 599, "a status is an HTTP status");
    const std::string written =
        bridge::socket_answer_message(answer->id, answer->status, answer->content_type, answer->body);
    kivo_fuzz::check(written == input, "an answer read writes back to the same bytes");
  }
  return 0;
}
