// The SDXL render driver end to end on a tiny random checkpoint in a local
// hub cache: the final picture against python3-torch, statuses and steps in
// the queue store, previews, cancellation, image-to-image strengths, the
// limits checked before any weight loads, and missing model files.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"
#include "core/tensor/image_io.h"

namespace fs = std::filesystem;
namespace gen = kivo_core::models::stable_diffusion::generate;
namespace sd = kivo_core::models::stable_diffusion;
namespace dbq = kivo_core::db_queue;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using kivo_core::entities::RenderModelV3;

namespace {

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GenerateRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    dir_ = kivo_test::make_temp_dir("kivo-sdxl-render");
    queue_ = dbq::load_queue_at((dir_ / "queue.db").string());
  }
  void TearDown() override {
    queue_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const kivo_test::TinySdxlCheckpoint& ckpt() const { return *checkpoint_; }

  gen::RunOptions options() const { return ckpt().run_options(); }

  // A stored render of a reference case, rendered in float32.
  RenderModelV3 stored_render(const kivo_test::ReferenceCase& c, const std::string& id = "1") {
    RenderModelV3 r;
    r.id = id;
    r.status = "PROCESSING";
    r.pos = c.prompt;
    r.neg = c.negative;
    r.seed = c.seed;
    r.width = c.width;
    r.height = c.height;
    r.steps = c.steps;
    r.guidance = c.guidance;
    r.bitdepth = 32;
    r.pipeline = "SDXL";
    r.filename = (dir_ / ("render-" + id + ".png")).string();
    EXPECT_TRUE(dbq::update_render(queue_, r).ok());
    return r;
  }

  RenderModelV3 stored(const std::string& id = "1") {
    auto r = dbq::get_render(queue_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : RenderModelV3{};
  }

  void expect_matches_reference(const fs::path& png, const kivo_test::ReferenceCase& c) {
    Tensor got = kivo_test::png_pixels(png).to(at::kInt);
    Tensor want = c.image.to(at::kInt);
    ASSERT_EQ(got.sizes(), want.sizes()) << c.name;
    const int64_t worst = (got - want).abs().max().item<int64_t>();
    const double mean = (got - want).abs().to(at::kDouble).mean().item<double>();
    EXPECT_LE(worst, 2) << c.name;
    EXPECT_LT(mean, 0.1) << c.name;
    EXPECT_GT(want.to(at::kDouble).std().item<double>(), 1.0) << c.name << ": reference picture is flat";
  }

  const kivo_test::TinySdxlCheckpoint* checkpoint_ = nullptr;
  fs::path dir_;
  kivo_core::db::DbHandle queue_;
};

TEST_F(GenerateRenderTest, FinalPicturesMatchThePythonReference) {
  for (const char* name : {"guided", "unguided", "long_prompt"}) {
    SCOPED_TRACE(name);
    const auto& c = ckpt().reference(name);
    RenderModelV3 r = stored_render(c, std::string("ref-") + name);
    if (c.guidance <= 1.0) {
      // Without guidance the negative prompt is never encoded, so one far
      // beyond a piece cannot fail the render.
      std::string words;
      for (int i = 0; i < 100; ++i) words += "dog ";
      r.neg = words;
    }
    std::vector<std::string> statuses;
    auto o = options();
    o.before_position = [&](size_t) { statuses.push_back(stored(*r.id).status); };
    auto status = gen::run(queue_, r, nullptr, std::nullopt, o);
    ASSERT_TRUE(status.ok()) << status.error();
    expect_matches_reference(*r.filename, c);

    // The store saw RENDERING at every position and ends with the last step.
    ASSERT_EQ(statuses.size(), c.steps);
    for (const auto& s : statuses) EXPECT_EQ(s, "RENDERING");
    EXPECT_EQ(stored(*r.id).step, c.steps - 1);

    auto meta = kivo_core::files::png_load_metadata(*r.filename);
    ASSERT_TRUE(meta.ok()) << meta.error();
    ASSERT_TRUE(meta->has_value());
    EXPECT_EQ((*meta)->status, "RENDERED");
    EXPECT_EQ((*meta)->pos, c.prompt);
    EXPECT_EQ((*meta)->seed, c.seed);
    EXPECT_EQ((*meta)->steps, c.steps);
    EXPECT_FALSE((*meta)->id);
  }
}

TEST_F(GenerateRenderTest, SameSeedGivesIdenticalBytesInBothPrecisions) {
  const auto& c = ckpt().reference("guided");
  for (uint8_t bits : {16, 32}) {
    SCOPED_TRACE(int(bits));
    std::vector<std::string> bytes;
    for (const char* id : {"a", "b"}) {
      RenderModelV3 r = stored_render(c, std::string(id) + std::to_string(bits));
      r.bitdepth = bits;
      ASSERT_TRUE(gen::run(queue_, r, nullptr, std::nullopt, options()).ok());
      bytes.push_back(file_bytes(*r.filename));
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[0], bytes[1]);
  }
  // The bfloat16 network stays near the float32 reference.
  RenderModelV3 r = stored_render(c, "bf16");
  r.bitdepth = 16;
  ASSERT_TRUE(gen::run(queue_, r, nullptr, std::nullopt, options()).ok());
  Tensor diff = (kivo_test::png_pixels(*r.filename).to(at::kInt) - c.image.to(at::kInt)).abs().to(at::kDouble);
  EXPECT_LT(diff.mean().item<double>(), 12.0);
}

TEST_F(GenerateRenderTest, PreviewsCarryTheRenderingRecordExceptAfterTheLastTwoPositions) {
  const auto& c = ckpt().reference("guided");
  RenderModelV3 r = stored_render(c, "previews");
  r.steps = 5;
  r.scheduler = "EULER_ANCESTRAL";  // trailing spacing: 5 positions
  std::vector<std::string> seen;  // metadata status of the output file before each position
  auto o = options();
  std::string last_bytes;
  int changes = 0;
  o.before_position = [&](size_t) {
    auto meta = kivo_core::files::png_load_metadata(*r.filename);
    seen.push_back(meta.ok() && meta->has_value() ? (*meta)->status : "none");
    std::string now = fs::exists(*r.filename) ? file_bytes(*r.filename) : "";
    if (now != last_bytes) ++changes;
    last_bytes = now;
  };
  ASSERT_TRUE(gen::run(queue_, r, nullptr, std::nullopt, o).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "RENDERING", "RENDERING", "RENDERING", "RENDERING"}));
  // Previews after positions 0, 1 and 2; none after 3 and 4.
  EXPECT_EQ(changes, 3);
  auto meta = kivo_core::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->status, "RENDERED");
}

