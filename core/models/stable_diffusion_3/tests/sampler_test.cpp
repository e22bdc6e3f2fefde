// The SD3 sampler with a stub network: guidance from one batch-2 call, the
// refinement count and midpoint time, Guide steering, the unsampling
// direction, momentum averaged over the history actually there, previews
// and their start step, CANCEL left as CANCEL, a deleted record.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion_3/sampler.h"
#include "core/models/stable_diffusion_3/sampling.h"
#include "core/tensor/tensor_helpers.h"

namespace kivo_core::models::stable_diffusion_3 {
namespace {

namespace fs = std::filesystem;
using entities::Img2ImgModeV1;

struct Call {
  int64_t batch;
  double t;
  at::ScalarType dtype;
};

// Row 0 (conditional) answers 0.5 x + 1, row 1 (unconditional) 0.5 x - 1,
// unless `answers` gives the velocity of each call in turn (both rows).
class StubModel : public VelocityModel {
 public:
  kivo::Result<Tensor> forward(const Tensor& x, const Tensor& t, const Tensor&, const Tensor&) const override {
    calls.push_back({x.size(0), t[0].item<double>(), x.scalar_type()});
    if (!answers.empty()) {
      const Tensor v = answers[std::min(calls.size(), answers.size()) - 1].to(x.scalar_type());
      return at::cat(std::vector<Tensor>(static_cast<size_t>(x.size(0)), v), 0);
    }
    Tensor out = x * 0.5;
    out.narrow(0, 0, 1).add_(1.0);
    if (x.size(0) > 1) out.narrow(0, 1, 1).sub_(1.0);
    return out;
  }
  mutable std::vector<Call> calls;
  std::vector<Tensor> answers;
};

SamplerArgs base(std::vector<double> schedule, double x_value = 2.0) {
  SamplerArgs a;
  a.y = at::zeros({2, 4});
  a.context = at::zeros({2, 3, 8});
  a.x = at::full({1, 16, 2, 2}, x_value, at::kDouble);
  a.schedule = std::move(schedule);
  a.cfg_scale = 1.0;
  a.model_type = at::kFloat;
  return a;
}

double value(const Tensor& t) { return t.flatten()[0].item<double>(); }

TEST(Sd3Sampler, GuidanceRefinementGuideAndUnsampling) {
  struct Case {
    std::string name;
    std::function<void(SamplerArgs&)> change;
    std::vector<double> schedule;
    double expected;
    std::vector<double> times;  // model timesteps, one per call
    int64_t batch;
  };
  const std::vector<Case> cases{
      // v = 3 (0.5·2 + 1) - 2 (0.5·2 - 1) = 6; x = 2 + 6·(0 - 1).
      {"cfg 3", [](SamplerArgs& a) { a.cfg_scale = 3.0; }, {1.0, 0.0}, -4.0, {1000}, 2},
      // Implicit 3: two extra calls at the midpoint, none on the last step.
      // Step 0: xc = 2 + 2·(-0.5) = 1 -> 1/3 + 2·2/3 = 5/3, v = 11/6; xc =
      // 5/3 - 11/12 = 0.75 -> 0.25 + 4/3, v = 1.791666…; x = 1.1041666….
      // Step 1 (t_next = 0) plainly: x - 0.5 (0.5 x + 1) = 0.328125.
      {"implicit 3", [](SamplerArgs& a) { a.implicit_steps = 3; }, {1.0, 0.5, 0.0}, 0.328125, {1000, 750, 750, 500}, 2},
      {"implicit 1", [](SamplerArgs& a) { a.implicit_steps = 1; }, {1.0, 0.5, 0.0}, 0.25, {1000, 500}, 2},
      // Guide, weight 0.25: x = 2 + 2·0.25·(-0.5) = 1.75, then the pull
      // toward the zero latent: 1.75 + 1.75·0.75·(-0.5) = 1.09375.
      {"guide",
       [](SamplerArgs& a) {
         a.mode = Img2ImgModeV1::Guide;
         a.guide_latent = at::zeros({1, 16, 2, 2}, at::kDouble);
         a.guide_weight = 0.25;
       },
       {1.0, 0.5},
       1.09375,
       {1000},
       2},
      // A guide latent outside Guide mode samples plainly.
      {"classic with a guide latent",
       [](SamplerArgs& a) {
         a.mode = Img2ImgModeV1::Classic;
         a.guide_latent = at::zeros({1, 16, 2, 2}, at::kDouble);
         a.guide_weight = 0.25;
       },
       {1.0, 0.5},
       1.0,
       {1000},
       2},
      // Guide mode without a guide latent samples plainly too.
      {"guide without latent", [](SamplerArgs& a) { a.mode = Img2ImgModeV1::Guide; }, {1.0, 0.5}, 1.0, {1000}, 2},
      // Unsampling runs 0 -> 1 on the prompt alone: v = 0.5 x + 1.
      // 2 + 2·0.5 = 3, then 3 + 2.5·0.5 = 4.25.
      {"unsampling", [](SamplerArgs& a) {
         a.unsampling = true;
         a.y = at::zeros({1, 4});
         a.context = at::zeros({1, 3, 8});
       }, {1.0, 0.5, 0.0}, 4.25, {0, 500}, 1},
      {"one entry", [](SamplerArgs&) {}, {1.0}, 2.0, {}, 2},
      {"empty", [](SamplerArgs&) {}, {}, 2.0, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubModel model;
    SamplerArgs a = base(c.schedule);
    c.change(a);
    auto out = sampler_kivo(model, std::move(a));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->scalar_type(), at::kDouble);
    EXPECT_NEAR(value(*out), c.expected, 1e-9);
    ASSERT_EQ(model.calls.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_NEAR(model.calls[i].t, c.times[i], 1e-3);
      EXPECT_EQ(model.calls[i].batch, c.batch);
      EXPECT_EQ(model.calls[i].dtype, at::kFloat);
    }
  }
}

TEST(Sd3Sampler, MomentumAveragesOverTheHistoryThere) {
  // x varies over its elements so the channel rescaling shows.
  const Tensor x0 = at::arange(64, at::kDouble).reshape({1, 16, 2, 2}) / 32.0 - 1.0;
  const Tensor a_v = at::full({1, 16, 2, 2}, 0.3, at::kDouble);
  const Tensor b_v = at::linspace(-1.0, 1.0, 64, at::kDouble).reshape({1, 16, 2, 2});
  for (uint64_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    StubModel model;
    model.answers = {a_v, b_v};
    SamplerArgs args = base({1.0, 0.5, 0.25});
    args.x = x0;
    args.step_blend_factor = 0.7;
    args.step_blend_count = count;
    testing::internal::CaptureStdout();
    auto out = sampler_kivo(model, std::move(args));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ok()) << out.error();
    // Step 0 has no history; step 1 uses the one entry there, however many
    // passes were asked for.
    Tensor expected = x0 + a_v * -0.5;
    expected = expected + b_v * -0.25;
    if (count > 0) {
      const Tensor sum = (a_v - b_v) * ((0.5 - 1.0) * 0.7);
      expected = *kivo_core::tensor::channels_add_preserve_max_abs(expected, sum / 1.0);
    }
    EXPECT_TRUE(at::allclose(*out, expected, 1e-6, 1e-9)) << (*out - expected).abs().max().item<double>();
    EXPECT_NE(printed.find("loops " + std::to_string(count) + "\n"), std::string::npos);
    EXPECT_NE(printed.find("actual loops " + std::string(count > 0 ? "1" : "0") + " \n"), std::string::npos);
  }
}

class Sd3SamplerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kivo-sd3-sampler-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    queue_ = db_queue::load_queue_at((dir_ / "queue.db").string());
    entities::RenderModelV3 r;
    r.id = "1";
    r.status = "RENDERING";
    ASSERT_TRUE(db_queue::update_render(queue_, r).ok());
  }
  void TearDown() override {
    queue_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  entities::RenderModelV3 stored() {
    auto r = db_queue::get_render(queue_, "1");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : entities::RenderModelV3{};
  }

  fs::path dir_;
  db::DbHandle queue_;
};

