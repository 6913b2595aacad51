#include "math/linalg.h"

#include <cmath>
#include <fmt/format.h>
#include <algorithm>
#include <numbers>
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
  if (!std::isfinite(rss)) return false;
  if (rss <= kExactFitRounding * yy) return true;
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

int unit_power_exponent(double log2_size) {
  return (log2_size >= -2.0 && log2_size <= 2.0) ? 0 : static_cast<int>(std::lround(log2_size));
}

double unit_power_of_two(double rms) {
  if (!(rms > 0) || !std::isfinite(rms) || (rms >= 0.25 && rms <= 4.0)) return 1.0;
  return std::ldexp(1.0, static_cast<int>(std::lround(std::log2(rms))));
}

}  // namespace qv

namespace qv {

namespace {

// The sum of squares of v (n values), taken at a size where it is a normal
// double: when it lies outside [2^-800, 2^800] (it overflowed, or the
// squares are near or below the smallest normal double) and v is finite and
// not all zeros, v is first divided in place by 2^e, e the binary exponent
// of its largest magnitude (exact, but for values 2^-1022 below the
// largest), and e is returned; otherwise e is 0 and v keeps its bits.
double sum_squares_at_unit_size(double* v, size_t n, int& e) {
  e = 0;
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) ss += v[i] * v[i];
  if ((ss >= 0x1p-800 && ss <= 0x1p800) || std::isnan(ss)) return ss;
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  if (m == 0.0 || !std::isfinite(m)) return ss;
  e = std::ilogb(m);
  ss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    v[i] = std::ldexp(v[i], -e);
    ss += v[i] * v[i];
  }
  return ss;
}

bool single_precision_values(std::span<const double> v) {
  for (const double a : v)
    if (static_cast<double>(static_cast<float>(a)) != a) return false;
  return true;
}

// unit_scale_design, the columns judged by `cut_terms` when positive (the
// part outside the span against |x_j| + sum |a_k| |x_k|, DesignValues::Rotated),
// else by 1e-12 of the column's own norm.
UnitScaledDesign scale_design(std::span<const double> x, size_t n, size_t q, double samples,
                              double cut_terms) {
  constexpr double kDependent = 1e-12;
  UnitScaledDesign out;
  out.n = n;
  out.q = q;
  out.samples = samples;
  // Column-major work copy: column j at cols[j * n].
  std::vector<double> cols(n * q);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j) cols[j * n + i] = x[i * q + j];
  // The kept columns: their index, the input column's norm (after its power
  // of two) and the triangular factor over them (r[a * k + b], a <= b kept
  // positions), for the terms of a combination. At most k = min(n, q) are
  // kept (a design may have many more columns than samples).
  std::vector<size_t>& kept = out.kept;
  const size_t k = std::min(n, q);
  std::vector<double> kept_norm, r(k * k, 0.0), coef(k), a(k);
  const double sqrt_n = std::sqrt(samples);
  for (size_t j = 0; j < q; ++j) {
    double* c = cols.data() + j * n;
    int e = 0;
    const double norm0 = std::sqrt(sum_squares_at_unit_size(c, n, e));
    if (!std::isfinite(norm0)) out.finite = false;
    // Kept columns before j are orthonormal; two passes leave rounding only.
    std::fill(coef.begin(), coef.end(), 0.0);
    for (int pass = 0; pass < 2; ++pass)
      for (size_t t = 0; t < kept.size(); ++t) {
        const double* u = cols.data() + kept[t] * n;
        double d = 0.0;
        for (size_t i = 0; i < n; ++i) d += u[i] * c[i];
        for (size_t i = 0; i < n; ++i) c[i] -= d * u[i];
        coef[t] += d;
      }
    double norm = 0.0;
    for (size_t i = 0; i < n; ++i) norm += c[i] * c[i];
    norm = std::sqrt(norm);
    bool adds = norm > kDependent * norm0;
    if (adds && cut_terms > 0.0) {
      // a = R^-1 coef over the kept columns: x_j = sum_t a_t x_kept[t] + rest.
      double terms = norm0;
      for (size_t t = kept.size(); t-- > 0;) {
        double v = coef[t];
        for (size_t u = t + 1; u < kept.size(); ++u) v -= r[t * k + u] * a[u];
        a[t] = v / r[t * k + t];
        terms += std::fabs(a[t]) * kept_norm[t];
      }
      adds = norm > cut_terms * terms;
    }
    if (!adds || kept.size() == k) {  // n orthonormal columns span every column
      std::fill(c, c + n, 0.0);
      continue;
    }
    for (size_t i = 0; i < n; ++i) c[i] /= norm;
    const size_t t_new = kept.size();
    for (size_t t = 0; t < t_new; ++t) r[t * k + t_new] = coef[t];
    r[t_new * k + t_new] = norm;
    kept.push_back(j);
    kept_norm.push_back(norm0);
    out.log_scale += std::log(norm / sqrt_n) + e * std::numbers::ln2;
    ++out.rank;
  }
  out.x.resize(n * q);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j) out.x[i * q + j] = cols[j * n + i] * sqrt_n;
  return out;
}

}  // namespace

