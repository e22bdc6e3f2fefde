#include "core/models/stable_diffusion/generate.h"

#include <ATen/ATen.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <utility>

#include "core/db/db_queue.h"
#include "core/files/file_names.h"
#include "core/files/png_metadata.h"
#include "core/models/stable_diffusion/prompt_encoding.h"
#include "core/network_render/api_config.h"
#include "core/network_render/render_record_keeper.h"
#include "core/network_render/update_nr.h"
#include "core/network_render/upload_render_image.h"
#include "core/tensor/image_io.h"
#include "core/tensor/latent2rgb.h"
#include "core/tensor/latent_preview.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/var_builder.h"
#include "platform/text/console_text.h"
#include "platform/tokenizer/tokenizer.h"
#include "service-client/apis/network_render_api.h"

namespace kivo_core::models::stable_diffusion::generate {

namespace {

using kivo::make_error;
using kivo::Result;
using kivo::Status;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using Clock = std::chrono::steady_clock;
using kivo_art::models::NetworkRenderStatus;
namespace console = kivo::text;

constexpr uint64_t kDefaultSteps = 32;
constexpr double kDefaultGuidance = 7.5;
constexpr uint64_t kTrainSteps = 1000;
constexpr uint8_t kSdxlLatentFamily = 1;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stored record: one write transaction per write, never over a final
// status (the keeper every driver shares).
using RecordKeeper = network_render::RenderRecordKeeper;

// --- the render network -----------------------------------------------------------

void report_network_step(const DbHandle& system, const std::optional<std::string>& network_render_id, size_t i) {
  if (!system || !network_render_id) return;
  auto config = network_render::api_config(system);
  if (!config) return;
  kivo_art::models::UpdateNetworkRender update;
  update.status = NetworkRenderStatus::Rendering;
  update.step = static_cast<int64_t>(i);
  auto answer = kivo_art::apis::network_render_api::network_renders_id_put(*config, *network_render_id, update);
  console::say("res update nr " + (answer.ok() ? std::string("Ok(())") : "Err(" + answer.error().debug_string() + ")") +
      "\n");
}

void upload_network_preview(const DbHandle& system, const std::optional<std::string>& network_render_id,
                            const std::string& path) {
  if (!system || !network_render_id) return;
  console::say(" try upload file\n");
  (void)network_render::upload_render_image(*network_render_id, path, system);
}

// --- model files -----------------------------------------------------------------

struct Files {
  const kivo::hub::HubClient* hub;
  const SdxlRepositories& repos;
  std::optional<std::string> repository;
  std::optional<std::vector<std::string>> unet_files;

