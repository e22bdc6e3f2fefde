// An SD3 render through the queue: the runner picks the stored render, the
// real dispatch hands it to the SD3 driver of the local engines on a tiny
// checkpoint, and the record goes LOADING, RENDERING with each step, then
// FINISHED, with the PNG carrying the RENDERED record. A CANCEL seen by the
// sampler stays CANCEL, and bad settings end in ERROR before anything loads.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/generation/engines/local_engines.h"
#include "app/queue/tests/local_render_queue_fixture.h"
#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"

namespace kivo_lib::queue {
namespace {

namespace fs = std::filesystem;

class Sd3QueueTest : public LocalRenderQueueTest {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_sd3_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    open_stores("kivo-sd3-queue");
    use_engines([this](generation::EngineRegistry& engines) {
      generation::add_local_engines(engines, {}, {}, [this] { return probed_options(*checkpoint_); });
    });
  }

  RenderModelV3 render(uint64_t steps) const { return queued_render(steps, "SD35_LARGE", "sd3.png"); }

  const kivo_test::TinySd3Checkpoint* checkpoint_ = nullptr;
};

TEST_F(Sd3QueueTest, QueuedRenderEndsFinishedWithItsPicture) {
  EXPECT_EQ(queue_and_run(render(3)), CycleEnd::Rendered);
  EXPECT_EQ(seen_, (std::vector<std::string>{"LOADING", "RENDERING 0", "RENDERING 1", "RENDERING 2"}));
  const auto after = stored();
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  const auto record = picture_record("sd3.png");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "RENDERED");
  EXPECT_EQ(record->pipeline, "SD35_LARGE");
  EXPECT_EQ(record->repofiles, (std::vector<std::string>{"sd3.5_large.safetensors"}));
}

TEST_F(Sd3QueueTest, CancelStaysCancelAndThePictureIsWritten) {
  cancel_at_step_ = 1;
  EXPECT_EQ(queue_and_run(render(4)), CycleEnd::Rendered);
  EXPECT_EQ(seen_, (std::vector<std::string>{"LOADING", "RENDERING 0", "RENDERING 1"}));
  EXPECT_EQ(stored().status, "CANCEL");
  EXPECT_TRUE(fs::exists(dir_ / "sd3.png"));
}

TEST_F(Sd3QueueTest, BadStrengthEndsInErrorBeforeLoading) {
  RenderModelV3 r = render(3);
  r.img2imgstrength = 1.5;
  EXPECT_EQ(queue_and_run(r), CycleEnd::Rendered);
  expect_error_before_loading("img2img-strength should be between 0 and 1, got 1.5", "sd3.png");
}

}  // namespace
}  // namespace kivo_lib::queue
