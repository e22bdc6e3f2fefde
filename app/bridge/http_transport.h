// The bridge's HTTP/1.1 transport on 127.0.0.1: reads requests within fixed
// bounds and hands them to a service, which decides on a request's head
// before its body is read and answers the whole request afterwards.
//
// Every connection lives on one event thread, so a slow or idle connection
// costs a socket and a small buffer, never a thread. Answers are computed on
// a pool of worker threads (a long-poll or a long command holds one worker;
// a service may answer later instead, holding none) and written back by the
// event thread; a peer that leaves meanwhile is noticed (whatever it sent
// after its request; one that only closed its sending half is sent an
// interim "100 Continue" to learn whether it still reads) and the request's
// caller_gone asked to stop; files are read piece by piece as the
// peer takes them. Bounds: header size and field count (431), body size as
// the service sets it for each request, chunked or not (413, before the body
// is stored), deadlines for a request's head, its body and each write, a cap
// on open connections (the one idle longest makes room for a new one), and
// byte ranges (HttpResponse::ranges). A body past HttpLimits::small_body_bytes
// is read only while it holds one of a few places (HttpLimits::large_bodies);
// other such requests wait for one, within the body deadline, so that large
// bodies of requests the service will refuse cannot pile up. Memory freed
// after a large body's request goes back to the system.
//
// answer_raw() runs the same parsing, screening, answering and range rules
// over bytes in memory, without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::bridge {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent: "GET"
  std::string target;  // as sent: "/asset?path=%2Fa.png"
  int version = 11;    // 10 or 11
  HttpFields fields;   // in the order received
  std::string body;    // empty while the service screens the head
  // Set while a large body holds its place (HttpLimits::large_bodies); the
  // service drops it once it has accepted the request, so a long answer does
  // not keep other large bodies waiting. Goes with the request otherwise.
  std::shared_ptr<const void> body_place;
  // Asked to stop once the peer has gone while the answer is computed (its
  // connection reset, or closed whole: a peer that only stopped sending
  // still reads its answer), or the transport closes it.
  std::stop_token caller_gone;
  // When the request's head arrived (milliseconds since 1970; 0: unknown).
  // Its proof's age is weighed then, not after it waited for a worker.
  int64_t arrived_ms = 0;

  // The first field of this name (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> field(std::string_view name) const;
  bool has_field(std::string_view name) const { return field(name).has_value(); }
  // Every field of this name, in order.
  std::vector<std::string_view> fields_named(std::string_view name) const;
  // The target's path, still percent-encoded.
  std::string_view raw_path() const;
  // The path percent-decoded ("+" stays).
  std::string path() const;
  // The first query parameter of this name, percent-decoded with "+" as a
  // blank, or nothing.
  std::optional<std::string> query_param(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
};

// The bytes of an answer's body: held in memory or read from a file.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  virtual uint64_t size() const = 0;
  // The bytes when they are in memory (the whole body), else nothing.
  virtual std::optional<std::string_view> in_memory() const = 0;
  // Copies up to `length` bytes from `offset`; returns how many (0: the
  // source ended early or failed).
  virtual size_t read(uint64_t offset, char* out, size_t length) const = 0;

  static std::shared_ptr<const HttpBody> text(std::string bytes);
  // Bytes that `owner` keeps alive (nullptr: they live for the program).
  static std::shared_ptr<const HttpBody> view(std::string_view bytes, std::shared_ptr<const void> owner);
  // An open file of `size` bytes; the descriptor is closed with the body.
  static std::shared_ptr<const HttpBody> file(int fd, uint64_t size);
};

struct HttpResponse {
  int status = 200;
  HttpFields fields;  // Content-Length and Connection are the transport's
  std::shared_ptr<const HttpBody> body;
  // A GET's Range field applies to this body (200 answers only): one
  // satisfiable range gives 206 with that part; several give 206
  // multipart/byteranges, unless there are more than HttpLimits::max_ranges
  // or they overlap, which gives the whole body once (200); none satisfiable
  // gives 416. A malformed field is ignored. An answer never carries more
  // than the body once plus the parts' headings.
  bool ranges = false;
  // Held until the answer is written whole or its connection is gone (the
  // service counts what it took and has not finished answering).
  std::shared_ptr<const void> until_sent;
  // Set by a service that answers later, off the transport's workers: the
  // worker calls it with `finish` and is free again; the service calls
  // `finish` once, from any thread, with the answer. The rest of this
  // response is then unused.
  using Finish = std::function<void(HttpResponse)>;
  std::function<void(Finish)> answer_later;
  // Set by a service that takes the connection over (a WebSocket upgrade):
  // nothing of this response is written; the transport lets the connection
  // go and hands its descriptor (close-on-exec) and the bytes it read past
  // the request to this function, on the event thread.
  std::function<void(int fd, std::string early_bytes)> take_connection;

  // Replaces every field of this name.
  void set_field(std::string_view name, std::string value);
  std::optional<std::string_view> field(std::string_view name) const;
  void set_content(std::string bytes, std::string_view type);
  void set_body(std::shared_ptr<const HttpBody> bytes, std::string_view type);
};

