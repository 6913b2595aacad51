/*
 * Checks the per-site genotype filter and the site position parser. qc_filter_site_row edits the
 * row and its ref and alt in place and returns whether to keep the site. run_qc wraps one call on
 * a fresh row, so each test can inspect all three afterwards. Values of -9 and NaN count as
 * missing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/gfcore.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct QcRun {
  std::vector<float> values;
  std::string ref = "A", alt = "B";
  bool keep = false;
};

// The arguments after the alleles are, in order: fill missing values, apply the het band, minimum
// maf, maximum missing rate, and het band edge (band [het, 1 − het]).
QcRun run_qc(std::vector<float> v, bool fill, bool het_filter, float maf, float mm, float het) {
  QcRun r{std::move(v)};
  r.keep = qv::qc_filter_site_row(r.values, r.ref, r.alt, fill, het_filter, maf, mm, het);
  return r;
}

TEST(QcFilter, MissingRateIsInclusive) {
  // One -9 in four is a missing rate of 0.25: a limit of 0.2 drops the site, and 0.25 keeps it.
  EXPECT_FALSE(run_qc({0, 1, 2, -9}, false, false, 0, 0.2f, 0.02f).keep);
  EXPECT_TRUE(run_qc({0, 1, 2, -9}, false, false, 0, 0.25f, 0.02f).keep);
}

TEST(QcFilter, TurnsToMinorAlleleAndFillsWithTurnedMean) {
  // Called dosages 2, 2, 1 give p = 5/6 > 0.5, so the values become 2 − v = 0, 0, 1, ref and alt
  // swap, and the missing entry takes their mean, 1/3.
  auto r = run_qc({2, 2, 1, -9}, true, false, 0, 1, 0.02f);
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(r.values, (std::vector<float>{0, 0, 1, static_cast<float>(1.0 / 3.0)}));
  EXPECT_EQ(r.ref, "B");
  EXPECT_EQ(r.alt, "A");
  // p exactly 0.5 is not turned.
  auto h = run_qc({0, 1, 2, 1}, false, false, 0, 1, 0.02f);
  EXPECT_TRUE(h.keep);
  EXPECT_EQ(h.values, (std::vector<float>{0, 1, 2, 1}));
  EXPECT_EQ(h.alt, "B");
}

TEST(QcFilter, NoCalledValue) {
  auto kept = run_qc({-9, -9}, true, false, 0, 1, 0.02f);
  EXPECT_TRUE(kept.keep);
  EXPECT_EQ(kept.values, (std::vector<float>{0, 0}));
  // With no called value and a positive maf limit, the site is dropped and left unfilled; a NaN or
  // negative limit keeps it.
  auto dropped = run_qc({-9, -9}, true, false, 0.01f, 1, 0.02f);
  EXPECT_FALSE(dropped.keep);
  EXPECT_EQ(dropped.values, (std::vector<float>{-9, -9}));
  EXPECT_TRUE(run_qc({-9}, false, false, kNaN, 1, 0.02f).keep);
  EXPECT_TRUE(run_qc({-9}, false, false, -1, 1, 0.02f).keep);
}

TEST(QcFilter, HeterozygosityBand) {
  // With band edge 0.02, the het rate must lie in [0.02, 0.98]: 0 of 4 fails, and 1 of 4 passes.
  EXPECT_FALSE(run_qc({0, 0, 2, 2}, false, true, 0, 1, 0.02f).keep);
  EXPECT_TRUE(run_qc({0, 1, 2, 2}, false, true, 0, 1, 0.02f).keep);
  // Without the switch the band is not applied.
  EXPECT_TRUE(run_qc({0, 0, 2, 2}, false, false, 0, 1, 0.02f).keep);
  // 1.0000005 counts as heterozygous, 1.000002 does not: [x, 0] has het rate
  // 1/2 or 0 under a band of [0.4, 0.6].
  EXPECT_TRUE(run_qc({1.0000005f, 0}, false, true, 0, 1, 0.4f).keep);
  EXPECT_FALSE(run_qc({1.000002f, 0}, false, true, 0, 1, 0.4f).keep);
}

TEST(QcFilter, NanIsMissingAndNeverFilled) {
  auto r = run_qc({kNaN, 0, 1, 1}, true, false, 0, 0.25f, 0.02f);
  ASSERT_TRUE(r.keep);
  EXPECT_TRUE(std::isnan(r.values[0]));
  // Two NaNs in four exceed the 0.25 missing limit.
  EXPECT_FALSE(run_qc({kNaN, kNaN, 0, 1}, false, false, 0, 0.25f, 0.02f).keep);
}

TEST(QcFilter, EmptyRowRejectedUntouched) {
  auto r = run_qc({}, true, false, 0, 1, 0.02f);
  EXPECT_FALSE(r.keep);
  EXPECT_EQ(r.ref, "A");
}

TEST(QcFilter, RejectedByMafAfterTurnStaysTurned) {
  auto r = run_qc({2, 2, 2, 1}, false, false, 0.2f, 1, 0.02f);  // p=7/8, maf 1/8
  EXPECT_FALSE(r.keep);
  EXPECT_EQ(r.values, (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(r.alt, "A");
}

TEST(SitePosition, SignedDecimalOnly) {
  struct Case { const char* text; int32_t want; bool ok; };
  // An optional sign and any number of leading zeros are accepted; spaces, exponents, decimals and
  // values outside int32 are not, and parse_site_position returns 0 for each rejected text.
  for (auto c : {Case{"123", 123, true}, Case{"+7", 7, true}, Case{"-42", -42, true},
                 Case{"2147483647", 2147483647, true}, Case{"-2147483648", INT32_MIN, true},
                 Case{"2147483648", 0, false}, Case{"99999999999999999999", 0, false},
                 Case{"", 0, false}, Case{"-", 0, false}, Case{"1e6", 0, false},
                 Case{" 5", 0, false}, Case{"5 ", 0, false}, Case{"1.0", 0, false},
                 Case{"+-1", 0, false}, Case{"000000000000012", 12, true},
                 Case{"-00000000002147483648", INT32_MIN, true}, Case{"00000000000", 0, true},
                 Case{"12345678901", 0, false}, Case{"-2147483649", 0, false}}) {
    int32_t v = -1;
    EXPECT_EQ(qv::try_parse_site_position(c.text, v), c.ok) << c.text;
    EXPECT_EQ(qv::parse_site_position(c.text), c.want) << c.text;
  }
  int32_t v = -1;
  EXPECT_FALSE(qv::try_parse_site_position(std::string_view("5\0", 2), v));  // a NUL is not a digit
}

}  // namespace
