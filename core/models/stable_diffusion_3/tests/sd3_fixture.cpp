#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"

#include <ATen/ATen.h>

#include <stdexcept>

#include "core/models/stable_diffusion/tests/clip_fixture_config.h"
#include "core/models/stable_diffusion_3/text_encoders.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"

namespace kivo_test {

namespace fs = std::filesystem;
using kivo::make_error;
using kivo::fixtures::open_reference_weights;
using kivo::fixtures::ReferenceWeights;
using kivo::tensor::DType;
using nlohmann::json;

namespace {

Sd3Fixture load_fixture() {
  Sd3Fixture f;
  static_cast<ReferenceWeights&>(f) = open_reference_weights("tools/sd3/sd3_checkpoint.py");
  const auto& meta = f.file->metadata();
  const json configs = json::parse(meta.at("configs"));
  const json& m = configs.at("mmdit");
  f.mmdit = kivo_core::models::mmdit::MMDiTConfig{m.at("patch_size"),   m.at("in_channels"),    m.at("out_channels"),
                                                 m.at("depth"),        m.at("head_size"),      m.at("vector_dim"),
                                                 m.at("pos_embed_grid"), m.at("context_dim"), m.at("frequency_dim")};
  const json& ae = configs.at("ae");
  f.vae.block_out_channels.clear();
  for (int64_t mult : ae.at("channel_multipliers").get<std::vector<int64_t>>())
    f.vae.block_out_channels.push_back(ae.at("base_channels").get<int64_t>() * mult);
  f.vae.layers_per_block = ae.at("res_blocks_per_level");
  f.vae.latent_channels = ae.at("latent_channels");
  f.vae.norm_num_groups = 32;
  f.vae.use_quant_conv = false;
  f.vae.use_post_quant_conv = false;
  f.clip_l = clip_fixture_config(configs.at("clip_l"));
  f.clip_g = clip_fixture_config(configs.at("clip_g"));
  f.t5_config_json = configs.at("t5").dump();
  f.tokenizer_json = meta.at("tokenizer");
  f.cases = json::parse(meta.at("cases"));
  return f;
}

}  // namespace

const Sd3Fixture& sd3_fixture() {
  static const Sd3Fixture fixture = load_fixture();
  return fixture;
}

kivo::Result<TinySd3Checkpoint> TinySd3Checkpoint::create(const fs::path& root) {
  TinySd3Checkpoint t;
  try {
    (void)sd3_fixture();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  t.cache_ = root / "hub";
  const kivo_core::models::stable_diffusion_3::Sd3TextRepositories repos;
  const std::string text_repo = kivo_core::models::stable_diffusion_3::sd3_generate::kTextEncoderRepository;
  kivo::fixtures::HubCacheWriter cache(t.cache_);
  const Sd3Fixture& f = sd3_fixture();
  const auto& source = *f.file;
  for (auto status : {
           cache.weights(text_repo, "text_encoders/clip_g.safetensors", source, "clip_g.", DType::F16),
           cache.weights(text_repo, "text_encoders/clip_l.safetensors", source, "clip_l.", DType::F16),
           cache.weights(text_repo, "text_encoders/t5xxl_fp16.safetensors", source, "t5.", DType::F16),
           cache.weights("stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors", source, "ckpt.",
                         DType::F16),
           cache.weights("tiny/sd3-finetune", "transformer/diffusion_pytorch_model.safetensors", source, "ckpt.",
                         DType::F16),
           cache.text(repos.clip_l_tokenizer, "tokenizer.json", f.tokenizer_json),
           cache.text(repos.clip_g_tokenizer, "tokenizer.json", f.tokenizer_json),
           cache.text(repos.t5_config, "config.json", f.t5_config_json, repos.t5_config_revision),
           cache.text(repos.t5_tokenizer, repos.t5_tokenizer_file, f.tokenizer_json),
       }) {
    if (!status) return make_error(status.error());
  }
  auto client = kivo::fixtures::cache_hub_client(t.cache_);
  if (!client) return make_error(client.error());
  t.hub_.emplace(std::move(*client));
  return t;
}

kivo_core::models::stable_diffusion_3::sd3_generate::RunOptions TinySd3Checkpoint::run_options() const {
  kivo_core::models::stable_diffusion_3::sd3_generate::RunOptions options;
  options.hub = &hub();
  const Sd3Fixture& f = sd3_fixture();
  options.mmdit_config = f.mmdit;
  options.clip_l_config = f.clip_l;
  options.clip_g_config = f.clip_g;
  options.vae_config = f.vae;
  return options;
}

const TinySd3Checkpoint* shared_sd3_checkpoint(std::string* error) {
  return kivo::fixtures::process_checkpoint<TinySd3Checkpoint>("kivo-sd3-ckpt", error);
}

}  // namespace kivo_test
