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

}  // namespace
