#include "platform/tensor/group_norm.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/tensor/isa_clones.h"

// at::parallel_for is OpenMP code expanded where it is called: this file is
// built with -fopenmp (see CMakeLists.txt), or it would run on one thread.

namespace kivo::tensor {

namespace {

// Sums of one piece are taken in float32 over at most this many elements,
// then added up in double: the statistics of a group of millions of
// elements stay exact to float32 precision.
constexpr int64_t kPiece = 4096;

struct Layout {
  int64_t batch = 0;
  int64_t channels = 0;
  int64_t groups = 0;
  int64_t spatial = 0;  // elements per channel per sample
  bool channels_last = false;

  int64_t group_channels() const { return channels / groups; }
};

// exp for the SiLU, in a form the compiler vectorises (libm's expf is a
// call per element): e^x = 2^n · e^r with |r| ≤ ln2/2 and a degree-6
// polynomial for e^r, within 2 float32 ulps over the clamped range.
inline float exp_approx(float x) {
  x = std::min(88.0f, std::max(-87.0f, x));
  // Round to nearest through the float32 mantissa (|x·log2 e| < 2^22), as
  // nearbyint would, but without a library call.
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

inline float silu_of(float y) { return y / (1.0f + exp_approx(-y)); }

inline float widen(at::BFloat16 v) {
  const uint32_t bits = static_cast<uint32_t>(v.x) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline float widen(at::Half v) { return static_cast<float>(v); }

// Round to nearest even, NaN kept a (quiet) NaN.
template <typename T>
inline T narrow(float f);
template <>
inline at::BFloat16 narrow<at::BFloat16>(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
  return at::BFloat16(static_cast<uint16_t>(f != f ? 0x7FC0u : rounded), at::BFloat16::from_bits());
}
template <>
inline at::Half narrow<at::Half>(float f) {
  return at::Half(f);
}

// The inner loops, built for three instruction sets and picked at run time
// (the rest of the program is built for the baseline x86-64).
#define KIVO_VECTOR_CLONES(...) KIVO_ISA_CLONES("arch=x86-64-v4", "arch=x86-64-v3", __VA_ARGS__)

template <typename T>
[[gnu::always_inline]] inline float range_sum(const T* p, int64_t n) {
  float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
  for (int64_t i = 0; i < n; ++i) acc += widen(p[i]);
  return acc;
}

template <typename T>
[[gnu::always_inline]] inline float range_squares(const T* p, int64_t n, float m) {
  float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
  for (int64_t i = 0; i < n; ++i) {
    const float d = widen(p[i]) - m;
    acc += d * d;
  }
  return acc;
}

// acc[c] += x[r, c] (or its squared deviation from m[c]) over rows.
template <typename T>
[[gnu::always_inline]] inline void rows_sum(const T* x, int64_t rows, int64_t channels, const float* m, float* acc) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* row = x + r * channels;
    if (m != nullptr) {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) {
        const float d = widen(row[c]) - m[c];
        acc[c] += d * d;
      }
    } else {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) acc[c] += widen(row[c]);
    }
  }
}

// y[r, c] = x[r, c]·a[c] + b[c] (then SiLU) over rows; a plane of the
// standard layout is one row with a and b broadcast (stride 0).
template <typename T>
[[gnu::always_inline]] inline void rows_apply(const T* x, T* y, int64_t rows, int64_t channels, const float* a,
                                              const float* b, bool silu) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* p = x + r * channels;
    T* q = y + r * channels;
    if (silu) {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) q[c] = narrow<T>(silu_of(widen(p[c]) * a[c] + b[c]));
    } else {
#pragma omp simd
      for (int64_t c = 0; c < channels; ++c) q[c] = narrow<T>(widen(p[c]) * a[c] + b[c]);
    }
  }
}

template <typename T>
[[gnu::always_inline]] inline void plane_apply(const T* p, T* q, int64_t n, float a, float b, bool silu) {
  if (silu) {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) q[i] = narrow<T>(silu_of(widen(p[i]) * a + b));
  } else {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) q[i] = narrow<T>(widen(p[i]) * a + b);
  }
}

#define KIVO_KERNELS(T)                                                                                        \
  KIVO_VECTOR_CLONES(float, k_range_sum, (const T* p, int64_t n), (p, n)) { return range_sum(p, n); }           \
  KIVO_VECTOR_CLONES(float, k_range_squares, (const T* p, int64_t n, float m), (p, n, m)) {                     \
    return range_squares(p, n, m);                                                                            \
  }                                                                                                           \
  KIVO_VECTOR_CLONES(void, k_rows_sum, (const T* x, int64_t rows, int64_t channels, const float* m, float* acc), \
                     (x, rows, channels, m, acc)) {                                                           \
    rows_sum(x, rows, channels, m, acc);                                                                      \
  }                                                                                                           \
  KIVO_VECTOR_CLONES(void, k_rows_apply,                                                                      \
                     (const T* x, T* y, int64_t rows, int64_t channels, const float* a, const float* b, bool silu), \
                     (x, y, rows, channels, a, b, silu)) {                                                    \
    rows_apply(x, y, rows, channels, a, b, silu);                                                             \
  }                                                                                                           \
  KIVO_VECTOR_CLONES(void, k_plane_apply, (const T* p, T* q, int64_t n, float a, float b, bool silu),          \
                     (p, q, n, a, b, silu)) {                                                                 \
    plane_apply(p, q, n, a, b, silu);                                                                         \
  }
