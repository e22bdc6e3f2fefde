// Three processes: a sending kivo, a worker kivo (SDXL on the tiny
// checkpoint, slowed per step so faults land mid-render) and the fake
// service with its state kept across restarts. Renders go out through the
// sender's interface bridge, are rendered by the worker and come home.
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "app/bridge/bridge_secret.h"
#include "app/bridge/request_proof.h"
#include "app/network_render/tests/network_test_support.h"
#include "app/tests/child_process.h"
#include "core/db/db.h"
#include "core/db/db_system.h"
#include "core/files/files.h"
#include "core/tensor/image_codec.h"
#include "platform/build_paths.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Bounds for a hung process only; nothing here measures time.
constexpr auto kStartDeadline = 120s;
constexpr auto kWaitDeadline = 300s;
const std::string kSender = kivo_build::binary_dir() + "/app/kivo";
const std::string kWorker = kivo_build::binary_dir() + "/app/queue/tests/kivo_tiny_sdxl";

// The sender's interface, opened the way a browser opens it.
class SenderBridge {
 public:
  explicit SenderBridge(const std::string& open_address) {
    std::smatch m;
    const std::regex pattern(R"(http://(127\.\d+\.\d+\.\d+):(\d+)(/open\?token=\S+))");
    if (!std::regex_match(open_address, m, pattern)) throw std::runtime_error("no open address: " + open_address);
    host_ = m[1];
    port_ = std::stoi(m[2]);
    http_ = std::make_unique<httplib::Client>(host_, port_);
    auto opened = http_->Get(m[3].str());
    if (!opened || opened->status != 303) throw std::runtime_error("the open address was refused");
    // The page's secret comes in the redirect's fragment.
    const std::string location = opened->get_header_value("Location");
    if (location.rfind("/#s=", 0) != 0) throw std::runtime_error("the open address gave no session secret");
    secret_ = location.substr(4, 64);
  }

  // The command's JSON answer, or its error text.
  kivo::Result<json> call(const std::string& command, const json& args) {
    // The page proves its secret for each request; the secret itself is never sent.
    const std::string target = "/invoke/" + command;
    const std::string body = args.dump();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string proof = kivo_lib::bridge::sign_request(secret_, {"POST", target, port_, body}, now,
                                                             kivo_lib::bridge::random_hex(16));
    httplib::Headers headers{{"X-Kivo-Auth", proof}, {"Origin", "http://" + host_ + ":" + std::to_string(port_)}};
    auto res = http_->Post(target, headers, body, "application/json");
    if (!res) return kivo::make_error("no answer");
    if (res->status != 200) return kivo::make_error(res->body);
    return json::parse(res->body);
  }

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> http_;
  std::string secret_;
};

class RenderNetworkEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    me = fake.add_user({{"email", "both@example.test"}});
    fake.put_worker({{"id", "w-net"}, {"user_id", me.id}, {"machine_id", "pod-worker"}, {"status", "ACTIVE"}});
    for (const kivo_test::TempAppDir* home : {&sender, &worker}) prepare_settings(*home);
    kivo_core::files::RgbImage picture{64, 64, std::vector<uint8_t>(64 * 64 * 3, 0)};
    for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<uint8_t>((i * 7) % 251);
    source = sender.app() + "img2img/fox-source.png";
    ASSERT_TRUE(kivo_core::files::encode_image_file(picture, source));
    start_worker();
    start_sender();
  }

  void TearDown() override {
    if (sender_process) sender_process->signal_and_wait(SIGTERM, 30s);
    if (worker_process) worker_process->signal_and_wait(SIGTERM, 30s);
  }

  void prepare_settings(const kivo_test::TempAppDir& home) {
    auto system =
        kivo_core::db::Database::open(home.app() + "config/" + std::string(kivo_core::db_system::kSystemFileName));
    (void)kivo_core::db_system::update_settings_with(system, [&](kivo_core::entities::KivoSettings& s) {
      s.rerorez_settings.api_key = me.token;
      s.comfy_url = "http://127.0.0.1:1";  // no ComfyUI here: its clean-up fails at once
      return true;
    });
  }

  std::map<std::string, std::string> environment(const kivo_test::TempAppDir& home, const std::string& pod) const {
    return {{"HOME", home.home()},
            {"SHELL", "/bin/sh"},
            {"PATH", "/usr/bin:/bin"},
            {"KIVO_SERVICE_URL", fake.base_address()},
            {"RUNPOD_POD_ID", pod},
            {"HF_HOME", home.home() + "/hf"},
            {"KIVO_TINY_STEP_DELAY_MS", "400"},
            // The tiny checkpoint's folder outlives a killed worker: keep it
            // in the home folder, which the test removes.
            {"TMPDIR", home.home()}};
  }

  void start_worker() {
    worker_process = std::make_unique<kivo_test::ChildProcess>(
        std::vector<std::string>{kWorker, "--headless", "--download-images", "false"},
        environment(worker, "pod-worker"));
    ASSERT_TRUE(worker_process->wait_for_stdout_line("KIVO server started. ** Headless mode", kStartDeadline))
        << worker_process->out() << worker_process->err();
  }

  void start_sender() {
    sender_process = std::make_unique<kivo_test::ChildProcess>(std::vector<std::string>{kSender},
                                                                environment(sender, "pod-sender"));
    ASSERT_TRUE(sender_process->wait_for_stdout_line("KIVO interface: ", kStartDeadline))
        << sender_process->out() << sender_process->err();
    std::string address;
    for (const std::string& line : sender_process->out_lines()) {
      if (line.rfind("KIVO interface: ", 0) == 0) address = line.substr(16);
    }
    bridge = std::make_unique<SenderBridge>(address);
  }

  // Sends a render to the network the way the interface's draft card does:
  // the network render on the service, and a local NETWORK placeholder.
  std::string send(const std::string& prompt, bool with_source) {
    json render = {{"status", "QUEUED"}, {"pos", prompt}, {"seed", 7},    {"width", 64},
                   {"height", 64},       {"steps", 5},    {"guidance", 5.0}, {"img2imgstrength", 0.0},
                   {"bitdepth", 32},     {"pipeline", "SDXL"}};
    if (with_source) {
      render["img2img"] = source;
      render["img2imgstrength"] = 0.5;
    }
    auto created = bridge->call("network_render_create", {{"input", {{"render", render}}}});
    if (!created.ok()) {
      ADD_FAILURE() << created.error();
      return "";
    }
    const std::string id = (*created)["id"];
    json local = render;
    local["id"] = id;
    local["status"] = "NETWORK";
    auto kept = bridge->call("update_render", {{"render", local}});
    EXPECT_TRUE(kept.ok()) << kept.error();
    return id;
  }

  json network_render(const std::string& id) { return fake.state()["network_renders"][id]; }

  // Reads what the two programs printed meanwhile (a full pipe would stop
  // them) and waits a little.
  void drain_output() {
    for (auto* child : {worker_process.get(), sender_process.get()}) {
      if (child) (void)child->wait_for_stdout_line("\x01 no such line", 50ms);
    }
  }

  // Polls the fake's state until `done` holds.
  bool wait_for(const std::string& id, const std::function<bool(const json&)>& done) {
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (std::chrono::steady_clock::now() < end) {
      try {
        if (done(network_render(id))) return true;
      } catch (const std::exception&) {
        // The fake is being restarted.
      }
      drain_output();
    }
    ADD_FAILURE() << "network render " << id << " never got there: " << network_render(id).dump() << "\nworker:\n"
                  << worker_process->out() << "\nsender:\n"
                  << sender_process->out();
    return false;
  }
  static bool has_status(const json& nr, const std::string& status) { return nr.value("status", "") == status; }

  // The retrieved file of a network render in the sender's renders folder.
  std::optional<std::string> retrieved_file(const std::string& id) {
    const json nr = network_render(id);
    if (!nr.contains("render_files") || nr["render_files"].empty()) return std::nullopt;
    const std::string path = sender.app() + "renders/" + nr["render_files"][0].get<std::string>();
    if (!fs::exists(path)) return std::nullopt;
    return path;
  }

  void expect_home(const std::string& id) {
    ASSERT_TRUE(wait_for(id, [](const json& nr) { return has_status(nr, "DOWNLOADED"); }));
    const auto file = retrieved_file(id);
    ASSERT_TRUE(file) << network_render(id).dump();
    auto record = kivo_core::files::load_metadata(*file);
    ASSERT_TRUE(record.ok() && record->has_value()) << *file;
    auto local = bridge->call("get_render", {{"id", id}});
    EXPECT_FALSE(local.ok()) << "the NETWORK placeholder is still there";
  }

  kivo_test::TempAppDir state_dir;
  kivo_test::FakeServiceProcess fake{state_dir.home() + "/fake-state.json"};
  kivo_test::TempAppDir sender;
  kivo_test::TempAppDir worker;
  kivo_test::SeededUser me;
  std::string source;
  std::unique_ptr<kivo_test::ChildProcess> worker_process;
  std::unique_ptr<kivo_test::ChildProcess> sender_process;
  std::unique_ptr<SenderBridge> bridge;
};

