#include "app/bridge/bridge_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bridge/asset_key_handover.h"
#include "app/bridge/push_handover.h"
#include "app/bridge/bridge_secret.h"
#include "app/bridge/brotli_decode.h"
#include "app/bridge/framework_services.h"
#include "app/bridge/listener_handover.h"
#include "platform/image/picture_structure.h"
#include "platform/json/format.h"
#include "platform/json/value.h"
#include "platform/text/ascii_text.h"

namespace kivo_lib::bridge {
namespace {

using kivo_lib::commands::InvokePayload;

constexpr size_t kMaxBody = 64u << 20;
constexpr auto kDefaultWait = std::chrono::milliseconds(25000);
constexpr auto kLongestWait = std::chrono::milliseconds(60000);
// Random loopback addresses tried while every port of the last is in use.
constexpr int kAddressTries = 64;
// How long a planned restart waits for answers under way other than commands
// (files, a video, long-polls); commands are waited for however long they take.
constexpr auto kAnswersBeforeExec = std::chrono::milliseconds(10000);
constexpr auto kQuitCheck = std::chrono::milliseconds(50);
// Commands taken and not yet answered whole, and the bytes of their
// arguments, of one session (or of the clients in this process) and of all:
// past a bound a command is answered "busy" at once. One session's flood
// leaves room for the others.
constexpr size_t kMostSessionCommands = 32;
constexpr uint64_t kMostSessionCommandBytes = 128u << 20;
constexpr size_t kMostCommands = 128;
constexpr uint64_t kMostCommandBytes = 512u << 20;
constexpr std::string_view kBusyText =
    "KIVO is busy: too many commands are waiting to run. Try again once some have finished.";

std::string json_string(std::string_view text) {
  std::string out;
  kivo::json::append_string(out, text);
  return out;
}

void answer_text(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(json_string(text), "application/json");
}

void answer_plain(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.set_field("Cache-Control", "no-store");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

using kivo::text::ascii_iequal;
using kivo::text::ascii_lower;
using kivo::text::trim_blanks;

// Host must name this server: a page of another site that resolves its own
// name to 127.0.0.1 (DNS rebinding) sends its own name here. "localhost"
// names 127.0.0.1 only.
bool host_is_ours(std::string_view host, std::string_view ours, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return ascii_iequal(host, std::string(ours) + suffix) ||
         (ours == "127.0.0.1" && ascii_iequal(host, "localhost" + suffix));
}

bool origin_is_ours(std::string_view origin, std::string_view ours, int port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !ascii_iequal(origin.substr(0, kScheme.size()), kScheme)) return false;
  return host_is_ours(origin.substr(kScheme.size()), ours, port);
}

uint64_t number_param(const HttpRequest& req, std::string_view name, uint64_t fallback) {
  const auto param = req.query_param(name);
  if (!param) return fallback;
  const std::string& text = *param;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

bool is_bytes_body(const HttpRequest& req) {
  return req.field("Content-Type").value_or("").starts_with("application/octet-stream");
}

// "br" listed in Accept-Encoding with a weight above zero.
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    if (!ascii_iequal(trim_blanks(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = trim_blanks(item.substr(semi + 1));
    if (params.size() >= 2 && ascii_lower(params[0]) == 'q' && params[1] == '=') {
      const std::string_view weight = trim_blanks(params.substr(2));
      return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    return true;
  }
  return false;
}

enum class Route { Invoke, Events, Session, Socket, Open, Reopen, LocalFile, Page, None };

// Routes match the percent-decoded path, as the page's requests always did.
Route route_of(const HttpRequest& req) {
  const std::string path = req.path();
  if (req.method == "POST") {
    if (path == "/reopen") return Route::Reopen;
    return path.starts_with("/invoke/") ? Route::Invoke : Route::None;
  }
  if (req.method != "GET" && req.method != "HEAD") return Route::None;
  if (path == "/events") return Route::Events;
  if (path == "/session") return Route::Session;
  if (path == kSocketPath && req.method == "GET") return Route::Socket;
  if (path == "/open") return Route::Open;
  if (path == "/asset") return Route::LocalFile;
  return path.starts_with("/") ? Route::Page : Route::None;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When the request came: its proof's age is weighed then.
int64_t arrival_ms(const HttpRequest& req) { return req.arrived_ms != 0 ? req.arrived_ms : now_ms(); }

// The page's proof: X-Kivo-Auth, or for the socket's opening (a browser's
// WebSocket sends no header of its own) the one its protocols carry.
std::optional<AuthProof> proof_of(const HttpRequest& req) {
  if (const auto header = req.field(kAuthHeader)) return parse_auth_proof(*header);
  if (route_of(req) != Route::Socket) return std::nullopt;
  const auto carried = socket_opening_proof(req);
  return carried ? parse_auth_proof(*carried) : std::nullopt;
}

// A WebSocket opening as RFC 6455 asks for it.
bool is_socket_opening(const HttpRequest& req) {
  const auto has_token = [&req](std::string_view field, std::string_view token) {
    for (const std::string_view value : req.fields_named(field)) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (ascii_iequal(trim_blanks(rest.substr(0, comma)), token)) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    return false;
  };
  return req.version == 11 && has_token("Upgrade", "websocket") && has_token("Connection", "upgrade") &&
         trim_blanks(req.field("Sec-WebSocket-Version").value_or("")) == "13" &&
         req.has_field("Sec-WebSocket-Key") && req.body.empty();
}

// Fields of every answer, refusals included.
HttpResponse answer_with_common_fields() {
  HttpResponse res;
  res.set_field("Referrer-Policy", "no-referrer");
  res.set_field("X-Content-Type-Options", "nosniff");
  return res;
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
      launch_id_(new_launch_secret().substr(0, 16)),
      file_scope_(options_.app_folder, picked_),
      picture_queue_(PictureQueue::Bounds{options_.picture_runners}) {
  register_framework_services(framework_);
}

BridgeServer::~BridgeServer() { stop(); }

std::string random_loopback_host() {
  const std::string hex = random_hex(3);
  const auto byte = [&hex](size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
  // 127.1-254.x.1-254: never 127.0.x.x, never a .0 or .255 host byte.
  const int a = 1 + byte(0) % 254;
  const int c = 1 + byte(2) % 254;
  return "127." + std::to_string(a) + "." + std::to_string(byte(1)) + "." + std::to_string(c);
}

std::string BridgeServer::address() const { return "http://" + host_ + ":" + std::to_string(port_); }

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

HttpLimits BridgeServer::limits() const {
  HttpLimits limits;
  // Long-polls and long commands (hub downloads, chat) each hold a worker;
  // a page's socket may have several under way at once.
  limits.workers = std::max<size_t>(96, 4 * std::thread::hardware_concurrency());
  limits.body_timeout = options_.body_timeout;
  return limits;
}

kivo::Status BridgeServer::start() {
  if (transport_) return kivo::Error{"the interface bridge is already serving"};
  if (!sockets_) sockets_ = std::make_unique<PageSockets>(static_cast<PageSocketService&>(*this));
  auto transport = std::make_unique<HttpTransport>(static_cast<HttpService&>(*this), limits());
  // A planned restart hands its socket over, so the port (the page's origin)
  // stays and was never free; any other start takes a port no launch used.
  const auto inherited = options_.session_file.empty() ? std::nullopt : take_inherited_listener();
  // The asset key goes with the socket: addresses signed before still load.
  const auto kept_key =
      options_.session_file.empty() ? std::nullopt : take_inherited_asset_key(inherited.has_value());
  // So do the channels' entries the last image pushed, before any page reads.
  if (auto handed = options_.session_file.empty() ? std::nullopt : take_inherited_push_entries(inherited.has_value())) {
    events_.take_handed_over(*handed);
  }
  bool handed_over = false;
  // Requests may already wait in a handed-over socket's queue: the address,
  // the port and the kept sessions are in place before the first is read.
  if (inherited) {
    host_ = inherited->host;
    port_ = inherited->port;
    took_over_ms_ = now_ms();
    access_.begin_launch(host_, port_, true, *took_over_ms_);
    if (kept_key) asset_links_ = AssetLinks(*kept_key);
    if (auto started = transport->start_on(inherited->fd); started) {
      handed_over = true;
    } else {
      std::cerr << "interface bridge: " << started.error() << "; serving on a new port" << std::endl;
      asset_links_ = AssetLinks();
      took_over_ms_.reset();
    }
  }
  if (!handed_over) {
    // Any other start: a fresh address too, so that no origin a page of
    // another program ran on while we were away is ours.
    host_ = options_.fresh_loopback_address ? random_loopback_host() : "127.0.0.1";
    auto started = transport->start(access_.used_ports(), host_);
    // No free port on that address: another program may hold nearly every
    // port and free a few now and then; 127.0.0.1 is where it could have
    // served pages, so another random address is tried instead.
    for (int tries = 1; !started && options_.fresh_loopback_address && transport->bind_error() == EADDRINUSE &&
                        tries < kAddressTries;
         ++tries) {
      host_ = random_loopback_host();
      started = transport->start(access_.used_ports(), host_);
    }
    // Only a machine that gives loopback no address but 127.0.0.1 gets it.
    if (!started && host_ != "127.0.0.1" && transport->bind_error() == EADDRNOTAVAIL) {
      std::cerr << "interface bridge: " << started.error() << "; serving on 127.0.0.1" << std::endl;
      host_ = "127.0.0.1";
      started = transport->start(access_.used_ports(), host_);
    }
    if (!started) return started;
    // Nothing legitimate can ask before the new address is printed.
    port_ = transport->port();
    access_.begin_launch(host_, port_, false, now_ms());
  }
  transport_ = std::move(transport);
  return kivo::Status::success();
}

kivo::Status BridgeServer::hand_over_on_exec(const std::function<void()>& mark_close_on_exec,
                                             const EndOtherWork& end_other_work) {
  if (!transport_) return kivo::Error{"the interface is not being served"};
  if (options_.session_file.empty()) return kivo::Error{"the interface's sessions are kept nowhere"};
  const auto serve_on = [this](std::string why) {
    access_.unseal();
    transport_->resume_accepting();
    return kivo::Error{std::move(why)};
  };
  // Until the moment none is under way; says so on the push path when some are.
  const auto wait_for_commands = [this](std::unique_lock<std::mutex>& lock) {
    if (!commands_under_way_.empty() && !quitting_) emit_restart_waiting(false);
    commands_done_.wait(lock, [this] { return commands_under_way_.empty() || quitting_; });
    return !quitting_;
  };
  {
    std::unique_lock lock(commands_mu_);
    if (!wait_for_commands(lock)) return kivo::Error{"KIVO is quitting"};
  }
  // Then the rest (the running render) is stopped and waited for, still
  // taking commands: what was taken meanwhile is waited for next.
  if (end_other_work) {
    auto ended = end_other_work([this] {
      std::lock_guard lock(commands_mu_);
      if (!quitting_) emit_restart_waiting(true);
    });
    if (!ended) return ended;
  }
  {
    // A command cut by the exec would be sent again by the browser and run
    // twice: the seal waits for the moment none is under way, and no command
    // is taken between that moment and the seal.
    std::unique_lock lock(commands_mu_);
    if (!wait_for_commands(lock)) return kivo::Error{"KIVO is quitting"};
    if (!access_.seal(now_ms())) {
      access_.unseal();
      return kivo::Error{"the interface's sessions could not be written to " + options_.session_file};
    }
  }
  // New connections wait in the socket's queue for the next image, and no
  // open one takes another request: one answered now could be cut by the exec.
  transport_->pause_accepting();
  transport_->stop_taking_requests();
  // Waiting long-polls answer now; what is under way is sent before the
  // exec, so that no browser sends a request of this image to the next one.
  events_.emit("kivo://restarting", "{}");
  const auto deadline = std::chrono::steady_clock::now() + kAnswersBeforeExec;
  while ((!transport_->wait_for_answers(kQuitCheck) || !sockets_->wait_for_answers(kQuitCheck)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(commands_mu_);
    if (quitting_) break;
  }
  {
    std::lock_guard lock(commands_mu_);
    if (quitting_) return serve_on("KIVO is quitting");
  }
  if (mark_close_on_exec) mark_close_on_exec();
  if (auto handed = hand_over_listener(transport_->listener(), port_); !handed) {
    return serve_on("the interface's socket could not be kept: " + handed.error());
  }
  auto key = hand_over_asset_key(asset_links_.key());
  if (!key) {
    keep_listener(transport_->listener());
    return serve_on("the interface's file key could not be kept: " + key.error());
  }
  handed_key_ = *key;
  // The channels' last entries, pushed after a page's last read, reach it
  // from the next image. Without them the relaunch still goes ahead.
  if (auto pushed = hand_over_push_entries(events_.channels_to_hand_over()); pushed) {
    handed_push_ = *pushed;
  } else {
    std::cerr << "interface bridge: " << pushed.error() << std::endl;
  }
  return kivo::Status::success();
}

void BridgeServer::keep_after_failed_exec() {
  if (!transport_) return;
  keep_listener(transport_->listener());
  keep_asset_key(std::exchange(handed_key_, -1));
  keep_push_entries(std::exchange(handed_push_, -1));
  access_.unseal();
  transport_->resume_accepting();
}

void BridgeServer::abort_hand_over() {
  std::lock_guard lock(commands_mu_);
  quitting_ = true;
  commands_done_.notify_all();
}

void BridgeServer::emit_restart_waiting(bool render) {
  events_.emit(kRestartWaitingEvent, nlohmann::json{{"commands", waited_for_locked()}, {"render", render}}.dump());
}

std::vector<std::string> BridgeServer::waited_for_locked() const {
  // A relaunch ends the picture commands at once (the page sends them to
  // the next image): it waits for none of them.
  std::vector<std::string> names;
  for (const std::string& name : commands_under_way_) {
    const auto* entry = table_.find(name);
    if (entry && entry->execution == kivo_lib::commands::Execution::InPictureWorker) continue;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> BridgeServer::commands_under_way() const {
  std::lock_guard lock(commands_mu_);
  return {commands_under_way_.begin(), commands_under_way_.end()};
}

std::vector<std::string> BridgeServer::commands_a_relaunch_waits_for() const {
  std::lock_guard lock(commands_mu_);
  return waited_for_locked();
}

struct BridgeServer::CommandHold {
  CommandHold(BridgeServer* s, std::multiset<std::string>::iterator e, std::string k, uint64_t b)
      : server(s), entry(e), session(std::move(k)), bytes(b) {}
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;
  ~CommandHold() {
    std::lock_guard lock(server->commands_mu_);
    leave_bounds();
    server->commands_under_way_.erase(entry);
    if (server->commands_under_way_.empty()) server->commands_done_.notify_all();
  }
  // A queue of its own bounds the command from now on; it stays under way.
  void leave_bounds_for_queue() {
    std::lock_guard lock(server->commands_mu_);
    leave_bounds();
  }

  BridgeServer* const server;
  const std::multiset<std::string>::iterator entry;
  const std::string session;
  const uint64_t bytes;

 private:
  // commands_mu_ held.
  void leave_bounds() {
    if (!std::exchange(counted, false)) return;
    --server->counted_commands_;
    server->command_bytes_ -= bytes;
    auto use = server->session_commands_.find(session);
    if (--use->second.count == 0) server->session_commands_.erase(use);
    else use->second.bytes -= bytes;
  }
  bool counted = true;
};

std::shared_ptr<BridgeServer::CommandHold> BridgeServer::take_command(const std::string& name,
                                                                      const std::string& session, uint64_t bytes,
                                                                      bool& busy) {
  std::lock_guard lock(commands_mu_);
  busy = false;
  if (access_.sealed()) return nullptr;
  CommandUse& use = session_commands_[session];
  if (use.count >= kMostSessionCommands || use.bytes + bytes > kMostSessionCommandBytes ||
      counted_commands_ >= kMostCommands || command_bytes_ + bytes > kMostCommandBytes) {
    if (use.count == 0) session_commands_.erase(session);
    busy = true;
    return nullptr;
  }
  ++use.count;
  use.bytes += bytes;
  ++counted_commands_;
  command_bytes_ += bytes;
  return std::make_shared<CommandHold>(this, commands_under_way_.insert(name), session, bytes);
}

void BridgeServer::stop() {
  events_.close();
  // The sockets' requests are told their callers went; their answers come
  // back while the transport's workers end.
  if (sockets_) sockets_->close_all();
  if (transport_) transport_->stop();
  transport_.reset();
  if (sockets_) sockets_->stop();
}

void BridgeServer::close_for_exit(std::chrono::milliseconds grace) {
  events_.close();
  if (sockets_) sockets_->wait_for_answers(grace);
  if (transport_) transport_->close_for_exit(grace);
  if (sockets_) sockets_->close_all();
}

HttpTransport::BodyUse BridgeServer::large_bodies() const {
  return transport_ ? transport_->large_bodies() : HttpTransport::BodyUse{};
}

std::string BridgeServer::answer_raw(std::string_view request_bytes) {
  return kivo_lib::bridge::answer_raw(*this, request_bytes, limits());
}

std::optional<BridgeServer::Caller> BridgeServer::caller_of(const HttpRequest& req, bool body_read) {
  if (const auto secret = req.field(kSecretHeader)) {
    if (same_secret(secret_, *secret)) return Caller{};
    return std::nullopt;
  }
  const auto proof = proof_of(req);
  if (!proof) return std::nullopt;
  if (!body_read) {
    if (!access_.may_be_caller(*proof, port_, arrival_ms(req))) return std::nullopt;
    return Caller{true, OpenedIn::Browser};
  }
  const RequestFacts facts{req.method, req.target, port_, req.body};
  const auto where = access_.caller(*proof, facts, now_ms(), arrival_ms(req));
  if (!where) return std::nullopt;
  return Caller{true, *where};
}

bool BridgeServer::sent_before_restart(const HttpRequest& req) const {
  const auto proof = proof_of(req);
  return proof && access_.made_before_restart(*proof, port_, arrival_ms(req));
}

bool BridgeServer::signed_asset(const HttpRequest& req) const {
  const auto sig = req.query_param("sig");
  if (!sig) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return asset_links_.admits(req.query_param("path").value_or(std::string()),
                             req.query_param("exp").value_or(std::string()), *sig, now);
}

bool BridgeServer::needs_caller(const HttpRequest& req) const {
  const Route route = route_of(req);
  // A signed asset address stands for the page's session (an <img> or <video> sends no header).
  return route == Route::Invoke || route == Route::Events || route == Route::Session || route == Route::Socket ||
         (route == Route::LocalFile && !signed_asset(req));
}

std::optional<BridgeServer::Caller> BridgeServer::admit(const HttpRequest& req, HttpResponse& res,
                                                        bool changes_state, bool body_read) {
  if (access_.sealed()) {
    // The next image takes the request again; the page tries once more.
    answer_text(res, 503, "KIVO is restarting");
    return std::nullopt;
  }
  const auto caller = caller_of(req, body_read);
  if (!caller && sent_before_restart(req)) {
    answer_text(res, 503, "KIVO is restarting");
    return std::nullopt;
  }
  if (!caller) {
    std::cerr << "interface bridge: refused a request without the launch secret or a session" << std::endl;
    answer_text(res, 403, "request refused: missing or wrong secret");
    return std::nullopt;
  }
  // A page's request that changes anything must name our origin.
  if (caller->by_page && changes_state && !req.has_field("Origin")) {
    answer_text(res, 403, "request refused: no origin");
    return std::nullopt;
  }
  return caller;
}

HttpService::Admission BridgeServer::screen(const HttpRequest& head) {
  const Admission kAdmitted{std::nullopt, kMaxBody};
  HttpResponse res = answer_with_common_fields();
  // Proxies and servers may read another of the fields than we do.
  if (head.fields_named("Host").size() > 1 || head.fields_named("Origin").size() > 1) {
    answer_text(res, 400, "request refused: a field given twice");
    return {std::move(res), 0};
  }
  if (!host_is_ours(head.field("Host").value_or(""), host_, port_)) {
    answer_text(res, 403, "request refused: foreign host");
    return {std::move(res), 0};
  }
  if (const auto origin = head.field("Origin"); origin && !origin_is_ours(*origin, host_, port_)) {
    answer_text(res, 403, "request refused: foreign origin");
    return {std::move(res), 0};
  }
  const Route route = route_of(head);
  if (route == Route::Session) res.set_field("Cache-Control", "no-store");
  // A socket carries commands: it must name our origin as they do.
  const bool changes_state = route == Route::Invoke || route == Route::Socket;
  if (needs_caller(head) && !admit(head, res, changes_state, false)) return {std::move(res), 0};
  // A browser key is proved by a page of ours only.
  if (route == Route::Reopen && !head.has_field("Origin")) {
    answer_text(res, 403, "request refused: no origin");
    return {std::move(res), 0};
  }
  // Only commands take a body; the other routes keep the transport's small default.
  if (route == Route::Invoke) return kAdmitted;
  return {std::nullopt, limits().default_body_bytes};
}

HttpResponse BridgeServer::answer(HttpRequest& req) {
  HttpResponse res = answer_with_common_fields();
  const Route route = route_of(req);
  // The head passed; the proof covers the body too, so it is checked now.
  std::optional<Caller> caller;
  if (needs_caller(req)) {
    if (route == Route::Session) res.set_field("Cache-Control", "no-store");
    caller = admit(req, res, route == Route::Invoke || route == Route::Socket, true);
    if (!caller) return res;
    // Accepted: a long command does not keep other large bodies waiting.
    req.body_place.reset();
  }
  switch (route) {
    case Route::Invoke: {
      // Counted from here until its answer is written whole or its connection is gone.
      bool busy = false;
      const auto proof = proof_of(req);
      auto unbound = take_socket_unbound(req);
      auto hold = take_command(req.path().substr(std::string_view("/invoke/").size()), proof ? proof->id : "",
                               req.body.size(), busy);
      if (!hold) {
        if (busy) {
          answer_text(res, 429, kBusyText);
        } else {
          answer_text(res, 503, "KIVO is restarting");
        }
        break;
      }
      serve_invoke(req, res, std::move(hold), std::move(unbound));
      break;
    }
    case Route::Events:
      if (caller->by_page && polls_the_last_image(req)) {
        // The page reads the session anew and counts this image's events.
        answer_text(res, 503, "KIVO is restarting");
        break;
      }
      serve_events(req, res);
      break;
    case Route::Session: serve_session(*caller, res); break;
    case Route::Socket: serve_socket(req, *caller, res); break;
    case Route::Open: serve_open(req, res); break;
    case Route::Reopen: serve_reopen(req, res); break;
    case Route::LocalFile: serve_local_file(req, res); break;
    case Route::Page: serve_page(req, res); break;
    case Route::None: answer_plain(res, 404, "not found\n"); break;
  }
  return res;
}

bool BridgeServer::polls_the_last_image(const HttpRequest& req) const {
  if (!took_over_ms_) return false;
  // Sent while the socket changed hands (it waited in the queue unseen by
  // the last image's notice of the restart)...
  const auto proof = proof_of(req);
  if (proof && proof->time_ms < *took_over_ms_) return true;
  // ...or after a number only the last image handed out ("now" asks for none).
  const uint64_t after = number_param(req, "after", 0);
  return after != std::numeric_limits<uint64_t>::max() && after > events_.last();
}

void BridgeServer::serve_events(const HttpRequest& req, HttpResponse& res) {
  uint64_t after = number_param(req, "after", 0);
  // A number of an earlier launch (a long-poll that waited in the socket's
  // queue through a relaunch) reads this launch's events from its first.
  if (const auto launch = req.query_param("launch"); launch && !launch->empty() && *launch != launch_id_) after = 0;
  const auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(number_param(req, "wait_ms", kDefaultWait.count())), kLongestWait);
  res.status = 200;
  res.set_field("Cache-Control", "no-store");
  PushBatch batch = events_.after(after, wait);
  batch.launch = launch_id_;
  res.set_content(batch.to_json_text(), "application/json");
}

void BridgeServer::serve_session(const Caller& caller, HttpResponse& res) const {
  res.set_field("Cache-Control", "no-store");
  const bool window = caller.by_page && caller.where == OpenedIn::Window;
  res.status = 200;
  res.set_content(std::string(R"({"window":)") + (window ? "true" : "false") + R"(,"platform":)" +
                      json_string(kPlatformName) + R"(,"launch":)" + json_string(launch_id_) +
                      R"(,"asset_key":)" + json_string(asset_links_.key()) + "}",
                  "application/json");
}

// The caller was admitted (answer): the connection becomes the page's socket.
void BridgeServer::serve_socket(const HttpRequest& req, const Caller& caller, HttpResponse& res) {
  res.set_field("Cache-Control", "no-store");
  const auto proof = proof_of(req);
  if (!caller.by_page || !proof) {
    answer_text(res, 400, "a page's socket is opened with a page's proof");
    return;
  }
  if (!is_socket_opening(req)) {
    answer_text(res, 400, "not a WebSocket opening");
    return;
  }
  // The page goes on over HTTP meanwhile.
  if (sockets_->full()) {
    answer_text(res, 429, "too many page connections are open");
    return;
  }
  HttpRequest upgrade;
  upgrade.method = req.method;
  upgrade.target = req.target;
  upgrade.version = req.version;
  upgrade.fields = req.fields;
  res.take_connection = [this, upgrade = std::move(upgrade), session = proof->id](int fd, std::string early) {
    sockets_->adopt(fd, std::move(early), upgrade, session);
  };
}

// Keeps a socket's request known as such while the transport answers it:
// registered for as long as the request lives, so no other request can
// take its address meanwhile.
struct BridgeServer::SocketRequestTag {
  SocketRequestTag(BridgeServer& s, std::shared_ptr<HttpRequest> r, std::function<void()> unbound)
      : server(s), request(std::move(r)) {
    std::lock_guard lock(server.socket_unbound_mu_);
    server.socket_unbound_[request.get()] = std::move(unbound);
  }
  SocketRequestTag(const SocketRequestTag&) = delete;
  SocketRequestTag& operator=(const SocketRequestTag&) = delete;
  ~SocketRequestTag() {
    std::lock_guard lock(server.socket_unbound_mu_);
    server.socket_unbound_.erase(request.get());
  }
  BridgeServer& server;
  const std::shared_ptr<HttpRequest> request;
};

std::function<void()> BridgeServer::take_socket_unbound(const HttpRequest& req) {
  std::lock_guard lock(socket_unbound_mu_);
  const auto found = socket_unbound_.find(&req);
  if (found == socket_unbound_.end()) return {};
  return std::exchange(found->second, nullptr);
}

void BridgeServer::answer_socket_request(std::shared_ptr<HttpRequest> request, const std::string& session_id,
                                         std::function<void()> unbound, std::function<void(HttpResponse)> done) {
  HttpResponse res = answer_with_common_fields();
  const Route route = route_of(*request);
  if (route != Route::Invoke && route != Route::Events && route != Route::Session) {
    answer_plain(res, 404, "not found\n");
    return done(std::move(res));
  }
  // The socket is its session's: another's requests go over their own.
  const auto proof = proof_of(*request);
  if (!proof || proof->id != session_id) {
    answer_text(res, 403, "request refused: not this socket's session");
    return done(std::move(res));
  }
  // Checked on arrival as a connection's head is; the proof in full once a worker answers.
  Admission admission = screen(*request);
  if (admission.refusal) return done(std::move(*admission.refusal));
  if (request->body.size() > admission.body_limit) {
    answer_text(res, 413, "request body too large");
    return done(std::move(res));
  }
  auto tag = std::make_shared<SocketRequestTag>(*this, std::move(request), std::move(unbound));
  HttpRequest* tagged = tag->request.get();
  transport_->answer_detached(std::shared_ptr<HttpRequest>(std::move(tag), tagged), std::move(done));
}

// The caller was admitted (answer).
void BridgeServer::serve_invoke(HttpRequest& req, HttpResponse& res, std::shared_ptr<CommandHold> hold,
                                std::function<void()> unbound) {
  CommandHold* const taken = hold.get();
  res.until_sent = std::move(hold);
  const std::string command = req.path().substr(std::string_view("/invoke/").size());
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
  const size_t body_bytes = req.body.size();
  // The body goes into the payload, or is dropped once its tree is made:
  // a command of 64 MiB is not kept twice while it runs.
  if (is_bytes_body(req)) {
    payload = InvokePayload::bytes(std::move(req.body));
  } else if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto value = kivo::json::parse_value(req.body);
    std::string().swap(req.body);
    if (!value) {
      answer_text(res, 400, "invalid JSON arguments: " + value.error());
      return;
    }
    payload = InvokePayload::json(std::move(*value));
  }
  if (entry->execution != kivo_lib::commands::Execution::InPictureWorker) {
    return answer_command(table, command, payload, req.caller_gone, res);
  }
  if (auto answer = table.answer_at_once(command, payload, state_, &command_sink_)) {
    return answer_result(std::move(*answer), res);
  }
  // Answered once a picture worker has done it; counted as under way until then.
  res.answer_later = [this, &table, command, lane = entry->lane, bytes = body_bytes, taken,
                      unbound = std::move(unbound), payload = std::make_shared<InvokePayload>(std::move(payload)),
                      gone = req.caller_gone, hold = std::move(res.until_sent)](HttpResponse::Finish finish) mutable {
    auto finishing = std::make_shared<HttpResponse::Finish>(std::move(finish));
    auto held = std::make_shared<std::shared_ptr<const void>>(std::move(hold));
    std::function<void()> job = [this, &table, command, payload, gone, held, finishing]() {
      HttpResponse later = answer_with_common_fields();
      if (gone.stop_requested()) {
        answer_text(later, 503, "not run: the caller has gone");
      } else {
        answer_command(table, command, *payload, gone, later);
      }
      later.until_sent = std::move(*held);
      (*finishing)(std::move(later));
    };
    // From here the picture queue's bounds hold it, not the session's or the
    // socket's: waiting pictures leave the page's other commands their room.
    // Still alive: `held` goes only with the answer.
    taken->leave_bounds_for_queue();
    if (unbound) unbound();
    if (!picture_queue_.post(job, lane, bytes)) {
      // Busy, as the session's bound is: shown to the user, never resent as a restart's.
      HttpResponse busy = answer_with_common_fields();
      answer_text(busy, 429, kPictureQueueFullText);
      busy.until_sent = std::move(*held);
      (*finishing)(std::move(busy));
    }
  };
}

void BridgeServer::answer_command(const kivo_lib::commands::CommandTable& table, const std::string& command,
                                  const InvokePayload& payload, std::stop_token caller_gone, HttpResponse& res) {
  auto answer = table.invoke(command, payload, state_, &command_sink_, std::move(caller_gone));
  if (!answer) {
    answer_text(res, 404, kivo_lib::commands::command_not_found_text(command));
    return;
  }
  answer_result(std::move(*answer), res);
}

void BridgeServer::answer_result(kivo::Result<std::string> answer, HttpResponse& res) {
  if (!answer && answer.error() == kivo_lib::commands::kNotRunWhileRestarting) {
    // Not run: as a request the hand-over never took.
    answer_text(res, 503, answer.error());
  } else if (!answer) {
    answer_text(res, 400, answer.error());
  } else {
    res.status = 200;
    res.set_content(std::move(answer.value()), "application/json");
  }
}

void BridgeServer::serve_open(const HttpRequest& req, HttpResponse& res) {
  res.set_field("Cache-Control", "no-store");
  if (access_.sealed()) {
    answer_plain(res, 503, "KIVO is restarting: open this address again in a moment.\n");
    return;
  }
  const OpenAnswer opened = access_.open(req.query_param("token").value_or(std::string()), port_);
  if (!opened.used_id.empty()) {
    // Only a page holding this address's browser key gets a session from here.
    res.status = 303;
    res.set_field("Location", "/#r=" + opened.used_id);
    return;
  }
  if (!opened.fresh) {
    answer_plain(res, 403,
                 "This address has been used or is not valid. Open the newest address KIVO printed "
                 "(\"KIVO interface: ...\").\n");
    return;
  }
  const Opening& session = *opened.fresh;
  res.status = 303;
  res.set_field("Location", "/#s=" + session.secret + "&b=" + session.browser_key + "&t=" + session.token_id);
  // A fresh address's use calls for the next one.
  if (session.where == OpenedIn::Browser) {
    std::lock_guard lock(print_mu_);
    if (print_address_) print_address_(mint_open_address(OpenedIn::Browser));
  }
}

void BridgeServer::serve_reopen(const HttpRequest& req, HttpResponse& res) {
  res.set_field("Cache-Control", "no-store");
  if (access_.sealed()) {
    answer_text(res, 503, "KIVO is restarting");
    return;
  }
  const auto id = parse_reopen_request(req.body);
  const auto header = req.field(kAuthHeader);
  const auto proof = header ? parse_auth_proof(*header) : std::nullopt;
  std::optional<std::string> secret;
  if (id && proof) {
    secret = access_.reopen(*id, *proof, RequestFacts{req.method, req.target, port_, req.body}, now_ms());
  }
  if (!secret && sent_before_restart(req)) {
    answer_text(res, 503, "KIVO is restarting");
    return;
  }
  if (!secret) {
    answer_text(res, 403, "request refused: this browser did not open that address");
    return;
  }
  res.status = 200;
  res.set_content(R"({"secret":)" + json_string(*secret) + "}", "application/json");
}

// The caller was admitted (answer), or the address was signed.
void BridgeServer::serve_local_file(const HttpRequest& req, HttpResponse& res) const {
  res.set_field("Cache-Control", "no-cache");
  // Served from the descriptor the scope opened, never reopened by name.
  auto scoped = file_scope_.open(req.query_param("path").value_or(std::string()));
  if (!scoped) {
    answer_plain(res, 404, "not found\n");
    return;
  }
  // The browser decodes what its page shows, on a thread the tab waits for,
  // whatever the file's name or type says: a picture KIVO refuses to decode
  // for its cost is not handed to it either. The page shows why.
  kivo::image::FileWindow window(scoped->fd.get(), scoped->size);
  if (auto ok = kivo::image::check_jpeg_scans(window); !ok) {
    answer_plain(res, kRefusedPictureStatus, ok.error());
    return;
  }
  const auto file = HttpBody::file(scoped->fd.release(), static_cast<uint64_t>(scoped->size));
  // A file served from our origin must not run as a page of it.
  res.set_field("Content-Security-Policy", "default-src 'none'; sandbox");
  res.set_field("Accept-Ranges", "bytes");
  const std::string type = std::move(scoped->media_type);
  res.status = 200;
  res.set_body(file, type);
  res.ranges = true;
}

void BridgeServer::serve_page(const HttpRequest& req, HttpResponse& res) const {
  const EmbeddedAsset* asset = options_.assets ? options_.assets->resolve(req.raw_path()) : nullptr;
  if (asset == nullptr) {
    answer_plain(res, 404, "not found\n");
    return;
  }
  res.set_field("Vary", "Accept-Encoding");
  if (asset->is_page()) {
    res.set_field("Cache-Control", "no-store");
    res.set_field("Content-Security-Policy", page_policy(*options_.assets, asset->key, options_.policy_hosts));
  } else if (asset->hashed) {
    res.set_field("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    res.set_field("Cache-Control", "no-cache");
  }
  res.ranges = true;
  if (accepts_brotli(req.field("Accept-Encoding").value_or(""))) {
    res.set_field("Content-Encoding", "br");
    res.set_body(HttpBody::view(asset->compressed_bytes(), nullptr), asset->content_type);
    return;
  }
  auto decoded = brotli_decompress(asset->compressed_bytes(), asset->size);
  if (!decoded) {
    answer_plain(res, 500, "the embedded file could not be read\n");
    return;
  }
  res.set_body(HttpBody::text(std::move(*decoded)), asset->content_type);
}

HeadCheck BridgeServer::check_raw_head(std::string_view bytes) {
  return kivo_lib::bridge::check_raw_head(*this, bytes, limits());
}

}  // namespace kivo_lib::bridge
