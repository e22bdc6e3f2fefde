// Decode products (1 to 4 activation rows) of the K-quants Q4_K, Q5_K and
// Q6_K read straight from the stored blocks, on AVX-512 (BW, VL, VNNI).
//
// Each super-block is unpacked once into four registers of 64 unsigned
// values and reused for every activation row. The group scales become
// 16-bit lanes for vpdpwssd (u·x pairs from vpmaddubsw, which cannot
// saturate for u < 64), and the per-group corrections (Q4_K and Q5_K mins,
// Q6_K's −32 offset) are one 16-wide FMA per row and super-block against the
// activations' per-16 sums. The integer sums of a super-block run on two
// independent chains, so the dot latencies overlap.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "platform/tensor/gguf/block_layouts.h"
#include "platform/tensor/gguf/quant_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/tensor/gguf/kquant_unpack_avx512.h"

namespace kivo::tensor::gguf::kernels {

namespace {

constexpr int kMaxRows = 4;

inline float h2f(uint16_t h) { return _cvtsh_ss(h); }

// The cache lines kDecodePrefetchBytes past a block of `bytes`.
inline void prefetch_ahead(const void* block, size_t bytes) {
  const char* at = static_cast<const char*>(block) + kDecodePrefetchBytes;
  for (size_t line = 0; line < bytes; line += 64) _mm_prefetch(at + line, _MM_HINT_T0);
}

// Bytes 0-7 of a 128-bit register, each repeated twice (the mins of eight
// groups of 32 per group of 16).
alignas(16) constexpr int8_t kDupBytes[16] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};

// Q4_K and Q5_K: a load of 64 bytes of qs holds groups 4h and 4h + 2 in its
// low nibbles and 4h + 1, 4h + 3 in its high ones, so the activations are
// loaded as two 32-byte halves to match (measured faster than reordering
// them once per call).
struct alignas(64) WidePattern {
  int8_t b[64];
};
constexpr WidePattern groups_of_32(int a, int c) {
  WidePattern p{};
  for (int i = 0; i < 64; ++i) p.b[i] = (i & 1) ? static_cast<int8_t>(-128) : static_cast<int8_t>(i < 32 ? a : c);
  return p;
}
constexpr WidePattern kGroupPairs[4] = {groups_of_32(0, 2), groups_of_32(1, 3), groups_of_32(4, 6),
                                        groups_of_32(5, 7)};

// 16-bit lanes: lo in the low half of the register, hi in the high half.
inline __m512i halves(int16_t lo, int16_t hi) {
  return _mm512_inserti64x4(_mm512_set1_epi16(lo), _mm256_set1_epi16(hi), 1);
}

template <bool kFive, int MR>
void rows_q45_k_wide(const ActivationBlocks& x, int64_t i0, const uint8_t* row, int64_t nb, float* y, int64_t ldy) {
  using Block = std::conditional_t<kFive, blocks::Q5_K, blocks::Q4_K>;
  const auto* w = reinterpret_cast<const Block*>(row);
  const __m128i dup = _mm_load_si128(reinterpret_cast<const __m128i*>(kDupBytes));
  const __m512i low4 = _mm512_set1_epi8(0x0F), bit4 = _mm512_set1_epi8(0x10);
  // Q5_K: per register (2h + nibble), per half, the shift that takes the
  // fifth bit of its group (bit g of qh) to bit 4; left for g < 4.
  const __m512i shift[4] = {halves(4, 2), halves(3, 1), halves(0, 2), halves(1, 3)};
  __m512 acc[MR], macc[MR];
  const int8_t* xq[MR];
  const float* xs[MR];
  for (int i = 0; i < MR; ++i) {
    acc[i] = macc[i] = _mm512_setzero_ps();
    xq[i] = x.q(i0 + i);
    xs[i] = x.scales(i0 + i);
  }
  for (int64_t b = 0; b < nb; ++b) {
    const Block& blk = w[b];
    prefetch_ahead(&blk, sizeof(Block));
    uint64_t scales, mins;
    kunpack::scales_mins_k4(blk.scales, scales, mins);
    const __m512i sc8 = _mm512_broadcastq_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(scales)));
    __m512i sc[4];
    for (int z = 0; z < 4; ++z) {
      sc[z] = _mm512_shuffle_epi8(sc8, _mm512_load_si512(kGroupPairs[z].b));
    }
    const __m512 min16 = _mm512_mul_ps(
        _mm512_set1_ps(h2f(blk.dmin)),
        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(mins)), dup))));
    __m512i u[4];
    __m512i qh;
    if constexpr (kFive) qh = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh)));
    for (int h = 0; h < 2; ++h) {
      const __m512i q = _mm512_loadu_si512(blk.qs + 64 * h);
      if constexpr (kFive) {
        // Groups 4h, 4h + 2 (low nibbles) and 4h + 1, 4h + 3 (high).
        const __m512i h0 = h == 0 ? _mm512_sllv_epi16(qh, shift[0]) : _mm512_srlv_epi16(qh, shift[2]);
        const __m512i h1 = h == 0 ? _mm512_sllv_epi16(qh, shift[1]) : _mm512_srlv_epi16(qh, shift[3]);
        u[2 * h] = kunpack::select_bits512(q, _mm512_and_si512(h0, bit4), low4);
        u[2 * h + 1] = kunpack::select_bits512(_mm512_srli_epi16(q, 4), _mm512_and_si512(h1, bit4), low4);
      } else {
        u[2 * h] = _mm512_and_si512(q, low4);
        u[2 * h + 1] = _mm512_and_si512(_mm512_srli_epi16(q, 4), low4);
      }
    }
    const float d = h2f(blk.d);
    for (int i = 0; i < MR; ++i) {
      const int8_t* xb = xq[i] + b * 256;
      __m512i s[2];
      for (int z = 0; z < 4; ++z) {
        const int64_t lo = (z / 2) * 128 + (z % 2) * 32;
        const __m512i xv = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + lo))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + lo + 64)), 1);
        const __m512i p = _mm512_maddubs_epi16(u[z], xv);
        s[z & 1] = z < 2 ? _mm512_madd_epi16(p, sc[z]) : _mm512_dpwssd_epi32(s[z & 1], p, sc[z]);
      }
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(s[0], s[1])), _mm512_set1_ps(d * xs[i][b]),
                               acc[i]);
      macc[i] = _mm512_fmadd_ps(_mm512_loadu_ps(xs[i] + nb + b * 16), min16, macc[i]);
    }
  }
  for (int i = 0; i < MR; ++i) y[i * ldy] = _mm512_reduce_add_ps(_mm512_sub_ps(acc[i], macc[i]));
}

