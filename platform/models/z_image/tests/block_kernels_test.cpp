// The fused block kernels against the same steps written as libtorch
// operations in float64, at widths off the vector lanes, in float32 and
// bfloat16 (where the only difference allowed is the final rounding).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/models/z_image/block_kernels.h"

namespace kivo::models::z_image {
namespace {

double max_difference(const Tensor& a, const Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

// Tolerance of a result of magnitude up to `scale` in `type`: float32 math
// against float64, or one bfloat16 rounding (2^-8 relative) on top.
double tolerance(at::ScalarType type, double scale) { return (type == at::kBFloat16 ? 8e-3 : 2e-5) * scale; }

Tensor reference_rms(const Tensor& x, const Tensor& weight, double eps) {
  const Tensor x64 = x.to(at::kDouble);
  return x64 * at::rsqrt(x64.square().mean(-1, true) + eps) * weight.to(at::kDouble);
}

struct Case {
  int64_t batch, tokens, width;
};
const std::vector<Case> kRowCases = {{1, 1, 1}, {2, 3, 17}, {1, 5, 40}, {2, 7, 257}, {1, 33, 3840}};

TEST(ZImageBlockKernels, RmsNormWithAndWithoutScale) {
  at::manual_seed(1);
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    for (const Case& c : kRowCases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.batch << "×" << c.tokens << "×" << c.width);
      const Tensor x = (at::randn({c.batch, c.tokens, c.width}) * 3).to(type);
      const Tensor weight = at::randn({c.width}).to(type);
      const Tensor scale = at::randn({c.batch, c.width}) + 1;
      const Tensor plain = rms_norm_scaled(x, weight, 1e-5, Tensor());
      const Tensor expected_plain = reference_rms(x, weight, 1e-5);
      EXPECT_EQ(plain.scalar_type(), type);
      EXPECT_LT(max_difference(plain, expected_plain), tolerance(type, expected_plain.abs().max().item<double>()));
      const Tensor scaled = rms_norm_scaled(x, weight, 1e-5, scale);
      const Tensor expected_scaled = expected_plain * scale.to(at::kDouble).unsqueeze(1);
      EXPECT_LT(max_difference(scaled, expected_scaled), tolerance(type, expected_scaled.abs().max().item<double>()));
    }
  }
  // A strided view (every other row) reads the rows where they lie.
  const Tensor wide = at::randn({1, 10, 24});
  const Tensor view = wide.slice(1, 0, 10, 2);
  const Tensor weight = at::ones({24});
  EXPECT_LT(max_difference(rms_norm_scaled(view, weight, 1e-6, Tensor()), reference_rms(view, weight, 1e-6)), 1e-5);
}

TEST(ZImageBlockKernels, GatedResidualAddOfANorm) {
  at::manual_seed(2);
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    for (const Case& c : kRowCases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.batch << "×" << c.tokens << "×" << c.width);
      const Tensor start = at::randn({c.batch, c.tokens, c.width}).to(type);
      const Tensor y = (at::randn({c.batch, c.tokens, c.width}) * 5).to(type);
      const Tensor weight = at::randn({c.width});
      const Tensor gate = at::randn({c.batch, c.width}).tanh();
      Tensor gated = start.clone();
      add_gated_rms_norm_(gated, y, weight, 1e-5, gate);
      const Tensor expected_gated =
          start.to(at::kDouble) + gate.to(at::kDouble).unsqueeze(1) * reference_rms(y, weight, 1e-5);
      EXPECT_LT(max_difference(gated, expected_gated), tolerance(type, expected_gated.abs().max().item<double>()));
      Tensor ungated = start.clone();
      add_gated_rms_norm_(ungated, y, weight, 1e-5, Tensor());
      const Tensor expected_ungated = start.to(at::kDouble) + reference_rms(y, weight, 1e-5);
      EXPECT_LT(max_difference(ungated, expected_ungated),
                tolerance(type, expected_ungated.abs().max().item<double>()));
    }
  }
  Tensor x = at::zeros({1, 2, 8});
  EXPECT_THROW(add_gated_rms_norm_(x, at::zeros({1, 2, 9}), at::ones({8}), 1e-5, Tensor()), c10::Error);
  EXPECT_THROW(add_gated_rms_norm_(x, at::zeros({1, 2, 8}), at::ones({8}), 1e-5, at::ones({2, 8})), c10::Error);
}

