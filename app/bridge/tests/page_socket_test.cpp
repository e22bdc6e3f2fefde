// The page's socket and the transport's watch over callers: the socket's
// messages read strictly; its opening checked as every request is (Host,
// Origin, a single-use proof of a session); each request over it with its
// own proof of that same session, answered as it would be over HTTP and as
// soon as it is ready, whatever else waits; a stop from the page ends that
// one request of its socket, and the socket's end stops what its requests
// run. Commands under way are bounded in number and in the bytes
// of their arguments ("busy"); a caller that sent more after its request
// and left is noticed, one that only stopped sending is answered.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_secret.h"
#include "app/bridge/page_socket.h"
#include "app/bridge/request_proof.h"
#include "app/bridge/tests/bridge_test_support.h"
#include "app/bridge/tests/page_session.h"
#include "app/bridge/tests/raw_connection.h"
#include "app/commands/tests/held_command.h"

namespace kivo_lib::bridge::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using kivo_lib::commands::CommandTable;
using kivo_lib::commands::Invocation;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Messages ----

TEST(PageSocketMessages, RequestsAreReadStrictly) {
  const SocketRequest sent{7, "POST", "/invoke/echo", "v1 a 1 b c", "application/json", "{\"x\":\"\n\"}"};
  const auto read = read_socket_request(socket_request_message(sent));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 7u);
  EXPECT_EQ(read->method, "POST");
  EXPECT_EQ(read->target, "/invoke/echo");
  EXPECT_EQ(read->proof, "v1 a 1 b c");
  EXPECT_EQ(read->content_type, "application/json");
  EXPECT_EQ(read->body, "{\"x\":\"\n\"}");

  struct Case {
    const char* what;
    std::string message;
  };
  const std::string long_target = "/" + std::string(kSocketRequestLines, 'a');
  for (const Case& k : {
           Case{"nothing", ""},
           Case{"lines missing", "1\nGET\n/session\n"},
           Case{"an id that is not a number", "x\nGET\n/session\n\n\n"},
           Case{"an id with a leading zero", "01\nGET\n/session\n\n\n"},
           Case{"an id past 15 digits", "1234567890123456\nGET\n/session\n\n\n"},
           Case{"a method other than GET and POST", "1\nPUT\n/session\n\n\n"},
           Case{"a target without its slash", "1\nGET\nsession\n\n\n"},
           Case{"a target with a blank", "1\nGET\n/a b\n\n\n"},
           Case{"a target with a control byte", "1\nGET\n/a\rb\n\n\n"},
           Case{"a proof with a control byte", "1\nGET\n/session\nv1\t\n\n"},
           Case{"lines past their bound", "1\nGET\n" + long_target + "\n\n\n"},
       }) {
    EXPECT_FALSE(read_socket_request(k.message)) << k.what;
  }

  const auto answer = read_socket_answer(socket_answer_message(9, 429, "text/plain\nX: y", "busy\n"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 9u);
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->content_type, "text/plain X: y");  // a line break cannot end the line early
  EXPECT_EQ(answer->body, "busy\n");
}

TEST(PageSocketMessages, TheOpeningsProofTravelsInItsProtocols) {
  const std::string proof = "v1 " + std::string(32, 'a') + " 1700000000000 " + std::string(32, 'b') + " " +
                            std::string(64, 'c');
  HttpRequest upgrade;
  upgrade.fields.emplace_back("Sec-WebSocket-Protocol", socket_protocols_for(proof));
  EXPECT_EQ(socket_opening_proof(upgrade), proof);
  HttpRequest none;
  none.fields.emplace_back("Sec-WebSocket-Protocol", std::string(kSocketProtocol));
  EXPECT_FALSE(socket_opening_proof(none));
}

// ---- Through a served bridge ----

