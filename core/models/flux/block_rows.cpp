#include "core/models/flux/block_rows.h"

#include "platform/tensor/bf16_bits.h"
#include "platform/tensor/isa_clones.h"

// at::parallel_for runs through OpenMP and is expanded in the calling file:
// this file is built with -fopenmp (see CMakeLists.txt).
#include <ATen/Parallel.h>

#include <bit>
#include <cmath>
#include <vector>

namespace kivo_core::models::flux {

namespace {

inline float widen(uint16_t b) { return kivo::tensor::bf16_bits_to_float(b); }
inline uint16_t narrow(float value) { return kivo::tensor::float_to_bf16_bits(value); }

KIVO_ISA_CLONES("avx512f", "avx2", void, norm_rows_bf16,
                (const float* x, int64_t h, const float* shift, const float* scale, uint16_t* out, int64_t begin,
                 int64_t end),
                (x, h, shift, scale, out, begin, end)) {
  std::vector<float> row(static_cast<size_t>(h));
  for (int64_t i = begin; i < end; ++i) {
    modulated_norm_row(x + i * h, h, shift, scale, row.data());
    for (int64_t j = 0; j < h; ++j) out[i * h + j] = narrow(row[j]);
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, gated_rows,
                (const float* residual, const float* gate, const uint16_t* y, int64_t y_stride, float* out, int64_t h,
                 int64_t begin, int64_t end),
                (residual, gate, y, y_stride, out, h, begin, end)) {
  for (int64_t i = begin; i < end; ++i) {
    for (int64_t j = 0; j < h; ++j) out[i * h + j] = residual[i * h + j] + gate[j] * widen(y[i * y_stride + j]);
  }
}

}  // namespace

KIVO_ISA_CLONES("avx512f", "avx2", void, modulated_norm_row,
                (const float* x, int64_t n, const float* shift, const float* scale, float* out),
                (x, n, shift, scale, out)) {
  constexpr int kLanes = 16;
  float lanes[kLanes] = {};
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (int l = 0; l < kLanes; ++l) lanes[l] += x[j + l];
  float sum = 0.0f;
  for (; j < n; ++j) sum += x[j];
  for (float v : lanes) sum += v;
  const float mean = sum / static_cast<float>(n);
  float squares[kLanes] = {};
  for (j = 0; j + kLanes <= n; j += kLanes)
    for (int l = 0; l < kLanes; ++l) squares[l] += (x[j + l] - mean) * (x[j + l] - mean);
  float var = 0.0f;
  for (; j < n; ++j) var += (x[j] - mean) * (x[j] - mean);
  for (float v : squares) var += v;
  const float inverse = 1.0f / std::sqrt(var / static_cast<float>(n) + 1e-6f);
  for (j = 0; j < n; ++j) out[j] = (x[j] - mean) * inverse * (1.0f + scale[j]) + shift[j];
}

Tensor modulated_norm_bf16(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  TORCH_CHECK(x.dim() == 2 && x.scalar_type() == at::kFloat && x.is_contiguous(),
              "modulated norm: x must be contiguous float32 [N, H], got ", x.sizes());
  const int64_t n = x.size(0), h = x.size(1);
  const Tensor sh = shift.to(at::kFloat).contiguous(), sc = scale.to(at::kFloat).contiguous();
  TORCH_CHECK(sh.numel() == h && sc.numel() == h, "modulated norm: shift and scale must have ", h, " values");
  Tensor out = at::empty({n, h}, at::kBFloat16);
  const float* xs = x.data_ptr<float>();
  auto* o = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  at::parallel_for(0, n, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, h)), [&](int64_t begin, int64_t end) {
    norm_rows_bf16(xs, h, sh.data_ptr<float>(), sc.data_ptr<float>(), o, begin, end);
  });
  return out;
}

void gated_add_into(const Tensor& residual, const Tensor& gate, const Tensor& y, const Tensor& out) {
  TORCH_CHECK(residual.dim() == 2 && residual.scalar_type() == at::kFloat && residual.is_contiguous() &&
                  out.sizes() == residual.sizes() && out.scalar_type() == at::kFloat && out.is_contiguous(),
              "gated add: residual and out must be contiguous float32 of one shape");
  const int64_t n = residual.size(0), h = residual.size(1);
  TORCH_CHECK(y.dim() == 2 && y.size(0) == n && y.size(1) == h && y.scalar_type() == at::kBFloat16 &&
                  (h <= 1 || y.stride(1) == 1),
              "gated add: y must be bfloat16 [", n, ", ", h, "] with unit column stride, got ", y.sizes());
  const Tensor g = gate.to(at::kFloat).contiguous();
  TORCH_CHECK(g.numel() == h, "gated add: the gate must have ", h, " values");
  const int64_t y_stride = n > 1 ? y.stride(0) : h;
  const auto* ys = reinterpret_cast<const uint16_t*>(y.data_ptr<at::BFloat16>());
  at::parallel_for(0, n, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, h)), [&](int64_t begin, int64_t end) {
    gated_rows(residual.data_ptr<float>(), g.data_ptr<float>(), ys, y_stride, out.data_ptr<float>(), h, begin, end);
  });
}

}  // namespace kivo_core::models::flux