// Q6_K in 512-bit registers: the low nibbles of 64 bytes of ql are 64
// values in order, the high nibbles the next 64; qh (32 bytes, loaded into
// both halves) gives their top two bits at a different shift per half.
template <int MR>
void rows_q6_k_wide(const ActivationBlocks& x, int64_t i0, const uint8_t* row, int64_t nb, float* y, int64_t ldy) {
  const auto* w = reinterpret_cast<const blocks::Q6_K*>(row);
  const __m512i low4 = _mm512_set1_epi8(0x0F), bits45 = _mm512_set1_epi8(0x30);
  // Per 16-bit lane, low half / high half of the register.
  const __m512i up_first = _mm512_inserti64x4(_mm512_set1_epi16(4), _mm256_set1_epi16(2), 1);
  const __m512i down_second = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(2), 1);
  // Group g's scale in 16-bit lanes 8(g%4) … 8(g%4) + 7 of register g/4.
  __m512i group_index[4];
  for (int z = 0; z < 4; ++z) {
    auto lanes = [](int64_t g) { return g * 0x0001000100010001LL; };
    group_index[z] = _mm512_set_epi64(lanes(4 * z + 3), lanes(4 * z + 3), lanes(4 * z + 2), lanes(4 * z + 2),
                                      lanes(4 * z + 1), lanes(4 * z + 1), lanes(4 * z), lanes(4 * z));
  }
  __m512 acc[MR], macc[MR];
  const int8_t* xq[MR];
  const float* xs[MR];
  for (int i = 0; i < MR; ++i) {
    acc[i] = macc[i] = _mm512_setzero_ps();
    xq[i] = x.q(i0 + i);
    xs[i] = x.scales(i0 + i);
  }
  for (int64_t b = 0; b < nb; ++b) {
    const blocks::Q6_K& blk = w[b];
    prefetch_ahead(&blk, sizeof(blk));
    __m512i u[4];
    for (int n = 0; n < 2; ++n) {
      const __m512i ql = _mm512_loadu_si512(blk.ql + 64 * n);
      const __m512i qh = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh + 32 * n)));
      u[2 * n] = kunpack::select_bits512(ql, _mm512_and_si512(_mm512_sllv_epi16(qh, up_first), bits45), low4);
      u[2 * n + 1] = kunpack::select_bits512(_mm512_srli_epi16(ql, 4),
                                             _mm512_and_si512(_mm512_srlv_epi16(qh, down_second), bits45), low4);
    }
    const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.scales));
    const __m512i s16 = _mm512_castsi256_si512(_mm256_cvtepi8_epi16(s8));
    __m512i sc[4];
    for (int z = 0; z < 4; ++z) sc[z] = _mm512_permutexvar_epi16(group_index[z], s16);
    const float d = h2f(blk.d);
    const __m512 offset16 = _mm512_mul_ps(_mm512_set1_ps(32.0f * d), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(s8)));
    for (int i = 0; i < MR; ++i) {
      const int8_t* xb = xq[i] + b * 256;
      __m512i s[2];
      for (int z = 0; z < 4; ++z) {
        const __m512i p = _mm512_maddubs_epi16(u[z], _mm512_loadu_si512(xb + 64 * z));
        s[z & 1] = z < 2 ? _mm512_madd_epi16(p, sc[z]) : _mm512_dpwssd_epi32(s[z & 1], p, sc[z]);
      }
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(s[0], s[1])), _mm512_set1_ps(d * xs[i][b]),
                               acc[i]);
      macc[i] = _mm512_fmadd_ps(_mm512_loadu_ps(xs[i] + nb + b * 16), offset16, macc[i]);
    }
  }
  for (int i = 0; i < MR; ++i) y[i * ldy] = _mm512_reduce_add_ps(_mm512_sub_ps(acc[i], macc[i]));
}

}  // namespace

