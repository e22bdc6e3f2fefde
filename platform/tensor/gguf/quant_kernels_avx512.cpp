// AVX-512 kernels (F, BW, VL, VNNI). Only this file's functions use these
// instructions; they are reached only after the CPU flags were checked.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/tensor/gguf/block_layouts.h"

#include "platform/tensor/gguf/block_formats.h"
#include "platform/tensor/gguf/quant_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")
// GCC 12's own intrinsic headers trip these on casts and reductions.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kivo::tensor::gguf::kernels {

namespace {

// Legacy formats (32-value blocks) in strips (quant_kernels.h): one dpbusd
// adds 4 products to each of 16 columns of one row; a block's sum starts at
// −128·Σx (kept with the activations), so it is the exact signed dot, and
// is scaled once per block by dx·d of each column.
void interleave(GgmlType type, const Panel& p, Strips& s) {
  // Rounds the columns up to whole strips of 16 and splits each column into steps of 4 values, so
  // one step of one strip fills 64 bytes. With k = 64 and 20 columns there are 2 strips of 16
  // steps, 2048 bytes in all, and column 17 lands in strip 1, slot 1, starting at byte 1028.
  const int64_t groups = (p.cols + 15) / 16;
  const int64_t steps = p.k / 4;
  s.type = type;
  s.k = p.k;
  s.nb = p.blocks;
  s.count = groups;
  s.cols = p.cols;
  s.q.resize(static_cast<size_t>(groups * steps * 64));
  s.scale.resize(static_cast<size_t>(groups * p.blocks * 16));
  s.min.resize(static_cast<size_t>(groups * p.blocks * 16));
  bool has_m = false;
  for (int64_t g = 0; g < groups; ++g) {
    for (int c = 0; c < 16; ++c) {
      const int64_t col = g * 16 + c;
      uint8_t* out = s.q.data() + g * steps * 64 + c * 4;
      float* d = s.scale.data() + g * p.blocks * 16 + c;
      float* m = s.min.data() + g * p.blocks * 16 + c;
      if (col < p.cols) {
        const uint8_t* in = p.q + col * p.k;
        for (int64_t t = 0; t < steps; ++t) {
          uint32_t four;
          std::memcpy(&four, in + t * 4, 4);
          // Flipping the top bit of each byte adds 128 to a signed value: −3 becomes 125. dpbusd
          // needs its weight operand unsigned, and the −128·Σx start value in legacy_tile cancels
          // the shift.
          four ^= 0x80808080u;
          std::memcpy(out + t * 64, &four, 4);
        }
        for (int64_t b = 0; b < p.blocks; ++b) {
          d[b * 16] = p.d[col * p.blocks + b];
          m[b * 16] = p.aux[col * p.blocks + b];
          has_m = has_m || m[b * 16] != 0.0f;
        }
      } else {
        // Padding columns hold 0x80, which is zero after the shift, and zero scales and minimums.
        // The buffers are reused between calls, so these slots must be written or old contents
        // would remain.
        for (int64_t t = 0; t < steps; ++t) std::memset(out + t * 64, 0x80, 4);
        for (int64_t b = 0; b < p.blocks; ++b) d[b * 16] = m[b * 16] = 0.0f;
      }
    }
  }
  // Set only if some block has a nonzero minimum; legacy_tile then skips the whole minimum term
  // for symmetric weights.
  s.has_min = has_m;
}

// r[c] holds 16 dwords of column c; afterwards r[t] holds dword t of the 16
// columns.
inline void transpose_dwords(__m512i r[16]) {
  __m512i t[16];
  // Works on four rows at a time inside each 128-bit lane. After the dword and qword unpacks, lane
  // L of u[4 * i + e] holds dword 4·L + e of rows 4·i to 4·i + 3.
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  __m512i u[16];
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // Moves whole 128-bit lanes to gather the same lane from all four row groups. 0x44 and 0xEE pick
  // lanes 0–1 and 2–3 of each source, then 0x88 and 0xDD pick the even and odd ones, so r[4 * L +
  // e] ends up with dword 4·L + e of rows 0 to 15 in order.
  for (int e = 0; e < 4; ++e) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x44), x1 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xEE);
    const __m512i y0 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xEE);
    r[e] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    r[4 + e] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
    r[8 + e] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    r[12 + e] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
  }
}