TEST(ZImageBlockKernels, HeadNormAndRotaryTurn) {
  at::manual_seed(3);
  struct HeadCase {
    int64_t batch, tokens, heads, dim;
  };
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    for (const HeadCase& c : {HeadCase{1, 1, 1, 2}, HeadCase{2, 5, 3, 18}, HeadCase{1, 9, 2, 40},
                              HeadCase{1, 4, 30, 128}}) {
      for (const bool with_norm : {true, false}) {
        SCOPED_TRACE(testing::Message() << type << " " << c.batch << "×" << c.tokens << "×" << c.heads << "×"
                                        << c.dim << (with_norm ? " normed" : " rotated only"));
        const Tensor t = (at::randn({c.batch, c.tokens, c.heads * c.dim}) * 2).to(type);
        const Tensor weight = with_norm ? at::randn({c.dim}) : Tensor();
        const Tensor angles = at::rand({c.tokens, c.dim / 2}) * 50;
        Tensor turned = t.clone();
        norm_rotate_heads_(turned, c.heads, weight, 1e-5, angles.cos(), angles.sin());

        Tensor heads = t.to(at::kDouble).view({c.batch, c.tokens, c.heads, c.dim});
        if (with_norm) heads = reference_rms(heads, weight, 1e-5);
        const Tensor pairs = heads.view({c.batch, c.tokens, c.heads, c.dim / 2, 2});
        const Tensor x0 = pairs.select(-1, 0), x1 = pairs.select(-1, 1);
        const Tensor cos = angles.to(at::kDouble).cos().unsqueeze(1), sin = angles.to(at::kDouble).sin().unsqueeze(1);
        const Tensor expected =
            at::stack({x0 * cos - x1 * sin, x0 * sin + x1 * cos}, -1).view({c.batch, c.tokens, c.heads * c.dim});
        EXPECT_LT(max_difference(turned, expected), tolerance(type, expected.abs().max().item<double>()));
      }
    }
  }
  Tensor odd = at::zeros({1, 2, 6});
  EXPECT_THROW(norm_rotate_heads_(odd, 2, Tensor(), 1e-5, at::ones({2, 1}), at::zeros({2, 1})), c10::Error);
  Tensor short_table = at::zeros({1, 3, 8});
  EXPECT_THROW(norm_rotate_heads_(short_table, 2, Tensor(), 1e-5, at::ones({2, 2}), at::zeros({2, 2})), c10::Error);
}

TEST(ZImageBlockKernels, SwigluOverTheWholeRange) {
  at::manual_seed(4);
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    for (const Case& c : kRowCases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.batch << "×" << c.tokens << "×" << c.width);
      // Gate values far out on both sides: e^x must neither overflow nor NaN.
      const Tensor a = (at::randn({c.batch, c.tokens, c.width}) * 40).to(type);
      const Tensor b = at::randn({c.batch, c.tokens, c.width}).to(type);
      const Tensor out = swiglu(a, b);
      const Tensor a64 = a.to(at::kDouble);
      const Tensor expected = a64 * at::sigmoid(a64) * b.to(at::kDouble);
      EXPECT_EQ(out.scalar_type(), type);
      EXPECT_FALSE(out.isnan().any().item<bool>());
      EXPECT_LT(max_difference(out, expected), tolerance(type, expected.abs().max().item<double>()));
    }
  }
  // Columns of a wider tensor (a narrowed projection) are read in place.
  const Tensor both = at::randn({3, 2 * 11});
  const Tensor a = both.narrow(1, 0, 11), b = both.narrow(1, 11, 11);
  EXPECT_LT(max_difference(swiglu(a, b), at::silu(a.to(at::kDouble)) * b.to(at::kDouble)), 1e-5);
}

TEST(ZImageBlockKernels, OtherFloatTypesGoThroughFloat32) {
  at::manual_seed(5);
  const Tensor x = at::randn({1, 3, 20}).to(at::kHalf);
  const Tensor weight = at::ones({20});
  const Tensor normed = rms_norm_scaled(x, weight, 1e-5, Tensor());
  EXPECT_EQ(normed.scalar_type(), at::kHalf);
  EXPECT_LT(max_difference(normed, reference_rms(x, weight, 1e-5)), 5e-3 * 4);
  EXPECT_THROW(rms_norm_scaled(at::zeros({2, 4}, at::kInt), weight, 1e-5, Tensor()), c10::Error);
}

}  // namespace
}  // namespace kivo::models::z_image
