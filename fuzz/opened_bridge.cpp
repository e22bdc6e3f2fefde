#include "fuzz/opened_bridge.h"

#include <chrono>

#include "app/bridge/request_proof.h"
#include "fuzz/fuzz_support.h"
#include "platform/text/ascii_text.h"

namespace kivo_fuzz {

namespace bridge = kivo_lib::bridge;

namespace {

void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

bridge::BridgeOptions options_for(bool served) {
  bridge::BridgeOptions options;
  options.fresh_loopback_address = served;
  return options;
}

}  // namespace

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OpenedBridge::OpenedBridge(const kivo_lib::commands::CommandTable& table, bool served)
    : server(table, {}, options_for(served)) {
  if (served) {
    check(static_cast<bool>(server.start()), "the bridge starts");
    check(server.host().starts_with("127.") && server.host() != "127.0.0.1" && server.port() > 0,
          "the bridge serves on a random loopback address");
  }
  authority = server.host() + ":" + std::to_string(server.port());
  const std::string address = server.mint_open_address(bridge::OpenedIn::Browser);
  const std::string opened =
      server.answer_raw("GET " + address.substr(address.find("/open")) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const size_t s = opened.find("/#s=");
  check(s != std::string::npos, "the address opens a session");
  secret = opened.substr(s + 4, opened.find('&', s) - s - 4);
  const bridge::RequestFacts facts{"GET", "/session", server.port(), ""};
  const std::string proof = bridge::sign_request(secret, facts, now_ms(), spent);
  sid = bridge::parse_auth_proof(proof)->id;
  const std::string answer =
      server.answer_raw("GET /session HTTP/1.1\r\nHost: " + authority + "\r\nX-Kivo-Auth: " + proof + "\r\n\r\n");
  check(answer.starts_with("HTTP/1.1 200 "), "the session's proof is taken");
}

std::string OpenedBridge::fill_in(std::string_view input, int64_t now) const {
  std::string out(input);
  replace_all(out, "@host", authority);
  replace_all(out, "@port", std::to_string(server.port()));
  replace_all(out, "@sid", sid);
  replace_all(out, "@now", std::to_string(now));
  replace_all(out, "@old", std::to_string(now - 3 * bridge::kProofWindowMs));
  replace_all(out, "@spent", spent);
  replace_all(out, "@key", server.secret());
  return out;
}

bool OpenedBridge::named_by(std::string_view value, std::string_view scheme) const {
  using kivo::text::ascii_iequal;
  const std::string port = ":" + std::to_string(server.port());
  if (ascii_iequal(value, std::string(scheme) + authority)) return true;
  return server.host() == "127.0.0.1" && ascii_iequal(value, std::string(scheme) + "localhost" + port);
}

}  // namespace kivo_fuzz