TEST_F(Sd3SamplerStoreTest, PreviewsFollowTheStartStep) {
  struct Case {
    uint64_t start_step;
    size_t entries;
    bool preview;
  };
  // A preview after step k when start + k + 2 < entries.
  for (const Case c : {Case{0, 3, true}, Case{1, 3, false}, Case{0, 2, false}, Case{2, 5, true}, Case{3, 5, false}}) {
    SCOPED_TRACE(std::to_string(c.start_step) + "/" + std::to_string(c.entries));
    const fs::path preview = dir_ / ("preview-" + std::to_string(c.start_step) + "-" + std::to_string(c.entries) + ".png");
    StubModel model;
    std::vector<double> schedule;
    for (size_t i = 0; i < c.entries; ++i) schedule.push_back(1.0 - static_cast<double>(i) / static_cast<double>(c.entries));
    SamplerArgs a = base(schedule, 0.5);
    a.start_step = c.start_step;
    a.preview_file = preview.string();
    entities::RenderModelV3 record;
    record.status = "RENDERING";
    record.pos = "a preview";
    a.record = record;
    auto out = sampler_kivo(model, std::move(a));
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(fs::exists(preview), c.preview);
    if (c.preview) {
      auto embedded = kivo_core::files::png_load_metadata(preview.string());
      ASSERT_TRUE(embedded.ok() && embedded->has_value());
      EXPECT_EQ((*embedded)->pos, "a preview");
      EXPECT_EQ((*embedded)->status, "RENDERING");
    }
  }
}

TEST_F(Sd3SamplerStoreTest, CancelStopsAndStaysCancel) {
  const std::vector<double> schedule{1.0, 0.75, 0.5, 0.25, 0.0};
  // The latent after two steps, without a store.
  StubModel plain;
  auto two = sampler_kivo(plain, base({1.0, 0.75, 0.5}));
  ASSERT_TRUE(two.ok());

  StubModel model;
  SamplerArgs a = base(schedule);
  a.queue = queue_;
  a.render_id = "1";
  std::vector<std::string> seen;
  a.after_record = [&](uint64_t step) {
    const auto r = stored();
    seen.push_back(r.status + " " + std::to_string(r.step.value_or(99)));
    if (step == 1) {
      auto cancel = db_queue::update_render_with(queue_, "1", [](entities::RenderModelV3& r) {
        r.status = "CANCEL";
        return true;
      });
      ASSERT_TRUE(cancel.ok());
    }
  };
  auto out = sampler_kivo(model, std::move(a));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"RENDERING 0", "RENDERING 1"}));
  EXPECT_EQ(model.calls.size(), 2u);
  EXPECT_TRUE(at::equal(*out, *two));
  EXPECT_EQ(stored().status, "CANCEL");
  EXPECT_EQ(stored().step, 1u);

  // A render id the store does not hold ends the loop with the store's error.
  StubModel gone_model;
  SamplerArgs gone = base(schedule);
  gone.queue = queue_;
  gone.render_id = "gone";
  auto failed = sampler_kivo(gone_model, std::move(gone));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Get Render Not Found gone");
  EXPECT_TRUE(gone_model.calls.empty());
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion_3
