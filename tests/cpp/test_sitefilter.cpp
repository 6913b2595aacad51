/*
 * Tests chromosome-key normalisation, the order in which build_site_filter reports invalid
 * arguments, and matching by a site list, a single range, chromosome keys, a minimum position and
 * range lists. When several criteria are given, a site must satisfy all of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/sitefilter.h"

namespace {

using qv::build_site_filter;
using qv::normalize_chrom_key;
using qv::SiteInfo;

// Alleles are fixed at A/C because only chromosome and position take part in matching.
std::vector<SiteInfo> sites(std::vector<std::pair<std::string, int32_t>> v) {
  std::vector<SiteInfo> out;
  for (auto& [c, p] : v) out.push_back(SiteInfo{c, p, "A", "C"});
  return out;
}

// Evaluates the filter at each index of the site list in turn.
std::vector<bool> matches(const qv::SiteFilter& f, const std::vector<SiteInfo>& s) {
  std::vector<bool> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(qv::site_filter_matches(f, s, i));
  return out;
}

TEST(SiteFilter, ChromKeys) {
  // Normalisation trims blanks, removes a case-insensitive "chr" prefix and upper-cases the rest.
  // "chromosome1" loses only those three letters and becomes "OMOSOME1".
  EXPECT_EQ(normalize_chrom_key("chr1"), "1");
  EXPECT_EQ(normalize_chrom_key(" Chr X "), "X");
  EXPECT_EQ(normalize_chrom_key("CHRM"), "M");
  EXPECT_EQ(normalize_chrom_key("x"), "X");
  EXPECT_EQ(normalize_chrom_key("chr"), "");
  EXPECT_EQ(normalize_chrom_key("chromosome1"), "OMOSOME1");
  // The no-break space and the ideographic space count as blanks, the same as ASCII spaces.
  EXPECT_EQ(normalize_chrom_key("\xC2\xA0" "chr2\xE3\x80\x80"), "2");  // Unicode blanks
}

TEST(SiteFilter, BuildErrorsInOrder) {
  using R = std::tuple<std::string, int32_t, int32_t>;
  // All three argument groups are invalid here. The bp_min/bp_max check is reported first, then
  // the bim_range check, then the range list. In e3 the first range is valid, so the error comes
  // from the second.
  auto e1 = build_site_filter(std::nullopt, R{"1", 200, 100}, std::nullopt, 100, 50,
                              std::vector<R>{{"2", 10, 5}});
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().msg, "bp_min cannot be greater than bp_max");
  auto e2 = build_site_filter(std::nullopt, R{"1", 200, 100}, std::nullopt, std::nullopt, std::nullopt,
                              std::vector<R>{{"2", 10, 5}});
  EXPECT_EQ(e2.error().msg, "bim_range start cannot be greater than end");
  auto e3 = build_site_filter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::vector<R>{{"1", 1, 2}, {"2", 10, 5}});
  EXPECT_EQ(e3.error().msg, "One range has start > end");
}

TEST(SiteFilter, Matching) {
  using R = std::tuple<std::string, int32_t, int32_t>;
  const auto s = sites({{"1", 99}, {"1", 100}, {"chr1", 200}, {"1", 201}, {"2", 30}, {"CHR1", 15}, {"01", 100}});
  // The bounds are inclusive: 100 and 200 match, 99 and 201 do not. "chr1" and "1" normalise to
  // the same key, but "01" stays distinct.
  auto f = build_site_filter(std::nullopt, R{"chr1", 100, 200}, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt);
  EXPECT_EQ(matches(*f, s), (std::vector<bool>{false, true, true, false, false, false, false}));
  // A site pair matches only the exact normalised chromosome and position, so "01":100 is
  // excluded.
  f = build_site_filter(std::vector<qv::SitePair>{{"chr1", 100}}, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  EXPECT_EQ(matches(*f, s), (std::vector<bool>{false, true, false, false, false, false, false}));
  // CHR1:15 falls in 1:10-20 and 2:30 in 2:30-40. The two "1" sites at 99 and 100 lie outside
  // 10-20.
  f = build_site_filter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::vector<R>{{"1", 10, 20}, {"2", 30, 40}});
  EXPECT_EQ(matches(*f, s), (std::vector<bool>{false, false, false, false, true, true, false}));
  // bp_min alone ignores the chromosome, so every site with a position of 100 or more matches,
  // including "01".
  f = build_site_filter(std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt, std::nullopt);
  EXPECT_EQ(matches(*f, s), (std::vector<bool>{false, true, true, true, false, false, true}));
  // Empty lists leave the criterion out; a blank-only chr_keys selects all.
  f = build_site_filter(std::vector<qv::SitePair>{}, std::nullopt, std::vector<std::string>{"chr", " "},
                        std::nullopt, std::nullopt, std::vector<R>{});
  // Keys that normalise to nothing are dropped. With every list empty the filter has no criteria
  // and accepts every index within the site list; an out-of-range index still returns false.
  EXPECT_FALSE(f->has_criteria());
  EXPECT_TRUE(qv::site_filter_matches(*f, s, 0));
  EXPECT_FALSE(qv::site_filter_matches(*f, s, s.size()));
  // Both criteria must hold.
  f = build_site_filter(std::nullopt, R{"2", 0, 1000000}, std::vector<std::string>{"1"}, std::nullopt,
                        std::nullopt, std::nullopt);
  for (bool b : matches(*f, s)) EXPECT_FALSE(b);
}

}  // namespace
