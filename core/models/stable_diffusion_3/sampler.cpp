#include "core/models/stable_diffusion_3/sampler.h"

#include <algorithm>
#include <cstdio>

#include "core/models/mmdit/model.h"
#include "core/models/mmdit/step_noise.h"
#include "core/models/stable_diffusion_3/sampling.h"
#include "core/models/stable_diffusion_3/statistics.h"
#include "core/network_render/api_config.h"
#include "core/network_render/render_record_keeper.h"
#include "core/network_render/upload_render_image.h"
#include "core/tensor/checked.h"
#include "core/tensor/latent2rgb.h"
#include "core/tensor/latent_preview.h"
#include "core/tensor/tensor_helpers.h"
#include "service-client/apis/network_render_api.h"
#include "platform/text/console_text.h"

namespace kivo_core::models::stable_diffusion_3 {

kivo::Result<Tensor> MMDiTVelocity::forward(const Tensor& x, const Tensor& t, const Tensor& y,
                                            const Tensor& context) const {
  return model_.forward(x, t, y, context);
}

namespace {

using kivo::text::say;
using kivo::text::fixed_decimals;

using kivo::make_error;
using kivo::Result;
using kivo_core::tensor::unwrap;

constexpr uint8_t kSd3LatentFamily = 2;

std::string stats(const Tensor& t) {
  auto ms = unwrap(mean_std_dev(t));
  return "mean " + fixed_decimals(ms.first, 3) + " stdev " + fixed_decimals(ms.second, 3) + " \n";
}

Tensor cap(const Tensor& a, const Tensor& b) { return unwrap(kivo_core::tensor::channels_add_preserve_max_abs(a, b)); }

void report_network_step(const SamplerArgs& in, uint64_t step) {
  if (!in.system || !in.network_render_id) return;
  auto config = network_render::api_config(in.system);
  if (!config) return;
  kivo_art::models::UpdateNetworkRender update;
  update.status = kivo_art::models::NetworkRenderStatus::Rendering;
  update.step = static_cast<int64_t>(step);
  (void)kivo_art::apis::network_render_api::network_renders_id_put(*config, *in.network_render_id, update);
}

Result<Tensor> run_loop(const VelocityModel& model, SamplerArgs& in) {
  std::vector<double>& sigmas = in.schedule;
  if (in.unsampling) {
    say("unsampling\n");
    std::reverse(sigmas.begin(), sigmas.end());
  }
  const size_t entries = sigmas.size();
  say("SD35 " + std::to_string(entries == 0 ? 0 : entries - 1) + " steps\n");
  Tensor x = in.x;
  if (entries < 2) return x;
  const Tensor x0 = in.x.clone();
  const bool guide_mode = in.mode == entities::Img2ImgModeV1::Guide;
  network_render::RenderRecordKeeper keeper(in.queue, in.render_id);
  std::vector<Tensor> history;

  // E(z, s): the velocity at latent z and sigma s, guided unless unsampling.
  auto evaluate = [&](const Tensor& z, double s) {
    Tensor input = z.to(in.model_type);
    if (!in.unsampling) input = at::cat({input, input}, 0);
    const Tensor t = at::full({input.size(0)}, s * 1000.0, input.options().dtype(at::kFloat));
    const Tensor out = unwrap(model.forward(input, t, in.y, in.context)).to(in.output_type);
    return in.unsampling ? out : unwrap(apply_cfg(out, in.cfg_scale));
  };
  auto step_noise = [&](const Tensor& latent, double t_curr, double t_next, uint64_t step, const Tensor& v) {
    mmdit::StepNoiseArgs args;
    args.latent = latent;
    args.sigma = t_curr;
    args.sigma_next = t_next;
    args.step_index = step;
    args.step_count = entries;
    args.student = in.student_noise;
    args.prediction = v;
    args.strength = in.eta;
    args.tile_mode = in.noise_divergence;
    args.reference = x0;
    args.image_height = in.image_height;
    args.image_width = in.image_width;
    args.generator = in.generator;
    return mmdit::generate_step_noise(args);
  };

  for (size_t k = 0; k + 1 < entries; ++k) {
    const uint64_t step = in.start_step + k;
    const double t_curr = sigmas[k], t_next = sigmas[k + 1];
    const double t_prev = sigmas[k == 0 ? 0 : k - 1];
    const double dt = t_next - t_curr;
    auto cancelled = keeper.store_position_keeping_cancel(step, "RENDERING");
    if (!cancelled) return make_error(cancelled.error());
    if (*cancelled) return x;
    if (in.after_record) in.after_record(step);
    report_network_step(in, step);

    auto stepped = kivo_core::tensor::checked([&] {
      say("dt: " + fixed_decimals(dt, 3) + ", \n\n** Sampler Step " + std::to_string(step + 1) + "/" +
          std::to_string(entries - 1) + ", s_curr: " + fixed_decimals(t_curr, 3) + ", s_next: " + fixed_decimals(t_next, 3) + ",  ");
      Tensor v = evaluate(x, t_curr);
      const uint64_t n = in.implicit_steps;
      if (t_next != 0.0 && n >= 2) {
        const double w = 1.0 / static_cast<double>(n);
        const double t_mid = (t_curr + t_next) * 0.5;
        Tensor xc = x;
        std::optional<Tensor> previous;
        for (uint64_t j = 2; j <= n; ++j) {
          say("i_step: " + std::to_string(j) + "/" + std::to_string(n) + ", \n");
          xc = xc + v * dt;
          xc = xc * w + x * (1.0 - w);
          v = evaluate(xc, t_mid);
          say("noise_pred " + stats(v));
          if (t_curr != 0.0 && in.step_blend_factor != 0.0 && t_next > 0.0 && previous)
            v = cap(v, (*previous - v) * ((t_curr - t_prev) * in.step_blend_factor));
          if (t_curr != 0.0) {
            if (auto noise = step_noise(xc, t_curr, t_next, step, v)) v = cap(v, *noise);
          }
          previous = v;
        }
        say("Latent Image " + stats(x) + "cfg_noise_pred " + stats(v) + "guide_scale_eps: 1\n");
        x = x + v * dt;
      } else {
        const double guide_scale = step < entries && guide_mode && in.guide_latent ? in.guide_weight : 1.0;
        say("guide_scale_eps: " + std::to_string(guide_scale) + "\n");
        x = x + v * (guide_scale * dt);
      }
      if (step < entries && in.guide_latent) {
        say("sigma_curr " + fixed_decimals(t_curr, 5) + "\n");
        if (guide_mode) {
          const Tensor g = (x - *in.guide_latent) / t_curr;
          say("Latent guide_eps " + stats(g));
          x = x + g * ((1.0 - in.guide_weight) * dt);
        }
      }
      if (t_curr != 0.0 && in.step_blend_factor != 0.0 && t_next > 0.0 && !history.empty()) {
        say("loops " + std::to_string(in.step_blend_count) + "\n");
        const double dt_prev = t_curr - t_prev;
        std::optional<Tensor> sum;
        uint64_t counter = 0;
        const int64_t h = static_cast<int64_t>(history.size());
        for (uint64_t r = 0; r < in.step_blend_count; ++r) {
          const int64_t index = h - 1 - static_cast<int64_t>(r);
          if (index < 0) continue;
          const Tensor term = (history[static_cast<size_t>(index)] - v) * (dt_prev * in.step_blend_factor);
          sum = sum ? *sum + term : term;
          ++counter;
        }
        say("actual loops " + std::to_string(counter) + " \n");
        if (sum) {
          say("correction term " + stats(*sum));
          x = cap(x, *sum / static_cast<double>(counter));
        }
      }
      if (t_curr != 0.0) {
        if (auto noise = step_noise(x, t_curr, t_next, step, v)) x = cap(x, *noise);
      }
      return v;
    });
    if (!stepped) return make_error(stepped.error());

    if (step + 2 < entries && !in.preview_file.empty()) {
      say("clone latent to cpu for preview\n");
      auto rgb = latent2rgb::latent2rgb(x.to(at::kCPU).to(at::kFloat), kSd3LatentFamily);
      if (!rgb) return make_error(rgb.error());
      auto written = kivo_core::tensor::latent_to_image(*rgb, in.preview_file, std::nullopt,
                                                        in.record ? &*in.record : nullptr);
      if (!written) return make_error(written.error());
      if (in.system && in.network_render_id) {
        say(" try upload file\n");
        (void)network_render::upload_render_image(*in.network_render_id, *written, in.system);
      }
    }
    history.push_back(std::move(*stepped));
    say("\n");
  }
  return x;
}

}  // namespace

Result<Tensor> sampler_kivo(const VelocityModel& model, SamplerArgs args) {
  auto result = kivo::tensor::guarded([&]() -> Result<Tensor> {
    kivo::tensor::InferenceGuard inference;
    return run_loop(model, args);
  });
  if (!result) return make_error(result.error());
  return std::move(*result);
}

}  // namespace kivo_core::models::stable_diffusion_3
