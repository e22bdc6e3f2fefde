#include "comfyui-client/tests/fake/fake_comfy_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <stdexcept>

namespace kivo_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(start, end - start);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

struct FakeComfyServer::Impl {
  struct Conn {
    std::string client_id;
    websocket::stream<tcp::socket> ws;
    std::mutex write_mu;
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  };
  struct PromptState {
    uint64_t number = 0;
    bool running = true;
    bool interrupted = false;
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Sessions and scripts; a finished one is joined when the next starts, so
  // a long run does not keep every thread's stack.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads;
  std::vector<std::shared_ptr<Conn>> conns;
  int accepted = 0;
  int refusals = 0;
  int scripts_running = 0;
  uint64_t next_number = 0;
  std::map<std::string, PromptState> prompts;
  std::map<std::string, json> history;
  std::map<std::string, Reply> views;
  std::vector<FakeRequest> journal;
  Script script;
  std::optional<Reply> prompt_reply;
  Reply free_reply{200, "{}", "application/json"};

  void start() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }

  void stop() {
    stopping = true;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mu);
      for (auto& c : conns) ::shutdown(c->ws.next_layer().native_handle(), SHUT_RDWR);
      changed.notify_all();
    }
    std::vector<Worker> joining;
    {
      std::lock_guard lock(mu);
      joining.swap(threads);
    }
    for (auto& w : joining) w.thread.join();
    std::lock_guard lock(mu);
    conns.clear();
  }

  // Starts `work` on its own thread; `mu` is held.
  void spawn(std::function<void()> work) {
    std::erase_if(threads, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(Worker{std::thread([work = std::move(work), done] {
                               work();
                               done->store(true);
                             }),
                             done});
  }

  void accept_loop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      spawn([this, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable { session(std::move(*s)); });
    }
  }

  void session(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      bool refuse = false;
      {
        std::lock_guard lock(mu);
        if (refusals > 0) {
          --refusals;
          refuse = true;
        }
      }
      if (refuse || target.rfind("/ws", 0) != 0) {
        http::response<http::string_body> res{http::status::service_unavailable, req.version()};
        res.body() = "restarting";
        res.prepare_payload();
        http::write(socket, res, ec);
        return;
      }
      auto conn = std::make_shared<Conn>(std::move(socket));
      conn->client_id = query_value(target, "clientId");
      // Held across the handshake: the client may post its prompt the moment
      // the handshake ends, and that prompt's events must find this connection.
      std::lock_guard lock(mu);
      conn->ws.accept(req, ec);
      if (ec) return;
      conns.push_back(conn);
      ++accepted;
      changed.notify_all();
      return;
    }
    Reply reply = handle(std::string(req.method_string()), target, req.body());
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.keep_alive(false);
    res.body() = reply.body;
    if (reply.chunked) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  Reply handle(const std::string& method, const std::string& target, const std::string& body) {
    std::unique_lock lock(mu);
    journal.push_back({method, target, body});
    const std::string path = target.substr(0, target.find('?'));
    if (method == "POST" && path == "/prompt") {
      if (prompt_reply) return *prompt_reply;
      json parsed = json::parse(body, nullptr, false);
      const std::string client = parsed.is_object() ? parsed.value("client_id", "") : "";
      const std::string id = "prompt-" + std::to_string(++next_number);
      prompts[id] = PromptState{next_number, true, false};
      if (script) {
        auto steps = script(id);
        ++scripts_running;
        spawn([this, id, client, steps = std::move(steps)] { play(id, client, steps); });
      }
      return {200, json{{"prompt_id", id}, {"number", next_number}, {"node_errors", json::object()}}.dump()};
    }
    if (method == "GET" && path == "/view") {
      auto found = views.find(query_value(target, "filename"));
      if (found == views.end()) return {404, "", "text/plain"};
      return found->second;
    }
    if (method == "GET" && path.rfind("/history/", 0) == 0) {
      const std::string id = path.substr(9);
      auto found = history.find(id);
      if (found == history.end()) return {200, "{}"};
      return {200, json{{id, found->second}}.dump()};
    }
    if (method == "GET" && path == "/queue") {
      json running = json::array();
      for (const auto& [id, state] : prompts) {
        if (state.running) running.push_back(json::array({state.number, id, json::object(), json::object(), json::array()}));
      }
      return {200, json{{"queue_running", running}, {"queue_pending", json::array()}}.dump()};
    }
    if (method == "POST" && path == "/queue") {
      json parsed = json::parse(body, nullptr, false);
      if (parsed.is_object() && parsed.contains("delete")) {
        for (const auto& id : parsed["delete"]) interrupt(id.get<std::string>());
      }
      return {200, "{}"};
    }
    if (method == "POST" && path == "/interrupt") {
      json parsed = json::parse(body, nullptr, false);
      if (parsed.is_object() && parsed.contains("prompt_id")) {
        interrupt(parsed["prompt_id"].get<std::string>());
      } else {
        for (auto& [id, state] : prompts) state.interrupted = true;
      }
      changed.notify_all();
      return {200, "{}"};
    }
    if (method == "POST" && path == "/free") return free_reply;
    return {404, "", "text/plain"};
  }

  void interrupt(const std::string& id) {
    auto found = prompts.find(id);
    if (found != prompts.end()) found->second.interrupted = true;
    changed.notify_all();
  }

  std::vector<std::shared_ptr<Conn>> conns_of(const std::string& client) {
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& c : conns) {
      if (client.empty() || c->client_id == client) out.push_back(c);
    }
    return out;
  }

  void write(const std::vector<std::shared_ptr<Conn>>& targets, const std::string& payload, bool binary) {
    for (auto& c : targets) {
      std::lock_guard lock(c->write_mu);
      beast::error_code ec;
      c->ws.binary(binary);
      c->ws.write(asio::buffer(payload), ec);
    }
  }

  void drop(const std::string& client, bool orderly) {
    std::vector<std::shared_ptr<Conn>> gone;
    {
      std::lock_guard lock(mu);
      gone = conns_of(client);
      std::erase_if(conns, [&](const auto& c) { return client.empty() || c->client_id == client; });
    }
    for (auto& c : gone) {
      std::lock_guard lock(c->write_mu);
      beast::error_code ec;
      if (orderly) c->ws.close(websocket::close_code::normal, ec);
      ::shutdown(c->ws.next_layer().native_handle(), SHUT_RDWR);
      c->ws.next_layer().close(ec);
    }
  }

  void play(const std::string& id, const std::string& client, const std::vector<ScriptStep>& steps) {
    for (const ScriptStep& step : steps) {
      if (stopping) break;
      switch (step.kind) {
        case ScriptStep::Kind::Text:
        case ScriptStep::Kind::Binary: {
          std::vector<std::shared_ptr<Conn>> targets;
          {
            std::lock_guard lock(mu);
            targets = conns_of(client);
          }
          write(targets, step.payload, step.kind == ScriptStep::Kind::Binary);
          break;
        }
        case ScriptStep::Kind::Drop: drop(client, false); break;
        case ScriptStep::Kind::Close: drop(client, true); break;
        case ScriptStep::Kind::Forget: {
          std::lock_guard lock(mu);
          prompts.clear();
          history.clear();
          break;
        }
        case ScriptStep::Kind::RefuseNext: {
          std::lock_guard lock(mu);
          refusals = step.count;
          break;
        }
        case ScriptStep::Kind::AwaitClient: {
          std::unique_lock lock(mu);
          changed.wait_for(lock, kPatience, [&] { return stopping || !conns_of(client).empty(); });
          break;
        }
        case ScriptStep::Kind::AwaitInterrupt: {
          std::unique_lock lock(mu);
          changed.wait_for(lock, kPatience, [&] {
            auto found = prompts.find(id);
            return stopping || found == prompts.end() || found->second.interrupted;
          });
          break;
        }
        case ScriptStep::Kind::FinishError: {
          std::lock_guard lock(mu);
          const json error = json::parse(step.payload);
          history[id] = json{
              {"outputs", json::object()},
              {"status",
               {{"status_str", "error"},
                {"completed", false},
                {"messages", json::array({json::array({"execution_start", {{"prompt_id", id}, {"timestamp", 1}}}),
                                          json::array({"execution_error", error})})}}}};
          auto found = prompts.find(id);
          if (found != prompts.end()) found->second.running = false;
          break;
        }
        case ScriptStep::Kind::Finish: {
          std::lock_guard lock(mu);
          history[id] = json{{"outputs", json::parse(step.payload)},
                             {"status", {{"status_str", "success"}, {"completed", true}, {"messages", json::array()}}}};
          auto found = prompts.find(id);
          if (found != prompts.end()) found->second.running = false;
          break;
        }
      }
    }
    std::lock_guard lock(mu);
    --scripts_running;
    changed.notify_all();
  }
};

