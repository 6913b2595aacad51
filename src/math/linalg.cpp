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

double unit_power_of_two(double rms) {
  if (!(rms > 0) || !std::isfinite(rms) || (rms >= 0.25 && rms <= 4.0)) return 1.0;
  return std::ldexp(1.0, static_cast<int>(std::lround(std::log2(rms))));
}

UnitScaledFit unit_scale_fit(std::span<const double> x, size_t n, size_t p, std::span<const double> y) {
  constexpr double kDependent = 1e-12;
  constexpr double kRounding = 1e-20;
  if ((p && x.size() / p < n) || y.size() < n) throw std::logic_error("unit_scale_fit: buffer shorter than n*p");
  UnitScaledFit out;
  // Unit-norm basis columns, column-major, while it is built.
  std::vector<double> basis(n * p, 0.0), v(n);
  std::vector<size_t> kept;
  const auto take_out_span = [&](std::vector<double>& w) {
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k : kept) {
        const double* u = basis.data() + k * n;
        double d = 0;
        for (size_t i = 0; i < n; ++i) d += u[i] * w[i];
        for (size_t i = 0; i < n; ++i) w[i] -= d * u[i];
      }
  };
  const auto sum_sq = [&](const std::vector<double>& w) {
    double ss = 0;
    for (double e : w) ss += e * e;
    return ss;
  };
  const double root_n = std::sqrt(static_cast<double>(n));
  for (size_t j = 0; j < p; ++j) {
    for (size_t i = 0; i < n; ++i) v[i] = x[i * p + j];
    const double norm0 = std::sqrt(sum_sq(v));
    take_out_span(v);
    const double norm = std::sqrt(sum_sq(v));
    if (!(norm0 > 0) || !(norm > kDependent * norm0)) continue;
    double* u = basis.data() + j * n;
    for (size_t i = 0; i < n; ++i) u[i] = v[i] / norm;
    kept.push_back(j);
    out.log_det_t += std::log(norm / root_n);
  }
  out.rank = kept.size();
  out.x.assign(n * p, 0.0);
  for (size_t j : kept)
    for (size_t i = 0; i < n; ++i) out.x[i * p + j] = basis[j * n + i] * root_n;

  std::vector<double> r(y.begin(), y.begin() + static_cast<ptrdiff_t>(n));
  const double yy = sum_sq(r);
  take_out_span(r);
  const double rss = sum_sq(r);
  out.exact_fit = !(rss > kRounding * yy);
  if (out.exact_fit) {
    out.y.assign(n, 0.0);
    return out;
  }
  const double df = static_cast<double>(n - out.rank);
  out.y_scale = unit_power_of_two(std::sqrt(rss / (df > 0 ? df : 1.0)));
  out.y = std::move(r);
  for (double& e : out.y) e /= out.y_scale;
  return out;
}

}  // namespace qv
