// A Z-Image render through the queue: the runner picks the stored render,
// the real dispatch hands it to the Z-Image engine of the local engines
// (its defaults: the hub from the environment, bfloat16 networks) on the
// tiny checkpoint in an offline hub cache, and the record ends FINISHED with
// the PNG carrying it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/generation/dispatch/engine_registry.h"
#include "app/generation/engines/local_engines.h"
#include "app/queue/queue_runner.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "core/files/png_metadata.h"
#include "core/models/z_image/tests/tiny_z_image_checkpoint.h"
#include "core/tensor/image_io.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {
namespace {

namespace dbq = kivo_core::db_queue;
namespace fs = std::filesystem;

class ZImageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-z-image-queue-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string error;
    checkpoint_ = kivo_test::TinyZImageCheckpoint::create(dir_ / "hf", &error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    // The engine's own hub client reads these.
    ::setenv("HF_HOME", checkpoint_->hub_home().c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);

    system_ = kivo_core::db::Database::open((dir_ / "system.db").string());
    queue_ = kivo_core::db::Database::open((dir_ / "queue.db").string());
    // No ComfyUI to make room on.
    auto settings = kivo_core::db_system::get_kivo_settings(system_);
    ASSERT_TRUE(settings.ok()) << settings.error();
    settings->comfy_url.reset();
    kivo_core::db_system::update_kivo_settings(system_, *settings);
    clock_.set_auto_advance(true);

    saved_ = generation::registered_engines();
    generation::register_engines([](generation::EngineRegistry& engines) {
      engines = {};
      generation::add_local_engines(engines);
    });
  }
  void TearDown() override {
    generation::register_engines([this](generation::EngineRegistry& engines) { engines = saved_; });
    runtime_.shutdown();
    system_.reset();
    queue_.reset();
    ::unsetenv("HF_HOME");
    ::unsetenv("HF_HUB_OFFLINE");
    fs::remove_all(dir_);
  }

  RenderModelV3 render(uint64_t steps) const {
    RenderModelV3 r;
    r.id = "1";
    r.status = "QUEUED";
    r.pos = "a red cat on the moon";
    r.neg = "";
    r.seed = 7;
    r.width = 48;
    r.height = 32;
    r.steps = steps;
    r.pipeline = "Z-IMAGE";
    r.reponame = kivo_test::kBase;
    r.filename = (dir_ / "z-image.png").string();
    return r;
  }

  RenderModelV3 stored() {
    auto r = dbq::get_render(queue_, "1");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : RenderModelV3{};
  }

  std::unique_ptr<kivo_test::TinyZImageCheckpoint> checkpoint_;
  fs::path dir_;
  DbHandle system_, queue_;
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
  generation::EngineRegistry saved_;
};

TEST_F(ZImageQueueTest, QueuedRenderEndsFinishedWithItsPicture) {
  ASSERT_TRUE(dbq::update_render(queue_, render(2)).ok());
  QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
  EXPECT_EQ(runner.run_cycle(), CycleEnd::Rendered);
  const auto after = stored();
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");

  auto record = kivo_core::files::png_load_metadata((dir_ / "z-image.png").string());
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_TRUE(record->has_value());
  // The driver embeds the status it had while writing.
  EXPECT_EQ((*record)->status, "RENDERING");
  EXPECT_EQ((*record)->pipeline, "Z-IMAGE");
  EXPECT_EQ((*record)->pos, "a red cat on the moon");
  auto picture = kivo_core::files::image_to_tensor((dir_ / "z-image.png").string(), kivo::tensor::DType::F32);
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture->sizes().vec(), (std::vector<int64_t>{1, 3, 32, 48}));
}

TEST_F(ZImageQueueTest, BadSizeEndsInErrorWithoutAPicture) {
  RenderModelV3 r = render(2);
  r.width = 40;
  ASSERT_TRUE(dbq::update_render(queue_, r).ok());
  QueueRunner runner{queue_, system_, runtime_, dispatch_on(runtime_)};
  EXPECT_EQ(runner.run_cycle(), CycleEnd::Rendered);
  const auto after = stored();
  EXPECT_EQ(after.status, "ERROR");
  EXPECT_NE(after.notes.value_or("").find("divisible by 16"), std::string::npos) << after.notes.value_or("");
  EXPECT_FALSE(fs::exists(dir_ / "z-image.png"));
}

}  // namespace
}  // namespace kivo_lib::queue
