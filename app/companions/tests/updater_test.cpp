// The self-updater against a loopback update service, with packages signed by
// the reference signer (minisign): what is installed, what is refused, what
// the progress lines and the interface's channel show, and that a restart
// waits for the running render.
#include <gtest/gtest.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/companions/companion_commands.h"
#include "app/companions/process_control.h"
#include "app/companions/updater.h"
#include "app/generation/render_gate.h"
#include "platform/minisign/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo_lib::companions;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string run(const std::string& command) {
  EXPECT_EQ(std::system(("(" + command + ") </dev/null >/dev/null 2>&1").c_str()), 0) << command;
  return {};
}

std::string base64(const std::string& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = uint8_t(data[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Keys, packages and their signatures, made once.
struct Releases {
  fs::path dir = fs::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()));
  std::string public_key;  // base64 of the trusted .pub file
  std::string program;     // the new program (an x86-64 ELF)
  std::string package;     // gzip of it
  std::string signature;   // by the trusted key
  std::string foreign_signature;
  std::string edited_comment_signature;
  std::string text_package;  // a signed gzip that is no program
  std::string text_signature;

  Releases() {
    fs::create_directories(dir);
    for (const char* name : {"trusted", "foreign"}) {
      run("minisign -G -W -f -p '" + (dir / name).string() + ".pub' -s '" + (dir / name).string() + ".key'");
    }
    public_key = base64(read_text(dir / "trusted.pub"));
    program = read_text("/bin/true");
    run("gzip -c /bin/true > '" + (dir / "pkg.gz").string() + "'");
    package = read_text(dir / "pkg.gz");
    signature = sign("pkg.gz", "trusted");
    foreign_signature = sign("pkg.gz", "foreign");
    edited_comment_signature = signature;
    const size_t at = edited_comment_signature.find("release 0.11.17");
    edited_comment_signature.replace(at, 15, "release 0.11.99");
    write_text(dir / "text", "just text\n");
    run("gzip -c '" + (dir / "text").string() + "' > '" + (dir / "text.gz").string() + "'");
    text_package = read_text(dir / "text.gz");
    text_signature = sign("text.gz", "trusted");
  }
  ~Releases() { fs::remove_all(dir); }

  std::string sign(const std::string& file, const std::string& key) {
    run("minisign -S -s '" + (dir / key).string() + ".key' -m '" + (dir / file).string() + "' -x '" +
        (dir / file).string() + ".minisig' -t 'release 0.11.17'");
    return read_text(dir / (file + ".minisig"));
  }
};

Releases& releases() {
  static Releases r;
  return r;
}

// The update service: one answer for the check, and the package routes.
class UpdateService {
 public:
  UpdateService() {
    server_.Get("/update/linux/x86_64/0.11.16", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (manifest_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/pkg/with-length", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      accepts_.push_back(req.get_header_value("Accept"));
      res.set_content(package_, "application/octet-stream");
    });
    server_.Get("/pkg/no-length", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto body = std::make_shared<std::string>(package_);
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset < body->size()) {
                                           const size_t n = std::min<size_t>(1000, body->size() - offset);
                                           sink.write(body->data() + offset, n);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs is lost, and the join would wait for good.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~UpdateService() {
    server_.stop();
    thread_.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void offer(const std::string& version, const std::string& path, const std::string& package,
             const std::string& signature) {
    std::lock_guard lock(mu_);
    package_ = package;
    manifest_ = nlohmann::json{{"version", version},
                               {"notes", "faster"},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"url", address() + path},
                               {"signature", base64(signature)}}
                    .dump();
  }
  void offer_manifest(std::string manifest) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(manifest);
  }
  void offer_nothing() {
    std::lock_guard lock(mu_);
    manifest_.clear();
  }
  std::vector<std::string> accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string manifest_;
  std::string package_;
  std::vector<std::string> accepts_;
};

class Updates : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    write_text(program_, "the installed program");
    config_.endpoint = service_.address();
    config_.public_key = releases().public_key;
    config_.current_version = "0.11.16";
    config_.allow_loopback_http = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    std::vector<std::string> lines;
    int restarts = 0;
  };
  Outcome run_task() {
    Outcome outcome;
    run_update_task(
        Updater(config_), program_,
        [&] {
          ++outcome.restarts;
          return kivo::Status{};
        },
        [&](const std::string& line) { outcome.lines.push_back(line); });
    return outcome;
  }

  fs::path dir_ = fs::temp_directory_path() / ("updates_" + std::to_string(::getpid()));
  fs::path program_ = dir_ / "kivo";
  UpdateService service_;
  UpdaterConfig config_;
};

