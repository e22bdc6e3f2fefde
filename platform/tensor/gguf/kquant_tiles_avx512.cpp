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
// activations' group sums, and Q6_K's −32 offset starts each group's integer
// sum at −32·Σx, so it needs no float term.
#include <immintrin.h>

#include <algorithm>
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



// Values 64q … 64q + 63 of one super-block, unsigned, in natural order.
template <GgmlType T>
inline __m512i quarter_values(const uint8_t* block, int q) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  if constexpr (T == GgmlType::Q6_K) {
    const auto& blk = *reinterpret_cast<const blocks::Q6_K*>(block);
    const int n = q / 2;
    const __m512i low4w = _mm512_set1_epi8(0x0F), bits45 = _mm512_set1_epi8(0x30);
    const __m512i ql = _mm512_loadu_si512(blk.ql + 64 * n);
    const __m512i qh = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh + 32 * n)));
    if (q % 2 == 0) {
      // Top bits: 0-1 for the first 32 values, 2-3 for the next.
      const __m512i up = _mm512_inserti64x4(_mm512_set1_epi16(4), _mm256_set1_epi16(2), 1);
      return kunpack::select_bits512(ql, _mm512_and_si512(_mm512_sllv_epi16(qh, up), bits45), low4w);
    }
    // Bits 4-5, then 6-7.
    const __m512i down = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(2), 1);
    return kunpack::select_bits512(_mm512_srli_epi16(ql, 4), _mm512_and_si512(_mm512_srlv_epi16(qh, down), bits45),
                                   low4w);
  } else {
    using Block = std::conditional_t<T == GgmlType::Q5_K, blocks::Q5_K, blocks::Q4_K>;
    const auto& blk = *reinterpret_cast<const Block*>(block);
    const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qs + 32 * q));
    __m256i lo = _mm256_and_si256(packed, low4);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low4);
    if constexpr (T == GgmlType::Q5_K) {
      // Fifth bits of groups 2q and 2q + 1: bits 2q, 2q + 1 of qh to bit 4
      // (16-bit shifts keep each byte's own bits at positions 0 and 1).
      const __m256i bit4 = _mm256_set1_epi8(0x10);
      const __m256i h = _mm256_srl_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh)),
                                         _mm_cvtsi32_si128(2 * q));
      lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_slli_epi16(h, 4), bit4));
      hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_slli_epi16(h, 3), bit4));
    }
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
}

