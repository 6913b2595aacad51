// Small AVX2 helpers shared by the bit and packed-genotype kernels. Include
// only from files that enter AVX2 code after the run-time CPU test.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace qv {

// Population count of every byte (nibble table).
__attribute__((target("avx2"))) inline __m256i popcnt_bytes_avx2(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low_mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// Sum of the four 64-bit lanes.
__attribute__((target("avx2"))) inline uint64_t hsum_epi64_avx2(__m256i v) {
  alignas(32) uint64_t t[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
  return t[0] + t[1] + t[2] + t[3];
}

}  // namespace qv
