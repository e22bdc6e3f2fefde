// What the queue tests of the local engines share: a fresh folder with the
// system and queue stores (no ComfyUI to make room on), a runtime on a fake
// clock, the engine table swapped for the test's and put back after, a probe
// that notes the stored status at each driver event and can write CANCEL at
// a chosen step, as the page would, and the checks of how a render ended.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/generation/dispatch/engine_registry.h"
#include "app/queue/queue_runner.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "core/files/png_metadata.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {

class LocalRenderQueueTest : public ::testing::Test {
 protected:
  // The folder is named after the prefix, the process and the test.
  void open_stores(const std::string& prefix) {
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    system_ = kivo_core::db::Database::open((dir_ / "system.db").string());
    queue_ = kivo_core::db::Database::open((dir_ / "queue.db").string());
    auto settings = kivo_core::db_system::get_kivo_settings(system_);
    ASSERT_TRUE(settings.ok()) << settings.error();
    settings->comfy_url.reset();
    kivo_core::db_system::update_kivo_settings(system_, *settings);
    clock_.set_auto_advance(true);
  }

  void use_engines(std::function<void(generation::EngineRegistry&)> setup) {
    saved_ = generation::registered_engines();
    swapped_ = true;
    generation::register_engines(std::move(setup));
  }

  void TearDown() override {
    if (swapped_) generation::register_engines([this](generation::EngineRegistry& engines) { engines = saved_; });
    runtime_.shutdown();
    system_.reset();
    queue_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // For a driver's run options: notes "STATUS step" of render "1" at each
  // event, and at the "step" event of `cancel_at_step_` stores CANCEL.
  std::function<void(const std::string&)> status_probe() {
    return [this](const std::string& event) {
      auto r = kivo_core::db_queue::get_render(queue_, "1");
      std::lock_guard lock(mutex_);
      seen_.push_back(r.ok() ? r->status + (r->step ? " " + std::to_string(*r->step) : "") : r.error());
      if (event == "step" && cancel_at_step_ && r.ok() && r->step == *cancel_at_step_) {
        (void)kivo_core::db_queue::update_render_with(queue_, "1", [](RenderModelV3& stored) {
          stored.status = "CANCEL";
          return true;
        });
      }
    };
  }

  // A driver's options from `checkpoint` with status_probe() as their probe.
  template <typename Checkpoint>
  auto probed_options(const Checkpoint& checkpoint) {
    auto options = checkpoint.run_options();
    options.probe = status_probe();
    return options;
  }

  // Render "1", queued: "red cat", 40 x 32, seed 7, its picture `file` in
  // the folder.
  RenderModelV3 queued_render(uint64_t steps, const std::string& pipeline, const std::string& file) const {
    RenderModelV3 r;
    r.id = "1";
    r.status = "QUEUED";
    r.pos = "red cat";
    r.neg = "";
    r.seed = 7;
    r.width = 40;
    r.height = 32;
    r.steps = steps;
    r.pipeline = pipeline;
    r.filename = (dir_ / file).string();
    return r;
  }

  // Stores the render and runs one cycle of the real runner and dispatch.
  CycleEnd queue_and_run(const RenderModelV3& render) {
    auto stored = kivo_core::db_queue::update_render(queue_, render);
    EXPECT_TRUE(stored.ok()) << stored.error();
    QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
    return runner.run_cycle();
  }

  RenderModelV3 stored() {
    auto r = kivo_core::db_queue::get_render(queue_, "1");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : RenderModelV3{};
  }

  // The record embedded in the picture `file` of the folder; none (and a
  // failure) when it cannot be read or holds none.
  std::optional<RenderModelV3> picture_record(const std::string& file) const {
    auto record = kivo_core::files::png_load_metadata((dir_ / file).string());
    EXPECT_TRUE(record.ok()) << record.error();
    if (!record.ok()) return std::nullopt;
    EXPECT_TRUE(record->has_value());
    return *record;
  }

  // The render ended in ERROR with `notes` before the driver loaded anything,
  // and left no picture `file`.
  void expect_error_before_loading(const std::string& notes, const std::string& file) {
    EXPECT_TRUE(seen_.empty());
    const auto after = stored();
    EXPECT_EQ(after.status, "ERROR");
    EXPECT_EQ(after.notes, notes);
    EXPECT_FALSE(std::filesystem::exists(dir_ / file));
  }

  std::filesystem::path dir_;
  DbHandle system_, queue_;
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::optional<uint64_t> cancel_at_step_;

 private:
  generation::EngineRegistry saved_;
  bool swapped_ = false;
};

}  // namespace kivo_lib::queue
