#include "core/models/flux/rotary_heads.h"
#include "platform/tensor/isa_clones.h"

// at::parallel_for runs through OpenMP in this libtorch and is expanded in
// the calling file: this file is built with -fopenmp (see CMakeLists.txt),
// or the loop would run on one thread.
#include <ATen/Parallel.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kivo_core::models::flux {

namespace {

constexpr int64_t kMaxHeadDim = 512;

inline float load(const float* p, int64_t i) { return p[i]; }
inline float load(const uint16_t* p, int64_t i) {
  return std::bit_cast<float>(static_cast<uint32_t>(p[i]) << 16);
}
inline void store(float* p, int64_t i, float value) { p[i] = value; }
// Round to nearest even, as c10::BFloat16 does; NaN stays NaN.
inline void store(uint16_t* p, int64_t i, float value) {
  uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7fffffffu) > 0x7f800000u) {
    p[i] = 0x7fc0;
    return;
  }
  u += 0x7fffu + ((u >> 16) & 1u);
  p[i] = static_cast<uint16_t>(u >> 16);
}

struct Job {
  const void* qkv;
  int64_t batch_stride, token_stride;  // in elements
  int64_t tokens, heads, dim, total_tokens, offset;
  const float* q_scale;
  const float* k_scale;
  const float* pe;
  int64_t pe_batch_stride;  // 0 when the table is shared by the batch
  void* q;
  void* k;
  void* v;
};

// One head of q or k: RMS-normalised, scaled, rotated pair by pair.
template <class In, class Out>
inline void norm_rope_head(const In* x, const float* scale, const float* pe, int64_t dim, Out* out) {
  constexpr int kLanes = 16;
  float values[kMaxHeadDim];
  float lanes[kLanes] = {};
  int64_t d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float f = load(x, d + j);
      values[d + j] = f;
      lanes[j] += f * f;
    }
  }
  float squares = 0.0f;
  for (; d < dim; ++d) {
    const float f = load(x, d);
    values[d] = f;
    squares += f * f;
  }
  for (float s : lanes) squares += s;
  const float inverse_rms = 1.0f / std::sqrt(squares / static_cast<float>(dim) + 1e-6f);
  for (d = 0; d < dim; ++d) values[d] = values[d] * inverse_rms * scale[d];
  for (int64_t i = 0; i < dim / 2; ++i) {
    const float x0 = values[2 * i], x1 = values[2 * i + 1];
    const float* m = pe + 4 * i;  // [[cos, -sin], [sin, cos]]
    store(out, 2 * i, m[0] * x0 + m[1] * x1);
    store(out, 2 * i + 1, m[2] * x0 + m[3] * x1);
  }
}

template <class In, class Out>
inline void run_rows(const Job& job, int64_t begin, int64_t end) {
  const int64_t h_count = job.heads, dim = job.dim;
  const auto* qkv = static_cast<const In*>(job.qkv);
  auto* q = static_cast<Out*>(job.q);
  auto* k = static_cast<Out*>(job.k);
  auto* v = static_cast<Out*>(job.v);
  for (int64_t row = begin; row < end; ++row) {
    const int64_t b = row / job.tokens, n = row % job.tokens;
    const int64_t token = job.offset + n;
    const In* src = qkv + b * job.batch_stride + n * job.token_stride;
    const float* pe = job.pe + b * job.pe_batch_stride + token * (dim / 2) * 4;
    for (int64_t h = 0; h < h_count; ++h) {
      const int64_t at = ((b * h_count + h) * job.total_tokens + token) * dim;
      norm_rope_head(src + h * dim, job.q_scale, pe, dim, q + at);
      norm_rope_head(src + (h_count + h) * dim, job.k_scale, pe, dim, k + at);
      const In* value = src + (2 * h_count + h) * dim;
      if constexpr (std::is_same_v<In, Out>) {
        std::memcpy(v + at, value, static_cast<size_t>(dim) * sizeof(Out));
      } else {
        for (int64_t d = 0; d < dim; ++d) store(v + at, d, load(value, d));
      }
    }
  }
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rows_bf16, (const Job& job, int64_t begin, int64_t end), (job, begin, end)) {
  run_rows<uint16_t, uint16_t>(job, begin, end);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rows_f32, (const Job& job, int64_t begin, int64_t end), (job, begin, end)) {
  run_rows<float, float>(job, begin, end);
}

