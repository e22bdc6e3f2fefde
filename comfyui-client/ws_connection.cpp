// The websocket side of the client: ClientBuilder::build, the reader thread
// and the EventStream it feeds. The only file of the client that includes
// Beast and Asio.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "comfyui-client/client.h"
#include "comfyui-client/diagnostic_log.h"
#include "platform/json/value.h"
#include "platform/runtime/clock.h"
#include "platform/text/random_uuid.h"

namespace comfyui_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;

// A bounded queue of items: the reader waits for room, the owner for items;
// either side can leave, which wakes the other.
class ItemChannel {
 public:
  explicit ItemChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the receiving side is gone.
  bool push(Item item) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  bool receiver_gone() {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    room_.notify_all();
  }
  EventStream::Wait pop(std::optional<std::chrono::milliseconds> timeout, Item& out) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !items_.empty() || sender_done_; };
    if (timeout) {
      if (!ready_.wait_for(lock, *timeout, ready)) return EventStream::Wait::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return EventStream::Wait::Ended;
    out = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return EventStream::Wait::Got;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Item> items_;
  size_t capacity_;
  bool receiver_gone_ = false;
  bool sender_done_ = false;
};

// One open websocket, plain or TLS, read with async operations that the
// owner drives through the io_context.
class Link {
 public:
  virtual ~Link() = default;
  virtual void async_read(beast::flat_buffer& buffer, std::function<void(beast::error_code)> done) = 0;
  virtual bool got_text() const = 0;
};

template <class Stream>
class StreamLink final : public Link {
 public:
  explicit StreamLink(std::unique_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {}
  void async_read(beast::flat_buffer& buffer, std::function<void(beast::error_code)> done) override {
    ws_->async_read(buffer, [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }
  bool got_text() const override { return ws_->got_text(); }

 private:
  std::unique_ptr<websocket::stream<Stream>> ws_;
};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

kivo::Result<Target> target_of(const std::string& ws_url) {
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed) return kivo::make_error(parsed.error().message());
  Target t;
  t.tls = parsed->scheme() == "wss";
  t.host = std::string(parsed->encoded_host());
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

websocket::stream_base::timeout link_timeouts() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kConnectTimeout;
  // A silent server is pinged; one that answers nothing for this long ends
  // the read with a timeout (a receive error).
  t.idle_timeout = 60s;
  t.keep_alive_pings = true;
  return t;
}

}  // namespace

struct EventStream::Impl {
  Impl(size_t capacity, std::string url, bool reconnect, kivo::runtime::Clock& clock)
      : channel(capacity), ws_url(std::move(url)), reconnect(reconnect), clock(clock) {}

  ~Impl() { stop(); }

  void stop() {
    stopping = true;
    channel.close_receiver();
    stop_source.request_stop();
    ioc.stop();
    if (reader.joinable()) reader.join();
  }

  // Runs the io_context until `done` is set; false when stopped first.
  bool drive(const bool& done) {
    ioc.restart();
    if (stopping) return false;
    while (!done) {
      if (ioc.run_one() == 0) return false;
      if (stopping) return false;
    }
    return true;
  }

  // Connects and shakes hands; the WebSocket client's error text on failure.
  kivo::Result<std::unique_ptr<Link>> connect() {
    auto target = target_of(ws_url);
    if (!target) return kivo::make_error(target.error());
    beast::error_code ec;
    bool done = false;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(target->host, target->port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!drive(done)) return kivo::make_error("stopped");
    if (ec) return kivo::make_error(ec.message());
    if (target->tls) return connect_tls(*target, endpoints);
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    if (auto opened = open<websocket::stream<beast::tcp_stream>, std::nullptr_t>(*ws, beast::get_lowest_layer(*ws), *target, endpoints, nullptr); !opened) {
      return kivo::make_error(opened.error());
    }
    return std::unique_ptr<Link>(std::make_unique<StreamLink<beast::tcp_stream>>(std::move(ws)));
  }

  kivo::Result<std::unique_ptr<Link>> connect_tls(const Target& target, const tcp::resolver::results_type& endpoints) {
    if (!tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    }
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto ws = std::make_unique<websocket::stream<TlsStream>>(ioc, *tls);
    TlsStream& stream = ws->next_layer();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      return kivo::make_error("the TLS server name could not be set");
    }
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    if (auto opened = open<websocket::stream<TlsStream>, TlsStream*>(*ws, beast::get_lowest_layer(*ws), target, endpoints, &stream); !opened) {
      return kivo::make_error(opened.error());
    }
    return std::unique_ptr<Link>(std::make_unique<StreamLink<TlsStream>>(std::move(ws)));
  }