bool kquant_rows_avx512(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
                        int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  const int64_t mr = row_end - row_begin;
  if (mr < 1 || mr > kMaxRows) return false;
  using RowFn = void (*)(const ActivationBlocks&, int64_t, const uint8_t*, int64_t, float*, int64_t);
  static constexpr RowFn q4_k[] = {rows_q45_k_wide<false, 1>, rows_q45_k_wide<false, 2>,
                                   rows_q45_k_wide<false, 3>, rows_q45_k_wide<false, 4>};
  static constexpr RowFn q5_k[] = {rows_q45_k_wide<true, 1>, rows_q45_k_wide<true, 2>, rows_q45_k_wide<true, 3>,
                                   rows_q45_k_wide<true, 4>};
  static constexpr RowFn q6_k[] = {rows_q6_k_wide<1>, rows_q6_k_wide<2>, rows_q6_k_wide<3>, rows_q6_k_wide<4>};
  static_assert(kMaxRows == 4);
  RowFn fn = nullptr;
  switch (w.type) {
    case GgmlType::Q4_K: fn = q4_k[mr - 1]; break;
    case GgmlType::Q5_K: fn = q5_k[mr - 1]; break;
    case GgmlType::Q6_K: fn = q6_k[mr - 1]; break;
    default: return false;
  }
  const auto format = block_format(w.type);
  const int64_t nb = w.cols / format.block_length;
  const auto row_bytes = static_cast<size_t>(nb * format.block_bytes);
  const auto* base = static_cast<const uint8_t*>(w.data);
  for (int64_t j = col_begin; j < col_end; ++j) {
    float* out = y + row_begin * ldy + j;
    fn(x, row_begin, base + static_cast<size_t>(j) * row_bytes, nb, out, ldy);
    if (bias != nullptr) {
      for (int64_t i = 0; i < mr; ++i) out[i * ldy] += bias[j];
    }
  }
  return true;
}

}  // namespace kivo::tensor::gguf::kernels

#pragma GCC pop_options
