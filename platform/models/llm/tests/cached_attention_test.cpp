// Attention over the f16 cache against a brute-force softmax in double: the
// tiled prompt path on prompts spanning several query tiles and key blocks,
// after earlier cache entries, with and without a sliding window that cuts
// through key blocks, at head sizes off the vector width; the one-token path
// at each of those positions, with 1 to 8 query heads per key head, on
// every kernel path this CPU has. Pieces split over 1, 2, 3 and 8 threads
// give identical results.
#include "platform/models/llm/cached_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/models/llm/compute_pool.h"

namespace kivo::llm {
namespace {

struct Case {
  size_t n;
  uint64_t pos;
  size_t heads, kv_heads, head_dim;
  uint64_t window;
};

std::vector<float> brute_force(const Case& c, const std::vector<float>& q, const std::vector<_Float16>& k,
                               const std::vector<_Float16>& v, float scale) {
  const size_t hd = c.head_dim, q_dim = c.heads * hd, kv_dim = c.kv_heads * hd, group = c.heads / c.kv_heads;
  std::vector<float> out(c.n * q_dim);
  for (size_t t = 0; t < c.n; ++t) {
    const uint64_t p = c.pos + t;
    const uint64_t first = c.window > 0 && p + 1 > c.window ? p + 1 - c.window : 0;
    for (size_t h = 0; h < c.heads; ++h) {
      const size_t kvh = h / group;
      std::vector<double> s;
      double max = -INFINITY;
      for (uint64_t j = first; j <= p; ++j) {
        double dot = 0;
        for (size_t d = 0; d < hd; ++d) dot += double(q[t * q_dim + h * hd + d]) * double(k[j * kv_dim + kvh * hd + d]);
        s.push_back(dot * scale);
        max = std::max(max, s.back());
      }
      double sum = 0;
      for (double& x : s) sum += x = std::exp(x - max);
      for (size_t d = 0; d < hd; ++d) {
        double acc = 0;
        for (uint64_t j = first; j <= p; ++j) acc += s[j - first] * double(v[j * kv_dim + kvh * hd + d]);
        out[t * q_dim + h * hd + d] = static_cast<float>(acc / sum);
      }
    }
  }
  return out;
}

TEST(CachedAttention, PromptAndTokenPathsMatchABruteForceSoftmaxAtAnyThreadCount) {
  const Case cases[] = {
      {150, 0, 4, 2, 40, 0},   // several tiles and key blocks; head size not a multiple of 16
      {37, 90, 8, 2, 128, 0},  // after earlier cache entries, four query heads per key head
      {130, 5, 2, 1, 32, 70},  // a window shorter than the prompt, cutting through key blocks
      {5, 200, 3, 3, 16, 64},  // a short prompt far into the cache, window of one key block
      {1, 0, 2, 2, 8, 0},      // a single query at the start
      {9, 0, 8, 1, 20, 0},     // eight query heads per key head, head size not a multiple of 8
      {20, 3, 6, 2, 24, 0},    // three query heads per key head
  };
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " pos " + std::to_string(c.pos) + " hd " + std::to_string(c.head_dim) +
                 " window " + std::to_string(c.window));
    const size_t q_dim = c.heads * c.head_dim, kv_dim = c.kv_heads * c.head_dim, positions = c.pos + c.n;
    std::vector<float> q(c.n * q_dim);
    for (float& x : q)
      x = 2.0f * normal(rng);  // large enough that the running maximum moves
                               // between blocks
    std::vector<_Float16> k(positions * kv_dim), v(positions * kv_dim);
    for (auto& x : k) x = static_cast<_Float16>(normal(rng));
    for (auto& x : v) x = static_cast<_Float16>(normal(rng));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    const auto want = brute_force(c, q, k, v, scale);
    // The cache as the decoder keeps it, with room to spare after each
    // head's positions.
    const size_t capacity = cache_capacity(positions + 3);
    std::vector<_Float16> k_heads(c.kv_heads * capacity * c.head_dim), v_heads(k_heads.size());
    std::vector<float> key(c.head_dim), value(c.head_dim);
    for (size_t j = 0; j < positions; ++j) {
      for (size_t kvh = 0; kvh < c.kv_heads; ++kvh) {
        for (size_t d = 0; d < c.head_dim; ++d) {
          key[d] = static_cast<float>(k[j * kv_dim + kvh * c.head_dim + d]);
          value[d] = static_cast<float>(v[j * kv_dim + kvh * c.head_dim + d]);
        }
        store_key_value(k_heads.data(), v_heads.data(), capacity, c.head_dim, kvh, j, key.data(), value.data());
      }
    }

    for (AttentionKernels kernels : {AttentionKernels::Plain, AttentionKernels::Avx2, AttentionKernels::Avx512}) {
      if (!set_attention_kernels(kernels)) continue;  // not on this CPU
      SCOPED_TRACE("kernels " + std::to_string(static_cast<int>(kernels)));
      std::vector<float> first_run;
      for (size_t threads : {1u, 2u, 3u, 8u}) {
        ComputePool pool(threads);
        std::vector<float> out(c.n * q_dim, NAN);
        PromptAttention a;
        a.q = q.data();
        a.k_cache = k_heads.data();
        a.v_cache = v_heads.data();
        a.capacity = capacity;
        a.out = out.data();
        a.n = c.n;
        a.pos = c.pos;
        a.heads = c.heads;
        a.kv_heads = c.kv_heads;
        a.head_dim = c.head_dim;
        a.scale = scale;
        a.window = c.window;
        pool.for_items(a.items(), [&](size_t item) { a.run_item(item); });
        float worst = 0;
        for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - want[i]));
        EXPECT_LT(worst, 2e-5f) << threads << " threads";
        if (first_run.empty()) {
          first_run = out;
        } else {
          EXPECT_EQ(out, first_run) << threads << " threads";
        }

        // Each query on its own, as a decoding step at its position.
        std::vector<float> token_out(c.n * q_dim, NAN);
        for (size_t t = 0; t < c.n; ++t) {
          TokenAttention one;
          one.q = q.data() + t * q_dim;
          one.k_cache = k_heads.data();
          one.v_cache = v_heads.data();
          one.capacity = capacity;
          one.out = token_out.data() + t * q_dim;
          one.pos = c.pos + t;
          one.heads = c.heads;
          one.kv_heads = c.kv_heads;
          one.head_dim = c.head_dim;
          one.scale = scale;
          one.window = c.window;
          pool.for_items(c.kv_heads, [&](size_t kvh) { one.run_item(kvh); });
        }
        worst = 0;
        for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(token_out[i] - want[i]));
        EXPECT_LT(worst, 2e-5f) << threads << " threads, one token at a time";
      }
    }
  }
  set_attention_kernels(std::nullopt);
}

}  // namespace
}  // namespace kivo::llm
