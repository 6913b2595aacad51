/*
 * Checks the FarmCPU building blocks one at a time, then as a whole. Small tests cover the p-value
 * helpers at their edges, the settings derived from user options, the packed decoder's bounds
 * errors, unit scaling of the design, and the linear-model core's size checks. Larger ones compare
 * the grid log-likelihood scorer with a dense Eigen reference, and the shared lead factor with
 * scoring each lead set alone. The last test runs a full scan on data with one planted causal
 * marker. Fixtures come from a seeded generator, so every run sees the same numbers.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <fstream>
#include <tuple>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/linalg.h"
#include "stats/farmcpu.h"
#include "stats/farmcpu_run.h"
#include "stats/glm.h"
#include "tmpfiles.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FarmcpuPValues, IncompleteBetaFactorMatchesScipy) {
  // cf = I_x(a, b) a B(a, b) / (x^a (1-x)^b) with I_x from scipy.special.betainc.
  struct Case { double a, b, x, cf; };
  // The last case has an exact value: for a = 3, b = 4, x = 0.5, I = 42/64, a B(a, b) = 3/60 and
  // x^a (1-x)^b = 1/128, so cf = (42/64)(1/20)(128) = 4.2.
  const Case cases[] = {
      {0.5, 0.5, 0.3, 1.2648776123910592},   {2.5, 0.5, 0.2, 1.2087041797819673},
      {10.0, 0.5, 0.9, 7.805354792132325},   {0.5, 50.0, 0.01, 1.4177936663566157},
      {150.0, 0.5, 0.95, 18.925305711905736}, {3.0, 4.0, 0.5, 4.2},
  };
  // Checked as a ratio to 1, so one relative tolerance serves cf values from about 1.2 to about
  // 19.
  for (const auto& c : cases)
    EXPECT_NEAR(qv::incomplete_beta_cf(c.a, c.b, c.x) / c.cf, 1.0, 1e-10) << c.a << " " << c.x;
}

TEST(FarmcpuPValues, ChiSquareAndTablePlrtEdges) {
  // Zero, negative, infinite and NaN statistics all report p = 1 instead of 0 or NaN.
  EXPECT_EQ(qv::chi2_df1_p(0.0), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(-1.0), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(kInf), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(kNaN), 1.0);
  // A statistic whose tail underflows is floored at DBL_MIN, the smallest normal double, never 0.
  EXPECT_EQ(qv::chi2_df1_p(1e6), DBL_MIN);
  EXPECT_NEAR(qv::chi2_df1_p(3.841458820694124), 0.05, 1e-12);
  // An infinite t^2: NaN in the run's final scan, 1 in the table writer.
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1e300, 1e-300, 10, 12, true)));
  EXPECT_EQ(qv::farmcpu_plrt(1e300, 1e-300, 10, 12, false), 1.0);
  // A zero in the third or fourth argument gives NaN, as does a zero second argument with a
  // nonzero first; a zero first argument gives p = 1.
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 1.0, 0, 12, false)));
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 1.0, 10, 0, false)));
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 0.0, 10, 12, false)));
  EXPECT_EQ(qv::farmcpu_plrt(0.0, 1.0, 10, 12, false), 1.0);
}

TEST(FarmcpuSettings, ExamplesOfTheRunSettings) {
  // Without an explicit bound, one is derived from the sample count: 100 gives 7 and 2 gives 1. An
  // explicit 0 is raised to 1, and an explicit 12 is kept.
  EXPECT_EQ(qv::farmcpu_qtn_bound(std::nullopt, 100), 7u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(std::nullopt, 2), 1u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(0, 100), 1u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(12, 100), 12u);
  using V = std::vector<uint64_t>;
  // The lists are the multiples of bound / steps, rounded down but at least 1, up to the bound: 10
  // / 3 gives step 3 and so 3, 6, 9 without 10. Both 7 / 5 and 3 / 5 give step 1, and zero steps
  // gives the bound alone.
  EXPECT_EQ(qv::farmcpu_lead_counts(7, 5), (V{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(qv::farmcpu_lead_counts(10, 3), (V{3, 6, 9}));
  EXPECT_EQ(qv::farmcpu_lead_counts(3, 5), (V{1, 2, 3}));
  EXPECT_EQ(qv::farmcpu_lead_counts(7, 0), (V{7}));
  using S = std::vector<int64_t>;
  const S dflt{500000, 5000000, 50000000};
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{}), dflt);
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{0.0, -1.0, kNaN, kInf}), dflt);
  // Sizes round half up but never go below 1 (0.4 gives 1, 2.5 gives 3, 7.49 gives 7), and a size
  // past int64 saturates at INT64_MAX.
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{0.4, 2.5, 7.49, 1e300}),
            (S{1, 3, 7, INT64_MAX}));
  // Labels rank in string order, "1" < "10" < "2", and each rank adds 1e12 to the position: ("10",
  // 9) becomes 1e12 + 9 and ("2", 5) becomes 2e12 + 5. A sum past int64 saturates.
  const std::vector<std::string> chrom{"2", "1", "10", "2"};
  const std::vector<int64_t> pos{5, 7, 9, INT64_MAX};
  EXPECT_EQ(qv::farmcpu_global_positions(chrom, pos),
            (S{2000000000005, 7, 1000000000009, INT64_MAX}));
}

TEST(FarmcpuSteps, TotalOrderOfPValues) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  // Keys must rise strictly along the list, so -0.0 and 0.0 differ, and a NaN sorts by its sign:
  // below -inf when negative, above +inf when positive.
  const std::vector<double> ordered{neg_nan, -kInf, -1.0, -0.0, 0.0, 1e-300, 1.0, kInf, kNaN};
  for (size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_LT(qv::total_order_key(ordered[i]), qv::total_order_key(ordered[i + 1])) << i;
}

TEST(FarmcpuSteps, DecodeErrorsAndImputation) {
  // Two packed rows of five samples: codes 0,1(missing),2,3,0 and 3,3,3,3,3.
  const std::vector<uint8_t> packed{0b11100100, 0b00, 0xFF, 0b11};
  const std::vector<uint8_t> flip{0, 1};
  const std::vector<float> maf{std::numeric_limits<float>::quiet_NaN(), 0.25f};
  const std::vector<size_t> samples{0, 1, 2, 3, 4};
  // With a null row_map, requested indices address packed rows directly; later steps install a map
  // to test the lookup.
  qv::FarmPacked in{packed, 2, 5, flip, maf, nullptr, samples};
  const std::vector<size_t> rows{0, 1};
  auto g = qv::decode_packed_rows_dense(in, rows);
  ASSERT_TRUE(g.ok());
  // Sample-major; the missing code reads 2 * maf unclamped (NaN here).
  EXPECT_EQ((*g)[0], 0.0);
  EXPECT_TRUE(std::isnan((*g)[2]));
  EXPECT_EQ((*g)[3], 0.0);  // flipped 2
  EXPECT_EQ((*g)[4], 1.0);
  EXPECT_EQ((*g)[6], 2.0);

  // Index 2 is past the two entries of both flip and maf, and the message reports the index and
  // both lengths.
  const std::vector<size_t> bad_meta{2};
  EXPECT_EQ(qv::decode_packed_rows_dense(in, bad_meta).error().msg,
            "row metadata index out of bounds in packed decode: idx=2, row_flip=2, row_maf=2");
  const std::vector<size_t> map{0};
  in.row_map = &map;
  const std::vector<size_t> one{1};
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "packed row lookup index out of bounds in packed decode: idx=1, lookup_len=1");
  // Index 1 now passes the map but points to packed row 5, while 4 bytes at 2 per row hold only 2
  // rows.
  const std::vector<size_t> far_map{0, 5};
  in.row_map = &far_map;
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "packed row index out of bounds in packed decode: idx=5, packed_rows=2");
  // A zero row width, and one that does not divide the 4 packed bytes, are each refused with their
  // own message.
  in.bytes_per_row = 0;
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "invalid bytes_per_snp=0 in packed decode");
  in.bytes_per_row = 3;
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "packed length is not divisible by bytes_per_snp in packed decode");
}

TEST(FarmcpuSteps, GramPseudoInverseOfRankDeficientMatrix) {
  // Two equal columns: G = [[1, 1], [1, 1]] has pinv G / 4.
  auto p = qv::farmcpu_gram_pinv(std::vector<double>{1, 1, 1, 1}, 2);
  ASSERT_TRUE(p.ok());
  for (double v : *p) EXPECT_NEAR(v, 0.25, 1e-14);
  EXPECT_TRUE(qv::farmcpu_gram_pinv(std::vector<double>{}, 0)->empty());
}

// The unit-size design and phenotype: the same bits as unit_scale_design
// and unit_scale_phenotype of the full-rank design for y at unit size, the
// same y_unit for y at 2^-1070 (subnormal values) and 2^1000 with the
// exponent mapping back, and the dependent column of [1, x, 1] left out.
TEST(FarmcpuSteps, UnitFitAtAnyScaleAndRank) {
  const size_t n = 6;
  const std::vector<double> x{1, 0.5, 1, 1, -1.0, 1, 1, 2.0, 1, 1, 0.0, 1, 1, 3.5, 1, 1, -2.0, 1};
  const std::vector<double> y{2.0, -1.5, 0.25, 3.0, 1.0, -0.75};
  std::vector<double> x2(n * 2);
  // x2 keeps the first two columns of each row, the full-rank design that the reference functions
  // receive.
  for (size_t i = 0; i < n; ++i) std::copy_n(x.data() + i * 3, 2, x2.data() + i * 2);
  const qv::FarmUnitFit unit = qv::farmcpu_unit_fit(x, n, 3, y);
  const qv::UnitScaledDesign ref_x = qv::unit_scale_design(x2, n, 2, static_cast<double>(n));
  const qv::UnitScaledPhenotype ref_y = qv::unit_scale_phenotype(ref_x, y);
  // q counts the independent columns, 2, not the 3 given.
  ASSERT_EQ(unit.q, 2u);
  EXPECT_EQ(unit.y_exp, 0);
  EXPECT_EQ(unit.x, ref_x.x);
  EXPECT_EQ(unit.y, ref_y.y);
  for (const int e : {-1070, 1000}) {
    std::vector<double> ys(n);
    // ldexp multiplies these few-bit values by 2^e exactly, even in the subnormal range, so s.y
    // shifted by y_exp − e must land back on unit.y.
    for (size_t i = 0; i < n; ++i) ys[i] = std::ldexp(y[i], e);
    const qv::FarmUnitFit s = qv::farmcpu_unit_fit(x, n, 3, ys);
    EXPECT_FALSE(s.exact_fit);
    EXPECT_NEAR(s.y_exp, e, 1) << e;
    for (size_t i = 0; i < n; ++i)
      EXPECT_NEAR(std::ldexp(s.y[i], s.y_exp - e), unit.y[i], 1e-12 * std::fabs(unit.y[0])) << e;
  }
  // A constant y, even one made of the smallest subnormal, lies in the span of the intercept
  // column, so the fit is exact.
  const std::vector<double> flat(n, 5e-324);
  EXPECT_TRUE(qv::farmcpu_unit_fit(x, n, 3, flat).exact_fit);
  // The result is frexp's exponent for the largest magnitude. 0.75 = 0.75·2^0 gives 0, 1.7e308
  // lies below 2^1024 and gives 1024, and 2^-1074 = 0.5·2^-1073 gives -1073. All zeros give 0.
  EXPECT_EQ(qv::max_abs_exponent(std::vector<double>{0.0, -0.75, 0.5}), 0);
  EXPECT_EQ(qv::max_abs_exponent(std::vector<double>{0.0, 0.0}), 0);
  EXPECT_EQ(qv::max_abs_exponent(std::vector<double>{1.7e308}), 1024);
  EXPECT_EQ(qv::max_abs_exponent(std::vector<double>{5e-324}), -1073);
}

TEST(FarmcpuSteps, LmCoreChecks) {
  const std::vector<uint8_t> packed{0b11100100, 0b00};
  const std::vector<uint8_t> flip{0};
  const std::vector<float> maf{0.2f};
  const std::vector<size_t> samples{0, 1, 2, 3, 4};
  const qv::FarmPacked in{packed, 2, 5, flip, maf, nullptr, samples};
  auto pool = qv::scan_pool(0);
  ASSERT_TRUE(pool.ok());
  const std::vector<double> y{1, 2, 3, 4, 5};
  // q = 4 columns with n = 5: n <= q + 1.
  const std::vector<double> c(20, 1.0), ixx(16, 0.0);
  EXPECT_EQ(qv::farmcpu_lm_core(y, c, ixx, in, *pool, 4).error().msg,
            "n too small for LM core: require n > q+1, got n=5, q=4");
  // The same basis taken from 6 columns names the design's rank.
  EXPECT_EQ(qv::farmcpu_lm_core(y, c, ixx, in, *pool, 6).error().msg,
            "n too small for LM core: require n > q+1, got n=5, q=4 "
            "([1 | x_cov | pseudo-QTNs] has 6 columns of rank 4)");
  EXPECT_EQ(qv::farmcpu_lm_core(y, std::vector<double>(7), ixx, in, *pool, 4).error().msg,
            "X shape mismatch");
  EXPECT_EQ(qv::farmcpu_lm_core(std::vector<double>{}, c, ixx, in, *pool, 4).error().msg, "empty y");
  // n = q + 2 leaves one degree of freedom for a testable marker.
  const std::vector<double> c3(15, 1.0), ixx3{1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45,
                                               1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45};
  auto r = qv::farmcpu_lm_core(y, c3, ixx3, in, *pool, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 6u);
}

// Deterministic small values for the fixtures.
double pseudo_random(uint64_t& state) {
  // One 64-bit linear congruential step with wraparound; the top 53 bits times 2^-53 give a double
  // in [0, 1).
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) * 0x1.0p-53;
}

TEST(FarmcpuSteps, LlScoreIsTheProfiledMlMaximumOfTheGrid) {
  // Reference: dense V = GG' + dI, GLS beta, -2 * max LL over the grid.
  const size_t n = 12, q = 2, k = 3;
  uint64_t st = 7;
  std::vector<double> y(n), x(n * q), g(n * k);
  for (size_t i = 0; i < n; ++i) {
    y[i] = pseudo_random(st) * 3;
    x[i * q] = 1.0;
    x[i * q + 1] = pseudo_random(st);
    for (size_t j = 0; j < k; ++j) g[i * k + j] = std::floor(pseudo_random(st) * 3);
  }
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMat> xm(x.data(), n, q), gm(g.data(), n, k);
  const Eigen::Map<const Eigen::VectorXd> yv(y.data(), n);
  double best = -kInf;
  // The grid -1 to 1 by 0.5 has five points, and each adds exp(e) to the diagonal of GG'.
  for (double e : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
    const Eigen::MatrixXd h = gm * gm.transpose() + std::exp(e) * Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd hi = h.inverse();
    const Eigen::VectorXd beta = (xm.transpose() * hi * xm).ldlt().solve(xm.transpose() * hi * yv);
    const Eigen::VectorXd r = yv - xm * beta;
    const double t = r.dot(hi * r);
    const double nd = static_cast<double>(n);
    // Log-likelihood with the scale profiled out: at σ² = t / n, the quadratic term r'H⁻¹r / σ²
    // equals n, leaving n log(t / n).
    const double ll = -0.5 * (nd * std::log(2 * M_PI) + std::log(h.determinant()) + nd +
                              nd * std::log(t / nd));
    best = std::max(best, ll);
  }
  auto score = qv::farmcpu_ll_score(y, x, n, q, g, k, -1.0, 1.0, 0.5, 1e-8);
  ASSERT_TRUE(score.ok()) << score.error().msg;
  EXPECT_NEAR(*score / (-2 * best), 1.0, 1e-10);
  // A start past the end gives no grid point, so no valid LL is found.
  EXPECT_EQ(qv::farmcpu_ll_score(y, x, n, q, g, k, 1.0, -1.0, 0.5, 1e-8).error().msg,
            "failed to evaluate valid LL in farmcpu ll scorer");
  EXPECT_EQ(qv::farmcpu_ll_score(y, x, n, q, g, k - 1, -1.0, 1.0, 0.5, 1e-8).error().msg,
            "invalid snp_pool length in ll score");
  // A grid of more points than could be held is refused before it starts
  // (ValueError), however small the span or far out the bounds.
  for (const auto& [start, end, step] : {std::tuple{1e300, 2e300, 1e-300}, std::tuple{1.0, 2.0, 1e-300},
                                          std::tuple{-5.0, 5.0, 1e-16}}) {
    auto r = qv::farmcpu_ll_score(y, x, n, q, g, k, start, end, step, 1e-8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrKind::Value);
    EXPECT_NE(r.error().msg.find("gives too many grid points"), std::string::npos) << r.error().msg;
  }
  // A step that does not move x still ends (after its first point).
  auto one = qv::farmcpu_ll_score(y, x, n, q, g, k, 1e16, 1e16 + 8.0, 0.5, 1e-8);
  EXPECT_FALSE(one.ok());
  EXPECT_EQ(one.error().msg, "failed to evaluate valid LL in farmcpu ll scorer");
}

TEST(FarmcpuSteps, SharedLeadFactorGivesTheScoresOfEachLeadSet) {
  // The tasks of one bin size reuse one QR of the leads in order of
  // significance; each score must equal the scorer on its own sorted leads.
  const size_t n = 30, m = 12, bpr = (n + 3) / 4;
  uint64_t st = 3;
  std::vector<uint8_t> packed(m * bpr);
  for (auto& b : packed) b = static_cast<uint8_t>(static_cast<unsigned>(pseudo_random(st) * 256) & 0xEE);
  std::fill(packed.begin() + 5 * bpr, packed.begin() + 6 * bpr, 0);  // row 5 constant
  const std::vector<uint8_t> flip(m, 0);
  const std::vector<float> maf(m, 0.3f);
  std::vector<size_t> samples(n);
  for (size_t s = 0; s < n; ++s) samples[s] = s;
  std::vector<double> y(n), c(2 * n), pv(m);
  std::vector<int64_t> gpos(m);
  for (size_t i = 0; i < n; ++i) {
    y[i] = pseudo_random(st);
    c[2 * i] = 1.0;
    c[2 * i + 1] = pseudo_random(st);
  }
  for (size_t i = 0; i < m; ++i) {
    pv[i] = static_cast<double>(i + 1) / 100;
    gpos[i] = static_cast<int64_t>(i);
  }
  pv[5] = 0.025;  // the constant row is the third lead: counts from 3 collapse the grid
  const qv::FarmPacked in{packed, bpr, n, flip, maf, nullptr, samples};
  qv::FarmRemShared sh;
  sh.in = &in;
  sh.y = y;
  sh.c = c;
  sh.n = n;
  sh.q = 2;
  const auto basis = qv::farmcpu_lead_basis(qv::farmcpu_bin_lead_order(1, pv, gpos), 8, sh);
  // Counts run from 0 up past both the 8 given to the basis and the 12 markers; each must still
  // name the same leads as farmcpu_bin_leads and match the scorer.
  for (uint64_t count : {0u, 1u, 3u, 8u, 9u, 20u}) {
    const auto [score, leads] = qv::farmcpu_rem_task(*basis, count, sh);
    EXPECT_EQ(leads, qv::farmcpu_bin_leads(1, count, pv, gpos));
    auto g = qv::decode_packed_rows_dense(in, leads);
    ASSERT_TRUE(g.ok());
    // The reference scores on the grid -5 to 5 by 0.1, so the task must use that grid to agree
    // within 1e-10.
    auto ref = qv::farmcpu_ll_score(y, c, n, 2, *g, leads.size(), -5.0, 5.0, 0.1, 1e-8);
    ASSERT_TRUE(ref.ok());
    EXPECT_NEAR(score / *ref, 1.0, 1e-10) << count;
  }
}

TEST(FarmcpuRun, PlantedMarkerBecomesTheQtnAndBothTablesAreWritten) {
  const size_t n = 64, m = 40;
  uint64_t st = 11;
  const size_t bpr = (n + 3) / 4;
  std::vector<uint8_t> packed(m * bpr, 0);
  std::vector<double> dosage(m * n);
  for (size_t r = 0; r < m; ++r)
    for (size_t s = 0; s < n; ++s) {
      const unsigned d = static_cast<unsigned>(pseudo_random(st) * 3);
      // Dosages 0, 1, 2 are written as codes 0, 2, 3, so no entry is missing and dosage holds the
      // exact values.
      const uint8_t code = d == 0 ? 0 : d == 1 ? 2 : 3;
      packed[r * bpr + s / 4] |= static_cast<uint8_t>(code << (2 * (s % 4)));
      dosage[r * n + s] = d;
    }
  std::vector<double> y(n);
  // Only marker 17 carries signal, with slope 3 against noise in [0, 1).
  for (size_t s = 0; s < n; ++s) y[s] = 3.0 * dosage[17 * n + s] + pseudo_random(st);
  const std::vector<uint8_t> flip(m, 0);
  const std::vector<float> maf(m, 0.5f);
  std::vector<size_t> samples(n);
  for (size_t s = 0; s < n; ++s) samples[s] = s;
  std::vector<std::string> chrom(m, "1"), a0(m, "A"), a1(m, "C");
  std::vector<int64_t> pos(m);
  for (size_t i = 0; i < m; ++i) pos[i] = static_cast<int64_t>(i) * 100000;

  qvtest::TempDir dir;
  qv::FarmcpuRun run;
  run.y = y;
  run.x.assign(n, 1.0);
  run.p = 1;
  run.in = qv::FarmPacked{packed, bpr, n, flip, maf, nullptr, samples};
  run.m = m;
  run.cutoff = 0.05 / m;
  run.iter_limit = 5;
  run.bin_sizes = qv::farmcpu_bin_sizes(std::vector<double>{});
  run.lead_counts = qv::farmcpu_lead_counts(qv::farmcpu_qtn_bound(std::nullopt, n), 5);
  // All markers are on chromosome "1", rank 0, so global positions equal pos: 0 to 3,900,000 in
  // steps of 100,000.
  run.gpos = qv::farmcpu_global_positions(chrom, pos);
  run.chrom = &chrom;
  run.pos = &pos;
  run.allele0 = &a0;
  run.allele1 = &a1;
  run.out_tsv = dir.path("out.tsv");
  run.pseudo_tsv = dir.path("qtn.tsv");
  auto pool = qv::scan_pool(2);
  ASSERT_TRUE(pool.ok());
  qv::NoProgress quiet;
  ASSERT_TRUE(qv::farmcpu_scan_to_tsv(run, *pool, quiet).ok());
  ASSERT_FALSE(run.qtns.empty());
  EXPECT_NE(std::find(run.qtns.begin(), run.qtns.end(), 17u), run.qtns.end());
  auto lines = [](const std::string& p) {
    std::ifstream f(p);
    size_t c = 0;
    for (std::string l; std::getline(f, l);) ++c;
    return c;
  };
  // Each table has one header line, plus one line per marker in the scan table and one per
  // selected QTN in the pseudo-QTN table.
  EXPECT_EQ(lines(run.out_tsv), m + 1);
  EXPECT_EQ(lines(*run.pseudo_tsv), run.qtns.size() + 1);
}

}  // namespace
