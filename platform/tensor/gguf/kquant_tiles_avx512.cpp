// Prompt products (many activation rows) of the K-quants Q4_K, Q5_K and
// Q6_K on AVX-512 VNNI, register-tiled over 4 activation rows × 32 weight
// rows.
//
// Weight rows are unpacked 16 at a time into a strip laid out for broadcast
// VNNI: per 4 values of k, 64 bytes holding those 4 unsigned values of each
// of the 16 rows. One vpdpbusd then adds 4 products to each of 16 outputs of
// one activation row. A group's integer sum (32 values for Q4_K/Q5_K, 16 for
// Q6_K) is scaled in float by d·scale of each weight row, a super-block's by
// the activation scale; Q4_K/Q5_K mins are one FMA per group against the
// activations' group sums, and Q6_K's −32 offset starts each group's sum at
// −32·Σx, so it costs nothing.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/tensor/gguf/block_layouts.h"
#include "platform/tensor/gguf/quant_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/tensor/gguf/kquant_unpack_avx512.h"

namespace kivo::tensor::gguf::kernels {

namespace {

constexpr int kStripCols = 16;
constexpr int64_t kPanelStrips = 4;  // 64 weight rows unpacked at a time
constexpr int kTileRows = 4, kTileStrips = 2;

inline float h2f(uint16_t h) { return _cvtsh_ss(h); }

// Groups per super-block that share one scale.
template <GgmlType T>
constexpr int kGroups = T == GgmlType::Q6_K ? 16 : 8;

struct Strips {
  int64_t k = 0, nb = 0, count = 0;
  std::vector<uint8_t> q;      // count × (k/4) × 64
  std::vector<float> scale;    // count × nb × groups × 16: d·scale
  std::vector<float> min;      // Q4_K/Q5_K: count × nb × 8 × 16: −dmin·min