  Result<std::filesystem::path> get(ModelFile file, bool use_f16) const {
    ModelFileRequest request;
    request.file = file;
    request.version = StableDiffusionVersion::Xl;
    request.repository = repository;
    request.use_f16 = use_f16;
    request.unet_files = unet_files;
    return get_model_file(request, std::nullopt, hub, repos);
  }
};

// One encoder's embeddings: tokenizer and encoder are loaded here and
// released before the UNet is built.
Result<Tensor> encoder_embeddings(const Files& files, const StableDiffusionConfig& config, TextEncoderSlot slot,
                                  const RenderSettings& settings) {
  const bool first = slot == TextEncoderSlot::First;
  auto tokenizer_path = files.get(first ? ModelFile::Tokenizer : ModelFile::Tokenizer2, false);
  if (!tokenizer_path) return make_error(tokenizer_path.error());
  // The text encoders always run in 32-bit floats, from the full-precision files.
  auto weights_path = files.get(first ? ModelFile::Clip : ModelFile::Clip2, false);
  if (!weights_path) return make_error(weights_path.error());
  auto encoder_config = text_encoder_config(config.clip, config.clip2, slot);
  if (!encoder_config) return make_error(encoder_config.error());
  auto tokenizer = kivo::tokenizer::Tokenizer::from_file(*tokenizer_path);
  if (!tokenizer) return make_error(tokenizer.error());
  auto vb = kivo::tensor::VarBuilder::from_files({*weights_path}, DType::F32);
  if (!vb) return make_error(vb.error());
  auto encoder = clip::ClipTextTransformer::load(*vb, *encoder_config);
  if (!encoder) return make_error(encoder.error());
  TextEmbeddingsOptions options;
  options.guidance = settings.guided;
  options.output_dtype = DType::F32;
  return text_embeddings(settings.prompt, settings.negative, *tokenizer, *encoder, config.clip, options);
}

kivo::tensor::Generator render_generator(const std::optional<uint64_t>& seed) {
  if (seed) return kivo::tensor::make_generator(*seed);
  std::random_device device;
  const uint64_t random_seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  return kivo::tensor::make_generator(random_seed);
}

Status write_preview(const Tensor& latents, const std::string& filename, const RenderModelV3& embedded,
                     const DbHandle& system, const std::optional<std::string>& network_render_id) {
  console::say("clone latent to cpu for preview\n");
  Tensor cpu = latents.to(at::kCPU);
  console::say("generate latent2rgb preview\n");
  auto preview = latent2rgb::latent2rgb(cpu, kSdxlLatentFamily);
  if (!preview) return make_error(preview.error());
  console::say("convert latent to image file\n");
  auto path = tensor::latent_to_image(*preview, filename, std::nullopt, &embedded);
  if (!path) return make_error(path.error());
  upload_network_preview(system, network_render_id, *path);
  return {};
}

Status render_record(const DbHandle& queue, const RenderModelV3& given, const DbHandle& system,
              const std::optional<std::string>& network_render_id, const RunOptions& options) {
  console::say("\n kivo-core run-sdxl generate\n");
  const std::string raw_prompt = given.pos.value_or("");
  std::cerr << "[" << __FILE__ << ":" << __LINE__ << "] prompt = \"" << raw_prompt << "\"\n";
  RecordKeeper keeper(queue, given.id);

  console::say("are you using flash attn? false\n");
  if (auto stored = keeper.store_initial(given); !stored) return stored;

  // Every limit is checked here, before any weight file is touched.
  auto checked = render_settings(given);
  if (!checked) return make_error(checked.error());
  const RenderSettings settings = std::move(*checked);
  std::cerr << "[" << __FILE__ << ":" << __LINE__ << "] prompt = \"" << settings.prompt << "\"\n";

  const DType model_dtype = compute_dtype(settings.precision);
  console::say("device Cpu\n");
  console::say("\n kivo-core run-sdxl generate F32 pipeline\n");

  StableDiffusionConfig config =
      StableDiffusionConfig::sdxl(std::nullopt, given.height, given.width, settings.eta, given.scheduler);
  if (options.adjust_config) options.adjust_config(config);
  auto built = config.build_scheduler(settings.steps);
  if (!built) return make_error(built.error());
  std::unique_ptr<Scheduler> scheduler = std::move(*built);

  kivo::tensor::Generator generator = render_generator(given.seed);
  scheduler->set_generator(generator);

  RenderModelV3 embedded = embedded_record(given, settings);

  if (auto stored = keeper.store_status("LOADING"); !stored) return stored;

  auto hub_client = kivo::hub::HubClient::given_or_from_env(options.hub);
  if (!hub_client) return make_error(hub_client.error());
  const Files files{&*hub_client,
                    options.repositories ? *options.repositories : SdxlRepositories::builtin(), given.reponame,
                    given.repofiles};

  kivo::tensor::InferenceGuard inference;

  // Both encoders, in order; a missing file of either is the render's error.
  Tensor embeddings;
  {
    std::vector<Tensor> per_encoder;
    for (TextEncoderSlot slot : {TextEncoderSlot::First, TextEncoderSlot::Second}) {
      auto one = encoder_embeddings(files, config, slot, settings);
      if (!one) return make_error(one.error());
      per_encoder.push_back(std::move(*one));
    }
    console::say(" text embeddings [" + kivo::tensor::describe(per_encoder[0]) + ", " +
        kivo::tensor::describe(per_encoder[1]) + "]\n");
    auto joined = join_text_embeddings(per_encoder);
    if (!joined) return make_error(joined.error());
    embeddings = std::move(*joined);
    console::say(kivo::tensor::describe(embeddings) + "\n");
  }

  const std::vector<uint64_t> timesteps = scheduler->timesteps();
  size_t t_start = 0;
  std::optional<DiagonalGaussianDistribution> source;
  if (given.img2img) {
    console::say("Img2img \"" + *given.img2img + "\" Building the autoencoder.\n");
    auto vae_path = files.get(ModelFile::Vae, settings.precision == DType::F16);
    if (!vae_path) return make_error(vae_path.error());
    console::say("got vae weights.\n");
    auto vae = config.build_vae(*vae_path, kivo::tensor::Device::Cpu, settings.precision);
    if (!vae) return make_error(vae.error());
    auto picture = files::image_preprocess(*given.img2img, model_dtype);
    if (!picture) return make_error(picture.error());
    auto encoded = vae->encode(*picture);
    if (!encoded) return make_error(encoded.error());
    source.emplace(std::move(*encoded));
    const double product = static_cast<double>(settings.steps) * settings.strength;
    t_start = static_cast<size_t>(settings.steps - static_cast<uint64_t>(std::trunc(product)));
  }

  if (auto stored = keeper.store_status("RENDERING"); !stored) return stored;

  console::say("doing sample 0/1\n");
  Tensor latents;
  if (source) {
    auto sample = source->sample(generator);
    if (!sample) return make_error(sample.error());
    latents = sample->to(at::kFloat) * kLatentScale;
    if (t_start < timesteps.size()) {
      Tensor noise = kivo::tensor::randn(latents.sizes().vec(), DType::F32, generator);
      auto noised = scheduler->add_noise(latents, noise, timesteps[t_start]);
      if (!noised) return make_error(noised.error());
      latents = std::move(*noised);
    }
  } else {
    const int64_t h = static_cast<int64_t>(config.height / 8);
    const int64_t w = static_cast<int64_t>(config.width / 8);
    latents = kivo::tensor::randn({1, 4, h, w}, DType::F32, generator) * scheduler->init_noise_sigma();
  }
  latents = latents.to(at::kFloat);

  console::say("Get unet file " + console::optional_quoted(given.reponame) + " / " +
               console::optional_quoted_list(given.repofiles) + "\n");
  std::optional<UNet2DConditionModel> unet;
  {
    auto unet_path = files.get(ModelFile::Unet, settings.precision == DType::F16);
    if (!unet_path) return make_error(unet_path.error());
    console::say("Loading unet weights to GPU\n");
    auto loaded = config.build_unet(*unet_path, kivo::tensor::Device::Cpu, settings.precision);
    if (!loaded) return make_error(loaded.error());
    unet.emplace(std::move(*loaded));
  }
  embeddings = embeddings.to(kivo::tensor::to_scalar_type(model_dtype));

  console::say("starting sampling \n" + kivo::tensor::describe(latents) + "\n");
  const auto sampling_start = Clock::now();
  (void)network_render::update_nr(queue, system, given.id, network_render_id, 0, NetworkRenderStatus::Rendering);

  std::vector<Tensor> previous_outputs;
  double previous_sigma = 1.0;
  for (size_t i = 0; i < timesteps.size(); ++i) {
    const uint64_t t = timesteps[i];
    if (options.before_position) options.before_position(i);
    const auto position_start = Clock::now();
    PositionTiming timing{.position = i};
    auto cancelled = keeper.store_position(i);
    if (!cancelled) return make_error(cancelled.error());
    if (*cancelled) break;
    report_network_step(system, network_render_id, i);
    if (i < t_start) {
      timing.total_seconds = seconds_since(position_start);
      if (options.position_timing) options.position_timing(timing);
      continue;
    }

    const auto step_start = Clock::now();
    Tensor input = settings.guided ? at::cat({latents, latents}, 0) : latents;
    auto scaled = scheduler->scale_model_input(input, t);
    if (!scaled) return make_error(scaled.error());
    const auto unet_start = Clock::now();
    auto predicted = unet->forward(*scaled, static_cast<double>(t), embeddings);
    timing.unet_seconds = seconds_since(unet_start);
    if (!predicted) {
      console::say("fail on modal call\n");
      return make_error(predicted.error());
    }
    Tensor prediction = predicted->to(at::kFloat);
    if (settings.guided) {
      console::say("using guide scale\n");
      auto halves = prediction.chunk(2, 0);
      prediction = halves[0] + (halves[1] - halves[0]) * settings.guidance;
    }
    StepBlendInputs blend;
    blend.previous_outputs = &previous_outputs;
    blend.previous_sigma = &previous_sigma;
    blend.step_blend_factor = settings.step_blend_factor;
    blend.step_blend_count = static_cast<uint64_t>(std::max<int64_t>(settings.step_blend_count, 0));
    auto stepped = scheduler->step(prediction, t, latents, blend);
    if (!stepped) return make_error(stepped.error());
    latents = stepped->to(at::kFloat);
    console::say("step " + std::to_string(i + 1) + "/" + std::to_string(settings.steps) + " done, " +
        console::fixed_decimals(seconds_since(step_start), 2) + "s\n");

    if (i + 2 < settings.steps) {
      if (auto preview = write_preview(latents, settings.filename, embedded, system, network_render_id); !preview)
        return preview;
    }
    timing.total_seconds = seconds_since(position_start);
    if (options.position_timing) options.position_timing(timing);
  }

  console::say("Generating the final image for sample 1/1, " +
               console::fixed_decimals(seconds_since(sampling_start), 2) + "s\n");
  unet.reset();
  console::say("render " + given.debug_string() + "\n");
  embedded.status = "RENDERED";

  console::say("Building the autoencoder.\n");
  auto vae_path = files.get(ModelFile::Vae, settings.precision == DType::F16);
  if (!vae_path) return make_error(vae_path.error());
  console::say("got vae weights.\n");
  auto vae = config.build_vae(*vae_path, kivo::tensor::Device::Cpu, settings.precision);
  if (!vae) return make_error(vae.error());
  return decode_save_image(*vae, latents.to(kivo::tensor::to_scalar_type(model_dtype)), 0, settings.filename,
                           &embedded);
}

}  // namespace

std::string trim_prompt(std::string prompt) {
  if (!prompt.empty() && prompt.back() == ' ') prompt.pop_back();
  if (!prompt.empty() && prompt.back() == ',') prompt.pop_back();
  return prompt;
}

std::string cut_negative_prompt(std::string negative) {
  if (negative.size() <= kNegativePromptBytes) return negative;
  size_t end = kNegativePromptBytes;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(negative[end]) & 0xC0) == 0x80) --end;
  negative.resize(end);
  return negative;
}

