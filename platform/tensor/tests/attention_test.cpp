#include "platform/tensor/attention.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/tensor/fused_attention.h"
#include "platform/tensor/tests/tensor_reference.h"

namespace kivo::tensor {
namespace {

// Block layouts that exercise each path: one block, query blocks with a
// ragged last block, one query per block, head splitting under a tiny budget.
struct Blocking {
  const char* what;
  AttentionOptions options;
};

std::vector<Blocking> blockings() {
  std::vector<Blocking> list;
  list.push_back({"default budget", {}});
  AttentionOptions ragged;
  ragged.query_block = 7;
  list.push_back({"7 queries per block", ragged});
  AttentionOptions single;
  single.query_block = 1;
  list.push_back({"1 query per block", single});
  AttentionOptions tiny;
  tiny.score_budget_bytes = 1;  // forces the smallest blocks the layout allows
  list.push_back({"tiny budget", tiny});
  AttentionOptions some_heads;
  some_heads.query_block = 32;
  some_heads.score_budget_bytes = 2 * 32 * 77 * 4;  // two heads of 32 queries over 77 keys
  list.push_back({"head groups", some_heads});
  return list;
}

double max_difference(const Tensor& a, const Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

TEST(TensorAttentionTest, BlockedEqualsWholeMatrixForEveryBlocking) {
  auto generator = make_generator(31);
  struct Shape4 {
    const char* what;
    Shape q, k, v;
  };
  const Shape4 shapes[] = {
      {"rank 4 self", {2, 3, 67, 16}, {2, 3, 67, 16}, {2, 3, 67, 16}},
      {"rank 4 cross", {1, 4, 70, 32}, {1, 4, 77, 32}, {1, 4, 77, 48}},
      {"rank 3", {6, 50, 8}, {6, 77, 8}, {6, 77, 8}},
      {"single query", {1, 2, 1, 8}, {1, 2, 9, 8}, {1, 2, 9, 8}},
  };
  for (const auto& shape : shapes) {
    const Tensor q = randn(shape.q, DType::F32, generator);
    const Tensor k = randn(shape.k, DType::F32, generator);
    const Tensor v = randn(shape.v, DType::F32, generator);
    const double scale = 1.0 / std::sqrt(static_cast<double>(shape.q.back()));
    const Tensor whole = attention_whole(q, k, v, scale);
    for (const auto& blocking : blockings()) {
      SCOPED_TRACE(std::string(shape.what) + ", " + blocking.what);
      const Tensor blocked = attention(q, k, v, scale, blocking.options);
      EXPECT_EQ(blocked.sizes(), whole.sizes());
      EXPECT_LT(max_difference(blocked, whole), 1e-5);
    }
  }
}

TEST(TensorAttentionTest, BiasIsSlicedWithItsBlock) {
  auto generator = make_generator(8);
  const Tensor q = randn({2, 3, 24, 8}, DType::F32, generator);
  const Tensor k = randn({2, 3, 24, 8}, DType::F32, generator);
  const Tensor v = randn({2, 3, 24, 8}, DType::F32, generator);
  const float lowest = std::numeric_limits<float>::lowest();
  const Tensor causal = at::full({24, 24}, lowest).triu(1);
  struct Case {
    const char* what;
    Tensor bias;
  };
  const Case cases[] = {
      {"causal [T, S]", causal},
      {"per batch [B, 1, T, S]", causal.expand({2, 1, 24, 24}).contiguous()},
      {"padding [B, 1, 1, S]", at::zeros({2, 1, 1, 24}).index_fill_(3, at::arange(18, 24), lowest)},
      {"full [B, H, T, S]", randn({2, 3, 24, 24}, DType::F32, generator)},
  };
  for (const auto& c : cases) {
    const Tensor whole = attention_whole(q, k, v, 0.3, c.bias);
    for (const auto& blocking : blockings()) {
      SCOPED_TRACE(std::string(c.what) + ", " + blocking.what);
      AttentionOptions options = blocking.options;
      options.bias = c.bias;
      const Tensor blocked = attention(q, k, v, 0.3, options);
      EXPECT_FALSE(at::isnan(blocked).any().item<bool>());
      EXPECT_LT(max_difference(blocked, whole), 1e-5);
    }
  }
  // With the causal mask the first query sees only the first key.
  AttentionOptions options;
  options.bias = causal;
  options.query_block = 3;
  const Tensor masked = attention(q, k, v, 0.3, options);
  EXPECT_TRUE(at::allclose(masked.select(2, 0), v.select(2, 0)));
}

TEST(TensorAttentionTest, EqualsPythonTorchReference) {
  auto reference = tensor_reference();
  ASSERT_TRUE(reference);
  const auto cases = reference_cases(*reference, "attention_cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const std::string prefix = "attention." + name + ".";
    const Tensor q = reference_tensor(*reference, prefix + "q");
    const Tensor k = reference_tensor(*reference, prefix + "k");
    const Tensor v = reference_tensor(*reference, prefix + "v");
    const Tensor expected = reference_tensor(*reference, prefix + "expected");
    ASSERT_TRUE(q.defined() && expected.defined());
    // Half types round the result once; the float32 path agrees to ~1e-6.
    const double tolerance = q.scalar_type() == at::kFloat ? 1e-5 : q.scalar_type() == at::kHalf ? 2e-3 : 1.6e-2;
    for (const auto& blocking : blockings()) {
      SCOPED_TRACE(name + ", " + blocking.what);
      AttentionOptions options = blocking.options;
      if (c["bias"].get<bool>()) options.bias = reference_tensor(*reference, prefix + "bias");
      const Tensor out = attention(q, k, v, c["scale"].get<double>(), options);
      EXPECT_EQ(out.scalar_type(), q.scalar_type()) << "back in the query's type";
      EXPECT_EQ(out.sizes(), expected.sizes());
      EXPECT_LE(max_difference(out, expected), tolerance);
    }
  }
}

// The bfloat16 path: products in bfloat16 (float32 accumulation), softmax in
// float32. Its distance from the float32 reference is bounded, and it is no
// further from it than the reference network's own bfloat16 computation
// (both products and the softmax in bfloat16), which is what the fast path
// replaces. Blocking does not change the result.
TEST(TensorAttentionTest, BFloat16PathIsBoundedByTheFloat32Reference) {
  auto generator = make_generator(77);
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    const char* what;
    Shape q, k, v;
    bool causal;
  };
  const Case cases[] = {
      {"self, 64 wide", {2, 4, 300, 64}, {2, 4, 300, 64}, {2, 4, 300, 64}, false},
      {"cross, 77 keys", {2, 3, 257, 64}, {2, 3, 77, 64}, {2, 3, 77, 64}, false},
      {"rank 3, one 512-wide head", {1, 200, 512}, {1, 200, 512}, {1, 200, 512}, false},
      {"causal", {2, 2, 77, 32}, {2, 2, 77, 32}, {2, 2, 77, 32}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Activations of the size the networks feed attention (projections of
    // unit-variance tokens), so scores spread over several units.
    const Tensor q = randn(c.q, DType::F32, generator).mul(0.5).to(at::kBFloat16);
    const Tensor k = randn(c.k, DType::F32, generator).mul(0.5).to(at::kBFloat16);
    const Tensor v = randn(c.v, DType::F32, generator).to(at::kBFloat16);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.q.back()));
    std::optional<Tensor> bias;
    if (c.causal) bias = at::full({c.q[2], c.k[2]}, lowest).triu(1);
    const Tensor reference = attention_whole(q.to(at::kFloat), k.to(at::kFloat), v.to(at::kFloat), scale, bias);

    // The reference network: q·kᵀ·scale, softmax and ·v, all in bfloat16.
    Tensor scores = at::matmul(q, k.transpose(-2, -1)).mul(scale);
    if (bias) scores = scores + (q.dim() == 3 ? *bias : bias->unsqueeze(0).unsqueeze(0)).to(at::kBFloat16);
    const Tensor network = at::matmul(at::softmax(scores, -1), v);

    AttentionOptions options;
    options.bias = bias;
    const Tensor fast = attention(q, k, v, scale, options);
    EXPECT_EQ(fast.scalar_type(), at::kBFloat16);
    const double fast_error = max_difference(fast, reference);
    const double network_error = max_difference(network, reference);
    EXPECT_LE(fast_error, 3e-2) << "bfloat16 products keep 8 bits: a few hundredths at unit-size outputs";
    EXPECT_LE(fast_error, 1.25 * network_error + 4e-3) << "network " << network_error;
    const double fast_mean = (fast.to(at::kDouble) - reference.to(at::kDouble)).abs().mean().item<double>();
    EXPECT_LE(fast_mean, 3e-3);

    if (!c.causal) continue;  // the blockings' many small products: one small case is enough
    for (const auto& blocking : blockings()) {
      SCOPED_TRACE(blocking.what);
      AttentionOptions blocked_options = blocking.options;
      blocked_options.bias = bias;
      EXPECT_LE(max_difference(attention(q, k, v, scale, blocked_options), fast), 3e-2);
    }
  }
}

// The fused kernel (where this CPU has it) at sizes that leave partial
// tiles everywhere: query counts around its query tasks, key counts around
// its key blocks and tiles, odd and wide head widths, value widths
// of their own, token-major slices, one and several threads. Held to the
// float32 reference like the oneDNN products, and never further from it
// than they are (plus bfloat16 noise).
TEST(TensorAttentionTest, FusedKernelIsBoundedByTheFloat32ReferenceAtAwkwardSizes) {
  if (!fused_attention_supported()) GTEST_SKIP() << "no AVX-512 BF16 on this CPU";
  auto generator = make_generator(55);
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    int64_t batch, heads, queries, keys, width, value_width;
    int bias;  // 0 none, 1 causal [T, S], 2 padding [B, 1, 1, S]
  };
  const Case cases[] = {
      {1, 1, 1, 1, 1, 1, 0},      {2, 3, 31, 97, 3, 5, 0},      {1, 2, 33, 95, 17, 64, 0},
      {2, 2, 65, 96, 64, 64, 0},  {1, 3, 97, 200, 80, 24, 1},   {2, 1, 40, 77, 128, 128, 2},
      {1, 1, 130, 300, 512, 512, 0},
  };
  const int threads = at::get_num_threads();
  for (const int used : {1, 3}) {
    at::set_num_threads(used);
    for (const auto& c : cases) {
      SCOPED_TRACE("[" + std::to_string(c.batch) + ", " + std::to_string(c.heads) + ", " + std::to_string(c.queries) +
                   ", " + std::to_string(c.keys) + ", " + std::to_string(c.width) + ", " +
                   std::to_string(c.value_width) + "] bias " + std::to_string(c.bias) + ", " + std::to_string(used) +
                   " threads");
      const Tensor q = randn({c.batch, c.heads, c.queries, c.width}, DType::F32, generator).mul(0.5);
      const Tensor k = randn({c.batch, c.heads, c.keys, c.width}, DType::F32, generator).mul(0.5);
      const Tensor v = randn({c.batch, c.heads, c.keys, c.value_width}, DType::F32, generator);
      std::optional<Tensor> bias;
      if (c.bias == 1) bias = at::full({c.queries, c.keys}, lowest).triu(1);
      if (c.bias == 2) bias = at::zeros({c.batch, 1, 1, c.keys}).index_fill_(3, at::arange(c.keys / 2, c.keys), lowest);
      const Tensor qb = q.to(at::kBFloat16), kb = k.to(at::kBFloat16), vb = v.to(at::kBFloat16);
      const double scale = 1.0 / std::sqrt(static_cast<double>(c.width));
      const Tensor reference = attention_whole(qb.to(at::kFloat), kb.to(at::kFloat), vb.to(at::kFloat), scale, bias);
      AttentionOptions options;
      options.bias = bias;
      const Tensor fused = attention(qb, kb, vb, scale, options);
      options.kernel = AttentionKernel::Products;
      const Tensor products = attention(qb, kb, vb, scale, options);
      EXPECT_EQ(fused.scalar_type(), at::kBFloat16);
      ASSERT_EQ(fused.sizes(), reference.sizes());
      const double fused_error = max_difference(fused, reference);
      EXPECT_LE(fused_error, 3e-2);
      EXPECT_LE(fused_error, 1.25 * max_difference(products, reference) + 4e-3);

      // Token-major, as slices of one wider projection.
      auto tokens = [&](const Tensor& t) {
        return t.transpose(1, 2).reshape({c.batch, t.size(2), c.heads * t.size(3)});
      };
      const Tensor kv = at::cat({tokens(kb), tokens(vb)}, -1);
      const Tensor k_slice = kv.narrow(-1, 0, c.heads * c.width);
      const Tensor v_slice = kv.narrow(-1, c.heads * c.width, c.heads * c.value_width);
      AttentionOptions token_options;
      token_options.bias = bias;
      const Tensor token_out = attention_tokens(tokens(qb), k_slice, v_slice, c.heads, scale, token_options);
      EXPECT_TRUE(at::equal(token_out, tokens(fused))) << "the same kernel on the same values";
    }
  }
  at::set_num_threads(threads);
}

// The fused kernel's two product engines, AMX tiles (where this CPU and OS
// offer them) and AVX-512 vectors, share the softmax: each is held to the
// float32 reference at sizes that leave partial tiles and key blocks, under a
// causal mask, with query rows masked in full across several key blocks
// (whose outputs are the mean of every value), and with later keys far
// louder than the first block's (scores that outgrow the running maximum).
TEST(TensorAttentionTest, FusedKernelTileAndVectorProductsBothHoldToTheReference) {
  if (!fused_attention_supported()) GTEST_SKIP() << "no AVX-512 BF16 on this CPU";
  auto generator = make_generator(77);
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    int64_t heads, queries, keys, width, value_width;
    int bias;  // 0 none, 1 causal, 2 rows 0-3 masked with the lowest float over every key
    int64_t loud_from = 0;  // keys from here on 200 times larger
  };
  const Case cases[] = {
      {2, 70, 130, 8, 8, 0},   {1, 64, 96, 64, 64, 0},  {3, 65, 97, 80, 24, 0},      {2, 33, 290, 128, 40, 2},
      {1, 20, 200, 64, 64, 2}, {2, 97, 250, 64, 64, 1}, {1, 130, 300, 512, 512, 0}, {2, 64, 500, 64, 64, 0, 250},
  };
  for (const auto& c : cases) {
    const Tensor q = randn({1, c.heads, c.queries, c.width}, DType::F32, generator).mul(0.5).to(at::kBFloat16);
    Tensor k = randn({1, c.heads, c.keys, c.width}, DType::F32, generator).mul(0.5);
    if (c.loud_from > 0) k.narrow(2, c.loud_from, c.keys - c.loud_from).mul_(200);
    k = k.to(at::kBFloat16);
    const Tensor v = randn({1, c.heads, c.keys, c.value_width}, DType::F32, generator).to(at::kBFloat16);
    std::optional<Tensor> bias;
    if (c.bias == 1) bias = at::full({c.queries, c.keys}, lowest).triu(1);
    if (c.bias == 2) bias = at::zeros({c.queries, c.keys}).index_fill_(0, at::arange(0, 4), lowest);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.width));
    const Tensor reference = attention_whole(q.to(at::kFloat), k.to(at::kFloat), v.to(at::kFloat), scale, bias);
    AttentionOptions options;
    options.bias = bias;
    options.kernel = AttentionKernel::Products;
    const double products_error = max_difference(attention(q, k, v, scale, options), reference);
    for (const bool amx : {false, true}) {
      SCOPED_TRACE("[" + std::to_string(c.heads) + ", " + std::to_string(c.queries) + ", " + std::to_string(c.keys) +
                   ", " + std::to_string(c.width) + ", " + std::to_string(c.value_width) + "]" +
                   " bias " + std::to_string(c.bias) + (amx ? ", tiles allowed" : ", vectors"));
      Tensor out = at::empty({1, c.heads, c.queries, c.value_width}, at::kBFloat16);
      FusedAttentionProblem p;
      p.batch = 1, p.heads = c.heads, p.queries = c.queries, p.keys = c.keys;
      p.width = c.width, p.value_width = c.value_width;
      const auto bf16 = [](const Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); };
      p.q = bf16(q), p.q_batch = q.stride(0), p.q_head = q.stride(1), p.q_row = q.stride(2);
      p.k = bf16(k), p.k_batch = k.stride(0), p.k_head = k.stride(1), p.k_row = k.stride(2);
      p.v = bf16(v), p.v_batch = v.stride(0), p.v_head = v.stride(1), p.v_row = v.stride(2);
      p.out = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
      p.out_batch = out.stride(0), p.out_head = out.stride(1), p.out_row = out.stride(2);
      p.scale = static_cast<float>(scale);
      if (bias) p.bias = bias->data_ptr<float>(), p.bias_row = c.keys;
      p.allow_amx = amx;
      fused_attention(p);
      const double error = max_difference(out, reference);
      EXPECT_LE(error, 3e-2);
      EXPECT_LE(error, 1.25 * products_error + 4e-3) << "products " << products_error;
      if (c.bias == 2) {
        const Tensor mean = v.to(at::kFloat).mean(2, true).expand({1, c.heads, 4, c.value_width});
        EXPECT_LE(max_difference(out.narrow(2, 0, 4), mean), 1e-2);
      }

      // Tasks are independent: one thread gives the same bits as several.
      const Tensor several = out.clone();
      const int threads = at::get_num_threads();
      at::set_num_threads(1);
      fused_attention(p);
      at::set_num_threads(threads);
      EXPECT_TRUE(at::equal(out, several));
    }
  }
}

