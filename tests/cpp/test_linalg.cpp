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

// unit_scale_design and unit_scale_phenotype as a fit takes them, the
// design in units of n samples.
struct UnitFit {
  qv::UnitScaledDesign d;
  qv::UnitScaledPhenotype p;
};
UnitFit unit_fit(std::span<const double> x, size_t n, size_t q, std::span<const double> y) {
  UnitFit f{qv::unit_scale_design(x, n, q, static_cast<double>(n)), {}};
  f.p = qv::unit_scale_phenotype(f.d, y);
  return f;
}

TEST(UnitScale, FitBasisResidualAndScale) {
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
  const auto [d, u] = unit_fit(x, n, p, y);
  EXPECT_FALSE(u.exact_fit);
  EXPECT_EQ(d.rank, 3u);
  // Orthogonal columns of root mean square 1 (the dropped one zeros), y's
  // residual orthogonal to them.
  for (size_t a = 0; a < p; ++a) {
    for (size_t b = 0; b < p; ++b) {
      double s = 0;
      for (size_t i = 0; i < n; ++i) s += d.x[i * p + a] * d.x[i * p + b];
      EXPECT_NEAR(s, a == b && a != 2 ? double(n) : 0.0, 1e-9);
    }
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += d.x[i * p + a] * u.y[i];
    EXPECT_NEAR(s, 0.0, 1e-9);
  }
  // A power of two near the residual's size (about 1e3 here).
  EXPECT_EQ(u.scale, 1024.0);
  // ln|det T| over the kept columns: 1 * sd(x) * (1e-6 * residual of x^2).
  EXPECT_TRUE(std::isfinite(d.log_scale));

  // y inside the span: an exact fit, whatever its offset.
  for (size_t i = 0; i < n; ++i) y[i] = 7.0 + 2.0 * x[i * p + 1];
  const auto e = unit_fit(x, n, p, y).p;
  EXPECT_TRUE(e.exact_fit);
  EXPECT_EQ(e.scale, 1.0);
  // No columns: y only scaled, not centred.
  const auto none = unit_fit({}, n, 0, y).p;
  EXPECT_FALSE(none.exact_fit);
  EXPECT_EQ(none.scale, 16384.0);
  EXPECT_EQ(none.y[0], y[0] / 16384.0);
}

TEST(UnitScale, PowerOfTwoLeavesUnitSizeAlone) {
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
  // A column whose sum of squares would overflow is taken at any size: the
  // intercept, with its size in log_scale. A value that is not finite is not.
  std::vector<double> huge(n, 1e200);
  const auto h = qv::unit_scale_design(huge, n, 1, static_cast<double>(n));
  ASSERT_TRUE(h.finite);
  EXPECT_EQ(h.rank, 1u);
  EXPECT_NEAR(h.log_scale, std::log(1e200), 1e-12 * std::log(1e200));
  for (const double v : h.x) EXPECT_NEAR(v, 1.0, 1e-15);
  EXPECT_TRUE(qv::unit_scale_phenotype(h, y).finite);
  std::vector<double> inf(n, 1.0);
  inf[2] = std::numeric_limits<double>::infinity();
  const auto hi = qv::unit_scale_design(inf, n, 1, static_cast<double>(n));
  EXPECT_FALSE(hi.finite);
  EXPECT_FALSE(qv::unit_scale_phenotype(hi, y).finite);
}