// Q8_0 rows straight from their blocks into strips, two blocks (16 dwords
// per row) per transpose.
void pack_q8_0(const WeightMatrix& w, int64_t col0, int64_t cols, Strips& s) {
  const int64_t k = w.cols, nb = k / 32;
  s.type = GgmlType::Q8_0;
  s.k = k;
  s.nb = nb;
  s.cols = cols;
  s.has_min = false;
  s.count = (cols + 15) / 16;
  // k · 16 bytes per strip equals the k / 4 steps of 64 bytes that interleave lays out, so
  // legacy_tile reads both packings alike.
  s.q.resize(static_cast<size_t>(s.count * k * 16));
  s.scale.resize(static_cast<size_t>(s.count * nb * 16));
  // Q8_0 has no minimums. The buffer is left empty, so has_min must stay false or legacy_tile
  // would read past it.
  s.min.clear();
  const auto* base = static_cast<const blocks::Q8_0*>(w.data);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t st = 0; st < s.count; ++st) {
    const int valid = static_cast<int>(std::min<int64_t>(16, cols - st * 16));
    const blocks::Q8_0* rows[16];
    // Each strip column is one row of w, stored as nb consecutive blocks. Entries from valid
    // upward stay unset and must not be dereferenced, which is why the loops below test c against
    // valid.
    for (int c = 0; c < valid; ++c) rows[c] = base + (col0 + st * 16 + c) * nb;
    uint8_t* q = s.q.data() + st * k * 16;
    float* scale = s.scale.data() + st * nb * 16;
    for (int64_t b = 0; b < nb; b += 2) {
      // With an odd block count the last pass has no second block: its upper half is filled with
      // zeros rather than read past the row.
      const bool pair = b + 1 < nb;
      __m512i r[16];
      for (int c = 0; c < 16; ++c) {
        if (c >= valid) {
          // A zero here becomes 0x80 after the flip below, the same padding value interleave
          // writes.
          r[c] = _mm512_setzero_si512();
          continue;
        }
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[c][b].qs));
        const __m256i hi =
            pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[c][b + 1].qs)) : _mm256_setzero_si256();
        r[c] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
      }
      transpose_dwords(r);
      uint8_t* out = q + b * 8 * 64;
      // A block takes 8 registers of 64 bytes. Storing 16 for an unpaired last block would run
      // into the next strip, or past the buffer on the last one.
      for (int t = 0; t < (pair ? 16 : 8); ++t) _mm512_storeu_si512(out + t * 64, _mm512_xor_si512(r[t], flip));
    }
    for (int64_t b = 0; b < nb; ++b) {
      alignas(64) float d[16];
      // The block scale is stored in half precision and widened here; padding columns get 0 so
      // that their results stay zero.
      for (int c = 0; c < 16; ++c) d[c] = c < valid ? _cvtsh_ss(rows[c][b].d) : 0.0f;
      _mm512_storeu_ps(scale + b * 16, _mm512_load_ps(d));
    }
  }
}

