// The UNet's down, up and middle blocks against the python3-torch reference,
// with their skip tensors.
#include <gtest/gtest.h>

#include "core/models/stable_diffusion/tests/unet_test_support.h"
#include "core/models/stable_diffusion/unet_2d_blocks.h"

namespace kivo_core::models::stable_diffusion::testing {
namespace {

VarBuilder case_weights(const std::string& name) { return VarBuilder(blocks_fixture(), DType::F32).pp(name).pp("w"); }

Tensor input(const std::string& name) { return fixture_tensor(blocks_fixture(), name); }

std::vector<Tensor> skips(const std::string& name, int count) {
  std::vector<Tensor> result;
  for (int i = 0; i < count; ++i) result.push_back(input(name + ".skip." + std::to_string(i)));
  return result;
}

void expect_down_output(const DownBlockOutput& out, const std::string& name, int skip_count) {
  EXPECT_CLOSE(out.output, input(name + ".out"), kF32Tolerance);
  ASSERT_EQ(out.skips.size(), static_cast<size_t>(skip_count));
  const auto expected = skips(name, skip_count);
  for (int i = 0; i < skip_count; ++i) {
    SCOPED_TRACE("skip " + std::to_string(i));
    EXPECT_CLOSE(out.skips[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], kF32Tolerance);
  }
}

TEST(UnetDownBlockTest, RecordsOneSkipPerResnetThenTheDownsampledTensor) {
  const DownBlock2DConfig config{
      .num_layers = 2, .resnet_eps = 1e-5, .resnet_groups = 8, .add_downsample = true, .downsample_padding = 1};
  auto block = DownBlock2D::load(case_weights("down_block"), 16, 32, 24, config);
  ASSERT_TRUE(block.ok()) << block.error();
  const auto out = block->forward(input("down_block.x"), input("down_block.temb"));
  expect_down_output(out, "down_block", 3);
  // 9×7 halves to 5×4 with padding 1.
  EXPECT_EQ(out.output.sizes(), (at::IntArrayRef{2, 32, 5, 4}));
}

TEST(UnetDownBlockTest, CrossAttentionBlockMatchesReference) {
  const CrossAttnDownBlock2DConfig config{
      .downblock = {.num_layers = 2, .resnet_eps = 1e-5, .resnet_groups = 8, .add_downsample = false},
      .num_heads = 4,
      .cross_attention_dim = 24,
      .use_linear_projection = true,
      .transformer_layers_per_block = 1};
  auto block = CrossAttnDownBlock2D::load(case_weights("xattn_down_block"), 32, 64, 24, false, config);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_FALSE(block->downblock.downsampler.has_value());
  const auto out =
      block->forward(input("xattn_down_block.x"), input("xattn_down_block.temb"), input("xattn_down_block.ctx"));
  expect_down_output(out, "xattn_down_block", 2);
}

TEST(UnetUpBlockTest, UsesSkipsLastFirstAndMeetsTheUpsampleSize) {
  const UpBlock2DConfig config{.num_layers = 3, .resnet_eps = 1e-5, .resnet_groups = 8, .add_upsample = true};
  auto block = UpBlock2D::load(case_weights("up_block"), 16, 32, 32, 24, config);
  ASSERT_TRUE(block.ok()) << block.error();
  // The last residual block takes the 16-channel skip recorded first.
  EXPECT_EQ(block->resnets[0].conv1.weight.size(1), 64);
  EXPECT_EQ(block->resnets[2].conv1.weight.size(1), 48);
  const Tensor out = block->forward(input("up_block.x"), skips("up_block", 3), input("up_block.temb"),
                                    UpsampleSize{.height = 9, .width = 7});
  EXPECT_CLOSE(out, input("up_block.out"), kF32Tolerance);
}

TEST(UnetUpBlockTest, CrossAttentionBlockWithConvolutionProjectionsMatchesReference) {
  const CrossAttnUpBlock2DConfig config{
      .upblock = {.num_layers = 3, .resnet_eps = 1e-5, .resnet_groups = 8, .add_upsample = true},
      .num_heads = 4,
      .cross_attention_dim = 24,
      .use_linear_projection = false,
      .transformer_layers_per_block = 2};
  auto block = CrossAttnUpBlock2D::load(case_weights("xattn_up_block"), 32, 64, 64, 24, false, config);
  ASSERT_TRUE(block.ok()) << block.error();
  const Tensor out = block->forward(input("xattn_up_block.x"), skips("xattn_up_block", 3), input("xattn_up_block.temb"),
                                    std::nullopt, input("xattn_up_block.ctx"));
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{2, 64, 6, 8}));
  EXPECT_CLOSE(out, input("xattn_up_block.out"), kF32Tolerance);
}

TEST(UnetUpBlockTest, TooFewSkipTensorsAreAnError) {
  const UpBlock2DConfig config{.num_layers = 3, .resnet_eps = 1e-5, .resnet_groups = 8, .add_upsample = true};
  auto block = UpBlock2D::load(case_weights("up_block"), 16, 32, 32, 24, config);
  ASSERT_TRUE(block.ok()) << block.error();
  auto two = skips("up_block", 2);
  EXPECT_THROW(block->forward(input("up_block.x"), two, input("up_block.temb"), std::nullopt), c10::Error);
}

TEST(UnetMidBlockTest, DefaultGroupsAndOutputScaleMatchReference) {
  const UNetMidBlock2DCrossAttnConfig config{.num_layers = 1,
                                             .resnet_eps = 1e-5,
                                             .num_heads = 4,
                                             .output_scale_factor = 1.5,
                                             .cross_attention_dim = 24,
                                             .use_linear_projection = true,
                                             .transformer_layers_per_block = 2};
  auto block = UNetMidBlock2DCrossAttn::load(case_weights("mid_block"), 64, 24, false, config);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->resnet.norm1.num_groups, 16);
  EXPECT_EQ(block->attn_resnets.at(0).first.norm.num_groups, 16);
  EXPECT_CLOSE(block->forward(input("mid_block.x"), input("mid_block.temb"), input("mid_block.ctx")),
               input("mid_block.out"), kF32Tolerance);
}

TEST(UnetMidBlockTest, DefaultGroupCount) {
  EXPECT_EQ(default_mid_block_groups(512), 32);
  EXPECT_EQ(default_mid_block_groups(64), 16);
}

TEST(UnetMidBlockTest, ZeroHeadsAreRefused) {
  UNetMidBlock2DCrossAttnConfig config{.num_layers = 1,
                                       .resnet_eps = 1e-5,
                                       .num_heads = 0,
                                       .cross_attention_dim = 24,
                                       .use_linear_projection = true,
                                       .transformer_layers_per_block = 2};
  EXPECT_FALSE(UNetMidBlock2DCrossAttn::load(case_weights("mid_block"), 64, 24, false, config).ok());
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion::testing