// Commands for the cases: "echo" answers its arguments; "until_gone" runs
// until its caller has gone (answering "stopped") or the test lets it end
// ("ran"); "held" (held_command.h) until the test releases it.
class Commands {
 public:
  Commands() {
    held.add_to(table);
    table.add("echo", [](const Invocation& in) -> kivo::Result<std::string> {
      auto node = in.find("a", true);
      return node.ok() && *node ? (*node)->dump() : std::string("null");
    });
    table.add("until_gone", [this](const Invocation& in) { return run_until_gone(in); });
    // The same waiting in the picture queue first.
    table.add(
        "picture_until_gone", [this](const Invocation& in) { return run_until_gone(in); },
        kivo_lib::commands::Execution::InPictureWorker, {}, kivo_lib::commands::PictureLane::Long);
    // A picture command (it waits in the picture queue), held until let go.
    table.add(
        "picture",
        [this](const Invocation&) -> kivo::Result<std::string> {
          std::unique_lock lock(mu_);
          ++pictures_running_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return pictures_go_; });
          return std::string("\"pictured\"");
        },
        kivo_lib::commands::Execution::InPictureWorker, {}, kivo_lib::commands::PictureLane::Long);
  }
  void wait_pictures_running(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return pictures_running_ >= n; });
  }
  void let_pictures_go() {
    std::lock_guard lock(mu_);
    pictures_go_ = true;
    changed_.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  // False when no run was stopped within the hang bound.
  bool wait_stopped(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopped_ >= n; });
  }
  void let_end() {
    std::lock_guard lock(mu_);
    let_end_ = true;
    changed_.notify_all();
  }

  kivo_lib::commands::testing::HeldCommand held;
  CommandTable table;

 private:
  kivo::Result<std::string> run_until_gone(const Invocation& in) {
    std::unique_lock lock(mu_);
    ++started_;
    changed_.notify_all();
    std::stop_token gone = in.caller_gone();
    const bool stopped = !changed_.wait(lock, gone, [this] { return let_end_; });
    if (stopped) ++stopped_;
    changed_.notify_all();
    return std::string(stopped ? "\"stopped\"" : "\"ran\"");
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  int started_ = 0;
  int stopped_ = 0;
  bool let_end_ = false;
  int pictures_running_ = 0;
  bool pictures_go_ = false;
};

// A page's socket as a test opens it.
class TestSocket {
 public:
  TestSocket() : ws_(io_) {}
  // Opens /socket with these fields; the status the bridge answered (101: opened).
  int open(int port, const std::string& host_field, const std::function<void(websocket::request_type&)>& fields) {
    asio::ip::tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A bound against a hang only.
    timeval bound{60, 0};
    ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ws_.set_option(websocket::stream_base::decorator(fields));
    ws_.binary(true);
    websocket::response_type response;
    boost::system::error_code ec;
    ws_.handshake(response, host_field, "/socket", ec);
    return static_cast<int>(response.result_int());
  }
  void send(const std::string& message) { ws_.write(asio::buffer(message)); }
  // The next answer; nothing once the socket ended.
  std::optional<std::pair<SocketAnswer, std::string>> next() {
    beast::flat_buffer in;
    boost::system::error_code ec;
    ws_.read(in, ec);
    if (ec) return std::nullopt;
    auto text = std::make_shared<std::string>(beast::buffers_to_string(in.data()));
    const auto answer = read_socket_answer(*text);
    if (!answer) return std::nullopt;
    held_.push_back(text);
    return std::make_pair(*answer, std::string(answer->body));
  }
  void close() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  std::vector<std::shared_ptr<std::string>> held_;
};

class PageSocketBridge : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server_.start().ok());
    secret_ = open_a_session();
    ASSERT_FALSE(secret_.empty());
  }

  // A fresh address opened as a tab does: its session's secret (empty when
  // the opening did not give one).
  std::string open_a_session() {
    auto c = httplib::Client("127.0.0.1", server_.port());
    auto reply = c.Get(server_.mint_open_address(OpenedIn::Browser).substr(server_.address().size()));
    if (!reply) return {};
    std::smatch m;
    const std::string location = reply->get_header_value("Location");
    return std::regex_search(location, m, std::regex("#s=([0-9a-f]{64})")) ? m[1].str() : std::string();
  }

  BridgeOptions options() const {
    BridgeOptions o;
    o.assets = &fixture_assets();
    o.app_folder = home_.path() + "/KIVO";
    o.policy_hosts = test_policy_hosts();
    o.body_timeout = kTestBodyTimeout;
    return o;
  }

  std::string host_field() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string proof(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& key = "", int64_t time = 0) const {
    return sign_request(key.empty() ? secret_ : key, {method, target, server_.port(), body}, time ? time : now_ms(),
                        random_hex(16));
  }
  // Opens the page's socket as a browser does; the handshake's status.
  int open(TestSocket& socket, const std::string& opening_proof = "") {
    const std::string protocols = socket_protocols_for(opening_proof.empty() ? proof("GET", "/socket") : opening_proof);
    const std::string origin = server_.address();
    return socket.open(server_.port(), host_field(), [protocols, origin](websocket::request_type& r) {
      r.set(beast::http::field::origin, origin);
      r.set(beast::http::field::sec_websocket_protocol, protocols);
    });
  }
  std::string request(uint64_t id, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& key = "") const {
    const std::string signed_proof = proof(method, target, body, key);
    return socket_request_message({id, method, target, signed_proof, body.empty() ? "" : "application/json", body});
  }

  kivo_lib::commands::testing::TempHome home_;
  Commands commands_;
  BridgeServer server_{commands_.table, home_.state(), options()};
  std::string secret_;
};