// y points at row i0.
template <int MR, int NV>
void legacy_tile(const ActivationBlocks& x, int64_t i0, const Strips& w, int64_t g0, int64_t cols, float* y,
                 int64_t ldy, const float* bias) {
  const int64_t nb = w.nb;
  const int64_t steps = nb * 8;
  __m512 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  const int8_t* xq[MR];
  const float* xs[MR];
  for (int i = 0; i < MR; ++i) {
    xq[i] = x.q(i0 + i);
    xs[i] = x.scales(i0 + i);
  }
  for (int64_t b = 0; b < nb; ++b) {
    __m512i iacc[MR][NV];
    for (int i = 0; i < MR; ++i) {
      // The third run of nb floats in the activation scales holds −128·Σx for each block. For a
      // single product with w = −3 and x = 10, the stored byte 125 gives 1250, and the start of
      // −1280 brings it to −30. The sums are integers of at most 520192 in size, so the float
      // holds them exactly.
      const __m512i start = _mm512_set1_epi32(static_cast<int32_t>(xs[i][2 * nb + b]));
      for (int v = 0; v < NV; ++v) iacc[i][v] = start;
    }
    for (int t = 0; t < 8; ++t) {
      __m512i wv[NV];
      for (int v = 0; v < NV; ++v) wv[v] = _mm512_loadu_si512(w.q.data() + ((g0 + v) * steps + b * 8 + t) * 64);
      for (int i = 0; i < MR; ++i) {
        // The same 4 activation bytes are broadcast to all 16 lanes, because each lane holds the
        // matching 4 weights of a different column.
        int32_t four;
        std::memcpy(&four, xq[i] + b * 32 + t * 4, 4);
        const __m512i xv = _mm512_set1_epi32(four);
        for (int v = 0; v < NV; ++v) iacc[i][v] = _mm512_dpbusd_epi32(iacc[i][v], wv[v], xv);
      }
    }
    __m512 dw[NV], mw[NV];
    for (int v = 0; v < NV; ++v) {
      dw[v] = _mm512_loadu_ps(w.scale.data() + ((g0 + v) * nb + b) * 16);
      // mw stays unset without minimums, so its use below has to sit behind the same has_min test.
      if (w.has_min) mw[v] = _mm512_loadu_ps(w.min.data() + ((g0 + v) * nb + b) * 16);
    }
    for (int i = 0; i < MR; ++i) {
      const __m512 dx = _mm512_set1_ps(xs[i][b]);
      for (int v = 0; v < NV; ++v) {
        acc[i][v] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(iacc[i][v]), _mm512_mul_ps(dw[v], dx), acc[i][v]);
      }
      if (w.has_min) {
        // The second run of nb floats is the block's activation sum already multiplied by dx.
        // Multiplying it by a column's minimum gives the contribution of a constant added to all
        // 32 weights.
        const __m512 s = _mm512_set1_ps(xs[i][nb + b]);
        for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(s, mw[v], acc[i][v]);
      }
    }
  }
  for (int v = 0; v < NV; ++v) {
    const int64_t col = (g0 + v) * 16;
    const int64_t valid = std::min<int64_t>(16, cols - col);
    // Limits the last strip to real columns, both when reading bias and when writing y. With 40
    // columns, strip 2 starts at column 32 and has 8 valid ones, giving mask 0xFF.
    const __mmask16 mask = valid >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << valid) - 1);
    const __m512 b = bias != nullptr ? _mm512_maskz_loadu_ps(mask, bias + col) : _mm512_setzero_ps();
    for (int i = 0; i < MR; ++i) _mm512_mask_storeu_ps(y + i * ldy + col, mask, _mm512_add_ps(acc[i][v], b));
  }
}

