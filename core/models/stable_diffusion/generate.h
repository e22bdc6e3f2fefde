// The SDXL render driver: renders one stored render record and writes the
// picture as a PNG that carries a copy of the record.
//
// Order of a render: read the record's settings (defaults, limits), store
// LOADING, build the configuration and scheduler, encode the prompt with both
// text encoders, prepare the starting latents (noise, or an encoded picture
// for image-to-image), store RENDERING, run the sampling loop (progress and
// cancellation through the queue store, a preview picture after most steps,
// network-render reports), then decode the latents and write the PNG.
//
// The caller stores FINISHED or ERROR afterwards; a cancelled render ends
// CANCELED, successfully, with the picture of the latents reached so far.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/entities/queue.h"
#include "core/models/stable_diffusion/sdxl_config.h"
#include "core/models/stable_diffusion/sdxl_model_files.h"
#include "platform/result.h"
#include "platform/tensor/tensor.h"

namespace kivo::hub {
class HubClient;
}

namespace kivo_core::models::stable_diffusion::generate {

using kivo_core::db::DbHandle;
using kivo_core::entities::RenderModelV3;

// The SDXL latent scaling factor.
inline constexpr double kLatentScale = 0.13025;
// Longest negative prompt kept, in bytes.
inline constexpr size_t kNegativePromptBytes = 308;
// Image sides accepted (after rounding up to a multiple of 8).
inline constexpr uint64_t kMinSide = 32;
inline constexpr uint64_t kMaxSide = 4096;

// A trailing space is removed, then a trailing comma (one of each, in this
// order).
std::string trim_prompt(std::string prompt);
// The first kNegativePromptBytes bytes, shortened further so that no UTF-8
// character is split.
std::string cut_negative_prompt(std::string negative);

// The render's settings after defaults, checked before any weight loads.
struct RenderSettings {
  std::string prompt;    // trimmed
  std::string negative;  // cut
  uint64_t steps = 32;
  double guidance = 7.5;
  bool guided = true;  // guidance > 1.0
  double strength = 0.0;
  double eta = 0.0;
  double step_blend_factor = 0.0;
  int64_t step_blend_count = 0;
  kivo::tensor::DType precision = kivo::tensor::DType::F16;  // as stored; computed per compute_dtype
  std::string filename;
};

// Fails with "img2img-strength should be between 0 and 1, got {}" for a
// strength outside [0, 1] (NaN included), and with a clear message for a
// step count outside 1 … 1000, an image side outside kMinSide … kMaxSide or a
// record without an output file name.
kivo::Result<RenderSettings> render_settings(const RenderModelV3& render);

// The record written into every preview ("RENDERING") and the final picture.
RenderModelV3 embedded_record(const RenderModelV3& render, const RenderSettings& settings);

// Where the time of one loop position went (for the benchmarks).
struct PositionTiming {
  size_t position = 0;
  double total_seconds = 0;  // the whole position: store, network, step, preview
  double unet_seconds = 0;   // the noise prediction alone (0 for skipped positions)
};

// What tests and other callers may change; the defaults are the product's.
struct RunOptions {
  // Hub client for the model files; none: the client from the environment.
  const kivo::hub::HubClient* hub = nullptr;
  // Repositories of the model files; none: the built-in ones.
  const SdxlRepositories* repositories = nullptr;
  // Changes the configuration after it is built (tests inject tiny networks).
  std::function<void(StableDiffusionConfig&)> adjust_config;
  // Called at each loop position before the stored record is read.
  std::function<void(size_t position)> before_position;
  // Called at the end of each loop position that was not cancelled.
  std::function<void(const PositionTiming&)> position_timing;
};

// Renders `render`. `queue` / `system` may be null (absent): then nothing is
// stored / no service is reached. The network render id is set for a render
// taken from the render network.
kivo::Status run(const DbHandle& queue, RenderModelV3 render, const DbHandle& system,
                 const std::optional<std::string>& network_render_id, const RunOptions& options = {});

// Decodes latents (already in the autoencoder's element type) and writes
// sample `sample_index` as output_filename(filename, index + 1, 1) with the
// record as metadata when one is given.
kivo::Status decode_save_image(const AutoEncoderKL& vae, const kivo::tensor::Tensor& latents, size_t sample_index,
                               const std::string& filename, const RenderModelV3* record);

// The custom sigma schedule: n + 1 values from 1.0 down to 0.0 (n = 0: [1.0]).
std::vector<double> get_schedule_cus(size_t n, double shift);

}  // namespace kivo_core::models::stable_diffusion::generate
