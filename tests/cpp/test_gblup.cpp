// brent_minimize's rules and the marker-space GBLUP core's edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/brent.h"
#include "stats/gblup.h"

namespace qv {
namespace {

// Counts calls and records every point asked for; the members are mutable so the const operator()
// can update them. The minimum is at 1.25.
struct Counted {
  mutable int calls = 0;
  mutable std::vector<double> xs;
  double operator()(double x) const {
    ++calls;
    xs.push_back(x);
    return (x - 1.25) * (x - 1.25);
  }
};

TEST(BrentMinimize, MaxIterZeroReturnsMidpointAfterOneEvaluation) {
  Counted f;
  const BrentResult r = brent_minimize(f, -6.0, 2.0, 1e-4, 0);
  // With no iterations, the result is the bracket midpoint (-6 + 2) / 2 = -2, evaluated once.
  EXPECT_EQ(r.x, -2.0);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(r.fx, (-2.0 - 1.25) * (-2.0 - 1.25));
}

TEST(BrentMinimize, FindsMinimumWithinBudgetAndFirstStepIsGolden) {
  Counted f;
  const BrentResult r = brent_minimize(f, -6.0, 6.0, 1e-8, 60);
  EXPECT_NEAR(r.x, 1.25, 1e-6);
  // One evaluation at the start plus at most one per iteration: 1 + 60.
  EXPECT_LE(f.calls, 61);
  // Start at the midpoint 0 (not below xm), so the golden step goes toward a.
  ASSERT_GE(f.xs.size(), 2u);
  EXPECT_EQ(f.xs[0], 0.0);
  // 0.381966 is the golden-section fraction, so the second point lies that fraction of the way
  // from 0 to a = -6.
  EXPECT_DOUBLE_EQ(f.xs[1], 0.381966 * (-6.0));
}

TEST(BrentMinimize, SwappedBoundsEqualOrderedBoundsAndEqualBoundsReturnThePoint) {
  Counted a, b, c;
  const BrentResult r1 = brent_minimize(a, 4.0, -3.0, 1e-6, 40);
  const BrentResult r2 = brent_minimize(b, -3.0, 4.0, 1e-6, 40);
  // The bounds are put in order first, so both calls visit the same points and return the same x.
  EXPECT_EQ(r1.x, r2.x);
  EXPECT_EQ(a.xs, b.xs);
  // Equal bounds leave nothing to search, and that point is returned.
  EXPECT_EQ(brent_minimize(c, 0.5, 0.5, 1e-4, 10).x, 0.5);
}

TEST(BrentMinimize, ZeroNegativeAndNanToleranceSearchAtTheFloor) {
  // tol 0 and NaN search with 1e-12; a negative tol acts by its magnitude.
  Counted z, nan_tol, floor_tol, neg, pos;
  const double x0 = brent_minimize(z, -6.0, 6.0, 0.0, 200).x;
  const double xn = brent_minimize(nan_tol, -6.0, 6.0, std::nan(""), 200).x;
  const double xf = brent_minimize(floor_tol, -6.0, 6.0, 1e-12, 200).x;
  // Exact equality: both searches visit the same points, not just nearby ones.
  EXPECT_EQ(x0, xf);
  EXPECT_EQ(xn, xf);
  EXPECT_EQ(z.xs, floor_tol.xs);
  EXPECT_NEAR(x0, 1.25, 1e-9);
  brent_minimize(neg, -6.0, 6.0, -1e-3, 200);
  brent_minimize(pos, -6.0, 6.0, 1e-3, 200);
  EXPECT_EQ(neg.xs, pos.xs);
}

// ---------------------------------------------------------------------------
// Marker-space core.

// n samples, rows given as code strings ("0", "1" missing, "2", "3").
struct PackedFixture {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> flip;
  std::vector<float> maf;
  uint64_t bps = 0;
  // Four 2-bit codes fit in a byte: sample i of row j goes in byte j·bps + i/4 at bit 2(i mod 4),
  // so bps = ceil(n / 4).
  PackedFixture(const std::vector<std::vector<int>>& rows, uint64_t n) : bps((n + 3) / 4) {
    bytes.assign(rows.size() * bps, 0);
    for (size_t j = 0; j < rows.size(); ++j)
      for (uint64_t i = 0; i < n; ++i)
        bytes[j * bps + i / 4] |= static_cast<uint8_t>(rows[j][i] << (2 * (i % 4)));
    flip.assign(rows.size(), 0);
    maf.assign(rows.size(), 0.25f);
  }
};

// Every one of the n samples both trains and is predicted, and the request points into the
// fixture's buffers, so f must outlive it.
MarkerSpaceRequest request(const PackedFixture& f, uint64_t n, std::vector<double> y) {
  MarkerSpaceRequest r;
  for (uint64_t i = 0; i < n; ++i) r.train_indices.push_back(i);
  r.y_train = std::move(y);
  r.train_pred_indices = r.train_indices;
  r.packed = f.bytes.data();
  r.row_flip = reinterpret_cast<const bool*>(f.flip.data());
  r.row_maf = f.maf.data();
  r.m_kept = f.maf.size();
  r.n_train = n;
  r.bytes_per_snp = f.bps;
  return r;
}

TEST(MarkerSpaceGblup, ShortInputAndMonomorphicMarkersFail) {
  PackedFixture f({{0, 2, 3, 0, 2, 3}}, 6);
  NoProgress none;
  // One sample from the six-sample fixture fails the n > 1 check.
  auto one = request(f, 1, {1.0});
  EXPECT_EQ(fast_gblup_reml_packed(one, none).error().msg, "GBLUP marker-space FaST requires n>1 and m>0.");
  PackedFixture mono({{3, 3, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}}, 6);
  auto r = request(mono, 6, {1, 2, 3, 4, 5, 7});
  // With g_eps at 0, the two constant rows give the singular-matrix error.
  r.g_eps = 0.0;
  EXPECT_EQ(fast_gblup_reml_packed(r, none).error().msg,
            "Numerically singular marker matrix in packed marker-space FaST.");
}

TEST(MarkerSpaceGblup, ChunkSizesAgreeAndAHugeChunkAllocatesOnlyTheSamples) {
  PackedFixture f({{0, 2, 3, 0, 2, 3, 1, 0, 2}, {3, 2, 0, 0, 2, 2, 2, 3, 0}}, 9);
  NoProgress none;
  const std::vector<double> y = {0.3, 1.2, 2.9, -0.4, 1.1, 2.2, 0.8, 0.1, 1.7};
  auto base = request(f, 9, y);
  base.sample_chunk = 1;
  auto a = fast_gblup_reml_packed(base, none);
  ASSERT_TRUE(a.ok()) << a.error().msg;
  auto big = request(f, 9, y);
  // A chunk of 2^62 samples is not allocated as asked; only the 9 samples are, and the results
  // match chunk size 1.
  big.sample_chunk = uint64_t{1} << 62;
  auto b = fast_gblup_reml_packed(big, none);
  ASSERT_TRUE(b.ok()) << b.error().msg;
  EXPECT_NEAR(a->h2, b->h2, 1e-9);
  ASSERT_EQ(a->train_pred.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(a->train_pred[i], b->train_pred[i], 1e-9);
}

TEST(MarkerSpaceGblup, EstimateOnlyWithoutEffectsLeavesThemEmpty) {
  PackedFixture f({{0, 2, 3, 0, 2, 3, 1, 0, 2}, {3, 2, 0, 0, 2, 2, 2, 3, 0}}, 9);
  NoProgress none;
  const std::vector<double> y = {0.3, 1.2, 2.9, -0.4, 1.1, 2.2, 0.8, 0.1, 1.7};
  auto r = request(f, 9, y);
  r.estimate_only = true;
  auto fit = fast_gblup_reml_packed(r, none);
  ASSERT_TRUE(fit.ok());
  // estimate_only alone returns h2 but leaves the intercept NaN and every vector empty.
  EXPECT_TRUE(std::isnan(fit->intercept));
  EXPECT_TRUE(fit->effects.empty() && fit->train_pred.empty() && fit->test_pred.empty());
  auto r2 = request(f, 9, y);
  r2.estimate_only = true;
  // Adding return_effect brings back the intercept and one effect per marker, while the
  // predictions stay empty.
  r2.return_effect = true;
  auto fit2 = fast_gblup_reml_packed(r2, none);
  ASSERT_TRUE(fit2.ok());
  EXPECT_FALSE(std::isnan(fit2->intercept));
  EXPECT_EQ(fit2->effects.size(), 2u);
  EXPECT_TRUE(fit2->train_pred.empty());
  // Exact equality: asking for effects does not change the estimate.
  EXPECT_EQ(fit2->h2, fit->h2);
}

TEST(GblupEigen, TwoSamplesFitAndOneFails) {
  GblupEigenRequest one;
  one.y_train = {1.0};
  one.grm = {1.0};
  one.n_train = 1;
  EXPECT_EQ(gblup_reml_grm_eigen(one).error().msg, "GBLUP REML requires at least 2 training samples.");
  GblupEigenRequest two;
  two.y_train = {1.0, 3.0};
  // A symmetric 2×2 GRM in row-major order.
  two.grm = {1.2, 0.1, 0.1, 0.9};
  two.n_train = 2;
  auto fit = gblup_reml_grm_eigen(two);
  ASSERT_TRUE(fit.ok()) << fit.error().msg;
  EXPECT_EQ(fit->alpha.size(), 2u);
  // Two samples are enough for a finite REML log-likelihood and one alpha per sample.
  EXPECT_TRUE(std::isfinite(fit->reml_loglik));
}

}  // namespace
}  // namespace qv
