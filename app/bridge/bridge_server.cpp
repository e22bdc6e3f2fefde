#include "app/bridge/bridge_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "app/bridge/bridge_secret.h"
#include "app/bridge/brotli_decode.h"
#include "app/bridge/framework_services.h"
#include "platform/json/format.h"
#include "platform/json/value.h"

namespace kivo_lib::bridge {
namespace {

using kivo_lib::commands::InvokePayload;

constexpr size_t kMaxBody = 64u << 20;
constexpr auto kDefaultWait = std::chrono::milliseconds(25000);
constexpr auto kLongestWait = std::chrono::milliseconds(60000);
constexpr size_t kReadChunk = 64u << 10;

std::string json_string(std::string_view text) {
  std::string out;
  kivo::json::append_string(out, text);
  return out;
}

void answer_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(json_string(text), "application/json");
}

void answer_plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Host must name this server: a page of another site that resolves its own
// name to 127.0.0.1 (DNS rebinding) sends its own name here.
bool host_is_ours(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return ascii_iequal(host, "127.0.0.1" + suffix) || ascii_iequal(host, "localhost" + suffix);
}

bool origin_is_ours(std::string_view origin, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return ascii_iequal(origin, "http://127.0.0.1" + suffix) || ascii_iequal(origin, "http://localhost" + suffix);
}

uint64_t number_param(const httplib::Request& req, const char* name, uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

bool is_bytes_body(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  return type.rfind("application/octet-stream", 0) == 0;
}

// "br" listed in Accept-Encoding with a weight above zero.
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    if (!ascii_iequal(trim(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = trim(item.substr(semi + 1));
    if (params.size() >= 2 && ascii_lower(params[0]) == 'q' && params[1] == '=') {
      const std::string_view weight = trim(params.substr(2));
      return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    return true;
  }
  return false;
}

// The request target's path, still percent-encoded.
std::string_view raw_path(const httplib::Request& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find_first_of("?#"));
}

// Sends bytes as they stand: a provider with a known length is neither
// compressed again nor chunked by the server library. `owner` keeps them alive.
void send_bytes(httplib::Response& res, std::string_view body, std::shared_ptr<const void> owner,
                std::string_view type) {
  if (body.empty()) {
    res.set_content("", std::string(type));
    return;
  }
  res.set_content_provider(body.size(), std::string(type),
                           [body, owner](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length);
                           });
}

}  // namespace

BridgeServer::BridgeServer(const kivo_lib::commands::CommandTable& table, kivo_lib::commands::AppState state,
                           BridgeOptions options)
    : table_(table),
      state_(std::move(state)),
      options_(std::move(options)),
      secret_(new_launch_secret()),
      gate_(kivo_ui::command_grant()),
      access_(options_.session_file),
      file_scope_(options_.app_folder, picked_),
      launch_id_(new_launch_secret().substr(0, 16)),
      server_(std::make_unique<httplib::Server>()) {
  register_framework_services(framework_);
}

BridgeServer::~BridgeServer() { stop(); }

std::string BridgeServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string BridgeServer::cookie_name() const { return "kivo_session_" + std::to_string(port_); }

std::string BridgeServer::mint_open_address(OpenedIn where) {
  return address() + "/open?token=" + access_.mint_token(where);
}

void BridgeServer::announce_open_addresses(std::function<void(const std::string&)> print) {
  std::lock_guard lock(print_mu_);
  print_address_ = std::move(print);
  if (print_address_) print_address_(mint_open_address(OpenedIn::Browser));
}

bool BridgeServer::announce_fresh_open_address() {
  std::lock_guard lock(print_mu_);
  if (!print_address_) return false;
  print_address_(mint_open_address(OpenedIn::Browser));
  return true;
}

kivo::Status BridgeServer::start() {
  if (thread_.joinable()) return kivo::Error{"the interface bridge is already serving"};
  // Long-polls and long commands (hub downloads, chat) each hold a worker.
  const size_t workers = std::max<size_t>(16, 2 * std::thread::hardware_concurrency());
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_->set_payload_max_length(kMaxBody);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  install_routes();

  // The library's default socket option is SO_REUSEPORT, which would let a
  // fixed port be shared with another listener; SO_REUSEADDR only lets it be
  // taken again past TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The remembered port keeps a page's origin (and its session) across restarts.
  port_ = -1;
  if (const auto remembered = access_.remembered_port()) {
    if (server_->bind_to_port("127.0.0.1", *remembered)) port_ = *remembered;
  }
  if (port_ <= 0) port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = -1;
    return kivo::Error{"the interface bridge could not bind 127.0.0.1"};
  }
  access_.remember_port(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the loop runs; the socket already accepts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kivo::Status::success();
}

void BridgeServer::stop() {
  events_.close();
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::vector<std::string> BridgeServer::session_cookies(const httplib::Request& req) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (std::string& value : cookie_values(req.get_header_value("Cookie", i), cookie_name())) {
      out.push_back(std::move(value));
    }
  }
  return out;
}

