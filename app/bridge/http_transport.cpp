#include "app/bridge/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "platform/runtime/freed_memory.h"
#include "platform/text/ascii_text.h"

namespace kivo_lib::bridge {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kFileChunk = 64u << 10;
constexpr uint64_t kFirstBodyRoom = 64u << 10;
// Pipelined requests answered from one raw input at most.
constexpr int kMaxRawRequests = 64;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often a peer that stopped sending is looked at while its answer is
// computed: whether it still reads (see Connection::peer_stopped_sending).
constexpr auto kGoneCheck = std::chrono::milliseconds(100);

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using kivo::text::ascii_iequal;
using kivo::text::percent_decode;
using kivo::text::trim_blanks;

class MemoryBody final : public HttpBody {
 public:
  MemoryBody(std::string_view bytes, std::shared_ptr<const void> owner) : bytes_(bytes), owner_(std::move(owner)) {}
  uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string_view> in_memory() const override { return bytes_; }
  size_t read(uint64_t offset, char* out, size_t length) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(length, bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, out);
    return n;
  }

 private:
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
};

class FileBody final : public HttpBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  std::optional<std::string_view> in_memory() const override { return std::nullopt; }
  size_t read(uint64_t offset, char* out, size_t length) const override {
    const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  const int fd_;
  const uint64_t size_;
};

// ---- Answers as bytes: the heading, then pieces of the body ----

