// The bridge's reading of request bodies (Content-Length and chunked, within
// the bound the bridge sets once it has screened the head), through the
// transport's socket-free path (answer_raw) and the bridge's own answers. A
// command "echo" answers its argument "text".
//
// An input that starts with a NUL is a round trip: the next byte picks how
// a request for "echo" is sent (bit 0: the launch secret, else a proof of
// the live session signed over the body; bit 1: chunked, bits 2-4 the
// chunks' size, bit 5 chunk extensions; bit 6: Expect: 100-continue; bit 7:
// a body past 64 KiB) and the rest is the text, as hex; a second request
// with the same body, by Content-Length and the launch secret, follows on
// the same connection. Both answers must carry the text back.
//
// Any other input is the bytes of a connection (pipelined requests, then
// the end of the stream) with the stand-ins of opened_bridge.h. Checks:
// whatever comes back is HTTP answers, and no room is taken for a body
// beyond what came, unless a request with a credential declared it (64 MiB
// at most).
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_server.h"
#include "app/bridge/request_proof.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/opened_bridge.h"
#include "platform/text/ascii_text.h"

namespace bridge = kivo_lib::bridge;
using kivo_fuzz::OpenedBridge;

namespace {

thread_local bool armed = false;
std::atomic<size_t> largest{0};
void on_malloc(const volatile void*, size_t size) {
  if (armed && size > largest.load(std::memory_order_relaxed)) largest.store(size, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

kivo_lib::commands::CommandTable echo_table() {
  kivo_lib::commands::CommandTable table;
  table.add("echo", [](const kivo_lib::commands::Invocation& in) -> kivo::Result<std::string> {
    auto text = in.find("text", false);
    if (!text) return kivo::Error{text.error()};
    return (*text)->dump();
  });
  return table;
}

// Never started, and stopped: a long-poll answers at once.
struct Bridge {
  kivo_lib::commands::CommandTable table = echo_table();
  OpenedBridge b{table, false};
  uint64_t nonces = 0;
  Bridge() {
    b.server.stop();
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  }
  std::string fresh_nonce() {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(++nonces));
    return hex;
  }
};

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void round_trip(Bridge& bridge, uint8_t how, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  if (how & 0x80) {
    const std::string unit = text.empty() ? std::string("0") : text;
    while (text.size() <= bridge::HttpLimits{}.small_body_bytes) text += unit;
  }
  const std::string body = nlohmann::json{{"text", text}}.dump();
  OpenedBridge& b = bridge.b;
  const std::string target = "/invoke/echo";

  std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + b.authority + "\r\n";
  if (how & 1) {
    request += "X-Kivo-Secret: " + b.server.secret() + "\r\n";
  } else {
    const bridge::RequestFacts facts{"POST", target, b.server.port(), body};
    request += "Origin: http://" + b.authority + "\r\n";
    request += "X-Kivo-Auth: " + bridge::sign_request(b.secret, facts, kivo_fuzz::now_ms(), bridge.fresh_nonce()) +
               "\r\n";
  }
  if (how & 0x40) request += "Expect: 100-continue\r\n";
  if (how & 2) {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    const size_t piece = 1 + ((how >> 2) & 7) * 911;
    char size_hex[32];
    for (size_t at = 0; at < body.size(); at += piece) {
      const size_t n = std::min(piece, body.size() - at);
      std::snprintf(size_hex, sizeof size_hex, "%zx", n);
      request += size_hex;
      if (how & 0x20) request += ";part=\"a b\"";
      request += "\r\n" + body.substr(at, n) + "\r\n";
    }
    request += "0\r\n\r\n";
  } else {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  request += "POST " + target + " HTTP/1.1\r\nHost: " + b.authority + "\r\nX-Kivo-Secret: " + b.server.secret() +
             "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  const std::string answers = b.server.answer_raw(request);
  const std::string echoed = nlohmann::json(text).dump();
  kivo_fuzz::check(count_of(answers, "HTTP/1.1 200 ") == 2, "both requests are answered");
  kivo_fuzz::check(count_of(answers, echoed) == 2 && answers.ends_with(echoed), "both answers carry the text back");
}

// The largest length a request with a credential declares (64 MiB at most):
// the room a body may take at once.
uint64_t declared_with_credential(std::string_view input) {
  using kivo::text::ascii_iequal;
  const auto has = [&](std::string_view name) {
    for (size_t i = 0; i + name.size() <= input.size(); ++i) {
      if (ascii_iequal(input.substr(i, name.size()), name)) return true;
    }
    return false;
  };
  if (!has(bridge::kSecretHeader) && !has(bridge::kAuthHeader)) return 0;
  constexpr std::string_view kLength = "content-length:";
  uint64_t most = 0;
  for (size_t i = 0; i + kLength.size() <= input.size(); ++i) {
    if (!ascii_iequal(input.substr(i, kLength.size()), kLength)) continue;
    size_t at = i + kLength.size();
    while (at < input.size() && (input[at] == ' ' || input[at] == '\t')) ++at;
    uint64_t value = 0;
    while (at < input.size() && input[at] >= '0' && input[at] <= '9' && value <= (64u << 20)) {
      value = value * 10 + static_cast<uint64_t>(input[at++] - '0');
    }
    if (value <= (64u << 20)) most = std::max(most, value);
  }
  return most;
}

void raw_bytes(Bridge& bridge, std::string_view raw) {
  const std::string input = bridge.b.fill_in(raw, kivo_fuzz::now_ms());
  largest = 0;
  armed = true;
  const std::string answers = bridge.b.server.answer_raw(input);
  armed = false;
  kivo_fuzz::check(answers.empty() || answers.starts_with("HTTP/1.1 "), "the transport sends HTTP answers");
  // A declared body (and its string's terminator), else the bytes that came
  // (a chunked body's room doubles), the argument tree made of them and the
  // answers.
  const uint64_t bound = std::max<uint64_t>(declared_with_credential(input) + 1, 32 * input.size() + (256u << 10));
  kivo_fuzz::check(largest <= bound, "no room is taken for a body beyond what came or was declared");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  const std::string_view input = kivo_fuzz::as_text(data, size);
  if (size >= 2 && data[0] == 0) {
    round_trip(bridge, data[1], input.substr(2));
  } else {
    raw_bytes(bridge, input);
  }
  return 0;
}
