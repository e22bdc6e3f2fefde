// Row-at-a-time products that read the weight blocks in place (Q8_0, Q4_K,
// Q5_K, Q6_K): the path for a few activation rows (decoding), where packing
// a weight panel per call would cost more than the product itself.
//
// Internal to the GGUF layer and written once for 256-bit registers: the
// AVX2 and AVX-512 kernel files include it inside an anonymous namespace,
// under their own target options, with `Ops` giving the two integer dot
// steps of their instruction set:
//   Ops::dot_u8s8(acc, u, s)        acc + Σ₄ u·s per 32-bit lane (u unsigned)
//   Ops::dot_u8s8_w16(acc, u, s, w) acc + Σ₂ (u·s pair sums)·w per 32-bit lane
// Each weight row is read once for all activation rows (they stay in L1).
//
// Requires <immintrin.h>, block_layouts.h and quant_matmul.h.

inline float rows_hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float rows_h2f(uint16_t h) { return _cvtsh_ss(h); }

// Up to this many activation rows per call (the caller checks).
constexpr int kRowsMax = 8;

template <class Ops>
void rows_q8_0(const ActivationBlocks& x, int64_t i0, int64_t mr, const blocks::Q8_0* w, int64_t nb, float* y,
               int64_t ldy) {
  __m256 acc[kRowsMax];
  for (int64_t i = 0; i < mr; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs));
    const __m256i u = _mm256_sign_epi8(wv, wv);  // |w|; −128 reads as 128 unsigned
    const float dw = rows_h2f(w[b].d);
    for (int64_t i = 0; i < mr; ++i) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q(i0 + i) + b * 32));
      const __m256i dot = Ops::dot_u8s8(_mm256_setzero_si256(), u, _mm256_sign_epi8(xv, wv));
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(dw * x.scales(i0 + i)[b]), acc[i]);
    }
  }
  for (int64_t i = 0; i < mr; ++i) y[i * ldy] = rows_hsum(acc[i]);
}

// 16-bit lanes 0-7 weighted by a, 8-15 by b (two groups of 16 values).
inline __m256i rows_scale_pair(int a, int b) {
  return _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(b)), _mm_set1_epi16(static_cast<int16_t>(a)));
}

// Q4_K and Q5_K: eight groups of 32 with 6-bit scales and mins.
template <class Ops, bool kFive>
void rows_q45_k(const ActivationBlocks& x, int64_t i0, int64_t mr, const uint8_t* row, int64_t nb, float* y,
                int64_t ldy) {
  using Block = std::conditional_t<kFive, blocks::Q5_K, blocks::Q4_K>;
  const auto* w = reinterpret_cast<const Block*>(row);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256 acc[kRowsMax];
  float mins[kRowsMax] = {};
  for (int64_t i = 0; i < mr; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const Block& blk = w[b];
    uint8_t sc[8], mn[8];
    for (int j = 0; j < 8; ++j) blocks::scale_min_k4(j, blk.scales, sc[j], mn[j]);
    __m256i u[8];
    __m256i qh;
    if constexpr (kFive) qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh));
    for (int j = 0; j < 4; ++j) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qs + 32 * j));
      u[2 * j] = _mm256_and_si256(q, low4);
      u[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      if constexpr (kFive) {
        for (int part = 0; part < 2; ++part) {
          const __m256i bit = _mm256_set1_epi8(static_cast<char>(1u << (2 * j + part)));
          const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(qh, bit), bit);
          u[2 * j + part] = _mm256_or_si256(u[2 * j + part], _mm256_and_si256(set, _mm256_set1_epi8(16)));
        }
      }
    }
    const float d = rows_h2f(blk.d), dmin = rows_h2f(blk.dmin);
    for (int64_t i = 0; i < mr; ++i) {
      const int8_t* xq = x.q(i0 + i) + b * 256;
      __m256i isum = _mm256_setzero_si256();
      for (int g = 0; g < 8; ++g) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * g));
        isum = Ops::dot_u8s8_w16(isum, u[g], xv, _mm256_set1_epi16(sc[g]));
      }
      const float* xs = x.scales(i0 + i);
      const float* sums = xs + nb + b * 16;  // dx · Σ x per 16 values
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps(d * xs[b]), acc[i]);
      float m = 0;
      for (int g = 0; g < 8; ++g) m += static_cast<float>(mn[g]) * (sums[2 * g] + sums[2 * g + 1]);
      mins[i] += dmin * m;
    }
  }
  for (int64_t i = 0; i < mr; ++i) y[i * ldy] = rows_hsum(acc[i]) - mins[i];
}

