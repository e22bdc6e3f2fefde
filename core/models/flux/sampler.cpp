#include "core/models/flux/sampler.h"

#include <cstdio>

#include "core/models/flux/sampling.h"
#include "core/models/mmdit/step_noise.h"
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

namespace kivo_core::models::flux {

namespace {

using kivo::text::say;
using kivo::text::fixed_decimals;

using kivo::make_error;
using kivo::Result;
using kivo::tensor::describe;
using kivo_core::tensor::unwrap;

constexpr uint8_t kFluxLatentFamily = 3;

std::string padded(size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%4zu", value);
  return buffer;
}

void report_network_step(const SamplerInputs& in, size_t i) {
  if (!in.system || !in.network_render_id) return;
  auto config = network_render::api_config(in.system);
  if (!config) return;
  kivo_art::models::UpdateNetworkRender update;
  update.status = kivo_art::models::NetworkRenderStatus::Rendering;
  update.step = static_cast<int64_t>(i);
  (void)kivo_art::apis::network_render_api::network_renders_id_put(*config, *in.network_render_id, update);
}

std::string stats_line(const Tensor& t) {
  auto stats = stable_diffusion_3::mean_std_dev(t);
  if (!stats) kivo_core::tensor::fail(stats.error());
  return "m: " + fixed_decimals(stats->first, 4) + " s: " + fixed_decimals(stats->second, 4) +
         " max: " + fixed_decimals(t.max().to(at::kDouble).item<double>(), 4);
}

// One model evaluation: batch entry k of the text, in the model type.
struct Evaluator {
  const WithForward& model;
  const Tensor& txt;
  const Tensor& txt_ids;
  const Tensor& vec;
  at::ScalarType working;

