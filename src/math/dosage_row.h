// Float32 dosage rows copied out of a mapped matrix with their range check:
// a dosage lies in [0, 2], a missing value is negative or NaN, anything else
// (an infinity, a value above 2) is no dosage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qv {

// The largest value a matrix may hold: a dosage lies in [0, 2]. Text is read
// to the nearest float32, so text that rounds to 2 there (up to about
// 2 + 1.2e-7, such as 2.0000001) is 2; the next float32, 2.00000024, is no
// dosage.
inline constexpr float kMaxMatrixDosage = 2.0f;

// A value that could be a count on another scale or a missing-value code,
// never a dosage: an infinity of either sign or a value above
// kMaxMatrixDosage. NaN is none (it is missing), nor is a negative number.
inline bool is_no_dosage(float x) { return x > kMaxMatrixDosage || x < -std::numeric_limits<float>::max(); }

// Copies `n` float32 values from `src` (little-endian host, any alignment;
// ok for n == 0) to `dst` (not overlapping it), each NaN (any sign or
// payload) stored as `missing`, and tells whether every value then lies in
// [lowest float, kMaxMatrixDosage]: false when one is no dosage. The scalar
// reference (the C library's copy, then one pass over the copy) and its AVX2
// form (call only when cpu_has_avx2(); the same results) beside it; the plain
// name chooses once. The AVX2 form checks a row without NaN while it copies
// it: reading an NPY matrix through the chunk reader then takes a few percent
// longer than the plain copy did, within the noise of bench/npy_matrix_ab.py.
bool copy_dosage_row_f32(const uint8_t* src, size_t n, float missing, float* dst);
bool copy_dosage_row_f32_scalar(const uint8_t* src, size_t n, float missing, float* dst);
bool copy_dosage_row_f32_avx2(const uint8_t* src, size_t n, float missing, float* dst);

}  // namespace qv
