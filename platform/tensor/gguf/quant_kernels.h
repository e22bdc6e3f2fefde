// Internal to the quantized product: the packed weight panel and the
// micro-kernels of each instruction set that read it. quant_matmul.cpp packs
// a few weight rows at a time into a Panel and hands row ranges of the
// activations to the kernels of the chosen path.
//
// Legacy panel (Q4_0…Q8_0, blocks of 32): per row k signed int8 values, per
// block its scale d and offset m (value = d·q + m).
// K panel (Q2_K…Q6_K, super-blocks of 256): per row k unsigned values u
// (0…63, value = d·scale·(u − offset) − dmin·min), per pair of values the
// int16 group scale, per super-block d, and per group of 16 a float
// correction c = −d·offset·scale − dmin·min, so that
//   Σ w·x = Σ_B dx·d·Σ u·scale·q + Σ_g (dx·Σ_g q)·c.
#pragma once

#include <cstdint>

#include "platform/tensor/gguf/quant_matmul.h"

namespace kivo::tensor::gguf::kernels {

// A decode product reads each weight once, in order. The decode kernels ask
// for the bytes this far ahead of the block they work on: the hardware
// prefetchers alone left the cores short of loads in flight (reading 4 KiB
// ahead streamed 6-9 % faster on 6 threads).
constexpr int64_t kDecodePrefetchBytes = 4096;

struct Panel {
  int64_t k = 0;       // values per weight row
  int64_t blocks = 0;  // blocks (legacy) or super-blocks (K) per row
  int64_t cols = 0;    // weight rows held
  const uint8_t* q = nullptr;   // cols × k
  const int16_t* sc = nullptr;  // K: cols × k/2
  const float* d = nullptr;     // cols × blocks
  const float* aux = nullptr;   // legacy: m, cols × blocks; K: c, cols × blocks·16
};

// y[i·ldy + j] = row i of x · panel row j + bias[j] for i in [row_begin,
// row_end), j in [0, panel.cols); y and bias point at the panel's first
// column; bias may be null.
using PanelKernel = void (*)(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, const Panel& panel,
                             float* y, int64_t ldy, const float* bias);
// The same for float weights read as stored: `w` holds `cols` rows of k
// values of `type` (F32, F16 or BF16).
using FloatKernel = void (*)(const ActivationBlocks& x, int64_t row_begin, int64_t row_end, GgmlType type,
                             const void* w, int64_t cols, float* y, int64_t ldy, const float* bias);

// One activation row of k values to 8-bit blocks: legacy (32 values) or K
// (256); q and s take the row's values and scale sections as laid out in
// ActivationBlocks.
using QuantizeRow = void (*)(const float* x, int64_t k, bool legacy, int8_t* q, float* s);

// The product read straight from the stored blocks, for a few activation
// rows (arguments as quant_matmul's); false when it does not take the format
// or that many rows, and the caller packs panels instead.
using RowsKernel = bool (*)(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y,
                            int64_t ldy, int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end);

struct KernelSet {
  PanelKernel legacy;
  PanelKernel k_quant;
  FloatKernel floats;
  QuantizeRow quantize;
  RowsKernel rows = nullptr;  // none on the scalar path
  // Many activation rows of a K-quant read from the stored blocks (the
  // kernel unpacks its own weight rows); null or false: the panel path.
  RowsKernel k_many = nullptr;
};

// The plain C++ row quantizer (the vector ones give the same bytes).
void quantize_row_scalar(const float* x, int64_t k, bool legacy, int8_t* q, float* s);

// The AVX-512 decode products of Q4_K, Q5_K and Q6_K (a RowsKernel); false
// for other formats or more than four activation rows.
bool kquant_rows_avx512(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
                        int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end);

// The AVX-512 prompt products of Q4_K, Q5_K and Q6_K (any row count); false
// for other formats.
bool kquant_matmul_avx512(const WeightMatrix& w, const ActivationBlocks& x, const float* bias, float* y, int64_t ldy,
                          int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end);

KernelSet scalar_kernels();
KernelSet avx2_kernels();
KernelSet avx512_kernels();

}  // namespace kivo::tensor::gguf::kernels