struct Piece {
  std::string prefix;  // sent before the body bytes
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Outgoing {
  std::string heading;
  std::shared_ptr<const HttpBody> body;
  std::vector<Piece> pieces;
  bool close = false;
  std::shared_ptr<const void> until_sent;
};

struct ByteRange {
  uint64_t first;
  uint64_t last;
};

std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct RangeRequest {
  std::vector<ByteRange> satisfiable;
  bool too_many = false;
};

// The satisfiable ranges of a "bytes=..." field against `size`; nothing
// when the field is malformed (it is then ignored).
std::optional<RangeRequest> parse_ranges(std::string_view field, uint64_t size, size_t max_ranges) {
  field = trim_blanks(field);
  if (field.size() < 6 || !ascii_iequal(field.substr(0, 6), "bytes=")) return std::nullopt;
  field.remove_prefix(6);
  RangeRequest request;
  bool any = false;
  while (true) {
    const size_t comma = field.find(',');
    const std::string_view spec = trim_blanks(field.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view from = spec.substr(0, dash);
      const std::string_view to = spec.substr(dash + 1);
      std::optional<ByteRange> range;
      if (from.empty()) {
        const auto suffix = parse_number(to);
        if (!suffix) return std::nullopt;
        if (*suffix > 0 && size > 0) range = ByteRange{size - std::min(*suffix, size), size - 1};
      } else {
        const auto first = parse_number(from);
        if (!first) return std::nullopt;
        std::optional<uint64_t> last;
        if (!to.empty()) {
          last = parse_number(to);
          if (!last || *last < *first) return std::nullopt;
        }
        if (*first < size) range = ByteRange{*first, std::min(last.value_or(size - 1), size - 1)};
      }
      if (range) {
        // Past the bound the whole body goes out once, so the rest need not be kept.
        if (request.satisfiable.size() == max_ranges) {
          request.too_many = true;
        } else {
          request.satisfiable.push_back(*range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return request;
}

std::string reason_of(int status) {
  const auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return text.empty() || text == "<unknown-status>" ? std::string("Status") : std::string(text.data(), text.size());
}

// A field value as sent: line breaks would end the field early.
std::string field_text(std::string_view value) {
  std::string out(value);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string multipart_boundary() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t n = (salt ^ (++counter * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
  static const char kHex[] = "0123456789abcdef";
  std::string out = "kivo-byteranges-";
  for (int i = 0; i < 16; ++i, n >>= 4) out.push_back(kHex[n & 15]);
  return out;
}

// The answer's bytes: ranges applied, the heading written, the body cut into
// pieces. `request` is null for the transport's own error answers.
Outgoing plan_answer(const HttpRequest* request, HttpResponse response, bool keep_alive, const HttpLimits& limits) {
  Outgoing out;
  out.until_sent = std::move(response.until_sent);
  out.body = response.body ? response.body : HttpBody::text({});
  const uint64_t size = out.body->size();
  std::string type(response.field("Content-Type").value_or(""));
  std::vector<ByteRange> parts;
  const auto range_field = request ? request->field("Range") : std::nullopt;
  if (response.ranges && response.status == 200 && range_field && request->method == "GET") {
    if (auto ranges = parse_ranges(*range_field, size, limits.max_ranges)) {
      std::sort(ranges->satisfiable.begin(), ranges->satisfiable.end(),
                [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
      bool overlap = false;
      for (size_t i = 1; i < ranges->satisfiable.size(); ++i) {
        overlap = overlap || ranges->satisfiable[i].first <= ranges->satisfiable[i - 1].last;
      }
      if (ranges->satisfiable.empty()) {
        response.status = 416;
        response.set_field("Content-Range", "bytes */" + std::to_string(size));
        out.body = HttpBody::text({});
      } else if (!ranges->too_many && !overlap) {
        parts = std::move(ranges->satisfiable);
      }
    }
  }

  uint64_t content_length = 0;
  if (parts.size() == 1) {
    response.status = 206;
    response.set_field("Content-Range", "bytes " + std::to_string(parts[0].first) + "-" +
                                            std::to_string(parts[0].last) + "/" + std::to_string(size));
    out.pieces.push_back({"", parts[0].first, parts[0].last - parts[0].first + 1});
  } else if (parts.size() > 1) {
    response.status = 206;
    const std::string boundary = multipart_boundary();
    response.set_field("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (const ByteRange& part : parts) {
      std::string heading = out.pieces.empty() ? "" : "\r\n";
      heading += "--" + boundary + "\r\n";
      if (!type.empty()) heading += "Content-Type: " + field_text(type) + "\r\n";
      heading += "Content-Range: bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
                 std::to_string(size) + "\r\n\r\n";
      out.pieces.push_back({std::move(heading), part.first, part.last - part.first + 1});
    }
    out.pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  } else {
    out.pieces.push_back({"", 0, out.body->size()});
  }
  for (const Piece& piece : out.pieces) content_length += piece.prefix.size() + piece.length;

  out.close = !keep_alive;
  const int version = request ? request->version : 11;
  out.heading = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
  for (const auto& [name, value] : response.fields) {
    if (ascii_iequal(name, "Content-Length") || ascii_iequal(name, "Connection") ||
        ascii_iequal(name, "Transfer-Encoding")) {
      continue;
    }
    out.heading += field_text(name) + ": " + field_text(value) + "\r\n";
  }
  out.heading += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (out.close) {
    out.heading += "Connection: close\r\n";
  } else if (version == 10) {
    out.heading += "Connection: keep-alive\r\n";
  }
  out.heading += "\r\n";
  if (request && request->is_head()) out.pieces.clear();
  return out;
}

HttpResponse error_answer(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.set_field("Cache-Control", "no-store");
  response.set_field("X-Content-Type-Options", "nosniff");
  response.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  return response;
}

// The transport's answer to a request it could not read, or nothing when
// the peer went away or took too long.
std::optional<HttpResponse> answer_to_read_error(const error_code& ec) {
  if (ec == http::error::header_limit || ec == boost::beast::http::error::buffer_overflow) {
    return error_answer(431, "request header too large");
  }
  if (ec == http::error::body_limit) return error_answer(413, "request body too large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return error_answer(400, "malformed request");
  }
  return std::nullopt;
}

bool expects_continue(const HttpRequest& request) {
  const auto expect = request.field("Expect");
  return expect && ascii_iequal(trim_blanks(*expect), "100-continue") && request.version == 11;
}

HttpService::Admission screen_safely(HttpService& service, const HttpRequest& head) {
  try {
    return service.screen(head);
  } catch (const std::exception& e) {
    std::cerr << "interface bridge: screening a request failed: " << e.what() << std::endl;
    return {error_answer(500, "internal error"), 0};
  }
}

HttpResponse answer_safely(HttpService& service, HttpRequest& request) {
  try {
    return service.answer(request);
  } catch (const std::exception& e) {
    std::cerr << "interface bridge: answering a request failed: " << e.what() << std::endl;
    return error_answer(500, "internal error");
  }
}

// Waits on this thread for an answer the service gives later.
HttpResponse wait_for_later(std::function<void(HttpResponse::Finish)> later) {
  auto given = std::make_shared<std::promise<HttpResponse>>();
  auto answer = given->get_future();
  later([given](HttpResponse response) { given->set_value(std::move(response)); });
  return answer.get();
}

// Reads a request into an HttpRequest, counting fields and bounding the
// body as it arrives (chunked or not).
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const HttpLimits& limits) : max_fields_(limits.header_fields) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.header_bytes, UINT32_MAX)));
    // The service sets the limit once it has seen the head, so a declared
    // length is weighed then (set_body_limit), not while the head is read.
    body_limit(boost::none);
    body_limit_ = limits.default_body_bytes;
  }
  // False when the length the head declared is already over `bytes`.
  bool set_body_limit(uint64_t bytes) {
    body_limit_ = bytes;
    body_limit(bytes);
    const auto declared = content_length();
    return !(declared && *declared > bytes);
  }
  HttpRequest request;

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = version;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    if (request.fields.size() >= max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    request.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t take(string_view bytes, error_code& ec) {
    std::string& body = request.body;
    if (bytes.size() > body_limit_ - body.size()) {
      ec = http::error::body_limit;
      return 0;
    }
    // A declared length is taken at its word once bytes come (past the
    // small size the transport reads only with a place): one block, no
    // copies left behind as it grows. A chunked body grows, up to the limit;
    // a fresh string takes exactly the room asked (reserve() on a full one
    // would double it).
    if (bytes.size() > body.capacity() - body.size()) {
      const uint64_t grow = std::max<uint64_t>({2 * body.capacity(), body.size() + bytes.size(), kFirstBodyRoom});
      const uint64_t room = content_length().value_or(std::min(grow, body_limit_));
      std::string grown;
      grown.reserve(static_cast<size_t>(room));
      grown.append(body);
      body.swap(grown);
    }
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  size_t on_body_impl(string_view bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size > body_limit_ - request.body.size()) ec = http::error::body_limit;
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override { return take(bytes, ec); }
  void on_finish_impl(error_code&) override {}

  const size_t max_fields_;
  uint64_t body_limit_ = 0;
};

void append_answer(std::string& out, const Outgoing& answer) {
  out += answer.heading;
  std::string chunk;
  for (const Piece& piece : answer.pieces) {
    out += piece.prefix;
    if (const auto bytes = answer.body->in_memory()) {
      out.append(bytes->substr(piece.offset, piece.length));
      continue;
    }
    for (uint64_t done = 0; done < piece.length;) {
      chunk.resize(std::min<uint64_t>(kFileChunk, piece.length - done));
      const size_t n = answer.body->read(piece.offset + done, chunk.data(), chunk.size());
      if (n == 0) return;  // the file shrank: the connection would end here
      out.append(chunk.data(), n);
      done += n;
    }
  }
}

// ---- Answers computed off the event thread ----

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}
  ~WorkerPool() { stop(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Threads are made as the load asks for them, up to the bound.
    if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then joins.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Connection;

}  // namespace

// ---- Places for large bodies ----

// Counts the places held and the bytes their bodies take. A place is let go
// on whichever thread drops it (a worker, when the service accepts the
// request or the request ends); `freed` then tells the event loop.
class BodyPlaces : public std::enable_shared_from_this<BodyPlaces> {
 public:
  explicit BodyPlaces(size_t count) : count_(std::max<size_t>(1, count)) {}

  class Place {
   public:
    explicit Place(std::shared_ptr<BodyPlaces> places) : places_(std::move(places)) {}
    ~Place() { places_->let_go(charged_); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The bytes its body takes now.
    void charge(uint64_t bytes) {
      places_->recharge(charged_, bytes);
      charged_ = bytes;
    }

   private:
    const std::shared_ptr<BodyPlaces> places_;
    uint64_t charged_ = 0;
  };

  // A place, or nothing while all are held.
  std::shared_ptr<Place> take() {
    std::lock_guard lock(mu_);
    if (use_.bodies >= count_) return nullptr;
    ++use_.bodies;
    use_.most_bodies = std::max(use_.most_bodies, use_.bodies);
    return std::make_shared<Place>(shared_from_this());
  }
  // Called, under the count's lock, each time a place is let go; nothing
  // once the loop it wakes is gone.
  void on_freed(std::function<void()> freed) {
    std::lock_guard lock(mu_);
    freed_ = std::move(freed);
  }
  HttpTransport::BodyUse use() const {
    std::lock_guard lock(mu_);
    return use_;
  }

 private:
  void recharge(uint64_t before, uint64_t now) {
    std::lock_guard lock(mu_);
    use_.bytes = use_.bytes - before + now;
    use_.most_bytes = std::max(use_.most_bytes, use_.bytes);
  }
  void let_go(uint64_t charged) {
    std::lock_guard lock(mu_);
    --use_.bodies;
    use_.bytes -= charged;
    if (freed_) freed_();
  }

  const size_t count_;
  mutable std::mutex mu_;
  HttpTransport::BodyUse use_;
  std::function<void()> freed_;
};

// ---- The event loop ----

struct TransportLoop {
  TransportLoop(HttpService& service, const HttpLimits& limits, std::shared_ptr<BodyPlaces> places)
      : service(service), limits(limits), places(std::move(places)), workers(limits.workers), acceptor(io), retry(io) {}
  void accept();
  void admit(tcp::socket socket);
  // A place for a connection that asks now, unless others wait for one.
  std::shared_ptr<BodyPlaces::Place> place_for_newcomer();
  // Hands freed places to the connections waiting longest.
  void offer_places();
  // Hands freed memory back on a worker (one pending at a time).
  void purge_soon();
  // Answers a service gives later (HttpResponse::answer_later), counted
  // from the worker's return to their finish.
  void later_began() {
    std::lock_guard lock(later_mu);
    ++later_pending;
  }
  void later_ended() {
    std::lock_guard lock(later_mu);
    if (--later_pending == 0) later_done.notify_all();
  }
  void wait_for_later_answers() {
    std::unique_lock lock(later_mu);
    later_done.wait(lock, [this] { return later_pending == 0; });
  }
  // Requests answered off any connection (answer_detached), until done.
  std::atomic<size_t> detached = 0;

  HttpService& service;
  const HttpLimits& limits;
  const std::shared_ptr<BodyPlaces> places;
  // Connections waiting for a place, oldest first; event thread only.
  std::deque<std::weak_ptr<Connection>> waiting;
  std::atomic<bool> purge_queued = false;
  std::mutex later_mu;
  std::condition_variable later_done;
  size_t later_pending = 0;
  WorkerPool workers;
  // Opened connections, oldest first; touched on the event thread only.
  std::list<std::weak_ptr<Connection>> connections;
  asio::io_context io;
  // Keeps io.run() going until stop(), even when nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::thread thread;
  // Set by stop(): answers under way are still written, then their
  // connections close instead of reading another request.
  bool stopping = false;
  // New connections wait in the listener's queue (for the next image).
  bool paused = false;
  // Set by stop_taking_requests(): as `stopping`, until resumed.
  bool quiet = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(TransportLoop& loop, tcp::socket socket)
      : loop_(loop), socket_(std::move(socket)), timer_(socket_.get_executor()), place_timer_(socket_.get_executor()) {}
  ~Connection() {
    // A large body read in part, or a large answer cut off: free it, then hand it back.
    if (large_ || purge_after_write_) {
      parser_.reset();
      place_.reset();
      out_ = {};
      loop_.purge_soon();
    }
  }

  // Where a connection stands; a full house closes the one that loses least.
  enum class Phase { Head, Body, Answering, Writing, Closing };

  void start() { read_head(); }
  Phase phase() const { return phase_; }
  // Waits for a request of which nothing has come yet.
  bool idle() const { return phase_ == Phase::Head && buffer_.size() == 0; }
  void close() {
    error_code ignored;
    timer_.cancel();
    place_timer_.cancel();
    socket_.close(ignored);
    // No one reads an answer still being computed.
    caller_gone_.request_stop();
  }
  bool waiting_for_place() const { return waiting_; }
  void grant(std::shared_ptr<BodyPlaces::Place> place) {
    place_ = std::move(place);
    large_ = true;
    waiting_ = false;
    place_timer_.cancel();
  }

 private:
  void arm(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        error_code ignored;
        self->socket_.close(ignored);
      }
    });
  }

  void read_head() {
    phase_ = Phase::Head;
    parser_.emplace(loop_.limits);
    arm(loop_.limits.head_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->on_head(ec); });
  }

  void on_head(const error_code& ec) {
    phase_ = Phase::Body;
    if (ec) return on_read_error(ec);
    parser_->request.arrived_ms = wall_ms();
    auto admission = screen_safely(loop_.service, parser_->request);
    if (admission.refusal) {
      // An unread body is left unread: the connection ends after the refusal.
      const bool keep = parser_->is_done() && parser_->keep_alive();
      return send(plan_answer(&parser_->request, std::move(*admission.refusal), keep, loop_.limits));
    }
    if (!parser_->set_body_limit(admission.body_limit)) return on_read_error(http::error::body_limit);
    if (parser_->is_done()) return dispatch();
    body_deadline_ = std::chrono::steady_clock::now() + loop_.limits.body_timeout;
    arm(loop_.limits.body_timeout);
    continued_ = false;
    parser_->eager(true);
    read_body();
  }

  // Reads the body piece by piece; past the small size only while holding
  // a place (a declared length counts from the start).
  void read_body() {
    const HttpRequest& request = parser_->request;
    const uint64_t size = parser_->content_length().value_or(request.body.size());
    if (!place_ && size > loop_.limits.small_body_bytes) {
      place_ = loop_.place_for_newcomer();
      if (!place_) return wait_for_place();
      large_ = true;
    }
    // A client waiting for "100 Continue" sends its body once it has a place.
    if (!continued_ && expects_continue(request)) {
      continued_ = true;
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->on_read_error(ec);
      if (self->place_) self->place_->charge(self->parser_->request.body.capacity());
      if (self->parser_->is_done()) return self->dispatch();
      self->read_body();
    });
  }

  // Nothing is read meanwhile; the body's deadline still holds.
  void wait_for_place() {
    waiting_ = true;
    loop_.waiting.push_back(weak_from_this());
    place_timer_.expires_at(body_deadline_);
    place_timer_.async_wait([self = shared_from_this()](const error_code&) {
      // Cut short by a place (grant) or by close(), or the deadline passed.
      self->waiting_ = false;
      if (self->place_ && self->socket_.is_open()) return self->read_body();
      self->close();
    });
  }

  void on_read_error(const error_code& ec) {
    // The body read so far is not needed for the answer.
    parser_.reset();
    place_.reset();
    if (std::exchange(large_, false)) loop_.purge_soon();
    auto answer = answer_to_read_error(ec);
    if (!answer) return close();
    send(plan_answer(nullptr, std::move(*answer), false, loop_.limits));
  }

  void dispatch() {
    phase_ = Phase::Answering;
    timer_.cancel();
    const bool keep = parser_->keep_alive();
    auto request = std::make_shared<HttpRequest>(std::move(parser_->request));
    parser_.reset();
    request->body_place = std::move(place_);
    const bool large = std::exchange(large_, false);
    caller_gone_ = std::stop_source();
    request->caller_gone = caller_gone_.get_token();
    request_version_ = request->version;
    watch_caller();
    // The task holds the only reference to the request, so the body is freed
    // on the worker before its purge, never later on the event thread.
    loop_.workers.post([self = shared_from_this(), request = std::move(request), keep, large]() mutable {
      HttpResponse response = answer_safely(self->loop_.service, *request);
      if (!response.answer_later) return deliver(std::move(self), std::move(request), std::move(response), keep, large);
      auto later = std::move(response.answer_later);
      TransportLoop& loop = self->loop_;
      loop.later_began();
      try {
        later([self = std::move(self), request = std::move(request), keep, large](HttpResponse answer) mutable {
          TransportLoop& loop = self->loop_;
          deliver(std::move(self), std::move(request), std::move(answer), keep, large);
          loop.later_ended();
        });
      } catch (const std::exception& e) {
        // `finish` went with the exception, never called.
        std::cerr << "interface bridge: answering a request failed: " << e.what() << std::endl;
        loop.later_ended();
      }
    });
  }

  // Writes the service's answer, from whichever thread computed it.
  static void deliver(std::shared_ptr<Connection> self, std::shared_ptr<HttpRequest> request, HttpResponse response,
                      bool keep, bool large) {
    if (response.take_connection) {
      request.reset();
      auto& io = self->loop_.io;
      asio::post(io, [self = std::move(self), take = std::move(response.take_connection)]() mutable {
        self->let_go(std::move(take));
      });
      return;
    }
    Outgoing answer = plan_answer(request.get(), std::move(response), keep, self->loop_.limits);
    request.reset();
    // The body and what the service made of it are freed: their memory
    // goes back before the answer does, and a large answer's once written.
    bool purge_after_write = false;
    if (large) {
      kivo::runtime::release_freed_memory();
      purge_after_write = answer.body->in_memory() && answer.body->size() > self->loop_.limits.small_body_bytes;
    }
    auto& io = self->loop_.io;
    asio::post(io, [self = std::move(self), answer = std::move(answer), purge_after_write]() mutable {
      self->purge_after_write_ = purge_after_write;
      self->send(std::move(answer));
    });
  }

  // While the answer is computed the connection is watched for its peer
  // leaving. What it sends meanwhile (a next request, or stray bytes) is
  // read into the buffer for the next head, so that an end behind it is
  // seen; past a head's and a small body's worth it is dropped and the
  // connection ends after this answer.
  void watch_caller() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      // Cancelled by send(), which has cleared watching_ itself.
      if (ec == asio::error::operation_aborted) return;
      self->watching_ = false;
      if (self->phase_ != Phase::Answering) return;
      if (ec) {
        self->caller_gone_.request_stop();
        return;
      }
      char bytes[4096];
      const ssize_t n = ::recv(self->socket_.native_handle(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        const size_t room = self->loop_.limits.header_bytes + self->loop_.limits.default_body_bytes;
        if (!self->overflowed_ && self->buffer_.size() + static_cast<size_t>(n) <= room) {
          const auto into = self->buffer_.prepare(static_cast<size_t>(n));
          asio::buffer_copy(into, asio::buffer(bytes, static_cast<size_t>(n)));
          self->buffer_.commit(static_cast<size_t>(n));
        } else {
          self->overflowed_ = true;
        }
        return self->watch_caller();
      }
      if (n == 0) return self->peer_stopped_sending();
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return self->watch_caller();
      self->caller_gone_.request_stop();
    });
  }