// K-quants: 256-value super-blocks. u·x pairs (maddubs, no saturation for
// u < 64) are weighted by the per-pair group scale (dpwssd) in int32 over a
// super-block, then scaled in float.
template <int MR, int NR>
void k_tile(const ActivationBlocks& x, int64_t i0, const Panel& p, int64_t j0, float* y, int64_t ldy,
            const float* bias) {
  const int64_t nb = p.blocks;
  __m512 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int r = 0; r < NR; ++r) acc[i][r] = _mm512_setzero_ps();
  const int8_t* xq[MR];
  const float* xs[MR];
  for (int i = 0; i < MR; ++i) {
    xq[i] = x.q(i0 + i);
    xs[i] = x.scales(i0 + i);
  }
  const uint8_t* wu[NR];
  const int16_t* wsc[NR];
  const float* wd[NR];
  const float* wc[NR];
  for (int r = 0; r < NR; ++r) {
    wu[r] = p.q + (j0 + r) * p.k;
    // There is one 16-bit scale for each pair of weights, hence k / 2 per column, while aux holds
    // 16 floats per super-block.
    wsc[r] = p.sc + (j0 + r) * p.k / 2;
    wd[r] = p.d + (j0 + r) * nb;
    wc[r] = p.aux + (j0 + r) * nb * 16;
  }
  for (int64_t b = 0; b < nb; ++b) {
    __m512i iacc[MR][NR];
    for (int i = 0; i < MR; ++i)
      for (int r = 0; r < NR; ++r) iacc[i][r] = _mm512_setzero_si512();
    // Four registers of 64 values cover the 256 of a super-block. The weight bytes are used
    // unsigned and without an offset, so the sums start at zero here.
    for (int c = 0; c < 4; ++c) {
      const int64_t at = b * 256 + c * 64;
      __m512i w[NR], sc[NR];
      for (int r = 0; r < NR; ++r) {
        w[r] = _mm512_loadu_si512(wu[r] + at);
        sc[r] = _mm512_loadu_si512(wsc[r] + at / 2);
      }
      for (int i = 0; i < MR; ++i) {
        const __m512i xv = _mm512_loadu_si512(xq[i] + at);
        for (int r = 0; r < NR; ++r) {
          // maddubs adds two u·x products into 16 bits: with u at most 63 and x within ±127 the
          // sum is at most 16002 in size, well under 32767. dpwssd then multiplies each pair by
          // its scale and adds neighbouring pairs into 32 bits.
          iacc[i][r] = _mm512_dpwssd_epi32(iacc[i][r], _mm512_maddubs_epi16(w[r], xv), sc[r]);
        }
      }
    }
    for (int i = 0; i < MR; ++i) {
      // In this format the scales are followed by 16 activation sums per super-block, one per
      // group of 16 values, already multiplied by the activation scale.
      const __m512 sums = _mm512_loadu_ps(xs[i] + nb + b * 16);
      for (int r = 0; r < NR; ++r) {
        const __m512 scale = _mm512_set1_ps(xs[i][b] * wd[r][b]);
        acc[i][r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(iacc[i][r]), scale, acc[i][r]);
        // Adds each group's sum times its weight constant from aux. The lanes of this term are
        // groups while those of the integer term are positions, which does not matter because all
        // lanes are summed at the end.
        acc[i][r] = _mm512_fmadd_ps(sums, _mm512_loadu_ps(wc[r] + b * 16), acc[i][r]);
      }
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int r = 0; r < NR; ++r) {
      // Rows are absolute here: y is the start of the whole output, unlike legacy_tile, where it
      // already points at row i0.
      y[(i0 + i) * ldy + j0 + r] = _mm512_reduce_add_ps(acc[i][r]) + (bias != nullptr ? bias[j0 + r] : 0.0f);
    }
  }
}

// Loads up to 16 weights as floats; at counts elements, not bytes. Lanes outside the mask are not
// read and come back as zero, so a row's tail can end right at the end of the buffer.
inline __m512 load_weights(GgmlType type, const void* w, int64_t at, __mmask16 mask) {
  switch (type) {
    case GgmlType::F16:
      return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(w) + at));
    case GgmlType::BF16:
      // A BF16 value is the upper half of a 32-bit float, so widening and shifting left by 16 bits
      // rebuilds it without any arithmetic.
      return _mm512_castsi512_ps(
          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(w) + at)), 16));
    default: return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(w) + at);
  }
}

