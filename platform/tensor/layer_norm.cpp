#include "platform/tensor/layer_norm.h"
#include "platform/tensor/isa_clones.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kivo::tensor {

namespace {

inline float widen(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

// Round to nearest even, NaN kept a (quiet) NaN.
inline uint16_t narrow(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
  return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

constexpr int kLanes = 16;

// One row: mean and variance from lane-wise float32 sums (two passes over a
// row that stays in the cache), then y = (x − mean)·rstd·w + b.
KIVO_ISA_CLONES("avx512f", "avx2", void, normalise_rows,
                (const uint16_t* x, uint16_t* y, int64_t rows, int64_t width, const float* weight, const float* bias,
                 float eps),
                (x, y, rows, width, weight, bias, eps)) {
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* in = x + r * width;
    uint16_t* out = y + r * width;
    float lane[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= width; i += kLanes) {
      for (int j = 0; j < kLanes; ++j) lane[j] += widen(in[i + j]);
    }
    float sum = 0.0f;
    for (; i < width; ++i) sum += widen(in[i]);
    for (float s : lane) sum += s;
    const float mean = sum / static_cast<float>(width);

    float square[kLanes] = {};
    i = 0;
    for (; i + kLanes <= width; i += kLanes) {
      for (int j = 0; j < kLanes; ++j) {
        const float d = widen(in[i + j]) - mean;
        square[j] += d * d;
      }
    }
    float squares = 0.0f;
    for (; i < width; ++i) {
      const float d = widen(in[i]) - mean;
      squares += d * d;
    }
    for (float s : square) squares += s;
    const float rstd = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
    for (int64_t k = 0; k < width; ++k) out[k] = narrow((widen(in[k]) - mean) * rstd * weight[k] + bias[k]);
  }
}

}  // namespace

Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, double eps) {
  TORCH_CHECK(x.dim() >= 1 && weight.dim() == 1 && bias.dim() == 1 && x.size(-1) == weight.size(0) &&
                  bias.size(0) == weight.size(0),
              "layer norm over ", weight.sizes(), " got input ", x.sizes());
  if (x.scalar_type() != at::kBFloat16) return at::layer_norm(x, {weight.size(0)}, weight, bias, eps);
  RECORD_FUNCTION("kivo::layer_norm", std::vector<c10::IValue>());
  const Tensor input = x.contiguous();
  Tensor out = at::empty_like(input);
  const int64_t width = x.size(-1);
  if (width == 0 || input.numel() == 0) return out;
  const int64_t rows = input.numel() / width;
  const Tensor w = weight.to(at::kFloat).contiguous(), b = bias.to(at::kFloat).contiguous();
  const auto* in = reinterpret_cast<const uint16_t*>(input.data_ptr<at::BFloat16>());
  auto* result = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const float* wd = w.data_ptr<float>();
  const float* bd = b.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 32768 / width);
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    normalise_rows(in + begin * width, result + begin * width, end - begin, width, wd, bd, static_cast<float>(eps));
  });
  return out;
}

}  // namespace kivo::tensor
