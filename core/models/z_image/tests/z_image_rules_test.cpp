// The Z-Image driver's rules: variant choice, template, size message, start
// index, the checks before any download, and the schedule against the
// published scheduler's numbers (computed with numpy as it computes them).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/models/flow_match/flow_match_schedule.h"
#include "core/models/z_image/z_image_rules.h"

namespace kivo_core::models::z_image {
namespace {

using flow_match::flow_match_euler_schedule;
using flow_match::FlowMatchSchedule;

TEST(ZImageRules, VariantByExactRepositoryId) {
  const ZImageRepositories repos;
  struct Case {
    std::optional<std::string> reponame;
    ZImageVariant variant;
    std::string model_repo;
  };
  const Case cases[] = {
      {std::nullopt, ZImageVariant::TurboBf16, "diengv/Z-Image-Turbo-bf16"},
      {"diengv/Z-Image-Turbo-bf16", ZImageVariant::TurboBf16, "diengv/Z-Image-Turbo-bf16"},
      {"T5B/Z-Image-Turbo-FP8", ZImageVariant::Turbo8, "T5B/Z-Image-Turbo-FP8"},
      {"Tongyi-MAI/Z-Image-Turbo", ZImageVariant::Turbo, "Tongyi-MAI/Z-Image-Turbo"},
      {"someone/another-model", ZImageVariant::Turbo, "Tongyi-MAI/Z-Image-Turbo"},
      {"diengv/z-image-turbo-bf16", ZImageVariant::Turbo, "Tongyi-MAI/Z-Image-Turbo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reponame.value_or("(absent)"));
    const ZImageVariant v = choose_variant(c.reponame, repos);
    EXPECT_EQ(v, c.variant);
    EXPECT_EQ(model_repository(v, repos), c.model_repo);
  }
  EXPECT_EQ(variant_name(ZImageVariant::TurboBf16), "TurboBf16");
}

TEST(ZImageRules, CaptionTemplate) {
  EXPECT_EQ(caption_template("a cat"), "<|im_start|>user\na cat<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ZImageRules, SizeCheckSuggestsBothNeighbours) {
  EXPECT_TRUE(check_image_size(1024, 1024).ok());
  EXPECT_EQ(check_image_size(1000, 770).error(),
            "Image dimensions must be divisible by 16. Got 1000x770. Try 992x768 or 1008x784 instead.");
  EXPECT_EQ(check_image_size(1024, 770).error(),
            "Image dimensions must be divisible by 16. Got 1024x770. Try 1024x768 or 1040x784 instead.");
}

TEST(ZImageRules, StartIndexAndChecksBeforeDownload) {
  EXPECT_EQ(start_index(9, std::nullopt), 0);
  EXPECT_EQ(start_index(9, 0.5), 4);
  EXPECT_EQ(start_index(9, 0.0), 8);
  EXPECT_EQ(start_index(9, 0.99), 0);
  EXPECT_EQ(start_index(9, 1.0), 0);

  EXPECT_TRUE(check_render_parameters(9, 1440, 768, std::nullopt).ok());
  EXPECT_TRUE(check_render_parameters(1, 16, 16, 1.0).ok());
  EXPECT_FALSE(check_render_parameters(0, 1024, 1024, std::nullopt).ok());
  EXPECT_FALSE(check_render_parameters(9, 1024, 1024, 1.5).ok());
  EXPECT_FALSE(check_render_parameters(9, 1024, 1024, -0.1).ok());
  EXPECT_FALSE(check_render_parameters(9, 1024, 1024, std::nan("")).ok());
  EXPECT_FALSE(check_render_parameters(9, 0, 1024, std::nullopt).ok());
  EXPECT_FALSE(check_render_parameters(9, 1024, 100000, std::nullopt).ok());
}

TEST(FlowMatchSchedule, MatchesThePublishedScheduler) {
  struct Case {
    int64_t steps;
    double shift;
    std::vector<double> sigmas;
  };
  const Case cases[] = {
      {9, 3.0, {1, 0.954693854, 0.900359094, 0.833998024, 0.751121104, 0.644686282, 0.50298506, 0.305008948,
                0.00892857183, 0}},
      {4, 1.15, {1, 0.697333932, 0.36587885, 0.00132207375, 0}},
      {1, 3.0, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const FlowMatchSchedule s = flow_match_euler_schedule(c.steps, c.shift);
    ASSERT_EQ(s.sigmas.size(), c.sigmas.size());
    ASSERT_EQ(s.timesteps.size(), static_cast<size_t>(c.steps));
    for (size_t i = 0; i < c.sigmas.size(); ++i) EXPECT_NEAR(s.sigmas[i], c.sigmas[i], 1e-7) << i;
    for (size_t i = 0; i < s.timesteps.size(); ++i) EXPECT_NEAR(s.timesteps[i], 1000 * c.sigmas[i], 1e-4) << i;
  }
}

}  // namespace
}  // namespace kivo_core::models::z_image
