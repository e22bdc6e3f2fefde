#include "platform/models/z_image/block_kernels.h"

#include "platform/models/z_image/float_rows.h"
#include "platform/tensor/isa_clones.h"

// at::parallel_for runs through OpenMP in this libtorch and is expanded in
// the calling file: this file is built with -fopenmp (see CMakeLists.txt).
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kivo::models::z_image {

namespace {

using namespace float_rows;

// x·sigmoid(x); far below zero e^-x saturates and the product goes to 0.
KIVO_INLINE float silu(float x) { return x / (1.0f + exp_clamped(-x)); }

template <class T>
KIVO_INLINE float inverse_rms(const T* x, int64_t n, float eps) {
  float lanes[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float f = load(x, i + j);
      lanes[j] += f * f;
    }
  }
  float squares = 0.0f;
  for (; i < n; ++i) {
    const float f = load(x, i);
    squares += f * f;
  }
  for (float s : lanes) squares += s;
  return 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
}

// Rows of a (rows, width) matrix; a row's batch entry is row / batch_rows.
struct RowJob {
  const void* in;
  int64_t in_stride;
  void* out;
  int64_t out_stride;
  int64_t width;
  const float* weight;
  const float* factor;  // (B, width) per batch entry, or null
  int64_t batch_rows;
  float eps;
};

template <class T, bool kFactor, bool kAccumulate>
KIVO_INLINE void norm_rows_as(const RowJob& job, int64_t begin, int64_t end) {
  const int64_t n = job.width;
  const float* __restrict weight = job.weight;
  for (int64_t row = begin; row < end; ++row) {
    const T* __restrict x = static_cast<const T*>(job.in) + row * job.in_stride;
    T* __restrict out = static_cast<T*>(job.out) + row * job.out_stride;
    const float r = inverse_rms(x, n, job.eps);
    const float* __restrict factor = kFactor ? job.factor + row / job.batch_rows * n : nullptr;
    for (int64_t i = 0; i < n; ++i) {
      float value = load(x, i) * r * weight[i];
      if constexpr (kFactor) value *= factor[i];
      if constexpr (kAccumulate) value += load(out, i);
      store(out, i, value);
    }
  }
}

template <class T>
KIVO_INLINE void norm_rows(const RowJob& job, bool accumulate, int64_t begin, int64_t end) {
  if (job.factor) {
    accumulate ? norm_rows_as<T, true, true>(job, begin, end) : norm_rows_as<T, true, false>(job, begin, end);
  } else {
    accumulate ? norm_rows_as<T, false, true>(job, begin, end) : norm_rows_as<T, false, false>(job, begin, end);
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, norm_rows_bf16,
                (const RowJob& job, bool accumulate, int64_t begin, int64_t end), (job, accumulate, begin, end)) {
  norm_rows<uint16_t>(job, accumulate, begin, end);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, norm_rows_f32,
                (const RowJob& job, bool accumulate, int64_t begin, int64_t end), (job, accumulate, begin, end)) {
  norm_rows<float>(job, accumulate, begin, end);
}

struct HeadJob {
  void* t;
  int64_t tokens, heads, dim;
  const float* weight;  // (dim) or null
  const float* cos;     // (tokens, dim / 2)
  const float* sin;
  float eps;
};

template <class T>
KIVO_INLINE void rotate_rows(const HeadJob& job, int64_t begin, int64_t end) {
  const int64_t dim = job.dim, half = dim / 2;
  std::vector<float> values(static_cast<size_t>(dim));
  for (int64_t row = begin; row < end; ++row) {
    const int64_t token = row % job.tokens;
    const float* c = job.cos + token * half;
    const float* s = job.sin + token * half;
    T* base = static_cast<T*>(job.t) + row * job.heads * dim;
    for (int64_t h = 0; h < job.heads; ++h) {
      T* x = base + h * dim;
      const float r = job.weight ? inverse_rms(x, dim, job.eps) : 1.0f;
      for (int64_t i = 0; i < dim; ++i) values[i] = load(x, i) * r * (job.weight ? job.weight[i] : 1.0f);
      for (int64_t i = 0; i < half; ++i) {
        const float x0 = values[2 * i], x1 = values[2 * i + 1];
        store(x, 2 * i, x0 * c[i] - x1 * s[i]);
        store(x, 2 * i + 1, x0 * s[i] + x1 * c[i]);
      }
    }
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rotate_rows_bf16, (const HeadJob& job, int64_t begin, int64_t end),
                (job, begin, end)) {
  rotate_rows<uint16_t>(job, begin, end);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rotate_rows_f32, (const HeadJob& job, int64_t begin, int64_t end),
                (job, begin, end)) {
  rotate_rows<float>(job, begin, end);
}

struct GluJob {
  const void* a;
  int64_t a_stride;
  const void* b;
  int64_t b_stride;
  void* out;
  int64_t width;
};

template <class T>
KIVO_INLINE void glu_rows(const GluJob& job, int64_t begin, int64_t end) {
  for (int64_t row = begin; row < end; ++row) {
    const T* __restrict a = static_cast<const T*>(job.a) + row * job.a_stride;
    const T* __restrict b = static_cast<const T*>(job.b) + row * job.b_stride;
    T* __restrict out = static_cast<T*>(job.out) + row * job.width;
    for (int64_t i = 0; i < job.width; ++i) store(out, i, silu(load(a, i)) * load(b, i));
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, glu_rows_bf16, (const GluJob& job, int64_t begin, int64_t end),
                (job, begin, end)) {
  glu_rows<uint16_t>(job, begin, end);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, glu_rows_f32, (const GluJob& job, int64_t begin, int64_t end),
                (job, begin, end)) {
  glu_rows<float>(job, begin, end);
}

bool native(const Tensor& t) { return t.scalar_type() == at::kBFloat16 || t.scalar_type() == at::kFloat; }

void check_float(const Tensor& t, const char* what) {
  TORCH_CHECK(at::isFloatingType(t.scalar_type()), what, " must be a float tensor, got ", t.scalar_type());
}

// The rows of t as a (rows, width) matrix with contiguous rows (a view when
// t allows one).
Tensor as_rows(const Tensor& t) {
  Tensor rows = t.reshape({-1, t.size(-1)});
  return rows.stride(1) == 1 ? rows : rows.contiguous();
}

Tensor float_vector(const Tensor& t, int64_t n, const char* what) {
  TORCH_CHECK(t.numel() == n, what, " must have ", n, " values, got ", t.sizes());
  return t.to(at::kFloat).contiguous().view({n});
}

// scale or gate (B, D) (or (B, 1, D)) for a tensor whose first axis is B.
Tensor batch_factor(const Tensor& factor, int64_t batch, int64_t width, const char* what) {
  TORCH_CHECK(factor.numel() == batch * width, what, " must hold ", batch, " × ", width, " values, got ",
              factor.sizes());
  return factor.to(at::kFloat).contiguous().view({batch, width});
}

// Grain of the row loops: about 64 KiB of elements per share.
int64_t row_grain(int64_t width) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(1, width)); }

// The row kernel over `rows` (2-D, unit element stride) into the contiguous
// rows at `out` of the same width; `accumulate` adds to them instead.
// `factor` ([B, width] or one row per batch entry) scales each output row.
void run_norm_rows(const Tensor& rows, void* out, int64_t batch, const Tensor& weight, double eps,
                   const Tensor& factor_in, const char* factor_name, bool accumulate) {
  const int64_t width = rows.size(1);
  const Tensor w = float_vector(weight, width, "rms_norm weight");
  const Tensor factor = factor_in.defined() ? batch_factor(factor_in, batch, width, factor_name) : Tensor();
  const RowJob job{rows.data_ptr(),
                   rows.stride(0),
                   out,
                   width,
                   width,
                   w.data_ptr<float>(),
                   factor.defined() ? factor.data_ptr<float>() : nullptr,
                   rows.size(0) / batch,
                   static_cast<float>(eps)};
  const bool bf16 = rows.scalar_type() == at::kBFloat16;
  at::parallel_for(0, rows.size(0), row_grain(width), [&](int64_t begin, int64_t end) {
    bf16 ? norm_rows_bf16(job, accumulate, begin, end) : norm_rows_f32(job, accumulate, begin, end);
  });
}

}  // namespace

Tensor rms_norm_scaled(const Tensor& x, const Tensor& weight, double eps, const Tensor& scale) {
  RECORD_FUNCTION("kivo::z_image_rms_norm", std::vector<c10::IValue>());
  check_float(x, "rms_norm input");
  if (!native(x)) return rms_norm_scaled(x.to(at::kFloat), weight, eps, scale).to(x.scalar_type());
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) > 0, "rms_norm input must have a non-empty last axis, got ", x.sizes());
  const Tensor rows = as_rows(x);
  Tensor out = at::empty(x.sizes(), x.options().memory_format(at::MemoryFormat::Contiguous));
  if (rows.size(0) == 0) return out;
  run_norm_rows(rows, out.data_ptr(), x.dim() >= 2 ? x.size(0) : 1, weight, eps, scale, "rms_norm scale", false);
  return out;
}