// The exact-fit test is the rounding of y itself: y = 1e6 + 3e-5 e (its
// spread 4e-11 of its size, a residual 1e-21 of y'y) is fitted like e, while
// 1e6 + 3 t, and the same y at 1e-300 or 1e300, leave only rounding.
TEST(UnitScale, ExactFitIsRoundingAtAnyOffset) {
  const size_t n = 6, q = 2;
  const double t[n] = {-1.5, -0.5, 0.25, 0.75, 1.0, 2.0};
  const double e[n] = {0.3, -0.1, -0.4, 0.2, 0.1, -0.1};
  std::vector<double> x(n * q), far(n), far_e(n);
  for (size_t i = 0; i < n; ++i) {
    x[i * q] = 1.0;
    x[i * q + 1] = t[i];
    far[i] = 1e6 + 3e-5 * e[i];
    far_e[i] = e[i];
  }
  const auto d = qv::unit_scale_design(x, n, q, static_cast<double>(n));
  const auto r = qv::unit_scale_phenotype(d, far);
  const auto r_e = qv::unit_scale_phenotype(d, far_e);
  ASSERT_FALSE(r.exact_fit);
  // The same residual as e's, in units 3e-5 smaller: to y's rounding
  // (spacing(1e6) / 3e-5, 4e-6 of e's size).
  for (size_t i = 0; i < n; ++i)
    EXPECT_NEAR(r.y[i] * r.scale, 3e-5 * r_e.y[i] * r_e.scale, 3e-5 * 1e-5) << i;
  for (const double c : {1.0, 1e-300, 1e300}) {
    std::vector<double> line(n);
    for (size_t i = 0; i < n; ++i) line[i] = c * (1e6 + 3.0 * t[i]);
    EXPECT_TRUE(qv::unit_scale_phenotype(d, line).exact_fit) << c;
  }
}

// Columns t, u and a factor of three levels over n samples.
struct Design {
  size_t n = 0, q = 0;
  std::vector<double> x;
  void add(const std::vector<double>& c) {
    std::vector<double> out(n * (q + 1));
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < q; ++j) out[i * (q + 1) + j] = x[i * q + j];
      out[i * (q + 1) + q] = c[i];
    }
    x = std::move(out);
    ++q;
  }
};

std::vector<double> column(size_t n, double (*f)(size_t)) {
  std::vector<double> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = f(i);
  return c;
}

// x rotated by the reflection I - 2 v v' / v'v (orthogonal) and rounded to
// single precision, as a caller's U'X in float32.
std::vector<double> reflected_single(const Design& d) {
  std::vector<double> v(d.n), out(d.x.size());
  double vv = 0.0;
  for (size_t i = 0; i < d.n; ++i) {
    v[i] = std::cos(0.7 * double(i) + 0.3);
    vv += v[i] * v[i];
  }
  for (size_t j = 0; j < d.q; ++j) {
    double vx = 0.0;
    for (size_t i = 0; i < d.n; ++i) vx += v[i] * d.x[i * d.q + j];
    for (size_t i = 0; i < d.n; ++i)
      out[i * d.q + j] = static_cast<float>(d.x[i * d.q + j] - 2.0 * v[i] * vx / vv);
  }
  return out;
}

