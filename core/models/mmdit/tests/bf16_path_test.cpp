// The MMDiT's bfloat16 path: its row passes against float32 arithmetic on
// the same (bfloat16-rounded) operands at awkward sizes (its fused products:
// platform/tensor/tests/stored_linear_test.cpp), and each joint block kind on that path against the same block on
// the float32 path with the weights of tools/sd3/mmdit_fixture.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/models/mmdit/blocks.h"
#include "core/models/mmdit/row_kernels.h"
#include "platform/tensor/attention.h"
#include "platform/tensor/testing/bfloat16_checks.h"
#include "platform/tensor/testing/reference_fixture.h"
#include "platform/tensor/weight_source.h"

namespace kivo_core::models::mmdit {
namespace {

using kivo::tensor::DType;
using kivo::tensor::WeightSource;

Tensor bf16(const Tensor& t) { return t.to(at::kBFloat16); }
Tensor f32(const Tensor& t) { return t.to(at::kFloat); }

using kivo::fixtures::kOneRounding;
using kivo::fixtures::relative_error;

TEST(MMDiTRowKernels, LayerNormModulateMatchesFloat32) {
  at::manual_seed(12);
  // Widths below, at and beyond the 16-value lanes, with an odd tail; an
  // offset mean and a large spread, which a one-pass variance would lose.
  for (const int64_t width : {5, 16, 53}) {
    SCOPED_TRACE(width);
    const Tensor x = bf16(at::randn({2, 3, width}) * 30 + 200);
    const Tensor shift = at::randn({2, width}), scale = at::randn({2, width});
    const Tensor out = layer_norm_modulate(x, shift, scale + 1, 1e-6);
    EXPECT_EQ(out.scalar_type(), at::kBFloat16);
    const Tensor expected =
        at::layer_norm(f32(x), {width}, {}, {}, 1e-6) * (scale + 1).unsqueeze(1) + shift.unsqueeze(1);
    EXPECT_LT(relative_error(out, expected), kOneRounding);
  }
  // A constant row normalises to zeros, leaving the shift.
  const Tensor shift = at::randn({1, 20});
  const Tensor flat = layer_norm_modulate(bf16(at::full({1, 4, 20}, 3.0)), shift, at::ones({1, 20}), 1e-6);
  EXPECT_LT(relative_error(flat, shift.unsqueeze(1).expand({1, 4, 20})), kOneRounding);
  EXPECT_THROW(layer_norm_modulate(bf16(at::zeros({2, 3, 4})), at::zeros({2, 5}), at::zeros({2, 5}), 1e-6),
               c10::Error);
}

TEST(MMDiTRowKernels, RmsNormOfHeadsInPlaceOnStridedRows) {
  at::manual_seed(13);
  // 3 heads of 24 values inside rows of 100: only those 72 columns change.
  const int64_t d = 24, heads = 3;
  const Tensor whole = bf16(at::randn({2, 5, 100}) * 3);
  const Tensor before = whole.clone();
  const Tensor weight = at::randn({d});
  const Tensor rows = whole.narrow(2, 10, heads * d);
  const Tensor x = f32(rows).view({2, 5, heads, d});
  const Tensor expected = (x * at::rsqrt(x.square().mean(-1, true) + 1e-6) * weight).view({2, 5, heads * d});
  rms_norm_heads_(rows, weight, 1e-6);
  EXPECT_LT(relative_error(rows, expected), kOneRounding);
  EXPECT_TRUE(at::equal(whole.narrow(2, 0, 10), before.narrow(2, 0, 10)));
  EXPECT_TRUE(at::equal(whole.narrow(2, 10 + heads * d, 100 - 10 - heads * d),
                        before.narrow(2, 10 + heads * d, 100 - 10 - heads * d)));
  EXPECT_THROW(rms_norm_heads_(bf16(at::zeros({1, 2, 30})), weight, 1e-6), c10::Error);
}

std::shared_ptr<const WeightSource> fixture() {
  static std::shared_ptr<const WeightSource> source = [] {
    auto path = kivo::fixtures::reference_file("tools/sd3/mmdit_fixture.py");
    if (!path) {
      ADD_FAILURE() << path.error();
      return std::shared_ptr<const WeightSource>();
    }
    auto opened = WeightSource::open(*path);
    if (!opened) ADD_FAILURE() << opened.error();
    return opened ? *opened : std::shared_ptr<const WeightSource>();
  }();
  return source;
}

// Each block kind of the fixture (width 24, 3 heads): the bfloat16 path
// against the float32 path on bfloat16 weights and inputs, with 5 context
// and 7 image tokens, batch 2.
TEST(MMDiTBlocks, Bfloat16PathStaysWithinRoundingOfTheFloat32Path) {
  ASSERT_TRUE(fixture());
  kivo::tensor::InferenceGuard guard;
  const VarBuilder blocks = VarBuilder(fixture(), DType::BF16).pp("w").pp("joint_blocks");
  const int64_t width = 24, heads = 3;
  at::manual_seed(14);
  const Tensor context = bf16(at::randn({2, 5, width})), x = bf16(at::randn({2, 7, width}));
  const Tensor c = bf16(at::randn({2, width}));
  // Each stream goes through a handful of roundings (inputs to both
  // products, attention probabilities, the block's outputs); the float32
  // path rounds nothing.
  constexpr double kTolerance = 2 * kOneRounding;

  auto mmditx = MMDiTXJointBlock::load(blocks.pp(0), width, heads);
  ASSERT_TRUE(mmditx.ok()) << mmditx.error();
  auto plain = MMDiTJointBlock::load(blocks.pp(1), width, heads);
  ASSERT_TRUE(plain.ok()) << plain.error();
  const std::vector<const JointBlock*> kinds = {mmditx->get(), plain->get()};
  for (const JointBlock* block : kinds) {
    const auto [context_fast, x_fast] = block->forward(context, x, c);
    const auto [context_ref, x_ref] = block->forward(f32(context), f32(x), f32(c));
    EXPECT_EQ(context_fast.scalar_type(), at::kBFloat16);
    EXPECT_EQ(x_fast.sizes(), x.sizes());
    EXPECT_LT(relative_error(context_fast, context_ref), kTolerance);
    EXPECT_LT(relative_error(x_fast, x_ref), kTolerance);
  }
  auto last = ContextQkvOnlyJointBlock::load(blocks.pp(2), width, heads);
  ASSERT_TRUE(last.ok()) << last.error();
  const Tensor x_fast = last->forward(context, x, c);
  EXPECT_EQ(x_fast.sizes(), x.sizes());
  EXPECT_LT(relative_error(x_fast, last->forward(f32(context), f32(x), f32(c))), kTolerance);
}

}  // namespace
}  // namespace kivo_core::models::mmdit