TEST_F(Updates, NoUpdateOrNoNewerVersion) {
  service_.offer_nothing();
  auto none = run_task();
  EXPECT_EQ(none.lines, std::vector<std::string>{"update task: Ok(())"});
  for (const char* version : {"0.11.16", "0.11.9", "0.9.99"}) {
    service_.offer(version, "/pkg/with-length", releases().package, releases().signature);
    auto same = run_task();
    EXPECT_EQ(same.lines, std::vector<std::string>{"update task: Ok(())"}) << version;
  }
  EXPECT_EQ(read_text(program_), "the installed program");
}

// Its text is kept and written again for the interface: nesting that deep
// would overflow the stack there.
TEST_F(Updates, AManifestNestedTooDeepIsRefused) {
  service_.offer_manifest(R"({"version":"0.11.17","notes":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  auto offer = Updater(config_).check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(), "The update description is not a JSON object");
}

TEST_F(Updates, NewerAndGoodIsInstalledThenRestarted) {
  service_.offer("0.11.17", "/pkg/with-length", releases().package, releases().signature);
  auto outcome = run_task();
  ASSERT_GE(outcome.lines.size(), 4u) << testing::PrintToString(outcome.lines);
  const std::string total = std::to_string(releases().package.size());
  EXPECT_EQ(outcome.lines[0].rfind("downloaded ", 0), 0u);
  EXPECT_EQ(outcome.lines[outcome.lines.size() - 4], "downloaded " + total + " from Some(" + total + ")");
  EXPECT_EQ(outcome.lines[outcome.lines.size() - 3], "download finished");
  EXPECT_EQ(outcome.lines[outcome.lines.size() - 2], "update installed");
  EXPECT_EQ(outcome.lines.back(), "update task: Ok(())");  // the restart stub came back
  EXPECT_EQ(outcome.restarts, 1);
  EXPECT_TRUE(read_text(program_) == releases().program) << "the new program is in place";
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none)
      << "keeps the installed file's mode";
  EXPECT_EQ(service_.accepts(), std::vector<std::string>{"application/octet-stream"});
  // Nothing left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Updates, NoContentLengthStillDownloads) {
  service_.offer("0.12.0", "/pkg/no-length", releases().package, releases().signature);
  auto outcome = run_task();
  int progress = 0;
  for (const auto& line : outcome.lines) {
    if (line.rfind("downloaded ", 0) == 0) {
      ++progress;
      EXPECT_NE(line.find(" from None"), std::string::npos) << line;
    }
  }
  EXPECT_GT(progress, 0);
  EXPECT_EQ(outcome.restarts, 1);
  EXPECT_TRUE(read_text(program_) == releases().program) << "the new program is in place";
}

TEST_F(Updates, RefusedPackagesLeaveTheProgramUntouched) {
  std::string flipped = releases().package;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string path, package, signature;
    const char* error;
  } cases[] = {
      {"flipped byte", "/pkg/with-length", flipped, releases().signature, "does not match its signature"},
      {"foreign key", "/pkg/with-length", releases().package, releases().foreign_signature, "signed with key"},
      {"edited trusted comment", "/pkg/with-length", releases().package, releases().edited_comment_signature,
       "trusted comment"},
      {"missing", "/pkg/missing", releases().package, releases().signature,
       "Download request failed with status: 404 Not Found"},
      {"signed but no program", "/pkg/with-length", releases().text_package, releases().text_signature,
       "not an x86-64 program"},
  };
  for (const Case& c : cases) {
    service_.offer("0.11.17", c.path, c.package, c.signature);
    auto outcome = run_task();
    ASSERT_FALSE(outcome.lines.empty()) << c.name;
    EXPECT_EQ(outcome.lines.back().rfind("update task: Err(", 0), 0u) << c.name << ": " << outcome.lines.back();
    EXPECT_NE(outcome.lines.back().find(c.error), std::string::npos) << c.name << ": " << outcome.lines.back();
    EXPECT_EQ(std::count(outcome.lines.begin(), outcome.lines.end(), "update installed"), 0) << c.name;
    EXPECT_EQ(outcome.restarts, 0) << c.name;
    EXPECT_EQ(read_text(program_), "the installed program") << c.name;
  }
}