TEST_F(GenerateRenderTest, CancelEndsCanceledWithThePictureOfTheStepsDone) {
  const auto& c = ckpt().reference("guided");
  RenderModelV3 r = stored_render(c, "cancel");
  r.steps = 6;
  auto o = options();
  o.before_position = [&](size_t i) {
    if (i == 2) {
      RenderModelV3 s = stored(*r.id);
      s.status = "CANCEL";
      ASSERT_TRUE(dbq::update_render(queue_, s).ok());
    }
  };
  auto status = gen::run(queue_, r, nullptr, std::nullopt, o);
  ASSERT_TRUE(status.ok()) << status.error();
  RenderModelV3 after = stored(*r.id);
  EXPECT_EQ(after.status, "CANCELED");
  EXPECT_EQ(after.step, 1u);  // positions 0 and 1 ran
  auto meta = kivo_core::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->status, "RENDERED");

  // A CANCEL stored before the render started is kept through the LOADING
  // and RENDERING writes and ends the render at position 0.
  RenderModelV3 early = stored_render(c, "cancel-early");
  early.steps = 3;
  RenderModelV3 s = stored(*early.id);
  s.status = "CANCEL";
  ASSERT_TRUE(dbq::update_render(queue_, s).ok());
  size_t positions = 0;
  auto o2 = options();
  o2.before_position = [&](size_t) { ++positions; };
  ASSERT_TRUE(gen::run(queue_, early, nullptr, std::nullopt, o2).ok());
  EXPECT_EQ(stored(*early.id).status, "CANCELED");
  EXPECT_EQ(positions, 1u);
  EXPECT_TRUE(fs::exists(*early.filename));
}