TEST_F(PageSocketBridge, TheOpeningIsCheckedAsEveryRequestIs) {
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> origin;
    std::function<std::string(PageSocketBridge&)> protocols;
    int status;
  };
  const auto fresh = [](PageSocketBridge& t) { return socket_protocols_for(t.proof("GET", "/socket")); };
  const std::string replayed = socket_protocols_for(proof("GET", "/socket"));
  {
    TestSocket first;
    const std::string origin = server_.address();
    ASSERT_EQ(first.open(server_.port(), host_field(), [&](websocket::request_type& r) {
      r.set(beast::http::field::origin, origin);
      r.set(beast::http::field::sec_websocket_protocol, replayed);
    }), 101);
  }
  for (const Case& k : {
           Case{"a page of ours", host_field(), server_.address(), fresh, 101},
           Case{"no proof", host_field(), server_.address(), [](PageSocketBridge&) { return std::string("kivo.v1"); }, 403},
           Case{"a proof used before", host_field(), server_.address(), [&](PageSocketBridge&) { return replayed; }, 403},
           Case{"a proof of another target", host_field(), server_.address(),
                [](PageSocketBridge& t) { return socket_protocols_for(t.proof("GET", "/session")); }, 403},
           Case{"a proof of another key", host_field(), server_.address(),
                [](PageSocketBridge& t) { return socket_protocols_for(t.proof("GET", "/socket", "", random_hex(32))); },
                403},
           Case{"a proof three minutes old", host_field(), server_.address(),
                [](PageSocketBridge& t) {
                  return socket_protocols_for(t.proof("GET", "/socket", "", "", now_ms() - 180000));
                },
                403},
           Case{"no origin", host_field(), std::nullopt, fresh, 403},
           Case{"a foreign origin", host_field(), std::string("http://evil.example"), fresh, 403},
           Case{"a foreign host", "evil.example:" + std::to_string(server_.port()), server_.address(), fresh, 403},
       }) {
    TestSocket socket;
    const std::string protocols = k.protocols(*this);
    const auto origin = k.origin;
    EXPECT_EQ(socket.open(server_.port(), k.host, [&](websocket::request_type& r) {
      if (origin) r.set(beast::http::field::origin, *origin);
      r.set(beast::http::field::sec_websocket_protocol, protocols);
    }), k.status) << k.what;
  }
  // A plain request to the socket's address with a valid proof is not an opening.
  RawConnection raw(server_.port());
  raw.send_all("GET /socket HTTP/1.1\r\nHost: " + host_field() + "\r\nOrigin: " + server_.address() +
               "\r\nX-Kivo-Auth: " + proof("GET", "/socket") + "\r\n\r\n");
  EXPECT_TRUE(raw.read_answer().starts_with("HTTP/1.1 400")) << "a plain GET";
}