FakeComfyServer::FakeComfyServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }
FakeComfyServer::~FakeComfyServer() { impl_->stop(); }

std::string FakeComfyServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeComfyServer::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}
void FakeComfyServer::set_prompt_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->prompt_reply = std::move(reply);
}
void FakeComfyServer::set_view_file(const std::string& filename, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->views[filename] = Reply{200, std::move(bytes), "image/png"};
}
void FakeComfyServer::set_view_reply(const std::string& filename, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->views[filename] = std::move(reply);
}
void FakeComfyServer::set_free_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->free_reply = std::move(reply);
}
void FakeComfyServer::refuse_upgrades(int count) {
  std::lock_guard lock(impl_->mu);
  impl_->refusals = count;
}
void FakeComfyServer::send_text(const std::string& text) {
  std::vector<std::shared_ptr<Impl::Conn>> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets = impl_->conns;
  }
  impl_->write(targets, text, false);
}
void FakeComfyServer::send_binary(const std::string& bytes) {
  std::vector<std::shared_ptr<Impl::Conn>> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets = impl_->conns;
  }
  impl_->write(targets, bytes, true);
}
void FakeComfyServer::drop_all() { impl_->drop("", false); }

std::vector<FakeRequest> FakeComfyServer::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}
void FakeComfyServer::clear_journal() {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeRequest>().swap(impl_->journal);
}
size_t FakeComfyServer::count_requests(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->journal) n += r.method == method && r.target.rfind(path_prefix, 0) == 0;
  return n;
}
int FakeComfyServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
bool FakeComfyServer::wait_for_connections(int n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, kPatience, [&] { return impl_->accepted >= n; });
}
bool FakeComfyServer::wait_scripts_done() const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, kPatience, [&] { return impl_->scripts_running == 0; });
}