TEST_F(GenerateRenderTest, ImageToImageStrengths) {
  const auto& c = ckpt().reference("guided");
  // A source picture: the reference render itself.
  RenderModelV3 base = stored_render(c, "source");
  ASSERT_TRUE(gen::run(queue_, base, nullptr, std::nullopt, options()).ok());

  // Strength 0: every timestep skipped, the step still stored at each
  // position, and the prompt has no influence on the picture.
  std::vector<std::string> bytes;
  for (const char* prompt : {"red cat", "blue dog"}) {
    RenderModelV3 r = stored_render(c, std::string("zero-") + prompt[0]);
    r.pos = prompt;
    r.img2img = base.filename;
    r.img2imgstrength = 0.0;
    r.steps = 3;
    size_t positions = 0;
    auto o = options();
    o.before_position = [&](size_t) { ++positions; };
    auto status = gen::run(queue_, r, nullptr, std::nullopt, o);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(positions, 3u);
    EXPECT_EQ(stored(*r.id).step, 2u);
    bytes.push_back(file_bytes(*r.filename));
  }
  Tensor first = kivo_test::png_pixels(dir_ / "render-zero-r.png");
  Tensor second = kivo_test::png_pixels(dir_ / "render-zero-b.png");
  EXPECT_TRUE(at::equal(first, second));

  // Strength 1 runs every step, so the prompt matters.
  std::vector<Tensor> full;
  for (const char* prompt : {"red cat", "blue dog"}) {
    RenderModelV3 r = stored_render(c, std::string("one-") + prompt[0]);
    r.pos = prompt;
    r.img2img = base.filename;
    r.img2imgstrength = 1.0;
    r.steps = 2;
    ASSERT_TRUE(gen::run(queue_, r, nullptr, std::nullopt, options()).ok());
    full.push_back(kivo_test::png_pixels(*r.filename));
  }
  EXPECT_FALSE(at::equal(full[0], full[1]));
}

TEST_F(GenerateRenderTest, LimitsFailBeforeAnyWeightLoads) {
  // An empty hub cache: any weight lookup would fail with a hub error.
  kivo::hub::HubOptions empty;
  empty.endpoint = "http://127.0.0.1:9";
  empty.cache_dir = dir_ / "empty-hub";
  empty.offline = true;
  auto hub = kivo::hub::HubClient::create(empty);
  ASSERT_TRUE(hub.ok());
  const auto& c = ckpt().reference("guided");
  struct Case {
    const char* name;
    std::function<void(RenderModelV3&)> change;
    const char* message;
  } cases[] = {
      {"strength", [](RenderModelV3& r) { r.img2imgstrength = 1.2; },
       "img2img-strength should be between 0 and 1, got 1.2"},
      {"steps", [](RenderModelV3& r) { r.steps = 0; }, "steps should be between 1 and 1000, got 0"},
      {"size", [](RenderModelV3& r) { r.width = 8192; },
       "image size should be between 32 and 4096 pixels per side, got 8192x64"},
  };
  for (const auto& k : cases) {
    RenderModelV3 r = stored_render(c, k.name);
    k.change(r);
    auto o = options();
    o.hub = &*hub;
    auto status = gen::run(queue_, r, nullptr, std::nullopt, o);
    ASSERT_FALSE(status.ok()) << k.name;
    EXPECT_EQ(status.error(), k.message);
    EXPECT_EQ(stored(*r.id).status, "LOADING") << k.name;
    EXPECT_FALSE(fs::exists(*r.filename)) << k.name;
  }
}

TEST_F(GenerateRenderTest, MissingModelFilesAndDeletedRecordsEndTheRenderWithTheirError) {
  const auto& c = ckpt().reference("unguided");
  // The second text encoder's file is reported, not silently skipped.
  {
    const fs::path te2 = ckpt().cached_file("tiny/sdxl-base", "text_encoder_2/model.safetensors");
    const fs::path moved = dir_ / "te2.safetensors";
    fs::copy_file(te2, moved);
    fs::remove(te2);
    RenderModelV3 r = stored_render(c, "no-te2");
    auto status = gen::run(queue_, r, nullptr, std::nullopt, options());
    fs::copy_file(moved, te2);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("text_encoder_2/model.safetensors"), std::string::npos) << status.error();
  }
  // A record deleted while rendering stays deleted and ends the render.
  {
    RenderModelV3 r = stored_render(c, "deleted");
    r.steps = 3;
    auto o = options();
    o.before_position = [&](size_t i) {
      if (i == 1) {
        ASSERT_TRUE(dbq::delete_render(queue_, *r.id).ok());
      }
    };
    auto status = gen::run(queue_, r, nullptr, std::nullopt, o);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("Not Found"), std::string::npos) << status.error();
    EXPECT_FALSE(dbq::get_render(queue_, *r.id).ok());
  }
  // Without a queue nothing is stored and the render still completes.
  {
    RenderModelV3 r = stored_render(c, "no-queue");
    r.id.reset();
    ASSERT_TRUE(gen::run(nullptr, r, nullptr, std::nullopt, options()).ok());
    ASSERT_TRUE(gen::run(queue_, r, nullptr, std::nullopt, options()).ok());  // no id: "no id found"
    EXPECT_TRUE(fs::exists(*r.filename));
  }
}

}  // namespace