  // The peer's end of the stream came: it may have closed its connection,
  // or only its sending half and still read. An HTTP/1.1 peer is sent an
  // interim "100 Continue" (a client takes any number of those before the
  // answer); a peer that has closed its socket answers it with a reset,
  // which the connection's state then shows. An HTTP/1.0 peer takes no
  // interim answer: its end counts as gone.
  void peer_stopped_sending() {
    if (request_version_ < 11) {
      caller_gone_.request_stop();
      return;
    }
    probing_ = true;
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        self->probing_ = false;
                        if (ec) {
                          self->caller_gone_.request_stop();
                          if (self->pending_) self->close();
                          return;
                        }
                        if (self->pending_) return self->send(*std::exchange(self->pending_, std::nullopt));
                        self->check_gone();
                      });
  }

  void check_gone() {
    if (phase_ != Phase::Answering) return;
    tcp_info info{};
    socklen_t size = sizeof info;
    int error = 0;
    socklen_t error_size = sizeof error;
    const bool closed = ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
                        info.tcpi_state == TCP_CLOSE ||
                        (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 &&
                         error != 0);
    if (closed) {
      caller_gone_.request_stop();
      return;
    }
    place_timer_.expires_after(kGoneCheck);
    place_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->check_gone();
    });
  }

  // The service took the connection over: it goes with its descriptor and
  // what was read past the request; this object ends here.
  void let_go(std::function<void(int, std::string)> take) {
    if (std::exchange(watching_, false)) {
      error_code ignored;
      socket_.cancel(ignored);
    }
    error_code ec;
    timer_.cancel();
    place_timer_.cancel();
    phase_ = Phase::Closing;
    std::string early = boost::beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    const int fd = socket_.release(ec);
    if (ec || fd < 0) return close();
    try {
      take(fd, std::move(early));
    } catch (const std::exception& e) {
      std::cerr << "interface bridge: taking a connection over failed: " << e.what() << std::endl;
    }
  }

  void send(Outgoing answer) {
    if (std::exchange(watching_, false)) {
      error_code ignored;
      socket_.cancel(ignored);
    }
    // An interim answer is being written: this one follows it.
    if (probing_) {
      pending_ = std::move(answer);
      return;
    }
    if (phase_ == Phase::Answering) place_timer_.cancel();
    if (overflowed_) {
      // What the peer sent meanwhile was dropped: no request follows on this connection.
      overflowed_ = false;
      buffer_.clear();
      answer.close = true;
    }
    phase_ = Phase::Writing;
    out_ = std::move(answer);
    piece_ = 0;
    done_in_piece_ = 0;
    prefix_sent_ = false;
    write(asio::buffer(out_.heading));
  }

  template <class Buffers>
  void write(const Buffers& buffers) {
    arm(loop_.limits.write_timeout);
    asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->close();
      self->write_next();
    });
  }

  void write_next() {
    while (piece_ < out_.pieces.size()) {
      const Piece& piece = out_.pieces[piece_];
      if (!prefix_sent_) {
        prefix_sent_ = true;
        if (!piece.prefix.empty()) return write(asio::buffer(piece.prefix));
      }
      if (done_in_piece_ < piece.length) {
        const uint64_t offset = piece.offset + done_in_piece_;
        if (const auto bytes = out_.body->in_memory()) {
          const uint64_t rest = piece.length - done_in_piece_;
          done_in_piece_ = piece.length;
          return write(asio::buffer(bytes->data() + offset, rest));
        }
        chunk_.resize(std::min<uint64_t>(kFileChunk, piece.length - done_in_piece_));
        const size_t n = out_.body->read(offset, chunk_.data(), chunk_.size());
        if (n == 0) return close();  // the file shrank or failed
        done_in_piece_ += n;
        return write(asio::buffer(chunk_.data(), n));
      }
      ++piece_;
      done_in_piece_ = 0;
      prefix_sent_ = false;
    }
    const bool last = out_.close;
    out_ = {};
    if (std::exchange(purge_after_write_, false)) loop_.purge_soon();
    if (loop_.stopping || loop_.quiet) return close();
    if (last) return finish();
    read_head();
  }

  // Ends the connection: our side first, then what the peer still sends is
  // read and dropped (within bounds) so that it gets the answer, not a reset.
  void finish() {
    phase_ = Phase::Closing;
    parser_.reset();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    arm(loop_.limits.drain_timeout);
    drain();
  }

  void drain() {
    chunk_.resize(16u << 10);
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= self->loop_.limits.drain_bytes) return self->close();
      self->drain();
    });
  }

  TransportLoop& loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // Runs while the connection waits for a place for its body.
  asio::steady_timer place_timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::chrono::steady_clock::time_point body_deadline_;
  std::shared_ptr<BodyPlaces::Place> place_;
  bool waiting_ = false;
  // "100 Continue" was sent for this request.
  bool continued_ = false;
  // This request's body took a place (until it goes to a worker).
  bool large_ = false;
  bool purge_after_write_ = false;
  // The request being answered; its caller_gone.
  std::stop_source caller_gone_;
  bool watching_ = false;
  int request_version_ = 11;
  // Bytes the peer sent while its answer was computed were past the bound.
  bool overflowed_ = false;
  // An interim answer asks whether the peer still reads; the answer waits for it.
  bool probing_ = false;
  std::optional<Outgoing> pending_;
  Phase phase_ = Phase::Head;
  Outgoing out_;
  size_t piece_ = 0;
  uint64_t done_in_piece_ = 0;
  bool prefix_sent_ = false;
  std::string chunk_;
  size_t drained_ = 0;
};

}  // namespace