  const uint8_t* q_of(int64_t s) const { return q.data() + s * k * kStripCols; }
};

// Weight rows [col0, col0 + cols) (cols ≤ kPanelStrips·16) into strips;
// rows past `cols` are zero.
template <GgmlType T>
void pack_strips(const WeightMatrix& w, int64_t col0, int64_t cols, Strips& s) {
  constexpr int G = kGroups<T>;
  const int64_t k = w.cols, nb = k / 256;
  s.k = k;
  s.nb = nb;
  s.count = (cols + kStripCols - 1) / kStripCols;
  s.q.resize(static_cast<size_t>(s.count * k * kStripCols));
  s.scale.resize(static_cast<size_t>(s.count * nb * G * kStripCols));
  if constexpr (T != GgmlType::Q6_K) s.min.resize(static_cast<size_t>(s.count * nb * 8 * kStripCols));
  const auto format = block_format(T);
  const auto row_bytes = static_cast<size_t>(nb * format.block_bytes);
  const auto* base = static_cast<const uint8_t*>(w.data);
  alignas(32) uint8_t values[256];
  for (int64_t st = 0; st < s.count; ++st) {
    uint8_t* q = s.q.data() + st * k * kStripCols;
    float* scale = s.scale.data() + st * nb * G * kStripCols;
    float* min = T != GgmlType::Q6_K ? s.min.data() + st * nb * 8 * kStripCols : nullptr;
    for (int c = 0; c < kStripCols; ++c) {
      const int64_t col = st * kStripCols + c;
      if (col >= cols) {
        for (int64_t t = 0; t < k / 4; ++t) std::memset(q + t * 64 + c * 4, 0, 4);
        for (int64_t i = 0; i < nb * G; ++i) scale[i * kStripCols + c] = 0.0f;
        if (min != nullptr) {
          for (int64_t i = 0; i < nb * 8; ++i) min[i * kStripCols + c] = 0.0f;
        }
        continue;
      }
      const uint8_t* row = base + static_cast<size_t>(col0 + col) * row_bytes;
      for (int64_t b = 0; b < nb; ++b) {
        __m256i u[8];
        if constexpr (T == GgmlType::Q6_K) {
          const auto& blk = reinterpret_cast<const blocks::Q6_K*>(row)[b];
          kunpack::values_q6_k(blk.ql, blk.qh, u);
          const float d = h2f(blk.d);
          for (int g = 0; g < 16; ++g) scale[(b * 16 + g) * kStripCols + c] = d * static_cast<float>(blk.scales[g]);
        } else {
          using Block = std::conditional_t<T == GgmlType::Q5_K, blocks::Q5_K, blocks::Q4_K>;
          const auto& blk = reinterpret_cast<const Block*>(row)[b];
          if constexpr (T == GgmlType::Q5_K) {
            kunpack::values_q45_k<true>(blk.qs, blk.qh, u);
          } else {
            kunpack::values_q45_k<false>(blk.qs, nullptr, u);
          }
          uint64_t scales, mins;
          kunpack::scales_mins_k4(blk.scales, scales, mins);
          const float d = h2f(blk.d), dmin = h2f(blk.dmin);
          for (int g = 0; g < 8; ++g) {
            scale[(b * 8 + g) * kStripCols + c] = d * static_cast<float>((scales >> (8 * g)) & 0xFF);
            min[(b * 8 + g) * kStripCols + c] = -dmin * static_cast<float>((mins >> (8 * g)) & 0xFF);
          }
        }
        for (int r = 0; r < 8; ++r) _mm256_store_si256(reinterpret_cast<__m256i*>(values + 32 * r), u[r]);
        uint8_t* out = q + b * 64 * 64 + c * 4;
        for (int t = 0; t < 64; ++t) std::memcpy(out + t * 64, values + 4 * t, 4);
      }
    }
  }
}

// Per activation row and super-block: Q4_K/Q5_K the 8 group sums dx·Σx,
// Q6_K the 16 group starts −32·Σx (integers).
struct RowTerms {
  std::vector<float> sums;
  std::vector<int32_t> starts;
};

template <GgmlType T>
void row_terms(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, int64_t nb, RowTerms& r) {
  const int64_t rows = row_end - row_begin;
  if constexpr (T == GgmlType::Q6_K) {
    r.starts.resize(static_cast<size_t>(rows * nb * 16));
    for (int64_t i = 0; i < rows; ++i) {
      const int8_t* q = x.q(row_begin + i);
      int32_t* out = r.starts.data() + i * nb * 16;
      for (int64_t g = 0; g < nb * 16; ++g) {
        int32_t sum = 0;
        for (int l = 0; l < 16; ++l) sum += q[g * 16 + l];
        out[g] = -32 * sum;
      }
    }
  } else {
    r.sums.resize(static_cast<size_t>(rows * nb * 8));
    for (int64_t i = 0; i < rows; ++i) {
      const float* sums16 = x.scales(row_begin + i) + nb;
      float* out = r.sums.data() + i * nb * 8;
      for (int64_t g = 0; g < nb * 8; ++g) out[g] = sums16[2 * g] + sums16[2 * g + 1];
    }
  }
}

template <GgmlType T, int MR, int NV>
void tile(const ActivationBlocks& x, int64_t i0, int64_t row_begin, const RowTerms& terms, const Strips& s,
          int64_t s0, int64_t cols, float* y, int64_t ldy, const float* bias) {
  constexpr int G = kGroups<T>;
  constexpr int kSteps = 256 / G / 4;  // 4-value steps per group
  const int64_t nb = s.nb;
  __m512 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  const int8_t* xq[MR];
  const float* xs[MR];
  const float* sums[MR];
  const int32_t* starts[MR];
  for (int i = 0; i < MR; ++i) {
    xq[i] = x.q(i0 + i);
    xs[i] = x.scales(i0 + i);
    if constexpr (T == GgmlType::Q6_K) {
      starts[i] = terms.starts.data() + (i0 + i - row_begin) * nb * 16;
    } else {
      sums[i] = terms.sums.data() + (i0 + i - row_begin) * nb * 8;
    }
  }
  const uint8_t* wq[NV];
  const float* wscale[NV];
  const float* wmin[NV];
  for (int v = 0; v < NV; ++v) {
    wq[v] = s.q_of(s0 + v);
    wscale[v] = s.scale.data() + (s0 + v) * nb * G * kStripCols;
    if constexpr (T != GgmlType::Q6_K) wmin[v] = s.min.data() + (s0 + v) * nb * 8 * kStripCols;
  }
  for (int64_t b = 0; b < nb; ++b) {
    __m512 facc[MR][NV];
    for (int i = 0; i < MR; ++i)
      for (int v = 0; v < NV; ++v) facc[i][v] = _mm512_setzero_ps();
    for (int g = 0; g < G; ++g) {
      __m512i iacc[MR][NV];
      for (int i = 0; i < MR; ++i) {
        const __m512i start = T == GgmlType::Q6_K ? _mm512_set1_epi32(starts[i][b * 16 + g]) : _mm512_setzero_si512();
        for (int v = 0; v < NV; ++v) iacc[i][v] = start;
      }
      const int64_t step0 = b * 64 + g * kSteps;
      for (int t = 0; t < kSteps; ++t) {
        __m512i wv[NV];
        for (int v = 0; v < NV; ++v) wv[v] = _mm512_loadu_si512(wq[v] + (step0 + t) * 64);
        for (int i = 0; i < MR; ++i) {
          int32_t four;
          std::memcpy(&four, xq[i] + (step0 + t) * 4, 4);
          const __m512i xv = _mm512_set1_epi32(four);
          for (int v = 0; v < NV; ++v) iacc[i][v] = _mm512_dpbusd_epi32(iacc[i][v], wv[v], xv);
        }
      }
      for (int v = 0; v < NV; ++v) {
        const __m512 sc = _mm512_loadu_ps(wscale[v] + (b * G + g) * kStripCols);
        for (int i = 0; i < MR; ++i) facc[i][v] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(iacc[i][v]), sc, facc[i][v]);
      }
    }
    for (int i = 0; i < MR; ++i) {
      const __m512 dx = _mm512_set1_ps(xs[i][b]);
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(facc[i][v], dx, acc[i][v]);
    }
    if constexpr (T != GgmlType::Q6_K) {
      for (int g = 0; g < 8; ++g) {
        __m512 mn[NV];
        for (int v = 0; v < NV; ++v) mn[v] = _mm512_loadu_ps(wmin[v] + (b * 8 + g) * kStripCols);
        for (int i = 0; i < MR; ++i) {
          const __m512 sum = _mm512_set1_ps(sums[i][b * 8 + g]);
          for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(sum, mn[v], acc[i][v]);
        }
      }
    }
  }
  for (int v = 0; v < NV; ++v) {
    const int64_t col = (s0 + v) * kStripCols;
    const int64_t valid = std::min<int64_t>(kStripCols, cols - col);
    const __mmask16 mask = valid >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << valid) - 1);
    const __m512 bv = bias != nullptr ? _mm512_maskz_loadu_ps(mask, bias + col) : _mm512_setzero_ps();
    for (int i = 0; i < MR; ++i) _mm512_mask_storeu_ps(y + (i0 + i) * ldy + col, mask, _mm512_add_ps(acc[i][v], bv));
  }
}

