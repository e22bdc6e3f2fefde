#include "platform/tensor/fused_attention.h"

#include <ATen/Parallel.h>

// GCC 12's AVX-512 intrinsics start some results from an "undefined"
// register it then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

// Only the functions marked KIVO_AVX512_BF16 use these instructions, and
// they run only after fused_attention_supported() said yes: the rest of the
// file (and the program) stays runnable on any x86-64.
#define KIVO_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

namespace kivo::tensor {

namespace {

constexpr int kVectors = 4;                  // query vectors of 16 lanes per task
constexpr int kQueries = 16 * kVectors;      // queries per task
constexpr int kKeyTile = 6;                  // keys per score micro-kernel (24 accumulators)
constexpr int kKeyBlock = 96;                // keys per softmax step: a multiple of kKeyTile, even
constexpr int kValueTile = 6;                // output rows per value micro-kernel (24 accumulators)

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> allocate(int64_t count) {
  const size_t bytes = static_cast<size_t>(round_up(std::max<int64_t>(1, count) * int64_t{sizeof(T)}, 64));
  void* p = std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  return Buffer<T>(static_cast<T*>(p));
}

inline int32_t pair_at(const uint16_t* p) {
  int32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// 2^t for t ≤ 0: 2^round(t) by vscalefps times 2^f, |f| ≤ 1/2, by its
// degree-6 series (relative error about 1e-7, exactly 1 at t = 0). Below
// 2^-126 the result is negligible next to the row's largest term (which is 1).
KIVO_AVX512_BF16 inline __m512 exp2_nonpositive(__m512 t) {
  t = _mm512_max_ps(_mm512_set1_ps(-126.0f), t);
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  __m512 p = _mm512_set1_ps(1.54035304e-4f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.33335581e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.61812911e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.55041087e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.40226507e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.93147181e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// The same for the probabilities, which the value product takes in bfloat16
// (8 bits): a quartic for 2^f, relative error below 2.7e-6.
KIVO_AVX512_BF16 inline __m512 exp2_probability(__m512 t) {
  t = _mm512_max_ps(_mm512_set1_ps(-126.0f), t);
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  __m512 p = _mm512_set1_ps(9.570101276e-03f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.591786653e-02f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402474433e-01f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931217909e-01f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.999992847e-01f));
  return _mm512_scalef_ps(p, n);
}

// Scores of `rows` ≤ kKeyTile keys against the task's queries, times
// `multiplier`: s[r][q] = multiplier·Σ_d k[r][d]·q[q][d]. k rows are packed
// (width padded to even, zeros); qp holds the queries as
// [width/2][kQueries][2] bfloat16 pairs. The valid rows' maxima per query
// are folded into block_max[kQueries].
KIVO_AVX512_BF16 void score_tile(const uint16_t* k, int64_t k_row, int64_t pairs, const uint16_t* qp, float* s,
                                 int64_t rows, __m512 multiplier, float* block_max) {
  __m512 acc[kKeyTile][kVectors];
#pragma GCC unroll 6
  for (int r = 0; r < kKeyTile; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  for (int64_t p = 0; p < pairs; ++p) {
    __m512bh q[kVectors];
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) q[v] = (__m512bh)_mm512_loadu_si512(qp + (p * kQueries + 16 * v) * 2);
#pragma GCC unroll 6
    for (int r = 0; r < kKeyTile; ++r) {
      const __m512bh b = (__m512bh)_mm512_set1_epi32(pair_at(k + r * k_row + 2 * p));
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], b, q[v]);
    }
  }
  __m512 m[kVectors];
#pragma GCC unroll 4
  for (int v = 0; v < kVectors; ++v) m[v] = _mm512_loadu_ps(block_max + 16 * v);
#pragma GCC unroll 6
  for (int r = 0; r < kKeyTile; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) {
      const __m512 x = _mm512_mul_ps(acc[r][v], multiplier);
      _mm512_storeu_ps(s + r * kQueries + 16 * v, x);
      if (r < rows) m[v] = _mm512_max_ps(m[v], x);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < kVectors; ++v) _mm512_storeu_ps(block_max + 16 * v, m[v]);
}

// o[r][q] += Σ_j vt[r][j]·p[j][q] over `pairs` key pairs, for R output rows:
// vt rows are the transposed values (keys adjacent), p the probabilities as
// [pairs][kQueries][2] bfloat16.
template <int R>
KIVO_AVX512_BF16 void value_tile(const uint16_t* vt, int64_t vt_row, int64_t pairs, const uint16_t* pp, float* o) {
  __m512 acc[R][kVectors];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) acc[r][v] = _mm512_loadu_ps(o + r * kQueries + 16 * v);
  }
  for (int64_t j = 0; j < pairs; ++j) {
    __m512bh p[kVectors];
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) p[v] = (__m512bh)_mm512_loadu_si512(pp + (j * kQueries + 16 * v) * 2);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m512bh b = (__m512bh)_mm512_set1_epi32(pair_at(vt + r * vt_row + 2 * j));
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], b, p[v]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) _mm512_storeu_ps(o + r * kQueries + 16 * v, acc[r][v]);
  }
}