// accept4 makes a connection close-on-exec from its first instant, so no
// program started meanwhile (by us or by a library) inherits it; asio's own
// accept cannot ask for that. Each try is posted, so other work runs between
// connections; the listener is waited on only once its queue is empty, since
// the reactor reports it edge-triggered.
void TransportLoop::accept() {
  asio::post(io, [this] {
    if (paused || !acceptor.is_open()) return;
    const auto try_later = [this] {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](const error_code& e) {
        if (!e && !paused) accept();
      });
    };
    error_code ec;
    if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
    if (ec) return try_later();
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        acceptor.async_wait(tcp::acceptor::wait_read, [this, try_later](const error_code& e) {
          if (e == asio::error::operation_aborted) return;
          if (e) return try_later();
          accept();
        });
      } else if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        accept();
      } else {
        try_later();
      }
      return;
    }
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return try_later();
    }
    admit(std::move(socket));
    accept();
  });
}

std::shared_ptr<BodyPlaces::Place> TransportLoop::place_for_newcomer() {
  while (!waiting.empty()) {
    auto c = waiting.front().lock();
    if (c && c->waiting_for_place()) return nullptr;
    waiting.pop_front();
  }
  return places->take();
}

void TransportLoop::offer_places() {
  while (!waiting.empty()) {
    auto c = waiting.front().lock();
    if (!c || !c->waiting_for_place()) {
      waiting.pop_front();
      continue;
    }
    auto place = places->take();
    if (!place) return;
    waiting.pop_front();
    c->grant(std::move(place));
  }
}