void add_gated_rms_norm_(Tensor& x, const Tensor& y, const Tensor& weight, double eps, const Tensor& gate) {
  RECORD_FUNCTION("kivo::z_image_add_gated_rms_norm", std::vector<c10::IValue>());
  check_float(x, "residual");
  if (!native(x)) {
    Tensor wide = x.to(at::kFloat);
    add_gated_rms_norm_(wide, y.to(at::kFloat), weight, eps, gate);
    x.copy_(wide);
    return;
  }
  TORCH_CHECK(y.scalar_type() == x.scalar_type() && y.sizes() == x.sizes(), "norm input ", y.sizes(), " ",
              y.scalar_type(), " does not match the residual ", x.sizes(), " ", x.scalar_type());
  TORCH_CHECK(x.is_contiguous(), "the residual must be contiguous");
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) > 0, "residual must have a non-empty last axis, got ", x.sizes());
  const Tensor rows = as_rows(y);
  if (rows.size(0) == 0) return;
  run_norm_rows(rows, x.data_ptr(), x.dim() >= 2 ? x.size(0) : 1, weight, eps, gate, "gate", true);
}

void norm_rotate_heads_(Tensor& t, int64_t heads, const Tensor& weight, double eps, const Tensor& cos,
                        const Tensor& sin) {
  RECORD_FUNCTION("kivo::z_image_norm_rotate_heads", std::vector<c10::IValue>());
  check_float(t, "heads");
  if (!native(t)) {
    Tensor wide = t.to(at::kFloat);
    norm_rotate_heads_(wide, heads, weight, eps, cos, sin);
    t.copy_(wide);
    return;
  }
  TORCH_CHECK(t.dim() == 3 && t.is_contiguous(), "heads must be a contiguous (B, L, H·d) tensor, got ", t.sizes());
  TORCH_CHECK(heads >= 1 && t.size(2) % heads == 0, "width ", t.size(2), " does not split into ", heads, " heads");
  const int64_t tokens = t.size(1), dim = t.size(2) / heads;
  TORCH_CHECK(dim % 2 == 0, "head width ", dim, " must be even");
  TORCH_CHECK(cos.sizes() == sin.sizes() && cos.dim() == 2 && cos.size(0) == tokens && cos.size(1) == dim / 2,
              "rotary tables ", cos.sizes(), " and ", sin.sizes(), " do not match ", tokens, " tokens of width ",
              dim);
  if (t.numel() == 0) return;
  const Tensor c = cos.to(at::kFloat).contiguous(), s = sin.to(at::kFloat).contiguous();
  Tensor w;
  if (weight.defined()) w = float_vector(weight, dim, "head norm weight");
  const HeadJob job{t.data_ptr(),         tokens,
                    heads,                dim,
                    w.defined() ? w.data_ptr<float>() : nullptr,
                    c.data_ptr<float>(),  s.data_ptr<float>(),
                    static_cast<float>(eps)};
  const bool bf16 = t.scalar_type() == at::kBFloat16;
  at::parallel_for(0, t.size(0) * tokens, row_grain(t.size(2)), [&](int64_t begin, int64_t end) {
    bf16 ? rotate_rows_bf16(job, begin, end) : rotate_rows_f32(job, begin, end);
  });
}