TEST_F(Updates, OnlyHttpsUnlessLoopbackIsAllowedAndOnlyWhenConfigured) {
  config_.allow_loopback_http = false;
  service_.offer("0.11.17", "/pkg/with-length", releases().package, releases().signature);
  auto plain = run_task();
  ASSERT_EQ(plain.lines.size(), 1u);
  EXPECT_NE(plain.lines[0].find("only uses https"), std::string::npos) << plain.lines[0];

  config_.public_key.clear();
  auto unconfigured = run_task();
  EXPECT_EQ(unconfigured.lines,
            std::vector<std::string>{"update task: Err(\"Self-update is not configured in this build\")"});
}

TEST(UpdateVersions, Comparison) {
  EXPECT_EQ(version_is_newer("0.11.17", "0.11.16"), true);
  EXPECT_EQ(version_is_newer("0.12", "0.11.16"), true);
  EXPECT_EQ(version_is_newer("v1.0.0", "0.11.16"), true);
  EXPECT_EQ(version_is_newer("0.11.16", "0.11.16"), false);
  EXPECT_EQ(version_is_newer("0.11.16-rc1", "0.11.16"), false);
  EXPECT_EQ(version_is_newer("0.11.10", "0.11.16"), false);
  EXPECT_EQ(version_is_newer("latest", "0.11.16"), std::nullopt);
  EXPECT_EQ(status_text(404, ""), "404 Not Found");
  EXPECT_EQ(status_text(418, "I'm a teapot"), "418 I'm a teapot");
}

// The interface's road: check, then download and install with progress on a channel.
class RecordingSink : public kivo_lib::commands::ChannelSink {
 public:
  void channel_message(uint64_t, uint64_t, std::string message) override { messages.push_back(message); }
  void channel_end(uint64_t, uint64_t) override { ended = true; }
  std::vector<std::string> messages;
  bool ended = false;
};

TEST_F(Updates, InterfaceCommandsReportProgressOnTheChannel) {
  remember_launch({program_.string()}, program_);
  kivo_lib::commands::CommandTable table;
  // A bridge is only needed for its framework table here.
  kivo_lib::commands::CommandTable interface_table;
  kivo_lib::bridge::BridgeServer bridge(interface_table, {});
  Companions companions;
  companions.updater = config_;
  register_companion_commands(bridge, companions);
  const auto& commands = bridge.framework_commands();
  kivo_lib::commands::AppState state;

  service_.offer_nothing();
  auto none = commands.invoke("plugin:updater|check", kivo_lib::commands::InvokePayload::json({}), state);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, "null");

  service_.offer("0.11.17", "/pkg/with-length", releases().package, releases().signature);
  auto offered = commands.invoke("plugin:updater|check", kivo_lib::commands::InvokePayload::json({}), state);
  ASSERT_TRUE(offered && *offered) << (offered ? offered->error() : "");
  const auto update = nlohmann::json::parse(**offered);
  EXPECT_EQ(update["version"], "0.11.17");
  EXPECT_EQ(update["currentVersion"], "0.11.16");
  EXPECT_EQ(update["body"], "faster");
  EXPECT_EQ(update["date"], "2026-12-01T00:00:00Z");

  RecordingSink sink;
  {
    nlohmann::json args = {{"onEvent", "__CHANNEL__:7"}, {"rid", update["rid"]}};
    auto installed = commands.invoke("plugin:updater|download_and_install",
                                     kivo_lib::commands::InvokePayload::json(args), state, &sink);
    ASSERT_TRUE(installed && *installed) << (installed && !*installed ? installed->error() : "");
  }
  ASSERT_GE(sink.messages.size(), 3u);
  const auto started = nlohmann::json::parse(sink.messages.front());
  EXPECT_EQ(started["event"], "Started");
  EXPECT_EQ(started["data"]["contentLength"], releases().package.size());
  uint64_t received = 0;
  for (size_t i = 1; i + 1 < sink.messages.size(); ++i) {
    const auto progress = nlohmann::json::parse(sink.messages[i]);
    EXPECT_EQ(progress["event"], "Progress");
    received += progress["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, releases().package.size());
  EXPECT_EQ(nlohmann::json::parse(sink.messages.back())["event"], "Finished");
  EXPECT_TRUE(sink.ended);
  EXPECT_TRUE(read_text(program_) == releases().program) << "the new program is in place";

  auto unknown = commands.invoke("plugin:updater|download_and_install",
                                 kivo_lib::commands::InvokePayload::json({{"onEvent", "__CHANNEL__:8"}, {"rid", 999}}),
                                 state, &sink);
  ASSERT_TRUE(unknown && !*unknown);
}

TEST(Restart, WaitsForTheRunningRender) {
  auto& gate = kivo_lib::generation::render_gate();
  auto pass = gate.enter();
  ASSERT_TRUE(pass.has_value());
  remember_launch({"/nonexistent/kivo"}, "/nonexistent/kivo");

  std::atomic<bool> returned{false};
  kivo::Status outcome;
  std::thread restart([&] {
    outcome = restart_in_place();
    returned = true;
  });
  // The restart closes the gate first, then waits for the render's pass.
  while (!gate.is_closed()) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(gate.try_enter().has_value()) << "no new render starts";
  pass.reset();
  restart.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("Restart failed"), std::string::npos) << outcome.error();
  // A restart that could not happen lets renders run again.
  EXPECT_FALSE(gate.is_closed());
  EXPECT_TRUE(gate.try_enter().has_value());
}

