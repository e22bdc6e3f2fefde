// The SD3 render driver on a tiny random checkpoint in an offline hub cache:
// the stored statuses through the queue record, the PNG and its record,
// reproducibility, image-to-image in each mode, CANCEL kept as CANCEL, and
// the limits checked before the hub is asked.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion_3/generate.h"
#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"
#include "core/models/testing/render_driver_fixture.h"
#include "core/tensor/image_io.h"
#include "platform/hub/tests/fake_hub.h"

namespace kivo_core::models::stable_diffusion_3::sd3_generate {
namespace {

namespace fs = std::filesystem;
namespace dbq = kivo_core::db_queue;
using entities::Img2ImgModeV1;
using entities::NoiseTypeV1;
using entities::RenderModelV3;

class Sd3DriverTest : public kivo_test::RenderDriverTest {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_sd3_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    open_queue("kivo-sd3-driver");
  }

  ArgsSd3 args(const std::string& name) const {
    ArgsSd3 a;
    a.prompt = "red cat, blue sky";
    a.uncond_prompt = "dog";
    a.height = 32;
    a.width = 44;  // 48 after rounding up to 8 and 16
    a.steps = 3;
    a.seed = 42;
    a.filename = (dir_ / name).string();
    return a;
  }

  const kivo_test::TinySd3Checkpoint* checkpoint_ = nullptr;
};

TEST_F(Sd3DriverTest, RendersThroughTheQueueRecordAndEmbedsTheRecord) {
  RunOptions options = checkpoint_->run_options();
  std::vector<std::string> seen;
  options.probe = status_probe(seen);
  const ArgsSd3 a = args("a.png");
  const auto status = run(a, queue_, nullptr, std::string("1"), std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"loading LOADING", "step RENDERING 0", "step RENDERING 1",
                                             "step RENDERING 2"}));
  expect_picture(a.filename, 32, 48);
  const auto record = embedded_record(a.filename);
  ASSERT_TRUE(record.has_value());
  const RenderModelV3& e = *record;
  EXPECT_EQ(e.status, "RENDERED");
  EXPECT_EQ(e.pos, "red cat, blue sky");
  EXPECT_EQ(e.neg, "dog");
  EXPECT_EQ(e.width, 48u);
  EXPECT_EQ(e.height, 32u);
  EXPECT_EQ(e.seed, 42u);
  EXPECT_EQ(e.steps, 3u);
  EXPECT_EQ(e.guidance, 4.0);
  EXPECT_EQ(e.time_shift, 3.0);
  EXPECT_EQ(e.implicit_steps, 1u);
  EXPECT_EQ(e.scheduler, "linear");
  EXPECT_EQ(e.pipeline, "SD35");
  EXPECT_EQ(e.reponame, "stabilityai/stable-diffusion-3.5-large");
  EXPECT_EQ(e.repofiles, (std::vector<std::string>{"sd3.5_large.safetensors"}));
  EXPECT_EQ(e.img2img_mode, Img2ImgModeV1::Classic);
  EXPECT_EQ(e.start_noise, NoiseTypeV1::Gaussian);
  EXPECT_EQ(e.step_noise, NoiseTypeV1::Gaussian);
  EXPECT_FALSE(e.id.has_value());
  EXPECT_FALSE(e.filename.has_value());
  EXPECT_FALSE(e.step.has_value());
  // The driver leaves the final status to its caller.
  EXPECT_EQ(stored().status, "RENDERING");
}

TEST_F(Sd3DriverTest, SameSeedSameBytesOtherSeedOtherPicture) {
  const RunOptions options = checkpoint_->run_options();
  ArgsSd3 other = args("other.png");
  other.seed = 43;
  expect_reproducible(args("first.png"), args("second.png"), other, [&](const ArgsSd3& a) {
    return run(a, nullptr, nullptr, std::nullopt, std::nullopt, options);
  });
}

TEST_F(Sd3DriverTest, ImageToImageModesStudentNoiseAndSchedulers) {
  const RunOptions options = checkpoint_->run_options();
  ArgsSd3 source = args("source.png");
  source.start_noise = NoiseTypeV1::StudentT;
  source.step_noise = NoiseTypeV1::Student;
  source.eta = 0.5;
  source.scheduler = "EXPONENTIAL";
  source.pipeline = "SD35_MEDIUM";
  source.reponame = "tiny/sd3-finetune";
  auto status = run(source, nullptr, nullptr, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  auto record = kivo_core::files::png_load_metadata(source.filename);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->repofiles, (std::vector<std::string>{"transformer/diffusion_pytorch_model.safetensors"}));
  EXPECT_EQ((*record)->start_noise, NoiseTypeV1::StudentT);

  struct Case {
    std::optional<Img2ImgModeV1> mode;
    double strength;
    std::string scheduler;
    int step_writes;  // Classic starts at step 3 - trunc(3 strength)
  };
  for (const Case& c : {Case{std::nullopt, 0.5, "FIBONACCI", 1}, Case{Img2ImgModeV1::Classic, 0.0, "linear", 0},
                        Case{Img2ImgModeV1::Classic, 1.0, "linear", 3}, Case{Img2ImgModeV1::Guide, 0.6, "linear", 3},
                        Case{Img2ImgModeV1::Unsampling, 0.5, "linear", 6}}) {
    const std::string name = std::string(c.mode ? entities::to_string(*c.mode) : "none") + "-" +
                             std::to_string(c.strength) + ".png";
    SCOPED_TRACE(name);
    ArgsSd3 a = args(name);
    a.img2img = source.filename;
    a.img2imgstrength = c.strength;
    a.img2img_mode = c.mode;
    a.scheduler = c.scheduler;
    a.implicit_steps = 2;
    a.step_blend_factor = 0.3;
    a.step_blend_count = 2;
    RunOptions counting = options;
    int step_writes = 0;
    counting.probe = [&](const std::string& event) { step_writes += event == "step"; };
    status = run(a, queue_, nullptr, std::string("1"), std::nullopt, counting);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(step_writes, c.step_writes);
    record = kivo_core::files::png_load_metadata(a.filename);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->img2img, source.filename);
    EXPECT_EQ((*record)->img2img_mode, c.mode.value_or(Img2ImgModeV1::Classic));
  }
}