TEST_F(RenderNetworkEndToEnd, RendersGoOutAndComeHomeThroughFaults) {
  // An image-to-image render, rendered elsewhere, comes home with its record
  // and its source.
  {
    SCOPED_TRACE("image-to-image render");
    const std::string id = send("a red fox", true);
    ASSERT_NO_FATAL_FAILURE(expect_home(id));
    const auto file = retrieved_file(id);
    ASSERT_TRUE(file);
    auto record = kivo_core::files::load_metadata(*file);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->img2img, sender.app() + "img2img/fox-source.png");
    EXPECT_EQ((*record)->pos, "a red fox");
    EXPECT_TRUE(fs::exists(sender.app() + "img2img/fox-source.png"));
    EXPECT_TRUE(fs::is_empty(worker.app() + "network-renders") ||
                (fs::exists(worker.app() + "network-renders/worker-job.json") == false));
  }
  // The service goes away mid-render and comes back with its records.
  {
    SCOPED_TRACE("service restarted mid-render");
    const std::string id = send("a fox in the snow", false);
    ASSERT_TRUE(wait_for(id, [](const json& nr) { return has_status(nr, "RENDERING"); }));
    fake.restart();
    ASSERT_NO_FATAL_FAILURE(expect_home(id));
  }
  // The worker is killed mid-render: the job ends in ERROR when it comes
  // back, and the next job renders.
  {
    SCOPED_TRACE("worker killed mid-render");
    const std::string cut = send("a fox that never was", false);
    ASSERT_TRUE(wait_for(cut, [](const json& nr) { return has_status(nr, "RENDERING"); }));
    worker_process->signal_and_wait(SIGKILL, 30s);
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_TRUE(wait_for(cut, [](const json& nr) { return has_status(nr, "ERROR"); }));
    EXPECT_EQ(network_render(cut)["render"]["notes"], "the worker stopped while rendering");
    ASSERT_NO_FATAL_FAILURE(expect_home(send("the next fox", false)));
  }
  // An upload refused once is sent again.
  {
    SCOPED_TRACE("upload refused once");
    fake.add_fault({{"method", "POST"}, {"path", "/network_renders_file"}, {"status", 500}, {"times", 1}});
    ASSERT_NO_FATAL_FAILURE(expect_home(send("a patient fox", false)));
  }
  // An upload refused every time ends in ERROR naming the status; the
  // worker keeps the output.
  {
    SCOPED_TRACE("upload always refused");
    fake.add_fault({{"method", "POST"}, {"path", "/network_renders_file"}, {"status", 500}, {"times", 1000}});
    const std::string id = send("an unlucky fox", false);
    ASSERT_TRUE(wait_for(id, [](const json& nr) { return has_status(nr, "ERROR"); }));
    EXPECT_NE(network_render(id)["render"]["notes"].get<std::string>().find("500"), std::string::npos);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(worker.app() + "network-renders")) {
      if (entry.path().extension() == ".png" && entry.path().filename().string().find("an_unlucky_fox") !=
                                                    std::string::npos) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept);
    fake.clear_faults();
  }
}

}  // namespace
