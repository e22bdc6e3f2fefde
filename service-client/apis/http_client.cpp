#include "service-client/apis/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net/curl_close_on_exec.h"

namespace kivo_art::apis {

std::optional<std::string> HttpHead::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  static constexpr size_t kMaxIdle = 4;

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps the live connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

std::once_flag g_curl_init;

struct Transfer {
  const std::function<BodyAction(const HttpHead&)>* on_head;
  const std::function<bool(const char*, size_t)>* on_body;
  HttpHead head;
  bool head_done = false;
  bool stopped = false;

  bool deliver_head() {
    head_done = true;
    if ((*on_head)(head) == BodyAction::Stop) stopped = true;
    return !stopped;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx may come first).
    t->head.headers.clear();
    t->head.status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->head.status = status;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->head.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done && !t->deliver_head()) return 0;
  if (t->stopped) return 0;
  return (*t->on_body)(data, n) ? n : 0;
}

size_t read_file_part(char* buffer, size_t size, size_t count, void* arg) {
  auto* f = static_cast<std::FILE*>(arg);
  const size_t n = std::fread(buffer, 1, size * count, f);
  if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return n;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

HttpExchange HttpClient::perform(const HttpRequest& request,
                                 const std::function<BodyAction(const HttpHead&)>& on_head,
                                 const std::function<bool(const char*, size_t)>& on_body) {
  HttpExchange out;
  CURL* h = pool_->take();
  if (!h) {
    out.failure = {CURLE_FAILED_INIT, "the HTTP client could not be started"};
    return out;
  }
  Transfer t{&on_head, &on_body, {}, false, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.stall_seconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // No "Expect: 100-continue" round trip before bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_mime* mime = nullptr;
  if (!request.form.empty()) {
    mime = curl_mime_init(h);
    for (const FormPart& p : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.file_size), read_file_part, nullptr, nullptr, p.file);
        curl_mime_filename(part, p.file_name.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      } else {
        curl_mime_data(part, p.text.data(), p.text.size());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body || request.method == "POST" || request.method == "PUT") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!request.body) headers = curl_slist_append(headers, "Content-Type:");  // no form type on an empty POST
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = kivo::net::perform_close_on_exec(h);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (!t.head_done) t.deliver_head();
    out.ok = true;
    out.head = std::move(t.head);
    out.stopped = t.stopped;
  } else {
    out.failure.code = rc;
    out.failure.message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    while (!out.failure.message.empty() && out.failure.message.back() == '\n') out.failure.message.pop_back();
    // A body refused by the caller or a connection closed mid-transfer leaves
    // the handle's connection unusable; libcurl closes it itself.
  }
  pool_->give_back(h);
  return out;
}

}  // namespace kivo_art::apis
