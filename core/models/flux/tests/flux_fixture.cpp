#include "core/models/flux/tests/flux_fixture.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "core/models/stable_diffusion/tests/clip_fixture_config.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"

namespace kivo_test {

namespace fs = std::filesystem;
namespace flux = kivo_core::models::flux;
using kivo::make_error;
using kivo::fixtures::open_reference_weights;
using kivo::fixtures::ReferenceWeights;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using nlohmann::json;

namespace {

flux::Config flux_config(const json& j) {
  flux::Config c;
  c.in_channels = j.at("in_channels");
  c.vec_in_dim = j.at("vec_in_dim");
  c.context_in_dim = j.at("context_in_dim");
  c.hidden_size = j.at("hidden_size");
  c.mlp_ratio = j.at("mlp_ratio");
  c.num_heads = j.at("num_heads");
  c.depth = j.at("depth");
  c.depth_single_blocks = j.at("depth_single_blocks");
  c.axes_dim = j.at("axes_dim").get<std::vector<int64_t>>();
  c.theta = j.at("theta");
  c.qkv_bias = j.at("qkv_bias");
  c.guidance_embed = j.at("guidance_embed");
  return c;
}

flux::AutoEncoderConfig ae_config(const json& j) {
  flux::AutoEncoderConfig c;
  c.resolution = j.at("resolution");
  c.image_channels = j.at("image_channels");
  c.base_channels = j.at("base_channels");
  c.output_channels = j.at("output_channels");
  c.channel_multipliers = j.at("channel_multipliers").get<std::vector<uint64_t>>();
  c.res_blocks_per_level = j.at("res_blocks_per_level");
  c.latent_channels = j.at("latent_channels");
  c.scale_factor = j.at("scale_factor");
  c.shift_factor = j.at("shift_factor");
  return c;
}

FluxFixture load_fixture() {
  FluxFixture f;
  static_cast<ReferenceWeights&>(f) = open_reference_weights("tools/flux/flux_reference.py");
  const auto& meta = f.file->metadata();
  const json configs = json::parse(meta.at("configs"));
  f.flux = flux_config(configs.at("flux"));
  f.ae = ae_config(configs.at("ae"));
  f.t5_config_json = configs.at("t5").dump();
  f.clip = clip_fixture_config(configs.at("clip"));
  f.tokenizer_json = meta.at("tokenizer");
  return f;
}

}  // namespace

std::string FluxGgufFixture::gguf_bytes(const std::string& name) const {
  auto t = file->load(name);
  if (!t) throw std::runtime_error(t.error());
  const Tensor bytes = t->contiguous();
  return std::string(reinterpret_cast<const char*>(bytes.data_ptr<uint8_t>()), static_cast<size_t>(bytes.numel()));
}

void FluxGgufFixture::write(const std::string& name, const fs::path& target) const {
  std::ofstream out(target, std::ios::binary);
  const std::string bytes = gguf_bytes(name);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

const FluxGgufFixture& flux_gguf_fixture() {
  static const FluxGgufFixture fixture = [] {
    FluxGgufFixture f;
    static_cast<ReferenceWeights&>(f) = open_reference_weights("tools/flux/flux_gguf.py");
    f.fluxq = flux_config(json::parse(f.file->metadata().at("configs")).at("fluxq"));
    return f;
  }();
  return fixture;
}

const FluxFixture& flux_fixture() {
  static const FluxFixture fixture = load_fixture();
  return fixture;
}

kivo::Result<TinyFluxCheckpoint> TinyFluxCheckpoint::create(const fs::path& root,
                                                            const std::optional<std::string>& endpoint) {
  TinyFluxCheckpoint t;
  try {
    (void)flux_fixture();
    (void)flux_gguf_fixture();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  t.cache_ = root / "hub";
  const flux::FluxRepositories repos;
  kivo::fixtures::HubCacheWriter cache(t.cache_);
  const FluxFixture& f = flux_fixture();
  const auto& source = *f.file;
  for (auto status : {
           cache.weights("kivo-art/FLUX.1-dev", "ae.safetensors", source, "ae.", DType::F32),
           cache.weights("kivo-art/FLUX.1-schnell", "ae.safetensors", source, "ae.", DType::F32),
           cache.weights("kivo-art/FLUX.1-dev", "flux1-dev.safetensors", source, "flux.", DType::BF16),
           cache.weights("black-forest-labs/FLUX.1-schnell", "flux1-schnell.safetensors", source, "flux.", DType::BF16),
           cache.weights(repos.t5_weights, repos.t5_weights_file, source, "t5.", DType::F16),
           cache.text(repos.t5_config, "config.json", f.t5_config_json, repos.t5_config_revision),
           cache.text(repos.t5_tokenizer, repos.t5_tokenizer_file, f.tokenizer_json),
           cache.weights(repos.clip, "model.safetensors", source, "clip.", DType::F32),
           cache.text(repos.clip, "tokenizer.json", f.tokenizer_json),
           cache.text("tiny/not-weights", "flux1-dev.safetensors", "these are not weights"),
           cache.text("tiny/flux-gguf", "flux1-dev-Q8_0.gguf", flux_gguf_fixture().gguf_bytes("driver_q8_0")),
       }) {
    if (!status) return make_error(status.error());
  }
  auto client = kivo::fixtures::cache_hub_client(t.cache_, endpoint);
  if (!client) return make_error(client.error());
  t.hub_.emplace(std::move(*client));
  return t;
}

flux::generate::RunOptions TinyFluxCheckpoint::run_options() const {
  flux::generate::RunOptions options;
  options.hub = &hub();
  const FluxFixture& f = flux_fixture();
  options.transformer_config = f.flux;
  options.clip_config = f.clip;
  options.autoencoder_config = f.ae;
  return options;
}

const TinyFluxCheckpoint* shared_flux_checkpoint(std::string* error) {
  return kivo::fixtures::process_checkpoint<TinyFluxCheckpoint>("kivo-flux-ckpt", error);
}

}  // namespace kivo_test