template <int MR, int NR>
void float_tile(const ActivationBlocks& x, int64_t i0, GgmlType type, const void* w, int64_t j0, float* y,
                int64_t ldy, const float* bias) {
  const int64_t k = x.cols();
  __m512 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int r = 0; r < NR; ++r) acc[i][r] = _mm512_setzero_ps();
  for (int64_t l = 0; l < k; l += 16) {
    // The last step covers what is left of the row. With k = 20 the second step has 4 values and
    // mask 0xF; the zeroed lanes add nothing to the sums.
    const __mmask16 mask = k - l >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (k - l)) - 1);
    __m512 wv[NR];
    for (int r = 0; r < NR; ++r) wv[r] = load_weights(type, w, (j0 + r) * k + l, mask);
    for (int i = 0; i < MR; ++i) {
      // The activation is loaded once per row and used against all NR weight rows, whose registers
      // were loaded once for all MR rows.
      const __m512 xv = _mm512_maskz_loadu_ps(mask, x.x_row(i0 + i) + l);
      for (int r = 0; r < NR; ++r) acc[i][r] = _mm512_fmadd_ps(xv, wv[r], acc[i][r]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int r = 0; r < NR; ++r) {
      y[(i0 + i) * ldy + j0 + r] = _mm512_reduce_add_ps(acc[i][r]) + (bias != nullptr ? bias[j0 + r] : 0.0f);
    }
  }
}

// Tile tables: entry [mr - 1][nr - 1] handles an mr × nr corner.
template <template <int, int> class Fn, int MR, int NR>
struct Table {
  using Tile = decltype(&Fn<1, 1>::run);
  std::array<std::array<Tile, NR>, MR> tiles;
  // Filled at compile time by recursion over both sizes, so picking a tile at run time is a single
  // indexed call. The if constexpr tests end the recursion and keep tiles larger than MR × NR from
  // being instantiated.
  constexpr Table() : tiles{} { fill<1>(); }
  template <int M>
  constexpr void fill() {
    if constexpr (M <= MR) {
      fill_row<M, 1>();
      fill<M + 1>();
    }
  }
  template <int M, int N>
  constexpr void fill_row() {
    if constexpr (N <= NR) {
      tiles[M - 1][N - 1] = &Fn<M, N>::run;
      fill_row<M, N + 1>();
    }
  }
};

// A function template cannot be passed as a template template argument, so each tile is wrapped in
// a struct with a static run that Table can name.
template <int M, int N>
struct LegacyTile {
  static void run(const ActivationBlocks& x, int64_t i0, const Strips& w, int64_t g0, int64_t cols, float* y,
                  int64_t ldy, const float* bias) {
    legacy_tile<M, N>(x, i0, w, g0, cols, y, ldy, bias);
  }
};
template <int M, int N>
struct KTile {
  static void run(const ActivationBlocks& x, int64_t i0, const Panel& p, int64_t j0, float* y, int64_t ldy,
                  const float* bias) {
    k_tile<M, N>(x, i0, p, j0, y, ldy, bias);
  }
};
template <int M, int N>
struct FloatTile {
  static void run(const ActivationBlocks& x, int64_t i0, GgmlType type, const void* w, int64_t j0, float* y,
                  int64_t ldy, const float* bias) {
    float_tile<M, N>(x, i0, type, w, j0, y, ldy, bias);
  }
};

constexpr int kLegacyMR = 4, kLegacyNV = 2;  // 4 rows × 32 columns
constexpr int kKMR = 4, kKNR = 2;
// 16 accumulators, 4 weight registers and one activation register fit in the 32 vector registers.
constexpr int kFloatMR = 4, kFloatNR = 4;

// y points at row_begin here, not at row 0. Callers holding the start of the whole output must add
// the offset first, as legacy does.
void legacy_strips(const Strips& w, const ActivationBlocks& x, int64_t row_begin, int64_t row_end, float* y,
                   int64_t ldy, const float* bias) {
  static constexpr Table<LegacyTile, kLegacyMR, kLegacyNV> table;
  if (legacy_tiles_usable(w)) {
    // The result counts the leading rows already written. y and row_begin move on together, so the
    // loop below handles just the remainder and does nothing if none is left.
    const int64_t done = legacy_strips_amx(w, x, row_begin, row_end, y, ldy, bias);
    y += done * ldy;
    row_begin += done;
  }
  for (int64_t i0 = row_begin; i0 < row_end; i0 += kLegacyMR) {
    // The last tile shrinks to the rows and strips that remain: 7 rows run as a tile of 4 and one
    // of 3.
    const int64_t mr = std::min<int64_t>(kLegacyMR, row_end - i0);
    for (int64_t g0 = 0; g0 < w.count; g0 += kLegacyNV) {
      const int64_t nv = std::min<int64_t>(kLegacyNV, w.count - g0);
      table.tiles[mr - 1][nv - 1](x, i0, w, g0, w.cols, y + (i0 - row_begin) * ldy, ldy, bias);
    }
  }
}

