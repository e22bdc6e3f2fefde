// post_json and http_request: one HTTP call over libcurl, with a connect
// timeout and a stall timeout (no byte received for a while ends the call),
// answering the status code and the body text. No redirects are followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace comfyui_client {

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The call fails when fewer than one byte per second arrives for this long.
  std::chrono::seconds stall{60};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Replies held in memory (JSON answers, error bodies) stop at this size.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{64} << 20;
// Error bodies of a download are kept up to this size; the rest is dropped.
inline constexpr uint64_t kMaxErrorBodyBytes = uint64_t{64} << 10;

// One request: `method` "GET" (body ignored) or "POST" (the body sent with
// the content type). A failure to connect, send or read answers libcurl's
// error text; a reply above kMaxReplyBytes fails too.
kivo::Result<HttpAnswer> http_request(const std::string& method, const std::string& url, const std::string& body,
                                      const std::string& content_type, const HttpTimeouts& timeouts = {});

// Takes a download's body piece by piece; an error stops the transfer.
using BodySink = std::function<kivo::Status(std::string_view piece)>;

// GET whose body goes to `sink` as it arrives, unless the status is from 400
// to 599: then the answer holds the start of the body (kMaxErrorBodyBytes).
// A body above `max_bytes` (announced or counted) stops the transfer with the
// error "the answer is larger than <max_bytes> bytes"; a sink error stops it
// with the sink's text.
kivo::Result<HttpAnswer> http_download(const std::string& url, const BodySink& sink, uint64_t max_bytes,
                                       const HttpTimeouts& timeouts = {});

// A failure to connect, send or read answers libcurl's error text.
kivo::Result<HttpAnswer> post_json(const std::string& url, const std::string& json_body,
                                   const HttpTimeouts& timeouts = {});

// "404 Not Found": the code and its standard reason phrase (the code alone
// when it has none).
std::string status_text(long status);

}  // namespace comfyui_client
