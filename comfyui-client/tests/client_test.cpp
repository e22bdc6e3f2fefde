// The ComfyUI client against the Beast fake: build failures, HTTP error
// bodies, the item stream (binary frames, non-JSON text, back-pressure),
// reconnecting on the runtime clock and the stream's connection being
// close-on-exec.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "comfyui-client/client.h"
#include "comfyui-client/diagnostic_log.h"
#include "comfyui-client/tests/fake/fake_comfy_server.h"
#include "platform/runtime/fake_clock.h"
#include "platform/testing/child_descriptors.h"

namespace comfyui_client {
namespace {

using kivo_test::FakeComfyServer;
using nlohmann::json;
using namespace std::chrono_literals;

Item next_item(EventStream& stream) {
  Item item;
  EXPECT_EQ(stream.next_for(20s, item), EventStream::Wait::Got);
  return item;
}

const meta::ComfyEvent& comfy(const Item& item) {
  return std::get<meta::ComfyEvent>(std::get<Event>(item));
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ClientBuild, FailsWithoutServerOrValidBase) {
  std::string closed;
  {
    FakeComfyServer gone;
    closed = gone.base_url();
  }
  const size_t threads = thread_count();
  auto refused = ClientBuilder{closed, 100, true}.build();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ClientError::Kind::WebSocket);
  EXPECT_EQ(thread_count(), threads);

  for (const char* base : {"127.0.0.1:8188", "/just/a/path", "localhost:8188"}) {
    auto bad = ClientBuilder{base, 100, true}.build();
    ASSERT_FALSE(bad.ok()) << base;
    EXPECT_EQ(bad.error().kind, ClientError::Kind::Http) << base;
  }
}

TEST(ClientHttp, ErrorBodiesAndBadReplies) {
  FakeComfyServer server;
  auto built = ClientBuilder{server.base_url(), 100, false}.build();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  ComfyUIClient& client = built.value().first;
  EXPECT_EQ(client.client_id().size(), 36u);

  server.set_prompt_reply({400, R"({"error":{"type":"prompt_no_outputs"}})"});
  auto rejected = client.post_prompt("{}");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().to_string(), "api error");
  ASSERT_TRUE(rejected.error().api->json_body);
  EXPECT_EQ((*rejected.error().api->json_body)["error"]["type"], "prompt_no_outputs");

  server.set_prompt_reply({500, "server exploded", "text/plain"});
  auto failed = client.post_prompt("{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().api->status, 500);
  EXPECT_EQ(failed.error().api->text_body, "server exploded");

  server.set_prompt_reply({200, R"({"prompt_id":"p","number":0})"});
  auto undecodable = client.post_prompt("{}");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().kind, ClientError::Kind::Http);
  EXPECT_EQ(undecodable.error().to_string(), "error decoding response body");

  auto not_json = client.post_prompt("{nope");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind, ClientError::Kind::JsonParse);

  // The body: client_id, prompt, in this order.
  server.set_prompt_reply({200, R"({"prompt_id":"p","number":3,"node_errors":{}})"});
  auto queued = client.post_prompt(R"({"3":{"class_type":"KSampler"}})");
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued.value().number, 3u);
  EXPECT_EQ(server.journal().back().body,
            "{\"client_id\":\"" + client.client_id() + "\",\"prompt\":{\"3\":{\"class_type\":\"KSampler\"}}}");

  server.set_view_file("a b.png", "PNGDATA");
  auto view = client.get_view({"a b.png", "", meta::FileType::Output});
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value(), "PNGDATA");
  EXPECT_EQ(server.journal().back().target, "/view?filename=a+b.png&subfolder=&type=output");
  auto missing = client.get_view({"none.png", "", meta::FileType::Output});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().api->status, 404);
}

