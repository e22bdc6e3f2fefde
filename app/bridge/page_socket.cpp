#include "app/bridge/page_socket.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/text/ascii_text.h"

namespace kivo_lib::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kMaxIdDigits = 15;
// The bytes of a proof's five fields and a content type: far below the lines' bound.
constexpr size_t kMaxProof = 256;
constexpr size_t kMaxContentType = 256;

// The next line of `rest` (up to "\n"), or nothing when there is none.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

bool visible(std::string_view text, bool blanks) {
  return std::all_of(text.begin(), text.end(),
                     [blanks](char c) { return (c > 0x20 && c < 0x7f) || (blanks && c == ' '); });
}

std::optional<uint64_t> read_number(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string body_text(const HttpResponse& response, uint64_t most) {
  if (!response.body) return {};
  if (const auto bytes = response.body->in_memory()) return std::string(*bytes);
  const uint64_t size = response.body->size();
  if (size > most) return {};
  std::string out(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = response.body->read(done, out.data() + done, out.size() - done);
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

// One request's own stop: asked by its page's stop message, or by the
// socket's end (the socket's stop, chained).
class RequestStop {
 public:
  explicit RequestStop(std::stop_token socket_gone) : chained_(std::move(socket_gone), Chain{&own_}) {}
  RequestStop(const RequestStop&) = delete;
  RequestStop& operator=(const RequestStop&) = delete;
  std::stop_token token() const { return own_.get_token(); }
  void request_stop() { own_.request_stop(); }

 private:
  struct Chain {
    std::stop_source* own;
    void operator()() const { own->request_stop(); }
  };
  // Before chained_: its callback may run as it is made.
  std::stop_source own_;
  std::stop_callback<Chain> chained_;
};

class PageSocket;

}  // namespace

struct SocketLoop {
  SocketLoop(PageSocketService& service, const PageSocketLimits& limits) : service(service), limits(limits) {}

  PageSocketService& service;
  const PageSocketLimits& limits;
  // Sockets opened or being opened; event thread only, but counted for full().
  std::list<std::weak_ptr<PageSocket>> sockets;
  std::atomic<size_t> count = 0;
  // Requests taken and not yet answered whole (written, or their socket gone).
  std::mutex busy_mu;
  std::condition_variable idle;
  size_t busy = 0;
  void began() {
    std::lock_guard lock(busy_mu);
    ++busy;
  }
  void ended(size_t n = 1) {
    std::lock_guard lock(busy_mu);
    busy -= n;
    if (busy == 0) idle.notify_all();
  }
  std::thread thread;
  // Last: its handlers, which hold sockets, go before the rest.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
};

namespace {

class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(SocketLoop& loop, tcp::socket socket, std::string session, HttpFields fields)
      : fields_(std::move(fields)),
        loop_(loop),
        ws_(std::move(socket)),
        write_timer_(ws_.get_executor()),
        session_(std::move(session)) {}
  ~PageSocket() {
    caller_gone_.request_stop();
    --loop_.count;
  }

  void start(const HttpRequest& upgrade) {
    http::request<http::empty_body> request;
    request.method_string(upgrade.method);
    request.target(upgrade.target);
    request.version(upgrade.version);
    for (const auto& [name, value] : upgrade.fields) request.insert(name, value);
    ws_.read_message_max(loop_.limits.message_bytes);
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = loop_.limits.handshake_timeout;
    timeouts.idle_timeout = loop_.limits.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& answer) {
      answer.set(http::field::sec_websocket_protocol, std::string(kSocketProtocol));
      answer.set(http::field::cache_control, "no-store");
    }));
    ws_.binary(true);
    ws_.async_accept(request, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->close();
      self->read();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    caller_gone_.request_stop();
    write_timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    // Answers not written are nobody's now.
    if (!queue_.empty()) loop_.ended(queue_.size());
    queue_.clear();
    queued_bytes_ = 0;
  }

 private:
  struct Outgoing {
    std::string message;
    std::shared_ptr<const void> until_sent;
  };

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->close();
      if (!self->ws_.got_binary()) return self->close();
      self->take(beast::buffers_to_string(self->in_.data()));
      self->in_.clear();
      self->in_.shrink_to_fit();
      if (!self->closed_) self->read();
    });
  }

  void take(std::string message) {
    if (const auto id = read_socket_stop(message)) return stop_request(*id);
    const auto parsed = read_socket_request(message);
    // A page of ours sends none such: the socket ends.
    if (!parsed) return close();
    loop_.began();
    // Whether the request still counts against the socket's bound.
    auto counted = std::make_shared<bool>(true);
    ++counted_;
    if (counted_ > loop_.limits.requests_per_socket) {
      return answer(parsed->id, busy_answer(), *counted);
    }
    auto request = std::make_shared<HttpRequest>();
    request->method = std::string(parsed->method);
    request->target = std::string(parsed->target);
    request->version = 11;
    request->arrived_ms = wall_ms();
    auto stop = std::make_shared<RequestStop>(caller_gone_.get_token());
    request->caller_gone = stop->token();
    const auto running = running_.emplace(parsed->id, std::move(stop));
    request->fields = fields_;
    if (!parsed->proof.empty()) request->fields.emplace_back("X-Kivo-Auth", std::string(parsed->proof));
    if (!parsed->content_type.empty()) request->fields.emplace_back("Content-Type", std::string(parsed->content_type));
    // The message goes, its body stays: one copy while the command runs.
    const size_t body_at = static_cast<size_t>(parsed->body.data() - message.data());
    const uint64_t id = parsed->id;
    message.erase(0, body_at);
    request->body = std::move(message);
    auto& io = loop_.io;
    auto unbound = [weak = weak_from_this(), counted, &io] {
      asio::post(io, [weak, counted] {
        if (auto self = weak.lock()) self->uncount(*counted);
      });
    };
    loop_.service.answer_socket_request(
        std::move(request), session_, std::move(unbound),
        [weak = weak_from_this(), id, counted, running, &io, &loop = loop_](HttpResponse response) {
          asio::post(io, [weak, id, counted, running, &loop, response = std::move(response)]() mutable {
            const auto self = weak.lock();
            if (self) self->running_.erase(running);
            if (self && !self->closed_) {
              self->answer(id, std::move(response), *counted);
            } else {
              loop.ended();
            }
          });
        });
  }

  void stop_request(uint64_t id) {
    const auto [first, last] = running_.equal_range(id);
    for (auto it = first; it != last; ++it) it->second->request_stop();
  }

  void uncount(bool& counted) {
    if (!std::exchange(counted, false)) return;
    --counted_;
  }

  static HttpResponse busy_answer() {
    HttpResponse response;
    response.status = 429;
    response.set_content("\"KIVO is busy: this page has too many requests waiting\"", "application/json");
    return response;
  }

  // Queues the answer to request `id` (counted as taken).
  void answer(uint64_t id, HttpResponse response, bool& counted) {
    uncount(counted);
    if (closed_) return loop_.ended();
    Outgoing out;
    out.until_sent = std::move(response.until_sent);
    out.message = socket_answer_message(id, response.status, response.field("Content-Type").value_or(""),
                                        body_text(response, loop_.limits.message_bytes));
    queued_bytes_ += out.message.size();
    queue_.push_back(std::move(out));
    // A peer that takes nothing while answers pile up is let go.
    if (queued_bytes_ > loop_.limits.queued_answer_bytes) return close();
    if (queue_.size() == 1) write();
  }

  void write() {
    write_timer_.expires_after(loop_.limits.write_timeout);
    write_timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
    const std::string& message = queue_.front().message;
    ws_.async_write(asio::buffer(message), [self = shared_from_this()](const error_code& ec, size_t) {
      self->write_timer_.cancel();
      if (self->closed_) return;
      if (ec) return self->close();
      self->queued_bytes_ -= self->queue_.front().message.size();
      self->queue_.pop_front();
      self->loop_.ended();
      if (!self->queue_.empty()) self->write();
    });
  }

  // Host and Origin of the opening, checked then, sent with every request.
  const HttpFields fields_;
  SocketLoop& loop_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer write_timer_;
  const std::string session_;
  beast::flat_buffer in_;
  std::stop_source caller_gone_;
  // The stops of the requests not answered yet, by id (a page never sends
  // one id twice; should a peer, a stop reaches both). As many as the
  // requests the socket's bound and the picture queue's hold.
  std::multimap<uint64_t, std::shared_ptr<RequestStop>> running_;
  std::deque<Outgoing> queue_;
  uint64_t queued_bytes_ = 0;
  // Requests not answered yet that count against the socket's bound.
  size_t counted_ = 0;
  bool closed_ = false;
};

}  // namespace