std::optional<BridgeServer::Caller> BridgeServer::caller_of(const httplib::Request& req) const {
  const std::string header(kSecretHeader);
  if (req.has_header(header.c_str())) {
    if (same_secret(secret_, req.get_header_value(header.c_str()))) return Caller{};
    return std::nullopt;
  }
  const std::string page_header(kSessionHeader);
  if (!req.has_header(page_header.c_str())) return std::nullopt;
  const auto where = access_.caller(req.get_header_value(page_header.c_str()), session_cookies(req));
  if (!where) return std::nullopt;
  return Caller{true, *where};
}

std::optional<BridgeServer::Caller> BridgeServer::admit(const httplib::Request& req, httplib::Response& res,
                                                        bool changes_state) const {
  const auto caller = caller_of(req);
  if (!caller) {
    std::cerr << "interface bridge: refused a request without the launch secret or a session" << std::endl;
    answer_text(res, 403, "request refused: missing or wrong secret");
    return std::nullopt;
  }
  // A page's request that changes anything must name our origin.
  if (caller->by_page && changes_state && !req.has_header("Origin")) {
    answer_text(res, 403, "request refused: no origin");
    return std::nullopt;
  }
  return caller;
}

void BridgeServer::install_routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!host_is_ours(req.get_header_value("Host"), port_)) {
      answer_text(res, 403, "request refused: foreign host");
      return R::Handled;
    }
    if (req.has_header("Origin") && !origin_is_ours(req.get_header_value("Origin"), port_)) {
      answer_text(res, 403, "request refused: foreign origin");
      return R::Handled;
    }
    return R::Unhandled;
  });

  server_->Post(R"(/invoke/([\s\S]*))",
                [this](const httplib::Request& req, httplib::Response& res) { serve_invoke(req, res); });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, false)) return;
    const uint64_t after = number_param(req, "after", 0);
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(number_param(req, "wait_ms", kDefaultWait.count())), kLongestWait);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(events_.after(after, wait).to_json_text(), "application/json");
  });

  server_->Get("/session", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const auto caller = admit(req, res, false);
    if (!caller) return;
    const bool window = caller->by_page && caller->where == OpenedIn::Window;
    res.status = 200;
    res.set_content(std::string(R"({"window":)") + (window ? "true" : "false") + R"(,"platform":)" +
                        json_string(kPlatformName) + R"(,"launch":)" + json_string(launch_id_) +
                        R"(,"asset_key":)" + json_string(asset_links_.key()) + "}",
                    "application/json");
  });

  server_->Get("/open", [this](const httplib::Request& req, httplib::Response& res) { serve_open(req, res); });

  server_->Get("/asset", [this](const httplib::Request& req, httplib::Response& res) { serve_local_file(req, res); });

  server_->Get(R"(/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); });
}

