// A bridge for the bridge targets, with one session opened as a page opens
// it and one of that session's nonces spent by a request the bridge
// answered; and the stand-ins their inputs use for what an input cannot
// know: "@host" (the address and port Host names), "@port", "@sid" (the live
// session's id), "@now", "@old" (a time out of the proof window, in ms),
// "@spent" (the spent nonce) and "@key" (the launch secret).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/bridge/bridge_server.h"
#include "app/commands/command_table.h"

namespace kivo_fuzz {

int64_t now_ms();

struct OpenedBridge {
  // Served: started with a fresh random loopback address, as the program
  // serves; else never started (127.0.0.1, port 0).
  OpenedBridge(const kivo_lib::commands::CommandTable& table, bool served);

  kivo_lib::bridge::BridgeServer server;
  std::string authority;  // "<address>:<port>"
  std::string secret;     // the session's secret
  std::string sid;
  const std::string spent = "0123456789abcdef0123456789abcdef";

  // `input` with the stand-ins replaced; `now` is the time "@now" stands for.
  std::string fill_in(std::string_view input, int64_t now) const;
  // Whether `value` names this bridge as Host (scheme "") or Origin
  // (scheme "http://") should: its address and port, and on 127.0.0.1 also
  // localhost; ASCII case does not matter.
  bool named_by(std::string_view value, std::string_view scheme) const;
};

}  // namespace kivo_fuzz
