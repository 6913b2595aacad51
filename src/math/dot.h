// Plain sums of products for short and medium double vectors.
#pragma once

#include <cstddef>

namespace qv {

// sum a[i] * b[i] with four running sums (independent adds keep the adder
// busy), then the tail; ok for n == 0.
inline double dot4(const double* a, const double* b, size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += a[k] * b[k];
    s1 += a[k + 1] * b[k + 1];
    s2 += a[k + 2] * b[k + 2];
    s3 += a[k + 3] * b[k + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; k < n; ++k) s += a[k] * b[k];
  return s;
}

}  // namespace qv
