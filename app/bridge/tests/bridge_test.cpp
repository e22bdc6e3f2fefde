// The interface bridge on 127.0.0.1: access checks, the command table's
// texts as the interface receives them, and the push path.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/bridge_client.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/push_events.h"
#include "app/commands/registered_commands.h"
#include "app/commands/tests/command_test_support.h"
#include "core/entities/queue.h"

namespace kivo_lib::bridge {
namespace {

using namespace std::chrono_literals;
using commands::testing::TempHome;

// The probe commands, every available command and a streaming one.
commands::CommandTable bridge_table(std::atomic<int>* runs) {
  commands::CommandTable table = commands::testing::probe_table(runs);
  commands::register_available_commands(table);
  table.add("stream", commands::bind_handler(
                          [](commands::Channel reader, std::string text) -> kivo::Result<std::string> {
                            for (char c : text) reader.send(commands::testing::json_text(std::string(1, c)));
                            return std::string("null");
                          },
                          commands::param::channel("reader"), commands::param::arg<kivo::json::Text>("text")));
  return table;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()); }

  std::unique_ptr<httplib::Client> raw_client() {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    client->set_url_encode(false);
    return client;
  }

  TempHome home_;
  std::atomic<int> runs_ = 0;
  commands::CommandTable table_ = bridge_table(&runs_);
  BridgeServer server_{table_, home_.state()};
};