void legacy(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
            const float* bias) {
  // A row or two (decoding) does not repay the interleaving pass.
  if (row_end - row_begin < 3) return avx2_kernels().legacy(x, row_begin, row_end, p, y, ldy, bias);
  // Kept per thread, so calls on different threads do not share buffers and later calls on one
  // thread reuse the allocated memory.
  thread_local Strips scratch;
  interleave(GgmlType::Q8_0, p, scratch);
  // Shifts y to the first row, since legacy_strips counts rows from row_begin while this function
  // receives the start of the whole output.
  legacy_strips(scratch, x, row_begin, row_end, y + row_begin * ldy, ldy, bias);
}

void k_quant(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& p, float* y, int64_t ldy,
             const float* bias) {
  static constexpr Table<KTile, kKMR, kKNR> table;
  for (int64_t i0 = row_begin; i0 < row_end; i0 += kKMR) {
    const int64_t mr = std::min<int64_t>(kKMR, row_end - i0);
    for (int64_t j0 = 0; j0 < p.cols; j0 += kKNR) {
      const int64_t nr = std::min<int64_t>(kKNR, p.cols - j0);
      table.tiles[mr - 1][nr - 1](x, i0, p, j0, y, ldy, bias);
    }
  }
}

void floats(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, GgmlType type, const void* w,
            int64_t cols, float* y, int64_t ldy, const float* bias) {
  static constexpr Table<FloatTile, kFloatMR, kFloatNR> table;
  // Weight tiles outside: each few weight rows are read once for all rows.
  for (int64_t j0 = 0; j0 < cols; j0 += kFloatNR) {
    const int64_t nr = std::min<int64_t>(kFloatNR, cols - j0);
    for (int64_t i0 = row_begin; i0 < row_end; i0 += kFloatMR) {
      const int64_t mr = std::min<int64_t>(kFloatMR, row_end - i0);
      table.tiles[mr - 1][nr - 1](x, i0, type, w, j0, y, ldy, bias);
    }
  }
}

// 256-bit VNNI (AVX-512 VL): one instruction per dot step.
struct VnniDots {
  // Adds four u·s products to each 32-bit lane. The argument order matters: the first factor is
  // read as unsigned bytes and the second as signed.
  static __m256i dot_u8s8(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_epi32(acc, u, s); }
  // maddubs saturates at 16 bits, so u has to be small enough for two products to fit; u up to 127
  // is, as 2 · 127 · 128 = 32512. w weights each pair before the 32-bit sum.
  static __m256i dot_u8s8_w16(__m256i acc, __m256i u, __m256i s, __m256i w) {
    return _mm256_dpwssd_epi32(acc, _mm256_maddubs_epi16(u, s), w);
  }
};

#include "platform/tensor/gguf/quant_row_dots.h"

bool rows(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
          int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
  // The K-quant row kernel gets the first try. When it returns false, the generic row product runs
  // with the VNNI dots, and its own result tells the caller whether the work was done.
  if (kquant_rows_avx512(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end)) return true;
  return rows_product<VnniDots>(w, x, bias, y, ldy, row_begin, row_end, col_begin, col_end);
}

}  // namespace

