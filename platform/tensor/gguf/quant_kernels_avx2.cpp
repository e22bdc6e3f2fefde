// AVX2 kernels (with FMA and F16C). Only this file's functions use these
// instructions; they are reached only after the CPU flags were checked.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/tensor/gguf/block_layouts.h"

#include "platform/tensor/gguf/block_formats.h"
#include "platform/tensor/gguf/quant_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

namespace kivo::tensor::gguf::kernels {

namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Legacy formats: one 32-value block per register. Signed × signed through
// maddubs: |w| times x carrying w's sign (|w| ≤ 128, |x| ≤ 127: no saturation).
template <int MR, int NR>
void legacy_tile(const ActivationBlocks& x, int64_t i0, const Panel& p, int64_t j0, float* y, int64_t ldy,
                 const float* bias) {
  const int64_t nb = p.blocks;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[MR][NR];
  float offsets[MR][NR] = {};
  for (int i = 0; i < MR; ++i)
    for (int r = 0; r < NR; ++r) acc[i][r] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    __m256i w[NR], aw[NR];
    __m256 dw[NR];
    for (int r = 0; r < NR; ++r) {
      w[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.q + (j0 + r) * p.k + b * 32));
      aw[r] = _mm256_sign_epi8(w[r], w[r]);
      dw[r] = _mm256_broadcast_ss(p.d + (j0 + r) * nb + b);
    }
    for (int i = 0; i < MR; ++i) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q(i0 + i) + b * 32));
      const __m256 dx = _mm256_broadcast_ss(x.scales(i0 + i) + b);
      const float s = x.scales(i0 + i)[nb + b];
      for (int r = 0; r < NR; ++r) {
        const __m256i pairs = _mm256_maddubs_epi16(aw[r], _mm256_sign_epi8(xv, w[r]));
        const __m256 dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, ones));
        acc[i][r] = _mm256_fmadd_ps(dot, _mm256_mul_ps(dx, dw[r]), acc[i][r]);
        offsets[i][r] += s * p.aux[(j0 + r) * nb + b];
      }
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int r = 0; r < NR; ++r) {
      y[(i0 + i) * ldy + j0 + r] = hsum(acc[i][r]) + offsets[i][r] + (bias != nullptr ? bias[j0 + r] : 0.0f);
    }
  }
}

// K-quants: u·x pairs (maddubs), weighted by the group scale (madd), summed
// in int32 over a super-block.
template <int MR, int NR>
void k_tile(const ActivationBlocks& x, int64_t i0, const Panel& p, int64_t j0, float* y, int64_t ldy,
            const float* bias) {
  const int64_t nb = p.blocks;
  __m256 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int r = 0; r < NR; ++r) acc[i][r] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    __m256i iacc[MR][NR];
    for (int i = 0; i < MR; ++i)
      for (int r = 0; r < NR; ++r) iacc[i][r] = _mm256_setzero_si256();
    for (int c = 0; c < 8; ++c) {
      const int64_t at = b * 256 + c * 32;
      __m256i w[NR], sc[NR];
      for (int r = 0; r < NR; ++r) {
        w[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.q + (j0 + r) * p.k + at));
        sc[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.sc + (j0 + r) * p.k / 2 + at / 2));
      }
      for (int i = 0; i < MR; ++i) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q(i0 + i) + at));
        for (int r = 0; r < NR; ++r) {
          iacc[i][r] = _mm256_add_epi32(iacc[i][r], _mm256_madd_epi16(_mm256_maddubs_epi16(w[r], xv), sc[r]));
        }
      }
    }
    for (int i = 0; i < MR; ++i) {
      const float* xs = x.scales(i0 + i);
      const __m256 s0 = _mm256_loadu_ps(xs + nb + b * 16), s1 = _mm256_loadu_ps(xs + nb + b * 16 + 8);
      for (int r = 0; r < NR; ++r) {
        const float* c = p.aux + (j0 + r) * nb * 16 + b * 16;
        acc[i][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(iacc[i][r]), _mm256_set1_ps(xs[b] * p.d[(j0 + r) * nb + b]),
                                    acc[i][r]);
        acc[i][r] = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c), acc[i][r]);
        acc[i][r] = _mm256_fmadd_ps(s1, _mm256_loadu_ps(c + 8), acc[i][r]);
      }
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int r = 0; r < NR; ++r) {
      y[(i0 + i) * ldy + j0 + r] = hsum(acc[i][r]) + (bias != nullptr ? bias[j0 + r] : 0.0f);
    }
  }
}

inline __m256 load8(GgmlType type, const void* w, int64_t at) {
  switch (type) {
    case GgmlType::F16:
      return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(w) + at)));
    case GgmlType::BF16:
      return _mm256_castsi256_ps(_mm256_slli_epi32(
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(w) + at))),
          16));
    default: return _mm256_loadu_ps(static_cast<const float*>(w) + at);
  }
}

