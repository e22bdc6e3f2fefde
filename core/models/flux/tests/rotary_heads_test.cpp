// The fused head split, q/k norm and rotation against the same steps done
// one at a time with libtorch operations (rms_norm, apply_rope).
#include <gtest/gtest.h>

#include "core/models/flux/model.h"
#include "core/models/flux/rotary_heads.h"

namespace kivo_core::models::flux {
namespace {

struct Case {
  const char* name;
  at::ScalarType type;
  int64_t batch, pe_batch, tokens, offset, extra_columns;
  double tolerance;  // on values of size about 1
};

// The unfused steps: q, k, v (B, H, N, D) for the tokens of qkv, rotated by
// pe's rows [offset, offset + N).
std::tuple<Tensor, Tensor, Tensor> unfused(const Tensor& qkv, const Tensor& qs, const Tensor& ks, const Tensor& pe,
                                           int64_t offset, int64_t heads) {
  const int64_t b = qkv.size(0), n = qkv.size(1);
  const Tensor h = qkv.reshape({b, n, 3, heads, -1});
  const Tensor rows = pe.narrow(2, offset, n);
  const Tensor q = apply_rope(rms_norm(h.select(2, 0).transpose(1, 2), qs), rows);
  const Tensor k = apply_rope(rms_norm(h.select(2, 1).transpose(1, 2), ks), rows);
  return {q, k, h.select(2, 2).transpose(1, 2).to(at::kFloat)};
}

TEST(FluxRotaryHeads, MatchesTheSeparateSteps) {
  const int64_t heads = 3, dim = 16, total = 11;
  for (const Case& c : {Case{"float32", at::kFloat, 1, 1, 11, 0, 0, 1e-5},
                        Case{"float32 at an offset, strided rows, per-batch table", at::kFloat, 2, 2, 4, 7, 5, 1e-5},
                        Case{"bfloat16 shared table", at::kBFloat16, 2, 1, 6, 3, 0, 2e-2},
                        Case{"bfloat16 strided rows", at::kBFloat16, 1, 1, 5, 6, 9, 2e-2}}) {
    SCOPED_TRACE(c.name);
    at::manual_seed(7);
    const Tensor wide = at::randn({c.batch, c.tokens, 3 * heads * dim + c.extra_columns}).to(c.type);
    const Tensor qkv = wide.narrow(-1, 0, 3 * heads * dim);
    const Tensor qs = at::rand({dim}) + 0.5, ks = at::rand({dim}) + 0.5;
    Tensor ids = at::randint(0, 64, {c.pe_batch, total, 3}).to(at::kFloat);
    const Tensor pe = *EmbedNd({4, 6, 6}, 10000).forward(ids);

    const auto options = at::TensorOptions().dtype(c.type);
    Tensor q = at::full({c.batch, heads, total, dim}, 99.0, options), k = at::full_like(q, 99.0),
           v = at::full_like(q, 99.0);
    split_heads_rope_into(qkv, qs, ks, pe, c.offset, q, k, v);
    auto [wq, wk, wv] = unfused(qkv.to(at::kFloat), qs, ks, pe.expand({c.batch, -1, -1, -1, -1, -1}), c.offset, heads);
    const auto written = [&](const Tensor& t) { return t.narrow(2, c.offset, c.tokens).to(at::kFloat); };
    EXPECT_LT((written(q) - wq).abs().max().item<double>(), c.tolerance);
    EXPECT_LT((written(k) - wk).abs().max().item<double>(), c.tolerance);
    EXPECT_TRUE(at::equal(written(v), wv));
    // Tokens outside [offset, offset + N) stay untouched.
    const int64_t after = total - c.offset - c.tokens;
    for (const Tensor& t : {q, k, v}) {
      if (c.offset > 0) {
        EXPECT_TRUE((t.narrow(2, 0, c.offset).to(at::kFloat) == 99.0).all().item<bool>());
      }
      if (after > 0) {
        EXPECT_TRUE((t.narrow(2, c.offset + c.tokens, after).to(at::kFloat) == 99.0).all().item<bool>());
      }
    }
  }
}

TEST(FluxRotaryHeads, ShapeErrorsThrow) {
  const Tensor pe = *EmbedNd({4, 6, 6}, 10000).forward(at::zeros({1, 8, 3}));
  const Tensor s = at::ones({16});
  Tensor q = at::empty({1, 3, 8, 16}), k = at::empty_like(q), v = at::empty_like(q);
  // Tokens past the buffers' end, a width that is not 3 × H × D, a mixed
  // element type and a table of another length.
  EXPECT_THROW(split_heads_rope_into(at::zeros({1, 4, 144}), s, s, pe, 5, q, k, v), c10::Error);
  EXPECT_THROW(split_heads_rope_into(at::zeros({1, 4, 140}), s, s, pe, 0, q, k, v), c10::Error);
  EXPECT_THROW(split_heads_rope_into(at::zeros({1, 4, 144}, at::kBFloat16), s, s, pe, 0, q, k, v), c10::Error);
  EXPECT_THROW(split_heads_rope_into(at::zeros({1, 4, 144}), s, s, pe.narrow(2, 0, 7), 0, q, k, v), c10::Error);
}

}  // namespace
}  // namespace kivo_core::models::flux
