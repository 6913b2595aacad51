/*
 * Tests the symmetric eigendecomposition of row-major matrices through two LAPACK drivers, dsyevd
 * and dsyevr. The tests cover fallback from one driver to the other and then to an in-house
 * solver, driver selection from environment variables, the in-place variant, the text parsers, the
 * transpose helper and the debug-matrix generator. A test hook forces each driver's info code, and
 * ForcedInfo sets it for one scope and clears it afterwards. Environment variables are
 * process-wide, so each test that sets them unsets them before it returns, and later tests do not
 * inherit a driver choice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "math/blas.h"
#include "math/chacha.h"
#include "math/eigh.h"
#include "stats/common.h"

namespace {

// Draws each lower-triangle entry once and mirrors it, so the matrix is exactly symmetric and the
// same for a given seed.
std::vector<double> random_symmetric(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d;
  std::vector<double> a(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = d(g);
  return a;
}

// ||A v_j - w_j v_j|| and ||V^T V - I|| (max abs), V row-major with columns v_j.
void expect_eigenpairs(const std::vector<double>& a, size_t n, const qv::EighResult& r, double tol) {
  ASSERT_EQ(r.eigenvalues.size(), n);
  ASSERT_TRUE(r.eigenvectors.has_value());
  const auto& v = *r.eigenvectors;
  for (size_t j = 1; j < n; ++j) EXPECT_LE(r.eigenvalues[j - 1], r.eigenvalues[j]);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) {
      double s = 0;
      for (size_t k = 0; k < n; ++k) s += a[i * n + k] * v[k * n + j];
      EXPECT_NEAR(s, r.eigenvalues[j] * v[i * n + j], tol);
    }
    for (size_t l = 0; l < n; ++l) {
      double s = 0;
      for (size_t k = 0; k < n; ++k) s += v[k * n + j] * v[k * n + l];
      EXPECT_NEAR(s, j == l ? 1.0 : 0.0, tol);
    }
  }
}

// Forces the info codes for the lifetime of the object. The destructor clears both, so a failing
// assertion inside a scope does not leak the forced failure into other tests.
struct ForcedInfo {
  ForcedInfo(std::optional<int> evd, std::optional<int> evr) { qv::eigh_force_run_info_for_tests(evd, evr); }
  ~ForcedInfo() { qv::eigh_force_run_info_for_tests(std::nullopt, std::nullopt); }
};

// The third argument picks dsyevr when true, and the fourth asks for eigenvectors. The copy has
// NaN in every entry above the diagonal, i.e. at i*n + j with j > i. Getting the same eigenvalues
// from it shows that only the lower triangle is read.
TEST(Eigh, BothDriversDecomposeAndReadOnlyTheLowerTriangle) {
  const size_t n = 17;
  const auto a = random_symmetric(n, 3);
  auto garbage = a;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) garbage[i * n + j] = std::nan("");
  for (bool evr : {false, true}) {
    auto r = qv::symmetric_eigh_f64_row_major(a, n, evr, true);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    // The backend string starts with the name of the driver that actually produced the result.
    EXPECT_TRUE(r->backend.starts_with(evr ? "lapack_dsyevr_" : "lapack_dsyevd_")) << r->backend;
    expect_eigenpairs(a, n, *r, 1e-10);
    auto g = qv::symmetric_eigh_f64_row_major(garbage, n, evr, false);
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(g->eigenvectors.has_value());
    for (size_t j = 0; j < n; ++j) EXPECT_NEAR(g->eigenvalues[j], r->eigenvalues[j], 1e-10);
  }
}

TEST(Eigh, SmallCasesAndShapeErrors) {
  // A 1x1 matrix returns its own entry, with an eigenvector of magnitude exactly 1.
  auto one = qv::symmetric_eigh_f64_row_major(std::vector<double>{-2.5}, 1, false, true);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->eigenvalues, std::vector<double>{-2.5});
  EXPECT_EQ(std::abs((*one->eigenvectors)[0]), 1.0);
  // n = 0 with empty data succeeds and reports the backend "empty". One value with n = 0 is a
  // shape error that states len and n*n.
  auto empty = qv::symmetric_eigh_f64_row_major(std::vector<double>{}, 0, false, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->backend, "empty");
  auto bad = qv::symmetric_eigh_f64_row_major(std::vector<double>{1.0}, 0, false, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "symmetric_eigh_f64_row_major: shape mismatch, len=1 expected=0");
  std::vector<double> three(3);
  auto bad2 = qv::symmetric_eigh_f64_row_major_inplace(three, 2, false, true);
  EXPECT_EQ(bad2.error().msg, "symmetric_eigh_f64_row_major_inplace: shape mismatch, len=3 expected=4");
  // diag(3, 1, 2): columns are +-e2, +-e3, +-e1.
  auto d = qv::symmetric_eigh_f64_row_major(std::vector<double>{3, 0, 0, 0, 1, 0, 0, 0, 2}, 3, false, true);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->eigenvalues, (std::vector<double>{1, 2, 3}));
  const auto& v = *d->eigenvectors;
  EXPECT_EQ(std::abs(v[1 * 3 + 0]), 1.0);
  EXPECT_EQ(std::abs(v[2 * 3 + 1]), 1.0);
  EXPECT_EQ(std::abs(v[0 * 3 + 2]), 1.0);
}

// The in-house fallback variable is unset first, so only the two LAPACK drivers can serve until it
// is turned on below.
TEST(Eigh, FallbacksAndTheirMessages) {
  const size_t n = 6;
  const auto a = random_symmetric(n, 5);
  ::unsetenv("QV_EIGH_ALLOW_INHOUSE_FALLBACK");
  {
    ForcedInfo f(3, std::nullopt);  // dsyevd fails, dsyevr serves
    auto r = qv::symmetric_eigh_f64_row_major(a, n, false, true);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->backend.starts_with("lapack_dsyevr_"));
    expect_eigenpairs(a, n, *r, 1e-10);
  }
  {
    // Both drivers fail. The message names the requested driver and the job, then lists the
    // requested driver's error first and the other driver's error second, which is why the two
    // orderings below differ.
    ForcedInfo f(3, 2);
    auto r = qv::symmetric_eigh_f64_row_major(a, n, false, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg,
              "LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd: dsyevd run failed: info=3; "
              "dsyevr: dsyevr run failed: info=2");
    auto r2 = qv::symmetric_eigh_f64_row_major(a, n, true, false);
    EXPECT_EQ(r2.error().msg,
              "LAPACK eigh failed (driver=dsyevr, jobz=N): dsyevr: dsyevr run failed: info=2; "
              "dsyevd: dsyevd run failed: info=3");
    auto in = a;
    auto r3 = qv::symmetric_eigh_f64_row_major_inplace(in, n, false, true);
    // The in-place variant tries only the requested driver, so its message holds a single failure.
    EXPECT_EQ(r3.error().msg, "inplace LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd run failed: info=3");
    // The value is matched loosely: surrounding spaces and mixed case still enable the in-house
    // solver. The forced failures are still active inside this scope.
    qv::env_set("QV_EIGH_ALLOW_INHOUSE_FALLBACK", " Yes ");
    auto h = qv::symmetric_eigh_f64_row_major(a, n, false, true);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->backend, "inhouse");
    expect_eigenpairs(a, n, *h, 1e-10);
    ::unsetenv("QV_EIGH_ALLOW_INHOUSE_FALLBACK");
  }
}

TEST(Eigh, DefaultDriverSwitches) {
  const size_t n = 5;
  const auto a = random_symmetric(n, 7);
  struct Case { const char* driver; const char* allow; const char* prefix; };
  // A dsyevr request in QV_EIGH_DRIVER takes effect only when QV_EIGH_ALLOW_DSYEVR is also set.
  // "evd" or no request gives dsyevd. The default entry point always returns eigenvectors.
  for (auto c : {Case{" DSYEVR ", nullptr, "lapack_dsyevd_"}, Case{" DSYEVR ", "yes", "lapack_dsyevr_"},
                 Case{"evd", "1", "lapack_dsyevd_"}, Case{nullptr, "1", "lapack_dsyevd_"}}) {
    if (c.driver) qv::env_set("QV_EIGH_DRIVER", c.driver); else ::unsetenv("QV_EIGH_DRIVER");
    if (c.allow) qv::env_set("QV_EIGH_ALLOW_DSYEVR", c.allow); else ::unsetenv("QV_EIGH_ALLOW_DSYEVR");
    auto r = qv::symmetric_eigh_default_driver(a, n);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->backend.starts_with(c.prefix)) << r->backend;
    EXPECT_TRUE(r->eigenvectors.has_value());
  }
  ::unsetenv("QV_EIGH_DRIVER");
  ::unsetenv("QV_EIGH_ALLOW_DSYEVR");
}

TEST(Eigh, InPlaceLeavesTransposedEigenvectors) {
  const size_t n = 9;
  const auto a = random_symmetric(n, 11);
  auto m = a;
  // The matrix buffer is overwritten with the eigenvectors transposed: row i of m holds
  // eigenvector i, which the loop checks as m[i*n + j] == v[j*n + i].
  auto r = qv::symmetric_eigh_f64_row_major_inplace(m, n, false, true);
  ASSERT_TRUE(r.ok());
  expect_eigenpairs(a, n, *r, 1e-10);
  const auto& v = *r->eigenvectors;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(m[i * n + j], v[j * n + i]);
}

TEST(Eigh, ParsersAndTranspose) {
  // Only dsyevr spellings parse as true, ignoring case and surrounding spaces. "evr2" and the
  // empty string are false.
  for (auto t : {"evr", " SyEvR ", "dsyevr"}) EXPECT_TRUE(qv::parse_eigh_driver(t)) << t;
  for (auto t : {"auto", "dsyevd", "evd", "", "evr2"}) EXPECT_FALSE(qv::parse_eigh_driver(t)) << t;
  // Spellings that ask for vectors, including the empty string, give true. Spellings that ask for
  // values only give false.
  for (auto t : {"v", "vectors", "", "V"}) EXPECT_TRUE(qv::parse_jobz(t)) << t;
  for (auto t : {" n ", "novec", "EigVals", "NoVectors"}) EXPECT_FALSE(qv::parse_jobz(t)) << t;
  std::vector<double> b(70 * 70);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(i);
  // Each entry holds its own index, so any misplaced element shows up in the loop below, which
  // checks t[j*70 + i] against b[i*70 + j].
  auto t = qv::eigenvectors_to_row_major(b, 70);
  for (size_t i = 0; i < 70; ++i)
    for (size_t j = 0; j < 70; ++j) EXPECT_EQ(t[j * 70 + i], b[i * 70 + j]);
}

TEST(Eigh, AllocationFailureIsAMemoryError) {
  // With a 64-bit size_t, (2^33)^2 = 2^66 wraps around. The product must be caught and reported as
  // a Memory error instead of being used.
  auto r = qv::eigh_debug_matrix(size_t{1} << 33, 1);  // n*n overflows
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, qv::ErrKind::Memory);
  // 2^24 squared is 2^48 doubles at 8 bytes each, 2^51 bytes. The allocation fails, and that is
  // reported as a Memory error as well.
  auto r2 = qv::eigh_debug_matrix(size_t{1} << 24, 1);  // 2^51 bytes
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, qv::ErrKind::Memory);
}

TEST(ChaCha, TwentyRoundZeroKeyVectorAndDebugMatrix) {
  // Published ChaCha20 key stream for the all-zero key and nonce, block 0.
  qv::ChaChaRng g(std::array<uint32_t, 8>{}, 20);
  const uint32_t want[4] = {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653};
  for (uint32_t w : want) EXPECT_EQ(g.next_u32(), w);
  // The same seed reproduces the matrix and a different seed changes it. Every entry is symmetric
  // and lies in [-0.5, 0.5).
  auto a = qv::eigh_debug_matrix(4, 20260501);
  auto b = qv::eigh_debug_matrix(4, 20260501);
  auto c = qv::eigh_debug_matrix(4, 1);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ((*a)[i * 4 + j], (*a)[j * 4 + i]);
      EXPECT_GE((*a)[i * 4 + j], -0.5);
      EXPECT_LT((*a)[i * 4 + j], 0.5);
    }
}

}  // namespace
