// The attention layers against the python3-torch reference: cross and self
// attention, feed-forward, transformer layer, spatial transformer with both
// projection kinds, and the autoencoder's attention block with both naming
// schemes; reduced precision; limits.
#include <gtest/gtest.h>

#include <map>

#include "core/models/stable_diffusion/attention.h"
#include "core/models/stable_diffusion/tests/unet_test_support.h"

namespace kivo_core::models::stable_diffusion::testing {
namespace {

VarBuilder case_weights(const std::string& name, DType dtype = DType::F32) {
  return VarBuilder(blocks_fixture(), dtype).pp(name).pp("w");
}

Tensor input(const std::string& name) { return fixture_tensor(blocks_fixture(), name); }

// The fixture weights of one case, renamed to their paths inside the case.
std::map<std::string, Tensor> case_tensors(const std::string& name) {
  const std::string prefix = name + ".w.";
  std::map<std::string, Tensor> tensors;
  for (const auto& stored : blocks_fixture()->names()) {
    if (stored.rfind(prefix, 0) == 0) tensors.emplace(stored.substr(prefix.size()), *blocks_fixture()->load(stored));
  }
  return tensors;
}

// --- CrossAttention ---------------------------------------------------------------------------------

struct CrossAttentionCase {
  const char* name;
  std::optional<int64_t> context_dim;
  int64_t heads, head_dim;
};

// Parameterised tests print their case by name.
void PrintTo(const CrossAttentionCase& c, std::ostream* os) { *os << c.name; }

class UnetCrossAttentionTest : public ::testing::TestWithParam<CrossAttentionCase> {};

TEST_P(UnetCrossAttentionTest, MatchesReferenceWholeAndSliced) {
  const auto& c = GetParam();
  const std::string prefix = std::string(c.name) + ".";
  const Tensor x = input(prefix + "x");
  const std::optional<Tensor> context = c.context_dim ? std::optional<Tensor>(input(prefix + "ctx")) : std::nullopt;
  // No slicing, then slices that split the 2 × heads axis evenly and raggedly.
  for (const std::optional<int64_t> slice :
       {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(3)}) {
    SCOPED_TRACE(slice ? *slice : 0);
    auto layer = CrossAttention::load(case_weights(c.name), 32, c.context_dim, c.heads, c.head_dim, slice);
    ASSERT_TRUE(layer.ok()) << layer.error();
    EXPECT_DOUBLE_EQ(layer->scale(), 1.0 / std::sqrt(static_cast<double>(c.head_dim)));
    EXPECT_CLOSE(layer->forward(x, context), input(prefix + "out"), kF32Tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnetCrossAttentionTest,
                         ::testing::Values(CrossAttentionCase{"xattn_self", std::nullopt, 4, 8},
                                           CrossAttentionCase{"xattn_cross", 24, 2, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnetCrossAttentionLimitsTest, ZeroHeadsOrWidthAreRefused) {
  for (const auto& [heads, width] : {std::pair<int64_t, int64_t>{0, 8}, {4, 0}}) {
    auto layer = CrossAttention::load(case_weights("xattn_self"), 32, std::nullopt, heads, width);
    EXPECT_FALSE(layer.ok());
  }
}

TEST(UnetCrossAttentionTest, HeadReshapesRoundTrip) {
  auto layer = CrossAttention::load(case_weights("xattn_self"), 32, std::nullopt, 4, 8);
  ASSERT_TRUE(layer.ok()) << layer.error();
  const Tensor x = at::arange(2 * 3 * 32, at::kFloat).reshape({2, 3, 32});
  const Tensor heads = layer->reshape_heads_to_batch_dim(x);
  ASSERT_EQ(heads.sizes(), (at::IntArrayRef{8, 3, 8}));
  // Head 1 of batch 0 holds channels 8 ... 15 of every token.
  EXPECT_TRUE(at::equal(heads[1], x[0].narrow(1, 8, 8)));
  EXPECT_TRUE(at::equal(layer->reshape_batch_dim_to_heads(heads), x));
}

TEST(UnetCrossAttentionTest, ReducedPrecisionGivesReducedOutputNearFloat32) {
  auto f32 = CrossAttention::load(case_weights("xattn_cross"), 32, 24, 2, 16);
  auto bf16 = CrossAttention::load(case_weights("xattn_cross", DType::BF16), 32, 24, 2, 16);
  ASSERT_TRUE(f32.ok() && bf16.ok());
  const Tensor out =
      bf16->forward(input("xattn_cross.x").to(at::kBFloat16), input("xattn_cross.ctx").to(at::kBFloat16));
  EXPECT_EQ(out.scalar_type(), at::kBFloat16);
  EXPECT_CLOSE(out.to(at::kFloat), input("xattn_cross.out"), kBf16Tolerance);
}

// --- feed-forward ------------------------------------------------------------------------------------

TEST(UnetFeedForwardTest, MatchesReference) {
  auto layer = FeedForward::load(case_weights("feed_forward"), 16);
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_CLOSE(layer->forward(input("feed_forward.x")), input("feed_forward.out"), kF32Tolerance);
}

TEST(UnetGeGluTest, GatesWithTheTanhFormOfGelu) {
  // proj = identity on 4 inputs to 2 × 2 outputs: the first half passes, the second half gates.
  std::map<std::string, Tensor> tensors{{"proj.weight", at::eye(4)}, {"proj.bias", at::zeros({4})}};
  auto layer = GeGlu::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 4, 2);
  ASSERT_TRUE(layer.ok()) << layer.error();
  const Tensor a = at::tensor({3.0f, -2.0f});
  const Tensor closed = layer->forward(at::cat({a, at::zeros({2})}));
  EXPECT_TRUE(at::equal(closed, at::zeros({2})));
  const Tensor open = layer->forward(at::cat({a, at::ones({2})}));
  // gelu_tanh(1) = 0.841192; the error-function form would give 0.841345.
  EXPECT_NEAR(open[0].item<double>(), 3.0 * 0.841192, 2e-6);
  EXPECT_NEAR(open[1].item<double>(), -2.0 * 0.841192, 2e-6);
}

// --- transformer layers ----------------------------------------------------------------------------------

TEST(UnetTransformerBlockTest, MatchesReference) {
  auto layer = BasicTransformerBlock::load(case_weights("transformer_block"), 32, 4, 8, 24);
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_CLOSE(layer->forward(input("transformer_block.x"), input("transformer_block.ctx")),
               input("transformer_block.out"), kF32Tolerance);
}

struct SpatialCase {
  const char* name;
  int64_t heads, head_dim;
  SpatialTransformerConfig config;
  bool with_context;
};

void PrintTo(const SpatialCase& c, std::ostream* os) { *os << c.name; }

class UnetSpatialTransformerTest : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(UnetSpatialTransformerTest, MatchesReference) {
  const auto& c = GetParam();
  auto layer = SpatialTransformer::load(case_weights(c.name), 32, c.heads, c.head_dim, false, c.config);
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_EQ(layer->proj_in.linear.has_value(), c.config.use_linear_projection);
  EXPECT_EQ(layer->transformer_blocks.size(), static_cast<size_t>(c.config.depth));
  const std::string prefix = std::string(c.name) + ".";
  const std::optional<Tensor> context = c.with_context ? std::optional<Tensor>(input(prefix + "ctx")) : std::nullopt;
  EXPECT_CLOSE(layer->forward(input(prefix + "x"), context), input(prefix + "out"), kF32Tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnetSpatialTransformerTest,
    ::testing::Values(SpatialCase{"spatial_linear",
                                  4,
                                  8,
                                  {.depth = 2, .num_groups = 8, .context_dim = 24, .use_linear_projection = true},
                                  true},
                      // Inner width 16 ≠ 32 channels through 1×1 convolutions.
                      SpatialCase{"spatial_conv",
                                  2,
                                  8,
                                  {.depth = 1, .num_groups = 8, .context_dim = 24, .use_linear_projection = false},
                                  true},
                      SpatialCase{"spatial_depth0",
                                  4,
                                  8,
                                  {.depth = 0, .num_groups = 8, .context_dim = 24, .use_linear_projection = true},
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnetSpatialTransformerTest, WrongProjectionKindFailsNamingTheTensor) {
  // The linear-projection file read as convolution projections.
  auto layer = SpatialTransformer::load(case_weights("spatial_linear"), 32, 4, 8, false,
                                        {.depth = 2, .num_groups = 8, .context_dim = 24});
  ASSERT_FALSE(layer.ok());
  EXPECT_NE(layer.error().find("spatial_linear.w.proj_in.weight"), std::string::npos) << layer.error();
}

TEST(UnetSpatialTransformerTest, Float16StoredWeightsRunInBfloat16AndFloat32) {
  // The same weights stored as float16, computed in float32 and in bfloat16.
  std::map<std::string, Tensor> half;
  for (auto& [name, tensor] : case_tensors("spatial_linear")) half.emplace(name, tensor.to(at::kHalf));
  const auto source = WeightSource::from_tensors(half);
  const SpatialTransformerConfig config{.depth = 2, .num_groups = 8, .context_dim = 24, .use_linear_projection = true};
  const Tensor x = input("spatial_linear.x"), ctx = input("spatial_linear.ctx");
  const Tensor expected = input("spatial_linear.out");

  auto f32 = SpatialTransformer::load(VarBuilder(source, DType::F32), 32, 4, 8, false, config);
  ASSERT_TRUE(f32.ok()) << f32.error();
  EXPECT_CLOSE(f32->forward(x, ctx), expected, 2e-3);  // float16 rounding of the weights only

  auto bf16 = SpatialTransformer::load(VarBuilder(source, DType::BF16), 32, 4, 8, false, config);
  ASSERT_TRUE(bf16.ok()) << bf16.error();
  const Tensor out = bf16->forward(x.to(at::kBFloat16), ctx.to(at::kBFloat16));
  EXPECT_EQ(out.scalar_type(), at::kBFloat16);
  EXPECT_CLOSE(out.to(at::kFloat), expected, kBf16Tolerance);
}

// --- the autoencoder's attention block ---------------------------------------------------------------------

TEST(UnetAttentionBlockTest, CurrentNamesMatchReference) {
  auto block = AttentionBlock::load(case_weights("attn_block_current"), 32, {.num_groups = 8});
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->num_heads, 1);
  EXPECT_CLOSE(block->forward(input("attn_block_current.x")), input("attn_block_current.out"), kF32Tolerance);
}

TEST(UnetAttentionBlockTest, LegacyNamesStoredAsConvolutionsMatchReference) {
  const AttentionBlockConfig config{.head_channels = 8, .num_groups = 8, .rescale_output_factor = 2.0};
  auto block = AttentionBlock::load(case_weights("attn_block_legacy"), 32, config);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->num_heads, 4);
  EXPECT_CLOSE(block->forward(input("attn_block_legacy.x")), input("attn_block_legacy.out"), kF32Tolerance);

  // The same values stored as [C, C] give the same output.
  auto tensors = case_tensors("attn_block_legacy");
  for (const char* name : {"query.weight", "key.weight", "value.weight", "proj_attn.weight"}) {
    tensors[name] = tensors[name].reshape({32, 32});
  }
  auto flat = AttentionBlock::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 32, config);
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_TRUE(
      at::allclose(flat->forward(input("attn_block_legacy.x")), block->forward(input("attn_block_legacy.x")), 0, 0));
}

TEST(UnetAttentionBlockTest, CurrentNamesWinOverLegacyOnes) {
  // A file holding both schemes: the legacy tensors are garbage and must be ignored.
  auto tensors = case_tensors("attn_block_current");
  for (const char* name : {"query", "key", "value", "proj_attn"}) {
    tensors[std::string(name) + ".weight"] = at::full({32, 32}, 1e3);
    tensors[std::string(name) + ".bias"] = at::full({32}, 1e3);
  }
  auto block = AttentionBlock::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 32, {.num_groups = 8});
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_CLOSE(block->forward(input("attn_block_current.x")), input("attn_block_current.out"), kF32Tolerance);
}

TEST(UnetAttentionBlockTest, ZeroProjectionsGiveTheRescaledInput) {
  std::map<std::string, Tensor> tensors{{"group_norm.weight", at::ones({16})}, {"group_norm.bias", at::zeros({16})}};
  for (const char* name : {"to_q", "to_k", "to_v", "to_out.0"}) {
    tensors[std::string(name) + ".weight"] = at::zeros({16, 16});
    tensors[std::string(name) + ".bias"] = at::zeros({16});
  }
  auto block = AttentionBlock::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 16,
                                    {.num_groups = 4, .rescale_output_factor = 4.0});
  ASSERT_TRUE(block.ok()) << block.error();
  auto generator = kivo::tensor::make_generator(5);
  const Tensor x = kivo::tensor::randn({1, 16, 9, 7}, DType::F32, generator);
  EXPECT_TRUE(at::allclose(block->forward(x), x / 4.0, 0, 0));
}

TEST(UnetAttentionBlockTest, MissingProjectionReportsTheConvolutionShapedLookup) {
  auto tensors = case_tensors("attn_block_current");
  tensors.erase("to_v.weight");
  auto block = AttentionBlock::load(VarBuilder(WeightSource::from_tensors(tensors), DType::F32), 32, {.num_groups = 8});
  ASSERT_FALSE(block.ok());
  EXPECT_NE(block.error().find("to_v.weight"), std::string::npos) << block.error();
}

TEST(UnetAttentionBlockTest, HeadChannelsOutsideTheChannelsAreRefused) {
  for (const int64_t head_channels : {0, 33}) {
    EXPECT_FALSE(
        AttentionBlock::load(case_weights("attn_block_current"), 32, {.head_channels = head_channels, .num_groups = 8})
            .ok());
  }
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion::testing