std::string FakeComfyServer::status_message(int queue_remaining, const std::string& sid) {
  json data = {{"status", {{"exec_info", {{"queue_remaining", queue_remaining}}}}}};
  if (!sid.empty()) data["sid"] = sid;
  return json{{"type", "status"}, {"data", data}}.dump();
}
std::string FakeComfyServer::message(const std::string& type, const json& data) {
  return json{{"type", type}, {"data", data}}.dump();
}

std::vector<ScriptStep> real_order_script(const std::string& id, int steps, const std::string& image_name) {
  using K = ScriptStep::Kind;
  const auto text = [](std::string s) { return ScriptStep{K::Text, std::move(s), 0}; };
  std::vector<ScriptStep> out;
  out.push_back(text(FakeComfyServer::status_message(1)));
  out.push_back(text(FakeComfyServer::message("execution_start", {{"prompt_id", id}, {"timestamp", 1700000000000}})));
  out.push_back(text(FakeComfyServer::message(
      "execution_cached", {{"nodes", json::array({"4"})}, {"prompt_id", id}, {"timestamp", 1700000000001}})));
  out.push_back(text(FakeComfyServer::message(
      "progress_state", {{"prompt_id", id}, {"nodes", {{"3", {{"state", "running"}}}}}})));
  out.push_back(text(FakeComfyServer::message("executing", {{"node", "3"}, {"display_node", "3"}, {"prompt_id", id}})));
  for (int i = 1; i <= steps; ++i) {
    out.push_back(text(FakeComfyServer::message(
        "progress", {{"value", i}, {"max", steps}, {"prompt_id", id}, {"node", "3"}})));
    out.push_back(ScriptStep{K::Binary, std::string("\x00\x00\x00\x01\x00\x00\x00\x02preview", 15), 0});
  }
  const json image = {{"filename", image_name}, {"subfolder", ""}, {"type", "output"}};
  out.push_back(text(FakeComfyServer::message(
      "executed", {{"node", "9"}, {"display_node", "9"}, {"output", {{"images", json::array({image})}}}, {"prompt_id", id}})));
  out.push_back(ScriptStep{K::Finish, json{{"9", {{"images", json::array({image})}}}}.dump(), 0});
  out.push_back(text(FakeComfyServer::message("execution_success", {{"prompt_id", id}, {"timestamp", 1700000000002}})));
  out.push_back(text(FakeComfyServer::status_message(0)));
  out.push_back(text(FakeComfyServer::message("executing", {{"node", nullptr}, {"prompt_id", id}})));
  return out;
}

}  // namespace kivo_test