TEST_F(Bridge, ServesOnLoopbackWithALongRandomSecret) {
  EXPECT_EQ(server_.address(), "http://127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(server_.secret().size(), 64u);
  EXPECT_EQ(server_.secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  BridgeServer other(table_, {});
  EXPECT_NE(other.secret(), server_.secret());
}

TEST_F(Bridge, RefusesRequestsWithoutTheSecretOrFromElsewhere) {
  const std::string port = std::to_string(server_.port());
  const std::string secret = server_.secret();
  std::string wrong = secret;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no secret", {}, 403},
      {"wrong secret", {{"X-Kivo-Secret", wrong}}, 403},
      {"secret cut short", {{"X-Kivo-Secret", secret.substr(0, 63)}}, 403},
      {"empty secret", {{"X-Kivo-Secret", ""}}, 403},
      {"foreign host", {{"X-Kivo-Secret", secret}, {"Host", "evil.example:" + port}}, 403},
      {"host without port", {{"X-Kivo-Secret", secret}, {"Host", "127.0.0.1"}}, 403},
      {"host with another port", {{"X-Kivo-Secret", secret}, {"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", {{"X-Kivo-Secret", secret}, {"Origin", "http://evil.example"}}, 403},
      {"foreign origin on our port",
       {{"X-Kivo-Secret", secret}, {"Origin", "http://evil.example:" + port}}, 403},
      {"opaque origin", {{"X-Kivo-Secret", secret}, {"Origin", "null"}}, 403},
      {"https origin", {{"X-Kivo-Secret", secret}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {"our origin", {{"X-Kivo-Secret", secret}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost", {{"X-Kivo-Secret", secret}, {"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
       200},
      {"plain", {{"X-Kivo-Secret", secret}}, 200},
      // Another server on the way may read the other one.
      {"our host twice", {{"X-Kivo-Secret", secret}, {"Host", "127.0.0.1:" + port}, {"Host", "127.0.0.1:" + port}}, 400},
      {"our host, then another",
       {{"X-Kivo-Secret", secret}, {"Host", "127.0.0.1:" + port}, {"Host", "evil.example:" + port}}, 400},
      {"another host, then ours",
       {{"X-Kivo-Secret", secret}, {"Host", "evil.example:" + port}, {"Host", "127.0.0.1:" + port}}, 400},
      {"our origin twice",
       {{"X-Kivo-Secret", secret}, {"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}},
       400},
      {"our origin, then another",
       {{"X-Kivo-Secret", secret}, {"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 400},
  };
  for (const auto& c : cases) {
    const int before = runs_;
    auto client = raw_client();
    auto reply = client->Post("/invoke/no_args", c.headers, "{}", "application/json");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    EXPECT_EQ(runs_ - before, c.status == 200 ? 1 : 0) << c.what << ": a refused request ran the command";
    EXPECT_EQ(reply->body.find(secret), std::string::npos) << c.what;

    auto events = client->Get("/events?after=0&wait_ms=0", c.headers);
    ASSERT_TRUE(events) << c.what;
    EXPECT_EQ(events->status, c.status) << c.what;
  }
}

struct TextCase {
  const char* what;
  const char* command;
  const char* body;
  int status;
  std::string answer;  // the JSON body for 200, else the error text
};

TEST_F(Bridge, AnswersTheCommandTablesTextsUnchanged) {
  const std::vector<TextCase> cases = {
      {"unknown", "no_such_command", "{}", 404, "Command no_such_command not found"},
      {"case differs", "GET_QUEUE", "{}", 404, "Command GET_QUEUE not found"},
      {"trailing blank", "get_queue ", "{}", 404, "Command get_queue  not found"},
      {"empty name", "", "{}", 404, "Command  not found"},
      {"missing key", "get_render", "{}", 400,
       "invalid args `id` for command `get_render`: command get_render missing required key id"},
      {"wrong type", "get_render", R"({"id":12})", 400,
       "invalid args `id` for command `get_render`: invalid type: integer `12`, expected a string"},
      {"required null", "get_render", R"({"id":null})", 400,
       "invalid args `id` for command `get_render`: invalid type: null, expected a string"},
      {"optional absent", "optional_arg", "{}", 200, "null"},
      {"optional null", "optional_arg", R"({"subDir":null})", 200, "null"},
      {"optional given", "optional_arg", R"({"subDir":"p"})", 200, R"("p")"},
      {"extra keys", "text_arg", R"({"id":"a","b":[1,2],"c":null})", 200, R"("a")"},
      {"empty body is an empty object", "optional_arg", "", 200, "null"},
      {"handler error", "fails", R"({"id":"z"})", 400, "it failed: z"},
      {"result of nothing", "delete_render", R"({"id":"none"})", 200, "null"},
      {"texts with quotes and newlines", "fails", R"({"id":"a\"b\nc"})", 400, "it failed: a\"b\nc"},
  };
  BridgeClient client(server_.port(), server_.secret());
  for (const auto& c : cases) {
    const BridgeReply reply = client.invoke(c.command, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.answer) << c.what;
    } else {
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json(c.answer)) << c.what << ": " << reply.body;
      EXPECT_EQ(reply.error_text(), c.answer) << c.what;
    }
  }
}

TEST_F(Bridge, ABytesPayloadFailsCommandsThatReadArguments) {
  BridgeClient client(server_.port(), server_.secret());
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  const BridgeReply reply = client.invoke_bytes("get_render", png);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.error_text(),
            "invalid args `id` for command `get_render`: command get_render expected a value for key id but the IPC "
            "call used a bytes payload");
  const BridgeReply optional = client.invoke_bytes("optional_arg", png);
  EXPECT_EQ(optional.error_text(),
            "invalid args `subDir` for command `optional_arg`: command optional_arg expected a value for key subDir "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(client.invoke_bytes("no_args", png).body, "null");
}

TEST_F(Bridge, MalformedJsonArgumentsAreRefusedBeforeAnyCommandRuns) {
  BridgeClient client(server_.port(), server_.secret());
  for (const char* body : {"{", "{\"id\":}", "{} {}", "nul"}) {
    const BridgeReply reply = client.invoke("text_arg", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.error_text().rfind("invalid JSON arguments: ", 0), 0u) << reply.body;
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(Bridge, GenerateThenGetQueueTwiceAtOnce) {
  kivo_core::entities::RenderModelV3 render;
  render.status = "QUEUED";
  render.pos = "a lighthouse";
  render.steps = 4;
  render.pipeline = "SDXL";
  BridgeClient client(server_.port(), server_.secret());
  const auto path = client.call("generate", R"({"render":)" + render.to_json_text() + "}");
  ASSERT_TRUE(path.ok()) << path.error();

  auto get_queue = [this] {
    BridgeClient own(server_.port(), server_.secret());
    return own.call("get_queue");
  };
  auto first = std::async(std::launch::async, get_queue);
  auto second = std::async(std::launch::async, get_queue);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  const auto list = nlohmann::json::parse(*a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pos"], "a lighthouse");
  EXPECT_EQ(list[0]["filename"], nlohmann::json::parse(*path));
}

TEST_F(Bridge, PushesEventsAndChannelMessagesInOrder) {
  BridgeClient client(server_.port(), server_.secret());
  server_.events().emit("deep-link://new-url", R"(["kivo://model/org/name"])");
  ASSERT_TRUE(client.call("stream", R"({"reader":"__CHANNEL__:9","text":"hi"})").ok());

  const BridgeReply reply = client.events_after(0, 1000ms);
  ASSERT_TRUE(reply.ok()) << reply.body;
  const auto batch = nlohmann::json::parse(reply.body);
  EXPECT_EQ(batch["next"], 4);
  EXPECT_EQ(batch["missed"], 0);
  EXPECT_EQ(batch["events"], nlohmann::json::parse(R"([
    {"seq":1,"event":"deep-link://new-url","payload":["kivo://model/org/name"]},
    {"seq":2,"channel":9,"index":0,"message":"h"},
    {"seq":3,"channel":9,"index":1,"message":"i"},
    {"seq":4,"channel":9,"index":2,"end":true}])"));

  const auto rest = nlohmann::json::parse(client.events_after(4, 10ms).body);
  EXPECT_EQ(rest["next"], 4);
  EXPECT_TRUE(rest["events"].empty());
}

// A long-poll that waited in the socket's queue through a relaunch carries
// a number of the program before: it reads this launch from its first entry.
TEST_F(Bridge, ANumberOfAnotherLaunchReadsFromTheFirst) {
  for (int i = 1; i <= 3; ++i) server_.events().emit("e", std::to_string(i));
  auto client = raw_client();
  const httplib::Headers auth = {{std::string(kSecretHeader), server_.secret()}};
  const auto session = client->Get("/session", auth);
  ASSERT_TRUE(session && session->status == 200);
  const std::string launch = nlohmann::json::parse(session->body)["launch"];
  const auto seqs = [&](const std::string& target) {
    const auto reply = client->Get(target, auth);
    EXPECT_TRUE(reply && reply->status == 200) << target;
    const auto batch = nlohmann::json::parse(reply->body);
    EXPECT_EQ(batch["launch"], launch) << target;
    std::vector<int> out;
    for (const auto& entry : batch["events"]) out.push_back(entry["seq"]);
    return out;
  };
  const std::string other = launch == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef";
  EXPECT_EQ(seqs("/events?after=2&wait_ms=0&launch=" + other), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seqs("/events?after=9&wait_ms=0&launch=" + other), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seqs("/events?after=2&wait_ms=0&launch=" + launch), (std::vector<int>{3}));
  EXPECT_EQ(seqs("/events?after=2&wait_ms=0"), (std::vector<int>{3}));
}

TEST_F(Bridge, ALongPollWakesWhenAnEventArrives) {
  auto waiting = std::async(std::launch::async, [this] {
    BridgeClient own(server_.port(), server_.secret());
    return own.events_after(0, 30000ms);
  });
  std::this_thread::sleep_for(50ms);
  server_.events().emit("update", "1");
  const BridgeReply reply = waiting.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(nlohmann::json::parse(reply.body)["events"][0]["event"], "update");
}

TEST_F(Bridge, StoppingEndsWaitingLongPolls) {
  auto waiting = std::async(std::launch::async, [this] {
    BridgeClient own(server_.port(), server_.secret());
    return own.events_after(0, 60000ms);
  });
  std::this_thread::sleep_for(50ms);
  server_.stop();
  EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready);
}

TEST(PushEventsBuffer, KeepsTheNewestAndCountsWhatAReaderMissed) {
  PushEvents events({.named_events = 2});
  for (int i = 1; i <= 5; ++i) events.emit("e", std::to_string(i));
  const PushBatch batch = events.after(1, 0ms);
  EXPECT_EQ(batch.missed, 2u);  // 2 and 3 are gone
  EXPECT_EQ(batch.next, 5u);
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[0], R"({"seq":4,"event":"e","payload":4})");
  // A number from an earlier launch waits for new entries only.
  const PushBatch ahead = events.after(99, 0ms);
  EXPECT_TRUE(ahead.entries.empty());
  EXPECT_EQ(ahead.next, 5u);
}

// A drag held over the window repeats its whole list of paths: the kept
// entries stay within the byte bound, a reader that fell behind is told what
// it missed, and the newest entries (a single one above the bound too) are
// still delivered whole.
TEST(PushEventsBuffer, KeepsItsBytesWithinTheBound) {
  constexpr size_t kBound = 1 << 20;
  PushEvents events({.named_bytes = kBound});
  const std::string paths = "[\"" + std::string(100 << 10, 'p') + "\"]";
  for (int i = 1; i <= 200; ++i) {
    events.emit("drag-over", paths);
    ASSERT_LE(events.held_bytes(), kBound) << "after " << i << " events";
  }
  const PushBatch behind = events.after(0, 0ms);
  EXPECT_EQ(behind.next, 200u);
  EXPECT_EQ(behind.missed + behind.entries.size(), 200u);
  ASSERT_GE(behind.entries.size(), 9u);
  EXPECT_EQ(behind.entries.back(), R"({"seq":200,"event":"drag-over","payload":)" + paths + "}");

  const std::string huge = "\"" + std::string(2 * kBound, 'h') + "\"";
  events.emit("drop", huge);
  const PushBatch last = events.after(200, 0ms);
  EXPECT_EQ(last.missed, 0u);
  ASSERT_EQ(last.entries.size(), 1u);
  EXPECT_EQ(last.entries[0], R"({"seq":201,"event":"drop","payload":)" + huge + "}");
  events.emit("drag-leave", "null");
  EXPECT_LE(events.held_bytes(), kBound);
  const PushBatch after_huge = events.after(201, 0ms);
  ASSERT_EQ(after_huge.entries.size(), 1u);
  EXPECT_EQ(after_huge.entries[0], R"({"seq":202,"event":"drag-leave","payload":null})");
}

// Handlers reach the push path through the invocation's event emitter.
TEST(PushEventsBuffer, HandlerEventsArriveAsNamedEvents) {
  PushEvents events;
  kivo_lib::commands::EventEmitter emitter(&events);
  emitter.emit("hf-download://progress", R"({"received":1,"total":2})");
  kivo_lib::commands::EventEmitter nowhere;
  nowhere.emit("dropped", "1");
  const PushBatch batch = events.after(0, 0ms);
  ASSERT_EQ(batch.entries.size(), 1u);
  EXPECT_EQ(batch.entries[0], R"({"seq":1,"event":"hf-download://progress","payload":{"received":1,"total":2}})");
}

TEST(PathSegments, CommandNamesAreEncodedWhole) {
  EXPECT_EQ(encode_path_segment("get_queue"), "get_queue");
  EXPECT_EQ(encode_path_segment("a b/c%"), "a%20b%2Fc%25");
}

}  // namespace
}  // namespace kivo_lib::bridge