TEST_F(PageSocketBridge, EachRequestCarriesItsOwnProofOfTheSocketsSession) {
  TestSocket socket;
  ASSERT_EQ(open(socket), 101);
  // Another tab's session: a second opening of a fresh address.
  const std::string other = open_a_session();
  ASSERT_FALSE(other.empty());
  const std::string echo = request(1, "POST", "/invoke/echo", R"({"a":1})");
  struct Case {
    const char* what;
    std::string message;
    int status;
    std::string body;
  };
  const std::string signed_body = proof("POST", "/invoke/echo", R"({"a":1})");
  for (const Case& k : {
           Case{"a command", echo, 200, "1"},
           Case{"the session", request(2, "GET", "/session"), 200, ""},
           Case{"the push path", request(3, "GET", "/events?after=0&wait_ms=0"), 200, ""},
           Case{"a replayed request", echo, 403, ""},
           Case{"another session's proof", request(5, "POST", "/invoke/echo", "{}", other), 403, ""},
           Case{"no proof", socket_request_message({6, "POST", "/invoke/echo", "", "application/json", "{}"}), 403, ""},
           Case{"a body the proof does not cover",
                socket_request_message({7, "POST", "/invoke/echo", signed_body, "application/json", R"({"a":2})"}), 403,
                ""},
           Case{"a route the socket does not carry", request(8, "GET", "/asset?path=%2Fetc%2Fpasswd"), 404, ""},
           Case{"the page's files", request(9, "GET", "/index.html"), 404, ""},
       }) {
    socket.send(k.message);
    const auto answer = socket.next();
    ASSERT_TRUE(answer) << k.what;
    EXPECT_EQ(answer->first.status, k.status) << k.what << ": " << answer->second;
    if (!k.body.empty()) EXPECT_EQ(answer->second, k.body) << k.what;
  }
  // The other session's requests go over its own socket.
  TestSocket theirs;
  ASSERT_EQ(open(theirs, proof("GET", "/socket", "", other)), 101);
  theirs.send(request(1, "POST", "/invoke/echo", "{}", other));
  EXPECT_EQ(theirs.next()->first.status, 200);
}

TEST_F(PageSocketBridge, AnswersComeAsTheyAreReadyWhateverWaits) {
  TestSocket socket;
  ASSERT_EQ(open(socket), 101);
  // Eight commands wait, and a long-poll: a command, the session and a
  // short poll sent after them are answered first.
  for (uint64_t id = 1; id <= 8; ++id) socket.send(request(id, "POST", "/invoke/held", "{}"));
  socket.send(request(9, "GET", "/events?after=18446744073709551615&wait_ms=60000"));
  commands_.held.wait_until_running();
  socket.send(request(10, "POST", "/invoke/echo", "[1]"));
  socket.send(request(11, "GET", "/session"));
  std::set<uint64_t> answered;
  for (int i = 0; i < 2; ++i) {
    const auto answer = socket.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.status, 200);
    answered.insert(answer->first.id);
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{10, 11}));
  commands_.held.release();
  std::set<uint64_t> held;
  for (int i = 0; i < 8; ++i) {
    const auto answer = socket.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, "\"done\"");
    held.insert(answer->first.id);
  }
  EXPECT_EQ(held.size(), 8u);
}

TEST_F(PageSocketBridge, ASocketThatEndsStopsWhatItsRequestsRun) {
  TestSocket socket;
  ASSERT_EQ(open(socket), 101);
  socket.send(request(1, "POST", "/invoke/until_gone", "{}"));
  commands_.wait_started(1);
  socket.close();
  EXPECT_TRUE(commands_.wait_stopped(1));
}

TEST_F(PageSocketBridge, AMessageNoPageSendsEndsTheSocket) {
  for (const std::string& message : {std::string("1\nGET\n"), std::string(5u << 20, 'x')}) {
    TestSocket socket;
    ASSERT_EQ(open(socket), 101);
    socket.send(message);
    EXPECT_FALSE(socket.next()) << message.size();
  }
}