TEST_F(Sd3DriverTest, CancelStopsTheSamplerAndStaysCancel) {
  RunOptions options = checkpoint_->run_options();
  int steps_seen = 0;
  options.probe = [&](const std::string& event) {
    if (event != "step" || ++steps_seen != 1) return;
    auto cancel = dbq::update_render_with(queue_, "1", [](RenderModelV3& r) {
      r.status = "CANCEL";
      return true;
    });
    ASSERT_TRUE(cancel.ok());
  };
  ArgsSd3 a = args("cancel.png");
  a.steps = 5;
  const auto status = run(a, queue_, nullptr, std::string("1"), std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(steps_seen, 1);
  EXPECT_EQ(stored().status, "CANCEL");
  EXPECT_EQ(stored().step, 0u);
  auto record = kivo_core::files::png_load_metadata(a.filename);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->status, "RENDERED");
}

TEST_F(Sd3DriverTest, DeletedRecordEndsTheRender) {
  const auto status = run(args("gone.png"), queue_, nullptr, std::string("gone"), std::nullopt,
                          checkpoint_->run_options());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Get Render Not Found gone");
}

TEST_F(Sd3DriverTest, BadSettingsFailBeforeTheHubIsAsked) {
  kivo::hub::testing::FakeHub hub;
  auto client = hub_client_at(hub.endpoint());
  ASSERT_TRUE(client.ok()) << client.error();
  RunOptions options = checkpoint_->run_options();
  options.hub = &*client;
  const std::vector<kivo_test::BadSetting<ArgsSd3>> cases{
      {[](ArgsSd3& a) { a.steps = 0; }, "steps should be between 1 and 1000, got 0"},
      {[](ArgsSd3& a) { a.steps = 1001; }, "steps should be between 1 and 1000, got 1001"},
      {[](ArgsSd3& a) { a.img2imgstrength = 1.5; }, "img2img-strength should be between 0 and 1, got 1.5"},
      {[](ArgsSd3& a) { a.img2imgstrength = -0.1; }, "img2img-strength should be between 0 and 1, got -0.1"},
      {[](ArgsSd3& a) { a.width = 5000; }, "image size should be between 16 and 4096 pixels per side, got 5000x32"},
      {[](ArgsSd3& a) { a.height = 8; }, "image size should be between 16 and 4096 pixels per side, got 44x8"},
      // The tiny network's grid holds 8 patches: 128 pixels per side.
      {[](ArgsSd3& a) { a.width = 129; }, "Input size is too large for the position embedding"},
      {[](ArgsSd3& a) { a.repofiles = std::vector<std::string>{}; }, "the render names no model file"},
  };
  expect_refused(cases, args("bad.png"), [&](const ArgsSd3& a) {
    return run(a, queue_, nullptr, std::string("1"), std::nullopt, options);
  });
  ArgsSd3 edge = args("edge.png");
  edge.width = 128;
  EXPECT_TRUE(check_args(edge, *options.mmdit_config).ok());
  EXPECT_TRUE(hub.journal().empty());
  EXPECT_EQ(stored().status, "RENDERING");
  EXPECT_FALSE(fs::exists(dir_ / "bad.png"));

  // The product's grids: 3072 pixels for large, 4096 (the size bound) for medium.
  ArgsSd3 large = args("large.png");
  large.width = 3072;
  EXPECT_TRUE(check_args(large, mmdit_config(Sd3Version::V35Large)).ok());
  large.width = 3080;
  EXPECT_EQ(check_args(large, mmdit_config(Sd3Version::V35Large)).error(),
            "Input size is too large for the position embedding");
  EXPECT_TRUE(check_args(large, mmdit_config(Sd3Version::V35Medium)).ok());
}

TEST(Sd3DriverSettings, EmptyTextsStillEncode) {
  // Both texts empty: the start and end markers give one window each (the
  // byte-length rule gave no window at all).
  std::string error;
  const auto* checkpoint = kivo_test::shared_sd3_checkpoint(&error);
  ASSERT_NE(checkpoint, nullptr) << error;
  std::string pattern = (fs::temp_directory_path() / "kivo-sd3-empty-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  ArgsSd3 a;
  a.height = a.width = 16;
  a.steps = 1;
  a.filename = (fs::path(pattern) / "empty.png").string();
  const auto status = run(a, nullptr, nullptr, std::nullopt, std::nullopt, checkpoint->run_options());
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(fs::exists(a.filename));
  std::error_code ec;
  fs::remove_all(pattern, ec);
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion_3::sd3_generate