struct HttpLimits {
  size_t header_bytes = 64 << 10;  // request line and fields together
  size_t header_fields = 100;
  // Body bytes until the service says otherwise for a request.
  uint64_t default_body_bytes = 64 << 10;
  size_t max_connections = 256;
  // A request's head must arrive whole within this time after the
  // connection opens or its last answer is written.
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds body_timeout{60000};
  // Each piece of an answer must be taken within this time.
  std::chrono::milliseconds write_timeout{60000};
  // A refused request's unread body is read and dropped up to these bounds
  // before closing, so that the peer sees the refusal rather than a reset.
  size_t drain_bytes = 256 << 10;
  std::chrono::milliseconds drain_timeout{2000};
  size_t workers = 16;
  // Bodies past this size are large: at most `large_bodies` of them are read
  // or held before the service accepts their requests; the others wait.
  uint64_t small_body_bytes = 64 << 10;
  size_t large_bodies = 2;
  // Parts a multi-range answer may have.
  size_t max_ranges = 8;
};

class HttpService {
 public:
  virtual ~HttpService() = default;
  struct Admission {
    // Sent instead of reading the body; the connection closes when the
    // request announced one.
    std::optional<HttpResponse> refusal;
    uint64_t body_limit = 0;
  };
  // Decides on the request line and fields alone; runs on the event thread
  // and must not block.
  virtual Admission screen(const HttpRequest& head) = 0;
  // Answers an admitted request with its body; runs on a worker thread and
  // may block.
  virtual HttpResponse answer(HttpRequest& request) = 0;
};

struct TransportLoop;
class BodyPlaces;

class HttpTransport {
 public:
  HttpTransport(HttpService& service, HttpLimits limits = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds `host` (a loopback address) on a port the kernel picks, other than
  // those in `avoid`, and serves on threads of its own.
  kivo::Status start(const std::vector<int>& avoid = {}, const std::string& host = "127.0.0.1");
  // The errno of the socket call that made the last start() fail (0: none).
  int bind_error() const { return bind_error_; }
  // Serves on `listener_fd`, a socket already listening (handed over by the
  // program's last image); the transport owns it from here, and has closed
  // it when this fails.
  kivo::Status start_on(int listener_fd);
  // The listening socket (-1 before start).
  int listener() const;
  // Takes no new connection until resumed; they wait in the listener's queue.
  // Connections already open go on.
  void pause_accepting();
  // Before an exec: connections waiting for a request close now, and the
  // others once their answer is written, so that no request is taken that
  // the exec would cut. What a browser sends on one meanwhile goes unread,
  // and it sends it again on a new connection. Undone by resume_accepting.
  void stop_taking_requests();
  void resume_accepting();
  // Waits until no answer is being computed or written, or `limit` has
  // passed; false when some still are.
  bool wait_for_answers(std::chrono::milliseconds limit);
  // Closes the listener and every connection and joins the threads; a worker
  // still answering, and an answer a service gives later, are waited for.
  void stop();
  // For a program about to end: closes the listener, lets the answers under
  // way be written for up to `grace`, then closes every connection. Workers
  // still inside a command are not waited for (the process ends under them,
  // as under a kill); the transport must not be used or destroyed after.
  void close_for_exit(std::chrono::milliseconds grace);
  int port() const { return port_; }

  // Answers `request` (its head screened and its body read by the caller,
  // e.g. a request that came over a page's socket) on the transport's
  // workers, as one from a connection; `done` gets the answer once, from any
  // thread. Counted by wait_for_answers until `done` returns.
  void answer_detached(std::shared_ptr<HttpRequest> request, std::function<void(HttpResponse)> done);

  // Large bodies held for requests the service has not accepted yet: now,
  // and the most at once since the transport was made.
  struct BodyUse {
    size_t bodies = 0;
    uint64_t bytes = 0;
    size_t most_bodies = 0;
    uint64_t most_bytes = 0;
  };
  BodyUse large_bodies() const;

 private:
  kivo::Status serve(std::unique_ptr<TransportLoop> loop);
  // stop()'s first half: no new connection, answers under way written for
  // up to `grace`, then every connection closed.
  void close_connections(std::chrono::milliseconds grace);

  HttpService& service_;
  const HttpLimits limits_;
  std::shared_ptr<BodyPlaces> places_;
  std::unique_ptr<TransportLoop> loop_;
  int port_ = 0;
  int bind_error_ = 0;
};

// The bytes a connection would send back for `request_bytes` (one or more
// pipelined requests, then the end of the stream), with the service's
// answers computed on the calling thread. No socket is opened.
std::string answer_raw(HttpService& service, std::string_view request_bytes, const HttpLimits& limits = {});

// What the transport decides on a request's head before it reads any of the
// body, from `bytes` (the head, and whatever follows, which stays unread):
// the head parsed within the limits, the service's screening, and a
// declared length held against the bound the service set. No socket.
struct HeadCheck {
  bool parsed = false;          // the head came whole within the limits; else only head_bytes is set
  HttpRequest head;             // as the service saw it
  size_t head_bytes = 0;        // the bytes the parser took
  std::optional<int> refusal;   // the status sent instead of reading the body
  uint64_t body_limit = 0;      // when admitted
  bool body_too_large = false;  // the declared length is past body_limit (413)
};
HeadCheck check_raw_head(HttpService& service, std::string_view bytes, const HttpLimits& limits = {});

}  // namespace kivo_lib::bridge