UnitScaledDesign unit_scale_design(std::span<const double> x, size_t n, size_t q,
                                   double samples) {
  return scale_design(x, n, q, samples, 0.0);
}

UnitScaledDesign unit_scale_design_basis(std::span<const double> x, size_t n, size_t q,
                                         double samples, DesignValues values) {
  constexpr double kDependentSingle = 0x1p-17;
  const bool single =
      values == DesignValues::Rotated && single_precision_values(x.first(n * q));
  UnitScaledDesign d = scale_design(x, n, q, samples, single ? kDependentSingle : 0.0);
  if (d.rank == q) return d;
  const size_t k = d.kept.size();
  std::vector<double> xs(n * k);
  for (size_t i = 0; i < n; ++i)
    for (size_t t = 0; t < k; ++t) xs[i * k + t] = d.x[i * q + d.kept[t]];
  d.x = std::move(xs);
  d.q = k;
  return d;
}

std::optional<size_t> design_rank(std::span<const double> x, size_t rows, size_t q,
                                  DesignValues values) {
  const UnitScaledDesign d =
      unit_scale_design_basis(x, rows, q, static_cast<double>(std::max<size_t>(rows, 1)), values);
  if (!d.finite) return std::nullopt;
  return d.rank;
}

std::string design_rank_note(std::string_view name, size_t q, size_t rank) {
  if (rank == q) return {};
  return fmt::format(" ({} has {} columns of rank {})", name, q, rank);
}

UnitScaledPhenotype unit_scale_phenotype(const UnitScaledDesign& design, std::span<const double> y) {
  const size_t n = design.n, q = design.q;
  UnitScaledPhenotype out;
  out.y.assign(y.begin(), y.begin() + static_cast<ptrdiff_t>(n));
  // A y far from unit size is brought near it by an exact power of two
  // first, so that its sums of squares stay normal doubles.
  int e = 0;
  const double yy = sum_squares_at_unit_size(out.y.data(), n, e);
  if (!std::isfinite(yy) || !design.finite) {
    out.y.assign(y.begin(), y.begin() + static_cast<ptrdiff_t>(n));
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
  if (!(rr > kExactFitRounding * yy)) {
    std::fill(out.y.begin(), out.y.end(), 0.0);
    out.exact_fit = true;
    return out;
  }
  // A power of two: the division and the callers' mapping back are exact, so
  // data already near unit scale keeps its bits where no fit is taken out.
  const double to_unit = unit_power_of_two(std::sqrt(rr / nd));
  for (double& v : out.y) v /= to_unit;
  out.scale = std::ldexp(to_unit, e);
  return out;
}

Status unit_scale_in_range(double scale, int power, std::string_view name) {
  if (!(scale > 0.0) || !std::isfinite(scale)) return ok_status();  // no phenotype scaled
  const long e = static_cast<long>(std::ilogb(scale)) * power;
  if (e >= -1000 && e <= 1000) return ok_status();
  const bool large = e > 0;
  return err(ErrKind::Value,
             fmt::format("{} is too {} for results in its own units: its spread about the "
                         "covariates is about {:.0e}, and {} in those units would {} a double; "
                         "{} it by a power of ten",
                         name, large ? "large" : "small", scale,
                         power == 1 ? "effects and standard errors" : "variance components",
                         large ? "overflow" : "underflow", large ? "divide" : "multiply"));
}

Error exact_fit_error(std::string_view name, const ExactFitDesign& design, std::string_view fit) {
  return err(ErrKind::Value,
             fmt::format("{} is fitted exactly by {} ({}, up to the rounding of its values): it leaves "
                         "no variance for {}",
                         name, design.by, design.cases, fit));
}

Error scale_out_of_range_error(std::string_view name, int y_exp, std::string_view what,
                               std::string_view range) {
  return err(ErrKind::Value,
             fmt::format("{}: at its scale (about 1e{:.0f}) the {} lie outside the {} range; rescale {}", name,
                         static_cast<double>(y_exp) * 0.3010299956639812, what, range, name));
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

std::vector<int> column_max_abs_exponents(std::span<const double> x, size_t n, size_t q) {
  std::vector<double> big(q, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j) big[j] = std::max(big[j], std::fabs(x[i * q + j]));
  std::vector<int> e(q, 0);
  for (size_t j = 0; j < q; ++j)
    if (big[j] > 0.0) std::frexp(big[j], &e[j]);
  return e;
}

}  // namespace qv
