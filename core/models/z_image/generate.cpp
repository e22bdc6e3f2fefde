#include "core/models/z_image/generate.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

#include "core/files/png_metadata.h"
#include "core/models/flow_match/flow_match_schedule.h"
#include "core/network_render/render_record_keeper.h"
#include "core/network_render/update_nr.h"
#include "core/tensor/image_io.h"
#include "noise/student_t_noise.h"
#include "platform/hub/hub_client.h"
#include "platform/json/bounded_parse.h"
#include "platform/json/integer_fields.h"
#include "platform/tensor/tensor.h"
#include "platform/text/console_text.h"
#include "platform/text/utf8_prefix.h"
#include "platform/tensor/var_builder.h"
#include "platform/tokenizer/tokenizer.h"

namespace kivo_core::models::z_image::generate {
namespace {

namespace qwen3 = kivo::models::qwen3;
using entities::NoiseTypeV1;
using entities::RenderModelV3;
using kivo::make_error;
using kivo::Result;
using kivo::Status;
using kivo::tensor::Tensor;
using kivo_art::models::NetworkRenderStatus;
namespace console = kivo::text;

constexpr uint64_t kDefaultWidth = 1440;
constexpr uint64_t kDefaultHeight = 768;
constexpr uint64_t kDefaultSteps = 9;
constexpr double kDefaultGuidance = 1.0;
constexpr uint64_t kDefaultSeed = 1;
constexpr double kDefaultShift = 1.15;
constexpr double kStudentTDegrees = 11.0;
constexpr double kStudentTClamp = 3.6;

std::string clean_printed(const std::optional<std::string>& raw, const std::string& label) {
  const std::string text = raw.value_or("");
  console::say_line(label + std::to_string(text.size()));
  std::string cut = kivo::text::utf8_prefix(text, kPromptBytes);
  console::say_line(std::to_string(cut.size()) + "\n " + cut);
  return clean_prompt(std::move(cut));
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A configuration file fetched from the hub, or nothing when it is not there.
std::optional<std::string> fetched_config(const kivo::hub::HubClient& hub, const std::string& repo,
                                          const std::string& file) {
  auto path = hub.get(repo, file);
  if (!path || !std::filesystem::exists(*path)) return std::nullopt;
  auto text = read_text(*path);
  if (!text) return std::nullopt;
  return *text;
}

// Shards that could be fetched; failures are skipped.
std::vector<std::filesystem::path> fetched_shards(const kivo::hub::HubClient& hub, const std::string& repo,
                                                  const std::string& folder, const std::string& stem, int count,
                                                  bool print_names) {
  std::vector<std::filesystem::path> shards;
  for (int i = 1; i <= count; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "%s-%05d-of-%05d.safetensors", stem.c_str(), i, count);
    const std::string file = folder + "/" + name;
    if (print_names) console::say_line("\"" + std::string(name) + "\"");
    auto path = hub.get(repo, file);
    if (path) shards.push_back(*path);
  }
  return shards;
}

struct Caption {
  Tensor features;  // (1, n, width)
  Tensor mask;      // (1, n) u8
};

Result<Caption> encode_caption(const kivo::tokenizer::Tokenizer& tokenizer, const qwen3::Qwen3CaptionEncoder& encoder,
                               const std::string& text, bool print) {
  auto ids = tokenizer.encode_ids(caption_template(text), true);
  if (!ids) return make_error(ids.error());
  if (print) console::say_line("Token count: " + std::to_string(ids->size()));
  if (ids->empty()) return make_error("the prompt gave no tokens");
  std::vector<int64_t> wide(ids->begin(), ids->end());
  const Tensor id_tensor = at::tensor(wide, at::kLong).view({1, static_cast<int64_t>(wide.size())});
  if (print) console::say_line("Encoding text...");
  auto features = encoder.forward(id_tensor);
  if (!features) return make_error(features.error());
  return Caption{*features, at::ones({1, id_tensor.size(1)}, at::kByte)};
}

Status render_record(const db::DbHandle& queue, const db::DbHandle& system, const RenderModelV3& given,
              const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
              bool cpu, const RunOptions& options) {
  console::say_line("in z-image run");
  console::say_line("scheduler " + console::optional_quoted(given.scheduler));
  const std::string scheduler_name = given.scheduler.value_or("EXPONENTIAL");

  const std::string prompt = clean_printed(given.pos, "propmt length before ");
  const std::string negative = clean_printed(given.neg, "uncond_prompt length before ");

  const uint64_t width = given.width.value_or(kDefaultWidth);
  const uint64_t height = given.height.value_or(kDefaultHeight);
  const uint64_t steps = given.steps.value_or(kDefaultSteps);
  const double guidance = given.guidance.value_or(kDefaultGuidance);
  const uint64_t seed = given.seed.value_or(kDefaultSeed);
  const double shift = given.time_shift.value_or(kDefaultShift);
  const double mean = given.mean.value_or(0.0);
  const double stdev = given.stdev.value_or(1.0);
  const NoiseTypeV1 start_noise = given.start_noise.value_or(NoiseTypeV1::Gaussian);
  const std::string filename = given.filename.value_or("image.png");
  const std::optional<double> strength =
      given.img2img ? std::optional<double>(given.img2imgstrength) : std::nullopt;

  // Everything a render can get wrong is refused before any download.
  const auto w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
  if (auto checked = check_render_parameters(static_cast<int64_t>(steps), w, h, strength); !checked) return checked;
  if (auto sized = check_image_size(w, h); !sized) return sized;

  const ZImageRepositories repos = options.repositories ? *options.repositories : ZImageRepositories{};
  const ZImageVariant variant = choose_variant(given.reponame, repos);
  console::say_line("model: " + variant_name(variant));
  (void)cpu;  // there is no GPU here: every render runs on the CPU
  const at::ScalarType dtype = options.dtype;
  const std::string dtype_name = dtype == at::kBFloat16 ? "BF16" : (dtype == at::kFloat ? "F32" : "F16");
  console::say_line("device Cpu and dtype " + dtype_name + " with model dtype " + dtype_name);

  RenderModelV3 embedded;
  embedded.status = "RENDERING";
  embedded.pos = prompt;
  embedded.neg = negative;
  embedded.seed = seed;
  embedded.width = width;
  embedded.height = height;
  embedded.steps = steps;
  embedded.guidance = guidance;
  embedded.eta = given.eta.value_or(0.0);
  embedded.mean = mean;
  embedded.stdev = stdev;
  embedded.step_blend_factor = given.step_blend_factor.value_or(0.0);
  embedded.step_blend_count = given.step_blend_count.value_or(0);
  embedded.time_shift = shift;
  embedded.implicit_steps = given.implicit_steps.value_or(1);
  embedded.noise_divergence = given.noise_divergence.value_or(0);
  embedded.step_noise = given.step_noise.value_or(NoiseTypeV1::Gaussian);
  embedded.start_noise = start_noise;
  embedded.img2img = given.img2img;
  embedded.img2imgstrength = given.img2imgstrength;
  embedded.repofiles = given.repofiles;
  embedded.pipeline = given.pipeline;
  embedded.reponame = given.reponame ? *given.reponame : model_repository(variant, repos);
  embedded.scheduler = scheduler_name;
  embedded.img2img_mode = entities::Img2ImgModeV1::Classic;
  console::say_line("Done basic generation setup");
  console::say_line("Update dbs");

  network_render::RenderRecordKeeper keeper(queue, render_id);
  if (auto stored = keeper.store_status("LOADING"); !stored) return stored;
  (void)network_render::update_nr(nullptr, system, std::nullopt, network_render_id, std::nullopt,
                                  NetworkRenderStatus::Loading);

  console::say_line("Z-Image Text-to-Image Generation");
  console::say_line("================================");
  console::say_line("Model: " + variant_name(variant));
  console::say_line("Prompt: " + prompt);
  console::say_line("Size: " + std::to_string(width) + "x" + std::to_string(height));
  console::say_line("Steps: " + std::to_string(steps));
  std::ostringstream g;
  g << guidance;
  console::say_line("Guidance scale: " + g.str());

  auto hub_client = kivo::hub::HubClient::given_or_from_env(options.hub);
  if (!hub_client) return make_error(hub_client.error());
  const kivo::hub::HubClient& hub = *hub_client;
  const std::string& model_repo = model_repository(variant, repos);
  console::say_line("\nDownloading model from HuggingFace: " + repos.base);

  kivo::tensor::InferenceGuard inference;
  const kivo::tensor::DType weight_dtype =
      dtype == at::kBFloat16 ? kivo::tensor::DType::BF16 : (dtype == at::kHalf ? kivo::tensor::DType::F16
                                                                                : kivo::tensor::DType::F32);

  console::say_line("Loading tokenizer...");
  auto tokenizer_path = hub.get(repos.base, "tokenizer/tokenizer.json");
  if (!tokenizer_path) return make_error(tokenizer_path.error());
  auto tokenizer = kivo::tokenizer::Tokenizer::from_file(*tokenizer_path);
  if (!tokenizer) return make_error(tokenizer.error());

  console::say_line("Loading text encoder...");
  qwen3::Qwen3EncoderConfig encoder_config = qwen3::Qwen3EncoderConfig::z_image();
  if (auto text = fetched_config(hub, repos.base, "text_encoder/config.json")) {
    auto parsed = qwen3::Qwen3EncoderConfig::from_json(*text);
    if (!parsed) return make_error(parsed.error());
    encoder_config = *parsed;
  }
  const auto encoder_shards = fetched_shards(hub, repos.base, "text_encoder", "model", 3, false);
  if (encoder_shards.empty()) return make_error("Text encoder weights not found");
  std::optional<qwen3::Qwen3CaptionEncoder> encoder;
  {
    auto vb = kivo::tensor::VarBuilder::from_files(encoder_shards, weight_dtype);
    if (!vb) return make_error(vb.error());
    auto loaded = qwen3::Qwen3CaptionEncoder::load(encoder_config, *vb, dtype);
    if (!loaded) return make_error(loaded.error());
    encoder.emplace(std::move(*loaded));
  }

  console::say_line("Loading transformer...");
  kivo::models::z_image::ZImageConfig transformer_config = kivo::models::z_image::ZImageConfig::z_image_turbo();
  if (auto text = fetched_config(hub, model_repo, "transformer/config.json")) {
    auto parsed = kivo::models::z_image::ZImageConfig::from_json(*text);
    if (!parsed) return make_error(parsed.error());
    transformer_config = *parsed;
  }
  console::say_line("t conf dim " + std::to_string(transformer_config.dim) + ", layers " +
      std::to_string(transformer_config.n_layers) + ", heads " + std::to_string(transformer_config.n_heads));
  const auto transformer_shards =
      fetched_shards(hub, model_repo, "transformer", "diffusion_pytorch_model", 2, true);
  if (transformer_shards.empty()) return make_error("Transformer weights not found");
  std::optional<kivo::models::z_image::ZImageTransformer> transformer;
  {
    auto vb = kivo::tensor::VarBuilder::from_files(transformer_shards, weight_dtype);
    if (!vb) return make_error(vb.error());
    auto loaded = kivo::models::z_image::ZImageTransformer::load(transformer_config, *vb);
    if (!loaded) return make_error(loaded.error());
    transformer.emplace(std::move(*loaded));
  }

  console::say_line("Loading VAE...");
  VaeSettings vae_settings;
  if (auto text = fetched_config(hub, repos.base, "vae/config.json")) {
    auto parsed = VaeSettings::from_json(*text);
    if (!parsed) return make_error(parsed.error());
    vae_settings = *parsed;
  }
  auto vae_path = hub.get(repos.base, "vae/diffusion_pytorch_model.safetensors");
  if (!vae_path) return make_error(vae_path.error());
  auto vae_vb = kivo::tensor::VarBuilder::from_files({*vae_path}, weight_dtype);
  if (!vae_vb) return make_error(vae_vb.error());
  auto vae = stable_diffusion::AutoEncoderKL::load(*vae_vb, 3, 3, vae_settings.network);
  if (!vae) return make_error(vae.error());

  console::say_line("\nTokenizing prompt...");
  auto caption = encode_caption(*tokenizer, *encoder, prompt, true);
  if (!caption) return make_error(caption.error());
  std::optional<Caption> negative_caption;
  const bool guided = guidance > 1.0 && !negative.empty();
  if (guided) {
    auto encoded = encode_caption(*tokenizer, *encoder, negative, false);
    if (!encoded) return make_error(encoded.error());
    negative_caption = std::move(*encoded);
  }

  const int64_t p = transformer_config.patch_size();
  const int64_t lh = h / 8, lw = w / 8;
  console::say_line("Latent size: " + std::to_string(lw) + "x" + std::to_string(lh));
  console::say_line("Image sequence length: " + std::to_string((lh / p) * (lw / p)) +
                    ", mu: " + console::fixed_decimals(shift, 4));
  const flow_match::FlowMatchSchedule schedule = flow_match::flow_match_euler_schedule(static_cast<int64_t>(steps), shift);
  encoder.reset();

  (void)network_render::update_nr(queue, system, render_id, network_render_id, 0, NetworkRenderStatus::Rendering);

  console::say_line("\nGenerating initial noise...");
  Tensor noise;
  if (start_noise == NoiseTypeV1::Student || start_noise == NoiseTypeV1::StudentT) {
    auto values = noisegen::student_t_noise(static_cast<size_t>(lw), static_cast<size_t>(lh), 16, seed,
                                            kStudentTDegrees);
    if (!values) return make_error(values.error());
    const std::vector<double> standardized = noisegen::standardize(*values, stdev, mean);
    noise = at::tensor(standardized, at::kDouble)
                .view({lh, lw, 16})
                .permute({2, 0, 1})
                .unsqueeze(0)
                .clamp(-kStudentTClamp, kStudentTClamp)
                .to(at::kFloat);
    console::say_line("StudentT Noise Latent Tensor");
  } else {
    kivo::tensor::Generator generator = kivo::tensor::make_generator(seed);
    noise = kivo::tensor::randn({1, 16, lh, lw}, kivo::tensor::DType::F32, generator) * stdev + mean;
    console::say_line("Gaussian Noise Latent Tensor min: " + console::fixed_decimals(noise.min().item<double>(), 4) +
        ", max: " + console::fixed_decimals(noise.max().item<double>(), 4));
  }

  Tensor latent = noise;
  const int64_t start = start_index(static_cast<int64_t>(steps), strength);
  console::say_line("\nStarting denoising loop (" + std::to_string(steps) + " steps)...");
  if (given.img2img) {
    console::say_line("load img2img path \"" + *given.img2img + "\"");
    auto picture = files::image_to_tensor(*given.img2img, weight_dtype);
    if (!picture) return make_error(picture.error());
    if (picture->size(2) != h || picture->size(3) != w) {
      return make_error("the image-to-image source is " + std::to_string(picture->size(3)) + "x" +
                        std::to_string(picture->size(2)) + ", the render " + std::to_string(w) + "x" +
                        std::to_string(h));
    }
    auto encoded = vae->encode(*picture);
    if (!encoded) return make_error(encoded.error());
    kivo::tensor::Generator generator = kivo::tensor::make_generator(seed);
    auto sample = encoded->sample(generator);
    if (!sample) return make_error(sample.error());
    const Tensor image_latent =
        (sample->to(at::kFloat) - vae_settings.shift_factor) * vae_settings.scaling_factor;
    const double image_amount = (1000.0 - schedule.timesteps[static_cast<size_t>(start)]) / 1000.0;
    console::say_line("image_amount " + std::to_string(image_amount) + " noise_amount" +
                      std::to_string(1.0 - image_amount));
    latent = image_latent * image_amount + noise * (1.0 - image_amount);
  }

  for (int64_t i = start; i < static_cast<int64_t>(steps); ++i) {
    auto cancelled = keeper.store_position(static_cast<size_t>(i), "RENDERING");
    if (!cancelled) return make_error(cancelled.error());
    if (options.after_step_write) options.after_step_write(i);
    if (*cancelled) {
      console::say_line("render cancelled at step " + std::to_string(i));
      break;
    }
    (void)network_render::update_nr(nullptr, system, std::nullopt, network_render_id, static_cast<uint64_t>(i),
                                    NetworkRenderStatus::Rendering);
    const auto index = static_cast<size_t>(i);
    const double tau = (1000.0 - schedule.timesteps[index]) / 1000.0;
    const Tensor time = at::full({1}, tau, at::kFloat);
    const Tensor model_latent = latent.to(dtype).unsqueeze(2);  // the frame axis
    auto conditional = transformer->forward(model_latent, time, caption->features, caption->mask);
    if (!conditional) return make_error(conditional.error());
    Tensor prediction = conditional->squeeze(2).to(at::kFloat);
    if (negative_caption) {
      auto unconditional = transformer->forward(model_latent, time, negative_caption->features, negative_caption->mask);
      if (!unconditional) return make_error(unconditional.error());
      const Tensor u = unconditional->squeeze(2).to(at::kFloat);
      prediction = u + (prediction - u) * guidance;
    }
    latent = latent - prediction * (schedule.sigmas[index + 1] - schedule.sigmas[index]);
    console::say_line("Step " + std::to_string(i + 1) + "/" + std::to_string(steps) +
                      ": t = " + console::fixed_decimals(tau, 4) +
                      ", sigma = " + console::fixed_decimals(schedule.sigmas[0], 4));
  }
  transformer.reset();

  console::say_line("\nDecoding latents with VAE...");
  auto decoded = vae->decode((latent / vae_settings.scaling_factor + vae_settings.shift_factor).to(dtype));
  if (!decoded) return make_error(decoded.error());
  const Tensor bytes = ((decoded->to(at::kFloat).clamp(-1.0, 1.0) + 1.0) * 127.5).to(at::kByte);
  console::say_line("Saving image to " + filename + "...");
  if (auto saved = files::save_image(bytes[0].contiguous(), filename, embedded); !saved) return saved;
  console::say_line("\nDone! Image saved to " + filename);
  return kivo::Status::success();
}

}  // namespace

std::string clean_prompt(std::string prompt) { return kivo::text::trimmed_prompt(std::move(prompt), kPromptBytes); }

kivo::Result<VaeSettings> VaeSettings::from_json(std::string_view text) {
  const nlohmann::json j = kivo::json::parse_bounded_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return make_error("vae config.json is not a JSON object");
  VaeSettings s;
  try {
    kivo::json::read_present(j, "block_out_channels", s.network.block_out_channels);
    kivo::json::read_present(j, "layers_per_block", s.network.layers_per_block);
    kivo::json::read_present(j, "latent_channels", s.network.latent_channels);
    kivo::json::read_present(j, "norm_num_groups", s.network.norm_num_groups);
    kivo::json::read_present(j, "use_quant_conv", s.network.use_quant_conv);
    kivo::json::read_present(j, "use_post_quant_conv", s.network.use_post_quant_conv);
    kivo::json::read_present(j, "scaling_factor", s.scaling_factor);
    kivo::json::read_present(j, "shift_factor", s.shift_factor);
  } catch (const std::exception& error) {
    return make_error(std::string("vae config.json: ") + error.what());
  }
  if (auto valid = s.network.validate(); !valid) return make_error("vae config.json: " + valid.error());
  if (s.network.latent_channels != 16) return make_error("vae config.json: Z-Image latents have 16 channels");
  if (!(s.scaling_factor > 0.0)) return make_error("vae config.json: scaling_factor must be positive");
  return s;
}

Status run(const db::DbHandle& queue, const db::DbHandle& system, RenderModelV3 render,
           const std::optional<std::string>& render_id, const std::optional<std::string>& network_render_id,
           bool cpu, const RunOptions& options) {
  auto result = kivo::tensor::guarded([&]() -> Status {
    return render_record(queue, system, render, render_id, network_render_id, cpu, options);
  });
  if (!result) return make_error(result.error());
  return *result;
}

}  // namespace kivo_core::models::z_image::generate
