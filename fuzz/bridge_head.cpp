// The bridge's check of a request's head before any of its body is read, as
// the transport runs it (check_raw_head: the head parsed within the limits,
// the bridge's screening of Host, Origin and credentials, the body bound it
// sets, a declared length held against that bound).
//
// Every input goes to two bridges: one never started (127.0.0.1, port 0)
// and one serving as the program serves, on a fresh random address of
// 127/8. The input is a request's head (and maybe body bytes after it) with
// the stand-ins of opened_bridge.h ("@host", "@port", "@sid", "@now", "@old",
// "@spent", "@key"), filled in for each bridge: seeds hold valid-looking
// proofs that pass Host and reach the credential and body-bound checks.
//
// Checks: the parser takes the head's bytes and no more, no body byte is
// stored and no room taken for one (no allocation near a declared length);
// a head is admitted only when its Host (and Origin, when sent) names the
// bridge: on the random address only that address and port, never
// 127.0.0.1 or localhost; a refused head, and a declared length past the
// bound, get the same answer from the transport's whole path (answer_raw)
// without it reading a body; a body past 64 KiB is admitted only to
// /invoke, with the launch secret or an unused proof in time of the live
// session (and our Origin).
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <string>

#include "app/bridge/bridge_server.h"
#include "app/bridge/request_proof.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/opened_bridge.h"

namespace bridge = kivo_lib::bridge;
using kivo_fuzz::OpenedBridge;

namespace {

// The largest block allocated on this thread while armed.
thread_local bool armed = false;
std::atomic<size_t> largest{0};
void on_malloc(const volatile void*, size_t size) {
  if (armed && size > largest.load(std::memory_order_relaxed)) largest.store(size, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

// Screening changes neither bridge, so they are made once.
struct Bridges {
  kivo_lib::commands::CommandTable table;
  OpenedBridge unserved{table, false};
  OpenedBridge served{table, true};
  Bridges() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
};

// What may send a body past the small size: a command to our Host (and our
// Origin when it names one) with the launch secret, or with a proof of the
// live session, in time and unused, from our Origin.
bool may_send_large_body(const OpenedBridge& b, const bridge::HttpRequest& head, int64_t t0, int64_t t1) {
  if (head.method != "POST" || !head.path().starts_with("/invoke/")) return false;
  const auto origin = head.field("Origin");
  if (const auto key = head.field(bridge::kSecretHeader)) return *key == b.server.secret();
  const auto header = head.field(bridge::kAuthHeader);
  const auto proof = header ? bridge::parse_auth_proof(*header) : std::nullopt;
  return proof && origin && proof->id == b.sid && proof->nonce != b.spent &&
         proof->time_ms >= t0 - bridge::kProofWindowMs && proof->time_ms <= t1 + bridge::kProofWindowMs;
}

void check_head(OpenedBridge& b, std::string_view raw) {
  const int64_t t0 = kivo_fuzz::now_ms();
  const std::string input = b.fill_in(raw, t0);

  largest = 0;
  armed = true;
  const bridge::HeadCheck check = b.server.check_raw_head(input);
  armed = false;
  const int64_t t1 = kivo_fuzz::now_ms();
  // Copies of the head's fields, and the few answers' texts.
  kivo_fuzz::check(largest <= input.size() + (16u << 10), "the head check takes no room for a body");
  if (!check.parsed) return;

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
    return;
  }
  kivo_fuzz::check(b.named_by(check.head.field("Host").value_or(""), ""), "an admitted head names the bridge");
  const auto origin = check.head.field("Origin");
  kivo_fuzz::check(!origin || b.named_by(*origin, "http://"), "an admitted head comes from the bridge's origin");
  kivo_fuzz::check(check.body_limit <= (64u << 20), "a body is never admitted past 64 MiB");
  if (check.body_limit > bridge::HttpLimits{}.small_body_bytes) {
    kivo_fuzz::check(may_send_large_body(b, check.head, t0, t1),
                     "a large body only for the launch secret or a live session's unused proof in time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridges b;
  const std::string_view input = kivo_fuzz::as_text(data, size);
  check_head(b.unserved, input);
  check_head(b.served, input);
  return 0;
}
