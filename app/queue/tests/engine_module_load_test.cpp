// The tensor engines load on the first render, not before: this program
// links no tensor library. Start-up work and the interface's commands run
// with libtorch absent from the process; the first render through the queue
// opens the engine module (here the one on the tiny SDXL checkpoint) and the
// render finishes with its picture. A missing module is the render's error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/queue/queue_runner.h"
#include "comfyui-client/tests/fake/fake_comfyui.h"
#include "core/files/files.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether a libtorch library is mapped into this process.
bool libtorch_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libtorch") != std::string::npos || line.find("libc10") != std::string::npos) return true;
  }
  return false;
}

class EngineModuleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(libtorch_mapped()) << "the test program itself must not link libtorch";
    auto served = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(served.ok()) << served.error();
    server_ = std::move(*served);
    client_ = std::make_unique<bridge::BridgeClient>(server_->port(), server_->secret(), server_->host());
    json settings = call("get_kivo_settings");
    settings["comfy_url"] = comfy_.base_url();
    call("update_kivo_settings", json{{"newSettings", settings}});
    clock_.set_auto_advance(true);
  }

  void TearDown() override { runtime_.shutdown(); }

  json call(const std::string& command, const json& args = json::object()) {
    auto answer = client_->call(command, args.dump());
    if (!answer.ok()) {
      ADD_FAILURE() << command << ": " << answer.error();
      return nullptr;
    }
    return json::parse(*answer);
  }

  // Queues a small render the way the Generate form does; its id.
  std::string queue_render() {
    const json render{{"status", "QUEUED"}, {"pos", "red cat, blue sky"}, {"neg", "dog"}, {"seed", 42},
                      {"width", 64},        {"height", 64},               {"steps", 2},     {"guidance", 7.5},
                      {"img2imgstrength", 0.0}, {"bitdepth", 32},          {"pipeline", "SDXL"}};
    const json answer = call("generate", json{{"render", render}});
    EXPECT_TRUE(answer.is_string()) << answer.dump();
    for (const json& entry : call("get_queue")) {
      if (entry.value("filename", json()) == answer && entry["id"].is_string()) return entry["id"];
    }
    ADD_FAILURE() << "the queued render is not listed";
    return "";
  }

  RenderModelV3 get_render(const std::string& id) {
    auto answer = client_->call("get_render", json{{"id", id}}.dump());
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    if (!answer.ok()) return {};
    auto record = RenderModelV3::from_json_text(*answer);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
    return record.ok() ? *record : RenderModelV3{};
  }

  CycleEnd run_one_render(QueueRunner& runner) {
    CycleEnd end = CycleEnd::Idle;
    for (int cycle = 0; cycle < 5 && end != CycleEnd::Rendered; ++cycle) end = runner.run_cycle();
    return end;
  }

  commands::testing::TempHome home_;
  kivo_test::FakeComfyUI comfy_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::unique_ptr<bridge::BridgeClient> client_;
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
};

TEST_F(EngineModuleLoadTest, FirstRenderLoadsTheEnginesAndFinishes) {
  generation::set_engine_module_path(KIVO_TINY_ENGINE_MODULE);
  const std::string id = queue_render();
  ASSERT_FALSE(id.empty());
  call("get_queue");
  call("get_kivo_settings");
  EXPECT_FALSE(libtorch_mapped()) << "commands before the first render loaded libtorch";
  EXPECT_FALSE(generation::engine_module_loaded());

  QueueRunner runner{home_.queue, home_.system, runtime_, dispatch_on(runtime_)};
  ASSERT_EQ(run_one_render(runner), CycleEnd::Rendered);
  EXPECT_TRUE(generation::engine_module_loaded());
  EXPECT_TRUE(libtorch_mapped());

  const RenderModelV3 done = get_render(id);
  EXPECT_EQ(done.status, "FINISHED") << done.notes.value_or("");
  ASSERT_TRUE(done.filename);
  auto meta = kivo_core::files::load_metadata(*done.filename);
  ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "no record" : meta.error());
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_EQ((*meta)->seed, 42u);

  // A second render uses the module already loaded.
  const std::string second = queue_render();
  ASSERT_EQ(run_one_render(runner), CycleEnd::Rendered);
  EXPECT_EQ(get_render(second).status, "FINISHED");
}

TEST_F(EngineModuleLoadTest, MissingModuleIsTheRendersErrorAndLoadsNothing) {
  const fs::path missing = fs::path(home_.path()) / "no-such-module" / "libkivo_engines.so";
  generation::set_engine_module_path(missing);
  const std::string id = queue_render();
  ASSERT_FALSE(id.empty());

  QueueRunner runner{home_.queue, home_.system, runtime_, dispatch_on(runtime_)};
  ASSERT_EQ(run_one_render(runner), CycleEnd::Rendered);
  const RenderModelV3 failed = get_render(id);
  EXPECT_EQ(failed.status, "ERROR");
  const std::string notes = failed.notes.value_or("");
  EXPECT_NE(notes.find("The tensor engines could not be loaded from " + missing.string()), std::string::npos)
      << notes;
  EXPECT_FALSE(generation::engine_module_loaded());
  EXPECT_FALSE(libtorch_mapped());
}

}  // namespace
}  // namespace kivo_lib::queue
