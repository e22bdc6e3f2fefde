// A tiny random SDXL checkpoint for driver tests: the python fixture's four
// networks written as a hub cache (the real repositories' file names, f32
// and f16 copies), the configurations that fit them, and the reference
// renders the fixture computed with python3-torch.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion/sdxl_config.h"
#include "core/models/stable_diffusion/sdxl_model_files.h"
#include "platform/hub/hub_client.h"
#include "platform/result.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"

namespace kivo_test {

struct ReferenceCase {
  std::string name;
  std::string prompt;
  std::string negative;
  uint64_t seed = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t steps = 0;
  double guidance = 0;
  kivo::tensor::Tensor image;  // u8 [3, H, W]
};

class TinySdxlCheckpoint {
 public:
  // Loads the fixture (made on first use) and writes the hub cache under
  // `root`/hub. The result's fields stay valid while it lives.
  static kivo::Result<TinySdxlCheckpoint> create(const std::filesystem::path& root);

  // The tiny networks in place of the built-in ones.
  void adjust(kivo_core::models::stable_diffusion::StableDiffusionConfig& config) const;
  // Driver options that render on this checkpoint.
  kivo_core::models::stable_diffusion::generate::RunOptions run_options() const;

  const kivo::hub::HubClient& hub() const { return *hub_; }
  const kivo_core::models::stable_diffusion::SdxlRepositories& repositories() const { return repos_; }
  const std::vector<ReferenceCase>& cases() const { return cases_; }
  const ReferenceCase& reference(const std::string& name) const;
  // The local path of one cached file (to remove it in a test).
  std::filesystem::path cached_file(const std::string& repo, const std::string& file) const;

 private:
  std::filesystem::path cache_;
  std::optional<kivo::hub::HubClient> hub_;
  kivo_core::models::stable_diffusion::SdxlRepositories repos_;
  kivo_core::models::stable_diffusion::clip::ClipTextConfig clip_, clip2_;
  kivo_core::models::stable_diffusion::UNet2DConditionModelConfig unet_;
  kivo_core::models::stable_diffusion::AutoEncoderKLConfig vae_;
  std::vector<ReferenceCase> cases_;
};

// One checkpoint per test process, made on first use in a temporary folder
// that is removed at exit. Null, with the reason in `error`, when it cannot be
// made.
const TinySdxlCheckpoint* shared_checkpoint(std::string* error = nullptr);

using kivo::fixtures::make_temp_dir;

// The picture of a PNG file as u8 [3, H, W].
kivo::tensor::Tensor png_pixels(const std::filesystem::path& path);

}  // namespace kivo_test
