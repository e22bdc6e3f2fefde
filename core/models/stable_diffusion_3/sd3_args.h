// The argument record of one SD3 render, the model version its pipeline name
// selects and the checkpoint file of its repository: free of the tensor
// library so the render dispatch can fill and test them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entities/queue.h"

namespace kivo_core::models::stable_diffusion_3 {

// Filled by the render dispatch from the render record; absent optionals
// take the driver's defaults.
struct ArgsSd3 {
  std::string prompt;         // pos
  std::string uncond_prompt;  // neg
  std::string filename;
  uint64_t height = 1024;
  uint64_t width = 1024;
  double guidance = 4.0;
  double eta = 0.0;
  double img2imgstrength = 0.0;
  std::optional<uint64_t> steps, seed;
  std::optional<double> time_shift, img2img2strength, mean, stdev, step_blend_factor;
  std::optional<int64_t> step_blend_count;
  std::optional<uint64_t> implicit_steps;
  std::optional<int64_t> noise_divergence;
  std::optional<std::string> img2img, img2img2, scheduler, pipeline, reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<entities::Img2ImgModeV1> img2img_mode, img2img2_mode;
  std::optional<entities::NoiseTypeV1> step_noise, start_noise;
  bool cpu = false;
  bool tracing = false;
  bool flash_attn = false;
};

enum class Sd3Version { V35Medium, V35Large };

// Exactly "SD35_MEDIUM" is the medium model; any other name (or none) the
// large one.
Sd3Version sd3_version(const std::optional<std::string>& pipeline);
// "V35Medium", "V35Large".
std::string_view version_name(Sd3Version version);

inline constexpr const char* kDefaultSd3Repository = "stabilityai/stable-diffusion-3.5-large";

// The given list unchanged, else the repository's checkpoint by exact id,
// else "transformer/diffusion_pytorch_model.safetensors".
std::vector<std::string> sd3_model_files(const std::string& repository,
                                         const std::optional<std::vector<std::string>>& repofiles);

}  // namespace kivo_core::models::stable_diffusion_3
