// Opening the interface: single-use addresses that hand the page a session
// secret and a browser key in the redirect's fragment, a fresh printed
// address after each use, the proof every request carries instead of the
// secret (bound to its request, its port and its time, never replayed), a
// used address that reopens only for the browser holding its key, signed
// file addresses, sessions that outlive a relaunch (the socket handed over),
// a fresh port and no session after any other stop, and a listener that
// takes the port while the program is away. A relaunch waits for the
// commands under way and keeps the file key.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "app/commands/tests/held_command.h"
#include "app/bridge/asset_key_handover.h"
#include "app/bridge/asset_links.h"
#include "app/bridge/bridge_secret.h"
#include "app/bridge/interface_access.h"
#include "app/bridge/listener_handover.h"
#include "app/bridge/push_handover.h"
#include "app/bridge/tests/bridge_test_support.h"
#include "app/bridge/tests/raw_connection.h"

namespace kivo_lib::bridge::testing {
namespace {

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string percent_encoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a browser holds after opening a fresh address: the tab's secret, the
// browser's key and the address's id.
struct Held {
  std::string secret;
  std::string key;
  std::string id;
};

// A request as the page sends it; `signed_*` differ from what is sent when a
// case alters the request after signing.
struct PageRequest {
  std::string method = "GET";
  std::string target = "/session";
  std::string body;
};

// Opening addresses of one server and calling it, as the page does it.
class Opener {
 public:
  explicit Opener(const BridgeServer& server) : server_(server) {}

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>(server_.host(), server_.port());
    c->set_url_encode(false);
    return c;
  }
  // The path and query of an open address.
  std::string target_of(const std::string& address) const { return address.substr(server_.address().size()); }

  // Opens a fresh address: what the fragment hands over, or nothing.
  std::optional<Held> open(const std::string& address) const {
    auto reply = client()->Get(target_of(address));
    if (!reply || reply->status != 303) return std::nullopt;
    std::smatch m;
    const std::string location = reply->get_header_value("Location");
    static const std::regex form("/#s=([0-9a-f]{64})&b=([0-9a-f]{64})&t=([0-9a-f]{32})");
    if (!std::regex_match(location, m, form)) return std::nullopt;
    return Held{m[1], m[2], m[3]};
  }

  // The proof header for `request` signed with `key` now (or at `time_ms`).
  std::string proof(const std::string& key, const PageRequest& request, int64_t time_ms = 0,
                    int port = 0) const {
    const RequestFacts facts{request.method, request.target, port ? port : server_.port(), request.body};
    return sign_request(key, facts, time_ms ? time_ms : now_ms(), random_hex(16));
  }

  httplib::Headers page_headers(const std::string& key, const PageRequest& request, bool with_origin = true) const {
    httplib::Headers h;
    if (!key.empty()) h.emplace(std::string(kAuthHeader), proof(key, request));
    if (with_origin) h.emplace("Origin", server_.address());
    return h;
  }

  int send(const PageRequest& request, const httplib::Headers& headers) const {
    auto c = client();
    httplib::Result reply = request.method == "POST"
                                ? c->Post(request.target, headers, request.body, "application/json")
                                : c->Get(request.target, headers);
    return reply ? reply->status : 0;
  }

  int invoke_status(const std::string& secret) const {
    const PageRequest request{"POST", "/invoke/no_args", "{}"};
    return send(request, page_headers(secret, request));
  }

  // POST /reopen for the address `id`, proving `key`: the new secret, or the status.
  std::pair<int, std::string> reopen(const std::string& id, const std::string& key) const {
    const PageRequest request{"POST", "/reopen", R"({"token":")" + id + R"("})"};
    auto reply = client()->Post(request.target, page_headers(key, request), request.body, "application/json");
    if (!reply) return {0, ""};
    if (reply->status != 200) return {reply->status, ""};
    return {200, nlohmann::json::parse(reply->body)["secret"].get<std::string>()};
  }

 private:
  const BridgeServer& server_;
};

class Opening : public ServedBridge {
 protected:
  void SetUp() override {
    ServedBridge::SetUp();
    server_.announce_open_addresses([this](const std::string& line) {
      std::lock_guard lock(mu_);
      printed_.push_back(line);
    });
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }

