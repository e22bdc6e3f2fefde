// The SD3 text conditioning: CLIP-L and CLIP-G over windows of 77 ids padded
// with the configuration's pad text ("!"), their penultimate hidden states
// side by side and zero-padded to the T5 width, followed by the T5 hidden
// states of 256 ids (cut, or padded with id 0): `context` (1, 77 W + 256,
// T5 width). `y` is CLIP-L's pooled vector followed by CLIP-G's pooled
// vector through its text projection: (1, L width + G projection width).
// The pooled vectors are the last layer's output at the last real token of
// the last non-empty window. Results are float32; the CLIP encoders compute
// in the element type of their weight builders, T5 in float32.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models/stable_diffusion/clip.h"
#include "platform/hub/hub_client.h"
#include "platform/models/t5/t5_encoder.h"
#include "platform/result.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/var_builder.h"
#include "platform/tokenizer/tokenizer.h"

namespace kivo_core::models::stable_diffusion_3 {

using kivo::Result;
using kivo::tensor::Tensor;
using stable_diffusion::clip::ClipTextConfig;

inline constexpr size_t kClipWindow = 77;
inline constexpr size_t kT5Length = 256;

// Where the tokenizers and the T5 configuration come from (the product's
// choices; tests point the hub client at a local cache).
struct Sd3TextRepositories {
  std::string clip_l_tokenizer = "openai/clip-vit-large-patch14";
  std::string clip_g_tokenizer = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";
  std::string t5_config = "google/t5-v1_1-xxl";
  std::string t5_config_revision = "refs/pr/2";
  std::string t5_tokenizer = "lmz/mt5-tokenizers";
  std::string t5_tokenizer_file = "t5-v1_1-xxl.tokenizer.json";
};

// The stored element type of the float tensor `name` under vb, so networks
// can keep their weights mapped as stored.
Result<kivo::tensor::DType> stored_float_type(const kivo::tensor::VarBuilder& vb, const std::string& name);

class ClipWithTokenizer {
 public:
  // The pad id is looked up in the vocabulary: "Failed to tokenize CLIP
  // padding." when the pad text is absent.
  static Result<ClipWithTokenizer> create(const kivo::tensor::VarBuilder& vb, const ClipTextConfig& config,
                                          kivo::tokenizer::Tokenizer tokenizer);

  // Ids with the start and end markers.
  Result<std::vector<uint32_t>> tokenize(const std::string& prompt) const;
  // (embeddings (1, 77 W, width), pooled (width)) with W = ceil(n / 77), n
  // the token count when given, else the prompt's id count. Ids past 77 W
  // are dropped; windows past the ids hold only padding. No window, or no
  // window with ids: "no embeddings".
  Result<std::pair<Tensor, Tensor>> encode_text_to_embedding(const std::string& prompt,
                                                             std::optional<size_t> token_count) const;

  const ClipTextConfig& config() const { return clip_.config(); }

 private:
  ClipWithTokenizer(stable_diffusion::clip::ClipTextTransformer clip, kivo::tokenizer::Tokenizer tokenizer,
                    uint32_t pad_id)
      : clip_(std::move(clip)), tokenizer_(std::move(tokenizer)), pad_id_(pad_id) {}
  stable_diffusion::clip::ClipTextTransformer clip_;
  kivo::tokenizer::Tokenizer tokenizer_;
  uint32_t pad_id_;
};

class T5WithTokenizer {
 public:
  T5WithTokenizer(kivo::models::t5::T5EncoderModel t5, kivo::tokenizer::Tokenizer tokenizer, size_t length)
      : t5_(std::move(t5)), tokenizer_(std::move(tokenizer)), length_(length) {}
  // (1, length, d_model) float32.
  Result<Tensor> encode_text_to_embedding(const std::string& prompt) const;
  int64_t width() const { return t5_.config().d_model; }

 private:
  kivo::models::t5::T5EncoderModel t5_;
  kivo::tokenizer::Tokenizer tokenizer_;
  size_t length_;
};

class StableDiffusion3TripleClipWithTokenizer {
 public:
  StableDiffusion3TripleClipWithTokenizer(ClipWithTokenizer clip_l, ClipWithTokenizer clip_g, T5WithTokenizer t5,
                                          Tensor text_projection)
      : clip_l_(std::move(clip_l)), clip_g_(std::move(clip_g)), t5_(std::move(t5)),
        text_projection_(std::move(text_projection)) {}

  // Opens the three files (weights stay mapped as stored; the CLIP encoders
  // compute in `clip_dtype`), fetches the tokenizers and the T5
  // configuration from `hub`, and reads CLIP-G's "text_projection.weight".
  static Result<StableDiffusion3TripleClipWithTokenizer> new_split(
      const std::filesystem::path& clip_g_file, const std::filesystem::path& clip_l_file,
      const std::vector<std::filesystem::path>& t5_files, const kivo::hub::HubClient& hub,
      const Sd3TextRepositories& repos, const ClipTextConfig& clip_l_config, const ClipTextConfig& clip_g_config,
      kivo::tensor::DType clip_dtype);

  // The CLIP token count that gives both texts the same windows: the larger
  // id count of the two texts under either CLIP tokenizer (at least 1).
  Result<size_t> shared_token_count(const std::string& pos, const std::string& neg) const;

  // (context (1, 77 W + 256, T5 width), y (1, width)), float32.
  Result<std::pair<Tensor, Tensor>> encode_text_to_embedding(const std::string& prompt,
                                                             std::optional<size_t> token_count) const;

 private:
  ClipWithTokenizer clip_l_;
  ClipWithTokenizer clip_g_;
  T5WithTokenizer t5_;
  Tensor text_projection_;  // (projection, width) as stored
};

}  // namespace kivo_core::models::stable_diffusion_3
