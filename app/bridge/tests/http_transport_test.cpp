// The transport alone, with a small service and tight limits: deadlines end
// stalled connections, a full house makes room for a new one, and large
// bodies wait for one of a few places.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/http_transport.h"
#include "app/bridge/tests/raw_connection.h"
#include "platform/testing/child_descriptors.h"

namespace kivo_lib::bridge::testing {
namespace {

using namespace std::chrono_literals;

// Answers every request with its path in a field and no body.
class EchoPath final : public HttpService {
 public:
  Admission screen(const HttpRequest&) override { return {std::nullopt, 1024}; }
  HttpResponse answer(HttpRequest& request) override {
    HttpResponse response;
    response.set_field("X-Path", request.path());
    return response;
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(HttpTransport, DeadlinesEndStalledConnections) {
  EchoPath service;
  HttpLimits limits;
  limits.head_timeout = 200ms;
  limits.body_timeout = 200ms;
  HttpTransport transport(service, limits);
  ASSERT_TRUE(transport.start().ok());
  struct Case {
    const char* what;
    std::string sent;
  };
  for (const Case& k : {Case{"nothing sent", ""}, Case{"half a head", "GET / HTTP/1.1\r\nHo"},
                        Case{"half a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
                        Case{"idle after an answer", get("/done")}}) {
    RawConnection c(transport.port());
    ASSERT_TRUE(c.send_all(k.sent));
    // The transport closes it by itself; an answer comes only to a whole request.
    const std::string answer = c.read_to_end();
    EXPECT_EQ(answer.find("HTTP/1.1 200") == 0, std::string(k.what) == "idle after an answer") << k.what << answer;
  }
}

TEST(HttpTransport, AFullHouseClosesTheConnectionIdleLongest) {
  EchoPath service;
  HttpLimits limits;
  limits.max_connections = 4;
  HttpTransport transport(service, limits);
  ASSERT_TRUE(transport.start().ok());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(transport.port()));
    // Each is known to the server once it has answered on it.
    ASSERT_TRUE(idle.back()->send_all(get("/" + std::to_string(i))));
    EXPECT_EQ(idle.back()->read_head().rfind("HTTP/1.1 200", 0), 0u);
  }
  RawConnection fresh(transport.port());
  ASSERT_TRUE(fresh.send_all("GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = fresh.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answer.find("X-Path: /fresh\r\n"), std::string::npos);
  // The oldest made room; the others still serve.
  EXPECT_EQ(idle[0]->read_to_end(), "");
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(idle[i]->send_all(get("/again")));
    EXPECT_EQ(idle[i]->read_head().rfind("HTTP/1.1 200", 0), 0u) << i;
  }
}

// Answers once the test lets it, after telling the test it has the request.
class HeldAnswer final : public HttpService {
 public:
  Admission screen(const HttpRequest&) override { return {std::nullopt, 1024}; }
  HttpResponse answer(HttpRequest&) override {
    entered.set_value();
    released.get_future().wait();
    HttpResponse response;
    response.set_content("\"done\"", "application/json");
    return response;
  }
  std::promise<void> entered;
  std::promise<void> released;
};

// A command that ends the program (closing the window) still gets its answer:
// stop() lets answers under way be written while idle connections close.
TEST(HttpTransport, StopStillWritesTheAnswerUnderWay) {
  HeldAnswer service;
  HttpTransport transport(service);
  ASSERT_TRUE(transport.start().ok());
  RawConnection idle(transport.port());
  RawConnection asking(transport.port());
  ASSERT_TRUE(asking.send_all(get("/close")));
  service.entered.get_future().wait();
  std::thread stopping([&] { transport.stop(); });
  service.released.set_value();
  const std::string answer = asking.read_to_end();
  stopping.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"done\""), std::string::npos) << answer;
  EXPECT_EQ(idle.read_to_end(), "");
}

// Holds the answer to "/hold" until the test lets it go; when told, lets its
// body's place go first, as a service does once it has accepted a request.
class HeldBodies final : public HttpService {
 public:
  explicit HeldBodies(bool accepts_early) : accepts_early_(accepts_early) {}
  Admission screen(const HttpRequest&) override { return {std::nullopt, 1 << 20}; }
  HttpResponse answer(HttpRequest& request) override {
    if (accepts_early_) request.body_place.reset();
    if (request.path() == "/hold") {
      entered.set_value();
      released.wait();
    }
    HttpResponse response;
    response.set_field("X-Body", std::to_string(request.body.size()));
    return response;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

 private:
  const bool accepts_early_;
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string chunked_post(const std::string& path, const std::string& body) {
  std::ostringstream size;
  size << std::hex << body.size();
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

HttpLimits one_large_body() {
  HttpLimits limits;
  limits.small_body_bytes = 1024;
  limits.large_bodies = 1;
  return limits;
}

TEST(HttpTransport, ALargeBodyWaitsForAPlaceInsteadOfBeingRefused) {
  const std::string large(4096, 'b');
  for (const bool accepts_early : {false, true}) {
    HeldBodies service(accepts_early);
    HttpTransport transport(service, one_large_body());
    ASSERT_TRUE(transport.start().ok());
    RawConnection holder(transport.port());
    ASSERT_TRUE(holder.send_all(post("/hold", large)));
    service.entered.get_future().wait();
    // A small body is read whatever the large ones do.
    RawConnection small(transport.port());
    ASSERT_TRUE(small.send_all(post("/small", "tiny")));
    const std::string small_answer = small.read_head();
    EXPECT_EQ(small_answer.rfind("HTTP/1.1 200", 0), 0u) << small_answer;
    EXPECT_NE(small_answer.find("X-Body: 4\r\n"), std::string::npos) << small_answer;

    RawConnection next(transport.port());
    ASSERT_TRUE(next.send_all(post("/next", large)));
    std::string next_answer;
    if (accepts_early) {
      // The held answer let its place go: the next large body is read and
      // answered while it is still held.
      next_answer = next.read_head();
      service.release.set_value();
    } else {
      EXPECT_EQ(transport.large_bodies().bodies, 1u) << "the held request keeps its place";
      service.release.set_value();
      next_answer = next.read_head();
    }
    EXPECT_EQ(next_answer.rfind("HTTP/1.1 200", 0), 0u) << accepts_early << next_answer;
    EXPECT_NE(next_answer.find("X-Body: 4096\r\n"), std::string::npos) << accepts_early << next_answer;
    EXPECT_EQ(holder.read_head().rfind("HTTP/1.1 200", 0), 0u) << accepts_early;
    const HttpTransport::BodyUse use = transport.large_bodies();
    EXPECT_EQ(use.most_bodies, 1u) << accepts_early;
    EXPECT_LE(use.most_bytes, large.size()) << accepts_early;
    EXPECT_EQ(use.bodies, 0u) << accepts_early;
  }
}

TEST(HttpTransport, ALargeBodyWaitsForAPlaceNoLongerThanItsDeadline) {
  const std::string large(256 << 10, 'b');
  struct Case {
    const char* what;
    std::string request;
  };
  for (const Case& c : {Case{"a declared length", post("/next", large)},
                        Case{"chunked, past the small size", chunked_post("/next", large)}}) {
    HeldBodies service(false);
    HttpLimits limits = one_large_body();
    limits.body_timeout = 300ms;
    HttpTransport transport(service, limits);
    ASSERT_TRUE(transport.start().ok());
    RawConnection holder(transport.port());
    ASSERT_TRUE(holder.send_all(post("/hold", "{}" + std::string(2000, ' '))));
    service.entered.get_future().wait();
    RawConnection waiting(transport.port());
    waiting.send_all(c.request);  // may stop short once the connection closes
    // Closed at the body's deadline with no answer: nothing past the small size was taken.
    EXPECT_EQ(waiting.read_to_end(), "") << c.what;
    EXPECT_EQ(transport.large_bodies().most_bodies, 1u) << c.what;
    service.release.set_value();
    EXPECT_EQ(holder.read_head().rfind("HTTP/1.1 200", 0), 0u) << c.what;
  }
}

// A program started meanwhile (by us or a library) must not inherit the port.
TEST(HttpTransport, ItsListenerAndConnectionsAreCloseOnExec) {
  EchoPath service;
  HttpTransport transport(service);
  ASSERT_TRUE(transport.start().ok());
  RawConnection first(transport.port());
  RawConnection second(transport.port());
  for (RawConnection* c : {&first, &second}) {
    ASSERT_TRUE(c->send_all(get("/")));
    ASSERT_EQ(c->read_head().rfind("HTTP/1.1 200", 0), 0u);
  }
  // The listener and the two connections it accepted (a client's end has a port of its own).
  const auto found = kivo::testing::own_sockets(transport.port(), kivo::testing::SocketEnd::Local);
  EXPECT_EQ(found.size(), 3u);
  for (const auto& socket : found) EXPECT_TRUE(socket.close_on_exec) << "descriptor " << socket.fd;
}

// A handed-over descriptor belongs to the transport once given: when it
// cannot be served on, the transport has closed it, and only it, so no caller
// closes it a second time (by then perhaps another file's number).
TEST(HttpTransport, ADescriptorItCannotServeOnIsClosedByItAlone) {
  const auto scratch = std::filesystem::temp_directory_path() / ("kivo-start-on-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  struct Case {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      // Not pollable: taking it fails.
      {"a regular file", [&] { return ::open((scratch / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }},
      // Taken, but it has no socket address to serve on.
      {"a pipe", [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[1]);
         return ends[0];
       }},
  };
  for (const Case& c : cases) {
    const int fd = c.make();
    ASSERT_GE(fd, 0) << c.what;
    EchoPath service;
    HttpTransport transport(service);
    EXPECT_FALSE(transport.start_on(fd).ok()) << c.what;
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.what << " is still open";
    EXPECT_EQ(errno, EBADF) << c.what;
  }
  std::filesystem::remove_all(scratch);
}

// Connections that wait in the listener's queue together, or while accepting
// is paused for a hand-over that then fails, are all taken and answered.
TEST(HttpTransport, ConnectionsQueuedMeanwhileAreAllAnswered) {
  for (const bool paused : {false, true}) {
    EchoPath service;
    HttpTransport transport(service);
    ASSERT_TRUE(transport.start().ok());
    if (paused) transport.pause_accepting();
    std::vector<std::unique_ptr<RawConnection>> queued;
    for (int i = 0; i < 8; ++i) {
      queued.push_back(std::make_unique<RawConnection>(transport.port()));
      ASSERT_TRUE(queued.back()->send_all(get("/" + std::to_string(i))));
    }
    if (paused) transport.resume_accepting();
    for (int i = 0; i < 8; ++i) {
      const std::string head = queued[i]->read_head();
      EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << (paused ? "paused, " : "together, ") << i;
      EXPECT_NE(head.find("X-Path: /" + std::to_string(i) + "\r\n"), std::string::npos) << head;
    }
  }
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
