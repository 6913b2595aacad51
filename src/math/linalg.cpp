#include "math/linalg.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>
#include <vector>

namespace qv {

bool cholesky_in_place(std::span<double> a, size_t n) {
  if (a.size() / (n ? n : 1) < n) throw std::logic_error(fmt::format("cholesky_in_place: buffer of {} < {}x{}", a.size(), n, n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k <= i; ++k) {
      double s = a[i * n + k];
      for (size_t l = 0; l < k; ++l) s -= a[i * n + l] * a[k * n + l];
      if (k == i) {
        if (s <= 1e-18) return false;  // NaN passes on and propagates
        a[i * n + i] = std::sqrt(s);
      } else {
        a[i * n + k] = s / a[k * n + k];
      }
    }
    for (size_t j = i + 1; j < n; ++j) a[i * n + j] = 0.0;
  }
  return true;
}

void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x) {
  if (l.size() / (n ? n : 1) < n || b.size() < n || x.size() < n)
    throw std::logic_error("cholesky_solve: buffer shorter than n");
  for (size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (size_t j = 0; j < i; ++j) s -= l[i * n + j] * x[j];
    x[i] = s / l[i * n + i];
  }
  for (size_t d = n; d-- > 0;) {
    double s = x[d];
    for (size_t r = d + 1; r < n; ++r) s -= l[r * n + d] * x[r];
    x[d] = s / l[d * n + d];
  }
}

bool least_squares_fit_is_exact(std::span<const double> chol, size_t p, std::span<const double> beta,
                                double ridge, double rss, double yy) {
  constexpr double kLeftShare = 1e-2;
  constexpr double kRounding = 1e-20;
  if (!std::isfinite(rss)) return false;
  if (rss <= kRounding * yy) return true;
  if (p == 0 || ridge == 0.0) return false;
  // (M + ridge I)^-1 <= I / ridge bounds the ridge's residual by ridge beta'beta:
  // most fits are told apart by that bound, without the solve.
  double bb = 0.0;
  for (size_t j = 0; j < p; ++j) bb += beta[j] * beta[j];
  if (ridge * bb < (1.0 - kLeftShare) * rss) return false;
  std::vector<double> c(p);
  cholesky_solve(chol, p, beta, c);
  double q = 0.0;
  for (size_t j = 0; j < p; ++j) q += beta[j] * c[j];
  return rss - ridge * ridge * q <= kLeftShare * rss;
}

}  // namespace qv
