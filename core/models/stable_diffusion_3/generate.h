// The SD3 render driver: one SD 3.5 render from its argument record to a PNG
// carrying the render record. Order: settings and their limits (before any
// file is fetched), LOADING, the triple text encoder (released before the
// network loads), RENDERING at step 0, the starting noise, the sigma list,
// the image-to-image start (Classic blend, Guide steering, or an unsampling
// pass), the MMDiT and its sampler, and the decode.
//
// On this machine every render runs on the CPU: latents, noise and sampler
// arithmetic in float64, the MMDiT in bfloat16 (norm statistics and softmax
// in float32) with its weights mapped as stored and converted layer by
// layer, CLIP in bfloat16, T5 and the autoencoder in float32. A CANCEL seen
// by the sampler stays CANCEL; the latent reached is decoded and written.
// The caller stores the final status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/models/mmdit/model.h"
#include "core/models/stable_diffusion/clip.h"
#include "core/models/stable_diffusion/vae.h"
#include "core/models/stable_diffusion_3/sd3_args.h"
#include "core/models/stable_diffusion_3/text_encoders.h"
#include "platform/result.h"

namespace kivo::hub {
class HubClient;
}

namespace kivo_core::models::stable_diffusion_3::sd3_generate {

inline constexpr size_t kPromptBytes = 2048;
inline constexpr uint64_t kMaxSteps = 1000;
inline constexpr uint64_t kMinSide = 16;
inline constexpr uint64_t kMaxSide = 4096;
inline constexpr const char* kTextEncoderRepository = "kivo-art/stable-diffusion-3.5-large";

// The network settings of a version.
mmdit::MMDiTConfig mmdit_config(Sd3Version version);
// The 16-channel SD3 autoencoder without quantisation convolutions.
stable_diffusion::AutoEncoderKLConfig sd3_vae_config();

// Steps 1 ... kMaxSteps, img2imgstrength in [0, 1], sides kMinSide ...
// kMaxSide, at least one model file, an output file name, and a latent
// within the network's position grid ("Input size is too large for the
// position embedding").
kivo::Status check_args(const ArgsSd3& args, const mmdit::MMDiTConfig& config);

// What tests may change; the defaults are the product's.
struct RunOptions {
  const kivo::hub::HubClient* hub = nullptr;  // none: the client from the environment
  const Sd3TextRepositories* repositories = nullptr;
  std::optional<mmdit::MMDiTConfig> mmdit_config;
  std::optional<stable_diffusion::clip::ClipTextConfig> clip_l_config, clip_g_config;
  std::optional<stable_diffusion::AutoEncoderKLConfig> vae_config;
  kivo::tensor::DType clip_dtype = kivo::tensor::DType::BF16;
  at::ScalarType model_type = at::kBFloat16;
  // Called after the LOADING write ("loading") and after each sampler step's
  // record write ("step").
  std::function<void(const std::string& event)> probe;
};

kivo::Status run(ArgsSd3 args, const db::DbHandle& queue_db, const db::DbHandle& system_db,
                 const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
                 const RunOptions& options = {});

}  // namespace kivo_core::models::stable_diffusion_3::sd3_generate
