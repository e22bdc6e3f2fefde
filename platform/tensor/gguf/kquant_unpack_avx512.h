// Helpers the AVX-512 K-quant kernels share for unpacking super-blocks
// (Q4_K, Q5_K, Q6_K). Internal to the GGUF layer: included inside the kernel
// files' target options, after <immintrin.h>.
#pragma once

#include <cstdint>
#include <cstring>

namespace kivo::tensor::gguf::kernels::kunpack {

// Bitwise c ? a : b.
inline __m512i select_bits512(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0xE4); }

// The 12 packed bytes of a Q4_K/Q5_K block to eight 6-bit scales (bytes of
// `scales`) and eight mins: 0-3 are the low 6 bits of bytes 0-3 / 4-7; 4-7
// take their low 4 bits from bytes 8-11 and their top 2 bits from the top of
// bytes 0-3 / 4-7.
inline void scales_mins_k4(const uint8_t* packed, uint64_t& scales, uint64_t& mins) {
  uint32_t v[3];
  std::memcpy(v, packed, 12);
  constexpr uint32_t kLow6 = 0x3F3F3F3F, kLow4 = 0x0F0F0F0F, kTop2 = 0x03030303;
  scales = static_cast<uint64_t>(v[0] & kLow6) |
           static_cast<uint64_t>((v[2] & kLow4) | (((v[0] >> 6) & kTop2) << 4)) << 32;
  mins = static_cast<uint64_t>(v[1] & kLow6) |
         static_cast<uint64_t>(((v[2] >> 4) & kLow4) | (((v[1] >> 6) & kTop2) << 4)) << 32;
}

}  // namespace kivo::tensor::gguf::kernels::kunpack
