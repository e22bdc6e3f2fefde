// bfloat16 as its 16 bits, for the scalar tails of row kernels: the value a
// stored bfloat16 holds, and a float rounded to nearest even as
// c10::BFloat16 rounds it (NaN stays a quiet NaN). Inline so each kernel's
// per-instruction-set clone vectorises its own copy.
#pragma once

#include <bit>
#include <cstdint>

namespace kivo::tensor {

inline float bf16_bits_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

inline uint16_t float_to_bf16_bits(float value) {
  uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

}  // namespace kivo::tensor