// ---- Messages ----

std::optional<std::string> socket_opening_proof(const HttpRequest& upgrade) {
  for (std::string_view field : upgrade.fields_named("Sec-WebSocket-Protocol")) {
    while (!field.empty()) {
      const size_t comma = field.find(',');
      const std::string_view item = kivo::text::trim_blanks(field.substr(0, comma));
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      if (!item.starts_with(kSocketProofPrefix) || item.size() > kSocketProofPrefix.size() + kMaxProof) continue;
      std::string proof(item.substr(kSocketProofPrefix.size()));
      std::replace(proof.begin(), proof.end(), '.', ' ');
      return proof;
    }
  }
  return std::nullopt;
}

std::string socket_protocols_for(std::string_view proof) {
  std::string joined(proof);
  std::replace(joined.begin(), joined.end(), ' ', '.');
  return std::string(kSocketProtocol) + ", " + std::string(kSocketProofPrefix) + joined;
}

std::optional<SocketRequest> read_socket_request(std::string_view message) {
  std::string_view rest = message.substr(0, std::min(message.size(), kSocketRequestLines));
  SocketRequest request;
  const auto id = take_line(rest);
  const auto method = take_line(rest);
  const auto target = take_line(rest);
  const auto proof = take_line(rest);
  const auto type = take_line(rest);
  if (!type) return std::nullopt;
  const auto number = read_number(*id);
  if (!number) return std::nullopt;
  if (*method != "GET" && *method != "POST") return std::nullopt;
  if (!target->starts_with('/') || !visible(*target, false)) return std::nullopt;
  if (proof->size() > kMaxProof || !visible(*proof, true)) return std::nullopt;
  if (type->size() > kMaxContentType || !visible(*type, true)) return std::nullopt;
  request.id = *number;
  request.method = *method;
  request.target = *target;
  request.proof = *proof;
  request.content_type = *type;
  request.body = message.substr(static_cast<size_t>(type->data() + type->size() + 1 - message.data()));
  return request;
}

