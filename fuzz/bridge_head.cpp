// The bridge's check of a request's head before any of its body is read, as
// the transport runs it (check_raw_head: the head parsed within the limits,
// the bridge's screening of Host, Origin and credentials, the body bound it
// sets, a declared length held against that bound).
//
// The input is a request's head (and maybe body bytes after it) in which
// "@sid" stands for the id of a session opened on the bridge, "@now" for
// the time now and "@old" for a time out of the proof window (in ms),
// "@spent" for a nonce that session has already used and "@key" for the
// launch secret: seeds hold valid-looking proofs that pass Host and reach
// the credential and body-bound checks.
//
// Checks: the parser takes the head's bytes and no more, no body byte is
// stored and no room taken for one (no allocation near a declared length);
// a refused head, and a declared length past the bound, get the same answer
// from the transport's whole path (answer_raw) without it reading a body; a
// body past 64 KiB is admitted only to /invoke, with the launch secret or an
// unused proof in time of the live session (and our Origin).
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <chrono>
#include <string>

#include "app/bridge/bridge_server.h"
#include "app/bridge/request_proof.h"
#include "fuzz/fuzz_support.h"
#include "platform/text/ascii_text.h"

namespace bridge = kivo_lib::bridge;

namespace {

// The largest block allocated on this thread while armed.
thread_local bool armed = false;
std::atomic<size_t> largest{0};
void on_malloc(const volatile void*, size_t size) {
  if (armed && size > largest.load(std::memory_order_relaxed)) largest.store(size, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A bridge (not serving: port 0, so Host is 127.0.0.1:0) with one session
// opened as a page opens it, and one of that session's nonces spent by a
// request the bridge answered. Screening changes none of it, so it is made
// once.
struct OpenedBridge {
  kivo_lib::commands::CommandTable table;
  bridge::BridgeServer server{table, {}};
  std::string secret;
  std::string sid;
  const std::string spent = "0123456789abcdef0123456789abcdef";

  OpenedBridge() {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    const std::string address = server.mint_open_address(bridge::OpenedIn::Browser);
    const std::string opened =
        server.answer_raw("GET " + address.substr(address.find("/open")) + " HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
    const size_t s = opened.find("/#s=");
    kivo_fuzz::check(s != std::string::npos, "the address opens a session");
    secret = opened.substr(s + 4, opened.find('&', s) - s - 4);
    const bridge::RequestFacts facts{"GET", "/session", 0, ""};
    const std::string proof = bridge::sign_request(secret, facts, now_ms(), spent);
    sid = bridge::parse_auth_proof(proof)->id;
    const std::string answer =
        server.answer_raw("GET /session HTTP/1.1\r\nHost: 127.0.0.1:0\r\nX-Kivo-Auth: " + proof + "\r\n\r\n");
    kivo_fuzz::check(answer.starts_with("HTTP/1.1 200 "), "the session's proof is taken");
  }
};

void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

bool ours(std::string_view value, std::string_view scheme) {
  using kivo::text::ascii_iequal;
  return ascii_iequal(value, std::string(scheme) + "127.0.0.1:0") ||
         ascii_iequal(value, std::string(scheme) + "localhost:0");
}

// What may send a body past the small size: a command to our Host (and our
// Origin when it names one) with the launch secret, or with a proof of the
// live session, in time and unused, from our Origin.
bool may_send_large_body(const OpenedBridge& b, const bridge::HttpRequest& head, int64_t t0, int64_t t1) {
  if (head.method != "POST" || !head.path().starts_with("/invoke/")) return false;
  if (!ours(head.field("Host").value_or(""), "")) return false;
  const auto origin = head.field("Origin");
  if (origin && !ours(*origin, "http://")) return false;
  if (const auto key = head.field(bridge::kSecretHeader)) return *key == b.server.secret();
  const auto header = head.field(bridge::kAuthHeader);
  const auto proof = header ? bridge::parse_auth_proof(*header) : std::nullopt;
  return proof && origin && proof->id == b.sid && proof->nonce != b.spent &&
         proof->time_ms >= t0 - bridge::kProofWindowMs && proof->time_ms <= t1 + bridge::kProofWindowMs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OpenedBridge b;
  std::string input(kivo_fuzz::as_text(data, size));
  const int64_t t0 = now_ms();
  replace_all(input, "@sid", b.sid);
  replace_all(input, "@now", std::to_string(t0));
  replace_all(input, "@old", std::to_string(t0 - 3 * bridge::kProofWindowMs));
  replace_all(input, "@spent", b.spent);
  replace_all(input, "@key", b.server.secret());

  largest = 0;
  armed = true;
  const bridge::HeadCheck check = b.server.check_raw_head(input);
  armed = false;
  const int64_t t1 = now_ms();
  // Copies of the head's fields, and the few answers' texts.
  kivo_fuzz::check(largest <= input.size() + (16u << 10), "the head check takes no room for a body");
  if (!check.parsed) return 0;

  const std::string_view head = std::string_view(input).substr(0, check.head_bytes);
  kivo_fuzz::check(head.ends_with("\r\n\r\n") && head.find("\r\n\r\n") == head.size() - 4,
                   "the parser takes the head and nothing past it");
  kivo_fuzz::check(check.head.body.empty() && check.head.body.capacity() <= std::string().capacity(),
                   "no body byte is stored while the head is checked");

  if (check.refusal || check.body_too_large) {
    // The transport's whole path refuses the same head the same way, before a body.
    const int status = check.refusal.value_or(413);
    const std::string answer = b.server.answer_raw(head);
    kivo_fuzz::check(answer.starts_with("HTTP/1.1 " + std::to_string(status) + " "),
                     "the transport refuses the head as its check does");
    return 0;
  }
  kivo_fuzz::check(check.body_limit <= (64u << 20), "a body is never admitted past 64 MiB");
  if (check.body_limit > bridge::HttpLimits{}.small_body_bytes) {
    kivo_fuzz::check(may_send_large_body(b, check.head, t0, t1),
                     "a large body only for the launch secret or a live session's unused proof in time");
  }
  return 0;
}
