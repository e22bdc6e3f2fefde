// The Z-Image driver on a tiny checkpoint (tools/z_image/tiny_z_image_fixture.py)
// in an offline hub cache: the rendered bytes equal the python3-torch
// reference renders, the record moves LOADING → RENDERING per step, the PNG
// carries the record, a CANCEL stops the loop and still writes the picture,
// and bad settings fail before anything is fetched.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/tensor/image_io.h"
#include "core/models/z_image/generate.h"
#include "core/models/z_image/tests/tiny_z_image_checkpoint.h"
#include "platform/hub/hub_cache.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_core::models::z_image::generate {
namespace {

namespace fs = std::filesystem;
using entities::RenderModelV3;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using nlohmann::json;

using kivo_test::kBase;
using TinyCheckpoint = kivo_test::TinyZImageCheckpoint;

class ZImageRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kivo-z-image-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    std::string error;
    checkpoint_ = TinyCheckpoint::create(*root_, &error).release();
    if (!checkpoint_) setup_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete checkpoint_;
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    ASSERT_TRUE(checkpoint_) << *setup_error_;
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    queue_ = db::Database::open((dir_ / "queue.db").string());
  }

  RenderModelV3 render_of(const json& c) const {
    RenderModelV3 r;
    r.id = std::string(c.at("name"));
    r.status = "RENDERING";
    r.pipeline = "Z-IMAGE";
    r.reponame = kBase;
    r.pos = std::string(c.at("prompt"));
    r.neg = std::string(c.at("negative"));
    r.guidance = c.at("guidance").get<double>();
    r.seed = c.at("seed").get<uint64_t>();
    r.steps = c.at("steps").get<uint64_t>();
    r.time_shift = c.at("shift").get<double>();
    r.width = c.at("width").get<uint64_t>();
    r.height = c.at("height").get<uint64_t>();
    r.filename = (dir_ / (std::string(c.at("name")) + ".png")).string();
    return r;
  }

  static inline fs::path* root_ = nullptr;
  static inline TinyCheckpoint* checkpoint_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  fs::path dir_;
  db::DbHandle queue_;
};

TEST_F(ZImageRenderTest, RendersTheReferenceBytesAndEmbedsTheRecord) {
  for (const char* name : {"plain", "guided"}) {
    SCOPED_TRACE(name);
    RenderModelV3 render = render_of(checkpoint_->reference_case(name));
    ASSERT_TRUE(db_queue::update_render(queue_, render).ok());
    std::vector<std::string> statuses;
    RunOptions options = checkpoint_->options();
    options.after_step_write = [&](int64_t step) {
      auto stored = db_queue::get_render(queue_, *render.id);
      statuses.push_back(stored->status + " " + std::to_string(stored->step.value_or(99)) + "@" +
                         std::to_string(step));
    };
    auto done = run(queue_, nullptr, render, render.id, std::nullopt, false, options);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(statuses, (std::vector<std::string>{"RENDERING 0@0", "RENDERING 1@1"}));

    auto written = files::png_load_metadata(*render.filename);
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(written->has_value());
    const RenderModelV3& record = **written;
    EXPECT_EQ(record.status, "RENDERING");
    EXPECT_EQ(record.reponame, kBase);
    EXPECT_EQ(record.scheduler, "EXPONENTIAL");
    EXPECT_EQ(record.pos, render.pos);

    auto image = kivo_core::files::image_to_tensor(*render.filename, DType::F32);
    ASSERT_TRUE(image.ok()) << image.error();
    const Tensor bytes = ((*image + 1.0) * 127.5).round().to(at::kByte)[0];
    const Tensor expected = checkpoint_->reference_image(name);
    ASSERT_EQ(bytes.sizes(), expected.sizes());
    // Same arithmetic order is not guaranteed; a byte of difference is rounding.
    EXPECT_LE((bytes.to(at::kInt) - expected.to(at::kInt)).abs().max().item<int>(), 1);
  }
}

TEST_F(ZImageRenderTest, SameSeedSameBytesInBfloat16) {
  RenderModelV3 render = render_of(checkpoint_->reference_case("plain"));
  std::vector<std::string> contents;
  for (int run_index = 0; run_index < 2; ++run_index) {
    render.filename = (dir_ / ("bf16-" + std::to_string(run_index) + ".png")).string();
    auto done = run(nullptr, nullptr, render, std::nullopt, std::nullopt, false, checkpoint_->options(at::kBFloat16));
    ASSERT_TRUE(done.ok()) << done.error();
    std::ifstream in(*render.filename, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_FALSE(contents[0].empty());
}

TEST_F(ZImageRenderTest, CancelStopsTheLoopAndKeepsThePictureReached) {
  RenderModelV3 render = render_of(checkpoint_->reference_case("plain"));
  render.steps = 3;
  ASSERT_TRUE(db_queue::update_render(queue_, render).ok());
  RunOptions options = checkpoint_->options();
  std::vector<int64_t> steps_written;
  options.after_step_write = [&](int64_t step) {
    steps_written.push_back(step);
    if (step == 0) {
      (void)db_queue::update_render_with(queue_, *render.id, [](RenderModelV3& r) {
        r.status = "CANCEL";
        return true;
      });
    }
  };
  auto done = run(queue_, nullptr, render, render.id, std::nullopt, false, options);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(steps_written, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(db_queue::get_render(queue_, *render.id)->status, "CANCELED");
  EXPECT_TRUE(fs::exists(*render.filename));
}

TEST_F(ZImageRenderTest, BadSettingsFailBeforeAnyFetch) {
  // Without the tokenizer in the cache a fetch would fail with another text.
  const fs::path tokenizer = checkpoint_->cached("tokenizer/tokenizer.json");
  const fs::path aside = tokenizer.string() + ".aside";
  fs::rename(tokenizer, aside);
  struct Case {
    std::function<void(RenderModelV3&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](RenderModelV3& r) { r.width = 1000; r.height = 770; },
       "Image dimensions must be divisible by 16. Got 1000x770. Try 992x768 or 1008x784 instead."},
      {[](RenderModelV3& r) { r.steps = 0; }, "steps must be at least 1, got 0"},
      {[](RenderModelV3& r) { r.img2img = "/nowhere.png"; r.img2imgstrength = 1.5; },
       "img2imgstrength must lie between 0 and 1"},
  };
  for (const Case& c : cases) {
    RenderModelV3 render = render_of(checkpoint_->reference_case("plain"));
    c.change(render);
    auto done = run(nullptr, nullptr, render, std::nullopt, std::nullopt, false, checkpoint_->options());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
  }
  // And the missing tokenizer is what a valid render then trips on.
  auto done = run(nullptr, nullptr, render_of(checkpoint_->reference_case("plain")), std::nullopt, std::nullopt,
                  false, checkpoint_->options());
  EXPECT_FALSE(done.ok());
  fs::rename(aside, tokenizer);
}

TEST(ZImagePrompt, CutOnACharacterBoundaryThenTrimmed) {
  EXPECT_EQ(clean_prompt("a cat, "), "a cat");
  EXPECT_EQ(clean_prompt("a cat ,"), "a cat ");
  EXPECT_EQ(clean_prompt("a cat  "), "a cat ");
  const std::string long_prompt = std::string(2047, 'a') + "é" + "bbb";
  EXPECT_EQ(clean_prompt(long_prompt), std::string(2047, 'a'));
  EXPECT_EQ(clean_prompt(std::string(3000, 'x')).size(), 2048u);
}

}  // namespace
}  // namespace kivo_core::models::z_image::generate