  std::mutex mu_;
  std::vector<std::string> printed_;
  Opener opener_{server_};
};

TEST_F(Opening, APrintedAddressWorksOnceAndAFreshOneIsPrinted) {
  ASSERT_EQ(printed().size(), 1u);
  const std::string first = printed()[0];
  const std::regex form("http://127\\.0\\.0\\.1:" + std::to_string(server_.port()) + "/open\\?token=[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(first, form)) << first;

  auto reply = client()->Get(opener_.target_of(first));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  // Secret, browser key and address id travel in the fragment, which the browser never sends.
  const std::string location = reply->get_header_value("Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m, std::regex("/#s=([0-9a-f]{64})&b=([0-9a-f]{64})&t=([0-9a-f]{32})")))
      << location;
  const std::string secret = m[1], key = m[2], id = m[3];
  EXPECT_NE(secret, key);
  EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(reply->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(reply->body.empty());
  EXPECT_FALSE(reply->has_header("Set-Cookie")) << "any web app on 127.0.0.1 could overwrite a cookie";
  EXPECT_EQ(opener_.invoke_status(secret), 200);

  ASSERT_EQ(printed().size(), 2u);
  const std::string second = printed()[1];
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(second, first);

  // Used once: it only names itself (the page proves its browser key next), nothing new is printed.
  auto again = client()->Get(opener_.target_of(first));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(again->get_header_value("Location"), "/#r=" + id);
  EXPECT_EQ(printed().size(), 2u);
  EXPECT_EQ(client()->Get("/open")->status, 403);
  EXPECT_EQ(client()->Get("/open?token=")->status, 403);
  EXPECT_EQ(client()->Get("/open?token=" + std::string(64, '0'))->status, 403);

  // The fresh address works; neither a secret nor a key is ever printed.
  const auto held = opener_.open(second);
  ASSERT_TRUE(held);
  ASSERT_EQ(printed().size(), 3u);
  for (const std::string& line : printed()) {
    for (const std::string& clear : {server_.secret(), held->secret, held->key, secret, key}) {
      EXPECT_EQ(line.find(clear), std::string::npos);
    }
  }
}

TEST_F(Opening, WindowAddressesAreMintedInProcessAndNotPrinted) {
  const std::string window = server_.mint_open_address(OpenedIn::Window);
  const auto browser_held = opener_.open(printed()[0]);
  const auto window_held = opener_.open(window);
  ASSERT_TRUE(browser_held && window_held);
  EXPECT_NE(window_held->secret, browser_held->secret);
  EXPECT_FALSE(opener_.open(window));
  EXPECT_EQ(printed().size(), 2u);  // only the printed address's use printed a fresh one

  auto session = [&](const std::string& key) {
    auto reply = client()->Get("/session", opener_.page_headers(key, {}, false));
    EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
    return std::make_pair(reply->status, reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json());
  };
  const auto in_window = session(window_held->secret);
  const auto in_browser = session(browser_held->secret);
  ASSERT_EQ(in_window.first, 200);
  ASSERT_EQ(in_browser.first, 200);
  EXPECT_EQ(in_window.second["window"], true);
  EXPECT_EQ(in_browser.second["window"], false);
  EXPECT_EQ(in_browser.second["platform"], "linux");
  // One launch, one asset key and one launch name for every page.
  EXPECT_EQ(in_window.second["launch"], in_browser.second["launch"]);
  EXPECT_TRUE(std::regex_match(in_browser.second["asset_key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(in_window.second["asset_key"], in_browser.second["asset_key"]);
  // A browser key is no session secret.
  EXPECT_EQ(session(window_held->key).first, 403);
  EXPECT_EQ(session("").first, 403);
}

// Each proof stands for one request: its method, target, body and port,
// within two minutes of the bridge's clock, once. Neither a cookie (any
// web app on 127.0.0.1 may set one for this host) nor the secret itself in a
// header counts.
TEST_F(Opening, AProofHoldsForItsOwnRequestOnly) {
  const auto held = opener_.open(printed()[0]);
  const auto other = opener_.open(printed()[1]);
  ASSERT_TRUE(held && other);
  const std::string port = std::to_string(server_.port());
  std::filesystem::create_directories(home_.path() + "/KIVO/renders");
  const std::string image = home_.path() + "/KIVO/renders/shown.png";
  std::ofstream(image) << "not really a png";
  const std::string asset = "/asset?path=" + percent_encoded(image);
  const PageRequest post{"POST", "/invoke/no_args", "{}"};
  const std::string secret = held->secret;

  // Headers for a request signed as `signed_as` (the request sent is `post`
  // or the GET being checked), with `more` replacing or adding fields.
  auto with = [&](const std::string& key, const PageRequest& signed_as,
                  std::initializer_list<std::pair<std::string, std::string>> more, bool origin = true) {
    httplib::Headers headers = opener_.page_headers(key, signed_as, origin);
    for (const auto& m : more) {
      headers.erase(m.first);
      if (!m.second.empty()) headers.emplace(m.first, m.second);
    }
    return headers;
  };
  std::string wrong = secret;
  wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
  const std::string spent_token = printed()[0].substr(printed()[0].size() - 64);
  const std::string auth(kAuthHeader);
  struct Case {
    const char* what;
    // The headers for the request sent (its target given).
    std::function<httplib::Headers(const PageRequest&)> headers;
    int post;  // POST /invoke/no_args
    int get;   // GET /events, /session and /asset
  };
  const std::string garbage_cookie = "kivo_session_" + port + "=garbage; kivo_session_" + port + "=" + wrong;
  const std::vector<Case> cases = {
      {"a proof of the secret with our origin", [&](const PageRequest& r) { return with(secret, r, {}); }, 200, 200},
      {"the same from localhost",
       [&](const PageRequest& r) {
         return with(secret, r, {{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}});
       },
       200, 200},
      {"another app's cookie under our old name beside",
       [&](const PageRequest& r) { return with(secret, r, {{"Cookie", garbage_cookie}}); }, 200, 200},
      {"no origin", [&](const PageRequest& r) { return with(secret, r, {}, false); }, 403, 200},
      {"no proof", [&](const PageRequest& r) { return with("", r, {}); }, 403, 403},
      {"the secret itself in the old header",
       [&](const PageRequest& r) { return with("", r, {{"X-Kivo-Session", secret}}); }, 403, 403},
      {"the secret itself as the proof", [&](const PageRequest& r) { return with("", r, {{auth, secret}}); }, 403,
       403},
      {"a proof of a made-up secret", [&](const PageRequest& r) { return with(wrong, r, {}); }, 403, 403},
      {"a proof of the spent token", [&](const PageRequest& r) { return with(spent_token, r, {}); }, 403, 403},
      {"a proof of the browser key", [&](const PageRequest& r) { return with(held->key, r, {}); }, 403, 403},
      {"signed for another target",
       [&](const PageRequest& r) { return with(secret, {r.method, r.target + "&x=1", r.body}, {}); }, 403, 403},
      {"signed for another method",
       [&](const PageRequest& r) { return with(secret, {r.method == "GET" ? "POST" : "GET", r.target, r.body}, {}); },
       403, 403},
      {"signed for another body",
       [&](const PageRequest& r) { return with(secret, {r.method, r.target, r.body + " "}, {}); }, 403, 403},
      {"signed for another port",
       [&](const PageRequest& r) {
         return with("", r, {{auth, opener_.proof(secret, r, 0, server_.port() + 1)}});
       },
       403, 403},
      {"signed three minutes ago",
       [&](const PageRequest& r) { return with("", r, {{auth, opener_.proof(secret, r, now_ms() - 180'000)}}); },
       403, 403},
      {"signed three minutes ahead",
       [&](const PageRequest& r) { return with("", r, {{auth, opener_.proof(secret, r, now_ms() + 180'000)}}); },
       403, 403},
      {"the proof's id of another session",
       [&](const PageRequest& r) {
         std::string p = opener_.proof(secret, r);
         const std::string other_id = proof_id(sha256_hex(other->secret));
         return with("", r, {{auth, p.replace(3, 32, other_id)}});
       },
       403, 403},
      {"foreign origin", [&](const PageRequest& r) { return with(secret, r, {{"Origin", "http://127.0.0.1:1"}}); },
       403, 403},
      {"foreign host", [&](const PageRequest& r) { return with(secret, r, {{"Host", "kivo.example:" + port}}); },
       403, 403},
      {"a wrong launch secret beside",
       [&](const PageRequest& r) { return with(secret, r, {{"X-Kivo-Secret", "0"}}); }, 403, 403},
  };
  for (const auto& c : cases) {
    const int before = runs_;
    auto reply = client()->Post(post.target, c.headers(post), post.body, "application/json");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.post) << c.what << ": " << reply->body;
    EXPECT_EQ(runs_ - before, c.post == 200 ? 1 : 0) << c.what;
    for (const std::string& path : {std::string("/events?after=0&wait_ms=0"), std::string("/session"), asset}) {
      auto get = client()->Get(path, c.headers({"GET", path, ""}));
      ASSERT_TRUE(get) << c.what << " " << path;
      EXPECT_EQ(get->status, c.get) << c.what << " " << path;
      if (c.get != 200) {
        EXPECT_EQ(get->body.find("not really"), std::string::npos) << c.what;
      }
    }
  }
}

TEST_F(Opening, AProofIsTakenOnce) {
  const auto held = opener_.open(printed()[0]);
  ASSERT_TRUE(held);
  const PageRequest post{"POST", "/invoke/no_args", "{}"};
  const httplib::Headers headers = opener_.page_headers(held->secret, post);
  const int before = runs_;
  EXPECT_EQ(opener_.send(post, headers), 200);
  EXPECT_EQ(opener_.send(post, headers), 403) << "the same nonce again";
  EXPECT_EQ(runs_ - before, 1);
  // Replayed on a new connection, or as a GET of the same target: still spent.
  const PageRequest get{"GET", "/session", ""};
  const httplib::Headers get_headers = opener_.page_headers(held->secret, get);
  EXPECT_EQ(opener_.send(get, get_headers), 200);
  EXPECT_EQ(opener_.send(get, get_headers), 403);
  // A fresh proof works again.
  EXPECT_EQ(opener_.invoke_status(held->secret), 200);
}

TEST_F(Opening, AUsedAddressReopensOnlyForTheBrowserHoldingItsKey) {
  const std::string address = printed()[0];
  const auto first = opener_.open(address);
  const auto stranger = opener_.open(printed()[1]);
  ASSERT_TRUE(first && stranger);
  ASSERT_EQ(printed().size(), 3u);

  // Another client that took the used address (and any cookie the browser
  // sends) learns the address id, which names nothing it can use.
  auto taken = client()->Get(opener_.target_of(address),
                             httplib::Headers{{"Cookie", "kivo_session_" + std::to_string(server_.port()) + "=x"}});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 303);
  EXPECT_EQ(taken->get_header_value("Location"), "/#r=" + first->id);
  EXPECT_FALSE(opener_.open(address));
  EXPECT_EQ(printed().size(), 3u) << "a used address calls for no fresh one";

  struct Case {
    const char* what;
    std::string id, key;
  };
  const std::vector<Case> refused = {
      {"no key", first->id, ""},
      {"another browser's key", first->id, stranger->key},
      {"the session secret as key", first->id, first->secret},
      {"the key for another address", stranger->id, first->key},
      {"a made-up id", std::string(32, 'a'), first->key},
      {"not an id", "x", first->key},
  };
  for (const auto& c : refused) EXPECT_EQ(opener_.reopen(c.id, c.key).first, 403) << c.what;

  // Without our origin, replayed, or signed for another body: refused.
  const PageRequest request{"POST", "/reopen", R"({"token":")" + first->id + R"("})"};
  const httplib::Headers headers = opener_.page_headers(first->key, request);
  httplib::Headers no_origin = headers;
  no_origin.erase("Origin");
  EXPECT_EQ(opener_.send(request, no_origin), 403);
  EXPECT_EQ(opener_.send({"POST", "/reopen", R"({"token":")" + stranger->id + R"("})"}, headers), 403);
  EXPECT_EQ(opener_.send(request, headers), 200);
  EXPECT_EQ(opener_.send(request, headers), 403) << "replayed";

  // The browser that holds the key: a new session of its own, the first one kept.
  const auto [status, again] = opener_.reopen(first->id, first->key);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(is_hex64(again));
  EXPECT_NE(again, first->secret);
  EXPECT_EQ(opener_.invoke_status(again), 200);
  EXPECT_EQ(opener_.invoke_status(first->secret), 200);
  EXPECT_EQ(printed().size(), 3u);
}

TEST(AssetLinks, AdmitOnlyTheirOwnPathAndLife) {
  const AssetLinks links;
  const AssetLinks other_launch;
  const int64_t now = 1'800'000'000;
  const std::string path = "/home/u/KIVO/renders/a b.png";
  const int64_t soon = now + 3600;
  const std::string good = links.signature(path, soon);
  EXPECT_TRUE(std::regex_match(good, std::regex("[0-9a-f]{64}")));
  struct Case {
    const char* what;
    std::string path, expires, signature;
    bool admitted;
  };
  std::string flipped = good;
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  const int64_t longest = kLongestAssetLink.count();
  const std::vector<Case> cases = {
      {"its own", path, std::to_string(soon), good, true},
      {"at the longest life", path, std::to_string(now + longest), links.signature(path, now + longest), true},
      {"another file", path + "x", std::to_string(soon), good, false},
      {"another expiry", path, std::to_string(soon + 1), good, false},
      {"expired", path, std::to_string(now), links.signature(path, now), false},
      {"beyond the longest life", path, std::to_string(now + longest + 1), links.signature(path, now + longest + 1),
       false},
      {"another launch's key", path, std::to_string(soon), other_launch.signature(path, soon), false},
      {"a flipped digit", path, std::to_string(soon), flipped, false},
      {"no signature", path, std::to_string(soon), "", false},
      {"a leading zero", path, "0" + std::to_string(soon), links.signature(path, soon), false},
      {"a sign", path, "+" + std::to_string(soon), links.signature(path, soon), false},
      {"not a number", path, "soon", good, false},
      {"overflowing", path, std::string(40, '9'), good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(links.admits(c.path, c.expires, c.signature, now), c.admitted) << c.what;
}

TEST_F(Opening, SignedAddressesServeTheirFileWithoutAHeader) {
  const auto held = opener_.open(printed()[0]);
  ASSERT_TRUE(held);
  auto session = client()->Get("/session", opener_.page_headers(held->secret, {}, false));
  ASSERT_EQ(session->status, 200);
  const std::string key = nlohmann::json::parse(session->body)["asset_key"];
  const std::string image = home_.path() + "/KIVO/renders/signed.png";
  const std::string hidden = home_.path() + "/KIVO/.hidden.png";
  std::ofstream(image) << "0123456789";
  std::ofstream(hidden) << "secret";
  const int64_t expires = now_seconds() + 1800;
  auto link = [&](const std::string& path, const std::string& signed_path, int64_t until) {
    const std::string sig = hmac_sha256_hex(key, std::to_string(until) + "\n" + signed_path);
    return "/asset?path=" + percent_encoded(path) + "&exp=" + std::to_string(until) + "&sig=" + sig + "&t=5";
  };
  // As <img> and <video> load it: no header, no cookie, a byte range.
  auto ranged = client()->Get(link(image, image, expires), httplib::Headers{{"Range", "bytes=2-4"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "234");
  EXPECT_EQ(client()->Get(link(image, image + "x", expires))->status, 403);
  EXPECT_EQ(client()->Get(link(image, image, now_seconds() - 1))->status, 403);
  // A signature does not widen the scope.
  EXPECT_EQ(client()->Get(link(hidden, hidden, expires))->status, 404);
}

// Servers on one session file, one after the other, as launches run them.
class KeptSessions : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv(kListenerVariable);
    ::unsetenv(kAssetKeyVariable);
    ::unsetenv(kPushEntriesVariable);
  }

  std::unique_ptr<BridgeServer> serve(bool fresh_address = false) {
    BridgeOptions o;
    o.app_folder = home_.path() + "/KIVO";
    o.session_file = file_;
    o.fresh_loopback_address = fresh_address;
    auto server = std::make_unique<BridgeServer>(table_, home_.state(), o);
    EXPECT_TRUE(server->start().ok());
    return server;
  }

  // Opens the first address `server` prints, as a browser does; `address`
  // must outlive the server's printing.
  std::optional<Held> open_printed(BridgeServer& server, std::string& address) {
    server.announce_open_addresses([&address](const std::string& line) {
      if (address.empty()) address = line;
    });
    return Opener(server).open(address);
  }

  // What a relaunch does to `server` up to its exec; the exec itself keeps
  // the socket open under the number the variable names, as a duplicate
  // here does once the server is gone.
  void hand_over_and_end(std::unique_ptr<BridgeServer>& server) {
    ASSERT_TRUE(server->hand_over_on_exec());
    const std::string named = std::getenv(kListenerVariable);
    const int fd = std::stoi(named.substr(0, named.find(':')));
    const int kept = ::dup(fd);
    ASSERT_GE(kept, 3);
    ::setenv(kListenerVariable, (std::to_string(kept) + named.substr(named.find(':'))).c_str(), 1);
    server->stop();
    server.reset();
  }

  kivo_lib::commands::testing::TempHome home_;
  kivo_lib::commands::CommandTable table_ = kivo_lib::commands::testing::probe_table();
  std::string file_ = home_.path() + "/KIVO/config/interface_sessions.json";
};

// A plain socket bound to 127.0.0.1:`port` (listening when asked): its
// descriptor, or -1 when the port is taken.
int bind_loopback(int port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using kivo_lib::commands::testing::HeldCommand;

// The push path's entries after `cursor` until one named `name` (its
// payload), moving the cursor; nothing when none comes within a hang bound.
std::optional<nlohmann::json> next_event(PushEvents& events, uint64_t& cursor, std::string_view name) {
  for (;;) {
    const PushBatch batch = events.after(cursor, std::chrono::seconds(60));
    if (batch.entries.empty()) return std::nullopt;
    cursor = batch.next;
    for (const std::string& entry : batch.entries) {
      const auto value = nlohmann::json::parse(entry);
      if (value.value("event", "") == name) return value["payload"];
    }
  }
}

// A page's request as sent on the wire, with its proof.
std::string page_request_bytes(const BridgeServer& server, const std::string& secret, const PageRequest& request) {
  return request.method + " " + request.target + " HTTP/1.1\r\nHost: " + server.host() + ":" +
         std::to_string(server.port()) + "\r\nOrigin: " + server.address() + "\r\n" + std::string(kAuthHeader) +
         ": " + Opener(server).proof(secret, request) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
}

// A relaunch cuts no command: it waits until the command under way (here
// streaming on its channel, as a chat answer does) has been answered whole,
// its caller having read all of it, and takes new commands meanwhile; only
// then does it stop taking any. The command ran once and its caller has its
// whole answer, its channel's last message before the relaunch's notice.
TEST_F(KeptSessions, ARelaunchWaitsForTheCommandsUnderWayAndTakesNewOnesMeanwhile) {
  // Larger than the sockets' buffers: written whole only once the caller reads it.
  constexpr size_t kAnswerLetters = 32u << 20;
  HeldCommand held(kAnswerLetters);
  held.add_to(table_);
  std::string address;
  auto server = serve();
  const auto session = open_printed(*server, address);
  ASSERT_TRUE(session);
  const Opener opener(*server);
  const uint64_t before = server->events().last();
  RawConnection caller(server->port());
  ASSERT_TRUE(caller.send_all(
      page_request_bytes(*server, session->secret, {"POST", "/invoke/held", R"({"onEvent":"__CHANNEL__:7"})"})));
  held.wait_until_running();

  uint64_t cursor = server->events().last();
  kivo::Status handed = kivo::Error{"not handed over"};
  // What the program does before the exec: every descriptor close-on-exec.
  const auto mark_every_descriptor = [] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  };
  std::thread relaunch([&] { handed = server->hand_over_on_exec(mark_every_descriptor); });
  const auto waiting = next_event(server->events(), cursor, kRestartWaitingEvent);
  EXPECT_TRUE(waiting) << "the relaunch says it waits for the command";
  if (waiting) EXPECT_EQ((*waiting)["commands"], nlohmann::json::array({"held"}));
  // A file a command opens meanwhile, not close-on-exec.
  const int opened_meanwhile = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened_meanwhile, 0);
  EXPECT_EQ(opener.invoke_status(session->secret), 200) << "a command sent meanwhile is taken";
  held.release();
  EXPECT_EQ(opener.invoke_status(session->secret), 200) << "still taken while the answer is not read";
  const std::string answer = caller.read_to_end();
  relaunch.join();

  EXPECT_TRUE(handed.ok()) << (handed.ok() ? "" : handed.error());
  EXPECT_TRUE(::fcntl(opened_meanwhile, F_GETFD) & FD_CLOEXEC) << "a file opened while the relaunch waited";
  const char* named = std::getenv(kListenerVariable);
  ASSERT_NE(named, nullptr);
  EXPECT_FALSE(::fcntl(std::atoi(named), F_GETFD) & FD_CLOEXEC) << "the socket goes to the next image";
  ::close(opened_meanwhile);
  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  const size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(answer.size() - body - 4, kAnswerLetters + 2) << "the whole answer";
  // The page heard the command's last words before the relaunch's notice.
  const PushBatch pushed = server->events().after(before, std::chrono::milliseconds(0));
  std::vector<std::string> order;
  for (const std::string& entry : pushed.entries) {
    const auto value = nlohmann::json::parse(entry);
    if (value.contains("message")) order.push_back(value["message"].get<std::string>());
    if (value.value("event", "") == "kivo://restarting") order.push_back("restarting");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first words", "last words", "restarting"}));
  // Now nothing is taken: the page sends it again to the next image.
  const std::string refused =
      server->answer_raw(page_request_bytes(*server, session->secret, {"POST", "/invoke/no_args", "{}"}));
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
  server->keep_after_failed_exec();
}

// Once a relaunch has handed over, no connection of this image takes a
// request: the exec would cut its answer. A connection kept open for the
// next request is closed (a browser sends that request again on a new one,
// which the next image takes), and so is one whose command the relaunch
// waited for, once its answer is written whole.
TEST_F(KeptSessions, ARelaunchLeavesNoConnectionThatTakesARequest) {
  HeldCommand held;
  held.add_to(table_);
  std::string address;
  auto server = serve();
  const auto session = open_printed(*server, address);
  ASSERT_TRUE(session);
  const auto kept_alive = [&](const PageRequest& request) {
    std::string bytes = page_request_bytes(*server, session->secret, request);
    const std::string close = "Connection: close";
    bytes.replace(bytes.find(close), close.size(), "Connection: keep-alive");
    return bytes;
  };
  RawConnection kept(server->port());
  ASSERT_TRUE(kept.send_all(kept_alive({"POST", "/invoke/no_args", "{}"})));
  ASSERT_EQ(kept.read_answer().substr(0, 12), "HTTP/1.1 200");
  RawConnection waited_for(server->port());
  ASSERT_TRUE(waited_for.send_all(kept_alive({"POST", "/invoke/held", "{}"})));
  held.wait_until_running();

  kivo::Status handed = kivo::Error{"not handed over"};
  std::thread relaunch([&] { handed = server->hand_over_on_exec(); });
  held.release();
  const std::string answer = waited_for.read_answer();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  relaunch.join();
  ASSERT_TRUE(handed.ok()) << handed.error();
  for (RawConnection* connection : {&kept, &waited_for}) {
    connection->send_all(kept_alive({"POST", "/invoke/no_args", "{}"}));
    EXPECT_EQ(connection->read_to_end(), "") << "a request taken on a connection the exec closes";
  }
  server->keep_after_failed_exec();
  EXPECT_EQ(Opener(*server).invoke_status(session->secret), 200) << "a failed exec serves on";
}

// A long-poll that waited in the socket's queue while it changed hands was
// made before the next image took over and never saw the last image's notice
// of the restart; a cursor past the next image's newest event came from the
// last one. Either is told to come again, so that the page reads the session
// anew and counts the next image's events; a page of this image polls on.
TEST_F(KeptSessions, ALongPollOfTheLastImageIsToldToComeAgain) {
  std::string address;
  auto first = serve();
  const auto held = open_printed(*first, address);
  ASSERT_TRUE(held);
  const int port = first->port();
  for (int i = 0; i < 40; ++i) first->events().emit("test://tick", "{}");
  hand_over_and_end(first);
  // Made after the seal, before the next image takes the socket over.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const PageRequest queued{"GET", "/events?after=40&wait_ms=0", ""};
  const std::string queued_proof =
      sign_request(held->secret, {queued.method, queued.target, port, queued.body}, now_ms(), random_hex(16));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = serve();
  ASSERT_EQ(second->port(), port);
  const Opener opener(*second);
  EXPECT_EQ(opener.send(queued, {{std::string(kAuthHeader), queued_proof}}), 503);
  struct Case {
    const char* what;
    std::string after;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"the last image's cursor", "40", 503},
                                         {"everything seen so far", "18446744073709551615", 200},
                                         {"from the start", "0", 200}}) {
    const PageRequest poll{"GET", "/events?after=" + c.after + "&wait_ms=0", ""};
    EXPECT_EQ(opener.send(poll, opener.page_headers(held->secret, poll, false)), c.status) << c.what;
  }
}

// Addresses the page signed before a relaunch load after it (the key went to
// the next image through a pipe, never the disk); any other start makes a
// new key, and they stop loading.
TEST_F(KeptSessions, ARelaunchKeepsTheFileKeyAndNoOtherStartDoes) {
  std::string address;
  auto first = serve();
  const auto held = open_printed(*first, address);
  ASSERT_TRUE(held);
  const auto key_of = [](BridgeServer& server) {
    auto reply = Opener(server).client()->Get("/session", httplib::Headers{{std::string(kSecretHeader), server.secret()}});
    return reply && reply->status == 200 ? nlohmann::json::parse(reply->body)["asset_key"].get<std::string>()
                                         : std::string();
  };
  const std::string key = key_of(*first);
  ASSERT_EQ(key.size(), 64u);
  const std::string image = home_.path() + "/KIVO/renders/kept.png";
  std::ofstream(image) << "0123456789";
  const int64_t expires = now_seconds() + 1800;
  const std::string link = "/asset?path=" + percent_encoded(image) + "&exp=" + std::to_string(expires) +
                           "&sig=" + hmac_sha256_hex(key, std::to_string(expires) + "\n" + image);
  ASSERT_EQ(Opener(*first).client()->Get(link)->status, 200);

  hand_over_and_end(first);
  EXPECT_EQ(read_bytes(file_).find(key), std::string::npos) << "the key is never written down";
  auto second = serve();
  EXPECT_EQ(::getenv(kAssetKeyVariable), nullptr) << "no child of the new image sees the key's pipe";
  EXPECT_EQ(key_of(*second), key);
  EXPECT_EQ(Opener(*second).client()->Get(link)->status, 200) << "a picture signed before the relaunch";

  second->stop();
  second.reset();
  auto third = serve();
  EXPECT_NE(key_of(*third), key);
  EXPECT_EQ(Opener(*third).client()->Get(link)->status, 403);
}

// A chat answer's last messages and its end, pushed after the page's last
// read, reach the page from the next image (through a sealed memfd, never
// the disk), as a page that polls with the last image's launch reads them;
// named events stay with the image that pushed them. Any other start begins
// with an empty push path.
TEST_F(KeptSessions, ARelaunchHandsTheChannelsLastEntriesToTheNextImage) {
  std::string address;
  auto first = serve();
  const auto held = open_printed(*first, address);
  ASSERT_TRUE(held);
  const std::string old_launch = first->launch_id();
  const uint64_t page_read = first->events().last();
  const std::vector<std::string> said = {R"({"msg":"Hel","status":"Thinking"})", R"({"msg":"lo","status":"Thinking"})",
                                         R"({"msg":"","status":"Ready"})"};
  for (uint64_t i = 0; i < said.size(); ++i) first->events().channel_message(41, i, said[i]);
  first->events().channel_end(41, said.size());
  first->events().emit("test://tick", "{}");
  hand_over_and_end(first);
  ASSERT_NE(::getenv(kPushEntriesVariable), nullptr);
  EXPECT_EQ(read_bytes(file_).find("Hel"), std::string::npos) << "never written down";

  auto second = serve();
  EXPECT_EQ(::getenv(kPushEntriesVariable), nullptr) << "no child of the new image sees the memfd";
  const PageRequest poll{"GET", "/events?after=" + std::to_string(page_read) + "&wait_ms=0&launch=" + old_launch, ""};
  const Opener opener(*second);
  const auto answer = opener.client()->Get(poll.target, opener.page_headers(held->secret, poll, false));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto batch = nlohmann::json::parse(answer->body);
  std::vector<std::string> messages;
  bool ended = false;
  for (const auto& entry : batch["events"]) {
    EXPECT_FALSE(entry.contains("event")) << entry.dump();
    if (entry.value("channel", 0) != 41) continue;
    if (entry.contains("end")) ended = entry["index"] == said.size();
    if (entry.contains("message")) messages.push_back(entry["message"].dump());
  }
  EXPECT_EQ(messages, said);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(batch["lost"].empty());

  second->stop();
  second.reset();
  auto third = serve();
  EXPECT_EQ(third->events().last(), 0u);
}

// Only a sealed memfd can hold handed-over entries: a variable naming
// anything else is dropped and the descriptor left open; a sealed memfd is
// read once and closed, whatever its bytes.
TEST(PushEntriesHandOver, TakesOnlyASealedMemfd) {
  HandedChannels handed;
  handed.lost.push_back({5, 40});
  handed.entries.push_back({5, 40, false, R"("x")"});
  handed.entries.push_back({5, 41, true, {}});
  auto fd = hand_over_push_entries(handed);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC) << "it goes to the next image";
  const auto taken = take_inherited_push_entries(true);
  EXPECT_EQ(::getenv(kPushEntriesVariable), nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(encode_handed_channels(*taken), encode_handed_channels(handed));
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1) << "read once and closed";

  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
  const std::string bytes = encode_handed_channels(handed);
  ASSERT_EQ(::write(unsealed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (const std::string& value : {std::to_string(file), std::to_string(unsealed), std::string("x"), std::string("2")}) {
    ::setenv(kPushEntriesVariable, value.c_str(), 1);
    EXPECT_FALSE(take_inherited_push_entries(true)) << value;
    EXPECT_EQ(::getenv(kPushEntriesVariable), nullptr) << value;
  }
  EXPECT_NE(::fcntl(file, F_GETFD), -1) << "not ours to close";
  EXPECT_NE(::fcntl(unsealed, F_GETFD), -1) << "not ours to close";
  ::close(file);
  ::close(unsealed);

  // Sealed, but not whole: refused and closed.
  HandedChannels broken = handed;
  broken.entries[0].message_json = "{not json";
  fd = hand_over_push_entries(broken);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(take_inherited_push_entries(true));
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);
}

// A pipe handed over that does not hold a key is closed and a new key made;
// a variable naming anything else is dropped and the descriptor left open.
TEST(AssetKeyHandOver, TakesOnlyAKeyFromAPipe) {
  const std::string key(64, 'c');
  auto handed = hand_over_asset_key(key);
  ASSERT_TRUE(handed);
  EXPECT_FALSE(take_inherited_asset_key(false)) << "taken only with the socket";
  EXPECT_EQ(::getenv(kAssetKeyVariable), nullptr);
  ::setenv(kAssetKeyVariable, std::to_string(*handed).c_str(), 1);
  EXPECT_EQ(take_inherited_asset_key(true), key);
  EXPECT_EQ(::fcntl(*handed, F_GETFD), -1) << "read once and closed";
  EXPECT_FALSE(hand_over_asset_key("not a key"));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], "short", 5), 5);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const std::string& value : {std::to_string(ends[0]), std::to_string(file), std::string("x"), std::string("2"),
                                   std::string("")}) {
    ::setenv(kAssetKeyVariable, value.c_str(), 1);
    EXPECT_FALSE(take_inherited_asset_key(true)) << value;
    EXPECT_EQ(::getenv(kAssetKeyVariable), nullptr) << value;
  }
  EXPECT_NE(::fcntl(file, F_GETFD), -1) << "not ours to close";
  ::close(file);
  ::close(ends[1]);
}

TEST_F(KeptSessions, ARelaunchHandsThePortOverWithItsSessionsAndNoProofTakenBefore) {
  std::string address;
  auto first = serve();
  const auto held = open_printed(*first, address);
  const auto window = Opener(*first).open(first->mint_open_address(OpenedIn::Window));
  ASSERT_TRUE(held && window);
  const int port = first->port();
  // A request the program takes before the relaunch, kept as a listener on the wire would keep it.
  const PageRequest invoke{"POST", "/invoke/no_args", "{}"};
  const auto taken = Opener(*first).page_headers(held->secret, invoke);
  ASSERT_EQ(Opener(*first).send(invoke, taken), 200);

  hand_over_and_end(first);
  // The port is never free for another program while the next image starts.
  const int squatter = bind_loopback(port, true);
  EXPECT_EQ(squatter, -1) << "another program took the port during the relaunch";
  if (squatter >= 0) ::close(squatter);
  // A request sent meanwhile waits in the socket's queue for the next image.
  // (One made in the very millisecond of the hand-over is refused like the
  // ones before it; the page tries again.)
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<int> waited_status = 0;
  std::thread meanwhile([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers h{{std::string(kAuthHeader),
                        sign_request(held->secret, {invoke.method, invoke.target, port, invoke.body}, now_ms(),
                                     random_hex(16))},
                       {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto reply = c.Post(invoke.target, h, invoke.body, "application/json");
    waited_status = reply ? reply->status : 0;
  });

  // Kept 0600, and only as verifiers: no secret, key or token in the clear.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = read_bytes(file_);
  for (const std::string& clear :
       {held->secret, held->key, window->secret, window->key, address.substr(address.size() - 64)}) {
    EXPECT_EQ(kept.find(clear), std::string::npos);
  }

  auto second = serve();
  EXPECT_EQ(second->port(), port);
  meanwhile.join();
  EXPECT_EQ(waited_status, 200) << "a request sent during the relaunch is answered by the next image";
  EXPECT_EQ(::getenv(kListenerVariable), nullptr) << "no child of the new image sees the socket";
  const Opener opener(*second);
  // Not taken again: told to try again with a new proof (a browser sends a
  // request again on its own when its connection ended unanswered).
  EXPECT_EQ(opener.send(invoke, taken), 503) << "a proof the last image took is not taken again";
  EXPECT_EQ(opener.invoke_status(held->secret), 200);
  EXPECT_EQ(opener.invoke_status(window->secret), 403) << "a window session ends with its window";
  // The used address still lands its own browser on the page.
  const auto [status, reopened] = opener.reopen(held->id, held->key);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(opener.invoke_status(reopened), 200);
  EXPECT_EQ(opener.reopen(window->id, window->key).first, 403);
  EXPECT_FALSE(opener.open(address));
}

TEST_F(KeptSessions, WhileHandingOverNothingIsTakenAndAFailedExecServesOn) {
  std::string address;
  auto server = serve();
  const auto held = open_printed(*server, address);
  ASSERT_TRUE(held);
  ASSERT_TRUE(server->hand_over_on_exec());
  const Opener opener(*server);
  // Requests on connections already open are told to come again, not that the session is gone.
  const PageRequest session{"GET", "/session", ""};
  EXPECT_EQ(server->answer_raw("GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                               "\r\n" + std::string(kAuthHeader) + ": " + opener.proof(held->secret, session) +
                               "\r\nConnection: close\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 503");
  server->keep_after_failed_exec();
  EXPECT_EQ(::getenv(kListenerVariable), nullptr);
  EXPECT_EQ(::getenv(kPushEntriesVariable), nullptr);
  EXPECT_EQ(opener.invoke_status(held->secret), 200);
  EXPECT_TRUE(opener.open(server->mint_open_address(OpenedIn::Browser)));
}

TEST_F(KeptSessions, AnyOtherStartTakesAPortNoLaunchUsedAndForgetsEverySession) {
  std::vector<int> ports;
  std::string address;
  std::optional<Held> held;
  for (int launch = 0; launch < 4; ++launch) {
    auto server = serve();
    for (const int used : ports) EXPECT_NE(server->port(), used);
    if (held) {
      EXPECT_EQ(Opener(*server).invoke_status(held->secret), 403);
      EXPECT_EQ(Opener(*server).reopen(held->id, held->key).first, 403);
      EXPECT_EQ(read_bytes(file_).find(sha256_hex(held->secret)), std::string::npos) << "forgotten, not only refused";
    }
    ports.push_back(server->port());
    server->announce_open_addresses([&](const std::string& line) { address = line; });
    held = Opener(*server).open(address);
    ASSERT_TRUE(held);
  }
}

// The program's bridge: a fresh random address of 127/8 at every start that
// is not a planned restart, so that no origin a page of another program ran
// on is ever ours; a relaunch keeps address and port. Host and Origin must
// name that address ("localhost" and 127.0.0.1 do not).
TEST_F(KeptSessions, EveryOtherStartTakesAFreshLoopbackAddressThatARelaunchKeeps) {
  std::vector<std::string> hosts;
  for (int launch = 0; launch < 3; ++launch) {
    auto server = serve(true);
    const std::string host = server->host();
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, host.c_str(), &parsed), 1) << host;
    const uint32_t value = ntohl(parsed.s_addr);
    EXPECT_EQ(value >> 24, 127u) << host;
    EXPECT_NE((value >> 16) & 0xff, 0u) << host << ": 127.0.x.x is where other programs serve";
    EXPECT_EQ(server->address(), "http://" + host + ":" + std::to_string(server->port()));
    for (const std::string& before : hosts) EXPECT_NE(host, before);
    hosts.push_back(host);

    std::string address;
    const auto held = open_printed(*server, address);
    ASSERT_TRUE(held) << address;
    EXPECT_TRUE(address.starts_with(server->address() + "/open?token=")) << address;
    const Opener opener(*server);
    EXPECT_EQ(opener.invoke_status(held->secret), 200);
    const PageRequest invoke{"POST", "/invoke/no_args", "{}"};
    const std::string port = std::to_string(server->port());
    const std::string proof_header = std::string(kAuthHeader) + ": ";
    struct Case {
      std::string host;
      std::string origin;
      int status;
    };
    for (const Case& c : std::vector<Case>{{host + ":" + port, "http://" + host + ":" + port, 200},
                                           {"127.0.0.1:" + port, "http://" + host + ":" + port, 403},
                                           {"localhost:" + port, "http://" + host + ":" + port, 403},
                                           {host + ":" + port, "http://127.0.0.1:" + port, 403},
                                           {host + ":" + port, "http://localhost:" + port, 403}}) {
      const std::string reply = server->answer_raw(
          "POST /invoke/no_args HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: " + c.origin + "\r\n" + proof_header +
          opener.proof(held->secret, invoke) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.host << " " << c.origin;
    }

    hand_over_and_end(server);
    auto next = serve(true);
    EXPECT_EQ(next->host(), host) << "a relaunch keeps the address";
    EXPECT_EQ(next->port(), std::stoi(port));
    EXPECT_EQ(Opener(*next).invoke_status(held->secret), 200) << "and the session";
    next->stop();
  }
}

// A relaunch whose hand-over cannot be prepared does not take place: the
// sessions file cannot be written, so nothing is sealed and the socket stays
// this image's own; it serves on, and says why.
TEST_F(KeptSessions, AHandOverThatCannotBePreparedLeavesTheProgramServing) {
  std::string address;
  auto server = serve(true);
  const auto held = open_printed(*server, address);
  ASSERT_TRUE(held);
  // A file where the config folder was: no temporary file can be made there.
  const std::filesystem::path config = std::filesystem::path(file_).parent_path();
  std::filesystem::rename(config, config.string() + ".away");
  std::ofstream(config.string()) << "in the way";
  const auto handed = server->hand_over_on_exec();
  ASSERT_FALSE(handed.ok());
  EXPECT_NE(handed.error().find("sessions could not be written"), std::string::npos) << handed.error();
  EXPECT_EQ(::getenv(kListenerVariable), nullptr);
  const Opener opener(*server);
  EXPECT_EQ(opener.invoke_status(held->secret), 200) << "new connections are taken again";
  EXPECT_TRUE(opener.open(server->mint_open_address(OpenedIn::Browser)));
}

// A variable naming anything but our kind of listener is dropped, and what
// it named is left open: a fresh start follows.
TEST_F(KeptSessions, AnInheritedDescriptorIsTakenOnlyWhenItIsALoopbackListenerOnItsPort) {
  const int file = ::open(file_.substr(0, file_.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int bound_only = bind_loopback(0, false);
  const int listener = bind_loopback(0, true);
  ASSERT_TRUE(file >= 0 && unbound >= 0 && bound_only >= 0 && listener >= 0);
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length), 0);
  const int port = ntohs(where.sin_port);
  const auto named = [](int fd, int p) { return std::to_string(fd) + ":" + std::to_string(p); };
  const std::vector<std::string> refused = {
      "", "x", "1:" + std::to_string(port), named(file, port), named(unbound, port), named(bound_only, port),
      named(listener, port + 1 == 65536 ? 1 : port + 1), named(listener, 0), std::to_string(listener),
      named(listener, port) + "x", "99999:" + std::to_string(port),
  };
  for (const std::string& value : refused) {
    ::setenv(kListenerVariable, value.c_str(), 1);
    EXPECT_FALSE(take_inherited_listener()) << value;
    EXPECT_EQ(::getenv(kListenerVariable), nullptr) << value;
  }
  for (const int fd : {file, unbound, bound_only, listener}) EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "left open";
  ::setenv(kListenerVariable, named(listener, port).c_str(), 1);
  const auto taken = take_inherited_listener();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fd, listener);
  EXPECT_EQ(taken->port, port);
  EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
  for (const int fd : {file, unbound, bound_only, listener}) ::close(fd);
}

// Reads everything one connection sends, up to its head and Content-Length
// body, then answers as a hostile squatter would (200 with a made-up body).
class RecordingListener {
 public:
  explicit RecordingListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 16) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~RecordingListener() { close(); }
  bool bound() const { return bound_; }
  void close() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string bytes;
      char buf[4096];
      for (;;) {
        const size_t head_end = bytes.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          size_t length = 0;
          std::smatch m;
          const std::string head = bytes.substr(0, head_end);
          if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
            length = std::stoul(m[1]);
          }
          if (bytes.size() >= head_end + 4 + length) break;
        }
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer, which the test may read at once.
        std::lock_guard lock(mu_);
        recorded_ += bytes;
        requests_.push_back(std::move(bytes));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}";
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::string recorded_;
  std::vector<std::string> requests_;
};

// The same request, with its Host field naming `port`.
std::string retargeted(std::string request, int from, int to) {
  const std::string old_host = "127.0.0.1:" + std::to_string(from);
  const size_t at = request.find(old_host);
  if (at != std::string::npos) request.replace(at, old_host.size(), "127.0.0.1:" + std::to_string(to));
  return request;
}

// The program stops; another local program takes its port, and the open
// page keeps calling it. Nothing it receives is the secret or the key, and
// nothing it received, or could make from it, opens a session on the port
// the program comes back on.
TEST_F(KeptSessions, AListenerOnTheOldPortLearnsNothingItCanUse) {
  std::string address;
  auto first = serve();
  const auto held = open_printed(*first, address);
  ASSERT_TRUE(held);
  const int port = first->port();
  first->stop();
  first.reset();

  RecordingListener squatter(port);
  ASSERT_TRUE(squatter.bound());
  // The page goes on as before: its proofs, and a reopen of its used address.
  {
    httplib::Client page("127.0.0.1", port);
    auto sign = [&](const std::string& key, const PageRequest& r) {
      return httplib::Headers{{std::string(kAuthHeader),
                               sign_request(key, {r.method, r.target, port, r.body}, now_ms(), random_hex(16))},
                              {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    };
    const PageRequest session{"GET", "/session", ""};
    const PageRequest invoke{"POST", "/invoke/no_args", "{}"};
    const PageRequest reopen{"POST", "/reopen", R"({"token":")" + held->id + R"("})"};
    ASSERT_TRUE(page.Get(session.target, sign(held->secret, session)));
    ASSERT_TRUE(page.Post(invoke.target, sign(held->secret, invoke), invoke.body, "application/json"));
    ASSERT_TRUE(page.Post(reopen.target, sign(held->key, reopen), reopen.body, "application/json"));
  }
  const std::string recorded = squatter.recorded();
  ASSERT_EQ(squatter.requests().size(), 3u) << recorded;
  for (const std::string& clear :
       {held->secret, held->key, sha256_hex(held->secret), sha256_hex(held->key)}) {
    EXPECT_EQ(recorded.find(clear), std::string::npos);
  }

  // The program comes back while the squatter holds the port: on another
  // one, where nothing the squatter saw, or could make from it, opens
  // anything, replayed or freshly signed.
  auto moved = serve();
  ASSERT_NE(moved->port(), port);
  const Opener opener(*moved);
  for (const std::string& request : squatter.requests()) {
    const std::string answer = moved->answer_raw(retargeted(request, port, moved->port()));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer.substr(0, 200);
  }
  EXPECT_EQ(opener.invoke_status(held->secret), 403);
  EXPECT_EQ(opener.reopen(held->id, held->key).first, 403);
  moved->stop();
  moved.reset();

  // The squatter gives the port back: the program still never returns to it,
  // so whatever the squatter left in the page's storage there leads nowhere.
  squatter.close();
  auto later = serve();
  EXPECT_NE(later->port(), port);
  EXPECT_EQ(Opener(*later).invoke_status(held->secret), 403);
}

TEST_F(KeptSessions, ADamagedFileStartsAnew) {
  const std::string digest(64, 'a');
  const std::vector<std::string> contents = {
      "",
      "not json",
      "[]",
      R"({"port":"12"})",
      R"({"port":70000,"browsers":{}})",
      R"({"browsers":[1,{"cookie":"short","secrets":["x"]},{"cookie":")" + digest + R"(","secrets":"x"}]})",
      R"({"openings":[1,{"token":"short"},{"token":")" + digest + R"(","key":")" + digest + R"(","port":"1"},)"
      R"({"token":")" + digest + R"(","key":")" + digest + R"(","port":99999,"secrets":[")" + digest + R"("]}]})",
      std::string(100000, '['),
      std::string(2 << 20, ' '),
  };
  for (const std::string& text : contents) {
    std::ofstream(file_, std::ios::trunc) << text;
    auto server = serve();
    EXPECT_GT(server->port(), 0);
    std::string address;
    server->announce_open_addresses([&](const std::string& line) { address = line; });
    const auto held = Opener(*server).open(address);
    ASSERT_TRUE(held) << text.substr(0, 40);
    EXPECT_EQ(Opener(*server).invoke_status(held->secret), 200);
  }
}

TEST(AuthProof, ParsesOnlyItsExactForm) {
  const std::string id(32, 'a'), nonce(32, 'b'), masked(64, 'c');
  const auto good = parse_auth_proof("v1 " + id + " 1765000000000 " + nonce + " " + masked);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, id);
  EXPECT_EQ(good->time_ms, 1765000000000);
  EXPECT_EQ(good->nonce, nonce);
  EXPECT_EQ(good->masked, masked);
  const std::vector<std::string> refused = {
      "",
      "v1",
      "v2 " + id + " 1 " + nonce + " " + masked,
      "v1 " + id + " 1 " + nonce + " " + masked + " ",
      "v1  " + id + " 1 " + nonce + " " + masked,
      "v1 " + id + " 1 " + nonce + "  " + masked,
      "v1 " + id + " " + nonce + " " + masked,
      "v1 " + id.substr(1) + " 1 " + nonce + " " + masked,
      "v1 " + std::string(32, 'A') + " 1 " + nonce + " " + masked,
      "v1 " + id + " 01 " + nonce + " " + masked,
      "v1 " + id + " -1 " + nonce + " " + masked,
      "v1 " + id + " +1 " + nonce + " " + masked,
      "v1 " + id + " 1e3 " + nonce + " " + masked,
      "v1 " + id + " " + std::string(16, '9') + " " + nonce + " " + masked,
      "v1 " + id + " 1 " + nonce + " " + masked.substr(2),
      "v1 " + id + " 1 " + nonce + " " + masked + "00",
      "v1 " + id + " 1 " + nonce + " " + std::string(63, 'c') + "g",
  };
  for (const std::string& header : refused) EXPECT_FALSE(parse_auth_proof(header)) << header;
}

TEST(AuthProof, SignsWhatTheServerChecks) {
  const std::string secret = new_launch_secret();
  const RequestFacts facts{"POST", "/invoke/x?y=1", 4321, "{\"a\":1}"};
  const std::string nonce(32, '7');
  const auto proof = parse_auth_proof(sign_request(secret, facts, 1700000000123, nonce));
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->id, proof_id(sha256_hex(secret)));
  EXPECT_EQ(proof->time_ms, 1700000000123);
  // The masked value is the secret XOR the HMAC of exactly these lines.
  const std::string message = "v1\nPOST\n/invoke/x?y=1\n4321\n1700000000123\n" + nonce + "\n" + sha256_hex("{\"a\":1}");
  EXPECT_EQ(proof_message(facts, 1700000000123, nonce), message);
  EXPECT_EQ(xor_hex(proof->masked, hmac_sha256_hex(sha256_hex(secret), message)), secret);
  EXPECT_EQ(proof->masked.find(secret), std::string::npos);
}

TEST(ReopenRequest, TakesOnlyAnAddressId) {
  const std::string id(32, 'e');
  EXPECT_EQ(parse_reopen_request(R"({"token":")" + id + R"("})"), id);
  EXPECT_EQ(parse_reopen_request(R"( {"other":1, "token":")" + id + R"("} )"), id);
  const std::vector<std::string> refused = {"",
                                            "{}",
                                            "[]",
                                            "null",
                                            R"({"token":1})",
                                            R"({"token":")" + id + R"(0"})",
                                            R"({"token":")" + std::string(32, 'E') + R"("})",
                                            std::string(5000, ' '),
                                            std::string(100000, '[')};
  for (const std::string& body : refused) {
    EXPECT_FALSE(parse_reopen_request(body)) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
