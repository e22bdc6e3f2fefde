#include "core/models/stable_diffusion_3/generate.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion_3/sampler.h"
#include "core/models/stable_diffusion_3/sampling.h"
#include "core/models/stable_diffusion_3/statistics.h"
#include "core/models/stable_diffusion_3/vae_rename.h"
#include "core/network_render/render_record_keeper.h"
#include "core/network_render/update_nr.h"
#include "core/tensor/checked.h"
#include "core/tensor/image_io.h"
#include "noise/student_t_noise.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/var_builder.h"
#include "platform/text/utf8_prefix.h"
#include "platform/text/console_text.h"

namespace kivo_core::models::stable_diffusion_3::sd3_generate {

namespace {

using kivo::text::decimal_list;
using kivo::text::optional_quoted_list;
using kivo::text::quoted_list;
using kivo::text::say;
using kivo::text::shortest_decimal;

using kivo::make_error;
using kivo::Result;
using kivo::Status;
using kivo::tensor::describe;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using kivo_core::entities::Img2ImgModeV1;
using kivo_core::entities::NoiseTypeV1;
using kivo_core::entities::RenderModelV3;

// Where the latent sits between the VAE and the network.
constexpr double kLatentScale = 1.5305;
constexpr double kLatentShift = 0.0609;
constexpr int64_t kLatentChannels = 16;

struct Resolved {
  uint64_t steps, seed, implicit_steps, width8, height8;
  int64_t latent_w, latent_h;
  double mean, stdev, step_blend_factor, time_shift;
  int64_t step_blend_count, noise_divergence;
  std::string reponame, pipeline, scheduler;
  std::vector<std::string> files;
  Img2ImgModeV1 mode;
  NoiseTypeV1 step_noise, start_noise;
};

uint64_t round8(uint64_t side) { return (side + 7) / 8 * 8; }

Resolved resolve(const ArgsSd3& a) {
  Resolved r;
  r.steps = a.steps.value_or(28);
  r.seed = a.seed.value_or(1);
  r.implicit_steps = a.implicit_steps.value_or(1);
  r.width8 = round8(a.width);
  r.height8 = round8(a.height);
  r.latent_w = 2 * static_cast<int64_t>((r.width8 + 15) / 16);
  r.latent_h = 2 * static_cast<int64_t>((r.height8 + 15) / 16);
  r.mean = a.mean.value_or(0.0);
  r.stdev = a.stdev.value_or(1.0);
  r.step_blend_factor = a.step_blend_factor.value_or(0.0);
  r.time_shift = a.time_shift.value_or(3.0);
  r.step_blend_count = a.step_blend_count.value_or(0);
  r.noise_divergence = a.noise_divergence.value_or(0);
  r.reponame = a.reponame.value_or(kDefaultSd3Repository);
  r.pipeline = a.pipeline.value_or("SD35");
  r.scheduler = a.scheduler.value_or("linear");
  r.files = sd3_model_files(r.reponame, a.repofiles);
  r.mode = a.img2img_mode.value_or(Img2ImgModeV1::Classic);
  r.step_noise = a.step_noise.value_or(NoiseTypeV1::Gaussian);
  r.start_noise = a.start_noise.value_or(NoiseTypeV1::Gaussian);
  return r;
}

RenderModelV3 embedded_record(const ArgsSd3& a, const Resolved& r) {
  RenderModelV3 record;
  record.status = "RENDERING";
  record.pos = a.prompt;
  record.neg = a.uncond_prompt;
  record.seed = r.seed;
  record.width = r.width8;
  record.height = r.height8;
  record.steps = r.steps;
  record.guidance = a.guidance;
  record.eta = a.eta;
  record.mean = r.mean;
  record.stdev = r.stdev;
  record.step_blend_factor = r.step_blend_factor;
  record.step_blend_count = r.step_blend_count;
  record.time_shift = r.time_shift;
  record.implicit_steps = r.implicit_steps;
  record.noise_divergence = r.noise_divergence;
  record.img2img = a.img2img;
  record.img2imgstrength = a.img2imgstrength;
  record.img2img_mode = r.mode;
  record.img2img2 = a.img2img2;
  record.img2img2strength = a.img2img2strength;
  record.img2img2_mode = a.img2img2_mode;
  record.reponame = r.reponame;
  record.repofiles = r.files;
  record.pipeline = r.pipeline;
  record.scheduler = r.scheduler;
  record.step_noise = r.step_noise;
  record.start_noise = r.start_noise;
  return record;
}

Result<stable_diffusion::AutoEncoderKL> build_vae(const kivo::tensor::VarBuilder& checkpoint,
                                                  const stable_diffusion::AutoEncoderKLConfig& config) {
  const kivo::tensor::VarBuilder vb = checkpoint.with_dtype(DType::F32).pp("first_stage_model").rename(
      [](std::string_view name) { return sd3_vae_vb_rename(name); });
  return stable_diffusion::AutoEncoderKL::load(vb, 3, 3, config);
}

Result<Tensor> starting_noise(const Resolved& r, kivo::tensor::Generator& generator) {
  if (r.start_noise == NoiseTypeV1::Gaussian) {
    say("Gaussian Noise Latent Tensor\n");
    return kivo_core::tensor::checked([&] {
      return kivo::tensor::randn({1, kLatentChannels, r.latent_h, r.latent_w}, DType::F64, generator) * r.stdev +
             r.mean;
    });
  }
  auto values = noisegen::student_t_noise(static_cast<size_t>(r.latent_w), static_cast<size_t>(r.latent_h),
                                          kLatentChannels, r.seed, 8.0);
  if (!values) return make_error(values.error());
  const std::vector<double> scaled = noisegen::standardize(*values, r.stdev, r.mean);
  return kivo_core::tensor::checked([&] {
    const Tensor noise = at::tensor(scaled, at::TensorOptions().dtype(at::kDouble))
                             .reshape({r.latent_h, r.latent_w, kLatentChannels})
                             .permute({2, 0, 1})
                             .unsqueeze(0)
                             .contiguous();
    say("StudenT Noise Latent Tensor " + describe(noise) + "\n");
    return noise;
  });
}

Status render(ArgsSd3 args, const db::DbHandle& queue, const db::DbHandle& system,
              const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
              const RunOptions& options) {
  say("in SD35L run\n");
  args.prompt = kivo::text::utf8_prefix(std::move(args.prompt), kPromptBytes);
  args.uncond_prompt = kivo::text::utf8_prefix(std::move(args.uncond_prompt), kPromptBytes);
  const Resolved r = resolve(args);
  say("Model repo files from input " + optional_quoted_list(args.repofiles) + "\n");
  const Sd3Version version = sd3_version(args.pipeline);
  say("\"" + r.pipeline + "\" " + r.reponame + " " + quoted_list(r.files) + " " + std::string(version_name(version)) +
      "\n");
  const mmdit::MMDiTConfig config = options.mmdit_config.value_or(mmdit_config(version));

  // Every limit before any file is fetched.
  if (auto checked = check_args(args, config); !checked) return checked;

  kivo::tensor::Generator generator = kivo::tensor::make_generator(r.seed);
  const at::ScalarType working = at::kDouble;
  RenderModelV3 record = embedded_record(args, r);

  network_render::RenderRecordKeeper keeper(queue, render_id);
  if (auto stored = keeper.store_status("LOADING"); !stored) return stored;
  if (options.probe) options.probe("loading");

  auto hub_client = kivo::hub::HubClient::given_or_from_env(options.hub);
  if (!hub_client) return make_error(hub_client.error());
  const kivo::hub::HubClient& hub = *hub_client;
  const Sd3TextRepositories default_repos;
  const Sd3TextRepositories& repos = options.repositories ? *options.repositories : default_repos;
  say("SD35 " + std::string(version_name(version)) + "\n");
  const auto text_repo = hub.model(kTextEncoderRepository);
  const auto model_repo = hub.model(r.reponame);
  auto clip_g_path = text_repo.get("text_encoders/clip_g.safetensors");
  if (!clip_g_path) return make_error(clip_g_path.error());
  say("loaded clip g\n");
  auto clip_l_path = text_repo.get("text_encoders/clip_l.safetensors");
  if (!clip_l_path) return make_error(clip_l_path.error());
  say("loaded clip l\n");
  auto t5_path = text_repo.get("text_encoders/t5xxl_fp16.safetensors");
  if (!t5_path) return make_error(t5_path.error());
  say("loaded t5xxl\n");
  auto model_path = model_repo.get(r.files.front());
  if (!model_path) return make_error(model_path.error());
  say("new triple clip\n");

  Tensor context, y;
  {
    auto triple = StableDiffusion3TripleClipWithTokenizer::new_split(
        *clip_g_path, *clip_l_path, {*t5_path}, hub, repos,
        options.clip_l_config.value_or(stable_diffusion::clip::ClipTextConfig::sdxl()),
        options.clip_g_config.value_or(stable_diffusion::clip::ClipTextConfig::sdxl2()), options.clip_dtype);
    if (!triple) return make_error(triple.error());
    say("triple clip encoder created on device Cpu\n");
    auto token_count = triple->shared_token_count(args.prompt, args.uncond_prompt);
    if (!token_count) return make_error(token_count.error());
    auto pos = triple->encode_text_to_embedding(args.prompt, *token_count);
    if (!pos) return make_error(pos.error());
    say("\n##### Triple Encoder Done. \ncontext: " + describe(pos->first) + " \ny: " + describe(pos->second) + "\n");
    auto neg = triple->encode_text_to_embedding(args.uncond_prompt, *token_count);
    if (!neg) return make_error(neg.error());
    say("context for uncond encoded " + describe(neg->first) + " y: " + describe(neg->second) + "\n");
    auto joined = kivo_core::tensor::checked([&] {
      return std::make_pair(at::cat({pos->first, neg->first}, 0), at::cat({pos->second, neg->second}, 0));
    });
    if (!joined) return make_error(joined.error());
    std::tie(context, y) = std::move(*joined);
    say("dropped the triple clips\n");
  }

  auto checkpoint = kivo::tensor::VarBuilder::from_files({*model_path}, DType::F32);
  if (!checkpoint) return make_error(checkpoint.error());
  const kivo::tensor::VarBuilder network_vb = checkpoint->pp("model.diffusion_model");
  auto network_dtype = stored_float_type(network_vb, "x_embedder.proj.weight");
  if (!network_dtype) return make_error(network_dtype.error());
  const stable_diffusion::AutoEncoderKLConfig vae_config = options.vae_config.value_or(sd3_vae_config());

  const auto started = std::chrono::steady_clock::now();
  (void)network_render::update_nr(queue, system, render_id, network_render_id, 0,
                                  kivo_art::models::NetworkRenderStatus::Rendering);

  auto noise = starting_noise(r, generator);
  if (!noise) return make_error(noise.error());
  say("starting Noise: " + describe(*noise) + "\n");

  say("scheduler " + r.scheduler + ", num steps " + std::to_string(r.steps) + ", time shift " +
      shortest_decimal(r.time_shift) + "\n");
  const std::vector<double> sigmas = sigmas_for_scheduler(r.scheduler, r.steps, r.time_shift);
  say("sigmas " + decimal_list(sigmas) + "\n");
  size_t t_start = 0;
  if (args.img2img && r.mode == Img2ImgModeV1::Classic) {
    const double taken = std::trunc(args.img2imgstrength * static_cast<double>(r.steps));
    t_start = static_cast<size_t>(r.steps) - static_cast<size_t>(taken > 0.0 ? taken : 0.0);
  }
  const std::vector<double> tail(sigmas.begin() + static_cast<std::ptrdiff_t>(t_start), sigmas.end());
  say("t_start " + std::to_string(t_start) + " sigmas " + decimal_list(tail) + "\n");

  std::optional<Tensor> image_latent;
  if (args.img2img) {
    auto pixels = kivo_core::files::image_to_tensor(*args.img2img, DType::F32);
    if (!pixels) return make_error(pixels.error());
    say("pixels loaded for img2img " + describe(*pixels) + "\n");
    auto vae = build_vae(*checkpoint, vae_config);
    if (!vae) return make_error(vae.error());
    auto distribution = vae->encode(*pixels);
    if (!distribution) return make_error(distribution.error());
    auto sample = distribution->sample(generator);
    if (!sample) return make_error(sample.error());
    auto latent = kivo_core::tensor::checked([&] { return (*sample * kLatentScale - kLatentShift).to(working); });
    if (!latent) return make_error(latent.error());
    image_latent = std::move(*latent);
    say("encoded img2img " + describe(*image_latent) + "\n");
  }
  say("img2img mode " + std::string(entities::to_string(r.mode)) + "\n");

  auto build_network = [&]() { return mmdit::MMDiT::load(config, network_vb.with_dtype(*network_dtype)); };
  SamplerArgs sampling;
  sampling.step_blend_count = static_cast<uint64_t>(std::max<int64_t>(r.step_blend_count, 0));
  sampling.cfg_scale = args.guidance;
  sampling.eta = args.eta;
  sampling.step_blend_factor = r.step_blend_factor;
  sampling.implicit_steps = r.implicit_steps;
  sampling.output_type = working;
  sampling.model_type = options.model_type;
  sampling.student_noise = r.step_noise != NoiseTypeV1::Gaussian;
  sampling.noise_divergence = r.noise_divergence;
  sampling.preview_file = args.filename;
  sampling.image_height = r.height8;
  sampling.image_width = r.width8;
  sampling.queue = queue;
  sampling.system = system;
  sampling.render_id = render_id;
  sampling.network_render_id = network_render_id;
  sampling.record = record;
  sampling.generator = generator;
  if (options.probe) sampling.after_record = [&](uint64_t) { options.probe("step"); };

  auto model_inputs = kivo_core::tensor::checked([&] {
    return std::make_pair(y.to(options.model_type), context.to(options.model_type));
  });
  if (!model_inputs) return make_error(model_inputs.error());

  Tensor start = *noise;
  if (image_latent && r.mode == Img2ImgModeV1::Classic) {
    const double sigma0 = tail.front();
    say("random noise initial latent img blending image_amount " + shortest_decimal(1.0 - sigma0) + " noise_amount " +
        shortest_decimal(sigma0) + "\n");
    auto blended = kivo_core::tensor::checked([&] { return *image_latent * (1.0 - sigma0) + *noise * sigma0; });
    if (!blended) return make_error(blended.error());
    start = std::move(*blended);
  } else if (image_latent && r.mode == Img2ImgModeV1::Unsampling) {
    auto network = build_network();
    if (!network) return make_error(network.error());
    SamplerArgs back = sampling;
    back.y = model_inputs->first.narrow(0, 0, 1);
    back.context = model_inputs->second.narrow(0, 0, 1);
    back.x = *image_latent;
    back.start_step = 0;
    back.schedule = sigmas;
    back.guide_weight = 0.5;
    back.unsampling = true;
    auto unsampled = sampler_kivo(MMDiTVelocity(*network), std::move(back));
    if (!unsampled) return make_error(unsampled.error());
    say("finished unsampling\n");
    start = std::move(*unsampled);
  }

  Tensor latent;
  {
    auto network = build_network();
    if (!network) return make_error(network.error());
    say("model ready starting sampler\n");
    sampling.y = model_inputs->first;
    sampling.context = model_inputs->second;
    sampling.x = start;
    sampling.start_step = t_start;
    sampling.schedule = tail;
    sampling.guide_weight = args.img2imgstrength;
    sampling.guide_latent = image_latent;
    sampling.mode = r.mode;
    auto sampled = sampler_kivo(MMDiTVelocity(*network), std::move(sampling));
    if (!sampled) return make_error(sampled.error());
    latent = std::move(*sampled);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[160];
  std::snprintf(line, sizeof line, "Sampling done. %llu steps. %.2fs. Average rate: %.2f iter/s\n",
                static_cast<unsigned long long>(r.steps), seconds, static_cast<double>(r.steps) / seconds);
  say(line);

  auto vae = build_vae(*checkpoint, vae_config);
  if (!vae) return make_error(vae.error());
  auto input = kivo_core::tensor::checked([&] { return (latent.to(at::kFloat) / kLatentScale + kLatentShift); });
  if (!input) return make_error(input.error());
  auto decoded = vae->decode(*input);
  if (!decoded) return make_error(decoded.error());
  auto pixels = kivo_core::tensor::checked(
      [&] { return ((decoded->clamp(-1.0, 1.0) + 1.0) * 127.5).to(at::kByte).select(0, 0).contiguous(); });
  if (!pixels) return make_error(pixels.error());
  say("image decoded and clamped " + describe(*pixels) + "\n");
  record.status = "RENDERED";
  return kivo_core::files::save_image(*pixels, args.filename, record);
}

}  // namespace

mmdit::MMDiTConfig mmdit_config(Sd3Version version) {
  return version == Sd3Version::V35Medium ? mmdit::MMDiTConfig::sd3_5_medium() : mmdit::MMDiTConfig::sd3_5_large();
}

stable_diffusion::AutoEncoderKLConfig sd3_vae_config() {
  stable_diffusion::AutoEncoderKLConfig c;
  c.block_out_channels = {128, 256, 512, 512};
  c.layers_per_block = 2;
  c.latent_channels = kLatentChannels;
  c.norm_num_groups = 32;
  c.use_quant_conv = false;
  c.use_post_quant_conv = false;
  return c;
}

Status check_args(const ArgsSd3& args, const mmdit::MMDiTConfig& config) {
  const uint64_t steps = args.steps.value_or(28);
  if (steps < 1 || steps > kMaxSteps)
    return make_error("steps should be between 1 and " + std::to_string(kMaxSteps) + ", got " + std::to_string(steps));
  if (!(args.img2imgstrength >= 0.0 && args.img2imgstrength <= 1.0))
    return make_error("img2img-strength should be between 0 and 1, got " + shortest_decimal(args.img2imgstrength));
  if (args.height < kMinSide || args.height > kMaxSide || args.width < kMinSide || args.width > kMaxSide)
    return make_error("image size should be between " + std::to_string(kMinSide) + " and " +
                      std::to_string(kMaxSide) + " pixels per side, got " + std::to_string(args.width) + "x" +
                      std::to_string(args.height));
  // Patches per side: the latent (a multiple of 2, one eighth of the image
  // rounded up to 16 pixels) over the patch size.
  const auto patches = [&](uint64_t side) {
    const uint64_t latent = 2 * ((round8(side) + 15) / 16);
    return (latent + static_cast<uint64_t>(config.patch_size) - 1) / static_cast<uint64_t>(config.patch_size);
  };
  const auto grid = static_cast<uint64_t>(config.pos_embed_grid);
  if (patches(args.width) > grid || patches(args.height) > grid)
    return make_error("Input size is too large for the position embedding");
  if (args.filename.empty()) return make_error("the render has no output file name");
  const std::vector<std::string> files =
      sd3_model_files(args.reponame.value_or(kDefaultSd3Repository), args.repofiles);
  if (files.empty()) return make_error("the render names no model file");
  return {};
}

Status run(ArgsSd3 args, const db::DbHandle& queue_db, const db::DbHandle& system_db,
           const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
           const RunOptions& options) {
  auto result = kivo::tensor::guarded([&]() -> Status {
    kivo::tensor::InferenceGuard inference;
    return render(std::move(args), queue_db, system_db, render_id, network_render_id, options);
  });
  if (!result) return make_error(result.error());
  return *result;
}

}  // namespace kivo_core::models::stable_diffusion_3::sd3_generate
