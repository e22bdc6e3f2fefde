// The per-head attention against the whole-matrix float32 attention on the
// same bfloat16 inputs: query counts that leave a short last block, key
// counts other than the query count, head widths off the vector lanes, and
// projections read as slices of one wider tensor.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/models/z_image/head_attention.h"
#include "platform/tensor/attention.h"

namespace kivo::models::z_image {
namespace {

// [B, N, H·d] → [B, H, N, d] in float32.
Tensor head_major(const Tensor& t, int64_t heads) {
  return t.to(at::kFloat).reshape({t.size(0), t.size(1), heads, -1}).transpose(1, 2);
}

TEST(ZImageHeadAttention, MatchesTheWholeMatrixInFloat32) {
  struct Case {
    int64_t batch, queries, keys, heads, width;
  };
  at::manual_seed(7);
  for (const Case& c : {Case{1, 1, 1, 1, 2}, Case{2, 257, 45, 3, 40}, Case{1, 130, 300, 2, 18},
                        Case{1, 600, 600, 4, 128}}) {
    SCOPED_TRACE(testing::Message() << c.batch << " × " << c.queries << " queries × " << c.keys << " keys × "
                                    << c.heads << " heads of " << c.width);
    const int64_t w = c.heads * c.width;
    // q from its own tensor; k and v slices of one fused projection.
    const Tensor q = (at::randn({c.batch, c.queries, w}) * 2).to(at::kBFloat16);
    const Tensor kv = (at::randn({c.batch, c.keys, 2 * w}) * 2).to(at::kBFloat16);
    const Tensor k = kv.narrow(2, 0, w), v = kv.narrow(2, w, w);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.width));
    const Tensor out = head_attention(q, k, v, c.heads, scale);
    ASSERT_EQ(out.sizes(), q.sizes());
    EXPECT_EQ(out.scalar_type(), at::kBFloat16);
    const Tensor expected =
        kivo::tensor::attention_whole(head_major(q, c.heads), head_major(k, c.heads), head_major(v, c.heads), scale)
            .transpose(1, 2)
            .reshape({c.batch, c.queries, w});
    const Tensor error = (out.to(at::kFloat) - expected).abs();
    // bfloat16 scores and probabilities cost a few bfloat16 steps of the
    // values; the generic token-major path rounds the same way and is the
    // yardstick of the mean error.
    const Tensor generic_error =
        (kivo::tensor::attention_tokens(q, k, v, c.heads, scale).to(at::kFloat) - expected).abs();
    EXPECT_LT(error.max().item<double>(), 0.03 * expected.abs().max().item<double>());
    EXPECT_LT(error.mean().item<double>(), 1.25 * generic_error.mean().item<double>() + 1e-4);
  }
}

TEST(ZImageHeadAttention, RefusesOtherTypesAndShapes) {
  const Tensor x = at::zeros({1, 4, 8}, at::kBFloat16);
  EXPECT_THROW(head_attention(x.to(at::kFloat), x, x, 2, 1.0), c10::Error);
  EXPECT_THROW(head_attention(x, x, x, 3, 1.0), c10::Error);
  EXPECT_THROW(head_attention(x, x, at::zeros({1, 5, 8}, at::kBFloat16), 2, 1.0), c10::Error);
  const Tensor none = head_attention(at::zeros({1, 0, 8}, at::kBFloat16), x, x, 2, 1.0);
  EXPECT_EQ(none.sizes(), (at::IntArrayRef{1, 0, 8}));
}

}  // namespace
}  // namespace kivo::models::z_image