KIVO_KERNELS(at::BFloat16)
KIVO_KERNELS(at::Half)
#undef KIVO_KERNELS

// Per (sample, group): mean (first pass) and the sum of squared deviations
// from it (second pass), so that a large mean does not cancel the variance.
template <typename T>
void group_statistics(const T* x, const Layout& l, double eps, std::vector<float>& mean, std::vector<float>& rstd) {
  const int64_t n_groups = l.batch * l.groups;
  const int64_t cg = l.group_channels();
  std::vector<double> sum(static_cast<size_t>(n_groups), 0.0);
  std::vector<double> squares(static_cast<size_t>(n_groups), 0.0);
  mean.assign(static_cast<size_t>(n_groups), 0.0f);
  rstd.assign(static_cast<size_t>(n_groups), 0.0f);
  const double count = static_cast<double>(cg * l.spatial);

  if (!l.channels_last) {
    // Each group is one contiguous range of cg·spatial elements.
    const int64_t length = cg * l.spatial;
    const int64_t pieces = (length + kPiece - 1) / kPiece;
    std::vector<double> partial(static_cast<size_t>(n_groups * pieces));
    auto pass = [&](bool centred) {
      at::parallel_for(0, n_groups * pieces, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
          const int64_t group = task / pieces, piece = task % pieces;
          const T* p = x + group * length + piece * kPiece;
          const int64_t n = std::min(kPiece, length - piece * kPiece);
          partial[static_cast<size_t>(task)] =
              centred ? k_range_squares(p, n, mean[static_cast<size_t>(group)]) : k_range_sum(p, n);
        }
      });
    };
    pass(false);
    for (int64_t g = 0; g < n_groups; ++g) {
      for (int64_t k = 0; k < pieces; ++k) sum[static_cast<size_t>(g)] += partial[static_cast<size_t>(g * pieces + k)];
      mean[static_cast<size_t>(g)] = static_cast<float>(sum[static_cast<size_t>(g)] / count);
    }
    pass(true);
    for (int64_t g = 0; g < n_groups; ++g) {
      for (int64_t k = 0; k < pieces; ++k) {
        squares[static_cast<size_t>(g)] += partial[static_cast<size_t>(g * pieces + k)];
      }
    }
  } else {
    // [N, spatial, C]: a piece is a run of pixels, summed per channel (the
    // channels are the contiguous axis), then per group.
    const int64_t pixels_per_piece = std::max<int64_t>(1, 4 * kPiece / l.channels);
    const int64_t pieces = (l.spatial + pixels_per_piece - 1) / pixels_per_piece;
    std::vector<double> partial(static_cast<size_t>(l.batch * pieces * l.groups));
    std::vector<float> channel_mean(static_cast<size_t>(l.batch * l.channels));
    auto pass = [&](bool centred) {
      at::parallel_for(0, l.batch * pieces, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> acc(static_cast<size_t>(l.channels));
        float* a = acc.data();
        const int64_t channels = l.channels;
        for (int64_t task = begin; task < end; ++task) {
          const int64_t sample = task / pieces, piece = task % pieces;
          const int64_t first = piece * pixels_per_piece;
          const int64_t last = std::min(l.spatial, first + pixels_per_piece);
          std::fill(acc.begin(), acc.end(), 0.0f);
          const float* m = channel_mean.data() + sample * channels;
          k_rows_sum(x + (sample * l.spatial + first) * channels, last - first, channels, centred ? m : nullptr, a);
          double* out = partial.data() + task * l.groups;
          for (int64_t g = 0; g < l.groups; ++g) {
            double total = 0.0;
            for (int64_t i = 0; i < cg; ++i) total += a[g * cg + i];
            out[g] = total;
          }
        }
      });
    };
    auto reduce = [&](std::vector<double>& into) {
      for (int64_t sample = 0; sample < l.batch; ++sample) {
        for (int64_t piece = 0; piece < pieces; ++piece) {
          const double* p = partial.data() + (sample * pieces + piece) * l.groups;
          for (int64_t g = 0; g < l.groups; ++g) into[static_cast<size_t>(sample * l.groups + g)] += p[g];
        }
      }
    };
    pass(false);
    reduce(sum);
    for (int64_t g = 0; g < n_groups; ++g) {
      mean[static_cast<size_t>(g)] = static_cast<float>(sum[static_cast<size_t>(g)] / count);
    }
    for (int64_t sample = 0; sample < l.batch; ++sample) {
      for (int64_t c = 0; c < l.channels; ++c) {
        channel_mean[static_cast<size_t>(sample * l.channels + c)] = mean[static_cast<size_t>(sample * l.groups + c / cg)];
      }
    }
    pass(true);
    reduce(squares);
  }
  for (int64_t g = 0; g < n_groups; ++g) {
    const double variance = squares[static_cast<size_t>(g)] / count;
    rstd[static_cast<size_t>(g)] = static_cast<float>(1.0 / std::sqrt(variance + eps));
  }
}

