// The transport alone, with a small service and tight limits: deadlines end
// stalled connections and a full house makes room for a new one.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/http_transport.h"
#include "app/bridge/tests/raw_connection.h"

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

}  // namespace
}  // namespace kivo_lib::bridge::testing
