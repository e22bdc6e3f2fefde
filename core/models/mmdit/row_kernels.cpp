#include "core/models/mmdit/row_kernels.h"
#include "platform/tensor/isa_clones.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace kivo_core::models::mmdit {

namespace {

inline float bf16_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

// Round to nearest even, as c10::BFloat16 does; NaN stays NaN.
inline uint16_t float_to_bf16(float value) {
  uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

// Lane-wise partial sums keep the reductions vectorisable without
// reassociating float math.
constexpr int kLanes = 16;

// Σ x and then Σ (x − mean)² of one row, widened into `work`.
inline void mean_and_rstd(const uint16_t* row, int64_t n, float eps, float* work, float* mean_out, float* rstd_out) {
  float lanes[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float x = bf16_to_float(row[i + j]);
      work[i + j] = x;
      lanes[j] += x;
    }
  }
  float sum = 0.0f;
  for (; i < n; ++i) {
    work[i] = bf16_to_float(row[i]);
    sum += work[i];
  }
  for (float s : lanes) sum += s;
  const float mean = sum / static_cast<float>(n);
  float squares[kLanes] = {};
  i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float d = work[i + j] - mean;
      squares[j] += d * d;
    }
  }
  float square_sum = 0.0f;
  for (; i < n; ++i) square_sum += (work[i] - mean) * (work[i] - mean);
  for (float s : squares) square_sum += s;
  *mean_out = mean;
  *rstd_out = 1.0f / std::sqrt(square_sum / static_cast<float>(n) + eps);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, layer_norm_modulate_rows,
                (const uint16_t* x, uint16_t* out, int64_t begin, int64_t end, int64_t width, int64_t tokens,
                 const float* shift, const float* scale1, float eps),
                (x, out, begin, end, width, tokens, shift, scale1, eps)) {
  thread_local std::vector<float> work;
  if (static_cast<int64_t>(work.size()) < width) work.resize(static_cast<size_t>(width));
  for (int64_t r = begin; r < end; ++r) {
    const int64_t b = r / tokens;
    const float* sh = shift + b * width;
    const float* sc = scale1 + b * width;
    float mean = 0, rstd = 0;
    mean_and_rstd(x + r * width, width, eps, work.data(), &mean, &rstd);
    uint16_t* o = out + r * width;
    for (int64_t i = 0; i < width; ++i) o[i] = float_to_bf16((work[i] - mean) * rstd * sc[i] + sh[i]);
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rms_norm_runs,
                (uint16_t* row, int64_t runs, int64_t d, const float* weight, float eps),
                (row, runs, d, weight, eps)) {
  for (int64_t h = 0; h < runs; ++h) {
    uint16_t* v = row + h * d;
    float lanes[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes) {
      for (int j = 0; j < kLanes; ++j) {
        const float x = bf16_to_float(v[i + j]);
        lanes[j] += x * x;
      }
    }
    float sum = 0.0f;
    for (; i < d; ++i) sum += bf16_to_float(v[i]) * bf16_to_float(v[i]);
    for (float s : lanes) sum += s;
    const float rstd = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    for (i = 0; i < d; ++i) v[i] = float_to_bf16(bf16_to_float(v[i]) * rstd * weight[i]);
  }
}

// Rows per task: enough work per task to amortise the scheduling.
int64_t grain(int64_t width) { return std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(1, width)); }

}  // namespace

Tensor layer_norm_modulate(const Tensor& x_in, const Tensor& shift_in, const Tensor& scale1_in, double eps) {
  RECORD_FUNCTION("mmdit::layer_norm_modulate", std::vector<c10::IValue>());
  TORCH_CHECK(x_in.dim() == 3 && x_in.scalar_type() == at::kBFloat16,
              "layer_norm_modulate expects bfloat16 [B, L, D], got ", x_in.sizes());
  const int64_t batch = x_in.size(0), tokens = x_in.size(1), width = x_in.size(2);
  TORCH_CHECK(shift_in.sizes() == at::IntArrayRef({batch, width}) && scale1_in.sizes() == shift_in.sizes(),
              "layer_norm_modulate: shift and scale of [", batch, ", ", width, "] expected, got ", shift_in.sizes(),
              ", ", scale1_in.sizes());
  const Tensor x = x_in.contiguous();
  const Tensor shift = shift_in.to(at::kFloat).contiguous();
  const Tensor scale1 = scale1_in.to(at::kFloat).contiguous();
  Tensor out = at::empty_like(x);
  if (out.numel() == 0) return out;
  const auto* src = reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>());
  auto* dst = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const float* sh = shift.data_ptr<float>();
  const float* sc = scale1.data_ptr<float>();
  const float e = static_cast<float>(eps);
  at::parallel_for(0, batch * tokens, grain(width), [&](int64_t begin, int64_t end) {
    layer_norm_modulate_rows(src, dst, begin, end, width, tokens, sh, sc, e);
  });
  return out;
}

void rms_norm_heads_(const Tensor& rows, const Tensor& weight_in, double eps) {
  RECORD_FUNCTION("mmdit::rms_norm_heads", std::vector<c10::IValue>());
  TORCH_CHECK(rows.dim() == 3 && rows.scalar_type() == at::kBFloat16 && rows.stride(2) == 1,
              "rms_norm_heads expects bfloat16 [B, L, W] rows with unit column stride, got ", rows.sizes());
  const Tensor weight = weight_in.to(at::kFloat).contiguous();
  const int64_t d = weight.numel();
  TORCH_CHECK(weight.dim() == 1 && d > 0 && rows.size(2) % d == 0, "rms_norm_heads: width ", rows.size(2),
              " is no multiple of ", d);
  const int64_t batch = rows.size(0), tokens = rows.size(1), runs = rows.size(2) / d;
  if (rows.numel() == 0) return;
  auto* base = reinterpret_cast<uint16_t*>(rows.data_ptr<at::BFloat16>());
  const int64_t batch_stride = rows.stride(0), row_stride = rows.stride(1);
  const float* w = weight.data_ptr<float>();
  const float e = static_cast<float>(eps);
  at::parallel_for(0, batch * tokens, grain(rows.size(2)), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      rms_norm_runs(base + r / tokens * batch_stride + r % tokens * row_stride, runs, d, w, e);
    }
  });
}

}  // namespace kivo_core::models::mmdit
