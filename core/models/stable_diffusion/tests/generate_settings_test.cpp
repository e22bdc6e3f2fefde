// The render driver's reading of a record: prompt trimming, the negative
// prompt's cut, defaults and limits, the embedded record and the custom
// sigma schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/models/stable_diffusion/generate.h"

namespace sd = kivo_core::models::stable_diffusion;
namespace gen = kivo_core::models::stable_diffusion::generate;
using kivo::tensor::DType;
using kivo_core::entities::RenderModelV3;

namespace {

RenderModelV3 named_render() {
  RenderModelV3 r;
  r.id = "7";
  r.status = "QUEUED";
  r.filename = "/tmp/out.png";
  return r;
}

TEST(GeneratePromptTest, TrimsOneSpaceThenOneComma) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a cat, ", "a cat"},   {"a cat ,", "a cat "}, {"a cat,,", "a cat,"}, {"a cat  ", "a cat "},
      {",", ""},              {" ", ""},             {"", ""},              {"a cat", "a cat"},
  };
  for (const auto& c : cases) EXPECT_EQ(gen::trim_prompt(c.in), c.out) << '"' << c.in << '"';
}

TEST(GeneratePromptTest, NegativePromptIsCutWithoutSplittingACharacter) {
  EXPECT_EQ(gen::cut_negative_prompt(std::string(400, 'x')), std::string(308, 'x'));
  EXPECT_EQ(gen::cut_negative_prompt(std::string(308, 'x')), std::string(308, 'x'));
  // A three-byte character straddling the limit goes whole.
  std::string straddling = std::string(306, 'x') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(gen::cut_negative_prompt(straddling), std::string(306, 'x'));
  // One that ends exactly at the limit stays.
  std::string fitting = std::string(305, 'x') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(gen::cut_negative_prompt(fitting), std::string(305, 'x') + "\xE2\x82\xAC");
}

TEST(GenerateSettingsTest, DefaultsOfAnEmptyRecord) {
  auto s = gen::render_settings(named_render());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->steps, 32u);
  EXPECT_EQ(s->guidance, 7.5);
  EXPECT_TRUE(s->guided);
  EXPECT_EQ(s->eta, 0.0);
  EXPECT_EQ(s->step_blend_factor, 0.0);
  EXPECT_EQ(s->step_blend_count, 0);
  EXPECT_EQ(s->precision, DType::F16);
  EXPECT_EQ(s->prompt, "");
  EXPECT_EQ(s->filename, "/tmp/out.png");
}

TEST(GenerateSettingsTest, GuidanceAndPrecision) {
  struct Case {
    std::optional<double> guidance;
    bool guided;
  } guidance_cases[] = {{1.0, false}, {0.5, false}, {1.01, true}, {std::nullopt, true}};
  for (const auto& c : guidance_cases) {
    auto r = named_render();
    r.guidance = c.guidance;
    auto s = gen::render_settings(r);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->guided, c.guided) << c.guidance.value_or(-1);
  }
  struct Bits {
    std::optional<uint8_t> bits;
    DType dtype;
  } bit_cases[] = {{32, DType::F32}, {64, DType::F32}, {16, DType::F16}, {8, DType::F16}, {std::nullopt, DType::F16}};
  for (const auto& c : bit_cases) {
    auto r = named_render();
    r.bitdepth = c.bits;
    auto s = gen::render_settings(r);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->precision, c.dtype) << int(c.bits.value_or(0));
  }
}