std::string socket_request_message(const SocketRequest& request) {
  std::string out = std::to_string(request.id);
  for (const std::string_view line : {request.method, request.target, request.proof, request.content_type}) {
    out.push_back('\n');
    out.append(line);
  }
  out.push_back('\n');
  out.append(request.body);
  return out;
}

std::optional<uint64_t> read_socket_stop(std::string_view message) {
  constexpr std::string_view kStopLine = "\nSTOP\n";
  if (!message.ends_with(kStopLine)) return std::nullopt;
  return read_number(message.substr(0, message.size() - kStopLine.size()));
}

std::string socket_stop_message(uint64_t id) { return std::to_string(id) + "\nSTOP\n"; }

std::optional<SocketAnswer> read_socket_answer(std::string_view message) {
  std::string_view rest = message;
  const auto id = take_line(rest);
  const auto status = take_line(rest);
  const auto type = take_line(rest);
  if (!type) return std::nullopt;
  const auto number = read_number(*id);
  const auto code = read_number(*status);
  if (!number || !code || *code < 100 || *code > 599) return std::nullopt;
  if (type->size() > kMaxContentType || !visible(*type, true)) return std::nullopt;
  return SocketAnswer{*number, static_cast<int>(*code), *type, rest};
}

std::string socket_answer_message(uint64_t id, int status, std::string_view content_type, std::string_view body) {
  std::string type(content_type);
  std::replace_if(type.begin(), type.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::string out = std::to_string(id) + "\n" + std::to_string(status) + "\n" + type + "\n";
  out.append(body);
  return out;
}

// ---- Sockets ----

PageSockets::PageSockets(PageSocketService& service, PageSocketLimits limits)
    : service_(service), limits_(limits), loop_(std::make_unique<SocketLoop>(service_, limits_)) {
  loop_->thread = std::thread([l = loop_.get()] { l->io.run(); });
}

PageSockets::~PageSockets() { stop(); }

void PageSockets::adopt(int fd, std::string early_bytes, const HttpRequest& upgrade, std::string session_id) {
  SocketLoop& loop = *loop_;
  ++loop.count;
  HttpFields fields;
  for (const char* name : {"Host", "Origin"}) {
    if (const auto value = upgrade.field(name)) fields.emplace_back(name, std::string(*value));
  }
  asio::post(loop.io, [&loop, fd, early = std::move(early_bytes), upgrade, session = std::move(session_id),
                       fields = std::move(fields)]() mutable {
    tcp::socket socket(loop.io);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      --loop.count;
      return;
    }
    auto page = std::make_shared<PageSocket>(loop, std::move(socket), std::move(session), std::move(fields));
    if (!early.empty() || loop.count > loop.limits.max_sockets) return page->close();
    loop.sockets.remove_if([](const std::weak_ptr<PageSocket>& s) { return s.expired(); });
    loop.sockets.push_back(page);
    page->start(upgrade);
  });
}

bool PageSockets::full() const { return loop_ && loop_->count >= limits_.max_sockets; }

size_t PageSockets::open_sockets() const { return loop_ ? loop_->count.load() : 0; }

bool PageSockets::wait_for_answers(std::chrono::milliseconds limit) {
  if (!loop_) return true;
  std::unique_lock lock(loop_->busy_mu);
  return loop_->idle.wait_for(lock, limit, [this] { return loop_->busy == 0; });
}

void PageSockets::close_all() {
  if (!loop_) return;
  SocketLoop& loop = *loop_;
  std::promise<void> closed;
  asio::post(loop.io, [&loop, &closed] {
    for (auto& weak : loop.sockets) {
      if (auto s = weak.lock()) s->close();
    }
    loop.sockets.clear();
    closed.set_value();
  });
  closed.get_future().wait();
}

void PageSockets::stop() {
  if (!loop_) return;
  close_all();
  loop_->keep_running.reset();
  loop_->io.stop();
  loop_->thread.join();
  loop_.reset();
}

}  // namespace kivo_lib::bridge