TEST(TensorAttentionTest, HalfPrecisionInputsAreComputedInFloat32) {
  // Scores that overflow in half precision (|q·k| > 65504) still give finite
  // probabilities: the product must not run in the input's type.
  const Tensor q = at::full({1, 1, 4, 64}, 40.0, at::kHalf);
  const Tensor k = at::full({1, 1, 4, 64}, 40.0, at::kHalf);
  const Tensor v = at::arange(0, 4 * 64, at::kFloat).reshape({1, 1, 4, 64}).div(256).to(at::kHalf);
  const Tensor out = attention(q, k, v, 1.0);
  EXPECT_EQ(out.scalar_type(), at::kHalf);
  EXPECT_FALSE(at::isnan(out).any().item<bool>());
  EXPECT_TRUE(at::allclose(out.to(at::kFloat), v.to(at::kFloat).mean(2, true).expand({1, 1, 4, 64}), 1e-3, 1e-3));
}

// Token-major attention reads each head where the projections put it: it
// must equal the head-major path on the same heads, for every blocking, a
// bias, rows that are a slice of a wider projection, and the float32
// fallback.
TEST(TensorAttentionTest, TokenMajorEqualsHeadMajor) {
  auto generator = make_generator(91);
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    const char* what;
    int64_t batch, heads, queries, keys, width, value_width;
    bool causal;
    bool fused_projection;  // q, k, v as column slices of one [B, T, 3·H·d] tensor
  };
  const Case cases[] = {
      {"self", 2, 3, 67, 67, 16, 16, false, false},
      {"cross, wider values", 1, 4, 70, 77, 32, 48, false, false},
      {"causal", 2, 2, 40, 40, 8, 8, true, false},
      {"slices of one projection", 2, 5, 33, 33, 16, 16, false, true},
  };
  auto heads_major = [](const Tensor& t, int64_t heads) {
    return t.reshape({t.size(0), t.size(1), heads, t.size(2) / heads}).transpose(1, 2).contiguous();
  };
  for (const auto& c : cases) {
    Tensor q, k, v;
    if (c.fused_projection) {
      const Tensor qkv =
          randn({c.batch, c.queries, 3 * c.heads * c.width}, DType::F32, generator).mul(0.5).to(at::kBFloat16);
      const auto parts = qkv.chunk(3, -1);
      q = parts[0], k = parts[1], v = parts[2];
    } else {
      q = randn({c.batch, c.queries, c.heads * c.width}, DType::F32, generator).mul(0.5).to(at::kBFloat16);
      k = randn({c.batch, c.keys, c.heads * c.width}, DType::F32, generator).mul(0.5).to(at::kBFloat16);
      v = randn({c.batch, c.keys, c.heads * c.value_width}, DType::F32, generator).to(at::kBFloat16);
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.width));
    std::optional<Tensor> bias;
    if (c.causal) bias = at::full({c.queries, c.keys}, lowest).triu(1);
    for (const auto& blocking : blockings()) {
      SCOPED_TRACE(std::string(c.what) + ", " + blocking.what);
      AttentionOptions options = blocking.options;
      options.bias = bias;
      const Tensor tokens = attention_tokens(q, k, v, c.heads, scale, options);
      ASSERT_EQ(tokens.sizes(), (Shape{c.batch, c.queries, v.size(2)}));
      EXPECT_EQ(tokens.scalar_type(), at::kBFloat16);
      const Tensor heads =
          attention(heads_major(q, c.heads), heads_major(k, c.heads), heads_major(v, c.heads), scale, options);
      // The same bfloat16 products and softmax per block, but the products'
      // float32 sums may run in another order (strided operands, one-row
      // blocks), and a score that rounds to the neighbouring bfloat16 value
      // moves its probability by up to a few percent: both paths are held
      // to the float32 reference instead.
      const Tensor expected = heads.transpose(1, 2).reshape(tokens.sizes());
      const Tensor reference = attention_whole(heads_major(q, c.heads).to(at::kFloat),
                                               heads_major(k, c.heads).to(at::kFloat),
                                               heads_major(v, c.heads).to(at::kFloat), scale, bias)
                                   .transpose(1, 2)
                                   .reshape(tokens.sizes());
      EXPECT_LE(max_difference(tokens, expected), 3e-2);
      EXPECT_LE(max_difference(tokens, reference), 1.25 * max_difference(expected, reference) + 4e-3);
    }
    // float32 takes the head-major float32 path.
    const Tensor q32 = q.to(at::kFloat), k32 = k.to(at::kFloat), v32 = v.to(at::kFloat);
    AttentionOptions options;
    options.bias = bias;
    const Tensor tokens32 = attention_tokens(q32, k32, v32, c.heads, scale, options);
    EXPECT_EQ(tokens32.scalar_type(), at::kFloat);
    const Tensor whole = attention_whole(heads_major(q32, c.heads), heads_major(k32, c.heads),
                                         heads_major(v32, c.heads), scale, bias);
    EXPECT_LT(max_difference(tokens32, whole.transpose(1, 2).reshape(tokens32.sizes())), 1e-5);
  }
  // Widths that do not split into the heads are refused.
  const Tensor x = at::zeros({1, 4, 12}, at::kBFloat16);
  EXPECT_THROW(attention_tokens(x, x, x, 5, 1.0), c10::Error);
  EXPECT_THROW(attention_tokens(x, at::zeros({1, 4, 8}, at::kBFloat16), x, 2, 1.0), c10::Error);
  EXPECT_EQ(attention_tokens(at::zeros({1, 0, 12}, at::kBFloat16), x, x, 2, 1.0).sizes(), (Shape{1, 0, 12}));
}

