// The bridge against another program on the same machine: endless bodies and
// heads, connections that never finish a request, large bodies sent with a
// session's proof id but no valid proof, ranges that multiply a file, and the
// same rules without a socket (answer_raw).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/bridge/bridge_client.h"
#include "app/bridge/bridge_secret.h"
#include "app/bridge/tests/bridge_test_support.h"
#include "app/bridge/tests/raw_connection.h"
#include "platform/testing/resident_memory.h"

namespace kivo_lib::bridge::testing {
namespace {

constexpr uint64_t kHugeBody = 400ull << 20;
// What socket buffers and the bridge's bounded drain can take in before it
// closes: far below what the flood offers.
constexpr uint64_t kSlack = 16ull << 20;
constexpr uint64_t kCommandBodyLimit = 64ull << 20;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using kivo::testing::kResidentSizeTells;
using kivo::testing::resident_bytes;
using kivo::testing::resident_bytes_at_start;

// A JSON argument object of exactly `size` bytes, made in place (no freed
// copies left to the allocator).
std::string padded_arguments(size_t size) {
  std::string body;
  body.reserve(size);
  body = "{\"pad\":\"";
  body.append(size - body.size() - 2, 'p');
  body += "\"}";
  return body;
}

class HostileInput : public ServedBridge {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"; }
  std::string secret_field() const { return std::string(kSecretHeader) + ": " + server_.secret() + "\r\n"; }

  // The secret a page holds once it has opened a window address.
  std::string open_session() {
    const std::string address = server_.mint_open_address(OpenedIn::Window);
    auto reply = client()->Get(address.substr(server_.address().size()));
    const std::string location = reply ? reply->get_header_value("Location") : "";
    return location.starts_with("/#s=") ? location.substr(4, 64) : "";
  }

  // A page's proof for POST /invoke/<command> with `body`.
  std::string proof(const std::string& key, const std::string& command, std::string_view body,
                    int64_t time_ms = now_ms(), const std::string& nonce = random_hex(16)) const {
    const std::string target = "/invoke/" + command;
    return sign_request(key, RequestFacts{"POST", target, server_.port(), body}, time_ms, nonce);
  }

  // The head of POST /invoke/<command> as the page sends it, with `auth`
  // (a whole field line) and a body of `length` bytes.
  std::string command_head(const std::string& command, const std::string& auth, uint64_t length,
                           std::string_view type = "application/json", std::string_view more = "") const {
    return "POST /invoke/" + command + " HTTP/1.1\r\n" + host() + "Origin: " + origin() + "\r\n" + auth +
           "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(more) + "\r\n";
  }
  std::string auth_field(const std::string& proof) const { return std::string(kAuthHeader) + ": " + proof + "\r\n"; }