// r[c] holds 16 dwords of column c; afterwards r[t] holds dword t of the 16
// columns.
inline void transpose_dwords(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // s[4i + e]: dword 4L + e of columns 4i … 4i + 3 in 128-bit lane L.
  __m512i s[16];
  for (int i = 0; i < 4; ++i) {
    s[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    s[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    s[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    s[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int e = 0; e < 4; ++e) {
    const __m512i x0 = _mm512_shuffle_i32x4(s[e], s[4 + e], 0x44), x1 = _mm512_shuffle_i32x4(s[e], s[4 + e], 0xEE);
    const __m512i y0 = _mm512_shuffle_i32x4(s[8 + e], s[12 + e], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(s[8 + e], s[12 + e], 0xEE);
    r[e] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    r[4 + e] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
    r[8 + e] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    r[12 + e] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
  }
}

// One super-block's float multipliers: Q6_K d·scale of its 16 groups;
// Q4_K/Q5_K d·scale of its 8 groups, then −dmin·min of each.
template <GgmlType T>
inline __m512 group_factors(const uint8_t* block) {
  if constexpr (T == GgmlType::Q6_K) {
    const auto& blk = *reinterpret_cast<const blocks::Q6_K*>(block);
    const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.scales));
    return _mm512_mul_ps(_mm512_set1_ps(h2f(blk.d)), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(s8)));
  } else {
    using Block = std::conditional_t<T == GgmlType::Q5_K, blocks::Q5_K, blocks::Q4_K>;
    const auto& blk = *reinterpret_cast<const Block*>(block);
    uint64_t scales, mins;
    kunpack::scales_mins_k4(blk.scales, scales, mins);
    const __m128i both = _mm_set_epi64x(static_cast<int64_t>(mins), static_cast<int64_t>(scales));
    const __m512 mult = _mm512_insertf32x8(_mm512_set1_ps(h2f(blk.d)), _mm256_set1_ps(-h2f(blk.dmin)), 1);
    return _mm512_mul_ps(mult, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(both)));
  }
}

// Weight rows [col0, col0 + cols) (cols ≤ kPanelStrips·16) into strips;
// rows past `cols` are zero.
template <GgmlType T>
void pack_strips(const WeightMatrix& w, int64_t col0, int64_t cols, Strips& s) {
  constexpr int G = kGroups<T>;
  const int64_t k = w.cols, nb = k / 256;
  s.type = T;
  s.k = k;
  s.nb = nb;
  s.cols = cols;
  s.has_min = T != GgmlType::Q6_K;
  s.count = (cols + kStripCols - 1) / kStripCols;
  s.q.resize(static_cast<size_t>(s.count * k * kStripCols));
  s.scale.resize(static_cast<size_t>(s.count * nb * G * kStripCols));
  if constexpr (T != GgmlType::Q6_K) s.min.resize(static_cast<size_t>(s.count * nb * 8 * kStripCols));
  const auto format = block_format(T);
  const auto row_bytes = static_cast<size_t>(nb * format.block_bytes);
  const auto block_bytes = static_cast<size_t>(format.block_bytes);
  const auto* base = static_cast<const uint8_t*>(w.data);
  for (int64_t st = 0; st < s.count; ++st) {
    uint8_t* q = s.q.data() + st * k * kStripCols;
    float* scale = s.scale.data() + st * nb * G * kStripCols;
    float* min = T != GgmlType::Q6_K ? s.min.data() + st * nb * 8 * kStripCols : nullptr;
    const int valid = static_cast<int>(std::min<int64_t>(kStripCols, cols - st * kStripCols));
    const uint8_t* rows[kStripCols];
    for (int c = 0; c < valid; ++c) rows[c] = base + static_cast<size_t>(col0 + st * kStripCols + c) * row_bytes;
    for (int64_t b = 0; b < nb; ++b) {
      // Per column its group multipliers (Q4_K/Q5_K: 8 scales then 8 mins),
      // transposed to per group the 16 columns.
      __m512i f[kStripCols];
      for (int c = 0; c < kStripCols; ++c) {
        f[c] = c < valid ? _mm512_castps_si512(group_factors<T>(rows[c] + b * block_bytes)) : _mm512_setzero_si512();
      }
      transpose_dwords(f);
      if constexpr (T == GgmlType::Q6_K) {
        for (int g = 0; g < 16; ++g) _mm512_storeu_si512(scale + (b * 16 + g) * kStripCols, f[g]);
      } else {
        for (int g = 0; g < 8; ++g) {
          _mm512_storeu_si512(scale + (b * 8 + g) * kStripCols, f[g]);
          _mm512_storeu_si512(min + (b * 8 + g) * kStripCols, f[8 + g]);
        }
      }
      // Each quarter: 16 steps of 4 values for the 16 columns.
      for (int qr = 0; qr < 4; ++qr) {
        __m512i r[kStripCols];
        for (int c = 0; c < kStripCols; ++c) {
          r[c] = c < valid ? quarter_values<T>(rows[c] + b * block_bytes, qr) : _mm512_setzero_si512();
        }
        transpose_dwords(r);
        uint8_t* out = q + (b * 64 + qr * 16) * 64;
        for (int t = 0; t < 16; ++t) _mm512_storeu_si512(out + t * 64, r[t]);
      }
    }
  }
}

// Per activation row (of a tile's rows) and super-block: Q4_K/Q5_K the 8
// group sums dx·Σx, Q6_K the 16 group starts −32·Σx (integers).
struct RowTerms {
  std::vector<float> sums;
  std::vector<int32_t> starts;
};

// −32·Σx of each 16 values of a 256-value block: vpsadbw sums 8 bytes
// (offset to unsigned, +128 each) per 64-bit lane.
inline __m512i offset_starts(const int8_t* q) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i pairs[4];
  for (int z = 0; z < 4; ++z) {
    const __m512i sad = _mm512_sad_epu8(_mm512_xor_si512(_mm512_loadu_si512(q + 64 * z), flip), _mm512_setzero_si512());
    pairs[z] = _mm512_add_epi64(sad, _mm512_bsrli_epi128(sad, 8));  // Σ16 + 2048 in qwords 0, 2, 4, 6
  }
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m256i lo = _mm512_cvtepi64_epi32(_mm512_permutex2var_epi64(pairs[0], even, pairs[1]));
  const __m256i hi = _mm512_cvtepi64_epi32(_mm512_permutex2var_epi64(pairs[2], even, pairs[3]));
  const __m512i sums = _mm512_sub_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), _mm512_set1_epi32(2048));
  return _mm512_mullo_epi32(sums, _mm512_set1_epi32(-32));
}