Result<RenderSettings> render_settings(const RenderModelV3& render) {
  RenderSettings s;
  s.strength = render.img2imgstrength;
  if (!(s.strength >= 0.0 && s.strength <= 1.0))
    return make_error("img2img-strength should be between 0 and 1, got " + console::shortest_decimal(s.strength));
  s.steps = render.steps.value_or(kDefaultSteps);
  if (s.steps < 1 || s.steps > kTrainSteps)
    return make_error("steps should be between 1 and " + std::to_string(kTrainSteps) + ", got " +
                      std::to_string(s.steps));
  const uint64_t width = sdxl_image_side(render.width);
  const uint64_t height = sdxl_image_side(render.height);
  if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide)
    return make_error("image size should be between " + std::to_string(kMinSide) + " and " +
                      std::to_string(kMaxSide) + " pixels per side, got " + std::to_string(width) + "x" +
                      std::to_string(height));
  if (!render.filename || render.filename->empty()) return make_error("the render has no output file name");
  s.filename = *render.filename;
  s.prompt = trim_prompt(render.pos.value_or(""));
  s.negative = cut_negative_prompt(render.neg.value_or(""));
  s.guidance = render.guidance.value_or(kDefaultGuidance);
  s.guided = s.guidance > 1.0;
  s.eta = render.eta.value_or(0.0);
  s.step_blend_factor = render.step_blend_factor.value_or(0.0);
  s.step_blend_count = render.step_blend_count.value_or(0);
  const uint8_t bits = render.bitdepth.value_or(16);
  s.precision = (bits == 32 || bits == 64) ? DType::F32 : DType::F16;
  return s;
}