// Blocks of 32 values (two registers of 16) as the scalar quantizer makes
// them: same scale, same rounding (to nearest even), same sums.
void quantize_row(const float* x, int64_t k, bool legacy, int8_t* q, float* s) {
  const int64_t block = legacy ? 32 : 256;
  // Only whole blocks are converted; a remainder of k would be left out, so k should be a multiple
  // of 32 or 256.
  const int64_t blocks = k / block;
  // A mask with all bits but the sign, which turns a float into its absolute value.
  const __m512 sign_off = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  for (int64_t b = 0; b < blocks; ++b) {
    const float* xb = x + b * block;
    __m512 m = _mm512_setzero_ps();
    for (int64_t j = 0; j < block; j += 16) m = _mm512_max_ps(m, _mm512_and_ps(_mm512_loadu_ps(xb + j), sign_off));
    const float amax = _mm512_reduce_max_ps(m);
    const float d = amax / 127.0f;
    // An all-zero block gets factor 0 instead of a division by zero, so its scale, values and sums
    // all become 0. Otherwise the largest magnitude maps to 127: with amax = 2.54 the factor is 50
    // and 1.0 becomes 50.
    const __m512 inv = _mm512_set1_ps(amax > 0 ? 127.0f / amax : 0.0f);
    const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
    int sums[16];
    for (int64_t j = 0; j < block; j += 16) {
      // Clamping keeps rounding in the factor from pushing a value past ±127, so −128 does not
      // occur for finite input.
      const __m512 scaled = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(xb + j), inv), lo), hi);
      const __m512i v = _mm512_cvtps_epi32(scaled);  // current rounding mode: nearest even
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * block + j), _mm512_cvtsepi32_epi8(v));
      // One integer sum per 16 values. A legacy block fills only the first two entries, a K-quant
      // block all 16.
      sums[j / 16] = _mm512_reduce_add_epi32(v);
    }
    s[b] = d;
    if (legacy) {
      // Legacy scales take 3 · blocks floats: the scales, then the scaled sums, then the −128·Σx
      // starts that legacy_tile reads. The K-quant form takes 17 · blocks: the scales, then 16
      // scaled sums per block. Writer and tiles must keep the same order.
      s[blocks + b] = d * static_cast<float>(sums[0] + sums[1]);
      s[2 * blocks + b] = static_cast<float>(-128 * (sums[0] + sums[1]));
    } else {
      for (int g = 0; g < 16; ++g) s[blocks + b * 16 + g] = d * static_cast<float>(sums[g]);
    }
  }
}

namespace {

bool pack_strips(const WeightMatrix& w, int64_t col0, int64_t cols, Strips& s) {
  if (w.type == GgmlType::Q8_0) {
    pack_q8_0(w, col0, cols, s);
    return true;
  }
  // Other types go to the K-quant packer, and its result is passed on so the caller knows whether
  // s was filled.
  return kquant_pack_avx512(w, col0, cols, s);
}

void strips(const Strips& s, const ActivationBlocks& x, int64_t row_begin, int64_t row_end, float* y, int64_t ldy,
            const float* bias) {
  // The tag stored in the strips picks the kernel. The five legacy types share one layout of
  // shifted bytes, scales and optional minimums, so one kernel serves them all.
  switch (s.type) {
    case GgmlType::Q4_0:
    case GgmlType::Q4_1:
    case GgmlType::Q5_0:
    case GgmlType::Q5_1:
    case GgmlType::Q8_0: return legacy_strips(s, x, row_begin, row_end, y, ldy, bias);
    default: return kquant_strips_avx512(s, x, row_begin, row_end, y, ldy, bias);
  }
}

}  // namespace

KernelSet avx512_kernels() {
  // These six are matched by position, so their order must follow the members of KernelSet; the
  // strip functions are then assigned by name.
  KernelSet set{legacy, k_quant, floats, quantize_row, rows, kquant_matmul_avx512};
  set.pack_strips = pack_strips;
  set.panel_strips = interleave;
  set.strips = strips;
  return set;
}

}  // namespace kivo::tensor::gguf::kernels

#pragma GCC pop_options