  // A chunked body of 1 MiB chunks, forever.
  RawConnection::Flood flood_chunked(const std::string& head) {
    RawConnection c(server_.port());
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    bool first = true;
    return c.flood(
        [&]() -> std::string_view {
          if (std::exchange(first, false)) return head;
          return chunk;
        },
        kHugeBody);
  }
};

TEST_F(HostileInput, AnEndlessChunkedBodyIsRefusedUnreadWithoutCredentialsAndCutOffWithThem) {
  struct Case {
    const char* what;
    bool with_secret;
    const char* status;
    uint64_t taken_at_most;
  };
  for (const Case& c : {Case{"no credentials", false, "HTTP/1.1 403 Forbidden", kSlack},
                        Case{"over the body limit", true, "HTTP/1.1 413 Payload Too Large", kCommandBodyLimit + kSlack}}) {
    const std::string head = "POST /invoke/no_args HTTP/1.1\r\n" + host() + (c.with_secret ? secret_field() : "") +
                             "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto flood = flood_chunked(head);
    EXPECT_TRUE(flood.peer_closed) << c.what;
    EXPECT_LT(flood.sent, c.taken_at_most) << c.what << ": the bridge kept reading";
    EXPECT_EQ(status_line(flood.answer), c.status) << c.what;
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(HostileInput, CredentialsAreCheckedBeforeABodyIsAskedFor) {
  // A client that waits for "100 Continue" sends no body to a refused request.
  for (const bool with_secret : {false, true}) {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.send_all("POST /invoke/no_args HTTP/1.1\r\n" + host() + (with_secret ? secret_field() : "") +
                           "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    const std::string first = c.read_head();
    if (!with_secret) {
      EXPECT_EQ(status_line(first), "HTTP/1.1 403 Forbidden");
      continue;
    }
    EXPECT_EQ(status_line(first), "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.send_all("{}"));
    EXPECT_EQ(status_line(c.read_head()), "HTTP/1.1 200 OK");
    EXPECT_EQ(runs_, 1);
  }
}

TEST_F(HostileInput, ACommandBodyWithADeclaredLengthIsReadUpToTheCommandLimit) {
  // A large workflow, as a generation command carries it: past the transport's
  // default body size, far below the command limit.
  const std::string workflow(200 << 10, 'w');
  const std::string body = "{\"id\":\"" + workflow + "\"}";
  auto head = [&](bool with_secret, uint64_t length) {
    return "POST /invoke/text_arg HTTP/1.1\r\n" + host() + (with_secret ? secret_field() : "") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.send_all(head(true, body.size()) + body));
    const std::string answer = c.read_head();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(runs_, 1);
  }
  auto reply = client()->Post("/invoke/text_arg", {{std::string(kSecretHeader), server_.secret()}}, body,
                              "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"" + workflow + "\"");
  EXPECT_EQ(runs_, 2);

  // Without credentials the refusal comes on the head alone; over the limit
  // it is 413 without a byte of the body sent.
  struct Case {
    const char* what;
    bool with_secret;
    uint64_t length;
    const char* status;
  };
  for (const Case& c : {Case{"no credentials", false, body.size(), "HTTP/1.1 403 Forbidden"},
                        Case{"no credentials, over the limit", false, kCommandBodyLimit + 1, "HTTP/1.1 403 Forbidden"},
                        Case{"over the command limit", true, kCommandBodyLimit + 1, "HTTP/1.1 413 Payload Too Large"}}) {
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send_all(head(c.with_secret, c.length))) << c.what;
    EXPECT_EQ(status_line(conn.read_head()), c.status) << c.what;
  }
  EXPECT_EQ(runs_, 2);
}

// Past the small size a body is read only for a proof that may still hold
// (a session of this port, in time, its nonce unspent): the rest are refused
// on their heads, before a byte is asked for.
TEST_F(HostileInput, ALargeBodyIsReadOnlyForAProofThatMayStillHold) {
  const std::string secret = open_session();
  ASSERT_FALSE(secret.empty());
  const std::string body = padded_arguments(1 << 20);
  const std::string spent_nonce = random_hex(16);
  {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.send_all(command_head("no_args", auth_field(proof(secret, "no_args", "{}", now_ms(), spent_nonce)), 2) +
                           "{}"));
    ASSERT_EQ(status_line(c.read_head()), "HTTP/1.1 200 OK");
  }
  struct Case {
    const char* what;
    std::string auth;  // the field line
    bool body_read;    // "100 Continue" comes, then the answer
    const char* status;
  };
  const std::vector<Case> cases = {
      {"the session's proof id, the MAC of another body", auth_field(proof(secret, "no_args", "{}")), true,
       "HTTP/1.1 403 Forbidden"},
      {"a proof of this very body", auth_field(proof(secret, "no_args", body)), true, "HTTP/1.1 200 OK"},
      {"the launch secret", secret_field(), true, "HTTP/1.1 200 OK"},
      {"a nonce already spent", auth_field(proof(secret, "no_args", body, now_ms(), spent_nonce)), false,
       "HTTP/1.1 403 Forbidden"},
      {"no session of that id", auth_field(proof(std::string(64, 'a'), "no_args", body)), false,
       "HTTP/1.1 403 Forbidden"},
      {"signed three minutes ago", auth_field(proof(secret, "no_args", body, now_ms() - 180'000)), false,
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send_all(command_head("no_args", c.auth, body.size(), "application/json",
                                           "Expect: 100-continue\r\n")))
        << c.what;
    const std::string first = status_line(conn.read_head());
    if (!c.body_read) {
      EXPECT_EQ(first, c.status) << c.what << ": refused on its head";
      continue;
    }
    EXPECT_EQ(first, "HTTP/1.1 100 Continue") << c.what;
    ASSERT_TRUE(conn.send_all(body)) << c.what;
    EXPECT_EQ(status_line(conn.read_head()), c.status) << c.what;
  }
  EXPECT_EQ(runs_, 3);
}

// Twenty large bodies at once with the session's real proof id and a wrong
// MAC (which only the whole body can show): they are read a few at a time and
// their memory goes back to the system once refused.
TEST_F(HostileInput, LargeBodiesThatFailTheirProofAreReadAFewAtATimeAndLetGo) {
  const std::string secret = open_session();
  ASSERT_FALSE(secret.empty());
  const std::string body = padded_arguments(16 << 20);
  constexpr int kRequests = 20;
  std::vector<std::string> heads;
  for (int i = 0; i < kRequests; ++i) {
    heads.push_back(command_head("no_args", auth_field(proof(secret, "no_args", "{}")), body.size()));
  }
  const uint64_t before = resident_bytes_at_start();
  std::vector<std::string> statuses(kRequests);
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i) {
    senders.emplace_back([&, i] {
      RawConnection c(server_.port());
      if (c.send_all(heads[i]) && c.send_all(body)) statuses[i] = status_line(c.read_head());
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(statuses[i], "HTTP/1.1 403 Forbidden") << i;
  EXPECT_EQ(runs_, 0);

  const HttpTransport::BodyUse use = server_.large_bodies();
  const size_t places = HttpLimits{}.large_bodies;
  EXPECT_LE(use.most_bodies, places);
  EXPECT_LE(use.most_bytes, places * body.size());
  EXPECT_EQ(use.bodies, 0u);
  EXPECT_EQ(use.bytes, 0u);
  // Every refusal came after its body's memory went back: less than one
  // body remains above where the process began.
  const uint64_t after = resident_bytes();
  if (kResidentSizeTells) {
    EXPECT_LT(after, before + body.size())
        << "resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
  }
}

// Large commands still work: one up to the command limit, as JSON or as
// bytes, gives its memory back when done; several large workflows at once
// wait their turn instead of being refused.
TEST_F(HostileInput, LargeCommandsWorkAndGiveTheirMemoryBack) {
  const std::string secret = open_session();
  ASSERT_FALSE(secret.empty());
  const std::string body = padded_arguments(kCommandBodyLimit - 1024);
  for (const char* type : {"application/json", "application/octet-stream"}) {
    const std::string head = command_head("no_args", auth_field(proof(secret, "no_args", body)), body.size(), type);
    const uint64_t before = resident_bytes_at_start();
    {
      RawConnection c(server_.port());
      ASSERT_TRUE(c.send_all(head) && c.send_all(body)) << type;
      EXPECT_EQ(status_line(c.read_head()), "HTTP/1.1 200 OK") << type;
    }
    const uint64_t after = resident_bytes();
    if (kResidentSizeTells) {
      EXPECT_LT(after, before + body.size() / 4)
          << type << ": resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
    }
  }
  EXPECT_EQ(runs_, 2);

  // Six workflows of 5 MB at once, each answered with its own text.
  constexpr int kWorkflows = 6;
  std::vector<std::string> workflows, answers(kWorkflows);
  std::vector<int> statuses(kWorkflows, 0);
  for (int i = 0; i < kWorkflows; ++i) workflows.push_back(std::string(5'000'000, static_cast<char>('a' + i)));
  std::vector<std::thread> senders;
  for (int i = 0; i < kWorkflows; ++i) {
    senders.emplace_back([&, i] {
      const std::string arguments = "{\"id\":\"" + workflows[i] + "\"}";
      httplib::Headers headers{{std::string(kAuthHeader), proof(secret, "text_arg", arguments)},
                               {"Origin", origin()}};
      // The bridge reads none of a waiting body until its turn, for up to
      // its body deadline: the client waits as long; the library's 5 s gives
      // up first on a busy machine.
      auto page = client();
      page->set_write_timeout(kTestBodyTimeout);
      page->set_read_timeout(kTestBodyTimeout);
      auto reply = page->Post("/invoke/text_arg", headers, arguments, "application/json");
      if (!reply) return;
      statuses[i] = reply->status;
      answers[i] = std::move(reply->body);
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kWorkflows; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_TRUE(answers[i] == "\"" + workflows[i] + "\"") << i;
  }
  EXPECT_LE(server_.large_bodies().most_bodies, HttpLimits{}.large_bodies);
  EXPECT_EQ(server_.large_bodies().bodies, 0u);
}

TEST_F(HostileInput, EndlessOrTooManyHeaderLinesAre431) {
  // Three million lines, sent until the bridge stops taking them.
  {
    RawConnection c(server_.port());
    const std::string head = "GET / HTTP/1.1\r\n" + host();
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += "X-Filler: a\r\n";
    bool first = true;
    const auto flood = c.flood(
        [&]() -> std::string_view {
          if (std::exchange(first, false)) return head;
          return lines;
        },
        3'000'000ull * 13);
    EXPECT_TRUE(flood.peer_closed);
    EXPECT_LT(flood.sent, kSlack);
    EXPECT_EQ(status_line(flood.answer), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  // A head small in bytes but with too many fields.
  {
    RawConnection c(server_.port());
    std::string request = "GET / HTTP/1.1\r\n" + host();
    for (int i = 0; i < 200; ++i) request += "a:\r\n";
    ASSERT_TRUE(c.send_all(request + "\r\n"));
    EXPECT_EQ(status_line(c.read_to_end()), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  // A browser's head passes.
  auto reply = client()->Get("/", {{"Accept-Encoding", "br"}, {"Cookie", std::string(4000, 'c') + "=1"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HostileInput, HalfSentRequestsDoNotHoldOffThePage) {
  const std::string port = std::to_string(server_.port());
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<RawConnection>(server_.port());
    switch (i % 3) {
      case 0: break;  // connected, nothing sent
      case 1: ASSERT_TRUE(c->send_all("GET / HTTP/1.1\r\n" + host() + "X-Slow: ")); break;
      case 2:
        ASSERT_TRUE(c->send_all("POST /invoke/no_args HTTP/1.1\r\n" + host() + secret_field() +
                                "Content-Length: 100\r\n\r\n{\"a\":"));
        break;
    }
    stalled.push_back(std::move(c));
  }
  // The page and a command are answered while every stalled connection
  // is still open, waiting for the rest of its request.
  auto page = client()->Get("/", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  BridgeClient command(server_.port(), server_.secret());
  EXPECT_EQ(command.invoke("no_args").body, "null");
  for (const auto& c : stalled) EXPECT_FALSE(c->peer_spoke()) << "a stalled connection was closed or answered";
}

TEST_F(HostileInput, ManyRangesOfAPublicScriptGiveAtMostTheFileOnce) {
  const std::string js = fixture_file("/assets/index-Fx7aB2cD.js");
  ASSERT_GT(js.size(), 40u);
  std::string ranges = "bytes=0-";
  while (ranges.size() < 7700) ranges += ",0-";
  auto reply = client()->Get("/assets/index-Fx7aB2cD.js", {{"Accept-Encoding", "identity"}, {"Range", ranges}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, js);
}

// Parts of a multipart/byteranges body: (Content-Range, bytes).
std::vector<std::pair<std::string, std::string>> byte_range_parts(const std::string& type, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
  size_t at = body.find(boundary);
  while (at != std::string::npos && body.compare(at + boundary.size(), 2, "--") != 0) {
    const size_t head_end = body.find("\r\n\r\n", at);
    const size_t range_at = body.find("Content-Range: ", at);
    const std::string range = body.substr(range_at + 15, body.find("\r\n", range_at) - range_at - 15);
    const size_t next = body.find("\r\n" + boundary, head_end);
    parts.emplace_back(range, body.substr(head_end + 4, next - head_end - 4));
    at = next + 2;
  }
  return parts;
}

TEST_F(HostileInput, RangeRequestsOfThePageAndLocalFiles) {
  const std::string js = fixture_file("/assets/index-Fx7aB2cD.js");
  const std::string size = std::to_string(js.size());
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::vector<std::pair<std::string, std::string>> parts;  // 206: the parts; 200: empty (whole file)
  };
  const std::vector<Case> cases = {
      {"one range", "bytes=2-5", 206, {{"bytes 2-5/" + size, js.substr(2, 4)}}},
      {"suffix", "bytes=-3", 206, {{"bytes " + std::to_string(js.size() - 3) + "-" + std::to_string(js.size() - 1) +
                                        "/" + size,
                                    js.substr(js.size() - 3)}}},
      {"two apart, out of order", "bytes=10-12, 0-1", 206,
       {{"bytes 0-1/" + size, js.substr(0, 2)}, {"bytes 10-12/" + size, js.substr(10, 3)}}},
      {"overlapping", "bytes=0-10,5-20", 200, {}},
      {"touching twice", "bytes=0-4,4-9", 200, {}},
      {"more than eight", "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16", 200, {}},
      {"unsatisfiable ones left out", "bytes=0-1,99999-", 206, {{"bytes 0-1/" + size, js.substr(0, 2)}}},
      {"malformed", "bytes=abc", 200, {}},
      {"other unit", "items=0-1", 200, {}},
      {"backwards", "bytes=5-2", 200, {}},
      {"huge number", "bytes=0-99999999999999999999999", 200, {}},
      {"none satisfiable", "bytes=99999-,-0", 416, {}},
  };
  for (const auto& c : cases) {
    auto reply = client()->Get("/assets/index-Fx7aB2cD.js", {{"Accept-Encoding", "identity"}, {"Range", c.range}});
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.status == 416) {
      EXPECT_EQ(reply->get_header_value("Content-Range"), "bytes */" + size) << c.what;
    } else if (c.status == 200) {
      EXPECT_EQ(reply->body, js) << c.what;
    } else if (c.parts.size() == 1) {
      EXPECT_EQ(reply->get_header_value("Content-Range"), c.parts[0].first) << c.what;
      EXPECT_EQ(reply->body, c.parts[0].second) << c.what;
    } else {
      const std::string type = reply->get_header_value("Content-Type");
      EXPECT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << c.what;
      EXPECT_EQ(byte_range_parts(type, reply->body), c.parts) << c.what;
      EXPECT_LT(reply->body.size(), js.size() + 400) << c.what;
    }
  }

  // A file of the app folder is cut the same way, read from disk.
  const std::string path = home_.path() + "/KIVO/renders/clip.mp4";
  std::filesystem::create_directories(home_.path() + "/KIVO/renders");
  std::string video(300000, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 13 % 251);
  std::ofstream(path, std::ios::binary) << video;
  auto reply = client()->Get("/asset?path=" + httplib::detail::encode_query_param(path),
                             {{std::string(kSecretHeader), server_.secret()}, {"Range", "bytes=100-199,-70000"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  const std::string total = std::to_string(video.size());
  EXPECT_EQ(byte_range_parts(reply->get_header_value("Content-Type"), reply->body),
            (std::vector<std::pair<std::string, std::string>>{
                {"bytes 100-199/" + total, video.substr(100, 100)},
                {"bytes 230000-299999/" + total, video.substr(230000)}}));
}

// The same rules with no socket: the bridge before start() answers as on port 0.
TEST(RawRequests, AnsweredWithoutASocketUnderTheSameRules) {
  commands::testing::TempHome home;
  std::atomic<int> runs = 0;
  commands::CommandTable table = commands::testing::probe_table(&runs);
  BridgeOptions options;
  options.assets = &fixture_assets();
  options.policy_hosts = test_policy_hosts();
  BridgeServer server(table, home.state(), options);
  ASSERT_EQ(server.port(), 0);
  const std::string host = "Host: 127.0.0.1:0\r\n";
  const std::string secret = std::string(kSecretHeader) + ": " + server.secret() + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 3000; ++i) many_fields += "X-Filler: a\r\n";
  const std::string large_body = "{\"id\":\"" + std::string(200 << 10, 'w') + "\"}";
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> statuses;  // the answers' status lines in order
  };
  const std::vector<Case> cases = {
      {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", {"HTTP/1.1 200 OK"}},
      {"no host", "GET / HTTP/1.1\r\n\r\n", {"HTTP/1.1 403 Forbidden"}},
      {"a command", "POST /invoke/no_args HTTP/1.1\r\n" + host + secret + "Content-Length: 2\r\n\r\n{}",
       {"HTTP/1.1 200 OK"}},
      {"a command without the secret", "POST /invoke/no_args HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       {"HTTP/1.1 403 Forbidden"}},
      {"pipelined", "GET /session HTTP/1.1\r\n" + host + secret + "\r\nHEAD / HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"closing after the first", "GET /session HTTP/1.1\r\n" + host + secret + "Connection: close\r\n\r\nGET / HTTP/1.1\r\n" +
                                      host + "\r\n",
       {"HTTP/1.1 200 OK"}},
      {"cut short", "GET / HTTP/1.1\r\nHo", {}},
      {"body cut short", "POST /invoke/no_args HTTP/1.1\r\n" + host + secret + "Content-Length: 9\r\n\r\n{}", {}},
      {"too many fields", "GET / HTTP/1.1\r\n" + host + many_fields + "\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"chunked over the limit",
       "POST /invoke/no_args HTTP/1.1\r\n" + host + secret + "Transfer-Encoding: chunked\r\n\r\n8000000\r\n",
       {"HTTP/1.1 413 Payload Too Large"}},
      {"a command's body past the default size", "POST /invoke/text_arg HTTP/1.1\r\n" + host + secret +
       "Content-Length: " + std::to_string(large_body.size()) + "\r\n\r\n" + large_body, {"HTTP/1.1 200 OK"}},
      {"the same without the secret", "POST /invoke/text_arg HTTP/1.1\r\n" + host +
       "Content-Length: " + std::to_string(large_body.size()) + "\r\n\r\n", {"HTTP/1.1 403 Forbidden"}},
      {"declared over the limit",
       "POST /invoke/no_args HTTP/1.1\r\n" + host + secret + "Content-Length: 99999999999\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large"}},
      {"a body on a page request over its limit",
       "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", {"HTTP/1.1 413 Payload Too Large"}},
      {"garbage", std::string("\x00\xff\r\n\r\n", 6), {"HTTP/1.1 400 Bad Request"}},
      {"two lengths", "POST /invoke/no_args HTTP/1.1\r\n" + host + secret + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       {"HTTP/1.1 400 Bad Request"}},
      {"unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", {"HTTP/1.1 404 Not Found"}},
  };
  for (const auto& c : cases) {
    const std::string answer = server.answer_raw(c.request);
    std::vector<std::string> statuses;
    for (size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
      statuses.push_back(answer.substr(at, answer.find("\r\n", at) - at));
    }
    EXPECT_EQ(statuses, c.statuses) << c.what << ":\n" << answer.substr(0, 400);
  }
  EXPECT_EQ(runs, 2);
  // HEAD gives the length and no body.
  const std::string head = server.answer_raw("HEAD / HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\n\r\n");
  const std::string length = std::to_string(fixture_assets().find("/index.html")->compressed_size);
  EXPECT_NE(head.find("Content-Length: " + length + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
