#include "platform/hub/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/hub/file_metadata.h"
#include "platform/net/curl_close_on_exec.h"

namespace kivo::hub {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

void HeaderMap::add(std::string name, std::string value) { headers_.emplace(lower(name), std::move(value)); }

const std::string* HeaderMap::find(std::string_view lower_case_name) const {
  auto it = headers_.find(lower_case_name);
  return it == headers_.end() ? nullptr : &it->second;
}

struct HttpSession::Impl {
  HttpOptions options;
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request under way.
  HttpResponse response;
  bool head_done = false;
  bool keep_body = true;
  bool stopped = false;
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after an interim 1xx one).
      self->response.headers = HeaderMap();
      self->head_done = false;
      return n;
    }
    if (trim_ows(line).empty()) {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return n;
      self->response.status = status;
      self->head_done = true;
      self->keep_body = true;
      HeadAction action = HeadAction::kReceive;
      if (self->on_head && *self->on_head) action = (*self->on_head)(self->response);
      if (action == HeadAction::kStop) {
        self->stopped = true;
        return 0;  // makes libcurl end the transfer
      }
      self->keep_body = action == HeadAction::kReceive;
      return n;
    }
    add_header_line(self->response.headers, line);
    return n;
  }

  static size_t body_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    if (!self->keep_body) return n;
    if (self->on_body && *self->on_body && !(*self->on_body)(data, n)) return CURL_WRITEFUNC_ERROR;
    return n;
  }
};

HttpSession::HttpSession(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

Result<HttpResponse> HttpSession::get(const HttpRequest& request, const HeadCallback& on_head,
                                      const BodyCallback& on_body) {
  Impl& s = *impl_;
  if (!s.curl) return make_error("cannot create an HTTP handle");
  CURL* c = s.curl;
  curl_easy_reset(c);
  s.response = HttpResponse();
  s.response.url = request.url;
  s.head_done = false;
  s.keep_body = true;
  s.stopped = false;
  s.on_head = &on_head;
  s.on_body = &on_body;
  s.error_buffer[0] = 0;

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s.options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, s.options.stall_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.options.stall_seconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, s.options.receive_buffer_bytes);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::body_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  if (request.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode code = kivo::net::perform_close_on_exec(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  s.on_head = nullptr;
  s.on_body = nullptr;

  if (s.stopped) {
    s.response.stopped = true;
    return s.response;
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (s.error_buffer[0]) text += " (" + std::string(trim_ows(s.error_buffer)) + ")";
    return make_error(text);
  }
  if (!s.head_done) return make_error("no response head received");
  return s.response;
}

Result<HttpResponse> HttpSession::get_text(const HttpRequest& request, std::string& body, size_t max_body) {
  body.clear();
  bool too_large = false;
  auto r = get(
      request, HeadCallback(),
      [&](const char* data, size_t n) {
        if (body.size() + n > max_body) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
  if (too_large) return make_error("response body larger than " + std::to_string(max_body) + " bytes");
  return r;
}

std::string status_text(long status) {
  static const std::map<long, const char*> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return std::to_string(status) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> resolve_location(const std::string& base_url, const std::string& location) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK)
    return make_error("cannot parse the address " + base_url);
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return make_error("cannot parse the redirect location");
  std::string scheme = lower(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return make_error("redirect to a scheme other than http or https");
  std::string out = u.get(CURLUPART_URL);
  if (out.empty()) return make_error("cannot form the redirect address");
  return out;
}

std::string url_origin(const std::string& url) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = lower(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return {};
  std::string host = lower(u.get(CURLUPART_HOST));
  std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

}  // namespace kivo::hub
