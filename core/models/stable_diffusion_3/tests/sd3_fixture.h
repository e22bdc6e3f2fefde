// The SD3 reference fixture (tools/sd3/sd3_checkpoint.py, made with
// python3-torch on first use): tiny random networks, reference encodings of
// the triple text encoder and their configurations; and a tiny SD3
// checkpoint written from it as an offline hub cache under the real
// repositories' names (float16, as the published files), for driver tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/models/mmdit/model.h"
#include "core/models/stable_diffusion/clip.h"
#include "core/models/stable_diffusion/vae.h"
#include "core/models/stable_diffusion_3/generate.h"
#include "platform/hub/hub_client.h"
#include "platform/result.h"
#include "platform/tensor/testing/reference_weights.h"

namespace kivo_test {

// weights() and tensor() read the fixture's tensors ("<prefix>." in a dtype).
struct Sd3Fixture : kivo::fixtures::ReferenceWeights {
  kivo_core::models::mmdit::MMDiTConfig mmdit;
  kivo_core::models::stable_diffusion::AutoEncoderKLConfig vae;
  kivo_core::models::stable_diffusion::clip::ClipTextConfig clip_l, clip_g;
  std::string t5_config_json;
  std::string tokenizer_json;
  nlohmann::json cases;  // [{prompt, token_count, ids}]
};

// Made once per process; throws when python3-torch cannot make it.
const Sd3Fixture& sd3_fixture();

class TinySd3Checkpoint {
 public:
  static kivo::Result<TinySd3Checkpoint> create(const std::filesystem::path& root);

  kivo_core::models::stable_diffusion_3::sd3_generate::RunOptions run_options() const;
  const kivo::hub::HubClient& hub() const { return *hub_; }
  const std::filesystem::path& cache() const { return cache_; }

 private:
  std::filesystem::path cache_;
  std::optional<kivo::hub::HubClient> hub_;
};

// One checkpoint per process in a temporary folder removed at exit; null
// with the reason in `error` when it cannot be made.
const TinySd3Checkpoint* shared_sd3_checkpoint(std::string* error = nullptr);

}  // namespace kivo_test
