#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/tensor/amx_tiles.h"
#include "platform/tensor/gguf/block_formats.h"
#include "platform/tensor/gguf/block_layouts.h"
#include "platform/tensor/gguf/int8_tiles.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,amx-tile,amx-int8")
// GCC's own AVX-512 headers trip these with the target set per file.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kivo::tensor::gguf {

namespace {

constexpr int kRows = 16;                         // rows of a tile; weight rows of a strip
constexpr int64_t kStripBlockBytes = kTileBlock * kRows;  // one block of a strip

void* aligned_bytes(size_t bytes) {
  void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

bool is_block_format(GgmlType type) {
  return type != GgmlType::F32 && type != GgmlType::F16 && type != GgmlType::BF16 && matmul_supported(type);
}

// 64 floats to int8 with one scale (max |x| / 127), rounded to nearest even.
float quantize_block(const float* x, int8_t* q) {
  __m512 v[4];
  __m512 amax = _mm512_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    v[j] = _mm512_loadu_ps(x + 16 * j);
    amax = _mm512_max_ps(amax, _mm512_abs_ps(v[j]));
  }
  const float m = _mm512_reduce_max_ps(amax);
  const __m512 inverse = _mm512_set1_ps(m > 0 ? 127.0f / m : 0.0f);
  for (int j = 0; j < 4; ++j) {
    const __m512i i = _mm512_cvtps_epi32(_mm512_mul_ps(v[j], inverse));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * j), _mm512_cvtsepi32_epi8(i));
  }
  return m / 127.0f;
}

// Q4_K super-blocks as floats: the same values as dequantize().
void expand_q4_k(const blocks::Q4_K* blocks, int64_t count, float* out) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (int64_t b = 0; b < count; ++b) {
    const float d = _cvtsh_ss(blocks[b].d), dmin = _cvtsh_ss(blocks[b].dmin);
    for (int j = 0; j < 4; ++j, out += 64) {
      uint8_t s0, m0, s1, m1;
      blocks::scale_min_k4(2 * j, blocks[b].scales, s0, m0);
      blocks::scale_min_k4(2 * j + 1, blocks[b].scales, s1, m1);
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[b].qs + 32 * j));
      const __m256i halves[2] = {_mm256_and_si256(q, low4), _mm256_and_si256(_mm256_srli_epi16(q, 4), low4)};
      const __m512 scale[2] = {_mm512_set1_ps(d * s0), _mm512_set1_ps(d * s1)};
      const __m512 min[2] = {_mm512_set1_ps(dmin * m0), _mm512_set1_ps(dmin * m1)};
      for (int part = 0; part < 2; ++part) {
        for (int h = 0; h < 2; ++h) {
          const __m128i bytes = h == 0 ? _mm256_castsi256_si128(halves[part]) : _mm256_extracti128_si256(halves[part], 1);
          const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
          _mm512_storeu_ps(out + 32 * part + 16 * h, _mm512_sub_ps(_mm512_mul_ps(v, scale[part]), min[part]));
        }
      }
    }
  }
}

// One stored weight row of k values as floats.
void expand_row(GgmlType type, const uint8_t* row, int64_t k, float* out) {
  if (type == GgmlType::Q4_K) {
    expand_q4_k(reinterpret_cast<const blocks::Q4_K*>(row), k / 256, out);
    return;
  }
  if (type != GgmlType::Q8_0) {
    dequantize(type, row, out, k);
    return;
  }
  const auto* blocks = reinterpret_cast<const blocks::Q8_0*>(row);
  for (int64_t b = 0; b < k / 32; ++b, out += 32) {
    const __m512 d = _mm512_set1_ps(_cvtsh_ss(blocks[b].d));
    for (int h = 0; h < 2; ++h) {
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].qs + 16 * h));
      _mm512_storeu_ps(out + 16 * h, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), d));
    }
  }
}

}  // namespace

bool tile_products_for(GgmlType type, int64_t m, int64_t k) {
  return m >= kTileMinRows && k > 0 && k % kTileBlock == 0 && is_block_format(type) &&
         kernel_path() == KernelPath::Avx512 && matrix_tiles_enabled();
}

void TileRows::Free::operator()(void* p) const { std::free(p); }

TileRows::TileRows() = default;
TileRows::~TileRows() = default;

void TileRows::reset(int64_t m, int64_t k) {
  m_ = m;
  k_ = k;
  // A tile reads 16 rows from any first row below m: the 15 rows past m
  // are kept, zero.
  const int64_t kept = m + kRows - 1, blocks = k / kTileBlock;
  const auto q_size = static_cast<size_t>(kept * k);
  const auto scales_size = static_cast<size_t>(kept * blocks);
  if (q_size > q_capacity_) {
    q_.reset(static_cast<int8_t*>(aligned_bytes(q_size)));
    q_capacity_ = q_size;
  }
  if (scales_size > scales_capacity_) {
    scales_.reset(static_cast<float*>(aligned_bytes(scales_size * sizeof(float))));
    scales_capacity_ = scales_size;
  }
  std::memset(q_.get() + m * k, 0, static_cast<size_t>((kept - m) * k));
  std::memset(scales_.get() + m * blocks, 0, static_cast<size_t>((kept - m) * blocks) * sizeof(float));
}

