// A FLUX render through the queue: the runner picks the stored render, the
// real dispatch hands it to the FLUX driver of the local engines on a tiny
// GGUF checkpoint, and the record goes LOADING, RENDERING with each step,
// then FINISHED, with the PNG carrying the RENDERED record.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/generation/engines/local_engines.h"
#include "app/queue/tests/local_render_queue_fixture.h"
#include "core/models/flux/tests/flux_fixture.h"

namespace kivo_lib::queue {
namespace {


class FluxQueueTest : public LocalRenderQueueTest {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_flux_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    open_stores("kivo-flux-queue");
    use_engines([this](generation::EngineRegistry& engines) {
      generation::add_local_engines(engines, {}, [this] { return probed_options(*checkpoint_); });
    });
  }

  RenderModelV3 render(uint64_t steps) const {
    RenderModelV3 r = queued_render(steps, "FLUX_DEV_Q", "flux.png");
    r.reponame = "tiny/flux-gguf";
    r.repofiles = std::vector<std::string>{"flux1-dev-Q8_0.gguf"};
    return r;
  }

  const kivo_test::TinyFluxCheckpoint* checkpoint_ = nullptr;
};

TEST_F(FluxQueueTest, QueuedRenderEndsFinishedWithItsPicture) {
  EXPECT_EQ(queue_and_run(render(3)), CycleEnd::Rendered);
  EXPECT_EQ(seen_, (std::vector<std::string>{"LOADING", "RENDERING 0", "RENDERING 1", "RENDERING 2"}));
  const auto after = stored();
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  const auto record = picture_record("flux.png");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "RENDERED");
  EXPECT_EQ(record->pipeline, "FLUX_DEV_Q");
}

TEST_F(FluxQueueTest, ZeroStepsEndInErrorBeforeLoading) {
  EXPECT_EQ(queue_and_run(render(0)), CycleEnd::Rendered);
  expect_error_before_loading("steps should be between 1 and 1000, got 0", "flux.png");
}

}  // namespace
}  // namespace kivo_lib::queue
