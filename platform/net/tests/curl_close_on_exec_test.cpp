// A libcurl transfer's connection is close-on-exec, and so is every other
// descriptor it opens but the unnamed socket pairs libcurl makes itself: while
// its answer is awaited, while its handle waits with the connection kept for
// the next transfer, and on a handle reset for its next transfer. The server
// holds a request until the test has read this process's descriptors.
#include "platform/net/curl_close_on_exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/child_descriptors.h"
#include "platform/testing/held_request_server.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

std::set<std::string> kept_across_exec() {
  const auto kept = kivo::testing::descriptors_kept_across_exec(::getpid(), /*but_unnamed_unix_sockets=*/true);
  return {kept.begin(), kept.end()};
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class CurlCloseOnExec : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    before = kept_across_exec();
  }
  void TearDown() override {
    server.release();
    if (transfer.valid()) transfer.wait();
    if (handle) curl_easy_cleanup(handle);
  }

  // Starts a GET on the handle; `close_after` has its connection closed at its end.
  void start(bool close_after = false) {
    curl_easy_setopt(handle, CURLOPT_URL, (server.address() + "/held").c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, close_after ? 1L : 0L);
    transfer = std::async(std::launch::async, [this] { return kivo::net::perform_close_on_exec(handle); });
  }
  CURLcode finish() {
    if (transfer.wait_for(kDeadline) != std::future_status::ready) return CURLE_OPERATION_TIMEDOUT;
    return transfer.get();
  }

  // The connection to the server is there and close-on-exec, and no
  // descriptor an exec would keep has appeared since the test began.
  void expect_all_close_on_exec(const char* when) {
    const auto connections = kivo::testing::connections_to_port(server.port());
    ASSERT_EQ(connections.size(), 1u) << when << ": the client's connection to the server";
    EXPECT_TRUE(connections.front().close_on_exec) << when << ": the connection is not close-on-exec";
    std::string appeared;
    for (const auto& line : kept_across_exec()) {
      if (!before.count(line)) appeared += "\n  " + line;
    }
    EXPECT_TRUE(appeared.empty()) << when << ", descriptors an exec would keep:" << appeared;
  }

  kivo::testing::HeldRequestServer server{"ok", "text/plain"};
  CURL* handle = nullptr;
  std::set<std::string> before;
  std::future<CURLcode> transfer;
};

TEST_F(CurlCloseOnExec, WhileTheAnswerIsAwaited) {
  start();
  ASSERT_TRUE(server.wait_for_requests(1, kDeadline));
  expect_all_close_on_exec("while the answer is awaited");
  server.release();
  EXPECT_EQ(finish(), CURLE_OK);
}

TEST_F(CurlCloseOnExec, WhileTheHandleKeepsItsConnectionForTheNextTransfer) {
  server.release();
  start();
  ASSERT_EQ(finish(), CURLE_OK);
  expect_all_close_on_exec("after the transfer, the handle kept");
}

TEST_F(CurlCloseOnExec, OnAHandleResetForItsNextTransfer) {
  server.release();
  start(/*close_after=*/true);
  ASSERT_EQ(finish(), CURLE_OK);
  // A reset clears every option the previous transfer had.
  curl_easy_reset(handle);
  server.hold();
  start();
  ASSERT_TRUE(server.wait_for_requests(2, kDeadline));
  expect_all_close_on_exec("on the next transfer's connection");
  server.release();
  EXPECT_EQ(finish(), CURLE_OK);
}

}  // namespace
