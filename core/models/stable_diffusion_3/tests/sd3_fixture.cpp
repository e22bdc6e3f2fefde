#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"

#include <ATen/ATen.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/models/stable_diffusion_3/text_encoders.h"
#include "platform/hub/hub_cache.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_test {

namespace fs = std::filesystem;
using kivo::make_error;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using nlohmann::json;
namespace clip = kivo_core::models::stable_diffusion::clip;

namespace {

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

clip::ClipTextConfig clip_config(const json& j) {
  clip::ClipTextConfig c;
  c.pad_with = j.at("pad_with").get<std::string>();
  c.vocab_size = j.at("vocab_size");
  c.embed_dim = j.at("embed_dim");
  c.intermediate_size = j.at("intermediate_size");
  c.max_position_embeddings = j.at("max_position_embeddings");
  c.num_hidden_layers = j.at("num_hidden_layers");
  c.num_attention_heads = j.at("num_attention_heads");
  c.projection_dim = j.at("projection_dim");
  c.activation = j.at("activation") == "quick_gelu" ? clip::Activation::QuickGelu : clip::Activation::GeluTanh;
  return c;
}

Sd3Fixture load_fixture() {
  auto path = kivo::fixtures::reference_file("tools/sd3/sd3_checkpoint.py");
  if (!path) throw std::runtime_error(path.error());
  auto file = kivo::tensor::SafetensorsFile::open(*path);
  if (!file) throw std::runtime_error(file.error());
  Sd3Fixture f;
  f.file = *file;
  f.path = *path;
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
  f.clip_l = clip_config(configs.at("clip_l"));
  f.clip_g = clip_config(configs.at("clip_g"));
  f.t5_config_json = configs.at("t5").dump();
  f.tokenizer_json = meta.at("tokenizer");
  f.cases = json::parse(meta.at("cases"));
  return f;
}

kivo::Status write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) return make_error("cannot write " + path.string());
  return {};
}

class CacheWriter {
 public:
  explicit CacheWriter(fs::path cache) : cache_(std::move(cache)) {}

  kivo::Status text(const std::string& repo, const std::string& file, const std::string& content,
                    const std::string& revision = "main") {
    if (auto s = kivo::hub::RepoCache(cache_, repo).write_ref(revision, kCommit); !s) return s;
    return write_text(path(repo, file), content);
  }

  // The fixture's tensors under `prefix`, renamed without it, as float16.
  kivo::Status weights(const std::string& repo, const std::string& file, const std::string& prefix) {
    if (auto s = kivo::hub::RepoCache(cache_, repo).write_ref("main", kCommit); !s) return s;
    const auto& source = *sd3_fixture().file;
    std::vector<std::pair<std::string, Tensor>> tensors;
    for (const auto& info : source.tensors()) {
      if (info.name.rfind(prefix, 0) != 0) continue;
      auto t = source.load(info, DType::F16);
      if (!t) return make_error(t.error());
      tensors.emplace_back(info.name.substr(prefix.size()), *t);
    }
    if (tensors.empty()) return make_error("no tensors under " + prefix);
    std::error_code ec;
    fs::create_directories(path(repo, file).parent_path(), ec);
    return kivo::tensor::save_safetensors(path(repo, file), tensors);
  }

 private:
  fs::path path(const std::string& repo, const std::string& file) const {
    return kivo::hub::RepoCache(cache_, repo).snapshot_path(kCommit, file);
  }
  fs::path cache_;
};

fs::path make_temp_dir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return pattern;
}

}  // namespace

kivo::tensor::VarBuilder Sd3Fixture::weights(const std::string& prefix, DType dtype) const {
  auto source = kivo::tensor::WeightSource::open(path);
  if (!source) throw std::runtime_error(source.error());
  return kivo::tensor::VarBuilder(*source, dtype).pp(prefix);
}

Tensor Sd3Fixture::tensor(const std::string& name) const {
  auto t = file->load(name);
  if (!t) throw std::runtime_error(t.error());
  return t->clone();
}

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
  CacheWriter cache(t.cache_);
  const Sd3Fixture& f = sd3_fixture();
  for (auto status : {
           cache.weights(text_repo, "text_encoders/clip_g.safetensors", "clip_g."),
           cache.weights(text_repo, "text_encoders/clip_l.safetensors", "clip_l."),
           cache.weights(text_repo, "text_encoders/t5xxl_fp16.safetensors", "t5."),
           cache.weights("stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors", "ckpt."),
           cache.weights("tiny/sd3-finetune", "transformer/diffusion_pytorch_model.safetensors", "ckpt."),
           cache.text(repos.clip_l_tokenizer, "tokenizer.json", f.tokenizer_json),
           cache.text(repos.clip_g_tokenizer, "tokenizer.json", f.tokenizer_json),
           cache.text(repos.t5_config, "config.json", f.t5_config_json, repos.t5_config_revision),
           cache.text(repos.t5_tokenizer, repos.t5_tokenizer_file, f.tokenizer_json),
       }) {
    if (!status) return make_error(status.error());
  }
  kivo::hub::HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.cache_dir = t.cache_;
  options.offline = true;
  auto client = kivo::hub::HubClient::create(options);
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
  static std::once_flag once;
  static TinySd3Checkpoint* checkpoint = nullptr;
  static std::string failure;
  static fs::path root;
  std::call_once(once, [] {
    root = make_temp_dir("kivo-sd3-ckpt");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    auto made = TinySd3Checkpoint::create(root);
    if (made)
      checkpoint = new TinySd3Checkpoint(std::move(*made));
    else
      failure = made.error();
  });
  if (!checkpoint && error) *error = failure;
  return checkpoint;
}

}  // namespace kivo_test
