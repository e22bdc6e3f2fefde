// The SD3 denoising loop: Euler steps of the predicted velocity along a sigma
// list, with classifier-free guidance from one batch-2 evaluation, optional
// implicit refinement at the step's midpoint, steering toward a guide latent
// (Guide mode), a momentum correction averaged over earlier velocities, and
// per-step noise. It also runs in the unsampling direction (sigmas reversed,
// prompt only). Each step starts with the queue record: a CANCEL stops the
// loop and stays CANCEL (the latent reached is the result), otherwise the
// step number and "RENDERING" are stored; network renders get the step and
// previews.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"
#include "platform/tensor/tensor.h"

namespace kivo_core::models::mmdit {
class MMDiT;
}

namespace kivo_core::models::stable_diffusion_3 {

using kivo::tensor::Tensor;

// What the sampler asks of a network: the velocity for latent x (B, C, h, w)
// in the model type at timesteps t (B) float32, pooled y and tokens context.
class VelocityModel {
 public:
  virtual ~VelocityModel() = default;
  virtual kivo::Result<Tensor> forward(const Tensor& x, const Tensor& t, const Tensor& y,
                                       const Tensor& context) const = 0;
};

class MMDiTVelocity final : public VelocityModel {
 public:
  explicit MMDiTVelocity(const mmdit::MMDiT& model) : model_(model) {}
  kivo::Result<Tensor> forward(const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& context) const override;

 private:
  const mmdit::MMDiT& model_;
};

struct SamplerArgs {
  Tensor y;        // (2, vector) conditional first; (1, vector) unsampling; model type
  Tensor context;  // (2 or 1, tokens, width), model type
  Tensor x;        // (1, C, h, w) at the first sigma, output type
  uint64_t start_step = 0;
  std::vector<double> schedule;
  uint64_t step_blend_count = 0;
  double cfg_scale = 4.0;
  double eta = 0.0;
  double step_blend_factor = 0.0;
  double guide_weight = 0.0;  // Guide mode: share of the model's velocity
  uint64_t implicit_steps = 1;
  at::ScalarType output_type = at::kDouble;
  at::ScalarType model_type = at::kBFloat16;
  bool unsampling = false;
  bool student_noise = false;
  int64_t noise_divergence = 0;
  std::optional<Tensor> guide_latent;
  std::optional<entities::Img2ImgModeV1> mode;
  std::string preview_file;  // empty: no previews
  uint64_t image_height = 0, image_width = 0;
  db::DbHandle queue;   // may be null
  db::DbHandle system;  // may be null
  std::optional<std::string> render_id;
  std::optional<std::string> network_render_id;
  std::optional<entities::RenderModelV3> record;     // embedded in every preview
  std::optional<kivo::tensor::Generator> generator;  // step noise; none: the library's
  std::function<void(uint64_t step)> after_record;   // after each step's record write (tests)
};

// The latent after the last step, or as it was when a CANCEL was seen. A
// record deleted while rendering ends the call with the store's error.
kivo::Result<Tensor> sampler_kivo(const VelocityModel& model, SamplerArgs args);

}  // namespace kivo_core::models::stable_diffusion_3