TEST_F(PageSocketBridge, CommandsUnderWayAreBoundedInNumberAndBytesPerSession) {
  struct Case {
    const char* what;
    size_t body_bytes;
    size_t taken;  // commands of one session held before its next one is busy
  };
  for (const Case& k : {Case{"in number", 2, 32}, Case{"in bytes", 8u << 20, 16}}) {
    Commands commands;
    BridgeServer server(commands.table, home_.state(), options());
    ASSERT_TRUE(server.start().ok());
    const std::string body = "{\"pad\":\"" + std::string(k.body_bytes - std::min<size_t>(k.body_bytes, 10), 'p') + "\"}";
    const std::string command = "POST /invoke/held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nX-Kivo-Secret: " + server.secret() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (size_t i = 0; i < k.taken; ++i) {
      waiting.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(waiting.back()->send_all(command));
    }
    commands.held.wait_until_running();
    // Every one of them is under way before the next is sent.
    while (server.commands_under_way().size() < k.taken) std::this_thread::yield();
    RawConnection busy(server.port());
    ASSERT_TRUE(busy.send_all(command));
    const std::string answer = busy.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << k.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("KIVO is busy"), std::string::npos) << k.what;
    // The page's files answer, and a page's session has its own room.
    httplib::Client c("127.0.0.1", server.port());
    auto page = c.Get("/");
    ASSERT_TRUE(page) << k.what;
    EXPECT_EQ(page->status, 200) << k.what;
    auto opened = c.Get(server.mint_open_address(OpenedIn::Browser).substr(server.address().size()));
    std::smatch m;
    const std::string location = opened->get_header_value("Location");
    ASSERT_TRUE(std::regex_search(location, m, std::regex("#s=([0-9a-f]{64})")));
    const std::string secret = m[1];
    const std::string target = "/invoke/echo";
    const std::string args = R"({"a":3})";
    auto echoed = c.Post(target,
                         {{"Origin", server.address()},
                          {std::string(kAuthHeader),
                           sign_request(secret, {"POST", target, server.port(), args}, now_ms(), random_hex(16))}},
                         args, "application/json");
    ASSERT_TRUE(echoed) << k.what;
    EXPECT_EQ(echoed->status, 200) << k.what << ": " << echoed->body;
    commands.held.release();
    for (auto& connection : waiting) EXPECT_TRUE(connection->read_answer().starts_with("HTTP/1.1 200")) << k.what;
    server.stop();
  }
}

// Waits (within a hang's bound) until the picture queue holds `count` long
// ones waiting: each has left the session's and the socket's bounds.
bool pictures_waiting(const BridgeServer& server, size_t count) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.picture_commands_held().long_waiting != count) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A tab's picture commands waiting in the picture queue leave the room of
// its other commands: the session's and the socket's bounds let go of each
// once the queue takes it, and the queue's own bound answers busy (429),
// which the page shows rather than sending it again as a restart's.
TEST_F(PageSocketBridge, APagesWaitingPicturesLeaveRoomForItsOtherCommands) {
  const size_t most_waiting = PictureQueue::Bounds{}.most_waiting;
  for (const bool over_socket : {false, true}) {
    const char* way = over_socket ? "over its socket" : "over plain HTTP";
    Commands commands;
    BridgeServer server(commands.table, home_.state(), options());
    ASSERT_TRUE(server.start().ok());
    PageSession page(server);
    ASSERT_TRUE(page.open()) << way;
    PageSessionSocket socket(page);
    if (over_socket) ASSERT_EQ(socket.open(), 101) << way;
    std::vector<std::unique_ptr<RawConnection>> connections;
    uint64_t next_id = 1;
    const auto send = [&](const std::string& command, const std::string& args) {
      if (over_socket) {
        socket.send(next_id++, command, args);
      } else {
        connections.push_back(page.send(command, args));
      }
    };
    // Answers come one at a time while the pictures are held.
    const auto answer = [&](const std::string& command, const std::string& args) -> PageReply {
      if (!over_socket) return page.invoke(command, args);
      socket.send(next_id++, command, args);
      const auto next = socket.next();
      return next ? next->second : PageReply{};
    };

    // One runs (the long ones leave a picture worker to a picture's size);
    // the rest wait, sent in turns the session's own bound would take whole.
    send("picture", "{}");
    commands.wait_pictures_running(1);
    for (size_t sent = 0; sent < most_waiting;) {
      for (size_t i = 0; i < 16; ++i, ++sent) send("picture", "{}");
      ASSERT_TRUE(pictures_waiting(server, sent)) << way << ": " << server.picture_commands_held().long_waiting;
    }
    EXPECT_EQ(server.commands_under_way().size(), most_waiting + 1) << way << ": a relaunch waits for each";

    const PageReply echoed = answer("echo", R"({"a":3})");
    EXPECT_EQ(echoed.status, 200) << way << ": " << echoed.body;
    EXPECT_EQ(echoed.body, "3") << way;
    const PageReply full = answer("picture", "{}");
    EXPECT_EQ(full.status, 429) << way << ": " << full.body;
    EXPECT_EQ(full.body, nlohmann::json(kPictureQueueFullText).dump()) << way;

    commands.let_pictures_go();
    size_t pictured = 0;
    for (size_t i = 0; i < most_waiting + 1; ++i) {
      PageReply reply;
      if (over_socket) {
        const auto next = socket.next();
        if (next) reply = next->second;
      } else {
        reply = PageSession::reply(*connections[i]);
      }
      EXPECT_EQ(reply.status, 200) << way << ": " << reply.body;
      if (reply.body == "\"pictured\"") ++pictured;
    }
    EXPECT_EQ(pictured, most_waiting + 1) << way;
    server.stop();
  }
}

