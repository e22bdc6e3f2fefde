// The MMDiT's bfloat16 path: its fused products and row passes against
// float32 arithmetic on the same (bfloat16-rounded) operands at awkward
// sizes, and each joint block kind on that path against the same block on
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
#include "platform/tensor/stored_linear.h"
#include "platform/tensor/testing/reference_fixture.h"
#include "platform/tensor/weight_source.h"

namespace kivo_core::models::mmdit {
namespace {

using kivo::tensor::DType;
using kivo::tensor::FusedLinear;
using kivo::tensor::WeightSource;

Tensor bf16(const Tensor& t) { return t.to(at::kBFloat16); }
Tensor f32(const Tensor& t) { return t.to(at::kFloat); }

// Largest difference relative to the expected values' largest magnitude.
double relative_error(const Tensor& actual, const Tensor& expected) {
  const double scale = std::max(expected.abs().max().item<double>(), 1e-30);
  return (f32(actual) - expected).abs().max().item<double>() / scale;
}

// bfloat16 keeps 8 significant bits: one rounding is within 2⁻⁹ of the
// value; a result rounded once lies within a couple of ulps of the scale.
constexpr double kOneRounding = 1.0 / 128;

TEST(MMDiTFusedLinear, ProductsAndTheirFinishesMatchFloat32) {
  at::manual_seed(11);
  // Odd sizes, strided input and output rows, weights stored in each type.
  const int64_t rows = 7, in = 37, out = 29;
  const Tensor wide_in = bf16(at::randn({rows, in + 5}));
  const Tensor x = wide_in.narrow(1, 3, in);
  const Tensor gate = at::randn({out});
  const Tensor residual = bf16(at::randn({rows, out}) * 4);
  for (const auto stored : {at::kFloat, at::kHalf, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(stored));
    const Tensor weight = (at::randn({out, in}) / 6).to(stored);
    const Tensor bias = at::randn({out}).to(stored);
    const FusedLinear layer = FusedLinear::prepare(weight, bias);
    EXPECT_EQ(layer.in_features(), in);
    EXPECT_EQ(layer.out_features(), out);
    const Tensor plain = at::linear(f32(x), f32(bf16(weight)), f32(bf16(bias)));

    Tensor wide_out = bf16(at::full({rows, out + 3}, 7.0));
    layer.forward_into(x, wide_out.narrow(1, 1, out));
    EXPECT_LT(relative_error(wide_out.narrow(1, 1, out), plain), kOneRounding);
    // Columns beside the output are left alone.
    EXPECT_TRUE(at::equal(f32(wide_out.narrow(1, 0, 1)), at::full({rows, 1}, 7.0)));
    EXPECT_TRUE(at::equal(f32(wide_out.narrow(1, out + 1, 2)), at::full({rows, 2}, 7.0)));

    Tensor activated = bf16(at::zeros({rows, out}));
    layer.gelu_into(x, activated);
    EXPECT_LT(relative_error(activated, at::gelu(plain, "tanh")), kOneRounding);

    const Tensor expected = f32(residual) + gate * plain;
    Tensor gated = bf16(at::zeros({rows, out}));
    layer.gated_residual_into(x, gate, residual, gated);
    EXPECT_LT(relative_error(gated, expected), kOneRounding);
    // In place over the residual, as a second gated layer adds onto the first.
    Tensor in_place = residual.clone();
    layer.gated_residual_into(x, gate, in_place, in_place);
    EXPECT_TRUE(at::equal(in_place, gated));
  }
  // A single row, and a shape mismatch thrown like any libtorch error.
  const Tensor weight = at::randn({out, in}), bias = at::randn({out});
  const FusedLinear layer = FusedLinear::prepare(weight, bias);
  Tensor one = bf16(at::zeros({1, out}));
  layer.forward_into(x.narrow(0, 2, 1), one);
  EXPECT_LT(relative_error(one, at::linear(f32(x.narrow(0, 2, 1)), f32(bf16(weight)), f32(bf16(bias)))),
            kOneRounding);
  EXPECT_THROW(layer.forward_into(bf16(at::zeros({2, in + 1})), bf16(at::zeros({2, out}))), c10::Error);
  EXPECT_THROW(layer.forward_into(x, at::zeros({rows, out})), c10::Error);
}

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