// A view answer streams into the sink and stops at the byte limit, whether
// the length is announced or not; error bodies are kept only in part.
TEST(ClientHttp, ViewDownloadsAreBounded) {
  FakeComfyServer server;
  auto built = ClientBuilder{server.base_url(), 100, false}.build();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const ComfyUIClient& client = built.value().first;
  constexpr uint64_t kLimit = 64 * 1024;
  const std::string big(1 << 20, 'x');
  const std::string fits(kLimit, 'y');

  struct Case {
    const char* name;
    FakeComfyServer::Reply reply;
    const char* error;  // nullptr: the bytes arrive whole
    uint64_t most_taken;
  };
  const Case cases[] = {
      {"at the limit, with a length", {200, fits, "image/png"}, nullptr, kLimit},
      {"at the limit, chunked", {200, fits, "image/png", true}, nullptr, kLimit},
      {"above, with a length: refused before the body", {200, big, "image/png"}, "the answer is larger than 65536 bytes", 0},
      {"above, chunked: stopped at the limit", {200, big, "image/png", true}, "the answer is larger than 65536 bytes",
       kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_view_reply("f.png", c.reply);
    std::string taken;
    auto got = client.get_view_to(
        {"f.png", "", meta::FileType::Output},
        [&](std::string_view piece) {
          taken.append(piece);
          return kivo::Status();
        },
        kLimit);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got.value(), c.reply.body.size());
      EXPECT_EQ(taken, c.reply.body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ClientError::Kind::Http);
      EXPECT_EQ(got.error().to_string(), c.error);
      EXPECT_LE(taken.size(), c.most_taken);
    }
  }

  // A sink error stops the transfer with its own text.
  server.set_view_reply("f.png", {200, big, "image/png", true});
  size_t calls = 0;
  auto stopped = client.get_view_to(
      {"f.png", "", meta::FileType::Output},
      [&](std::string_view) {
        ++calls;
        return kivo::Status(kivo::make_error("disk full"));
      },
      uint64_t{1} << 30);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "disk full");
  EXPECT_EQ(calls, 1u);

  // An error status never reaches the sink; a huge error body is cut.
  server.set_view_reply("f.png", {500, big, "text/plain", true});
  auto failed = client.get_view_to(
      {"f.png", "", meta::FileType::Output},
      [&](std::string_view) { return kivo::Status(kivo::make_error("the sink was called")); }, uint64_t{1} << 30);
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().api);
  EXPECT_EQ(failed.error().api->status, 500);
  EXPECT_EQ(failed.error().api->text_body, big.substr(0, kMaxErrorBodyBytes));
}

TEST(ClientStream, FramesBecomeItemsInOrder) {
  FakeComfyServer server;
  auto built = ClientBuilder{server.base_url(), 100, false}.build();
  ASSERT_TRUE(built.ok());
  EventStream& stream = built.value().second;
  ASSERT_TRUE(server.wait_for_connections(1));

  server.send_binary("\x00\x01preview");
  server.send_text("not json");
  server.send_text("{}");
  server.send_text(FakeComfyServer::status_message(2, "abc123"));
  // The binary frame gave no item; the non-JSON text an error item, and the
  // reading went on.
  Item first = next_item(stream);
  ASSERT_TRUE(std::holds_alternative<ClientError>(first));
  EXPECT_EQ(std::get<ClientError>(first).kind, ClientError::Kind::JsonParse);
  Item second = next_item(stream);
  EXPECT_EQ(std::get<Unrecognized>(std::get<Event>(second)).value, json::object());
  Item third = next_item(stream);
  EXPECT_EQ(std::get<meta::StatusEvent>(comfy(third)).data.status.exec_info.queue_remaining, 2u);
  EXPECT_EQ(std::get<meta::StatusEvent>(comfy(third)).sid, "abc123");

  // 150 items while nobody reads: the reader waits for room, nothing is lost.
  for (int i = 0; i < 150; ++i) {
    server.send_text(FakeComfyServer::message("progress", {{"value", i}, {"max", 150}}));
  }
  for (int i = 0; i < 150; ++i) {
    Item item = next_item(stream);
    EXPECT_EQ(std::get<meta::ProgressEventData>(comfy(item)).value, static_cast<uint64_t>(i));
  }

  // Reconnect off: an abrupt drop gives one WebSocket error item, then the end.
  server.drop_all();
  Item dropped = next_item(stream);
  ASSERT_TRUE(std::holds_alternative<ClientError>(dropped));
  EXPECT_EQ(std::get<ClientError>(dropped).kind, ClientError::Kind::WebSocket);
  EXPECT_EQ(stream.next(), std::nullopt);
}

