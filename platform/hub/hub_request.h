// GET requests to the hub and the hosts it redirects to. Redirects are
// followed hop by hop (at most 10); the token goes along only on hops to the
// hub's own origin (scheme, host and port) and never again once a hop has
// left it. Error statuses are not errors here: callers decide.
// An offline requester (HF_HUB_OFFLINE) refuses every request before
// anything is sent: every hub request passes here, so none can slip out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/hub/http_session.h"
#include "platform/result.h"

namespace kivo::hub {

enum class RedirectMode {
  kNone,      // answer the first response
  kSameSite,  // follow while the next hop stays on the same origin
  kAny,       // follow every redirect
};

inline constexpr int kMaxRedirects = 10;

// The error of every request an offline requester refuses.
inline constexpr const char* kOfflineRefusal = "outgoing traffic is disabled (HF_HUB_OFFLINE)";

class HubRequester {
 public:
  HubRequester(std::string endpoint, std::optional<std::string> token, HttpOptions http, bool offline);

  const std::string& endpoint() const { return endpoint_; }
  const HttpOptions& http_options() const { return http_; }
  bool has_token() const { return token_.has_value(); }
  bool offline() const { return offline_; }

  // The final response; `on_head` and `on_body` see only that response (the
  // bodies of followed redirects are dropped). The error is the transport's
  // description, or kOfflineRefusal.
  Result<HttpResponse> get(HttpSession& session, const std::string& url, const std::vector<std::string>& headers,
                           RedirectMode mode, const HeadCallback& on_head, const BodyCallback& on_body,
                           bool accept_compressed = false) const;

  // The same, collecting the final body (at most max_body bytes).
  Result<HttpResponse> get_text(HttpSession& session, const std::string& url, const std::vector<std::string>& headers,
                                RedirectMode mode, std::string& body, size_t max_body = 64u << 20) const;

 private:
  std::string endpoint_;
  std::string hub_origin_;
  std::optional<std::string> token_;
  HttpOptions http_;
  bool offline_;
};

}  // namespace kivo::hub
