// Opening the interface: single-use addresses that hand the page a session
// secret in the redirect's fragment, a fresh printed address after each use,
// what a secret and a cookie allow together and apart, signed file addresses,
// and sessions that outlive a restart.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include "app/bridge/asset_links.h"
#include "app/bridge/bridge_secret.h"
#include "app/bridge/interface_access.h"
#include "app/bridge/tests/bridge_test_support.h"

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

// What a browser holds after opening an address.
struct Held {
  std::string secret;
  std::string cookie;
};

// Opening addresses of one server, as browsers do it.
class Opener {
 public:
  explicit Opener(const BridgeServer& server) : server_(server) {}

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    c->set_url_encode(false);
    return c;
  }
  // The path and query of an open address.
  std::string target_of(const std::string& address) const { return address.substr(server_.address().size()); }

  // Opens the address with the cookie `held` already has (if any); the
  // secret from the fragment and the cookie the browser then holds, or
  // nothing when refused.
  std::optional<Held> open(const std::string& address, const Held& held = {}) const {
    httplib::Headers headers;
    if (!held.cookie.empty()) headers.emplace("Cookie", server_.cookie_name() + "=" + held.cookie);
    auto reply = client()->Get(target_of(address), headers);
    if (!reply || reply->status != 303) return std::nullopt;
    const std::string location = reply->get_header_value("Location");
    if (location.rfind("/#s=", 0) != 0) return std::nullopt;
    Held out{location.substr(4), held.cookie};
    const std::string set_cookie = reply->get_header_value("Set-Cookie");
    const std::string name = server_.cookie_name() + "=";
    if (set_cookie.rfind(name, 0) == 0) out.cookie = set_cookie.substr(name.size(), set_cookie.find(';') - name.size());
    return out;
  }

  httplib::Headers page_headers(const Held& held, bool with_origin = true) const {
    httplib::Headers h;
    if (!held.cookie.empty()) h.emplace("Cookie", "other=1; " + server_.cookie_name() + "=" + held.cookie);
    if (!held.secret.empty()) h.emplace(std::string(kSessionHeader), held.secret);
    if (with_origin) h.emplace("Origin", server_.address());
    return h;
  }

  int invoke_status(const Held& held) const {
    auto reply = client()->Post("/invoke/no_args", page_headers(held), "{}", "application/json");
    return reply ? reply->status : 0;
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
  // The secret travels in the fragment, which the browser never sends.
  const std::string location = reply->get_header_value("Location");
  EXPECT_TRUE(std::regex_match(location, std::regex("/#s=[0-9a-f]{64}"))) << location;
  EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(reply->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(reply->body.empty());
  const std::string set_cookie = reply->get_header_value("Set-Cookie");
  const std::regex cookie_form(server_.cookie_name() + "=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(std::regex_match(set_cookie, cookie_form)) << set_cookie;
  const std::string secret = location.substr(4);
  EXPECT_EQ(set_cookie.find(secret), std::string::npos) << "the cookie is not the secret";

  ASSERT_EQ(printed().size(), 2u);
  const std::string second = printed()[1];
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(second, first);

  // Used once: refused to a browser without its session, and nothing new is printed.
  auto again = client()->Get(opener_.target_of(first));
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  EXPECT_FALSE(again->has_header("Location"));
  EXPECT_EQ(printed().size(), 2u);
  EXPECT_EQ(client()->Get("/open")->status, 403);
  EXPECT_EQ(client()->Get("/open?token=")->status, 403);
  EXPECT_EQ(client()->Get("/open?token=" + std::string(64, '0'))->status, 403);

  // The fresh address works; neither a secret nor a cookie is ever printed.
  const auto held = opener_.open(second);
  ASSERT_TRUE(held);
  ASSERT_EQ(printed().size(), 3u);
  for (const std::string& line : printed()) {
    EXPECT_EQ(line.find(server_.secret()), std::string::npos);
    EXPECT_EQ(line.find(held->cookie), std::string::npos);
    EXPECT_EQ(line.find(held->secret), std::string::npos);
    EXPECT_EQ(line.find(secret), std::string::npos);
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

  auto session = [&](const httplib::Headers& headers) {
    auto reply = client()->Get("/session", headers);
    EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
    return std::make_pair(reply->status, reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json());
  };
  const auto in_window = session(opener_.page_headers(*window_held, false));
  const auto in_browser = session(opener_.page_headers(*browser_held, false));
  ASSERT_EQ(in_window.first, 200);
  ASSERT_EQ(in_browser.first, 200);
  EXPECT_EQ(in_window.second["window"], true);
  EXPECT_EQ(in_browser.second["window"], false);
  EXPECT_EQ(in_browser.second["platform"], "linux");
  // One launch, one asset key and one launch name for every page.
  EXPECT_EQ(in_window.second["launch"], in_browser.second["launch"]);
  EXPECT_TRUE(std::regex_match(in_browser.second["asset_key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(in_window.second["asset_key"], in_browser.second["asset_key"]);
  // The window's secret is its own: it does not go with the browser's cookie.
  EXPECT_EQ(session(opener_.page_headers({window_held->secret, browser_held->cookie}, false)).first, 403);
  EXPECT_EQ(session({}).first, 403);
}

// Another local web app receives our cookie (browsers send it to every port
// of 127.0.0.1) and replays it from a raw client with a forged Origin: it
// gets nothing. Only the secret from the fragment together with the cookie
// of its own session opens the routes.
TEST_F(Opening, TheCookieAloneOpensNothing) {
  const auto held = opener_.open(printed()[0]);
  const auto other = opener_.open(printed()[1]);
  ASSERT_TRUE(held && other);
  const std::string port = std::to_string(server_.port());
  std::filesystem::create_directories(home_.path() + "/KIVO/renders");
  const std::string image = home_.path() + "/KIVO/renders/shown.png";
  std::ofstream(image) << "not really a png";
  const std::string asset = "/asset?path=" + percent_encoded(image);

  auto with = [&](const Held& h, std::initializer_list<std::pair<std::string, std::string>> more, bool origin = true) {
    httplib::Headers headers = opener_.page_headers(h, origin);
    for (const auto& m : more) {
      headers.erase(m.first);
      headers.emplace(m.first, m.second);
    }
    return headers;
  };
  std::string wrong = held->secret;
  wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
  const std::string spent_token = printed()[0].substr(printed()[0].size() - 64);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int post;  // POST /invoke/no_args
    int get;   // GET /events, /session and /asset
  };
  const std::vector<Case> cases = {
      {"secret, cookie and our origin", with(*held, {}), 200, 200},
      {"the same from localhost", with(*held, {{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}),
       200, 200},
      {"secret and cookie, no origin", with(*held, {}, false), 403, 200},
      {"the cookie alone with our origin forged", with({"", held->cookie}, {}), 403, 403},
      {"the cookie alone, no origin", with({"", held->cookie}, {}, false), 403, 403},
      {"the cookie and a made-up secret", with({wrong, held->cookie}, {}), 403, 403},
      {"the cookie and the spent token as secret", with({spent_token, held->cookie}, {}), 403, 403},
      {"the cookie as secret", with({held->cookie, held->cookie}, {}), 403, 403},
      {"the secret alone", with({held->secret, ""}, {}), 403, 403},
      {"the secret with another session's cookie", with({held->secret, other->cookie}, {}), 403, 403},
      {"the secret under another port's cookie",
       with({held->secret, ""}, {{"Cookie", "kivo_session_1=" + held->cookie}}), 403, 403},
      {"secret and cookie, foreign origin", with(*held, {{"Origin", "http://127.0.0.1:1"}}), 403, 403},
      {"secret and cookie, foreign host", with(*held, {{"Host", "kivo.example:" + port}}), 403, 403},
      {"secret and cookie, a wrong launch secret beside", with(*held, {{"X-Kivo-Secret", "0"}}), 403, 403},
  };
  for (const auto& c : cases) {
    const int before = runs_;
    auto post = client()->Post("/invoke/no_args", c.headers, "{}", "application/json");
    ASSERT_TRUE(post) << c.what;
    EXPECT_EQ(post->status, c.post) << c.what << ": " << post->body;
    EXPECT_EQ(runs_ - before, c.post == 200 ? 1 : 0) << c.what;
    for (const std::string& path : {std::string("/events?after=0&wait_ms=0"), std::string("/session"), asset}) {
      auto get = client()->Get(path, c.headers);
      ASSERT_TRUE(get) << c.what << " " << path;
      EXPECT_EQ(get->status, c.get) << c.what << " " << path;
      if (c.get != 200) EXPECT_EQ(get->body.find("not really"), std::string::npos) << c.what;
    }
  }
}

TEST_F(Opening, AUsedAddressOpensAgainOnlyInTheBrowserThatUsedIt) {
  const std::string address = printed()[0];
  const auto first = opener_.open(address);
  const auto stranger = opener_.open(printed()[1]);
  ASSERT_TRUE(first && stranger);
  ASSERT_EQ(printed().size(), 3u);

  // The same browser (its cookie) comes back to the used address: a refreshed
  // tab, or the printed link followed again. It lands on a new session of its own.
  auto reply = client()->Get(opener_.target_of(address),
                             httplib::Headers{{"Cookie", server_.cookie_name() + "=" + first->cookie}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  EXPECT_FALSE(reply->has_header("Set-Cookie")) << "the browser keeps its cookie, so its other tabs keep working";
  const auto again = opener_.open(address, *first);
  ASSERT_TRUE(again);
  EXPECT_NE(again->secret, first->secret);
  EXPECT_EQ(again->cookie, first->cookie);
  EXPECT_EQ(opener_.invoke_status(*again), 200);
  EXPECT_EQ(opener_.invoke_status(*first), 200);
  EXPECT_EQ(printed().size(), 3u) << "a reopened address calls for no fresh one";

  // Anyone else finds it spent: no cookie, another session's cookie, a made-up one.
  EXPECT_FALSE(opener_.open(address));
  EXPECT_FALSE(opener_.open(address, *stranger));
  EXPECT_FALSE(opener_.open(address, {"", std::string(64, 'a')}));
  // The cookie alone never reopens an address it did not use.
  EXPECT_FALSE(opener_.open(printed()[1], *first));
}

TEST_F(Opening, AFreshAddressInABrowserWithASessionKeepsItsCookie) {
  const auto first = opener_.open(printed()[0]);
  ASSERT_TRUE(first);
  auto reply = client()->Get(opener_.target_of(printed()[1]),
                             httplib::Headers{{"Cookie", server_.cookie_name() + "=" + first->cookie}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  EXPECT_FALSE(reply->has_header("Set-Cookie"));
  const Held second{reply->get_header_value("Location").substr(4), first->cookie};
  EXPECT_EQ(opener_.invoke_status(second), 200);
  EXPECT_EQ(opener_.invoke_status(*first), 200) << "the first tab is not cut off";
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
  auto session = client()->Get("/session", opener_.page_headers(*held, false));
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

// Servers on one session file, one after the other, as a restart runs them.
class KeptSessions : public ::testing::Test {
 protected:
  std::unique_ptr<BridgeServer> serve() {
    BridgeOptions o;
    o.app_folder = home_.path() + "/KIVO";
    o.session_file = file_;
    auto server = std::make_unique<BridgeServer>(table_, home_.state(), o);
    EXPECT_TRUE(server->start().ok());
    return server;
  }

  kivo_lib::commands::testing::TempHome home_;
  kivo_lib::commands::CommandTable table_ = kivo_lib::commands::testing::probe_table();
  std::string file_ = home_.path() + "/KIVO/config/interface_sessions.json";
};

TEST_F(KeptSessions, ABrowserSessionOutlivesARestartOnTheSamePort) {
  auto first = serve();
  std::string address;
  first->announce_open_addresses([&](const std::string& line) {
    if (address.empty()) address = line;
  });
  const auto held = Opener(*first).open(address);
  const auto window = Opener(*first).open(first->mint_open_address(OpenedIn::Window));
  ASSERT_TRUE(held && window);
  const int port = first->port();
  first->stop();
  first.reset();

  // Kept 0600, and only as verifiers: no secret, cookie or token in the clear.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = read_bytes(file_);
  for (const std::string& clear : {held->secret, held->cookie, window->secret, window->cookie,
                                   address.substr(address.size() - 64)}) {
    EXPECT_EQ(kept.find(clear), std::string::npos);
  }

  auto second = serve();
  EXPECT_EQ(second->port(), port);
  const Opener opener(*second);
  EXPECT_EQ(opener.invoke_status(*held), 200);
  EXPECT_EQ(opener.invoke_status({held->secret, ""}), 403);
  EXPECT_EQ(opener.invoke_status(*window), 403) << "a window session ends with its window";
  // The used address still lands its own browser on the page.
  const auto reopened = opener.open(address, *held);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(opener.invoke_status(*reopened), 200);
  EXPECT_FALSE(opener.open(address));
}

TEST_F(KeptSessions, ATakenPortIsLeftToItsOwnerAndTheNewOneRemembered) {
  auto first = serve();
  const int port = first->port();
  first->stop();
  first.reset();
  // Another program listens there now, even one that allows sharing the port.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(other, 1), 0);

  auto second = serve();
  EXPECT_NE(second->port(), port);
  const int moved = second->port();
  second->stop();
  second.reset();
  ::close(other);
  EXPECT_EQ(serve()->port(), moved);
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
    EXPECT_EQ(Opener(*server).invoke_status(*held), 200);
  }
}

TEST(CookieHeader, FindsEveryValueOfTheName) {
  EXPECT_EQ(cookie_values("a=1; kivo=2;kivo = 3 ; b", "kivo"), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(cookie_values("kivox=1; xkivo=2", "kivo").empty());
  EXPECT_TRUE(cookie_values("", "kivo").empty());
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