using ValueTile = void (*)(const uint16_t*, int64_t, int64_t, const uint16_t*, float*);

template <int... R>
constexpr auto value_tiles(std::integer_sequence<int, R...>) {
  return std::array<ValueTile, sizeof...(R)>{&value_tile<R + 1>...};
}
constexpr auto kValueTiles = value_tiles(std::make_integer_sequence<int, kValueTile>{});

// Work buffers of one thread.
struct Scratch {
  Buffer<float> scores;       // [kKeyBlock][kQueries]
  Buffer<uint16_t> probs;     // [kKeyBlock/2][kQueries][2]
  Buffer<uint16_t> queries;   // [width/2][kQueries][2]
  Buffer<float> acc;          // [value_width][kQueries]
  Buffer<uint16_t> result;    // [value_width][kQueries]
};

// One head's keys as dense rows [keys_r][width_r], and its values in blocks
// of kKeyBlock keys, each transposed ([value_width][kKeyBlock], keys
// adjacent) so that a block's values are one contiguous run.
struct Packed {
  const uint16_t* k;
  const uint16_t* vt;
  int64_t width_r;
};

// One task: queries [t0, t0 + count) of one head against every key. Scores
// are kept in base 2 (scaled by log2 e) so that each probability is one
// subtraction and a power of two.
KIVO_AVX512_BF16 void attend(const FusedAttentionProblem& pr, int64_t b, int64_t h, int64_t t0, const Packed& packed,
                             Scratch& scratch) {
  const int64_t count = std::min<int64_t>(kQueries, pr.queries - t0);
  const int64_t pairs = packed.width_r / 2;
  const int64_t dv = pr.value_width;

  // Queries as bfloat16 pairs along the width, query-major inside a pair.
  uint16_t* qp = scratch.queries.get();
  for (int64_t q = 0; q < kQueries; ++q) {
    const uint16_t* row = q < count ? pr.q + b * pr.q_batch + h * pr.q_head + (t0 + q) * pr.q_row : nullptr;
    for (int64_t p = 0; p < pairs; ++p) {
      const int64_t d = 2 * p;
      qp[(p * kQueries + q) * 2] = row ? row[d] : 0;
      qp[(p * kQueries + q) * 2 + 1] = row && d + 1 < pr.width ? row[d + 1] : 0;
    }
  }
  float* o = scratch.acc.get();
  std::memset(o, 0, static_cast<size_t>(dv) * kQueries * sizeof(float));

  constexpr float kLog2e = 1.44269504088896341f;
  const float* bias = pr.bias ? pr.bias + b * pr.bias_batch + h * pr.bias_head + t0 * pr.bias_row : nullptr;
  // Without a bias the score kernel scales straight into base 2; with one,
  // scale·score + bias is formed first and then scaled by log2 e.
  const __m512 multiplier = _mm512_set1_ps(bias ? pr.scale : pr.scale * kLog2e);
  const __m512 log2e = _mm512_set1_ps(kLog2e);
  const __m512 minus_infinity = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 max[kVectors], sum[kVectors];
  for (int v = 0; v < kVectors; ++v) max[v] = minus_infinity, sum[v] = _mm512_setzero_ps();
  const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7,
                                              22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  float* s = scratch.scores.get();
  uint16_t* pp = scratch.probs.get();
  alignas(64) float block_max[kQueries];

  for (int64_t k0 = 0; k0 < pr.keys; k0 += kKeyBlock) {
    const int64_t valid = std::min<int64_t>(kKeyBlock, pr.keys - k0);
    const int64_t tiles = (valid + kKeyTile - 1) / kKeyTile;
    for (int v = 0; v < kVectors; ++v) _mm512_store_ps(block_max + 16 * v, minus_infinity);
    for (int64_t tile = 0; tile < tiles; ++tile) {
      score_tile(packed.k + (k0 + tile * kKeyTile) * packed.width_r, packed.width_r, pairs, qp,
                 s + tile * kKeyTile * kQueries, valid - tile * kKeyTile, multiplier, block_max);
    }
    __m512 block[kVectors];
    for (int v = 0; v < kVectors; ++v) block[v] = _mm512_load_ps(block_max + 16 * v);
    if (bias) {
      // x = (scale·score + bias)·log2 e, and the block's maxima afresh.
      for (int64_t q = 0; q < count; ++q) {
        const float* row = bias + q * pr.bias_row + k0;
        for (int64_t r = 0; r < valid; ++r) s[r * kQueries + q] += row[r];
      }
      for (int v = 0; v < kVectors; ++v) block[v] = minus_infinity;
      for (int64_t r = 0; r < valid; ++r) {
        for (int v = 0; v < kVectors; ++v) {
          const __m512 x = _mm512_mul_ps(_mm512_loadu_ps(s + r * kQueries + 16 * v), log2e);
          _mm512_storeu_ps(s + r * kQueries + 16 * v, x);
          block[v] = _mm512_max_ps(block[v], x);
        }
      }
    }

    // The new running maxima; a lane whose scores are all −∞ so far keeps 0
    // as its base, so that no ∞ − ∞ arises.
    __m512 base[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      const __m512 next = _mm512_max_ps(max[v], block[v]);
      base[v] = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(next, minus_infinity, _CMP_EQ_OQ), next, _mm512_setzero_ps());
    }
    if (k0 > 0) {
      // Rescale what the earlier blocks summed where the maximum rose.
      __m512 c[kVectors];
      __mmask16 rose = 0;
      for (int v = 0; v < kVectors; ++v) {
        c[v] = exp2_nonpositive(_mm512_sub_ps(max[v], base[v]));
        rose |= _mm512_cmp_ps_mask(c[v], _mm512_set1_ps(1.0f), _CMP_NEQ_UQ);
      }
      if (rose) {
        for (int v = 0; v < kVectors; ++v) sum[v] = _mm512_mul_ps(sum[v], c[v]);
        for (int64_t r = 0; r < dv; ++r) {
#pragma GCC unroll 4
          for (int v = 0; v < kVectors; ++v) {
            float* row = o + r * kQueries + 16 * v;
            _mm512_storeu_ps(row, _mm512_mul_ps(_mm512_loadu_ps(row), c[v]));
          }
        }
      }
    }
    for (int v = 0; v < kVectors; ++v) max[v] = _mm512_max_ps(max[v], block[v]);

    // Probabilities in float32 for the sums, in bfloat16 pairs of keys for
    // the value product (an odd last key is paired with a zero).
    const int64_t key_pairs = (valid + 1) / 2;
    for (int64_t j = 0; j < key_pairs; ++j) {
      const float* a = s + 2 * j * kQueries;
      const bool second = 2 * j + 1 < valid;
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) {
        const __m512 x0 = exp2_probability(_mm512_sub_ps(_mm512_loadu_ps(a + 16 * v), base[v]));
        const __m512 x1 = second ? exp2_probability(_mm512_sub_ps(_mm512_loadu_ps(a + kQueries + 16 * v), base[v]))
                                 : _mm512_setzero_ps();
        sum[v] = _mm512_add_ps(sum[v], _mm512_add_ps(x0, x1));
        _mm512_storeu_si512(pp + (j * kQueries + 16 * v) * 2,
                            _mm512_permutexvar_epi16(interleave, (__m512i)_mm512_cvtne2ps_pbh(x1, x0)));
      }
    }

    const uint16_t* vt = packed.vt + k0 * dv;
    for (int64_t r0 = 0; r0 < dv; r0 += kValueTile) {
      const int64_t rows = std::min<int64_t>(kValueTile, dv - r0);
      kValueTiles[rows - 1](vt + r0 * kKeyBlock, kKeyBlock, key_pairs, pp, o + r0 * kQueries);
    }
  }

  // out[q][r] = o[r][q] / sum[q], rounded once to bfloat16.
  __m512 inverse[kVectors];
  for (int v = 0; v < kVectors; ++v) inverse[v] = _mm512_div_ps(_mm512_set1_ps(1.0f), sum[v]);
  uint16_t* result = scratch.result.get();
  for (int64_t r = 0; r < dv; ++r) {
    for (int v = 0; v < kVectors; v += 2) {
      const __m512 x0 = _mm512_mul_ps(_mm512_loadu_ps(o + r * kQueries + 16 * v), inverse[v]);
      const __m512 x1 = _mm512_mul_ps(_mm512_loadu_ps(o + r * kQueries + 16 * v + 16), inverse[v + 1]);
      _mm512_storeu_si512(result + r * kQueries + 16 * v, (__m512i)_mm512_cvtne2ps_pbh(x1, x0));
    }
  }
  uint16_t* out = pr.out + b * pr.out_batch + h * pr.out_head + t0 * pr.out_row;
  for (int64_t q = 0; q < count; ++q) {
    uint16_t* row = out + q * pr.out_row;
    for (int64_t r = 0; r < dv; ++r) row[r] = result[r * kQueries + q];
  }
}

}  // namespace