// y = x·scale[c] + shift[c] (then SiLU), one rounding to T.
template <typename T>
void apply(const T* x, T* y, const Layout& l, const std::vector<float>& scale, const std::vector<float>& shift,
           bool silu) {
  if (!l.channels_last) {
    // One task per (sample, channel) plane, split further when planes are long.
    const int64_t planes = l.batch * l.channels;
    const int64_t span = 4 * kPiece;
    const int64_t pieces = (l.spatial + span - 1) / span;
    at::parallel_for(0, planes * pieces, 1, [&](int64_t begin, int64_t end) {
      for (int64_t task = begin; task < end; ++task) {
        const int64_t plane = task / pieces, piece = task % pieces;
        const int64_t first = piece * span;
        const int64_t n = std::min(span, l.spatial - first);
        const float a = scale[static_cast<size_t>(plane)], b = shift[static_cast<size_t>(plane)];
        k_plane_apply(x + plane * l.spatial + first, y + plane * l.spatial + first, n, a, b, silu);
      }
    });
  } else {
    const int64_t pixels = l.batch * l.spatial;
    const int64_t grain = std::max<int64_t>(1, 4 * kPiece / l.channels);
    const int64_t channels = l.channels;
    at::parallel_for(0, pixels, grain, [&](int64_t begin, int64_t end) {
      // Runs of pixels within one sample share the per-channel factors.
      for (int64_t pixel = begin; pixel < end;) {
        const int64_t sample = pixel / l.spatial;
        const int64_t stop = std::min(end, (sample + 1) * l.spatial);
        k_rows_apply(x + pixel * channels, y + pixel * channels, stop - pixel, channels,
                     scale.data() + sample * channels, shift.data() + sample * channels, silu);
        pixel = stop;
      }
    });
  }
}

template <typename T>
Tensor reduced_group_norm(const Tensor& x, const Layout& l, const Tensor& weight, const Tensor& bias, double eps,
                          bool silu) {
  const T* in = x.data_ptr<T>();
  std::vector<float> mean, rstd;
  group_statistics(in, l, eps, mean, rstd);
  const Tensor w = weight.to(at::kFloat).contiguous();
  const Tensor b = bias.to(at::kFloat).contiguous();
  const float* wp = w.data_ptr<float>();
  const float* bp = b.data_ptr<float>();
  // Per (sample, channel): y = x·(w·rstd) + (b − mean·w·rstd).
  std::vector<float> scale(static_cast<size_t>(l.batch * l.channels));
  std::vector<float> shift(scale.size());
  const int64_t cg = l.group_channels();
  for (int64_t sample = 0; sample < l.batch; ++sample) {
    for (int64_t c = 0; c < l.channels; ++c) {
      const size_t group = static_cast<size_t>(sample * l.groups + c / cg);
      const size_t at = static_cast<size_t>(sample * l.channels + c);
      scale[at] = wp[c] * rstd[group];
      shift[at] = bp[c] - mean[group] * scale[at];
    }
  }
  Tensor y = at::empty_like(x, l.channels_last ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous);
  apply(in, y.data_ptr<T>(), l, scale, shift, silu);
  return y;
}

}  // namespace

Tensor group_norm(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, double eps, bool silu) {
  RECORD_FUNCTION("kivo::group_norm", std::vector<c10::IValue>());
  TORCH_CHECK(x.dim() >= 2, "group norm expects [B, C, ...], got ", x.sizes());
  const int64_t channels = x.size(1);
  TORCH_CHECK(groups >= 1 && channels % groups == 0, "group norm: ", channels, " channels do not split into ", groups,
              " groups");
  TORCH_CHECK(weight.numel() == channels && bias.numel() == channels, "group norm over ", weight.numel(),
              " channels got input ", x.sizes());
  const auto type = x.scalar_type();
  const bool reduced = type == at::kBFloat16 || type == at::kHalf;
  Layout layout{.batch = x.size(0), .channels = channels, .groups = groups, .spatial = 1};
  for (int64_t d = 2; d < x.dim(); ++d) layout.spatial *= x.size(d);
  bool fast = reduced && x.numel() > 0;
  if (fast && !x.is_contiguous()) {
    layout.channels_last = x.dim() == 4 && x.is_contiguous(at::MemoryFormat::ChannelsLast);
    fast = layout.channels_last;
  }
  if (!fast) {
    if (!reduced) {
      Tensor y = at::group_norm(x, groups, weight, bias, eps);
      return silu ? at::silu_(y) : y;
    }
    Tensor y = at::group_norm(x.to(at::kFloat), groups, weight.to(at::kFloat), bias.to(at::kFloat), eps);
    if (silu) at::silu_(y);
    return y.to(type);
  }
  if (type == at::kBFloat16) return reduced_group_norm<at::BFloat16>(x, layout, weight, bias, eps, silu);
  return reduced_group_norm<at::Half>(x, layout, weight, bias, eps, silu);
}

}  // namespace kivo::tensor
