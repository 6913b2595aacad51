/*
 * Checks the small helpers used when merging genotype files: chromosome sort keys, SNP allele
 * pairs, allele normalisation with its test result, rounding of dosages to int8 codes, and the
 * choice of output format from a name or a file suffix. Each test runs a table of inputs through
 * one function and compares the results with fixed expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/gmerge.h"

namespace {

using qv::MergeChromKey;

// A key is (is-text, number, text). Surrounding spaces, a leading plus sign and repeated "chr"
// prefixes are stripped before a number is read, so "chrchr5" and "chrChr5" both give 5.
// "Chrchr5", "CHR5", a bare "chr" and a number too large for int32 keep their text with INT32_MAX
// as the number.
TEST(MergeChromKey, PrefixesNumbersAndTexts) {
  struct Case {
    const char* chrom;
    MergeChromKey key;
  };
  const Case cases[] = {
      {"chr1", {false, 1, ""}},      {" Chr1 ", {false, 1, ""}},     {"1", {false, 1, ""}},
      {"chrchr5", {false, 5, ""}},   {"chrChr5", {false, 5, ""}},    {"+7", {false, 7, ""}},
      {"Chrchr5", {true, INT32_MAX, "Chrchr5"}}, {"CHR5", {true, INT32_MAX, "CHR5"}},
      {"chrX", {true, INT32_MAX, "chrX"}},       {"chr", {true, INT32_MAX, "chr"}},
      {"3000000000", {true, INT32_MAX, "3000000000"}},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::merge_chrom_key(c.chrom), c.key) << c.chrom;
  // Numeric keys order by value and come before text keys, so chr9 precedes chr10, which a plain
  // string sort would reverse; text keys then compare as strings, so X precedes XY.
  EXPECT_LT(qv::merge_chrom_key("chr9"), qv::merge_chrom_key("chr10"));
  EXPECT_LT(qv::merge_chrom_key("22"), qv::merge_chrom_key("X"));
  EXPECT_LT(qv::merge_chrom_key("X"), qv::merge_chrom_key("XY"));
}

// An upper-cased pair comes back only for two different single letters; equal letters, a comma
// list, a longer allele, N and an empty allele all give no pair.
TEST(SnpAllelePair, Table) {
  using P = std::optional<std::pair<char, char>>;
  EXPECT_EQ(qv::snp_allele_pair("a", "g"), (P{{'A', 'G'}}));
  EXPECT_EQ(qv::snp_allele_pair("A", "A"), P{});
  EXPECT_EQ(qv::snp_allele_pair("A", "G,T"), P{});
  EXPECT_EQ(qv::snp_allele_pair("AT", "A"), P{});
  EXPECT_EQ(qv::snp_allele_pair("N", "A"), P{});
  EXPECT_EQ(qv::snp_allele_pair("", "A"), P{});
}

// Alleles are trimmed and upper-cased in place, and the outputs are checked only when the result
// is Ok. With snps_only false a two-letter ref passes, while "." as alt is NonSnp; "C"/"C" is Ok
// here even though snp_allele_pair rejects it.
TEST(ConvertAlleles, TestAndNormalisation) {
  struct Case {
    const char *ref, *alt;
    bool snps_only;
    qv::AlleleTest want;
    const char *ref_out, *alt_out;
  };
  const Case cases[] = {
      {"A", "G,T", true, qv::AlleleTest::Multiallelic, "A", "G,T"},
      {"AT", "A", true, qv::AlleleTest::NonSnp, "AT", "A"},
      {" at ", "a", false, qv::AlleleTest::Ok, "AT", "A"},
      {"c", "t", true, qv::AlleleTest::Ok, "C", "T"},
      {"C", ".", false, qv::AlleleTest::NonSnp, "C", "."},
      {"C", "C", true, qv::AlleleTest::Ok, "C", "C"},
  };
  for (const Case& c : cases) {
    std::string r = c.ref, a = c.alt;
    EXPECT_EQ(qv::normalize_convert_alleles(r, a, c.snps_only), c.want) << c.ref << "/" << c.alt;
    if (c.want == qv::AlleleTest::Ok) {
      EXPECT_EQ(r, c.ref_out);
      EXPECT_EQ(a, c.alt_out);
    }
  }
}

// Every negative value, even -0.1, maps to the missing code -9. Other values round with halves
// going up (0.5 gives 1, 1.5 gives 2) and are clipped at 2 (3.7 gives 2), while NaN gives 0.
TEST(DosagesToCodes, RoundingAndMissing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v = {-9.0f, -0.1f, 0.0f, 0.49f, 0.5f, 1.49f, 1.5f, 2.0f, 3.7f, nan};
  std::vector<int8_t> c(v.size());
  qv::dosages_to_codes_i8(v, c);
  EXPECT_EQ(c, (std::vector<int8_t>{-9, -9, 0, 0, 1, 1, 2, 2, 2, 0}));
}

// An explicit name wins over the suffix (BFILE with x.vcf gives Plink). "auto" reads the suffix
// case-insensitively and accepts .vcf.gz. Names are not trimmed, and "vcf.gz" is not accepted as a
// name.
TEST(OutFmt, Names) {
  EXPECT_EQ(qv::parse_out_fmt("VCF", "x").value(), qv::OutputFormat::Vcf);
  EXPECT_EQ(qv::parse_out_fmt("BFILE", "x.vcf").value(), qv::OutputFormat::Plink);
  EXPECT_EQ(qv::parse_out_fmt("auto", "RES.VCF").value(), qv::OutputFormat::Vcf);
  EXPECT_EQ(qv::parse_out_fmt("auto", "res.vcf.gz").value(), qv::OutputFormat::Vcf);
  EXPECT_EQ(qv::parse_out_fmt("auto", "res.bed").value(), qv::OutputFormat::Plink);
  EXPECT_FALSE(qv::parse_out_fmt(" vcf", "x").ok());
  EXPECT_FALSE(qv::parse_out_fmt("vcf.gz", "x").ok());
}

}  // namespace
