#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/linalg.h"

namespace {

TEST(Cholesky, FactorsAndSolvesTwoByTwo) {
  std::vector<double> a{4, 2, 2, 3};
  ASSERT_TRUE(qv::cholesky_in_place(a, 2));
  EXPECT_EQ(a[0], 2.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[2], 1.0);
  EXPECT_DOUBLE_EQ(a[3], std::sqrt(2.0));
  std::vector<double> b{2, 5}, x(2);
  qv::cholesky_solve(a, 2, b, x);
  EXPECT_NEAR(x[0], -0.5, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
  EXPECT_EQ(b[0], 2.0);  // b untouched
}

TEST(Cholesky, PivotBoundIsAbsolute) {
  struct Case { double d0; bool ok; };
  for (auto c : {Case{1e-18, false}, Case{1.1e-18, true}, Case{0.0, false}, Case{-1.0, false}}) {
    std::vector<double> a{c.d0, 0, 0, 1};
    EXPECT_EQ(qv::cholesky_in_place(a, 2), c.ok) << c.d0;
  }
  std::vector<double> nd{1, 2, 2, 1};
  EXPECT_FALSE(qv::cholesky_in_place(nd, 2));
  std::vector<double> nan{std::numeric_limits<double>::quiet_NaN(), 0, 0, 1};
  EXPECT_TRUE(qv::cholesky_in_place(nan, 2));
  EXPECT_TRUE(std::isnan(nan[0]));
  std::vector<double> empty;
  EXPECT_TRUE(qv::cholesky_in_place(empty, 0));
}

TEST(Cholesky, UpperTriangleZeroedAndMatchesProduct) {
  const size_t n = 5;
  std::vector<double> m(n * n), a(n * n);
  // SPD: B B^T + n I with an upper triangle of garbage in the input copy.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t k = 0; k < n; ++k) s += std::sin(double(i * n + k + 1)) * std::sin(double(j * n + k + 1));
      m[i * n + j] = s + (i == j ? double(n) : 0.0);
    }
  a = m;
  ASSERT_TRUE(qv::cholesky_in_place(a, n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      if (j > i) EXPECT_EQ(a[i * n + j], 0.0);
      double s = 0;
      for (size_t k = 0; k < n; ++k) s += a[i * n + k] * a[j * n + k];
      EXPECT_NEAR(s, m[i * n + j], 1e-12);
    }
  EXPECT_THROW(qv::cholesky_in_place(std::span<double>(a.data(), 3), 2), std::logic_error);
}

TEST(UnitScaledFit, BasisResidualAndScale) {
  // Columns: intercept, x + 1e4 (its span with the intercept is that of x),
  // a copy of the intercept (dropped), 1e-6 x^2.
  const size_t n = 6, p = 4;
  const double xs[n] = {-2.5, -1.0, 0.0, 0.5, 1.0, 2.0};
  std::vector<double> x(n * p), y(n);
  for (size_t i = 0; i < n; ++i) {
    x[i * p] = 1.0;
    x[i * p + 1] = xs[i] + 1e4;
    x[i * p + 2] = 1.0;
    x[i * p + 3] = 1e-6 * xs[i] * xs[i];
    y[i] = 1e3 * (5e4 + 3.0 * xs[i] + (i % 2 ? 1.0 : -1.0) * 0.25 * double(i + 1));
  }
  const auto u = qv::unit_scale_fit(x, n, p, y);
  EXPECT_FALSE(u.exact_fit);
  EXPECT_EQ(u.rank, 3u);
  // Orthogonal columns of root mean square 1 (the dropped one zeros), y's
  // residual orthogonal to them.
  for (size_t a = 0; a < p; ++a) {
    for (size_t b = 0; b < p; ++b) {
      double s = 0;
      for (size_t i = 0; i < n; ++i) s += u.x[i * p + a] * u.x[i * p + b];
      EXPECT_NEAR(s, a == b && a != 2 ? double(n) : 0.0, 1e-9);
    }
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += u.x[i * p + a] * u.y[i];
    EXPECT_NEAR(s, 0.0, 1e-9);
  }
  // A power of two near the residual's size (about 1e3 here).
  EXPECT_EQ(u.y_scale, 1024.0);
  // ln|det T| over the kept columns: 1 * sd(x) * (1e-6 * residual of x^2).
  EXPECT_TRUE(std::isfinite(u.log_det_t));

  // y inside the span: an exact fit, whatever its offset.
  for (size_t i = 0; i < n; ++i) y[i] = 7.0 + 2.0 * x[i * p + 1];
  const auto e = qv::unit_scale_fit(x, n, p, y);
  EXPECT_TRUE(e.exact_fit);
  EXPECT_EQ(e.y_scale, 1.0);
  // No columns: y only scaled, not centred.
  const auto none = qv::unit_scale_fit({}, n, 0, y);
  EXPECT_FALSE(none.exact_fit);
  EXPECT_EQ(none.y_scale, 16384.0);
  EXPECT_EQ(none.y[0], y[0] / 16384.0);
}

TEST(UnitScaledFit, PowerOfTwoLeavesUnitSizeAlone) {
  for (double r : {0.25, 0.3, 1.0, 3.9, 4.0}) EXPECT_EQ(qv::unit_power_of_two(r), 1.0);
  EXPECT_EQ(qv::unit_power_of_two(1500.0), 2048.0);  // 2^10.55
  EXPECT_EQ(qv::unit_power_of_two(1e-6), std::ldexp(1.0, -20));
  for (double r : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(qv::unit_power_of_two(r), 1.0);
}

// Columns 1, t and 1e4 + 1e-4 t (in the span of the first two) and a
// phenotype 5 + 2t + e: the third column becomes zeros, the kept ones are
// sqrt(n) times orthonormal with log_scale = ln|X'X| / 2 - ln n of the
// first two, and the phenotype's residual keeps only e, scaled by a power of
// two. Without e the fit is exact.
TEST(UnitScale, DesignAndPhenotype) {
  const size_t n = 6, q = 3;
  const double t[n] = {-1.5, -0.5, 0.25, 0.75, 1.0, 2.0};
  const double e[n] = {0.3, -0.1, -0.4, 0.2, 0.1, -0.1};
  std::vector<double> x(n * q), y(n), y_exact(n);
  for (size_t i = 0; i < n; ++i) {
    x[i * q] = 1.0;
    x[i * q + 1] = t[i];
    x[i * q + 2] = 1e4 + 1e-4 * t[i];
    y_exact[i] = 5.0 + 2.0 * t[i];
    y[i] = y_exact[i] + e[i];
  }
  const auto d = qv::unit_scale_design(x, n, q, static_cast<double>(n));
  ASSERT_TRUE(d.finite);
  EXPECT_EQ(d.rank, 2u);
  double st = 0.0, stt = 0.0;
  for (const double v : t) st += v, stt += v * v;
  const double det = static_cast<double>(n) * stt - st * st;  // |X'X| of 1, t
  EXPECT_NEAR(d.log_scale, 0.5 * std::log(det) - std::log(static_cast<double>(n)), 1e-12);
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < q; ++b) {
      double g = 0.0;
      for (size_t i = 0; i < n; ++i) g += d.x[i * q + a] * d.x[i * q + b];
      EXPECT_NEAR(g, a == b && a < 2 ? static_cast<double>(n) : 0.0, 1e-12) << a << "," << b;
    }
  // What is left of y is the residual of e on [1, t], in closed form.
  const auto r = qv::unit_scale_phenotype(d, y);
  ASSERT_FALSE(r.exact_fit);
  EXPECT_EQ(std::exp2(std::round(std::log2(r.scale))), r.scale);
  double ss = 0.0;
  for (const double v : r.y) ss += v * v;
  ss *= r.scale * r.scale;
  double em = 0.0, et = 0.0;
  for (size_t i = 0; i < n; ++i) em += e[i], et += e[i] * t[i];
  // Residual sum of squares of e on [1, t]: e'e - [em et] (X'X)^-1 [em et]'.
  double ee = 0.0;
  for (const double v : e) ee += v * v;
  const double fit = (stt * em * em - 2.0 * st * em * et + static_cast<double>(n) * et * et) / det;
  EXPECT_NEAR(ss, ee - fit, 1e-12);
  const auto exact = qv::unit_scale_phenotype(d, y_exact);
  EXPECT_TRUE(exact.exact_fit);
  EXPECT_EQ(exact.scale, 1.0);
  // A column whose sum of squares overflows: not finite, nothing scaled.
  std::vector<double> huge(n, 1e200);
  const auto h = qv::unit_scale_design(huge, n, 1, static_cast<double>(n));
  EXPECT_FALSE(h.finite);
  EXPECT_FALSE(qv::unit_scale_phenotype(h, y).finite);
}

}  // namespace