void TileRows::quantize_row(int64_t i, const float* values) { quantize_part(i, 0, values, k_); }

void TileRows::quantize_part(int64_t i, int64_t col, const float* values, int64_t count) {
  int8_t* q = q_.get() + i * k_ + col;
  float* s = scales_.get() + i * (k_ / kTileBlock) + col / kTileBlock;
  for (int64_t b = 0; b < count / kTileBlock; ++b) s[b] = quantize_block(values + b * kTileBlock, q + b * kTileBlock);
}

struct TileColumns::Store {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  int64_t k = 0, blocks = 0, cols = 0, strips = 0;
  // Per strip and block: 16 rows of 64 bytes (row r holds values 4r…4r+3
  // of each of the strip's 16 weight rows), then the 16 rows' scales.
  std::unique_ptr<int8_t[], Free> q;
  std::unique_ptr<float[], Free> scales;
  size_t q_capacity = 0, scales_capacity = 0;
};

TileColumns::TileColumns() : store_(std::make_unique<Store>()) {}
TileColumns::~TileColumns() = default;

void TileColumns::pack(const WeightMatrix& w, int64_t col_begin, int64_t col_end) {
  Store& s = *store_;
  s.k = w.cols;
  s.blocks = w.cols / kTileBlock;
  s.cols = col_end - col_begin;
  // An even count: the product runs strips in pairs (a last odd one is
  // paired with zero weights).
  s.strips = (s.cols + 2 * kRows - 1) / (2 * kRows) * 2;
  const auto q_size = static_cast<size_t>(s.strips * s.blocks * kStripBlockBytes);
  const auto scales_size = static_cast<size_t>(s.strips * s.blocks * kRows);
  if (q_size > s.q_capacity) {
    s.q.reset(static_cast<int8_t*>(aligned_bytes(q_size)));
    s.q_capacity = q_size;
  }
  if (scales_size > s.scales_capacity) {
    s.scales.reset(static_cast<float*>(aligned_bytes(scales_size * sizeof(float))));
    s.scales_capacity = scales_size;
  }
  const auto format = block_format(w.type);
  const auto row_bytes = static_cast<size_t>(w.cols / format.block_length * format.block_bytes);
  const auto* base = static_cast<const uint8_t*>(w.data);
  const int64_t k = s.k, blocks = s.blocks;
  thread_local std::vector<float> row;
  thread_local std::vector<int8_t> rows_q;
  thread_local std::vector<float> rows_scale;
  row.resize(static_cast<size_t>(k));
  rows_q.resize(static_cast<size_t>(kRows * k));
  rows_scale.resize(static_cast<size_t>(kRows * blocks));
  // Dword c of the gather is weight row c's 4 values.
  const __m512i rows_apart = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                                _mm512_set1_epi32(static_cast<int>(k / 4)));
  for (int64_t g = 0; g < s.strips; ++g) {
    for (int c = 0; c < kRows; ++c) {
      const int64_t col = col_begin + g * kRows + c;
      int8_t* q = rows_q.data() + c * k;
      float* scale = rows_scale.data() + c * blocks;
      if (col >= col_end) {
        std::memset(q, 0, static_cast<size_t>(k));
        std::fill(scale, scale + blocks, 0.0f);
        continue;
      }
      // The next row is read from memory while this one is expanded (the
      // weights stream through once per product).
      if (col + 1 < col_end) {
        const uint8_t* next = base + static_cast<size_t>(col + 1) * row_bytes;
        for (size_t at = 0; at < row_bytes; at += 64) _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T0);
      }
      expand_row(w.type, base + static_cast<size_t>(col) * row_bytes, k, row.data());
      for (int64_t b = 0; b < blocks; ++b) scale[b] = quantize_block(row.data() + b * kTileBlock, q + b * kTileBlock);
    }
    for (int64_t b = 0; b < blocks; ++b) {
      int8_t* out = s.q.get() + (g * blocks + b) * kStripBlockBytes;
      for (int r = 0; r < kRows; ++r) {
        const __m512i four = _mm512_i32gather_epi32(rows_apart, rows_q.data() + b * kTileBlock + 4 * r, 4);
        _mm512_store_si512(out + r * 64, four);
      }
      float* scales = s.scales.get() + (g * blocks + b) * kRows;
      for (int c = 0; c < kRows; ++c) scales[c] = rows_scale[static_cast<size_t>(c * blocks + b)];
    }
  }
}

