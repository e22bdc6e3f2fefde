// The page's one connection to the bridge: a WebSocket per tab, so that its
// commands, answers, events and session reads never wait for the browser's
// few connections per host (shared by every tab of a browser, each long
// command or long-poll holding one).
//
// The socket is opened by GET /socket, checked as every request is (Host,
// Origin, and a single-use proof of the page's session, sent in
// Sec-WebSocket-Protocol as "kivo-proof.<the proof's five fields joined by
// '.'>" since a browser's WebSocket takes no other header; the answer
// names the protocol "kivo.v1"). The bridge then hands the connection here.
// Over it the page sends requests, one binary message each, and gets their
// answers back as they come, in any order:
//
//   request  "<id>\n<method>\n<target>\n<proof>\n<content type>\n" + body
//   answer   "<id>\n<status>\n<content type>\n" + body
//   stop     "<id>\nSTOP\n"
//
// A stop asks the request <id> of this very socket, while it is under way,
// to stop as if its caller had gone (its answer still comes); an id the
// socket has no request of under way is passed over. It carries no proof:
// it reaches only what the socket's own peer sent, which a proof admitted.
// Each request carries its own proof, bound to its method, target, port,
// time and body exactly as over HTTP and checked when it arrives; it must
// be of the session that opened the socket. A request is answered as the
// same request over HTTP would be (PageSocketService). Each request gets a
// stop of its own (caller_gone): its stop message asks it, and the socket's
// peer leaving asks every one of the socket's.
//
// Bounds: sockets open at once (PageSocketLimits::max_sockets), one
// message's size, requests waiting for their answer on one socket (past it:
// 429 at once; one the service hands to a queue bounded on its own, a
// picture command, counts no more from then on, so that a tab's waiting
// pictures leave room for its other requests), bytes of answers queued for a peer that does not read
// (past it the socket closes), time for the handshake, for each write and
// without a word from the peer (pings are sent in between; a browser
// answers them). Every socket runs on one event thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/http_transport.h"

namespace kivo_lib::bridge {

inline constexpr std::string_view kSocketPath = "/socket";
// The protocol the bridge's answer names, and the prefix of the proof's.
inline constexpr std::string_view kSocketProtocol = "kivo.v1";
inline constexpr std::string_view kSocketProofPrefix = "kivo-proof.";

// The proof (X-Kivo-Auth form) a socket's opening carries in its
// Sec-WebSocket-Protocol field, or nothing.
std::optional<std::string> socket_opening_proof(const HttpRequest& upgrade);
// The Sec-WebSocket-Protocol value that carries `proof` (X-Kivo-Auth form).
std::string socket_protocols_for(std::string_view proof);

// One request as the page sends it (views into the message).
struct SocketRequest {
  uint64_t id = 0;
  std::string_view method;
  std::string_view target;
  std::string_view proof;
  std::string_view content_type;
  std::string_view body;
};
// The longest lines of a request together (its body aside).
inline constexpr size_t kSocketRequestLines = 16 << 10;
// A request message read strictly: an id of at most 15 digits (no leading
// zero), GET or POST, a target of visible ASCII starting with "/", a proof
// and a content type of visible ASCII and blanks; nothing otherwise.
std::optional<SocketRequest> read_socket_request(std::string_view message);
std::string socket_request_message(const SocketRequest& request);
// The id of a stop message ("<id>\nSTOP\n" exactly, the id as a request's), or nothing.
std::optional<uint64_t> read_socket_stop(std::string_view message);
std::string socket_stop_message(uint64_t id);

struct SocketAnswer {
  uint64_t id = 0;
  int status = 0;
  std::string_view content_type;
  std::string_view body;
};
// An answer read as strictly: a status of 100 to 599, a content type of
// visible ASCII and blanks.
std::optional<SocketAnswer> read_socket_answer(std::string_view message);
std::string socket_answer_message(uint64_t id, int status, std::string_view content_type, std::string_view body);

struct PageSocketLimits {
  size_t max_sockets = 64;
  // One message, its lines and its body.
  uint64_t message_bytes = (64u << 20) + kSocketRequestLines;
  // Requests of one socket whose answers have not been written yet.
  size_t requests_per_socket = 64;
  // Answers waiting to be written on one socket.
  uint64_t queued_answer_bytes = 128u << 20;
  std::chrono::milliseconds handshake_timeout{10000};
  // Without a word from the peer (pings go out at half of it).
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
};

// How the requests of a socket are answered.
class PageSocketService {
 public:
  virtual ~PageSocketService() = default;
  // Checks and answers `request` (arrived just now on a socket opened by
  // the session `session_id`); calls `done` once, from any thread. May call
  // `unbound` once before that, from any thread, when the request waits in
  // a queue bounded on its own: the socket's bound lets go of it.
  virtual void answer_socket_request(std::shared_ptr<HttpRequest> request, const std::string& session_id,
                                     std::function<void()> unbound, std::function<void(HttpResponse)> done) = 0;
};

struct SocketLoop;

class PageSockets {
 public:
  PageSockets(PageSocketService& service, PageSocketLimits limits = {});
  ~PageSockets();
  PageSockets(const PageSockets&) = delete;
  PageSockets& operator=(const PageSockets&) = delete;

  // Takes over the connection `fd` whose upgrade request `upgrade` was
  // admitted for the session `session_id`, and answers its handshake.
  // `early_bytes` (sent before the handshake's answer) end it: no client
  // may send them.
  void adopt(int fd, std::string early_bytes, const HttpRequest& upgrade, std::string session_id);
  // As many sockets are open (or being opened) as may be.
  bool full() const;
  size_t open_sockets() const;
  // Waits until no request of a socket is being answered or written, or
  // `limit` has passed; false when some still are.
  bool wait_for_answers(std::chrono::milliseconds limit);
  // Closes every socket; their requests' callers are gone.
  void close_all();
  // close_all(), then joins the event thread.
  void stop();

 private:
  PageSocketService& service_;
  const PageSocketLimits limits_;
  std::unique_ptr<SocketLoop> loop_;
};

}  // namespace kivo_lib::bridge
