#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stats/farmcpu.h"
#include "stats/farmcpu_run.h"
#include "stats/glm.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FarmcpuPValues, IncompleteBetaFactorMatchesScipy) {
  // cf = I_x(a, b) a B(a, b) / (x^a (1-x)^b) with I_x from scipy.special.betainc.
  struct Case { double a, b, x, cf; };
  const Case cases[] = {
      {0.5, 0.5, 0.3, 1.2648776123910592},   {2.5, 0.5, 0.2, 1.2087041797819673},
      {10.0, 0.5, 0.9, 7.805354792132325},   {0.5, 50.0, 0.01, 1.4177936663566157},
      {150.0, 0.5, 0.95, 18.925305711905736}, {3.0, 4.0, 0.5, 4.2},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(qv::incomplete_beta_cf(c.a, c.b, c.x) / c.cf, 1.0, 1e-10) << c.a << " " << c.x;
}

TEST(FarmcpuPValues, ChiSquareAndTablePlrtEdges) {
  EXPECT_EQ(qv::chi2_df1_p(0.0), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(-1.0), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(kInf), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(kNaN), 1.0);
  EXPECT_EQ(qv::chi2_df1_p(1e6), DBL_MIN);
  EXPECT_NEAR(qv::chi2_df1_p(3.841458820694124), 0.05, 1e-12);
  // An infinite t^2: NaN in the run's final scan, 1 in the table writer.
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1e300, 1e-300, 10, 12, true)));
  EXPECT_EQ(qv::farmcpu_plrt(1e300, 1e-300, 10, 12, false), 1.0);
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 1.0, 0, 12, false)));
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 1.0, 10, 0, false)));
  EXPECT_TRUE(std::isnan(qv::farmcpu_plrt(1.0, 0.0, 10, 12, false)));
  EXPECT_EQ(qv::farmcpu_plrt(0.0, 1.0, 10, 12, false), 1.0);
}

TEST(FarmcpuSettings, ExamplesOfTheRunSettings) {
  EXPECT_EQ(qv::farmcpu_qtn_bound(std::nullopt, 100), 7u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(std::nullopt, 2), 1u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(0, 100), 1u);
  EXPECT_EQ(qv::farmcpu_qtn_bound(12, 100), 12u);
  using V = std::vector<uint64_t>;
  EXPECT_EQ(qv::farmcpu_lead_counts(7, 5), (V{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(qv::farmcpu_lead_counts(10, 3), (V{3, 6, 9}));
  EXPECT_EQ(qv::farmcpu_lead_counts(3, 5), (V{1, 2, 3}));
  EXPECT_EQ(qv::farmcpu_lead_counts(7, 0), (V{7}));
  using S = std::vector<int64_t>;
  const S dflt{500000, 5000000, 50000000};
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{}), dflt);
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{0.0, -1.0, kNaN, kInf}), dflt);
  EXPECT_EQ(qv::farmcpu_bin_sizes(std::vector<double>{0.4, 2.5, 7.49, 1e300}),
            (S{1, 3, 7, INT64_MAX}));
  const std::vector<std::string> chrom{"2", "1", "10", "2"};
  const std::vector<int64_t> pos{5, 7, 9, INT64_MAX};
  EXPECT_EQ(qv::farmcpu_global_positions(chrom, pos),
            (S{2000000000005, 7, 1000000000009, INT64_MAX}));
}

TEST(FarmcpuSteps, TotalOrderOfPValues) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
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

  const std::vector<size_t> bad_meta{2};
  EXPECT_EQ(qv::decode_packed_rows_dense(in, bad_meta).error().msg,
            "row metadata index out of bounds in packed decode: idx=2, row_flip=2, row_maf=2");
  const std::vector<size_t> map{0};
  in.row_map = &map;
  const std::vector<size_t> one{1};
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "packed row lookup index out of bounds in packed decode: idx=1, lookup_len=1");
  const std::vector<size_t> far_map{0, 5};
  in.row_map = &far_map;
  EXPECT_EQ(qv::decode_packed_rows_dense(in, one).error().msg,
            "packed row index out of bounds in packed decode: idx=5, packed_rows=2");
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
  EXPECT_EQ(qv::farmcpu_lm_core(y, c, ixx, in, *pool).error().msg,
            "n too small for LM core: n=5, q=4");
  EXPECT_EQ(qv::farmcpu_lm_core(y, std::vector<double>(7), ixx, in, *pool).error().msg,
            "X shape mismatch");
  EXPECT_EQ(qv::farmcpu_lm_core(std::vector<double>{}, c, ixx, in, *pool).error().msg, "empty y");
  // n = q + 2 leaves one degree of freedom for a testable marker.
  const std::vector<double> c3(15, 1.0), ixx3{1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45,
                                               1.0 / 45, 1.0 / 45, 1.0 / 45, 1.0 / 45};
  auto r = qv::farmcpu_lm_core(y, c3, ixx3, in, *pool);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 6u);
}

}  // namespace