namespace {

// Block b's sums (stored from their tile) into the float accumulators.
__attribute__((always_inline)) inline void scale_sums(const int32_t (&sums)[kRows][16], const float* xs,
                                                      int64_t blocks, int64_t b, __m512 dw, __m512 (&acc)[kRows]) {
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
    const __m512 scale = _mm512_mul_ps(dw, _mm512_set1_ps(xs[r * blocks + b]));
    acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_load_si512(sums[r])), scale, acc[r]);
  }
}

}  // namespace

// Two strips at a time share each block's activation tile: sum tiles 0 and
// 1, operand tiles in two sets (activations 2/3, first strip 4/5, second
// strip 6/7). Each step loads the next block's operands into the other set
// while this block's two products run, stores their sums and scales the
// previous block's. Macros: GCC's tile intrinsics take the tile numbers as
// literal text.
#define KIVO_TILE_LOADS(A, B0, B1, block)                                 \
  do {                                                                   \
    _tile_loadd(A, xq + (block) * kTileBlock, k);                        \
    _tile_loadd(B0, wq0 + (block) * kStripBlockBytes, 64);               \
    _tile_loadd(B1, wq1 + (block) * kStripBlockBytes, 64);               \
  } while (false)
#define KIVO_TILE_STEP(A, B0, B1, NEXT_A, NEXT_B0, NEXT_B1)                                     \
  do {                                                                                         \
    if (b + 1 < blocks) KIVO_TILE_LOADS(NEXT_A, NEXT_B0, NEXT_B1, b + 1);                       \
    _tile_zero(0);                                                                             \
    _tile_dpbssd(0, A, B0);                                                                    \
    _tile_zero(1);                                                                             \
    _tile_dpbssd(1, A, B1);                                                                    \
    _tile_stored(0, sums0[b & 1], 64);                                                         \
    _tile_stored(1, sums1[b & 1], 64);                                                         \
    if (b >= 1) {                                                                              \
      scale_sums(sums0[(b - 1) & 1], xs, blocks, b - 1, _mm512_load_ps(ws0 + (b - 1) * kRows), acc0); \
      scale_sums(sums1[(b - 1) & 1], xs, blocks, b - 1, _mm512_load_ps(ws1 + (b - 1) * kRows), acc1); \
    }                                                                                          \
  } while (false)

void TileColumns::multiply(const TileRows& x, int64_t row_begin, int64_t row_end, float* y, int64_t ldy) const {
  const Store& s = *store_;
  if (row_end <= row_begin || s.cols == 0) return;
  // Every tile 16 rows of 64 bytes. Loaded on every call: other code on
  // this thread (oneDNN, the other tile kernels) may have configured the
  // tiles its own way.
  static const AmxTileConfig config;
  _tile_loadconfig(&config);
  const int64_t k = s.k, blocks = s.blocks;
  alignas(64) int32_t sums0[2][kRows][16];
  alignas(64) int32_t sums1[2][kRows][16];
  for (int64_t i0 = row_begin; i0 < row_end; i0 += kRows) {
    const int64_t valid_rows = std::min<int64_t>(kRows, row_end - i0);
    const int8_t* xq = x.q(i0);
    const float* xs = x.scales(i0);
    for (int64_t g = 0; g < s.strips; g += 2) {
      const int8_t* wq0 = s.q.get() + g * blocks * kStripBlockBytes;
      const int8_t* wq1 = wq0 + blocks * kStripBlockBytes;
      const float* ws0 = s.scales.get() + g * blocks * kRows;
      const float* ws1 = ws0 + blocks * kRows;
      __m512 acc0[kRows], acc1[kRows];
      for (int r = 0; r < kRows; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
      KIVO_TILE_LOADS(2, 4, 6, 0);
      for (int64_t b = 0; b < blocks; ++b) {
        if (b % 2 == 0) {
          KIVO_TILE_STEP(2, 4, 6, 3, 5, 7);
        } else {
          KIVO_TILE_STEP(3, 5, 7, 2, 4, 6);
        }
      }
      scale_sums(sums0[(blocks - 1) & 1], xs, blocks, blocks - 1, _mm512_load_ps(ws0 + (blocks - 1) * kRows), acc0);
      scale_sums(sums1[(blocks - 1) & 1], xs, blocks, blocks - 1, _mm512_load_ps(ws1 + (blocks - 1) * kRows), acc1);
      for (int half = 0; half < 2; ++half) {
        const int64_t col = (g + half) * kRows;
        const int64_t valid_cols = std::min<int64_t>(kRows, s.cols - col);
        if (valid_cols <= 0) break;
        const auto mask = static_cast<__mmask16>(valid_cols >= 16 ? 0xFFFF : (1u << valid_cols) - 1);
        const __m512(&acc)[kRows] = half == 0 ? acc0 : acc1;
        for (int r = 0; r < valid_rows; ++r) _mm512_mask_storeu_ps(y + (i0 - row_begin + r) * ldy + col, mask, acc[r]);
      }
    }
  }
  _tile_release();
}

#undef KIVO_TILE_LOADS
#undef KIVO_TILE_STEP


}  // namespace kivo::tensor::gguf

#pragma GCC pop_options