  Tensor operator()(const Tensor& x_model, const Tensor& ids_model, const Tensor& times, int64_t k) const {
    auto out = model.forward(x_model, ids_model, txt.narrow(0, k, 1), txt_ids.narrow(0, k, 1), times,
                             vec.narrow(0, k, 1), std::nullopt);
    if (!out) kivo_core::tensor::fail(out.error());
    return out->to(working);
  }
};

Result<Tensor> run_loop(const WithForward& model, SamplerInputs& in) {
  const int64_t batch = in.img.size(0);
  say("img in sampler " + describe(in.img) + "\n");
  say("img ids in sampler " + describe(in.img_ids) + "\n");
  say("txt: " + describe(in.txt) + ", tx_ids " + describe(in.txt_ids) + "\n");
  const Tensor txt = in.txt.to(in.model_dtype);
  const Tensor txt_ids = in.txt_ids.to(in.model_dtype);
  const Tensor vec = in.vec.to(in.model_dtype);
  say("txt_model: " + describe(txt) + ", txt_ids_model " + describe(txt_ids) + "\n");
  if (in.timesteps.size() < 2) return in.img;

  network_render::RenderRecordKeeper keeper(in.queue, in.render_id);
  const Evaluator evaluate{model, txt, txt_ids, vec, in.working_dtype};
  const bool guided = in.guidance != 1.0;
  const Tensor reference = in.img;
  Tensor x = in.img;
  double t_prev = in.timesteps.front();
  std::optional<Tensor> last_prediction;
  std::vector<Tensor> history;
  const size_t count = in.timesteps.size();

  auto step_noise = [&](const Tensor& latent, double t, double t_next, size_t i, const Tensor& p) {
    mmdit::StepNoiseArgs args;
    args.latent = latent;
    args.sigma = t;
    args.sigma_next = t_next;
    args.step_index = i;
    args.step_count = count;
    args.student = in.step_noise != entities::NoiseTypeV1::Gaussian;
    args.prediction = p;
    args.strength = in.eta;
    args.tile_mode = in.noise_divergence;
    args.reference = reference;
    args.image_height = in.height;
    args.image_width = in.width;
    args.generator = in.generator;
    return mmdit::generate_step_noise(args);
  };

  for (size_t i = 0; i + 1 < count; ++i) {
    const double t = in.timesteps[i];
    const double t_next = in.timesteps[i + 1];
    auto cancelled = keeper.store_position(i, std::string("RENDERING"));
    if (!cancelled) return make_error(cancelled.error());
    if (*cancelled) return x;
    if (in.after_record) in.after_record(i);
    report_network_step(in, i);
    say("\n**** Step " + padded(i) + "/" + padded(count) + " " + fixed_decimals(t, 4) + "," + fixed_decimals(t_next, 4) + "  \n");

    auto step = kivo_core::tensor::checked([&] {
      const Tensor ids_model = in.img_ids.to(in.model_dtype);
      const Tensor times = at::full({batch}, t, at::TensorOptions().dtype(at::kFloat).device(x.device()));
      const Tensor x_model = x.to(in.model_dtype);
      say("model call on image model " + describe(x_model) + " img_ids: " + describe(ids_model) + " \n");
      Tensor p = evaluate(x_model, ids_model, times, 0);
      say("model call done\n");
      if (guided) {
        const Tensor u = evaluate(x_model, ids_model, times, 1);
        say("2nd cfg model call done\n");
        p = unwrap(apply_cfg(p, u, in.guidance));
      }
      say("pred noise " + describe(p) + " \n");
      const double dt = t_next - t;
      say("dt: " + fixed_decimals(dt, 3) + ", ");

      const uint64_t n = in.implicit_steps;
      if (t_next != 0.0 && n >= 2) {
        std::optional<Tensor> q = last_prediction;
        const double share = 1.0 / static_cast<double>(n);
        const double keep = 1.0 - share;
        for (uint64_t j = 1; j < n; ++j) {
          say("i_step: " + std::to_string(j) + "/" + std::to_string(n - 1) + ", ");
          const Tensor xs = (x + p * dt) * share + x * keep;
          const Tensor xs_model = xs.to(in.model_dtype);
          p = evaluate(xs_model, ids_model, times, 0);
          if (guided) {
            const Tensor u = evaluate(xs_model, ids_model, times, 1);
            say("2nd substep cfg model call done\n");
            p = unwrap(apply_cfg(p, u, in.guidance));
          }
          auto c = unwrap(generate_momentum_correction_noise(t, t_next, q, p, in.step_blend_factor, t_prev));
          if (c) p = unwrap(kivo_core::tensor::channels_add_preserve_max_abs(p, *c));
          if (t != 0.0) {
            if (auto s = step_noise(xs, t, t_next, i, p)) p = unwrap(kivo_core::tensor::channels_add_preserve_max_abs(p, *s));
          }
          q = p;
        }
      }

      x = x + p * dt;
      auto c = unwrap(generate_momentum_correction_noise_multi(t, t_next, in.step_blend_count, history, p,
                                                               in.step_blend_factor, t_prev));
      if (c) x = unwrap(kivo_core::tensor::channels_add_preserve_max_abs(x, *c));

      if (t != 0.0) {
        if (auto s = step_noise(x, t, t_next, i, p)) {
          say("image " + stats_line(x) + "\n");
          say("noise " + stats_line(*s) + "\n");
          x = unwrap(kivo_core::tensor::channels_add_preserve_max_abs(x, *s));
          say("normalized channel add " + stats_line(x) + "\n");
        }
      }
      return p;
    });
    if (!step) return make_error(step.error());
    const Tensor p = std::move(*step);

    if (i + 2 < count) {
      say("uploading image " + std::to_string(i) + "/" + std::to_string(count) + "\n");
      if (in.output_path) {
        auto latent = unpack(x, in.height, in.width);
        if (!latent) return make_error(latent.error());
        const Tensor cpu = latent->to(at::kCPU).to(at::kFloat);
        auto rgb = latent2rgb::latent2rgb(cpu, kFluxLatentFamily);
        if (!rgb) return make_error(rgb.error());
        auto written =
            kivo_core::tensor::latent_to_image(*rgb, *in.output_path, std::nullopt, in.record ? &*in.record : nullptr);
        if (!written) return make_error(written.error());
        if (in.system && in.network_render_id) {
          say(" try upload latent preview\n");
          (void)network_render::upload_render_image(*in.network_render_id, *written, in.system);
        }
      }
    }
    last_prediction = p;
    history.push_back(p);
    say("\n");
    t_prev = t;
  }
  return x;
}

}  // namespace

Result<Tensor> sampler(const WithForward& model, SamplerInputs inputs) {
  auto result = kivo::tensor::guarded([&]() -> Result<Tensor> {
    kivo::tensor::InferenceGuard inference;
    return run_loop(model, inputs);
  });
  if (!result) return make_error(result.error());
  return std::move(*result);
}

}  // namespace kivo_core::models::flux
