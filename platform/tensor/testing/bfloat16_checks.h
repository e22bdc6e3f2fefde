// How tests compare a bfloat16 result with float32 arithmetic on the same
// (bfloat16-rounded) operands: the largest difference relative to the
// expected values' largest magnitude, against the bound of one rounding.
#pragma once

#include <ATen/ATen.h>

#include <algorithm>

namespace kivo::fixtures {

inline double relative_error(const at::Tensor& actual, const at::Tensor& expected) {
  const double scale = std::max(expected.abs().max().item<double>(), 1e-30);
  return (actual.to(at::kFloat) - expected).abs().max().item<double>() / scale;
}

// bfloat16 keeps 8 significant bits: one rounding is within 2⁻⁹ of the
// value; a result rounded once lies within a couple of ulps of the scale.
inline constexpr double kOneRounding = 1.0 / 128;

}  // namespace kivo::fixtures
