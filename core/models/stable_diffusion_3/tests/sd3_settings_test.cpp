// The SD3 settings that need no network: the version and checkpoint file of
// a render, the sigma lists by scheduler name, guidance and the statistics.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>

#include "core/models/stable_diffusion_3/sampling.h"
#include "core/models/stable_diffusion_3/sd3_args.h"
#include "core/models/stable_diffusion_3/statistics.h"

namespace kivo_core::models::stable_diffusion_3 {
namespace {

using Files = std::vector<std::string>;

TEST(Sd3Settings, VersionByExactPipelineName) {
  const std::vector<std::pair<std::optional<std::string>, Sd3Version>> cases{
      {"SD35_MEDIUM", Sd3Version::V35Medium}, {"SD35_LARGE", Sd3Version::V35Large},
      {"SD3", Sd3Version::V35Large},          {"SD35", Sd3Version::V35Large},
      {"sd35_medium", Sd3Version::V35Large},  {"SD35_MEDIUM ", Sd3Version::V35Large},
      {std::nullopt, Sd3Version::V35Large},
  };
  for (const auto& [pipeline, version] : cases) EXPECT_EQ(sd3_version(pipeline), version) << pipeline.value_or("none");
  EXPECT_EQ(version_name(Sd3Version::V35Medium), "V35Medium");
  EXPECT_EQ(version_name(Sd3Version::V35Large), "V35Large");
}

TEST(Sd3Settings, CheckpointFileByRepository) {
  EXPECT_EQ(sd3_model_files("stabilityai/stable-diffusion-3.5-medium", std::nullopt), Files{"sd3.5_medium.safetensors"});
  EXPECT_EQ(sd3_model_files("stabilityai/stable-diffusion-3.5-medium", Files{"mine.safetensors", "b"}),
            (Files{"mine.safetensors", "b"}));
  EXPECT_EQ(sd3_model_files(kDefaultSd3Repository, std::nullopt), Files{"sd3.5_large.safetensors"});
  EXPECT_EQ(sd3_model_files("tensorart/stable-diffusion-3.5-large-TurboX", std::nullopt),
            Files{"TensorArt-SD3.5-Large-TurboX.safetensors"});
  EXPECT_EQ(sd3_model_files("kivo-art/STOIQO_NewReality-SD35L", std::nullopt),
            Files{"stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"});
  EXPECT_EQ(sd3_model_files("StabilityAI/stable-diffusion-3.5-medium", std::nullopt),
            Files{"transformer/diffusion_pytorch_model.safetensors"});
  EXPECT_EQ(sd3_model_files("someone/else", std::nullopt), Files{"transformer/diffusion_pytorch_model.safetensors"});
  EXPECT_EQ(sd3_model_files("someone/else", Files{}), Files{});
}

void expect_list(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

TEST(Sd3Settings, SigmaListsByName) {
  expect_list(sigmas_for_scheduler("linear", 4, 3.0), {1, 0.9, 0.75, 0.5, 0});
  expect_list(sigmas_for_scheduler("LINEAR", 4, 1.0), {1, 0.75, 0.5, 0.25, 0});
  expect_list(sigmas_for_scheduler("EXPONENTIAL", 4, 3.0),
              {1, 0.859873209535073, 0.671642885709051, 0.40540660188809924, 0});
  expect_list(sigmas_for_scheduler("FIBONACCI", 4, 3.0),
              {1, 0.8116825580202585, 0.6219190349387523, 0.3549502367541055, 0});
  // Names are exact: other cases are the linear list.
  expect_list(sigmas_for_scheduler("exponential", 4, 3.0), {1, 0.9, 0.75, 0.5, 0});
  expect_list(sigmas_for_scheduler("Fibonacci", 4, 3.0), {1, 0.9, 0.75, 0.5, 0});

  const auto defaults = shifted_linear_sigmas(28, 3.0);
  ASSERT_EQ(defaults.size(), 29u);
  EXPECT_DOUBLE_EQ(defaults[1], 0.9878048780487804);
  EXPECT_DOUBLE_EQ(defaults[2], 0.975);
  EXPECT_NEAR(defaults[27], 0.1, 1e-12);
  EXPECT_EQ(defaults[28], 0.0);

  ASSERT_EQ(sigmas_for_scheduler("linear", 0, 3.0).size(), 1u);
  EXPECT_TRUE(std::isnan(sigmas_for_scheduler("linear", 0, 3.0)[0]));
  EXPECT_TRUE(std::isnan(sigmas_for_scheduler("EXPONENTIAL", 0, 3.0)[0]));
  expect_list(sigmas_for_scheduler("FIBONACCI", 0, 3.0), {1});
}

TEST(Sd3Settings, GuidanceAndStatistics) {
  const at::Tensor pred = at::stack({at::full({3}, 2.0, at::kDouble), at::full({3}, 0.5, at::kDouble)});
  auto guided = apply_cfg(pred, 4.0);
  ASSERT_TRUE(guided.ok()) << guided.error();
  EXPECT_EQ(guided->sizes(), (at::IntArrayRef{1, 3}));
  EXPECT_DOUBLE_EQ(guided->flatten()[0].item<double>(), 4.0 * 2.0 - 3.0 * 0.5);
  EXPECT_FALSE(apply_cfg(at::zeros({3, 2}), 2.0).ok());

  const at::Tensor x = at::tensor({1.0, 2.0, 3.0, 4.0}, at::kDouble);
  auto ms = mean_std_dev(x);
  ASSERT_TRUE(ms.ok());
  EXPECT_DOUBLE_EQ(ms->first, 2.5);
  EXPECT_DOUBLE_EQ(ms->second, 1.118033988749895);
  auto constant = mean_std_dev(at::full({5}, 7.0, at::kDouble));
  ASSERT_TRUE(constant.ok());
  EXPECT_EQ(*constant, std::make_pair(7.0, 0.0));
  auto sd = std_all_f(x, 2.5);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->dim(), 0);
  EXPECT_DOUBLE_EQ(sd->item<double>(), 1.118033988749895);
  EXPECT_FALSE(std_all(x, at::full({4}, 2.5, at::kFloat)).ok());
  EXPECT_FALSE(std_all(x, at::full({2}, 2.5, at::kDouble)).ok());
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion_3
