#include "core/models/stable_diffusion/sdxl_config.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "core/models/stable_diffusion/ddim.h"
#include "core/models/stable_diffusion/ddpm.h"
#include "core/models/stable_diffusion/euler_ancestral_discrete.h"
#include "core/models/stable_diffusion/kivo_sampler.h"
#include "platform/hub/hub_names.h"
#include "platform/tensor/var_builder.h"

namespace kivo_core::models::stable_diffusion {

namespace {

using kivo::tensor::DType;

constexpr uint64_t kDefaultSide = 1024;

std::shared_ptr<const SchedulerConfig> ddim(double eta, TimestepSpacing spacing) {
  auto config = std::make_shared<DDIMSchedulerConfig>();
  config->beta_start = 0.00085;
  config->beta_end = 0.012;
  config->beta_schedule = BetaSchedule::ScaledLinear;
  config->eta = eta;
  config->steps_offset = 1;
  config->prediction_type = PredictionType::Epsilon;
  config->train_timesteps = 1000;
  config->timestep_spacing = spacing;
  return config;
}

std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + kivo::hub::quote_text(*name) + ")" : "None";
}

kivo::Result<VarBuilder> map_weights(const std::filesystem::path& weights, kivo::tensor::Device device, DType dtype) {
  return VarBuilder::from_files({weights}, compute_dtype(dtype, device), device);
}

}  // namespace

uint64_t sdxl_image_side(std::optional<uint64_t> side) {
  if (!side) return kDefaultSide;
  const uint64_t rest = *side % 8;
  if (rest == 0) return *side;
  const uint64_t up = 8 - rest;
  if (*side > std::numeric_limits<uint64_t>::max() - up) return *side - rest;
  return *side + up;
}

AutoEncoderKLConfig sdxl_autoencoder_config() {
  return AutoEncoderKLConfig{.block_out_channels = {128, 256, 512, 512},
                             .layers_per_block = 2,
                             .latent_channels = 4,
                             .norm_num_groups = 32,
                             .use_quant_conv = true,
                             .use_post_quant_conv = true};
}

std::shared_ptr<const SchedulerConfig> sdxl_scheduler_config(const std::optional<std::string>& name,
                                                             std::optional<double> eta_given) {
  const double eta = eta_given.value_or(0.0);
  if (!name) return ddim(eta, TimestepSpacing::Leading);
  if (*name == "DDPM") {
    auto config = std::make_shared<DDPMSchedulerConfig>();
    config->beta_start = 0.00085;
    config->beta_end = 0.012;
    config->beta_schedule = BetaSchedule::ScaledLinear;
    config->eta = eta;
    config->clip_sample = false;
    config->variance_type = DDPMVarianceType::FixedSmall;
    config->prediction_type = PredictionType::Epsilon;
    config->train_timesteps = 1000;
    return config;
  }
  if (*name == "KIVO_V1") {
    auto config = std::make_shared<KivoSamplerSchedulerConfig>();
    config->beta_start = 0.0006185;
    config->beta_end = 0.0172;
    config->beta_schedule = BetaSchedule::ScaledLinear;
    config->steps_offset = 1;
    config->prediction_type = PredictionType::Epsilon;
    config->train_timesteps = 1000;
    config->timestep_spacing = TimestepSpacing::Trailing;
    config->eta = eta;
    return config;
  }
  if (*name == "EULER_ANCESTRAL") {
    auto config = std::make_shared<EulerAncestralDiscreteSchedulerConfig>();
    config->beta_start = 0.0006185;
    config->beta_end = 0.0172;
    config->beta_schedule = BetaSchedule::ScaledLinear;
    config->steps_offset = 1;
    config->prediction_type = PredictionType::Epsilon;
    config->train_timesteps = 1000;
    config->timestep_spacing = TimestepSpacing::Trailing;
    config->eta = eta;
    return config;
  }
  return ddim(eta, TimestepSpacing::Trailing);
}

DType compute_dtype(DType requested, kivo::tensor::Device device) {
  // Every device runs on the CPU here (a GPU request included).
  (void)device;
  return requested == DType::F16 ? DType::BF16 : requested;
}

StableDiffusionConfig StableDiffusionConfig::sdxl(std::optional<int64_t> sliced_attention_size,
                                                  std::optional<uint64_t> height, std::optional<uint64_t> width,
                                                  std::optional<double> eta,
                                                  const std::optional<std::string>& scheduler) {
  StableDiffusionConfig config{.unet = sdxl_unet_config(sliced_attention_size),
                               .autoencoder = sdxl_autoencoder_config(),
                               .clip = clip::ClipTextConfig::sdxl(),
                               .clip2 = clip::ClipTextConfig::sdxl2(),
                               .scheduler = nullptr,
                               .width = sdxl_image_side(width),
                               .height = sdxl_image_side(height)};
  std::printf("height, width: %llu %llu sampler %s\n", static_cast<unsigned long long>(config.height),
              static_cast<unsigned long long>(config.width), debug_name(scheduler).c_str());
  config.scheduler = sdxl_scheduler_config(scheduler, eta);
  return config;
}

kivo::Result<std::unique_ptr<Scheduler>> StableDiffusionConfig::build_scheduler(size_t inference_steps) const {
  if (!scheduler) return kivo::Error{"the configuration has no scheduler"};
  return scheduler->build(inference_steps);
}

kivo::Result<UNet2DConditionModel> StableDiffusionConfig::build_unet(const std::filesystem::path& weights,
                                                                     kivo::tensor::Device device, DType dtype) const {
  auto vb = map_weights(weights, device, dtype);
  if (!vb) return kivo::Error{vb.error()};
  return UNet2DConditionModel::load(*vb, 4, 4, /*use_flash_attn=*/false, unet);
}

kivo::Result<AutoEncoderKL> StableDiffusionConfig::build_vae(const std::filesystem::path& weights,
                                                             kivo::tensor::Device device, DType dtype) const {
  auto vb = map_weights(weights, device, dtype);
  if (!vb) return kivo::Error{vb.error()};
  return AutoEncoderKL::load(*vb, 3, 3, autoencoder);
}

}  // namespace kivo_core::models::stable_diffusion