inline float load1(GgmlType type, const void* w, int64_t at) {
  switch (type) {
    case GgmlType::F16: return half_to_float(static_cast<const uint16_t*>(w)[at]);
    case GgmlType::BF16: return bf16_to_float(static_cast<const uint16_t*>(w)[at]);
    default: return static_cast<const float*>(w)[at];
  }
}

template <int MR, int NR>
void float_tile(const ActivationBlocks& x, int64_t i0, GgmlType type, const void* w, int64_t j0, float* y,
                int64_t ldy, const float* bias) {
  const int64_t k = x.cols();
  const int64_t body = k / 8 * 8;
  __m256 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int r = 0; r < NR; ++r) acc[i][r] = _mm256_setzero_ps();
  for (int64_t l = 0; l < body; l += 8) {
    __m256 wv[NR];
    for (int r = 0; r < NR; ++r) wv[r] = load8(type, w, (j0 + r) * k + l);
    for (int i = 0; i < MR; ++i) {
      const __m256 xv = _mm256_loadu_ps(x.x_row(i0 + i) + l);
      for (int r = 0; r < NR; ++r) acc[i][r] = _mm256_fmadd_ps(xv, wv[r], acc[i][r]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int r = 0; r < NR; ++r) {
      float sum = hsum(acc[i][r]);
      for (int64_t l = body; l < k; ++l) sum += x.x_row(i0 + i)[l] * load1(type, w, (j0 + r) * k + l);
      y[(i0 + i) * ldy + j0 + r] = sum + (bias != nullptr ? bias[j0 + r] : 0.0f);
    }
  }
}

template <int MR, int NR>
void run_legacy(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
                const float* bias) {
  for (int64_t i0 = row_begin; i0 < row_end; i0 += MR) {
    const int64_t mr = std::min<int64_t>(MR, row_end - i0);
    for (int64_t j0 = 0; j0 < p.cols; j0 += NR) {
      const int64_t nr = std::min<int64_t>(NR, p.cols - j0);
      if (mr == MR && nr == NR) {
        legacy_tile<MR, NR>(x, i0, p, j0, y, ldy, bias);
      } else {
        for (int64_t i = 0; i < mr; ++i)
          for (int64_t r = 0; r < nr; ++r) legacy_tile<1, 1>(x, i0 + i, p, j0 + r, y, ldy, bias);
      }
    }
  }
}

template <int MR, int NR>
void run_k(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
           const float* bias) {
  for (int64_t i0 = row_begin; i0 < row_end; i0 += MR) {
    const int64_t mr = std::min<int64_t>(MR, row_end - i0);
    for (int64_t j0 = 0; j0 < p.cols; j0 += NR) {
      const int64_t nr = std::min<int64_t>(NR, p.cols - j0);
      if (mr == MR && nr == NR) {
        k_tile<MR, NR>(x, i0, p, j0, y, ldy, bias);
      } else {
        for (int64_t i = 0; i < mr; ++i)
          for (int64_t r = 0; r < nr; ++r) k_tile<1, 1>(x, i0 + i, p, j0 + r, y, ldy, bias);
      }
    }
  }
}

void legacy(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
            const float* bias) {
  if (row_end - row_begin == 1) return run_legacy<1, 4>(x, row_begin, row_end, p, y, ldy, bias);
  run_legacy<2, 2>(x, row_begin, row_end, p, y, ldy, bias);
}

void k_quant(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
             const float* bias) {
  if (row_end - row_begin == 1) return run_k<1, 4>(x, row_begin, row_end, p, y, ldy, bias);
  run_k<2, 2>(x, row_begin, row_end, p, y, ldy, bias);
}

void floats(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, GgmlType type, const void* w,
            int64_t cols, float* y, int64_t ldy, const float* bias) {
  constexpr int MR = 2, NR = 4;
  for (int64_t j0 = 0; j0 < cols; j0 += NR) {
    const int64_t nr = std::min<int64_t>(NR, cols - j0);
    for (int64_t i0 = row_begin; i0 < row_end; i0 += MR) {
      const int64_t mr = std::min<int64_t>(MR, row_end - i0);
      if (mr == MR && nr == NR) {
        float_tile<MR, NR>(x, i0, type, w, j0, y, ldy, bias);
      } else {
        for (int64_t i = 0; i < mr; ++i)
          for (int64_t r = 0; r < nr; ++r) float_tile<1, 1>(x, i0 + i, type, w, j0 + r, y, ldy, bias);
      }
    }
  }
}

struct Avx2Dots {
  static __m256i dot_u8s8(__m256i acc, __m256i u, __m256i s) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
  }
  static __m256i dot_u8s8_w16(__m256i acc, __m256i u, __m256i s, __m256i w) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), w));
  }
};

#include "platform/tensor/gguf/quant_row_dots.h"

bool rows(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
          int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  return rows_product<Avx2Dots>(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end);
}

}  // namespace

KernelSet avx2_kernels() { return {legacy, k_quant, floats, quantize_row_scalar, rows}; }

}  // namespace kivo::tensor::gguf::kernels

#pragma GCC pop_options
