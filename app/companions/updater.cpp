#include "app/companions/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>


#include "app/lib/diagnostic_text.h"
#include "platform/minisign/minisign.h"
#include "platform/net/curl_close_on_exec.h"

#ifndef KIVO_UPDATE_ENDPOINT
#define KIVO_UPDATE_ENDPOINT ""
#endif
#ifndef KIVO_UPDATE_PUBKEY
#define KIVO_UPDATE_PUBKEY ""
#endif
#ifndef KIVO_VERSION
#define KIVO_VERSION "0.0.0"
#endif

namespace kivo_lib::companions {
namespace fs = std::filesystem;
namespace {

std::mutex& update_mutex() {
  static std::mutex mu;
  return mu;
}

std::string_view standard_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Transfer {
  CURL* curl = nullptr;
  uint64_t cap = 0;
  std::string body;
  std::string reason;
  long status = 0;
  bool started = false;
  bool too_large = false;
  bool refused_status = false;
  const Updater::ChunkFn* chunk = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line ("HTTP/1.1 404 Not Found"); a later one (after a
  // redirect) replaces the earlier.
  if (line.rfind("HTTP/", 0) == 0) {
    t->reason.clear();
    const size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      const size_t reason_at = line.find(' ', code_at + 1);
      if (reason_at != std::string_view::npos) {
        std::string_view reason = line.substr(reason_at + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) {
          reason.remove_suffix(1);
        }
        t->reason = std::string(reason);
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) {
      t->refused_status = true;
      return 0;
    }
  }
  if (t->body.size() + length > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, length);
  if (t->chunk && *t->chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->chunk)(length, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
  }
  return length;
}

struct Response {
  long status = 0;
  std::string reason;
  std::string body;
};

kivo::Result<Response> http_get(const UpdaterConfig& config, const std::string& url, const char* accept,
                                uint64_t cap, const Updater::ChunkFn* chunk, const std::string& failed_prefix) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return kivo::make_error("libcurl could not be initialised");
  CURL* curl = curl_easy_init();
  if (!curl) return kivo::make_error("libcurl could not be initialised");
  Transfer t;
  t.curl = curl;
  t.cap = cap;
  t.chunk = chunk;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
  const std::string agent = "kivo-updater/" + config.current_version;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config.allow_loopback_http ? "http,https" : "https");
  // Release hosts redirect to their storage; only ever to https.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, config.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config.stall_timeout_s);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = kivo::net::perform_close_on_exec(curl);
  if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (t.refused_status || (rc == CURLE_OK && (t.status < 200 || t.status > 299))) {
    return kivo::make_error(failed_prefix + status_text(t.status, t.reason));
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return kivo::make_error("The answer from " + url + " is larger than " + std::to_string(cap) + " bytes");
  }
  if (rc != CURLE_OK) {
    return kivo::make_error("Request to " + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc)));
  }
  return Response{t.status, std::move(t.reason), std::move(t.body)};
}

kivo::Result<std::string> gunzip(const std::string& packed, uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return kivo::make_error("The update package cannot be unpacked");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > cap) {
      inflateEnd(&z);
      return kivo::make_error("The unpacked update is larger than " + std::to_string(cap) + " bytes");
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return kivo::make_error("The update package is not a complete gzip file");
  return out;
}

bool x86_64_executable(const std::string& image) {
  if (image.size() < 64 || image.compare(0, 4, "\x7f" "ELF") != 0) return false;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(image[at]); };
  const unsigned type = byte(16) | (byte(17) << 8);
  const unsigned machine = byte(18) | (byte(19) << 8);
  return byte(4) == 2 /* 64-bit */ && byte(5) == 1 /* little-endian */ && (type == 2 || type == 3) &&
         machine == 62 /* x86-64 */;
}

