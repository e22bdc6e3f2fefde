// Scalar helpers of the Z-Image row kernels (block kernels, attention):
// bfloat16 loads and stores with float32 arithmetic, and an exponential
// without calls or branches. They are inlined into each kernel's
// per-instruction-set clone, where the compiler vectorises the loops that
// use them; kernels built with -fno-trapping-math vectorise the selects too.
#pragma once

#include <bit>
#include <cstdint>

#define KIVO_INLINE inline __attribute__((always_inline))

namespace kivo::models::z_image::float_rows {

constexpr int kLanes = 16;

KIVO_INLINE float load(const float* p, int64_t i) { return p[i]; }
KIVO_INLINE float load(const uint16_t* p, int64_t i) {
  return std::bit_cast<float>(static_cast<uint32_t>(p[i]) << 16);
}
KIVO_INLINE void store(float* p, int64_t i, float value) { p[i] = value; }
// Round to nearest even, as c10::BFloat16 does; NaN stays NaN.
KIVO_INLINE void store(uint16_t* p, int64_t i, float value) {
  const uint32_t u = std::bit_cast<uint32_t>(value);
  const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
  p[i] = (u & 0x7fffffffu) > 0x7f800000u ? uint16_t{0x7fc0} : static_cast<uint16_t>(rounded);
}

// e^x with x clamped to [-87, 88] (relative error about 2e-7), so the result
// stays a normal float.
KIVO_INLINE float exp_clamped(float x) {
  float c = x > -87.0f ? x : -87.0f;
  c = c < 88.0f ? c : 88.0f;
  const float t = c * 1.44269504088896341f;
  const float n = (t + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = (c - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float er = p * r * r + r + 1.0f;
  return er * std::bit_cast<float>(static_cast<int32_t>(n + 127.0f) << 23);
}

}  // namespace kivo::models::z_image::float_rows