KIVO_ISA_CLONES("avx512f", "avx2", void, rows_f32_to_bf16, (const Job& job, int64_t begin, int64_t end),
                (job, begin, end)) {
  run_rows<float, uint16_t>(job, begin, end);
}

}  // namespace

void split_heads_rope_into(const Tensor& qkv, const Tensor& q_scale, const Tensor& k_scale, const Tensor& pe_in,
                           int64_t offset, Tensor& q, Tensor& k, Tensor& v) {
  TORCH_CHECK(qkv.dim() == 3, "qkv must be (B, N, 3·H·D), got ", qkv.sizes());
  TORCH_CHECK(q.dim() == 4 && q.sizes() == k.sizes() && q.sizes() == v.sizes(),
              "q, k, v must be (B, H, N, D) of one shape, got ", q.sizes(), ", ", k.sizes(), ", ", v.sizes());
  const at::ScalarType type = qkv.scalar_type();
  TORCH_CHECK(type == at::kBFloat16 || type == at::kFloat, "qkv must be bfloat16 or float32, got ", type);
  const at::ScalarType out_type = q.scalar_type();
  TORCH_CHECK(k.scalar_type() == out_type && v.scalar_type() == out_type &&
                  (out_type == type || (type == at::kFloat && out_type == at::kBFloat16)),
              "q, k, v must have qkv's element type ", type, " (or bfloat16 for float32 qkv)");
  TORCH_CHECK(q.is_contiguous() && k.is_contiguous() && v.is_contiguous(), "q, k, v must be contiguous");
  const int64_t batch = qkv.size(0), tokens = qkv.size(1);
  const int64_t heads = q.size(1), total = q.size(2), dim = q.size(3);
  TORCH_CHECK(q.size(0) == batch, "q has batch ", q.size(0), ", qkv ", batch);
  TORCH_CHECK(qkv.size(2) == 3 * heads * dim, "qkv width ", qkv.size(2), " is not 3 × ", heads, " × ", dim);
  TORCH_CHECK(dim % 2 == 0 && dim <= kMaxHeadDim, "head width ", dim, " must be even and at most ", kMaxHeadDim);
  TORCH_CHECK(offset >= 0 && offset + tokens <= total, "tokens [", offset, ", ", offset + tokens,
              ") lie outside the ", total, " of q");
  TORCH_CHECK(qkv.stride(2) == 1, "qkv's last axis must be contiguous");
  const Tensor qs = q_scale.to(at::kFloat).contiguous();
  const Tensor ks = k_scale.to(at::kFloat).contiguous();
  TORCH_CHECK(qs.numel() == dim && ks.numel() == dim, "norm scales must have ", dim, " values");
  const Tensor pe = pe_in.to(at::kFloat).contiguous();
  TORCH_CHECK(pe.dim() == 6 && (pe.size(0) == batch || pe.size(0) == 1) && pe.size(1) == 1 && pe.size(2) == total &&
                  pe.size(3) == dim / 2 && pe.size(4) == 2 && pe.size(5) == 2,
              "rotary table ", pe.sizes(), " does not match ", total, " tokens of width ", dim);

  const Job job{.qkv = qkv.data_ptr(),
                .batch_stride = qkv.stride(0),
                .token_stride = qkv.stride(1),
                .tokens = tokens,
                .heads = heads,
                .dim = dim,
                .total_tokens = total,
                .offset = offset,
                .q_scale = qs.data_ptr<float>(),
                .k_scale = ks.data_ptr<float>(),
                .pe = pe.data_ptr<float>(),
                .pe_batch_stride = pe.size(0) == 1 ? 0 : pe.stride(0),
                .q = q.data_ptr(),
                .k = k.data_ptr(),
                .v = v.data_ptr()};
  const int64_t rows = batch * tokens;
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, 3 * heads * dim));
  if (type == at::kBFloat16) {
    at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) { rows_bf16(job, begin, end); });
  } else if (out_type == at::kBFloat16) {
    at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) { rows_f32_to_bf16(job, begin, end); });
  } else {
    at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) { rows_f32(job, begin, end); });
  }
}

}  // namespace kivo_core::models::flux