kivo::Status write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kivo::make_error(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

UpdaterConfig built_updater_config() {
  UpdaterConfig config;
  config.endpoint = KIVO_UPDATE_ENDPOINT;
  config.public_key = KIVO_UPDATE_PUBKEY;
  config.current_version = KIVO_VERSION;
  return config;
}

std::string status_text(long code, std::string_view reason) {
  std::string text = std::to_string(code);
  const std::string_view shown = reason.empty() ? standard_reason(code) : reason;
  if (!shown.empty()) text += " " + std::string(shown);
  return text;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

kivo::Status Updater::configured() const {
  if (config_.endpoint.empty() || config_.public_key.empty()) return kivo::make_error(std::string(kNotConfigured));
  if (auto key = kivo::minisign::parse_public_key_base64(config_.public_key); !key) {
    return kivo::make_error("The updater's public key is unreadable: " + key.error());
  }
  return check_url(config_.endpoint);
}

kivo::Status Updater::check_url(const std::string& url) const {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (lower_prefix("https://") && url.size() > 8) return {};
  if (config_.allow_loopback_http) {
    for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://[::1]:"}) {
      if (lower_prefix(host)) return {};
    }
  }
  return kivo::make_error("The updater only uses https addresses, not " + url.substr(0, 200));
}

kivo::Result<std::optional<UpdateOffer>> Updater::check() const {
  if (auto ok = configured(); !ok) return kivo::make_error(ok.error());
  std::string base = config_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url =
      base + "/update/" + config_.target + "/" + config_.arch + "/" + config_.current_version;
  auto response = http_get(config_, url, "application/json", config_.max_manifest_bytes, nullptr,
                           "Update check failed with status: ");
  if (!response) return kivo::make_error(response.error());
  if (response->status == 204) return std::optional<UpdateOffer>{};
  auto offer = read_update_manifest(response->body, config_.current_version);
  if (!offer || !offer->has_value()) return offer;
  if (auto url_ok = check_url((*offer)->url); !url_ok) return kivo::make_error(url_ok.error());
  return offer;
}

kivo::Result<std::string> Updater::download(const UpdateOffer& offer, const ChunkFn& chunk,
                                            const std::function<void()>& finished) const {
  auto key = kivo::minisign::parse_public_key_base64(config_.public_key);
  if (!key) return kivo::make_error("The updater's public key is unreadable: " + key.error());
  if (auto url_ok = check_url(offer.url); !url_ok) return kivo::make_error(url_ok.error());
  auto response = http_get(config_, offer.url, "application/octet-stream", config_.max_package_bytes, &chunk,
                           "Download request failed with status: ");
  if (!response) return kivo::make_error(response.error());
  if (finished) finished();
  if (auto verified = kivo::minisign::verify(*key, response->body, offer.signature); !verified) {
    return kivo::make_error("The update package was refused: " + verified.error());
  }
  return std::move(response->body);
}

kivo::Status Updater::install(const std::string& verified_package, const fs::path& program) const {
  auto image = gunzip(verified_package, config_.max_package_bytes);
  if (!image) return kivo::make_error(image.error());
  if (!x86_64_executable(*image)) return kivo::make_error("The update package is not an x86-64 program");

  struct stat installed {};
  if (::stat(program.c_str(), &installed) != 0) {
    return kivo::make_error("Cannot read " + program.string() + ": " + std::strerror(errno));
  }
  std::string temporary = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return kivo::make_error("Cannot write beside " + program.string() + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return kivo::make_error("Cannot install the update: " + what);
  };
  if (auto written = write_all(fd, *image); !written) return fail(written.error());
  if (::fchmod(fd, installed.st_mode & 07777) != 0) return fail(std::strerror(errno));
  if (::fsync(fd) != 0) return fail(std::strerror(errno));
  ::close(fd);
  if (::rename(temporary.c_str(), program.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return kivo::make_error("Cannot install the update: " + why);
  }
  const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::unique_lock<std::mutex> try_begin_update() { return std::unique_lock<std::mutex>(update_mutex(), std::try_to_lock); }

void run_update_task(const Updater& updater, const fs::path& program, const std::function<kivo::Status()>& restart,
                     const std::function<void(const std::string&)>& print) {
  auto outcome = [&](const kivo::Status& status) {
    print(status ? "update task: Ok(())" : "update task: Err(" + kivo_lib::quoted(status.error()) + ")");
  };
  auto held = try_begin_update();
  if (!held) return outcome(kivo::make_error("An update is already running"));
  auto offer = updater.check();
  if (!offer) return outcome(kivo::make_error(offer.error()));
  if (!offer->has_value()) return outcome({});
  uint64_t received = 0;
  auto package = updater.download(
      **offer,
      [&](uint64_t length, std::optional<uint64_t> total) {
        received += length;
        print("downloaded " + std::to_string(received) + " from " +
              (total ? "Some(" + std::to_string(*total) + ")" : std::string("None")));
      },
      [&] { print("download finished"); });
  if (!package) return outcome(kivo::make_error(package.error()));
  if (auto installed = updater.install(*package, program); !installed) return outcome(installed);
  print("update installed");
  held.unlock();
  // Restart returns only when it could not happen.
  outcome(restart());
}

}  // namespace kivo_lib::companions