// The trace record of a message quotes it, so raw line breaks between its
// JSON tokens cannot start lines of their own wherever the log goes.
TEST(ClientStream, TraceRecordsQuoteTheMessage) {
  std::mutex mu;
  std::vector<std::string> records;
  set_log_sink(LogLevel::Trace, [&](LogLevel, const std::string& text) {
    std::lock_guard lock(mu);
    records.push_back(text);
  });
  {
    FakeComfyServer server;
    auto built = ClientBuilder{server.base_url(), 100, false}.build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(server.wait_for_connections(1));
    server.send_text("{\n\"type\":\"x\"}");
    Item item = next_item(built.value().second);
    EXPECT_TRUE(std::holds_alternative<Unrecognized>(std::get<Event>(item)));
  }
  set_log_sink(LogLevel::Error, nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "received websocket message message=\"{\\n\\\"type\\\":\\\"x\\\"}\"");
}

TEST(ClientStream, ReconnectsOnTheClockAndContinues) {
  FakeComfyServer server;
  kivo::runtime::FakeClock clock;
  auto built = ClientBuilder{server.base_url(), 100, true, &clock}.build();
  ASSERT_TRUE(built.ok());
  EventStream& stream = built.value().second;
  ASSERT_TRUE(server.wait_for_connections(1));

  server.refuse_upgrades(2);
  server.drop_all();
  Item lost = next_item(stream);
  EXPECT_EQ(std::get<meta::ConnectionEvent>(std::get<Event>(lost)).kind, meta::ConnectionEvent::Kind::WSReceiveError);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    Item failed = next_item(stream);
    EXPECT_EQ(std::get<meta::ConnectionEvent>(std::get<Event>(failed)).kind,
              meta::ConnectionEvent::Kind::WSReconnectError);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  Item back = next_item(stream);
  EXPECT_EQ(std::get<meta::ConnectionEvent>(std::get<Event>(back)).kind,
            meta::ConnectionEvent::Kind::WSReconnectSuccess);
  ASSERT_TRUE(server.wait_for_connections(2));
  server.send_text(FakeComfyServer::message("execution_success", {{"prompt_id", "p"}}));
  Item after = next_item(stream);
  EXPECT_EQ(std::get<meta::ExecutionSuccessEventData>(comfy(after)).prompt_id, "p");
  for (auto d : clock.sleeps()) EXPECT_EQ(d, std::chrono::nanoseconds(1s));
}

// A program started while the stream is open (WebKit starts its web
// processes with every descriptor that is not close-on-exec) must not keep
// the connection: it is close-on-exec, and so is the one made on reconnecting.
TEST(ClientStream, TheConnectionIsCloseOnExec) {
  FakeComfyServer server;
  const std::string base = server.base_url();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  kivo::runtime::FakeClock clock;
  auto built = ClientBuilder{base, 100, true, &clock}.build();
  ASSERT_TRUE(built.ok());
  EventStream& stream = built.value().second;
  ASSERT_TRUE(server.wait_for_connections(1));
  const auto expect_close_on_exec = [&](const char* when) {
    const auto connections = kivo::testing::connections_to_port(port);
    ASSERT_EQ(connections.size(), 1u) << when << ": the stream's connection to the server";
    EXPECT_TRUE(connections.front().close_on_exec) << when;
  };
  expect_close_on_exec("the first connection");

  server.drop_all();
  EXPECT_EQ(std::get<meta::ConnectionEvent>(std::get<Event>(next_item(stream))).kind,
            meta::ConnectionEvent::Kind::WSReceiveError);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_EQ(std::get<meta::ConnectionEvent>(std::get<Event>(next_item(stream))).kind,
            meta::ConnectionEvent::Kind::WSReconnectSuccess);
  expect_close_on_exec("the connection made on reconnecting");
}

TEST(ClientStream, DroppingTheStreamEndsTheReader) {
  FakeComfyServer server;
  kivo::runtime::FakeClock clock;
  {
    // While waiting for room in a full channel.
    auto built = ClientBuilder{server.base_url(), 1, true, &clock}.build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(server.wait_for_connections(1));
    for (int i = 0; i < 5; ++i) server.send_text("{}");
    std::this_thread::yield();
  }
  {
    // While pausing before a reconnect.
    auto built = ClientBuilder{server.base_url(), 100, true, &clock}.build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(server.wait_for_connections(2));
    server.drop_all();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace comfyui_client