// Q6_K: sixteen groups of 16 with signed 8-bit scales, values u − 32.
template <class Ops>
void rows_q6_k(const ActivationBlocks& x, int64_t i0, int64_t mr, const uint8_t* row, int64_t nb, float* y,
               int64_t ldy) {
  const auto* w = reinterpret_cast<const blocks::Q6_K*>(row);
  const __m256i low4 = _mm256_set1_epi8(0x0F), two = _mm256_set1_epi8(3);
  __m256 acc[kRowsMax];
  float offs[kRowsMax] = {};
  for (int64_t i = 0; i < mr; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const blocks::Q6_K& blk = w[b];
    // u[c]: values 32c … 32c + 31, groups 2c and 2c + 1.
    __m256i u[8];
    for (int n = 0; n < 2; ++n) {
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.ql + 64 * n));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.ql + 64 * n + 32));
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qh + 32 * n));
      u[4 * n] = _mm256_or_si256(_mm256_and_si256(ql0, low4), _mm256_slli_epi16(_mm256_and_si256(qh, two), 4));
      u[4 * n + 1] = _mm256_or_si256(_mm256_and_si256(ql1, low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), two), 4));
      u[4 * n + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), two), 4));
      u[4 * n + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), two), 4));
    }
    __m256i scales[8];
    for (int c = 0; c < 8; ++c) scales[c] = rows_scale_pair(blk.scales[2 * c], blk.scales[2 * c + 1]);
    const float d = rows_h2f(blk.d);
    for (int64_t i = 0; i < mr; ++i) {
      const int8_t* xq = x.q(i0 + i) + b * 256;
      __m256i isum = _mm256_setzero_si256();
      for (int c = 0; c < 8; ++c) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * c));
        isum = Ops::dot_u8s8_w16(isum, u[c], xv, scales[c]);
      }
      const float* xs = x.scales(i0 + i);
      const float* sums = xs + nb + b * 16;
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps(d * xs[b]), acc[i]);
      float o = 0;
      for (int g = 0; g < 16; ++g) o += static_cast<float>(blk.scales[g]) * sums[g];
      offs[i] += 32.0f * d * o;
    }
  }
  for (int64_t i = 0; i < mr; ++i) y[i * ldy] = rows_hsum(acc[i]) - offs[i];
}

// y[i·ldy + j] for activation rows [row_begin, row_end) (at most kRowsMax)
// and weight rows [col_begin, col_end); false when the format has no such
// kernel (the caller takes the panel path).
template <class Ops>
bool rows_product(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
                  int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  const int64_t mr = row_end - row_begin;
  if (mr > kRowsMax) return false;
  const auto format = block_format(w.type);
  const int64_t nb = w.cols / format.block_length;
  const auto row_bytes = static_cast<size_t>(nb * format.block_bytes);
  const auto* base = static_cast<const uint8_t*>(w.data);
  using RowFn = void (*)(const ActivationBlocks&, int64_t, int64_t, const uint8_t*, int64_t, float*, int64_t);
  RowFn fn = nullptr;
  switch (w.type) {
    case GgmlType::Q8_0:
      fn = [](const ActivationBlocks& a, int64_t i0, int64_t m, const uint8_t* r, int64_t n, float* out, int64_t ld) {
        rows_q8_0<Ops>(a, i0, m, reinterpret_cast<const blocks::Q8_0*>(r), n, out, ld);
      };
      break;
    case GgmlType::Q4_K: fn = &rows_q45_k<Ops, false>; break;
    case GgmlType::Q5_K: fn = &rows_q45_k<Ops, true>; break;
    case GgmlType::Q6_K: fn = &rows_q6_k<Ops>; break;
    default: return false;
  }
  for (int64_t j = col_begin; j < col_end; ++j) {
    float* out = y + row_begin * ldy + j;
    fn(x, row_begin, mr, base + static_cast<size_t>(j) * row_bytes, nb, out, ldy);
    if (bias != nullptr) {
      for (int64_t i = 0; i < mr; ++i) out[i * ldy] += bias[j];
    }
  }
  return true;
}