// ---- Stops the page asks for ----

TEST(PageSocketMessages, AStopNamesOneRequestAndNothingElse) {
  EXPECT_EQ(read_socket_stop(socket_stop_message(42)), 42u);
  EXPECT_EQ(read_socket_stop(socket_stop_message(999999999999999)), 999999999999999u);
  for (const std::string message : {"", "\nSTOP\n", "x\nSTOP\n", "01\nSTOP\n", "1234567890123456\nSTOP\n",
                                    "1\nSTOP", "1\nstop\n", "1\nSTOP\n\n", "1\n2\nSTOP\n", "1\nGET\n/\n\n\nSTOP\n"}) {
    EXPECT_FALSE(read_socket_stop(message)) << message;
  }
  // A request whose body ends so is a request still.
  const std::string request = socket_request_message({3, "POST", "/invoke/echo", "", "", "1\nSTOP\n"});
  EXPECT_FALSE(read_socket_stop(request));
  EXPECT_TRUE(read_socket_request(request));
}

// Another tab of the same session (a duplicated tab keeps the secret), and a
// tab of another session, each send a request of the same id: a stop
// reaches only the request of its own socket, and none of the others'.
TEST_F(PageSocketBridge, AStopEndsThatRequestOfThatSocketAlone) {
  const std::string other = open_a_session();
  ASSERT_FALSE(other.empty());
  TestSocket mine;
  TestSocket my_other_tab;
  TestSocket their_tab;
  ASSERT_EQ(open(mine), 101);
  ASSERT_EQ(open(my_other_tab), 101);
  ASSERT_EQ(open(their_tab, proof("GET", "/socket", "", other)), 101);
  mine.send(request(1, "POST", "/invoke/until_gone", "{}"));
  mine.send(request(2, "POST", "/invoke/until_gone", "{}"));
  my_other_tab.send(request(1, "POST", "/invoke/until_gone", "{}"));
  their_tab.send(request(1, "POST", "/invoke/until_gone", "{}", other));
  commands_.wait_started(4);

  // Unknown ids are passed over; the socket goes on.
  mine.send(socket_stop_message(77));
  mine.send(socket_stop_message(1));
  const auto stopped = mine.next();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->first.id, 1u);
  EXPECT_EQ(stopped->second, "\"stopped\"");
  EXPECT_TRUE(commands_.wait_stopped(1));
  // An answered request stopped again changes nothing either.
  mine.send(socket_stop_message(1));
  mine.send(request(3, "POST", "/invoke/echo", R"({"a":5})"));
  const auto echoed = mine.next();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->first.id, 3u);
  EXPECT_EQ(echoed->second, "5");

  commands_.let_end();
  for (auto [socket, what] : {std::pair{&mine, "the same tab's other command"},
                              std::pair{&my_other_tab, "the same session's other tab"},
                              std::pair{&their_tab, "another session's tab"}}) {
    const auto answer = socket->next();
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->first.status, 200) << what;
    EXPECT_EQ(answer->second, "\"ran\"") << what;
  }
}

