// The FLUX render driver: one FLUX render from its argument record to a PNG
// carrying the render record. Order: settings and their limits (before any
// file is fetched), LOADING, the autoencoder, T5 and CLIP-L conditioning
// (each released before the next model loads), the starting latent (seeded
// Gaussian or Student-t noise, optionally blended with an encoded picture),
// the schedule, the transformer (GGUF or safetensors chosen by the file's
// magic bytes), the sampler, and the decode.
//
// On this machine every render runs on the CPU: latents, noise and sampler
// arithmetic in float64, the text encoders and the autoencoder in float32,
// the full transformer in bfloat16 (its products accumulate in float32).
// The caller stores the final status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/db/db.h"
#include "core/models/flow_match/flow_match_schedule.h"
#include "core/models/flux/autoencoder.h"
#include "core/models/flux/flux_args.h"
#include "core/models/flux/model.h"
#include "core/models/flux/text_encoders.h"
#include "core/models/stable_diffusion/clip.h"
#include "platform/result.h"

namespace kivo::hub {
class HubClient;
}

namespace kivo_core::models::flux::generate {

inline constexpr size_t kPromptBytes = 2048;
inline constexpr uint64_t kMaxSteps = 1000;
inline constexpr uint64_t kMinSide = 16;
inline constexpr uint64_t kMaxSide = 4096;

// The first kPromptBytes bytes (never splitting a UTF-8 character), then one
// trailing space and after it one trailing comma removed.
std::string clean_prompt(std::string prompt);

// Steps 1 ... kMaxSteps, img2imgstrength in [0, 1], sides kMinSide ...
// kMaxSide: the error names the value.
kivo::Status check_args(const ArgsFluxCli& args);

// The list of every scheduler but "EXPONENTIAL" (flow_match_schedule.h).
using flow_match::shifted_linear_sigmas;

// What tests and other callers may change; the defaults are the product's.
struct RunOptions {
  const kivo::hub::HubClient* hub = nullptr;  // none: the client from the environment
  const FluxRepositories* repositories = nullptr;
  std::optional<Config> transformer_config;
  std::optional<stable_diffusion::clip::ClipTextConfig> clip_config;
  std::optional<AutoEncoderConfig> autoencoder_config;
  // The full transformer's compute type.
  kivo::tensor::DType transformer_dtype = kivo::tensor::DType::BF16;
  // Called after the LOADING write ("loading") and after each sampler step's
  // record write ("step").
  std::function<void(const std::string& event)> probe;
};

kivo::Status run(ArgsFluxCli args, const db::DbHandle& queue, const db::DbHandle& system,
                 const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
                 const RunOptions& options = {});

}  // namespace kivo_core::models::flux::generate
