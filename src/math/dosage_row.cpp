#include "math/dosage_row.h"

#include <immintrin.h>

#include <cstring>

#include "stats/common.h"  // cpu_has_avx2

namespace qv {

namespace {

constexpr float kLowest = -std::numeric_limits<float>::max();

// All bits set when x lies in [kLowest, kMaxMatrixDosage] (none for NaN).
inline int32_t in_range_mask(float x) { return -static_cast<int32_t>((x <= kMaxMatrixDosage) & (x >= kLowest)); }

// NaN as `missing` in place, then whether every value lies in
// [kLowest, kMaxMatrixDosage]. Out of line: inlined, GCC 12 keeps the four
// lanes in memory, not in a register. The lanes vectorise at -O2.
[[gnu::noinline]] bool settle_dosage_row_f32(float* v, size_t n, float missing) {
  const size_t whole = n - n % 4;
  int32_t lane[4] = {-1, -1, -1, -1};
  for (size_t b = 0; b < whole; b += 4)
    for (size_t k = 0; k < 4; ++k) {
      const float x = v[b + k];
      v[b + k] = x == x ? x : missing;
      lane[k] &= in_range_mask(v[b + k]);
    }
  int32_t all = lane[0] & lane[1] & lane[2] & lane[3];
  for (size_t k = whole; k < n; ++k) {
    const float x = v[k];
    v[k] = x == x ? x : missing;
    all &= in_range_mask(v[k]);
  }
  return all == -1;
}

// All bits set in the lanes of `x` that lie in [lo, hi] (none for NaN).
__attribute__((target("avx2"))) inline __m256 in_range_avx2(__m256 x, __m256 lo, __m256 hi) {
  return _mm256_and_ps(_mm256_cmp_ps(x, hi, _CMP_LE_OQ), _mm256_cmp_ps(x, lo, _CMP_GE_OQ));
}

// settle_dosage_row_f32 eight values at a time.
__attribute__((target("avx2"))) bool settle_dosage_row_f32_avx2(float* v, size_t n, float missing) {
  const __m256 hi = _mm256_set1_ps(kMaxMatrixDosage), lo = _mm256_set1_ps(kLowest), m = _mm256_set1_ps(missing);
  __m256 a = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 x = _mm256_loadu_ps(v + k);
    x = _mm256_blendv_ps(x, m, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    _mm256_storeu_ps(v + k, x);
    a = _mm256_and_ps(a, in_range_avx2(x, lo, hi));
  }
  const bool fits = _mm256_movemask_ps(a) == 0xFF;
  return settle_dosage_row_f32(v + k, n - k, missing) && fits;
}

}  // namespace

bool copy_dosage_row_f32_scalar(const uint8_t* src, size_t n, float missing, float* dst) {
  if (n == 0) return true;
  std::memcpy(dst, src, n * sizeof(float));
  return settle_dosage_row_f32(dst, n, missing);
}

// The usual row (no NaN) is copied and found in range in one pass; a row with
// a NaN fails the range and is settled again from the copy.
__attribute__((target("avx2"))) bool copy_dosage_row_f32_avx2(const uint8_t* src, size_t n, float missing,
                                                               float* dst) {
  const __m256 hi = _mm256_set1_ps(kMaxMatrixDosage), lo = _mm256_set1_ps(kLowest);
  __m256 a0 = _mm256_castsi256_ps(_mm256_set1_epi32(-1)), a1 = a0;
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(src + k * sizeof(float)));
    const __m256 y = _mm256_loadu_ps(reinterpret_cast<const float*>(src + (k + 8) * sizeof(float)));
    _mm256_storeu_ps(dst + k, x);
    _mm256_storeu_ps(dst + k + 8, y);
    a0 = _mm256_and_ps(a0, in_range_avx2(x, lo, hi));
    a1 = _mm256_and_ps(a1, in_range_avx2(y, lo, hi));
  }
  bool fits = _mm256_movemask_ps(_mm256_and_ps(a0, a1)) == 0xFF;
  if (k < n) {
    std::memcpy(dst + k, src + k * sizeof(float), (n - k) * sizeof(float));
    for (; k < n; ++k) fits &= in_range_mask(dst[k]) == -1;
  }
  return fits || settle_dosage_row_f32_avx2(dst, n, missing);
}

bool copy_dosage_row_f32(const uint8_t* src, size_t n, float missing, float* dst) {
  static const bool avx2 = cpu_has_avx2();
  return avx2 ? copy_dosage_row_f32_avx2(src, n, missing, dst) : copy_dosage_row_f32_scalar(src, n, missing, dst);
}

}  // namespace qv