Tensor swiglu(const Tensor& a, const Tensor& b) {
  RECORD_FUNCTION("kivo::z_image_swiglu", std::vector<c10::IValue>());
  check_float(a, "swiglu input");
  if (!native(a)) return swiglu(a.to(at::kFloat), b.to(at::kFloat)).to(a.scalar_type());
  TORCH_CHECK(b.scalar_type() == a.scalar_type() && b.sizes() == a.sizes(), "swiglu inputs ", a.sizes(), " and ",
              b.sizes(), " differ");
  TORCH_CHECK(a.dim() >= 1, "swiglu inputs must have an axis");
  Tensor out = at::empty(a.sizes(), a.options().memory_format(at::MemoryFormat::Contiguous));
  const int64_t width = a.size(-1);
  if (out.numel() == 0) return out;
  const Tensor ra = as_rows(a), rb = as_rows(b);
  const GluJob job{ra.data_ptr(), ra.stride(0), rb.data_ptr(), rb.stride(0), out.data_ptr(), width};
  const bool bf16 = a.scalar_type() == at::kBFloat16;
  at::parallel_for(0, ra.size(0), row_grain(width), [&](int64_t begin, int64_t end) {
    bf16 ? glu_rows_bf16(job, begin, end) : glu_rows_f32(job, begin, end);
  });
  return out;
}

}  // namespace kivo::models::z_image
