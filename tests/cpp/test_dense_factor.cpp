/*
 * Tests the column-major dense wrappers: a Cholesky factorisation done in place, then a solve and
 * an inverse built from that factor, an LU solve with row pivoting, and a matrix-vector product
 * with and without transposition. The Cholesky and LU calls report success as a bool and overwrite
 * their inputs, so every check works on a copy and compares against the untouched original.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/blas.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case is a 2x2 column-major matrix. Only the result of the first case is true: the rest have
// a pivot that is zero, negative or NaN, and a NaN must fail just as a non-positive pivot does.
// For {1, 2, 2, 1} the second pivot is 1 - 2*2/1 = -3.
TEST(DenseFactorisations, CholeskyRefusesPivotsNotAboveZero) {
  struct Case { std::vector<double> a; bool ok; };
  const Case cases[] = {
      {{4, 2, 2, 3}, true},
      {{0, 0, 0, 1}, false},
      {{-1, 0, 0, 1}, false},
      {{1, 2, 2, 1}, false},    // indefinite: second pivot negative
      {{kNaN, 0, 0, 1}, false},
      {{1, kNaN, kNaN, 1}, false},
      {{1, 0, 0, kNaN}, false},
  };
  for (const auto& c : cases) {
    auto a = c.a;
    EXPECT_EQ(qv::lapack_cholesky_lower(a.data(), 2, 2), c.ok) << c.a[0] << " " << c.a[1] << " " << c.a[3];
  }
  // A zero-order matrix with null data counts as a successful factorisation.
  EXPECT_TRUE(qv::lapack_cholesky_lower(nullptr, 0, 1));
}

TEST(DenseFactorisations, InverseAndSolvesFromTheFactor) {
  // A = [[4, 2, 0], [2, 3, 1], [0, 1, 2]] (column-major, symmetric).
  const std::vector<double> a0{4, 2, 0, 2, 3, 1, 0, 1, 2};
  auto f = a0;
  ASSERT_TRUE(qv::lapack_cholesky_lower(f.data(), 3, 3));
  std::vector<double> b{1, 2, 3, 4, 5, 6};  // two right-hand columns
  // The factor left in f solves A X = B for both right-hand columns at once, and B is overwritten
  // with X. The loop below multiplies the original a0, not the factor, by X to check that it gives
  // back the right-hand sides.
  qv::lapack_cholesky_solve(f.data(), 3, 3, b.data(), 2, 3);
  const std::vector<double> rhs{1, 2, 3, 4, 5, 6};
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 3; ++i) {
      double s = 0;
      for (int j = 0; j < 3; ++j) s += a0[i + 3 * j] * b[j + 3 * c];
      EXPECT_NEAR(s, rhs[i + 3 * c], 1e-12);
    }
  auto inv = f;
  // The inverse is built from the factor, not from a0. Exact equality of mirrored entries shows
  // that both triangles of the result are filled.
  ASSERT_TRUE(qv::lapack_cholesky_inverse(inv.data(), 3, 3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(inv[i + 3 * j], inv[j + 3 * i]);
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a0[i + 3 * k] * inv[k + 3 * j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

// The first pivot is exactly zero, so elimination only works after a swap. Check: 0*1 + 1*2 = 2
// and 1*1 + 1*2 = 3.
TEST(DenseFactorisations, LuFailsOnlyOnAnExactZeroPivot) {
  // Needs a row swap; solution (1, 2).
  std::vector<double> a{0, 1, 1, 1};  // [[0, 1], [1, 1]]
  std::vector<double> b{2, 3};
  ASSERT_TRUE(qv::lapack_lu_solve(a.data(), 2, 2, b.data(), 1, 2));
  EXPECT_NEAR(b[0], 1.0, 1e-15);
  EXPECT_NEAR(b[1], 2.0, 1e-15);
  std::vector<double> sing{1, 2, 2, 4}, bs{1, 1};
  // After elimination the second pivot is 4 - 2*2 = 0 exactly, so the solve fails.
  EXPECT_FALSE(qv::lapack_lu_solve(sing.data(), 2, 2, bs.data(), 1, 2));
  std::vector<double> tiny{1e-300, 0, 0, 1e-300}, bt{1, 1};
  // Only an exact zero pivot is refused: pivots of 1e-300 pass. A NaN pivot also passes and
  // spreads NaN into the solution.
  EXPECT_TRUE(qv::lapack_lu_solve(tiny.data(), 2, 2, bt.data(), 1, 2));
  std::vector<double> nan{kNaN, 0, 0, 1}, bn{1, 1};
  EXPECT_TRUE(qv::lapack_lu_solve(nan.data(), 2, 2, bn.data(), 1, 2));
  EXPECT_TRUE(std::isnan(bn[0]));
}

TEST(DenseFactorisations, DoubleMatrixVector) {
  // A (3 x 2, column-major) = [[1, 4], [2, 5], [3, 6]].
  const std::vector<double> a{1, 2, 3, 4, 5, 6};
  std::vector<double> x2{1, -1}, y3(3), x3{1, 1, 1}, y2(2);
  // A times (1, -1) gives 1-4, 2-5 and 3-6, so every entry is -3.
  qv::blas_dgemv(qv::kBlasNoTrans, 3, 2, a.data(), 3, x2, y3);
  EXPECT_EQ(y3, (std::vector<double>{-3, -3, -3}));
  qv::blas_dgemv(qv::kBlasTrans, 2, 3, a.data(), 3, x3, y2);
  // The transposed product sums each column: 1+2+3 = 6 and 4+5+6 = 15.
  EXPECT_EQ(y2, (std::vector<double>{6, 15}));
}

}  // namespace