template <GgmlType T>
void product(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
             int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  using Tile = void (*)(const ActivationBlocks&, int64_t, int64_t, const RowTerms&, const Strips&, int64_t, int64_t,
                        float*, int64_t, const float*);
  static constexpr Tile tiles[kTileRows][kTileStrips] = {
      {tile<T, 1, 1>, tile<T, 1, 2>}, {tile<T, 2, 1>, tile<T, 2, 2>},
      {tile<T, 3, 1>, tile<T, 3, 2>}, {tile<T, 4, 1>, tile<T, 4, 2>}};
  thread_local Strips strips;
  thread_local RowTerms terms;
  const int64_t nb = w.cols / 256;
  row_terms<T>(x, row_begin, row_end, nb, terms);
  for (int64_t c0 = col_begin; c0 < col_end; c0 += kPanelStrips * kStripCols) {
    const int64_t cols = std::min<int64_t>(kPanelStrips * kStripCols, col_end - c0);
    pack_strips<T>(w, c0, cols, strips);
    float* yc = y + c0;
    const float* bc = bias != nullptr ? bias + c0 : nullptr;
    for (int64_t i0 = row_begin; i0 < row_end; i0 += kTileRows) {
      const int64_t mr = std::min<int64_t>(kTileRows, row_end - i0);
      for (int64_t s0 = 0; s0 < strips.count; s0 += kTileStrips) {
        const int64_t nv = std::min<int64_t>(kTileStrips, strips.count - s0);
        tiles[mr - 1][nv - 1](x, i0, row_begin, terms, strips, s0, cols, yc, ldy, bc);
      }
    }
  }
}

}  // namespace

bool kquant_matmul_avx512(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
                          int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  switch (w.type) {
    case GgmlType::Q4_K: product<GgmlType::Q4_K>(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end); return true;
    case GgmlType::Q5_K: product<GgmlType::Q5_K>(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end); return true;
    case GgmlType::Q6_K: product<GgmlType::Q6_K>(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end); return true;
    default: return false;
  }
}

}  // namespace kivo::tensor::gguf::kernels

#pragma GCC pop_options