TEST(GenerateSettingsTest, LimitsAreRefusedWithClearMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(RenderModelV3&)> change;
    const char* message;  // exact when it starts with "img2img", else a prefix
  } cases[] = {
      {"strength above", [](RenderModelV3& r) { r.img2imgstrength = 1.2; },
       "img2img-strength should be between 0 and 1, got 1.2"},
      {"strength below", [](RenderModelV3& r) { r.img2imgstrength = -0.5; },
       "img2img-strength should be between 0 and 1, got -0.5"},
      {"strength NaN", [nan](RenderModelV3& r) { r.img2imgstrength = nan; },
       "img2img-strength should be between 0 and 1, got nan"},
      {"zero steps", [](RenderModelV3& r) { r.steps = 0; }, "steps should be between 1 and 1000, got 0"},
      {"too many steps", [](RenderModelV3& r) { r.steps = 1001; }, "steps should be between 1 and 1000, got 1001"},
      {"too wide", [](RenderModelV3& r) { r.width = 5000; },
       "image size should be between 32 and 4096 pixels per side, got 5000x1024"},
      {"too low", [](RenderModelV3& r) { r.height = 0; },
       "image size should be between 32 and 4096 pixels per side, got 1024x0"},
      {"huge", [](RenderModelV3& r) { r.height = std::numeric_limits<uint64_t>::max(); },
       "image size should be between 32 and 4096 pixels per side"},
      {"no file name", [](RenderModelV3& r) { r.filename.reset(); }, "the render has no output file name"},
  };
  for (const auto& c : cases) {
    auto r = named_render();
    c.change(r);
    auto s = gen::render_settings(r);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().rfind(c.message, 0), 0u) << c.name << ": " << s.error();
  }
  auto edge = named_render();
  edge.img2imgstrength = 1.0;
  edge.steps = 1000;
  edge.width = 4096;
  edge.height = 25;  // rounds up to 32
  EXPECT_TRUE(gen::render_settings(edge).ok());
}

TEST(GenerateSettingsTest, EmbeddedRecordCarriesTheValuesUsed) {
  auto r = named_render();
  r.pos = "a cat, ";
  r.neg = std::string(400, 'n');
  r.seed = 9;
  r.width = 1001;
  r.height = 640;
  r.scheduler = "DDIM";
  r.pipeline = "SDXL";
  r.bitdepth = 32;
  r.eta = 0.25;
  r.reponame = "o/n";
  r.repofiles = std::vector<std::string>{"unet.safetensors"};
  r.notes = "kept out";
  r.step = 4;
  r.created = std::nullopt;
  auto s = gen::render_settings(r);
  ASSERT_TRUE(s.ok());
  auto e = gen::embedded_record(r, *s);
  EXPECT_EQ(e.status, "RENDERING");
  EXPECT_EQ(e.pos, "a cat");
  EXPECT_EQ(e.neg->size(), 308u);
  EXPECT_EQ(e.steps, 32u);
  EXPECT_EQ(e.guidance, 7.5);
  EXPECT_EQ(e.width, 1001u);  // as given, not rounded
  EXPECT_EQ(e.height, 640u);
  EXPECT_EQ(e.seed, 9u);
  EXPECT_EQ(e.scheduler, "DDIM");
  EXPECT_EQ(e.pipeline, "SDXL");
  EXPECT_EQ(e.bitdepth, 32);
  EXPECT_EQ(e.eta, 0.25);
  EXPECT_EQ(e.reponame, "o/n");
  EXPECT_EQ(e.step_blend_factor, 0.0);
  EXPECT_EQ(e.step_blend_count, 0);
  EXPECT_EQ(e.img2img_mode, kivo_core::entities::Img2ImgModeV1::Classic);
  EXPECT_FALSE(e.id);
  EXPECT_FALSE(e.filename);
  EXPECT_FALSE(e.notes);
  EXPECT_FALSE(e.step);
}

TEST(GenerateScheduleTest, CustomSigmaSchedule) {
  EXPECT_EQ(gen::get_schedule_cus(0, 3.0), std::vector<double>{1.0});
  auto s = gen::get_schedule_cus(4, 3.0);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s.front(), 1.0);
  EXPECT_EQ(s.back(), 0.0);
  double previous = 1.0;
  for (size_t j = 1; j <= 4; ++j) {
    const double b = std::sqrt(previous * 0.6180339887498949) * (1.0 - j / 4.0);
    EXPECT_DOUBLE_EQ(s[j], 3.0 * b / (2.0 * b + 1.0)) << j;
    EXPECT_LT(s[j], s[j - 1]);
    previous = s[j];
  }
}

}  // namespace
