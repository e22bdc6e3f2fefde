#include "core/models/stable_diffusion_3/text_encoders.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/tensor/checked.h"
#include "platform/text/console_text.h"

namespace kivo_core::models::stable_diffusion_3 {

namespace {

using kivo::text::say;

using kivo::make_error;
using kivo::tensor::describe;
using kivo::tensor::DType;

Tensor id_tensor(const std::vector<uint32_t>& ids) {
  std::vector<int64_t> wide(ids.begin(), ids.end());
  return at::tensor(wide, at::TensorOptions().dtype(at::kLong)).reshape({1, -1});
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<kivo::tokenizer::Tokenizer> hub_tokenizer(const kivo::hub::HubClient& hub, const std::string& repo,
                                                 const std::string& file) {
  auto path = hub.model(repo).get(file);
  if (!path) return make_error(path.error());
  return kivo::tokenizer::Tokenizer::from_file(*path);
}

}  // namespace

Result<DType> stored_float_type(const kivo::tensor::VarBuilder& vb, const std::string& name) {
  auto info = vb.source()->info(vb.path(name));
  if (!info) return make_error("cannot find tensor " + vb.path(name));
  const auto dtype = kivo::tensor::dtype_from_safetensors(info->dtype_code);
  if (!dtype || !kivo::tensor::dtype_is_float(*dtype))
    return make_error(vb.path(name) + " is not stored as floats (" + info->dtype_code + ")");
  return *dtype;
}

Result<ClipWithTokenizer> ClipWithTokenizer::create(const kivo::tensor::VarBuilder& vb, const ClipTextConfig& config,
                                                    kivo::tokenizer::Tokenizer tokenizer) {
  const auto pad = tokenizer.token_to_id(config.pad_text());
  if (!pad) {
    return make_error(config.pad_with ? "Failed to tokenize CLIP padding." : "Failed to tokenize CLIP end-of-text.");
  }
  auto clip = stable_diffusion::clip::ClipTextTransformer::load(vb, config);
  if (!clip) return make_error(clip.error());
  return ClipWithTokenizer(std::move(*clip), std::move(tokenizer), *pad);
}

Result<std::vector<uint32_t>> ClipWithTokenizer::tokenize(const std::string& prompt) const {
  return tokenizer_.encode_ids(prompt, true);
}

Result<std::pair<Tensor, Tensor>> ClipWithTokenizer::encode_text_to_embedding(const std::string& prompt,
                                                                              std::optional<size_t> token_count) const {
  auto ids = tokenize(prompt);
  if (!ids) return make_error(ids.error());
  say("tokens  " + std::to_string(ids->size()) + "\nmax length  " + std::to_string(kClipWindow) + "\n");
  const size_t n = token_count.value_or(ids->size());
  const size_t windows = (n + kClipWindow - 1) / kClipWindow;
  say("multiples " + std::to_string(windows) + "\ntoken_sets " + std::to_string(windows) + " \n");
  std::optional<Tensor> embeddings, pooled;
  size_t taken = 0;
  for (size_t round = 0; round < windows; ++round) {
    const size_t length = std::min(kClipWindow, ids->size() - std::min(taken, ids->size()));
    std::vector<uint32_t> window(ids->begin() + static_cast<std::ptrdiff_t>(std::min(taken, ids->size())),
                                 ids->begin() + static_cast<std::ptrdiff_t>(std::min(taken, ids->size()) + length));
    taken += length;
    const size_t eos = window.empty() ? 0 : window.size() - 1;
    say("round " + std::to_string(round) + "\neos_position " + std::to_string(eos) + "\n");
    window.resize(kClipWindow, pad_id_);
    auto outputs = clip_.forward_outputs(id_tensor(window), std::nullopt);
    if (!outputs) return make_error(outputs.error());
    auto joined = kivo_core::tensor::checked([&] {
      if (length > 0) pooled = outputs->last_hidden_state.select(0, 0).select(0, static_cast<int64_t>(eos));
      const Tensor states = outputs->penultimate_hidden_state;
      return embeddings ? at::cat({*embeddings, states}, 1) : states;
    });
    if (!joined) return make_error(joined.error());
    embeddings = std::move(*joined);
  }
  say("we went " + std::to_string(windows) + " rounds\n");
  if (!embeddings || !pooled) return make_error("no embeddings");
  return std::make_pair(embeddings->to(at::kFloat), pooled->to(at::kFloat));
}

Result<Tensor> T5WithTokenizer::encode_text_to_embedding(const std::string& prompt) const {
  auto ids = tokenizer_.encode_ids(prompt, true);
  if (!ids) return make_error(ids.error());
  ids->resize(length_, 0);
  return t5_.forward(id_tensor(*ids));
}

Result<StableDiffusion3TripleClipWithTokenizer> StableDiffusion3TripleClipWithTokenizer::new_split(
    const std::filesystem::path& clip_g_file, const std::filesystem::path& clip_l_file,
    const std::vector<std::filesystem::path>& t5_files, const kivo::hub::HubClient& hub,
    const Sd3TextRepositories& repos, const ClipTextConfig& clip_l_config, const ClipTextConfig& clip_g_config,
    DType clip_dtype) {
  auto g_vb = kivo::tensor::VarBuilder::from_files({clip_g_file}, clip_dtype);
  if (!g_vb) return make_error(g_vb.error());
  auto l_vb = kivo::tensor::VarBuilder::from_files({clip_l_file}, clip_dtype);
  if (!l_vb) return make_error(l_vb.error());
  auto t5_probe = kivo::tensor::VarBuilder::from_files(t5_files, DType::F32);
  if (!t5_probe) return make_error(t5_probe.error());
  auto t5_dtype = stored_float_type(*t5_probe, "shared.weight");
  if (!t5_dtype) return make_error(t5_dtype.error());
  const kivo::tensor::VarBuilder t5_vb = t5_probe->with_dtype(*t5_dtype);

  auto l_tokenizer = hub_tokenizer(hub, repos.clip_l_tokenizer, "tokenizer.json");
  if (!l_tokenizer) return make_error(l_tokenizer.error());
  auto clip_l = ClipWithTokenizer::create(*l_vb, clip_l_config, std::move(*l_tokenizer));
  if (!clip_l) return make_error(clip_l.error());
  auto projection = g_vb->pp("text_projection").get({clip_g_config.projection_dim, clip_g_config.embed_dim}, "weight");
  if (!projection) return make_error(projection.error());
  auto g_tokenizer = hub_tokenizer(hub, repos.clip_g_tokenizer, "tokenizer.json");
  if (!g_tokenizer) return make_error(g_tokenizer.error());
  auto clip_g = ClipWithTokenizer::create(*g_vb, clip_g_config, std::move(*g_tokenizer));
  if (!clip_g) return make_error(clip_g.error());

  auto config_path = hub.model(repos.t5_config, repos.t5_config_revision).get("config.json");
  if (!config_path) return make_error(config_path.error());
  auto config_text = read_text(*config_path);
  if (!config_text) return make_error(config_text.error());
  auto config = kivo::models::t5::Config::from_json(*config_text);
  if (!config) return make_error(config.error());
  auto t5 = kivo::models::t5::T5EncoderModel::load(t5_vb, *config);
  if (!t5) return make_error(t5.error());
  auto t5_tokenizer = hub_tokenizer(hub, repos.t5_tokenizer, repos.t5_tokenizer_file);
  if (!t5_tokenizer) return make_error(t5_tokenizer.error());
  return StableDiffusion3TripleClipWithTokenizer(std::move(*clip_l), std::move(*clip_g),
                                                 T5WithTokenizer(std::move(*t5), std::move(*t5_tokenizer), kT5Length),
                                                 std::move(*projection));
}

Result<size_t> StableDiffusion3TripleClipWithTokenizer::shared_token_count(const std::string& pos,
                                                                           const std::string& neg) const {
  size_t longest = 1;
  for (const ClipWithTokenizer* clip : {&clip_l_, &clip_g_}) {
    for (const std::string* text : {&pos, &neg}) {
      auto ids = clip->tokenize(*text);
      if (!ids) return make_error(ids.error());
      longest = std::max(longest, ids->size());
    }
  }
  return longest;
}

Result<std::pair<Tensor, Tensor>> StableDiffusion3TripleClipWithTokenizer::encode_text_to_embedding(
    const std::string& prompt, std::optional<size_t> token_count) const {
  auto l = clip_l_.encode_text_to_embedding(prompt, token_count);
  if (!l) return make_error(l.error());
  say("\n#####\nclip_l_embeddings " + describe(l->first) + "\nclip_l_embeddings_pooled " + describe(l->second) + "\n");
  auto g = clip_g_.encode_text_to_embedding(prompt, token_count);
  if (!g) return make_error(g.error());
  say("\n##### Done clip_g_embeddings " + describe(g->first) + "\nclip_g_embeddings_pooled " + describe(g->second) +
      "\n");
  auto t5 = t5_.encode_text_to_embedding(prompt);
  if (!t5) return make_error(t5.error());
  return kivo_core::tensor::checked([&] {
    const Tensor projected = at::matmul(g->second.unsqueeze(0), text_projection_.to(at::kFloat).t()).squeeze(0);
    const Tensor y = at::cat({l->second, projected}, 0).unsqueeze(0);
    say("y " + describe(y) + " \n");
    const Tensor clip = at::cat({l->first, g->first}, -1);
    const int64_t pad = t5_.width() - clip.size(-1);
    if (pad < 0) kivo_core::tensor::fail("the CLIP embeddings are wider than the T5 embeddings");
    const Tensor padded = at::constant_pad_nd(clip, {0, pad});
    say("padded clip embeddings concat " + describe(padded) + " \nt5 embeddings done " + describe(*t5) + "\n");
    const Tensor context = at::cat({padded, *t5}, -2);
    return std::make_pair(context, y);
  });
}

}  // namespace kivo_core::models::stable_diffusion_3