template <GgmlType T>
void row_terms(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, int64_t nb, RowTerms& r) {
  const int64_t rows = row_end - row_begin;
  if constexpr (T == GgmlType::Q6_K) {
    r.starts.resize(static_cast<size_t>(rows * nb * 16));
    for (int64_t i = 0; i < rows; ++i) {
      const int8_t* q = x.q(row_begin + i);
      int32_t* out = r.starts.data() + i * nb * 16;
      for (int64_t b = 0; b < nb; ++b) _mm512_storeu_si512(out + b * 16, offset_starts(q + b * 256));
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

// y points at row i0.
template <GgmlType T, int MR, int NV>
void tile(const ActivationBlocks& x, int64_t i0, int64_t terms_row0, const RowTerms& terms, const Strips& s,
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
      starts[i] = terms.starts.data() + (i0 + i - terms_row0) * nb * 16;
    } else {
      sums[i] = terms.sums.data() + (i0 + i - terms_row0) * nb * 8;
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
    for (int i = 0; i < MR; ++i) _mm512_mask_storeu_ps(y + i * ldy + col, mask, _mm512_add_ps(acc[i][v], bv));
  }
}

template <GgmlType T>
void run_strips(const Strips& strips, const ActivationBlocks& x, int64_t row_begin, int64_t row_end, float* yc,
                int64_t ldy, const float* bc) {
  using Tile = void (*)(const ActivationBlocks&, int64_t, int64_t, const RowTerms&, const Strips&, int64_t, int64_t,
                        float*, int64_t, const float*);
  static constexpr Tile tiles[kTileRows][kTileStrips] = {
      {tile<T, 1, 1>, tile<T, 1, 2>}, {tile<T, 2, 1>, tile<T, 2, 2>},
      {tile<T, 3, 1>, tile<T, 3, 2>}, {tile<T, 4, 1>, tile<T, 4, 2>}};
  thread_local RowTerms terms;
  for (int64_t i0 = row_begin; i0 < row_end; i0 += kTileRows) {
    const int64_t mr = std::min<int64_t>(kTileRows, row_end - i0);
    // Per tile of rows, so the scratch stays small however long the
    // prompt; cheap next to the tile's products.
    row_terms<T>(x, i0, i0 + mr, strips.nb, terms);
    for (int64_t s0 = 0; s0 < strips.count; s0 += kTileStrips) {
      const int64_t nv = std::min<int64_t>(kTileStrips, strips.count - s0);
      tiles[mr - 1][nv - 1](x, i0, i0, terms, strips, s0, strips.cols, yc + (i0 - row_begin) * ldy, ldy, bc);
    }
  }
}

template <GgmlType T>
void product(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
             int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  thread_local Strips strips;
  for (int64_t c0 = col_begin; c0 < col_end; c0 += kPanelStrips * kStripCols) {
    const int64_t cols = std::min<int64_t>(kPanelStrips * kStripCols, col_end - c0);
    pack_strips<T>(w, c0, cols, strips);
    run_strips<T>(strips, x, row_begin, row_end, y + row_begin * ldy + c0, ldy, bias != nullptr ? bias + c0 : nullptr);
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

bool kquant_pack_avx512(const WeightMatrix& w, int64_t col0, int64_t cols, Strips& s) {
  switch (w.type) {
    case GgmlType::Q4_K: pack_strips<GgmlType::Q4_K>(w, col0, cols, s); return true;
    case GgmlType::Q5_K: pack_strips<GgmlType::Q5_K>(w, col0, cols, s); return true;
    case GgmlType::Q6_K: pack_strips<GgmlType::Q6_K>(w, col0, cols, s); return true;
    default: return false;
  }
}

void kquant_strips_avx512(const Strips& s, const ActivationBlocks& x, int64_t row_begin, int64_t row_end, float* y,
                          int64_t ldy, const float* bias) {
  switch (s.type) {
    case GgmlType::Q4_K: return run_strips<GgmlType::Q4_K>(s, x, row_begin, row_end, y, ldy, bias);
    case GgmlType::Q5_K: return run_strips<GgmlType::Q5_K>(s, x, row_begin, row_end, y, ldy, bias);
    case GgmlType::Q6_K: return run_strips<GgmlType::Q6_K>(s, x, row_begin, row_end, y, ldy, bias);
    default: return;
  }
}

}  // namespace kivo::tensor::gguf::kernels

#pragma GCC pop_options
