#include "core/models/stable_diffusion_3/sd3_args.h"

#include <utility>

namespace kivo_core::models::stable_diffusion_3 {

namespace {

// Community checkpoints kept under personal accounts; the ids are settings
// of this build, the files are the published ones.
constexpr const char* kStoiqoCommunityCopy = "kivo-art/STOIQO_NewReality-SD35L-community";
constexpr const char* kModernAnime = "kivo-art/sd3_5_large_modern_anime_full";

const std::vector<std::pair<std::string_view, std::string_view>>& checkpoint_table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows{
      {"stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
      {"stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
      {"stabilityai/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
      {"kivo-art/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
      {"kivo-art/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
      {"kivo-art/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
      {"tensorart/bokeh_3.5_medium", "bokeh_3.5_medium.safetensors"},
      {"tensorart/stable-diffusion-3.5-large-TurboX", "TensorArt-SD3.5-Large-TurboX.safetensors"},
      {"kivo-art/STOIQO_NewReality-SD35L", "stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"},
      {kStoiqoCommunityCopy, "stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"},
      {kModernAnime, "sd3_5_large_modern_anime_full.safetensors"},
  };
  return rows;
}

}  // namespace

Sd3Version sd3_version(const std::optional<std::string>& pipeline) {
  return pipeline.value_or("SD35") == "SD35_MEDIUM" ? Sd3Version::V35Medium : Sd3Version::V35Large;
}

std::string_view version_name(Sd3Version version) {
  return version == Sd3Version::V35Medium ? "V35Medium" : "V35Large";
}

std::vector<std::string> sd3_model_files(const std::string& repository,
                                         const std::optional<std::vector<std::string>>& repofiles) {
  if (repofiles) return *repofiles;
  for (const auto& [repo, file] : checkpoint_table())
    if (repository == repo) return {std::string(file)};
  return {"transformer/diffusion_pytorch_model.safetensors"};
}

}  // namespace kivo_core::models::stable_diffusion_3
