#include "math/linalg.h"

#include <cmath>
#include <fmt/format.h>
#include <algorithm>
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

}  // namespace qv

namespace qv {

UnitScaledDesign unit_scale_design(std::span<const double> x, size_t n, size_t q,
                                   double samples) {
  constexpr double kDependent = 1e-12;
  UnitScaledDesign out;
  out.n = n;
  out.q = q;
  out.samples = samples;
  // Column-major work copy: column j at cols[j * n].
  std::vector<double> cols(n * q);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j) cols[j * n + i] = x[i * q + j];
  const double sqrt_n = std::sqrt(samples);
  for (size_t j = 0; j < q; ++j) {
    double* c = cols.data() + j * n;
    double norm0 = 0.0;
    for (size_t i = 0; i < n; ++i) norm0 += c[i] * c[i];
    norm0 = std::sqrt(norm0);
    if (!std::isfinite(norm0)) out.finite = false;
    // Kept columns before j are orthonormal; two passes leave rounding only.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < j; ++k) {
        const double* e = cols.data() + k * n;
        double d = 0.0;
        for (size_t i = 0; i < n; ++i) d += e[i] * c[i];
        for (size_t i = 0; i < n; ++i) c[i] -= d * e[i];
      }
    double norm = 0.0;
    for (size_t i = 0; i < n; ++i) norm += c[i] * c[i];
    norm = std::sqrt(norm);
    if (!(norm > kDependent * norm0)) {
      std::fill(c, c + n, 0.0);
      continue;
    }
    for (size_t i = 0; i < n; ++i) c[i] /= norm;
    out.log_scale += std::log(norm / sqrt_n);
    ++out.rank;
  }
  out.x.resize(n * q);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j) out.x[i * q + j] = cols[j * n + i] * sqrt_n;
  return out;
}

UnitScaledPhenotype unit_scale_phenotype(const UnitScaledDesign& design, std::span<const double> y) {
  constexpr double kRounding = 1e-20;
  const size_t n = design.n, q = design.q;
  UnitScaledPhenotype out;
  out.y.assign(y.begin(), y.begin() + static_cast<ptrdiff_t>(n));
  double yy = 0.0;
  for (size_t i = 0; i < n; ++i) yy += y[i] * y[i];
  if (!std::isfinite(yy) || !design.finite) {
    out.finite = false;
    return out;
  }
  const double nd = design.samples;
  std::vector<double> c(q);
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(c.begin(), c.end(), 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < q; ++j) c[j] += design.x[i * q + j] * out.y[i];
    for (size_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (size_t j = 0; j < q; ++j) fit += design.x[i * q + j] * c[j];
      out.y[i] -= fit / nd;
    }
  }
  double rr = 0.0;
  for (size_t i = 0; i < n; ++i) rr += out.y[i] * out.y[i];
  if (!(rr > kRounding * yy)) {
    std::fill(out.y.begin(), out.y.end(), 0.0);
    out.exact_fit = true;
    return out;
  }
  // A power of two: the division and the callers' mapping back are exact, so
  // data already near unit scale keeps its bits where no fit is taken out.
  out.scale = unit_power_of_two(std::sqrt(rr / nd));
  for (double& v : out.y) v /= out.scale;
  return out;
}

}  // namespace qv

namespace qv {

UnitScaledFit unit_scale_fit(std::span<const double> x, size_t n, size_t p, std::span<const double> y) {
  if ((p && x.size() / p < n) || y.size() < n) throw std::logic_error("unit_scale_fit: buffer shorter than n*p");
  UnitScaledDesign design = unit_scale_design(x, n, p, static_cast<double>(n));
  UnitScaledPhenotype pheno = unit_scale_phenotype(design, y);
  UnitScaledFit out;
  out.x = std::move(design.x);
  out.y = std::move(pheno.y);
  out.y_scale = pheno.scale;
  out.log_det_t = design.log_scale;
  out.rank = design.rank;
  out.exact_fit = pheno.exact_fit;
  return out;
}

}  // namespace qv

namespace qv {

int max_abs_exponent(std::span<const double> v) {
  double mx = 0.0;
  for (const double a : v) mx = std::max(mx, std::fabs(a));
  if (mx == 0.0) return 0;
  int e = 0;
  std::frexp(mx, &e);
  return e;
}

}  // namespace qv