void BridgeServer::serve_invoke(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  const std::string command = req.matches[1];
  // Every page the bridge serves is the window "main"'s own page.
  if (!gate_.admits(command, CallingPage{})) {
    answer_text(res, 403, not_allowed_text(command));
    return;
  }
  const kivo_lib::commands::CommandTable& table = is_plugin_key(command) ? framework_ : table_;
  const auto* entry = table.find(command);
  if (entry == nullptr) {
    answer_text(res, 404, kivo_lib::commands::command_not_found_text(command));
    return;
  }
  InvokePayload payload = InvokePayload::json(nlohmann::json::object());
  if (is_bytes_body(req)) {
    payload = InvokePayload::bytes(req.body);
  } else if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto value = kivo::json::parse_value(req.body);
    if (!value) {
      answer_text(res, 400, "invalid JSON arguments: " + value.error());
      return;
    }
    payload = InvokePayload::json(std::move(*value));
  }
  auto answer = table.invoke(command, payload, state_, &command_sink_);
  if (!answer) {
    answer_text(res, 404, kivo_lib::commands::command_not_found_text(command));
  } else if (!*answer) {
    answer_text(res, 400, answer->error());
  } else {
    res.status = 200;
    res.set_content(std::move(answer->value()), "application/json");
  }
}

void BridgeServer::serve_open(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  const auto session =
      access_.open(req.has_param("token") ? req.get_param_value("token") : std::string(), session_cookies(req));
  if (!session) {
    answer_plain(res, 403,
                 "This address has been used or is not valid. Open the newest address KIVO printed "
                 "(\"KIVO interface: ...\").\n");
    return;
  }
  res.status = 303;
  res.set_header("Location", "/#s=" + session->secret);
  if (!session->cookie.empty()) {
    res.set_header("Set-Cookie", cookie_name() + "=" + session->cookie + "; Path=/; HttpOnly; SameSite=Strict");
  }
  // Only a fresh address's use calls for the next one.
  if (session->where == OpenedIn::Browser && !session->reopened) {
    std::lock_guard lock(print_mu_);
    if (print_address_) print_address_(mint_open_address(OpenedIn::Browser));
  }
}

void BridgeServer::serve_local_file(const httplib::Request& req, httplib::Response& res) const {
  const bool signed_link =
      req.has_param("sig") &&
      asset_links_.admits(req.get_param_value("path"), req.get_param_value("exp"), req.get_param_value("sig"),
                          std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  if (!signed_link && !admit(req, res, false)) return;
  res.set_header("Cache-Control", "no-cache");
  // Served from the descriptor the scope opened, never reopened by name.
  auto scoped = file_scope_.open(req.has_param("path") ? req.get_param_value("path") : std::string());
  if (!scoped) {
    answer_plain(res, 404, "not found\n");
    return;
  }
  const auto file = std::shared_ptr<int>(new int(scoped->fd.release()), [](int* f) {
    ::close(*f);
    delete f;
  });
  const size_t size = static_cast<size_t>(scoped->size);
  // A file served from our origin must not run as a page of it.
  res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  res.set_header("Accept-Ranges", "bytes");
  const std::string type = std::move(scoped->media_type);
  if (req.ranges.size() == 1) {
    const auto [first, last] = req.ranges.front();
    const bool satisfiable = first >= 0 ? static_cast<size_t>(first) < size : (last > 0 && size > 0);
    if (!satisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
  }
  if (size == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(size, type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
    std::string buffer(std::min(length, kReadChunk), '\0');
    while (length > 0) {
      const ssize_t n = ::pread(*file, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
      if (n <= 0) return false;  // the file shrank or failed: end the connection
      if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
      offset += static_cast<size_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  });
}

void BridgeServer::serve_page(const httplib::Request& req, httplib::Response& res) const {
  const EmbeddedAsset* asset = options_.assets ? options_.assets->resolve(raw_path(req)) : nullptr;
  if (asset == nullptr) {
    answer_plain(res, 404, "not found\n");
    return;
  }
  res.set_header("Vary", "Accept-Encoding");
  if (asset->is_page()) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", page_policy(*options_.assets, asset->key, options_.policy_hosts));
  } else if (asset->hashed) {
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    res.set_header("Cache-Control", "no-cache");
  }
  if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
    res.set_header("Content-Encoding", "br");
    send_bytes(res, asset->compressed_bytes(), nullptr, asset->content_type);
    return;
  }
  auto decoded = brotli_decompress(asset->compressed_bytes(), asset->size);
  if (!decoded) {
    answer_plain(res, 500, "the embedded file could not be read\n");
    return;
  }
  auto body = std::make_shared<const std::string>(std::move(*decoded));
  send_bytes(res, *body, body, asset->content_type);
}

}  // namespace kivo_lib::bridge
