// A Z-Image render through the queue: the runner picks the stored render,
// the real dispatch hands it to the Z-Image engine of the local engines
// (its defaults: the hub from the environment, bfloat16 networks) on the
// tiny checkpoint in an offline hub cache, and the record ends FINISHED with
// the PNG carrying it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/generation/engines/local_engines.h"
#include "app/queue/tests/local_render_queue_fixture.h"
#include "core/models/z_image/tests/tiny_z_image_checkpoint.h"
#include "core/tensor/image_io.h"

namespace kivo_lib::queue {
namespace {

namespace fs = std::filesystem;

class ZImageQueueTest : public LocalRenderQueueTest {
 protected:
  void SetUp() override {
    open_stores("kivo-z-image-queue");
    std::string error;
    checkpoint_ = kivo_test::TinyZImageCheckpoint::create(dir_ / "hf", &error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    // The engine's own hub client reads these.
    ::setenv("HF_HOME", checkpoint_->hub_home().c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    use_engines([](generation::EngineRegistry& engines) {
      engines = {};
      generation::add_local_engines(engines);
    });
  }
  void TearDown() override {
    LocalRenderQueueTest::TearDown();
    ::unsetenv("HF_HOME");
    ::unsetenv("HF_HUB_OFFLINE");
  }

  RenderModelV3 render(uint64_t steps) const {
    RenderModelV3 r = queued_render(steps, "Z-IMAGE", "z-image.png");
    r.pos = "a red cat on the moon";
    r.width = 48;
    r.reponame = kivo_test::kBase;
    return r;
  }

  std::unique_ptr<kivo_test::TinyZImageCheckpoint> checkpoint_;
};

TEST_F(ZImageQueueTest, QueuedRenderEndsFinishedWithItsPicture) {
  EXPECT_EQ(queue_and_run(render(2)), CycleEnd::Rendered);
  const auto after = stored();
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");

  const auto record = picture_record("z-image.png");
  ASSERT_TRUE(record.has_value());
  // The driver embeds the status it had while writing.
  EXPECT_EQ(record->status, "RENDERING");
  EXPECT_EQ(record->pipeline, "Z-IMAGE");
  EXPECT_EQ(record->pos, "a red cat on the moon");
  auto picture = kivo_core::files::image_to_tensor((dir_ / "z-image.png").string(), kivo::tensor::DType::F32);
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture->sizes().vec(), (std::vector<int64_t>{1, 3, 32, 48}));
}

TEST_F(ZImageQueueTest, BadSizeEndsInErrorWithoutAPicture) {
  RenderModelV3 r = render(2);
  r.width = 40;
  EXPECT_EQ(queue_and_run(r), CycleEnd::Rendered);
  const auto after = stored();
  EXPECT_EQ(after.status, "ERROR");
  EXPECT_NE(after.notes.value_or("").find("divisible by 16"), std::string::npos) << after.notes.value_or("");
  EXPECT_FALSE(fs::exists(dir_ / "z-image.png"));
}

}  // namespace
}  // namespace kivo_lib::queue
