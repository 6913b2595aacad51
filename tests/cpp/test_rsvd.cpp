#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "math/eigh.h"
#include "stats/rsvd.h"

namespace qv {
namespace {

TEST(GaussianTestMatrix, SeededStandardNormal) {
  const size_t rows = 400, cols = 500;
  auto a = gaussian_test_matrix_f32(rows, cols, 42);
  auto b = gaussian_test_matrix_f32(rows, cols, 42);
  auto c = gaussian_test_matrix_f32(rows, cols, 43);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  double sum = 0, sq = 0, quart = 0;
  size_t tail = 0, neg = 0;
  for (float x : *a) {
    sum += x;
    sq += double(x) * x;
    quart += double(x) * x * x * x;
    tail += std::fabs(x) > 3.654152885361009;
    neg += x < 0;
  }
  const double n = double(a->size());
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.01);
  EXPECT_NEAR(quart / n, 3.0, 0.06);
  // P(|Z| > R) = 2.58e-4: 51.6 expected of 200000.
  EXPECT_GT(tail, 25u);
  EXPECT_LT(tail, 85u);
  EXPECT_NEAR(double(neg) / n, 0.5, 0.005);
}

TEST(ThinSvd, MatchesGramEigenpairs) {
  // X (4 x 3) with known singular values: columns scaled orthogonal vectors.
  const std::vector<float> x = {1, 2, 0, 1, -2, 0, 1, 0, 3, 1, 0, -3};
  auto svd = thin_svd(x, 4, 3);
  ASSERT_TRUE(svd);
  // Columns are orthogonal with norms 2, sqrt(8), sqrt(18).
  EXPECT_NEAR(svd->s[0], std::sqrt(18.0), 1e-5);
  EXPECT_NEAR(svd->s[1], std::sqrt(8.0), 1e-5);
  EXPECT_NEAR(svd->s[2], 2.0, 1e-5);
  // U = X V / S reproduces X through U S V^T.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 3; ++j) {
      double r = 0;
      for (size_t c = 0; c < 3; ++c) r += double(svd->u[i * 3 + c]) * svd->s[c] * svd->v[j * 3 + c];
      EXPECT_NEAR(r, x[i * 3 + j], 1e-5);
    }
  // A rank-deficient matrix floors its singular values at 1e-6.
  const std::vector<float> z = {1, 1, 2, 2};
  auto d = thin_svd(z, 2, 2);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->s[1], 1e-6, 1e-9);
  EXPECT_EQ(thin_svd(z, 0, 2).error().msg, "invalid matrix shape for thin SVD");
  EXPECT_EQ(thin_svd(z, 3, 2).error().msg, "matrix buffer size mismatch in thin SVD: len=4, expected=6");
}

TEST(RsvdNormalize, QrAndLuBases) {
  // Orthonormal columns from the QR; the LU basis has unit, non-orthogonal
  // columns spanning the same space; a near-rank-deficient input falls back.
  const std::vector<float> y = {2, 1, 0, 1, 1, 0, 0, 3};
  auto q = qr_normalize_mgs(y, 4, 2);
  ASSERT_TRUE(q);
  double d = 0;
  for (size_t i = 0; i < 4; ++i) d += double((*q)[i * 2]) * (*q)[i * 2 + 1];
  EXPECT_NEAR(d, 0.0, 1e-6);
  auto lu = lu_normalize_with_qr_fallback(y, 4, 2);
  ASSERT_TRUE(lu);
  EXPECT_FALSE(lu->orthonormal);
  // A zero column: the LU pivot is tiny, the QR fallback fails on it.
  const std::vector<float> dep = {1, 0, 2, 0, 3, 0, 4, 0};
  auto fb = lu_normalize_with_qr_fallback(dep, 4, 2);
  ASSERT_FALSE(fb);
  EXPECT_EQ(fb.error().msg, "QR normalization failed: near-dependent column at j=1");
  auto bad = qr_normalize_mgs(dep, 4, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "QR normalization failed: near-dependent column at j=1");
}

TEST(RsvdTile, EnvironmentRule) {
  const struct {
    const char* value;
    uint64_t want;
  } cases[] = {{"0", 1}, {"+16", 16}, {" 64 ", 64}, {"-16", 1024}, {"abc", 1024}, {"", 1024}, {"+", 1024},
               {"99999999999999999999", 1024}};
  for (const auto& c : cases) {
    setenv("QORVEL_ADMX_RSVD_TILE", c.value, 1);
    EXPECT_EQ(rsvd_tile_size(), c.want) << c.value;
  }
  unsetenv("QORVEL_ADMX_RSVD_TILE");
  EXPECT_EQ(rsvd_tile_size(), 1024u);
}

}  // namespace
}  // namespace qv