RenderModelV3 embedded_record(const RenderModelV3& render, const RenderSettings& settings) {
  RenderModelV3 e;
  e.status = "RENDERING";
  e.seed = render.seed;
  e.width = render.width;
  e.height = render.height;
  e.eta = render.eta;
  e.img2img = render.img2img;
  e.reponame = render.reponame;
  e.repofiles = render.repofiles;
  e.pipeline = render.pipeline;
  e.scheduler = render.scheduler;
  e.img2imgstrength = render.img2imgstrength;
  e.bitdepth = render.bitdepth;
  e.steps = settings.steps;
  e.guidance = settings.guidance;
  e.step_blend_factor = settings.step_blend_factor;
  e.step_blend_count = settings.step_blend_count;
  e.pos = settings.prompt;
  e.neg = settings.negative;
  e.img2img_mode = entities::Img2ImgModeV1::Classic;
  return e;
}

Status run(const DbHandle& queue, RenderModelV3 render, const DbHandle& system,
           const std::optional<std::string>& network_render_id, const RunOptions& options) {
  auto result = kivo::tensor::guarded([&]() -> Status {
    return render_record(queue, render, system, network_render_id, options);
  });
  if (!result) return make_error(result.error());
  return *result;
}

Status decode_save_image(const AutoEncoderKL& vae, const Tensor& latents, size_t sample_index,
                         const std::string& filename, const RenderModelV3* record) {
  auto result = kivo::tensor::guarded([&]() -> Status {
    kivo::tensor::InferenceGuard inference;
    auto start = Clock::now();
    console::say("Decoding Latent Space to Image (VAE DECODE)\n");
    auto decoded = vae.decode(latents / kLatentScale);
    if (!decoded) return make_error(decoded.error());
    console::say("VAE Decoding took " + console::shortest_decimal(static_cast<float>(seconds_since(start))) + "\n\n");
    start = Clock::now();
    console::say("adjusting?\n");
    // The arithmetic runs in 32-bit floats whatever the autoencoder's type.
    Tensor picture = decoded->to(at::kFloat) / 2.0 + 0.5;
    console::say("that took " + console::shortest_decimal(static_cast<float>(seconds_since(start))) + "\n\n");
    console::say("Normalizing\n");
    console::say("_0\n\n");
    console::say("Clamping image to 8bit per channel. We could possible output High Dynamic Range images here.\n");
    start = Clock::now();
    picture = (picture.clamp_min(0.0).clamp_max(1.0) * 255.0).to(at::kByte);
    console::say("_" + console::shortest_decimal(static_cast<float>(seconds_since(start))) + "\n\n");
    console::say("Image to cpu\n");
    picture = picture.to(at::kCPU);
    console::say("_0\n\n");
    if (sample_index >= static_cast<size_t>(picture.size(0)))
      return make_error("no picture " + std::to_string(sample_index) + " in a batch of " +
                        std::to_string(picture.size(0)));
    Tensor one = picture[static_cast<int64_t>(sample_index)].contiguous();
    console::say("writing file\n");
    const std::string name = files::output_filename(filename, sample_index + 1, 1, false, 0);
    console::say(name + "\n");
    return record ? files::save_image(one, name, *record) : files::save_image(one, name);
  });
  if (!result) return make_error(result.error());
  return *result;
}

std::vector<double> get_schedule_cus(size_t n, double shift) {
  constexpr double kGolden = 0.6180339887498949;
  std::vector<double> sigmas{1.0};
  sigmas.reserve(n + 1);
  for (size_t j = 1; j <= n; ++j) {
    const double b = std::sqrt(sigmas.back() * kGolden) * (1.0 - static_cast<double>(j) / static_cast<double>(n));
    sigmas.push_back(shift * b / ((shift - 1.0) * b + 1.0));
  }
  return sigmas;
}

}  // namespace kivo_core::models::stable_diffusion::generate
