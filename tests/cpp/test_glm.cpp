#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "stats/glm.h"

namespace {

TEST(GlmPValues, StudentTAndLikelihoodRatioMatchReferenceValues) {
  // (df, t, two-sided t tail, chi-square(1) tail of (df+3) ln(1 + t^2/df))
  // from scipy.stats.
  struct Case { int df; double t, pt, plrt; double tol = 1e-9; };
  const Case cases[] = {
      {1, 0.5, 0.7048327646991335, 0.3447806748092376},
      {10, 2.0, 0.07338803477074037, 0.03648825849505547},
      {100, -3.5, 0.0006964277173562688, 0.0005605838193990147},
      {4996, 1.29208, 0.19638920372882976, 0.19623252913489417},
      {30, 40.0, 1.3726045194406417e-27, 1.6221408673835355e-30},
      // t^2/df vanishes beside 1: the formulas give exactly 1.
      {5, 1e-8, 0.9999999924078662, 0.99999998990747, 2e-8},
      {2, 1e10, 1e-20, 2.9840505006726497e-51},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(qv::student_t_two_sided_p(c.df, c.t) / c.pt, 1.0, c.tol) << c.df << " " << c.t;
    EXPECT_NEAR(qv::glm_lrt_p(static_cast<uint64_t>(c.df + 3), c.t, c.df) / c.plrt, 1.0, c.tol)
        << c.df << " " << c.t;
  }
}

TEST(GlmPValues, EdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(qv::student_t_two_sided_p(10, inf), DBL_MIN);
  EXPECT_EQ(qv::student_t_two_sided_p(10, -inf), DBL_MIN);
  EXPECT_TRUE(std::isnan(qv::student_t_two_sided_p(10, nan)));
  EXPECT_EQ(qv::student_t_two_sided_p(10, 0.0), 1.0);
  EXPECT_EQ(qv::glm_lrt_p(13, 0.0, 10), 1.0);
  // t*t overflows: pwald is the floor, plrt NaN.
  EXPECT_EQ(qv::student_t_two_sided_p(10, 1e200), DBL_MIN);
  EXPECT_TRUE(std::isnan(qv::glm_lrt_p(13, 1e200, 10)));
  // Never below the smallest normal number.
  EXPECT_EQ(qv::glm_lrt_p(100000, 1e10, 99990), DBL_MIN);
  // The continued fraction returns after its 200th term when it has not met
  // the tolerance: a huge a with x near its mean converges slowly.
  const double h = qv::incomplete_beta_cf(1e9, 1e9, 0.5);
  EXPECT_TRUE(std::isfinite(h));
}

TEST(GlmMarkerTest, InterceptOnlyDesignMatchesClosedForm) {
  // q0 = 1 (intercept): the marker test is the simple regression slope.
  const std::vector<double> x{1, 1, 1, 1, 1}, y{1, 3, 2, 5, 4}, g{0, 1, 1, 2, 2};
  std::vector<double> xty;
  double yty;
  qv::glm_cross_moments(x, y, 1, xty, yty);
  const std::vector<double> ixx{1.0 / 5};
  qv::GlmScan s{x, y, ixx, xty, yty, 5, 1};
  qv::GlmWorkspace ws(1);
  double gg = 0, gy = 0;
  ws.xg[0] = 0;
  for (int i = 0; i < 5; ++i) {
    ws.xg[0] += g[i];
    gg += g[i] * g[i];
    gy += g[i] * y[i];
  }
  const auto r = qv::glm_marker_test(s, gg, gy, ws);
  // slope = Sxy/Sxx with Sxx = 2.8, Sxy = 5
  EXPECT_NEAR(r[0], 5 / 2.8, 1e-12);
  const double rss = (1 + 9 + 4 + 25 + 16) - 5 * 9 - 5 * 5 / 2.8;
  EXPECT_NEAR(r[1], std::sqrt(rss / 3 / 2.8), 1e-12);
  // A marker equal to the intercept: collinear, all NaN.
  ws.xg[0] = 5;
  const auto c = qv::glm_marker_test(s, 5, 15, ws);
  for (double v : c) EXPECT_TRUE(std::isnan(v));
}

TEST(GlmUnitModel, DropsColumnsThatAddNothingAndFreesTheirPartners) {
  // Columns: intercept, t, intercept again, u. The second intercept adds
  // nothing: the scan runs on rank 3, and neither intercept's coefficient is
  // fixed by the data; t and u keep theirs.
  const size_t n = 8, q0 = 4;
  std::vector<double> x, y;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i), u = static_cast<double>((i * 5) % 7);
    x.insert(x.end(), {1.0, t, 1.0, u});
    y.push_back(1e9 + 0.5 * t - 0.25 * u + ((i % 3) ? 1e-3 : -2e-3));
  }
  const qv::GlmUnitModel m = qv::glm_unit_model(x, n, q0, y);
  EXPECT_EQ(m.covariates.rank, 3u);
  EXPECT_EQ(m.covariates.basis_row, (std::vector<ptrdiff_t>{-1, 1, -1, 2}));
  // An offset 1e12 times the residual's spread is still data (y holds it to
  // 1e-4), brought to unit size.
  EXPECT_FALSE(m.exact_fit);
  double yy = 0.0;
  for (const double v : m.y) yy += v * v;
  EXPECT_GT(yy, n / 16.0);
  EXPECT_LT(yy, 16.0 * n);
  int e = 0;
  EXPECT_EQ(std::frexp(m.y_scale, &e), 0.5);  // a power of two
  // y inside the span: fitted exactly, whatever its size.
  std::vector<double> fitted(n);
  for (size_t i = 0; i < n; ++i) fitted[i] = 1e300 * (3.0 + x[i * q0 + 1]);
  EXPECT_TRUE(qv::glm_unit_model(x, n, q0, fitted).exact_fit);
}

TEST(GlmUnitModel, ConstantMarkerIsCollinearAtAnySize) {
  // Beside an intercept a constant marker leaves rounding of g'g outside
  // the span, which grows with n; at unit size it is judged by its share.
  const size_t n = 200000;
  std::vector<double> x(n, 1.0), y(n);
  for (size_t i = 0; i < n; ++i) y[i] = 1e3 + 1e-9 * std::sin(static_cast<double>(i));
  const qv::GlmUnitModel m = qv::glm_unit_model(x, n, 1, y);
  const qv::GlmScan s = m.scan(nullptr);
  qv::GlmWorkspace ws(s.q0);
  for (const double c : {2.0, 0.1, 1.7}) {
    double gg = 0.0, gy = 0.0;
    ws.xg[0] = 0.0;
    for (size_t i = 0; i < n; ++i) {
      ws.xg[0] += s.x[i] * c;
      gg += c * c;
      gy += c * s.y[i];
    }
    const qv::GlmFit f = qv::glm_marker_fit(s, gg, gy, ws);
    EXPECT_EQ(f.inv, 0.0) << c;
    EXPECT_EQ(f.df, static_cast<int32_t>(n - 1));
    for (const double v : qv::glm_marker_test(s, gg, gy, ws)) EXPECT_TRUE(std::isnan(v));
  }
}

}  // namespace
