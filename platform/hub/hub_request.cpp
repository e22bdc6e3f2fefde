#include "platform/hub/hub_request.h"

namespace kivo::hub {

HubRequester::HubRequester(std::string endpoint, std::optional<std::string> token, HttpOptions http, bool offline)
    : endpoint_(std::move(endpoint)),
      hub_origin_(url_origin(endpoint_)),
      token_(std::move(token)),
      http_(std::move(http)),
      offline_(offline) {}

Result<HttpResponse> HubRequester::get(HttpSession& session, const std::string& url,
                                       const std::vector<std::string>& headers, RedirectMode mode,
                                       const HeadCallback& on_head, const BodyCallback& on_body,
                                       bool accept_compressed) const {
  if (offline_) return make_error(kOfflineRefusal);
  std::string current = url;
  bool left_hub = false;
  for (int hop = 0;; ++hop) {
    std::string origin = url_origin(current);
    if (origin != hub_origin_) left_hub = true;
    HttpRequest request;
    request.url = current;
    request.headers = headers;
    request.accept_compressed = accept_compressed;
    if (token_ && !left_hub && !hub_origin_.empty()) request.headers.push_back("Authorization: Bearer " + *token_);

    std::optional<std::string> next;  // the hop to follow, decided from the head
    auto head = [&](const HttpResponse& r) {
      next.reset();
      if (mode != RedirectMode::kNone && is_redirect_status(r.status)) {
        if (const std::string* location = r.headers.find("location")) {
          // A Location that cannot be resolved leaves the redirect as the answer.
          auto resolved = resolve_location(current, *location);
          if (resolved && (mode == RedirectMode::kAny || url_origin(*resolved) == origin)) {
            next = *resolved;
            return HeadAction::kSkip;
          }
        }
      }
      return on_head ? on_head(r) : HeadAction::kReceive;
    };
    auto body = [&](const char* data, size_t n) { return on_body ? on_body(data, n) : true; };
    auto response = session.get(request, head, body);
    if (!response) return response;
    if (!next) return response;
    if (hop + 1 >= kMaxRedirects) return make_error("too many redirects (more than 10) for url (" + url + ")");
    current = *next;
  }
}

Result<HttpResponse> HubRequester::get_text(HttpSession& session, const std::string& url,
                                            const std::vector<std::string>& headers, RedirectMode mode,
                                            std::string& body, size_t max_body) const {
  body.clear();
  bool too_large = false;
  auto r = get(
      session, url, headers, mode, HeadCallback(),
      [&](const char* data, size_t n) {
        if (body.size() + n > max_body) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      },
      true);
  if (too_large) return make_error("response body larger than " + std::to_string(max_body) + " bytes");
  return r;
}

}  // namespace kivo::hub