bool fused_attention_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512bf16");
  return supported;
}

void fused_attention(const FusedAttentionProblem& pr) {
  const int64_t heads = pr.batch * pr.heads;
  const int64_t keys_r = round_up(pr.keys, kKeyBlock);
  const int64_t width_r = round_up(pr.width, 2);
  const int64_t dv = pr.value_width;

  // Keys of each head as dense rows and values in transposed blocks (see
  // Packed), zero-padded to whole key blocks: packed once, read by every
  // query task.
  Buffer<uint16_t> keys = allocate<uint16_t>(heads * keys_r * width_r);
  Buffer<uint16_t> values = allocate<uint16_t>(heads * dv * keys_r);
  constexpr int64_t kPackChunk = 4 * kKeyBlock;
  const int64_t chunks = (keys_r + kPackChunk - 1) / kPackChunk;
  at::parallel_for(0, heads * chunks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      const int64_t bh = task / chunks, b = bh / pr.heads, h = bh % pr.heads;
      const int64_t s0 = task % chunks * kPackChunk, s1 = std::min(keys_r, s0 + kPackChunk);
      uint16_t* kd = keys.get() + bh * keys_r * width_r;
      uint16_t* vd = values.get() + bh * dv * keys_r;
      const uint16_t* ks = pr.k + b * pr.k_batch + h * pr.k_head;
      const uint16_t* vs = pr.v + b * pr.v_batch + h * pr.v_head;
      for (int64_t s = s0; s < s1; ++s) {
        uint16_t* row = kd + s * width_r;
        uint16_t* column = vd + s / kKeyBlock * dv * kKeyBlock + s % kKeyBlock;
        if (s < pr.keys) {
          std::memcpy(row, ks + s * pr.k_row, static_cast<size_t>(pr.width) * sizeof(uint16_t));
          if (width_r > pr.width) row[pr.width] = 0;
          const uint16_t* value = vs + s * pr.v_row;
          for (int64_t r = 0; r < dv; ++r) column[r * kKeyBlock] = value[r];
        } else {
          std::memset(row, 0, static_cast<size_t>(width_r) * sizeof(uint16_t));
          for (int64_t r = 0; r < dv; ++r) column[r * kKeyBlock] = 0;
        }
      }
    }
  });

  const int64_t tiles = (pr.queries + kQueries - 1) / kQueries;
  const int64_t tasks = heads * tiles;
  // Tasks are handed out one at a time rather than in fixed ranges: a thread
  // that falls behind (another program on its core) leaves its share to the
  // others. Each task's result is the same either way. Neighbouring tasks
  // read the same head's keys and values.
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(tasks, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    Scratch scratch{allocate<float>(int64_t{kKeyBlock} * kQueries), allocate<uint16_t>(int64_t{kKeyBlock} * kQueries),
                    allocate<uint16_t>(width_r * kQueries), allocate<float>(dv * kQueries),
                    allocate<uint16_t>(dv * kQueries)};
    for (int64_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) {
      const int64_t bh = task / tiles, b = bh / pr.heads, h = bh % pr.heads;
      const Packed packed{keys.get() + bh * keys_r * width_r, values.get() + bh * dv * keys_r, width_r};
      attend(pr, b, h, task % tiles * kQueries, packed, scratch);
    }
  });
}

}  // namespace kivo::tensor