  // Connects to the first of `endpoints` that answers, as asio's range
  // connect does, but on sockets made close-on-exec at their creation (asio
  // opens them without): a program started meanwhile, such as WebKit's web
  // processes, must not keep the connection. False when stopped.
  bool connect_close_on_exec(beast::tcp_stream& tcp_layer, const tcp::resolver::results_type& endpoints,
                             beast::error_code& ec) {
    ec = asio::error::not_found;
    for (const auto& entry : endpoints) {
      const tcp::endpoint endpoint = entry.endpoint();
      beast::error_code ignored;
      tcp_layer.socket().close(ignored);
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        continue;
      }
      tcp_layer.socket().assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      bool done = false;
      tcp_layer.async_connect(endpoint, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!drive(done)) return false;
      if (!ec || ec == beast::error::timeout) return true;
    }
    return true;
  }

  template <class Ws, class Tls>
  kivo::Status open(Ws& ws, beast::tcp_stream& tcp_layer, const Target& target,
                    const tcp::resolver::results_type& endpoints, Tls tls_stream) {
    beast::error_code ec;
    bool done = false;
    // One deadline for every address tried.
    tcp_layer.expires_after(kConnectTimeout);
    if (!connect_close_on_exec(tcp_layer, endpoints, ec)) return kivo::make_error("stopped");
    if (ec) return kivo::make_error(ec.message());
    if constexpr (!std::is_same_v<Tls, std::nullptr_t>) {
      if (tls_stream) {
        done = false;
        tcp_layer.expires_after(kConnectTimeout);
        tls_stream->async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
          ec = e;
          done = true;
        });
        if (!drive(done)) return kivo::make_error("stopped");
        if (ec) return kivo::make_error(ec.message());
      }
    }
    tcp_layer.expires_never();
    ws.set_option(link_timeouts());
    const std::string host_header = target.host + ":" + target.port;
    done = false;
    ws.async_handshake(host_header, target.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!drive(done)) return kivo::make_error("stopped");
    if (ec) return kivo::make_error(ec.message());
    return {};
  }

  // The reader thread's loop.
  void run() {
    beast::flat_buffer buffer;
    for (;;) {
      // Reading.
      bool done = false;
      beast::error_code ec;
      buffer.clear();
      link->async_read(buffer, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!drive(done)) break;
      if (!ec) {
        std::optional<Item> item = handle_message(link->got_text(), beast::buffers_to_string(buffer.data()));
        if (item && !channel.push(std::move(*item))) break;
        continue;
      }
      const bool orderly = ec == websocket::error::closed;
      if (!reconnect) {
        if (!orderly) channel.push(ClientError{ClientError::Kind::WebSocket, ec.message(), {}});
        break;
      }
      if (!orderly &&
          !channel.push(Event(meta::ConnectionEvent{meta::ConnectionEvent::Kind::WSReceiveError, ec.message()}))) {
        break;
      }
      link.reset();
      if (!reconnect_loop()) break;
    }
    link.reset();
    channel.close_sender();
  }

  // Pausing and connecting until a connection stands; false when stopped.
  bool reconnect_loop() {
    for (;;) {
      if (!clock.sleep_for(1s, stop_source.get_token()) || stopping) return false;
      auto opened = connect();
      if (stopping) return false;
      if (opened.ok()) {
        link = std::move(opened.value());
        return channel.push(Event(meta::ConnectionEvent{meta::ConnectionEvent::Kind::WSReconnectSuccess, {}}));
      }
      const std::string text = ClientError{ClientError::Kind::WebSocket, opened.error(), {}}.debug_string();
      if (!channel.push(Event(meta::ConnectionEvent{meta::ConnectionEvent::Kind::WSReconnectError, text}))) {
        return false;
      }
    }
  }

  static std::optional<Item> handle_message(bool text, const std::string& payload) {
    if (!text) return std::nullopt;
    log_record(LogLevel::Trace, "received websocket message", "message", payload);
    auto value = kivo::json::parse_value(payload);
    if (!value.ok()) return Item(ClientError{ClientError::Kind::JsonParse, value.error(), {}});
    auto event = meta::read_event(*value);
    if (event.ok()) return Item(Event(std::move(event.value())));
    return Item(Event(Unrecognized{std::move(value.value())}));
  }

  ItemChannel channel;
  std::string ws_url;
  bool reconnect;
  kivo::runtime::Clock& clock;
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Link> link;
  std::thread reader;
};

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<Item> EventStream::next() {
  if (!impl_) return std::nullopt;
  Item item;
  if (impl_->channel.pop(std::nullopt, item) != Wait::Got) return std::nullopt;
  return item;
}

EventStream::Wait EventStream::next_for(std::chrono::milliseconds timeout, Item& out) {
  if (!impl_) return Wait::Ended;
  return impl_->channel.pop(timeout, out);
}

ClientResult<std::pair<ComfyUIClient, EventStream>> ClientBuilder::build() const {
  auto parsed = boost::urls::parse_uri(base_address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return ClientError{ClientError::Kind::Http, "builder error: relative URL without a base", {}};
  }
  std::string client_id = kivo::text::random_uuid_v4();
  auto ws_url = generate_websocket_url(base_address, client_id);
  if (!ws_url.ok()) return ws_url.error();
  kivo::runtime::Clock& pause_clock = clock ? *clock : kivo::runtime::system_clock();
  auto impl = std::make_unique<EventStream::Impl>(capacity, ws_url.value(), reconnect, pause_clock);
  auto opened = impl->connect();
  if (!opened.ok()) return ClientError{ClientError::Kind::WebSocket, opened.error(), {}};
  impl->link = std::move(opened.value());
  EventStream::Impl* raw = impl.get();
  raw->reader = std::thread([raw] { raw->run(); });
  return std::pair<ComfyUIClient, EventStream>(ComfyUIClient(std::move(client_id), base_address, timeouts),
                                               EventStream(std::move(impl)));
}

}  // namespace comfyui_client
