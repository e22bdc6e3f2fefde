// Unpacking of one K-quant super-block (Q4_K, Q5_K, Q6_K) into 256 unsigned
// values in natural order, eight 256-bit registers of 32, for the AVX-512
// kernels. Internal to the GGUF layer: included inside the kernel files'
// target options, after <immintrin.h> and block_layouts.h.
#pragma once

#include <cstdint>
#include <cstring>

namespace kivo::tensor::gguf::kernels::kunpack {

// Bitwise c ? a : b.
inline __m256i select_bits(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi32(a, b, c, 0xE4); }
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

// u[2j]: values 64j … 64j + 31 (low nibbles of qs[32j…]), u[2j + 1]: the
// next 32 (high nibbles); Q5_K's fifth bit of group g is bit g of qh.
template <bool kFive>
inline void values_q45_k(const uint8_t* qs, const uint8_t* qh_bytes, __m256i u[8]) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i qh;
  if constexpr (kFive) qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh_bytes));
  for (int j = 0; j < 4; ++j) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * j));
    if constexpr (kFive) {
      const __m256i bit4 = _mm256_set1_epi8(0x10);
      const int lo = 2 * j, hi = 2 * j + 1;
      // 16-bit shifts: bit 4 of each byte comes from the same byte.
      const __m256i h0 = lo <= 4 ? _mm256_slli_epi16(qh, 4 - lo) : _mm256_srli_epi16(qh, lo - 4);
      const __m256i h1 = hi <= 4 ? _mm256_slli_epi16(qh, 4 - hi) : _mm256_srli_epi16(qh, hi - 4);
      u[2 * j] = select_bits(q, _mm256_and_si256(h0, bit4), low4);
      u[2 * j + 1] = select_bits(_mm256_srli_epi16(q, 4), _mm256_and_si256(h1, bit4), low4);
    } else {
      u[2 * j] = _mm256_and_si256(q, low4);
      u[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
    }
  }
}

// u[c]: values 32c … 32c + 31 (groups 2c and 2c + 1) of a Q6_K block, 0…63:
// four bits from ql, two from qh.
inline void values_q6_k(const uint8_t* ql_bytes, const uint8_t* qh_bytes, __m256i u[8]) {
  const __m256i low4 = _mm256_set1_epi8(0x0F), bits45 = _mm256_set1_epi8(0x30);
  for (int n = 0; n < 2; ++n) {
    const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql_bytes + 64 * n));
    const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql_bytes + 64 * n + 32));
    const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh_bytes + 32 * n));
    u[4 * n] = select_bits(ql0, _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45), low4);
    u[4 * n + 1] = select_bits(ql1, _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45), low4);
    u[4 * n + 2] = select_bits(_mm256_srli_epi16(ql0, 4), _mm256_and_si256(qh, bits45), low4);
    u[4 * n + 3] = select_bits(_mm256_srli_epi16(ql1, 4), _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45), low4);
  }
}

}  // namespace kivo::tensor::gguf::kernels::kunpack
