#include "comfyui-client/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/curl_close_on_exec.h"

namespace comfyui_client {
namespace {

// Where the body of one transfer goes: into `memory` up to `memory_limit`,
// or, for a download answered without an error status, into the sink.
struct BodyTarget {
  CURL* handle = nullptr;
  std::string* memory = nullptr;
  uint64_t memory_limit = 0;
  bool cut_memory = false;  // an error body beyond its limit is dropped, not failed
  const BodySink* sink = nullptr;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  bool decided = false;
  bool to_sink = false;
  std::optional<std::string> failure;  // why the transfer was stopped
};

bool error_status(long status) { return status >= 400 && status <= 599; }

std::string too_large_text(uint64_t limit) {
  return "the answer is larger than " + std::to_string(limit) + " bytes";
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<BodyTarget*>(user);
  const size_t n = size * count;
  if (!t.decided) {
    t.decided = true;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    t.to_sink = t.sink != nullptr && !error_status(status);
    if (t.sink && !t.to_sink) {
      t.memory_limit = kMaxErrorBodyBytes;
      t.cut_memory = true;
    }
  }
  t.received += n;
  if (t.to_sink) {
    if (t.received > t.max_bytes) {
      t.failure = too_large_text(t.max_bytes);
      return 0;
    }
    if (auto taken = (*t.sink)(std::string_view(data, n)); !taken) {
      t.failure = taken.error();
      return 0;
    }
    return n;
  }
  if (t.memory->size() + n > t.memory_limit) {
    if (t.cut_memory) {
      t.memory->append(data, t.memory_limit - t.memory->size());
      t.failure = "";  // the start of an error body is enough
      return 0;
    }
    t.failure = too_large_text(t.memory_limit);
    return 0;
  }
  t.memory->append(data, n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

}  // namespace

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

kivo::Result<HttpAnswer> post_json(const std::string& url, const std::string& json_body,
                                   const HttpTimeouts& timeouts) {
  return http_request("POST", url, json_body, "application/json", timeouts);
}

namespace {

kivo::Result<HttpAnswer> perform(const std::string& method, const std::string& url, const std::string& json_body,
                                 const std::string& content_type, const HttpTimeouts& timeouts,
                                 const BodySink* sink, uint64_t max_bytes) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return kivo::make_error("could not create an HTTP handle");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str()), &curl_slist_free_all);

  HttpAnswer answer;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  BodyTarget target;
  target.handle = h;
  target.memory = &answer.body;
  target.memory_limit = kMaxReplyBytes;
  target.sink = sink;
  target.max_bytes = max_bytes;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment for a server that is normally on loopback.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // A download whose announced length is above the limit is refused before its body.
  if (sink) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));

  const CURLcode code = kivo::net::perform_close_on_exec(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (code == CURLE_WRITE_ERROR && target.failure) {
    if (target.failure->empty()) return answer;  // an error body, cut short
    return kivo::make_error(*target.failure);
  }
  if (code == CURLE_FILESIZE_EXCEEDED) return kivo::make_error(too_large_text(max_bytes));
  if (code != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    return kivo::make_error("error sending request for url (" + url + "): " + text);
  }
  return answer;
}

}  // namespace

kivo::Result<HttpAnswer> http_request(const std::string& method, const std::string& url, const std::string& json_body,
                                      const std::string& content_type, const HttpTimeouts& timeouts) {
  return perform(method, url, json_body, content_type, timeouts, nullptr, 0);
}

kivo::Result<HttpAnswer> http_download(const std::string& url, const BodySink& sink, uint64_t max_bytes,
                                       const HttpTimeouts& timeouts) {
  return perform("GET", url, "", "", timeouts, &sink, max_bytes);
}

}  // namespace comfyui_client