TEST(TensorAttentionTest, ShapeErrorsThrowLikeLibtorch) {
  const Tensor q = at::zeros({1, 2, 4, 8});
  struct Case {
    const char* what;
    Tensor k, v;
  };
  const Case cases[] = {
      {"key width", at::zeros({1, 2, 4, 9}), at::zeros({1, 2, 4, 8})},
      {"value count", at::zeros({1, 2, 4, 8}), at::zeros({1, 2, 5, 8})},
      {"heads", at::zeros({1, 3, 4, 8}), at::zeros({1, 3, 4, 8})},
      {"rank", at::zeros({2, 4, 8}), at::zeros({2, 4, 8})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(attention(q, c.k, c.v, 1.0), c10::Error);
    EXPECT_FALSE(guarded([&] { return attention(q, c.k, c.v, 1.0); }).ok());
  }
  AttentionOptions wrong_bias;
  wrong_bias.bias = at::zeros({1, 1, 3, 4});
  EXPECT_THROW(attention(q, q, q, 1.0, wrong_bias), c10::Error);
  EXPECT_EQ(attention(at::zeros({1, 2, 0, 8}), q, q, 1.0).sizes(), at::IntArrayRef({1, 2, 0, 8}));
}

}  // namespace
}  // namespace kivo::tensor