void TransportLoop::purge_soon() {
  if (purge_queued.exchange(true)) return;
  workers.post([this] {
    purge_queued = false;
    kivo::runtime::release_freed_memory();
  });
}

void TransportLoop::admit(tcp::socket socket) {
  connections.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
  if (connections.size() >= limits.max_connections) {
    // The oldest connection waiting for a request (or closing) makes room,
    // else the oldest one being written to or read from; one whose answer
    // is being computed never does.
    using Phase = Connection::Phase;
    std::shared_ptr<Connection> evicted;
    for (const auto phases : {std::initializer_list<Phase>{Phase::Head, Phase::Closing}, {Phase::Writing}, {Phase::Body}}) {
      for (auto it = connections.begin(); it != connections.end() && !evicted; ++it) {
        auto c = it->lock();
        if (c && std::find(phases.begin(), phases.end(), c->phase()) != phases.end()) {
          evicted = std::move(c);
          connections.erase(it);
          break;
        }
      }
      if (evicted) break;
    }
    if (!evicted) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    evicted->close();
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connections.push_back(connection);
  connection->start();
}

HttpTransport::HttpTransport(HttpService& service, HttpLimits limits)
    : service_(service), limits_(limits), places_(std::make_shared<BodyPlaces>(limits_.large_bodies)) {}

HttpTransport::BodyUse HttpTransport::large_bodies() const { return places_->use(); }

HttpTransport::~HttpTransport() { stop(); }

kivo::Status HttpTransport::start(const std::vector<int>& avoid, const std::string& host) {
  if (loop_) return kivo::Error{"the interface bridge is already serving"};
  bind_error_ = 0;
  auto loop = std::make_unique<TransportLoop>(service_, limits_, places_);
  // SO_REUSEADDR only lets the port be taken again past TIME_WAIT; never
  // SO_REUSEPORT, which would share it with another listener.
  error_code bad_host;
  const auto address = asio::ip::make_address_v4(host, bad_host);
  if (bad_host || !address.is_loopback()) return kivo::Error{"the interface bridge serves on loopback only: " + host};
  const auto listen_on = [address](tcp::acceptor& acceptor) {
    error_code ec;
    const tcp::endpoint endpoint(address, 0);
    // Close-on-exec from the start: no program we or a library start inherits the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  // A port to avoid stays bound meanwhile, so the kernel picks another.
  std::vector<tcp::acceptor> passed_over;
  constexpr size_t kMostTries = 64;
  for (size_t tries = 0;; ++tries) {
    if (const error_code ec = listen_on(loop->acceptor)) {
      bind_error_ = ec.category() == boost::system::system_category() ? ec.value() : 0;
      return kivo::Error{"the interface bridge could not bind " + host + ": " + ec.message()};
    }
    const int port = loop->acceptor.local_endpoint().port();
    if (tries + 1 >= kMostTries || std::find(avoid.begin(), avoid.end(), port) == avoid.end()) break;
    passed_over.push_back(std::move(loop->acceptor));
    loop->acceptor = tcp::acceptor(loop->io);
  }
  return serve(std::move(loop));
}

kivo::Status HttpTransport::start_on(int listener_fd) {
  if (loop_) return kivo::Error{"the interface bridge is already serving"};
  auto loop = std::make_unique<TransportLoop>(service_, limits_, places_);
  error_code ec;
  loop->acceptor.assign(asio::ip::tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return kivo::Error{"the interface bridge could not take its socket: " + ec.message()};
  }
  // From here the acceptor owns it: a failure closes it with the loop.
  return serve(std::move(loop));
}

kivo::Status HttpTransport::serve(std::unique_ptr<TransportLoop> loop) {
  error_code ec;
  const auto bound = loop->acceptor.local_endpoint(ec);
  if (ec) return kivo::Error{"the interface bridge's socket: " + ec.message()};
  port_ = bound.port();
  places_->on_freed([l = loop.get()] { asio::post(l->io, [l] { l->offer_places(); }); });
  loop->accept();
  loop->thread = std::thread([l = loop.get()] { l->io.run(); });
  loop_ = std::move(loop);
  return kivo::Status::success();
}

int HttpTransport::listener() const { return loop_ ? loop_->acceptor.native_handle() : -1; }

void HttpTransport::pause_accepting() {
  if (!loop_) return;
  TransportLoop& loop = *loop_;
  std::promise<void> paused;
  asio::post(loop.io, [&loop, &paused] {
    loop.paused = true;
    error_code ignored;
    loop.acceptor.cancel(ignored);
    loop.retry.cancel();
    paused.set_value();
  });
  paused.get_future().wait();
}

void HttpTransport::stop_taking_requests() {
  if (!loop_) return;
  TransportLoop& loop = *loop_;
  std::promise<void> quiet;
  asio::post(loop.io, [&loop, &quiet] {
    loop.quiet = true;
    for (auto& weak : loop.connections) {
      if (auto c = weak.lock(); c && c->idle()) c->close();
    }
    quiet.set_value();
  });
  quiet.get_future().wait();
}

void HttpTransport::resume_accepting() {
  if (!loop_) return;
  TransportLoop& loop = *loop_;
  asio::post(loop.io, [&loop] {
    loop.quiet = false;
    if (!loop.paused || loop.stopping) return;
    loop.paused = false;
    loop.accept();
  });
}

bool HttpTransport::wait_for_answers(std::chrono::milliseconds limit) {
  if (!loop_) return true;
  TransportLoop& loop = *loop_;
  const auto busy = [&loop] {
    auto counted = std::make_shared<std::promise<bool>>();
    auto result = counted->get_future();
    asio::post(loop.io, [&loop, counted] {
      bool any = loop.detached > 0;
      for (auto& weak : loop.connections) {
        auto c = weak.lock();
        if (c && (c->phase() == Connection::Phase::Answering || c->phase() == Connection::Phase::Writing)) any = true;
      }
      counted->set_value(any);
    });
    return result.get();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (busy()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HttpTransport::answer_detached(std::shared_ptr<HttpRequest> request, std::function<void(HttpResponse)> done) {
  if (!loop_) return done(error_answer(503, "not serving"));
  TransportLoop& loop = *loop_;
  ++loop.detached;
  loop.workers.post([&loop, request = std::move(request), done = std::move(done)]() mutable {
    HttpResponse response = answer_safely(loop.service, *request);
    if (!response.answer_later) {
      done(std::move(response));
      --loop.detached;
      return;
    }
    auto later = std::move(response.answer_later);
    loop.later_began();
    try {
      later([&loop, request = std::move(request), done = std::move(done)](HttpResponse answer) mutable {
        request.reset();
        done(std::move(answer));
        --loop.detached;
        loop.later_ended();
      });
    } catch (const std::exception& e) {
      std::cerr << "interface bridge: answering a request failed: " << e.what() << std::endl;
      --loop.detached;
      loop.later_ended();
    }
  });
}

void HttpTransport::close_connections(std::chrono::milliseconds grace) {
  TransportLoop& loop = *loop_;
  // Answers being computed or written when the program stops (a command that
  // closes the window, say) still reach their callers, for a short while;
  // connections waiting for a request close at once.
  const auto in_flight = [&loop](bool close_waiting) {
    auto counted = std::make_shared<std::promise<size_t>>();
    auto count = counted->get_future();
    asio::post(loop.io, [&loop, close_waiting, counted] {
      size_t busy = 0;
      for (auto& weak : loop.connections) {
        auto c = weak.lock();
        if (!c) continue;
        const auto phase = c->phase();
        if (phase == Connection::Phase::Answering || phase == Connection::Phase::Writing) {
          ++busy;
        } else if (close_waiting) {
          c->close();
        }
      }
      counted->set_value(busy);
    });
    return count.get();
  };
  asio::post(loop.io, [&loop] {
    loop.stopping = true;
    error_code ignored;
    loop.acceptor.close(ignored);
    loop.retry.cancel();
  });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (bool first = true; in_flight(first) > 0 && std::chrono::steady_clock::now() < deadline; first = false) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto all_closed = closed->get_future();
  asio::post(loop.io, [&loop, closed] {
    for (auto& weak : loop.connections) {
      if (auto c = weak.lock()) c->close();
    }
    loop.connections.clear();
    closed->set_value();
  });
  all_closed.wait();
}

void HttpTransport::close_for_exit(std::chrono::milliseconds grace) {
  if (loop_) close_connections(grace);
}

void HttpTransport::stop() {
  if (!loop_) return;
  TransportLoop& loop = *loop_;
  close_connections(std::chrono::seconds(2));
  // Their callers are gone now: answers given later end soon.
  loop.wait_for_later_answers();
  // Answers still being computed past the deadline find closed sockets.
  loop.workers.stop();
  loop.io.stop();
  loop.thread.join();
  places_->on_freed(nullptr);
  loop_.reset();
}

// ---- Requests ----

std::optional<std::string_view> HttpRequest::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpRequest::fields_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields) {
    if (ascii_iequal(n, name)) out.emplace_back(v);
  }
  return out;
}

std::string_view HttpRequest::raw_path() const {
  const std::string_view t = target;
  return t.substr(0, t.find_first_of("?#"));
}

std::string HttpRequest::path() const { return percent_decode(raw_path(), false); }

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view t = target;
  const size_t question = t.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = t.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// ---- Answers ----

std::shared_ptr<const HttpBody> HttpBody::text(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  return std::make_shared<MemoryBody>(*owned, owned);
}

std::shared_ptr<const HttpBody> HttpBody::view(std::string_view bytes, std::shared_ptr<const void> owner) {
  return std::make_shared<MemoryBody>(bytes, std::move(owner));
}

std::shared_ptr<const HttpBody> HttpBody::file(int fd, uint64_t size) { return std::make_shared<FileBody>(fd, size); }

void HttpResponse::set_field(std::string_view name, std::string value) {
  std::erase_if(fields, [&](const auto& f) { return ascii_iequal(f.first, name); });
  fields.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HttpResponse::set_content(std::string bytes, std::string_view type) {
  set_body(HttpBody::text(std::move(bytes)), type);
}

void HttpResponse::set_body(std::shared_ptr<const HttpBody> bytes, std::string_view type) {
  body = std::move(bytes);
  set_field("Content-Type", std::string(type));
}

// ---- Without a socket ----

std::string answer_raw(HttpService& service, std::string_view input, const HttpLimits& limits) {
  std::string out;
  for (int n = 0; n < kMaxRawRequests && !input.empty(); ++n) {
    RequestParser parser(limits);
    parser.eager(false);
    error_code ec;
    // Feeds the parser what is left; false when the stream ends first.
    auto feed = [&](auto done) {
      auto end_of_stream = [&] {
        ec = {};
        parser.put_eof(ec);
        if (!ec && done()) return true;
        if (!ec) ec = http::error::partial_message;
        return false;
      };
      while (!done()) {
        if (input.empty()) return end_of_stream();
        ec = {};
        const size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
        input.remove_prefix(used);
        if (ec && ec != http::error::need_more) return false;
        // No progress with all there is: the rest would need more bytes.
        if (used == 0) return end_of_stream();
      }
      return true;
    };
    auto fail = [&] {
      if (auto answer = answer_to_read_error(ec)) append_answer(out, plan_answer(nullptr, std::move(*answer), false, limits));
      return out;
    };
    if (!feed([&] { return parser.is_header_done(); })) return fail();
    auto admission = screen_safely(service, parser.request);
    if (admission.refusal) {
      const bool keep = parser.is_done() && parser.keep_alive();
      append_answer(out, plan_answer(&parser.request, std::move(*admission.refusal), keep, limits));
      if (!keep) return out;
      continue;
    }
    if (!parser.set_body_limit(admission.body_limit)) {
      ec = http::error::body_limit;
      return fail();
    }
    if (!parser.is_done() && expects_continue(parser.request)) out += kContinue;
    parser.eager(true);
    if (!feed([&] { return parser.is_done(); })) return fail();
    const bool keep = parser.keep_alive();
    HttpResponse response = answer_safely(service, parser.request);
    if (response.answer_later) response = wait_for_later(std::move(response.answer_later));
    append_answer(out, plan_answer(&parser.request, std::move(response), keep, limits));
    if (!keep) break;
  }
  return out;
}

// ---- A head alone ----

HeadCheck check_raw_head(HttpService& service, std::string_view bytes, const HttpLimits& limits) {
  HeadCheck check;
  RequestParser parser(limits);
  parser.eager(false);
  error_code ec;
  while (!parser.is_header_done() && !bytes.empty()) {
    ec = {};
    const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    check.head_bytes += used;
    bytes.remove_prefix(used);
    if ((ec && ec != http::error::need_more) || used == 0) break;
  }
  if (!parser.is_header_done()) return check;
  check.parsed = true;
  auto admission = screen_safely(service, parser.request);
  if (admission.refusal) {
    check.refusal = admission.refusal->status;
  } else {
    check.body_limit = admission.body_limit;
    check.body_too_large = !parser.set_body_limit(admission.body_limit);
  }
  check.head = std::move(parser.request);
  return check;
}

}  // namespace kivo_lib::bridge
