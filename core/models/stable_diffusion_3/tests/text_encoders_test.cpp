// The triple text encoder against python3-torch (tools/sd3/sd3_checkpoint.py):
// windows of 77 ids (exactly 77, 78, a token count beyond and below the ids,
// an empty prompt), the pooled position, the zero tail of the CLIP part of
// `context`, `y`, and T5's cut at 256 ids.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "core/models/stable_diffusion_3/tests/sd3_fixture.h"
#include "core/models/stable_diffusion_3/text_encoders.h"
#include "platform/models/t5/t5_encoder.h"
#include "platform/tokenizer/tokenizer.h"

namespace kivo_core::models::stable_diffusion_3 {
namespace {

using kivo::tensor::DType;

kivo::tokenizer::Tokenizer tokenizer() {
  auto t = kivo::tokenizer::Tokenizer::from_string(kivo_test::sd3_fixture().tokenizer_json);
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

ClipWithTokenizer clip(const std::string& name, const stable_diffusion::clip::ClipTextConfig& config) {
  auto c = ClipWithTokenizer::create(kivo_test::sd3_fixture().weights(name, DType::F32), config, tokenizer());
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

StableDiffusion3TripleClipWithTokenizer triple() {
  const auto& f = kivo_test::sd3_fixture();
  auto config = kivo::models::t5::Config::from_json(f.t5_config_json);
  if (!config) throw std::runtime_error(config.error());
  auto t5 = kivo::models::t5::T5EncoderModel::load(f.weights("t5", DType::F32), *config);
  if (!t5) throw std::runtime_error(t5.error());
  return StableDiffusion3TripleClipWithTokenizer(clip("clip_l", f.clip_l), clip("clip_g", f.clip_g),
                                                 T5WithTokenizer(std::move(*t5), tokenizer(), kT5Length),
                                                 f.tensor("clip_g.text_projection.weight"));
}

TEST(Sd3TextEncoders, MatchTheReferenceForEveryWindowCase) {
  const auto& f = kivo_test::sd3_fixture();
  kivo::tensor::InferenceGuard guard;
  const auto encoder = triple();
  const int64_t clip_width = f.clip_l.embed_dim + f.clip_g.embed_dim;
  for (size_t i = 0; i < f.cases.size(); ++i) {
    const auto& c = f.cases[i];
    const std::string prompt = c.at("prompt");
    std::optional<size_t> token_count;
    if (!c.at("token_count").is_null()) token_count = c.at("token_count").get<size_t>();
    SCOPED_TRACE("case " + std::to_string(i) + " (" + std::to_string(c.at("ids").get<int>()) + " ids)");
    auto out = encoder.encode_text_to_embedding(prompt, token_count);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto& [context, y] = *out;
    const at::Tensor expected_context = f.tensor("case" + std::to_string(i) + ".context");
    const at::Tensor expected_y = f.tensor("case" + std::to_string(i) + ".y");
    ASSERT_EQ(context.sizes(), expected_context.sizes());
    ASSERT_EQ(y.sizes(), expected_y.sizes());
    EXPECT_TRUE(at::allclose(context, expected_context, 1e-4, 1e-4))
        << (context - expected_context).abs().max().item<double>();
    EXPECT_TRUE(at::allclose(y, expected_y, 1e-4, 1e-4)) << (y - expected_y).abs().max().item<double>();
    const int64_t clip_positions = context.size(1) - static_cast<int64_t>(kT5Length);
    EXPECT_EQ(clip_positions % 77, 0);
    EXPECT_EQ(at::count_nonzero(context.narrow(1, 0, clip_positions).narrow(2, clip_width, 64 - clip_width)).item<int64_t>(),
              0);
  }
}

TEST(Sd3TextEncoders, WindowCountsAndTheirErrors) {
  const auto& f = kivo_test::sd3_fixture();
  kivo::tensor::InferenceGuard guard;
  const auto l = clip("clip_l", f.clip_l);
  std::string words77, words78;
  const char* words[] = {"red", "cat", "sky", "blue"};
  for (int i = 0; i < 75; ++i) words77 += std::string(i ? " " : "") + words[i % 4];
  words78 = words77 + " dog";
  struct Case {
    std::string prompt;
    std::optional<size_t> token_count;
    int64_t positions;  // 0: "no embeddings"
  };
  const std::vector<Case> cases{
      {words77, std::nullopt, 77}, {words78, std::nullopt, 154}, {"red cat", std::nullopt, 77},
      {"", std::nullopt, 77},      {"red cat", 78, 154},         {"red cat", 0, 0},
      {words78, 1, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt.substr(0, 20) + " count " + (c.token_count ? std::to_string(*c.token_count) : "none"));
    auto out = l.encode_text_to_embedding(c.prompt, c.token_count);
    if (c.positions == 0) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), "no embeddings");
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->first.sizes(), (at::IntArrayRef{1, c.positions, f.clip_l.embed_dim}));
    EXPECT_EQ(out->second.sizes(), (at::IntArrayRef{f.clip_l.embed_dim}));
  }
  // A window of pads only leaves the pooled vector where the ids ended.
  auto one = l.encode_text_to_embedding("red cat", std::nullopt);
  auto two = l.encode_text_to_embedding("red cat", 100);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_TRUE(at::equal(one->second, two->second));
  EXPECT_TRUE(at::equal(one->first, two->first.narrow(1, 0, 77)));

  // Both texts get the windows of the longer one.
  const auto encoder = triple();
  auto shared = encoder.shared_token_count("red", words78);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, 78u);
  shared = encoder.shared_token_count("", "");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, 2u);
}

TEST(Sd3TextEncoders, PadTextMustBeInTheVocabulary) {
  const auto& f = kivo_test::sd3_fixture();
  auto config = f.clip_l;
  config.pad_with = "\xE2\x98\x83";
  auto c = ClipWithTokenizer::create(f.weights("clip_l", DType::F32), config, tokenizer());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Failed to tokenize CLIP padding.");
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion_3