TEST(UnitScale, BasisLeavesOutColumnsThatAddNothing) {
  const size_t n = 40;
  auto one = column(n, [](size_t) { return 1.0; });
  auto t = column(n, [](size_t i) { return std::sin(double(i) + 1.0); });
  auto u = column(n, [](size_t i) { return std::cos(2.0 * double(i) + 1.0); });
  std::vector<std::vector<double>> lev(3, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) lev[i % 3][i] = 1.0;
  std::vector<double> tu(n), near(n);
  for (size_t i = 0; i < n; ++i) tu[i] = t[i] + u[i], near[i] = t[i] + 1e-3 * u[i];

  // All three levels beside the intercept: the last adds nothing.
  Design full{n}, dep{n};
  for (const auto* c : {&one, &t, &lev[0], &lev[1]}) full.add(*c), dep.add(*c);
  dep.add(lev[2]);
  const auto a = qv::unit_scale_design_basis(full.x, n, full.q, double(n), qv::DesignValues::Exact);
  const auto b = qv::unit_scale_design_basis(dep.x, n, dep.q, double(n), qv::DesignValues::Exact);
  EXPECT_EQ(a.q, 4u);
  EXPECT_EQ(b.q, 4u);
  EXPECT_EQ(b.rank, 4u);
  EXPECT_EQ(b.x.size(), n * 4);
  EXPECT_NEAR(b.log_scale, a.log_scale, 1e-12);
  for (size_t k = 0; k < a.x.size(); ++k) EXPECT_NEAR(b.x[k], a.x[k], 1e-12);
  // unit_scale_design keeps the column, as zeros.
  const auto z = qv::unit_scale_design(dep.x, n, dep.q, double(n));
  EXPECT_EQ(z.q, 5u);
  EXPECT_EQ(z.rank, 4u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(z.x[i * 5 + 4], 0.0);

  // A sum of two columns, rotated and rounded to single precision: noise of
  // about 1e-8 of its size, far above the double-precision cut, left out as
  // Rotated; a column 1e-3 from the span is kept either way.
  struct Case { const std::vector<double>* last; size_t rank_exact, rank_rotated; };
  for (const Case c : {Case{&tu, 4, 3}, Case{&near, 3, 3}}) {
    Design d{n};
    for (const auto* col : {&one, &t, &u}) if (c.last != &near || col != &u) d.add(*col);
    d.add(*c.last);
    const auto xs = reflected_single(d);
    EXPECT_EQ(qv::unit_scale_design_basis(xs, n, d.q, double(n), qv::DesignValues::Exact).q,
              c.rank_exact);
    EXPECT_EQ(qv::unit_scale_design_basis(xs, n, d.q, double(n), qv::DesignValues::Rotated).q,
              c.rank_rotated);
  }
}

TEST(UnitScale, EndsOfTheDoubleRange) {
  const size_t n = 6;
  std::vector<double> x(n * 2), y(n);
  for (size_t i = 0; i < n; ++i) {
    x[i * 2] = 1.0;
    x[i * 2 + 1] = std::sin(double(i));
    y[i] = 2.0 + std::cos(3.0 * double(i));
  }
  const auto d = qv::unit_scale_design(x, n, 2, double(n));
  const auto r0 = qv::unit_scale_phenotype(d, y);
  ASSERT_FALSE(r0.exact_fit);
  // y times 2^k: the same residual, at unit size, times a scale 2^k larger,
  // whether y'y would overflow (k = 1000), underflow (k = -1000) or y is
  // subnormal (k = -1040, about 35 significant bits left).
  for (const int k : {1000, -1000, -1040}) {
    std::vector<double> yk(n);
    for (size_t i = 0; i < n; ++i) yk[i] = std::ldexp(y[i], k);
    const auto r = qv::unit_scale_phenotype(d, yk);
    ASSERT_TRUE(r.finite) << k;
    ASSERT_FALSE(r.exact_fit) << k;
    const int shift = std::ilogb(r.scale) - std::ilogb(r0.scale) - k;
    EXPECT_LE(std::abs(shift), 2) << k;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
      ss += r.y[i] * r.y[i];
      EXPECT_NEAR(std::ldexp(r.y[i], shift), r0.y[i], k < -1022 ? 1e-8 : 1e-15) << k;
    }
    EXPECT_LE(ss, 16.0 * double(n));
    EXPECT_GE(ss, double(n) / 16.0);
  }
  // A covariate at 1e-300 beside the intercept: its size goes to log_scale.
  std::vector<double> xs = x;
  for (size_t i = 0; i < n; ++i) xs[i * 2 + 1] *= 1e-300;
  const auto ds = qv::unit_scale_design(xs, n, 2, double(n));
  EXPECT_EQ(ds.rank, 2u);
  EXPECT_NEAR(ds.log_scale - d.log_scale, std::log(1e-300), 1e-9);

  // Results in the phenotype's units: scale^power within 2^-1000 .. 2^1000.
  struct Case { int e, power; bool ok; };
  for (const Case c : {Case{1000, 1, true}, Case{1001, 1, false}, Case{-1000, 1, true},
                       Case{-1001, 1, false}, Case{500, 2, true}, Case{501, 2, false},
                       Case{-500, 2, true}, Case{-501, 2, false}, Case{0, 2, true}}) {
    const auto st = qv::unit_scale_in_range(std::ldexp(1.0, c.e), c.power, "y_rot");
    EXPECT_EQ(st.ok(), c.ok) << c.e << "," << c.power;
    if (!c.ok) {
      const auto e = st.error();
      EXPECT_EQ(e.kind, qv::ErrKind::Value);
      EXPECT_EQ(e.msg.rfind("y_rot is too ", 0), 0u) << e.msg;
      EXPECT_NE(e.msg.find(c.e > 0 ? "overflow" : "underflow"), std::string::npos) << e.msg;
    }
  }
}

}  // namespace