// A picture command is stopped where it is: running, it ends at once; still
// waiting for its turn, it is not run.
TEST_F(PageSocketBridge, AStoppedPictureCommandEndsRunningOrWaiting) {
  TestSocket socket;
  TestSocket other_tab;
  ASSERT_EQ(open(socket), 101);
  ASSERT_EQ(open(other_tab), 101);
  // Long picture commands run one at a time beside the two workers.
  socket.send(request(1, "POST", "/invoke/picture_until_gone", "{}"));
  commands_.wait_started(1);
  // They wait in the order they came.
  socket.send(request(2, "POST", "/invoke/picture_until_gone", "{}"));
  ASSERT_TRUE(pictures_waiting(server_, 1)) << server_.picture_commands_held().long_waiting;
  other_tab.send(request(2, "POST", "/invoke/picture_until_gone", "{}"));
  ASSERT_TRUE(pictures_waiting(server_, 2)) << server_.picture_commands_held().long_waiting;

  socket.send(socket_stop_message(2));
  socket.send(socket_stop_message(1));
  std::map<uint64_t, std::pair<int, std::string>> answers;
  for (int i = 0; i < 2; ++i) {
    const auto answer = socket.next();
    ASSERT_TRUE(answer);
    answers[answer->first.id] = {answer->first.status, answer->second};
  }
  EXPECT_EQ(answers[1], std::make_pair(200, std::string("\"stopped\"")));
  EXPECT_EQ(answers[2].first, 503) << answers[2].second;
  EXPECT_EQ(answers[2].second, "\"not run: the caller has gone\"");

  // The other tab's turn came; it runs until let go.
  commands_.wait_started(2);
  commands_.let_end();
  const auto ran = other_tab.next();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->first.id, 2u);
  EXPECT_EQ(ran->second, "\"ran\"");
}

// ---- Callers that leave ----

TEST_F(PageSocketBridge, ACallerThatLeftIsNoticedWhateverItSentAfter) {
  const std::string body = "{}";
  const std::string command = "POST /invoke/until_gone HTTP/1.1\r\nHost: " + host_field() +
                              "\r\nX-Kivo-Secret: " + server_.secret() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body;
  struct Case {
    const char* what;
    std::string after;
  };
  int stopped = 0;
  for (const Case& k : {Case{"nothing", ""}, Case{"one byte more", "x"},
                        Case{"a whole next request", "GET / HTTP/1.1\r\nHost: " + host_field() + "\r\n\r\n"},
                        Case{"more than a next request may hold", std::string(300u << 10, 'y')}}) {
    {
      RawConnection caller(server_.port());
      ASSERT_TRUE(caller.send_all(command));
      commands_.wait_started(stopped + 1);
      caller.send_all(k.after);
    }
    EXPECT_TRUE(commands_.wait_stopped(++stopped)) << k.what;
  }
}

TEST_F(PageSocketBridge, ACallerThatOnlyStoppedSendingIsAnswered) {
  RawConnection caller(server_.port());
  ASSERT_TRUE(caller.send_all("POST /invoke/until_gone HTTP/1.1\r\nHost: " + host_field() + "\r\nX-Kivo-Secret: " +
                              server_.secret() + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  commands_.wait_started(1);
  caller.shut_sending();
  // The bridge asks whether it still reads with an interim answer.
  EXPECT_EQ(caller.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
  commands_.let_end();
  const std::string answer = caller.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"ran\""), std::string::npos) << answer;
}

// ---- Proofs weighed when they came ----

TEST(ProofAge, AProofIsWeighedWhenItsRequestCame) {
  InterfaceAccess access;
  access.begin_launch("127.0.0.1", 4000, false, 1000);
  const std::string token = access.mint_token(OpenedIn::Browser);
  const auto opened = access.open(token, 4000);
  ASSERT_TRUE(opened.fresh);
  const std::string& secret = opened.fresh->secret;
  const int64_t sent = 10'000'000;
  const RequestFacts facts{"POST", "/invoke/echo", 4000, "{}"};
  const auto proof = [&](int64_t time) { return *parse_auth_proof(sign_request(secret, facts, time, random_hex(16))); };
  // Came in time, answered three minutes later: taken.
  const auto waited = proof(sent);
  EXPECT_TRUE(access.caller(waited, facts, sent + 180'000, sent + 500));
  // Came three minutes late: refused, however it is answered.
  EXPECT_FALSE(access.caller(proof(sent), facts, sent + 180'000, sent + 180'000));
  // Once a nonce is forgotten, a request that came in time and waited since
  // cannot be a replay of it: proofs up to its time are refused.
  const auto first = proof(sent + 1000);
  ASSERT_TRUE(access.caller(first, facts, sent + 1000));
  ASSERT_TRUE(access.caller(proof(sent + 200'000), facts, sent + 200'000));  // forgets the first's nonce
  EXPECT_FALSE(access.caller(first, facts, sent + 200'000, sent + 2000)) << "a replay";
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
