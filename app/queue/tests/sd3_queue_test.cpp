// An SD3 render through the queue: the runner picks the stored render, the
// real dispatch hands it to the SD3 driver of the local engines on a tiny
// checkpoint, and the record goes LOADING, RENDERING with each step, then
// FINISHED, with the PNG carrying the RENDERED record. A CANCEL seen by the
// sampler stays CANCEL, and bad settings end in ERROR before anything loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/generation/dispatch/engine_registry.h"
#include "app/generation/engines/local_engines.h"
#include "app/queue/queue_runner.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {
namespace {

namespace dbq = kivo_core::db_queue;
namespace fs = std::filesystem;

class Sd3QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_sd3_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    dir_ = fs::temp_directory_path() / ("kivo-sd3-queue-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    system_ = kivo_core::db::Database::open((dir_ / "system.db").string());
    queue_ = kivo_core::db::Database::open((dir_ / "queue.db").string());
    // No ComfyUI to make room on.
    auto settings = kivo_core::db_system::get_kivo_settings(system_);
    ASSERT_TRUE(settings.ok()) << settings.error();
    settings->comfy_url.reset();
    kivo_core::db_system::update_kivo_settings(system_, *settings);
    clock_.set_auto_advance(true);

    saved_ = generation::registered_engines();
    generation::register_engines([this](generation::EngineRegistry& engines) {
      generation::add_local_engines(engines, {}, {}, [this] {
        auto options = checkpoint_->run_options();
        options.probe = [this](const std::string& event) {
          auto r = dbq::get_render(queue_, "1");
          std::lock_guard lock(mutex_);
          seen_.push_back(r.ok() ? r->status + (r->step ? " " + std::to_string(*r->step) : "") : r.error());
          if (event == "step" && cancel_at_step_ && r.ok() && r->step == *cancel_at_step_) {
            (void)dbq::update_render_with(queue_, "1", [](RenderModelV3& stored) {
              stored.status = "CANCEL";
              return true;
            });
          }
        };
        return options;
      });
    });
  }
  void TearDown() override {
    generation::register_engines([this](generation::EngineRegistry& engines) { engines = saved_; });
    runtime_.shutdown();
    system_.reset();
    queue_.reset();
    fs::remove_all(dir_);
  }

  RenderModelV3 render(uint64_t steps) const {
    RenderModelV3 r;
    r.id = "1";
    r.status = "QUEUED";
    r.pos = "red cat";
    r.neg = "";
    r.seed = 7;
    r.width = 40;
    r.height = 32;
    r.steps = steps;
    r.pipeline = "SD35_LARGE";
    r.filename = (dir_ / "sd3.png").string();
    return r;
  }

  RenderModelV3 stored() {
    auto r = dbq::get_render(queue_, "1");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : RenderModelV3{};
  }

  const kivo_test::TinySd3Checkpoint* checkpoint_ = nullptr;
  fs::path dir_;
  DbHandle system_, queue_;
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
  generation::EngineRegistry saved_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::optional<uint64_t> cancel_at_step_;
};

TEST_F(Sd3QueueTest, QueuedRenderEndsFinishedWithItsPicture) {
  ASSERT_TRUE(dbq::update_render(queue_, render(3)).ok());
  QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
  EXPECT_EQ(runner.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(seen_, (std::vector<std::string>{"LOADING", "RENDERING 0", "RENDERING 1", "RENDERING 2"}));
  const auto after = stored();
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  auto record = kivo_core::files::png_load_metadata((dir_ / "sd3.png").string());
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->status, "RENDERED");
  EXPECT_EQ((*record)->pipeline, "SD35_LARGE");
  EXPECT_EQ((*record)->repofiles, (std::vector<std::string>{"sd3.5_large.safetensors"}));
}

TEST_F(Sd3QueueTest, CancelStaysCancelAndThePictureIsWritten) {
  cancel_at_step_ = 1;
  ASSERT_TRUE(dbq::update_render(queue_, render(4)).ok());
  QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
  EXPECT_EQ(runner.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(seen_, (std::vector<std::string>{"LOADING", "RENDERING 0", "RENDERING 1"}));
  EXPECT_EQ(stored().status, "CANCEL");
  EXPECT_TRUE(fs::exists(dir_ / "sd3.png"));
}

TEST_F(Sd3QueueTest, BadStrengthEndsInErrorBeforeLoading) {
  RenderModelV3 r = render(3);
  r.img2imgstrength = 1.5;
  ASSERT_TRUE(dbq::update_render(queue_, r).ok());
  QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
  EXPECT_EQ(runner.run_cycle(), CycleEnd::Rendered);
  EXPECT_TRUE(seen_.empty());
  const auto after = stored();
  EXPECT_EQ(after.status, "ERROR");
  EXPECT_EQ(after.notes, "img2img-strength should be between 0 and 1, got 1.5");
  EXPECT_FALSE(fs::exists(dir_ / "sd3.png"));
}

}  // namespace
}  // namespace kivo_lib::queue
