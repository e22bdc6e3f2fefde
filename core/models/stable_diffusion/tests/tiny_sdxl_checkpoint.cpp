#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/models/stable_diffusion/tests/clip_fixture_config.h"
#include "core/tensor/image_io.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_test {

namespace sd = kivo_core::models::stable_diffusion;
namespace fs = std::filesystem;
using kivo::make_error;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using nlohmann::json;

namespace {

constexpr const char* kUnetRepo = "tiny/sdxl-unet";
constexpr const char* kTextEncoderRepo = "tiny/sdxl-base";
constexpr const char* kFp16VaeRepo = "tiny/sdxl-vae-fp16";
constexpr const char* kTokenizerRepo = "openai/clip-vit-large-patch14";
constexpr const char* kTokenizer2Repo = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";

sd::UNet2DConditionModelConfig unet_config(const json& j) {
  sd::UNet2DConditionModelConfig c;
  for (const auto& b : j.at("blocks")) {
    sd::BlockConfig block;
    block.out_channels = b.at(0);
    if (!b.at(1).is_null()) block.transformer_depth = b.at(1).get<int64_t>();
    block.num_heads = b.at(2);
    c.blocks.push_back(block);
  }
  c.layers_per_block = j.at("layers_per_block");
  c.center_input_sample = j.value("center_input_sample", false);
  c.flip_sin_to_cos = j.value("flip_sin_to_cos", true);
  c.freq_shift = j.value("freq_shift", 0.0);
  c.downsample_padding = j.value("downsample_padding", 1);
  c.mid_block_scale_factor = j.value("mid_block_scale_factor", 1.0);
  c.norm_num_groups = j.at("norm_num_groups");
  c.norm_eps = j.value("norm_eps", 1e-5);
  c.cross_attention_dim = j.at("cross_attention_dim");
  c.use_linear_projection = j.value("use_linear_projection", true);
  return c;
}

sd::AutoEncoderKLConfig vae_config(const json& j) {
  sd::AutoEncoderKLConfig c;
  c.block_out_channels = j.at("block_out_channels").get<std::vector<int64_t>>();
  c.layers_per_block = j.at("layers_per_block");
  c.latent_channels = j.value("latent_channels", 4);
  c.norm_num_groups = j.at("norm_num_groups");
  c.use_quant_conv = j.value("use_quant_conv", true);
  c.use_post_quant_conv = j.value("use_post_quant_conv", true);
  return c;
}

}  // namespace

kivo::Result<TinySdxlCheckpoint> TinySdxlCheckpoint::create(const fs::path& root) {
  auto fixture_path = kivo::fixtures::reference_file("tools/sdxl/tiny_sdxl_fixture.py");
  if (!fixture_path) return make_error(fixture_path.error());
  auto fixture = kivo::tensor::SafetensorsFile::open(*fixture_path);
  if (!fixture) return make_error(fixture.error());
  const auto& meta = (*fixture)->metadata();

  TinySdxlCheckpoint t;
  try {
    const json configs = json::parse(meta.at("configs"));
    t.clip_ = clip_fixture_config(configs.at("clip"));
    t.clip2_ = clip_fixture_config(configs.at("clip2"));
    t.unet_ = unet_config(configs.at("unet"));
    t.vae_ = vae_config(configs.at("vae"));
    for (const auto& c : json::parse(meta.at("cases"))) {
      ReferenceCase rc;
      rc.name = c.at("name");
      rc.prompt = c.at("prompt");
      rc.negative = c.at("negative");
      rc.seed = c.at("seed");
      rc.width = c.at("width");
      rc.height = c.at("height");
      rc.steps = c.at("steps");
      rc.guidance = c.at("guidance");
      auto image = (*fixture)->load(rc.name + ".image");
      if (!image) return make_error(image.error());
      rc.image = image->clone();
      t.cases_.push_back(std::move(rc));
    }
  } catch (const std::exception& e) {
    return make_error(std::string("fixture metadata: ") + e.what());
  }

  t.cache_ = root / "hub";
  kivo::fixtures::HubCacheWriter cache(t.cache_);
  const std::string tokenizer = meta.at("tokenizer");
  const auto& source = **fixture;
  for (auto status : {
           cache.text(kTokenizerRepo, "tokenizer.json", tokenizer),
           cache.text(kTokenizer2Repo, "tokenizer.json", tokenizer),
           cache.weights(kTextEncoderRepo, "text_encoder/model.safetensors", source, "te1.", DType::F32),
           cache.weights(kTextEncoderRepo, "text_encoder/model.fp16.safetensors", source, "te1.", DType::F16),
           cache.weights(kTextEncoderRepo, "text_encoder_2/model.safetensors", source, "te2.", DType::F32),
           cache.weights(kTextEncoderRepo, "text_encoder_2/model.fp16.safetensors", source, "te2.", DType::F16),
           cache.weights(kTextEncoderRepo, "vae/diffusion_pytorch_model.safetensors", source, "vae.", DType::F32),
           cache.weights(kFp16VaeRepo, "diffusion_pytorch_model.safetensors", source, "vae.", DType::F16),
           cache.weights(kUnetRepo, "unet/diffusion_pytorch_model.safetensors", source, "unet.", DType::F32),
           cache.weights(kUnetRepo, "unet/diffusion_pytorch_model.fp16.safetensors", source, "unet.", DType::F16),
       }) {
    if (!status) return make_error(status.error());
  }

  auto client = kivo::fixtures::cache_hub_client(t.cache_);
  if (!client) return make_error(client.error());
  t.hub_.emplace(std::move(*client));

  t.repos_.default_unet = kUnetRepo;
  t.repos_.text_encoder = kTextEncoderRepo;
  t.repos_.fp16_autoencoder = kFp16VaeRepo;
  t.repos_.known_fp16 = {kUnetRepo};
  return t;
}

void TinySdxlCheckpoint::adjust(sd::StableDiffusionConfig& config) const {
  config.clip = clip_;
  config.clip2 = clip2_;
  config.unet = unet_;
  config.autoencoder = vae_;
}

kivo_core::models::stable_diffusion::generate::RunOptions TinySdxlCheckpoint::run_options() const {
  kivo_core::models::stable_diffusion::generate::RunOptions options;
  options.hub = &hub();
  options.repositories = &repositories();
  options.adjust_config = [this](sd::StableDiffusionConfig& config) { adjust(config); };
  return options;
}

const ReferenceCase& TinySdxlCheckpoint::reference(const std::string& name) const {
  for (const auto& c : cases_)
    if (c.name == name) return c;
  throw std::out_of_range("no reference case " + name);
}

fs::path TinySdxlCheckpoint::cached_file(const std::string& repo, const std::string& file) const {
  return kivo::fixtures::HubCacheWriter(cache_).file_path(repo, file);
}

const TinySdxlCheckpoint* shared_checkpoint(std::string* error) {
  return kivo::fixtures::process_checkpoint<TinySdxlCheckpoint>("kivo-sdxl-ckpt", error);
}

Tensor png_pixels(const fs::path& path) {
  auto t = kivo_core::files::image_to_tensor(path.string(), DType::F32);
  if (!t) throw std::runtime_error(t.error());
  return ((*t)[0] + 1.0).mul(127.5).round().to(at::kByte);
}

}  // namespace kivo_test
