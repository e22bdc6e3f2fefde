// The legacy strips' product on the tile-matrix unit (AMX-INT8): one
// tdpbsud multiplies 16 activation rows by a 16-column strip over a whole
// 32-value block, where the VNNI kernel needs 32 dpbusd. Each block's
// integer sums then take the same float steps as in the VNNI kernel
// (−128·Σx added, times dx·d, accumulated block after block), so the
// results are the same to the bit.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tensor/amx_tiles.h"
#include "platform/tensor/gguf/quant_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512vl,avx512dq,amx-tile,amx-int8")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kivo::tensor::gguf {

namespace {

std::atomic<bool> g_tiles_enabled{true};

bool tiles_offered() { return amx_tiles_usable(AmxTiles::Int8); }

bool env_allows_tiles() {
  const char* value = std::getenv("KIVO_GGUF_AMX");
  return value == nullptr || std::strcmp(value, "0") != 0;
}


}  // namespace

bool matrix_tiles_available() {
  static const bool offered = tiles_offered() && env_allows_tiles();
  return offered;
}

void set_matrix_tiles(bool enabled) { g_tiles_enabled.store(enabled, std::memory_order_relaxed); }

bool matrix_tiles_enabled() { return g_tiles_enabled.load(std::memory_order_relaxed) && matrix_tiles_available(); }

namespace kernels {

bool legacy_tiles_usable(const Strips& w) {
  return !w.has_min && matrix_tiles_enabled();
}

namespace {

constexpr int kRows = 16;

// Block b of 16 activation rows times one strip into sum tile C (A and B
// the operand tiles it uses). A macro: GCC's tile intrinsics take the tile
// numbers as literal text.
#define KIVO_BLOCK_SUMS(C, A, B, b)            \
  do {                                         \
    _tile_zero(C);                             \
    _tile_loadd(A, xq + (b) * 32, k);          \
    _tile_loadd(B, wq + (b) * 8 * 64, 64);     \
    _tile_dpbsud(C, A, B);                     \
  } while (false)

// Block b's sums (stored from its tile) into the float accumulators, as
// the VNNI kernel does: the sum starts at −128·Σx (the weights are stored
// as q + 128; both are integers below 2^24, so adding them in float is
// exact), then times dx·d.
inline void scale_sums(const int32_t (&sums)[kRows][16], const float* const (&xs)[kRows], int64_t nb, int64_t b,
                       __m512 dw, __m512 (&acc)[kRows]) {
  for (int r = 0; r < kRows; ++r) {
    const __m512 offset = _mm512_set1_ps(xs[r][2 * nb + b]);
    const __m512 sum = _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_load_si512(sums[r])), offset);
    acc[r] = _mm512_fmadd_ps(sum, _mm512_mul_ps(dw, _mm512_set1_ps(xs[r][b])), acc[r]);
  }
}

}  // namespace

int64_t legacy_strips_amx(const Strips& w, const ActivationBlocks& x, int64_t row_begin, int64_t row_end, float* y,
                          int64_t ldy, const float* bias) {
  const int64_t rows = (row_end - row_begin) / kRows * kRows;
  if (rows == 0) return 0;
  // Tiles 0, 1 and 6: a block's sums (16 × 16 int32), three blocks in
  // flight so that the products run while an earlier block is scaled; 2
  // and 3: 16 activation rows of a block (32 bytes each); 4 and 5: the
  // strip's block (8 steps of 4 values × 16 columns). Loaded on every call:
  // other code on this thread (oneDNN) may have configured the tiles its
  // own way.
  AmxTileConfig config;
  for (int t : {0, 1, 6, 4, 5}) {
    config.rows[t] = t == 4 || t == 5 ? 8 : kRows;
    config.bytes_per_row[t] = 64;
  }
  for (int t : {2, 3}) {
    config.rows[t] = kRows;
    config.bytes_per_row[t] = 32;
  }
  _tile_loadconfig(&config);
  const int64_t nb = w.nb, k = w.k;
  // Blocks in chunks whose 16 activation rows (16 KiB) stay in L1 while
  // every strip runs over them; the strips' sums wait between chunks.
  constexpr int64_t kChunk = 32;
  thread_local std::vector<float> partial;
  partial.resize(static_cast<size_t>(w.count * kRows * 16));
  alignas(64) int32_t sums[kRows][16];
  for (int64_t i0 = row_begin; i0 < row_begin + rows; i0 += kRows) {
    const float* xs[kRows];
    for (int r = 0; r < kRows; ++r) xs[r] = x.scales(i0 + r);
    const int8_t* xq = x.q(i0);
    for (int64_t c0 = 0; c0 < nb; c0 += kChunk) {
      const int64_t c1 = std::min(nb, c0 + kChunk);
      for (int64_t g = 0; g < w.count; ++g) {
        const uint8_t* wq = w.q_of(g);
        const float* scale = w.scale.data() + g * nb * 16;
        __m512 acc[kRows];
        float* saved = partial.data() + g * kRows * 16;
        for (int r = 0; r < kRows; ++r) acc[r] = c0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(saved + r * 16);
        // Blocks b and b + 1 start while block b − 2 is read: sum tiles 0,
        // 1 and 6 in turn, operand tiles (2, 4) and (3, 5) in turn.
        for (int64_t b = c0; b < c1 + 2; ++b) {
          const int64_t step = (b - c0) % 6;
          if (b < c1) {
            switch (step) {
              case 0: KIVO_BLOCK_SUMS(0, 2, 4, b); break;
              case 1: KIVO_BLOCK_SUMS(1, 3, 5, b); break;
              case 2: KIVO_BLOCK_SUMS(6, 2, 4, b); break;
              case 3: KIVO_BLOCK_SUMS(0, 3, 5, b); break;
              case 4: KIVO_BLOCK_SUMS(1, 2, 4, b); break;
              default: KIVO_BLOCK_SUMS(6, 3, 5, b); break;
            }
          }
          if (b - 2 < c0) continue;
          switch ((b - 2 - c0) % 3) {
            case 0: _tile_stored(0, sums, 64); break;
            case 1: _tile_stored(1, sums, 64); break;
            default: _tile_stored(6, sums, 64); break;
          }
          scale_sums(sums, xs, nb, b - 2, _mm512_loadu_ps(scale + (b - 2) * 16), acc);
        }
        if (c1 < nb) {
          for (int r = 0; r < kRows; ++r) _mm512_storeu_ps(saved + r * 16, acc[r]);
          continue;
        }
        const int64_t col = g * 16;
        const int64_t valid = std::min<int64_t>(16, w.cols - col);
        const __mmask16 mask = valid >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << valid) - 1);
        const __m512 add = bias != nullptr ? _mm512_maskz_loadu_ps(mask, bias + col) : _mm512_setzero_ps();
        for (int r = 0; r < kRows; ++r) {
          _mm512_mask_storeu_ps(y + (i0 - row_begin + r) * ldy + col, mask, _mm512_add_ps(acc[r], add));
        }
      }
    }
  }
  _tile_release();
  return rows;
}

#undef KIVO_BLOCK_SUMS

}  // namespace kernels

}  // namespace kivo::tensor::gguf

#pragma GCC pop_options