// A hand-over that cannot be prepared stops the restart before the exec: the
// program (here /bin/false, which would end this test with status 1) is
// never run, renders may start again and the page is told why.
TEST(Restart, DoesNotHappenWhenTheHandOverCannotBePrepared) {
  remember_launch({"/bin/false"}, "/bin/false");
  int undone = 0;
  set_restart_handover([] { return kivo::Status(kivo::Error{"the sessions could not be written"}); },
                       [&undone] { ++undone; });
  std::string told;
  set_restart_failure_notice([&told](const std::string& why) { told = why; });
  const kivo::Status outcome = restart_in_place();
  set_restart_handover(nullptr, nullptr);
  set_restart_failure_notice(nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "KIVO did not relaunch and serves on as before: the sessions could not be written");
  EXPECT_EQ(told, outcome.error());
  EXPECT_EQ(undone, 0) << "nothing to undo: the preparation undid itself";
  auto& gate = kivo_lib::generation::render_gate();
  EXPECT_FALSE(gate.is_closed());
  EXPECT_TRUE(gate.try_enter().has_value());
}

// The page's relaunch is answered before the restart goes ahead, with
// whether it waits for a render; one under way is not begun twice.
TEST(Restart, ThePageIsAnsweredFirstAndToldWhenItWaitsForARender) {
  auto& gate = kivo_lib::generation::render_gate();
  auto pass = gate.enter();
  ASSERT_TRUE(pass.has_value());
  remember_launch({"/nonexistent/kivo"}, "/nonexistent/kivo");
  std::atomic<int> told{0};
  std::string why;
  std::mutex mu;
  set_restart_failure_notice([&](const std::string& text) {
    std::lock_guard lock(mu);
    why = text;
    ++told;
  });
  kivo_lib::commands::CommandTable interface_table;
  kivo_lib::bridge::BridgeServer bridge(interface_table, {});
  Companions services;
  register_companion_commands(bridge, services);
  auto first = bridge.framework_commands().invoke(
      "plugin:process|restart", kivo_lib::commands::InvokePayload::json(nlohmann::json::object()), {}, nullptr);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(nlohmann::json::parse(first->value()), nlohmann::json::parse(R"({"restarting":true,"waits_for_render":true,"waits_for_commands":[]})"));
  while (!gate.is_closed()) std::this_thread::yield();
  EXPECT_EQ(told.load(), 0) << "the restart waits for the render";
  pass.reset();
  while (told.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  set_restart_failure_notice(nullptr);
  std::lock_guard lock(mu);
  EXPECT_NE(why.find("Restart failed"), std::string::npos) << why;
  EXPECT_FALSE(gate.is_closed());
}

}  // namespace
