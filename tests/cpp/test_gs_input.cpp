/*
 * Tests for the genotype input used by genomic selection: a site-keep mask applied to a three-row
 * input under each pair of mode flags, and per-SNP scaling computed from allele frequencies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "stats/gs_input.h"

namespace {

// Three rows of two packed bytes each for five samples; maf 0.7 and -0.1 lie outside [0, 0.5], so
// any clamping shows in the results.
qv::GsGenotypeInput three_rows() {
  qv::GsGenotypeInput in;
  in.n_rows = 3;
  in.n_samples = 5;
  in.bytes_per_snp = 2;
  in.owned = qv::UninitBuffer<uint8_t>::make(6);
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(in.owned.get(), bytes, 6);
  in.packed = in.owned.get();
  in.maf = {0.7f, -0.1f, 0.2f};
  in.row_flip = {1, 0, 1};
  return in;
}

// The kept rows per entry: rrBLUP keeps positions and clamps maf, HE keeps
// maf as given, GBLUP copies the rows; an all-true mask is the same as none.
TEST(GsSiteKeep, ModesOfTheEntries) {
  const qv::GsGenotypeInput in = three_rows();
  const bool keep[3] = {true, false, true};
  auto rr = qv::apply_site_keep(in, std::span<const bool>(keep, 3), {true, false});
  ASSERT_TRUE(rr.ok());
  EXPECT_EQ(rr->n_kept, 2u);
  EXPECT_EQ(*rr->row_index, (std::vector<uint64_t>{0, 2}));
  // With flags {true, false}, kept rows are only referenced through row_index; no bytes are
  // copied.
  EXPECT_FALSE(rr->packed);
  // Row 0's maf 0.7 is clamped to 0.5 in this mode, while row 2's 0.2 passes unchanged.
  EXPECT_EQ(rr->maf, (std::vector<float>{0.5f, 0.2f}));
  EXPECT_EQ(rr->row_flip, (std::vector<uint8_t>{1, 1}));
  auto he = qv::apply_site_keep(in, std::span<const bool>(keep, 3), {false, false});
  EXPECT_EQ(he->maf, (std::vector<float>{0.7f, 0.2f}));
  auto gb = qv::apply_site_keep(in, std::span<const bool>(keep, 3), {true, true});
  ASSERT_TRUE(gb->packed);
  EXPECT_FALSE(gb->row_index);
  // Rows 0 and 2 are copied two bytes each, giving {1, 2} and {5, 6}.
  EXPECT_EQ(std::vector<uint8_t>(gb->packed->get(), gb->packed->get() + 4), (std::vector<uint8_t>{1, 2, 5, 6}));
  const bool all[3] = {true, true, true};
  auto a = qv::apply_site_keep(in, std::span<const bool>(all, 3), {true, true});
  EXPECT_FALSE(a->row_index);
  EXPECT_FALSE(a->packed);
  EXPECT_EQ(a->maf, in.maf);
  const bool none[3] = {false, false, false};
  EXPECT_EQ(qv::apply_site_keep(in, std::span<const bool>(none, 3), {}).error().msg,
            "No SNPs remained after applying site_keep mask.");
  EXPECT_EQ(qv::apply_site_keep(in, std::span<const bool>(none, 2), {}).error().msg,
            "site_keep length mismatch: got 2, expected 3");
}

TEST(GsScaling, Values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> maf = {0.0f, 1.0f, 0.3f, nan, -0.2f, 0.25f};
  auto s = qv::compute_snp_scaling(maf, 1e-12);
  EXPECT_EQ(s.row_inv_sd[0], 0.0f);
  EXPECT_EQ(s.row_mean[1], 1.0f);
  EXPECT_FLOAT_EQ(s.row_inv_sd[1], std::sqrt(2.0f));
  // maf 0.3 gives variance 2·0.3·0.7 = 0.42. maf 1.0 reads as 0.5, so the mean is 2p = 1 and the
  // variance is 0.5.
  EXPECT_FLOAT_EQ(s.row_inv_sd[2], 1.0f / std::sqrt(0.42f));
  EXPECT_TRUE(std::isnan(s.row_mean[3]));
  EXPECT_EQ(s.row_inv_sd[3], 0.0f);
  EXPECT_EQ(s.row_mean[4], 0.0f);
  EXPECT_EQ(s.row_inv_sd[4], 0.0f);
  // The scaled rows are 1, 2 and 5 (variance 0.375); the zero, negative and NaN rows get inv_sd 0.
  EXPECT_EQ(s.n_scaled, 3u);
  // The threshold compares the variance: 0.42 <= 0.45 drops, 0.5 stays.
  auto e = qv::compute_snp_scaling(maf, 0.45);
  EXPECT_EQ(e.row_inv_sd[2], 0.0f);
  EXPECT_GT(e.row_inv_sd[1], 0.0f);
  // Row 5's 0.375 also falls at or below 0.45, leaving only row 1.
  EXPECT_EQ(e.n_scaled, 1u);
}

}  // namespace
