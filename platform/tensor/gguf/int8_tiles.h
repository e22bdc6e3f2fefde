// Products of many activation rows with GGUF weights on the tile-matrix
// unit (AMX-INT8), both operands as signed int8 in 64-value blocks with one
// float scale each.
//
// The stored formats scale every 32 values (or every 16/32 inside 256), so
// each tile product of a stored block leaves the unit to be scaled in float
// before the next: with 64-value blocks on both sides a tile product covers
// the unit's whole depth and half as many sums are scaled. The weights are
// expanded and requantized per 64 values as a task packs its columns (the
// mapped file is read, never copied whole); the requantization error is
// well below the activations' own int8 rounding.
//
//   TileRows x;  x.reset(m, k);  x.quantize_row(i, row) for every row
//   TileColumns w;  w.pack(matrix, c0, c1);  w.multiply(x, i0, i1, y, ldy);
#pragma once

#include <cstdint>
#include <memory>

#include "platform/tensor/gguf/quant_matmul.h"

namespace kivo::tensor::gguf {

constexpr int64_t kTileBlock = 64;
// Fewer rows than this keep the stored-block kernels (the tile form pays
// for repacking the weights only over many rows).
constexpr int64_t kTileMinRows = 64;

// Whether products with `type` weights over m rows of k values take the
// tile form: the AVX-512 path with the tile unit in use (matrix_tiles_available()
// and not turned off), a block format, enough rows, k whole 64-value blocks.
bool tile_products_for(GgmlType type, int64_t m, int64_t k);

// Activation rows as int8 in 64-value blocks; 15 zero rows follow the
// last, so that a tile of 16 rows may start at any row.
class TileRows {
 public:
  TileRows();
  ~TileRows();
  TileRows(const TileRows&) = delete;
  TileRows& operator=(const TileRows&) = delete;

  void reset(int64_t m, int64_t k);
  // Row i from k floats; different rows may be written from different threads.
  void quantize_row(int64_t i, const float* values);
  // Columns [col, col + count) of row i (col and count whole blocks);
  // disjoint parts may be written from different threads.
  void quantize_part(int64_t i, int64_t col, const float* values, int64_t count);

  int64_t rows() const { return m_; }
  int64_t cols() const { return k_; }
  const int8_t* q(int64_t row) const { return q_.get() + row * k_; }
  const float* scales(int64_t row) const { return scales_.get() + row * (k_ / kTileBlock); }

 private:
  struct Free {
    void operator()(void* p) const;
  };
  int64_t m_ = 0, k_ = 0;
  size_t q_capacity_ = 0, scales_capacity_ = 0;
  std::unique_ptr<int8_t[], Free> q_;
  std::unique_ptr<float[], Free> scales_;
};

// Weight rows [col_begin, col_end) of a block-format matrix, requantized
// and laid out for the tile unit, 16 rows to a strip. Keep one per thread.
class TileColumns {
 public:
  TileColumns();
  ~TileColumns();
  TileColumns(const TileColumns&) = delete;
  TileColumns& operator=(const TileColumns&) = delete;

  void pack(const WeightMatrix& w, int64_t col_begin, int64_t col_end);
  // y[(i − row_begin) * ldy + j] = x row i · W row (col_begin + j) for i in
  // [row_begin, row_end), j in [0, col_end − col_begin).
  void multiply(const TileRows& x, int64_t row_begin, int64_t row_end, float* y, int64_t ldy) const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

}  // namespace kivo::tensor::gguf
