// The PLINK file layer of the LD functions: BIM row parsing, the strict
// summary and the tolerant table, BED payload checks, and the chromosome key
// and ranges of the r2 block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/ld_plink.h"
#include "stats/ld_block.h"
#include "tmpfiles.h"

namespace {

using qvtest::TempDir;

TEST(LdPlinkFiles, BimRowParsing) {
  struct Case {
    std::string line;
    std::string chrom;
    int64_t pos;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"1\trs1\t0\t+100\tA\tC", "1", 100, ""},
      {"  chr2 rs2 0\t-5 A C  ", "chr2", -5, ""},
      {"1 rs 0 9223372036854775807", "1", INT64_MAX, ""},
      {"1 rs 0 -9223372036854775808", "1", INT64_MIN, ""},
      {"1 rs 0 9223372036854775808", "", 0, "f.bim:7: invalid POS column '9223372036854775808'"},
      {"1 rs 0 +", "", 0, "f.bim:7: invalid POS column '+'"},
      {"1 rs 0 -", "", 0, "f.bim:7: invalid POS column '-'"},
      {"1 rs 0 +-5", "", 0, "f.bim:7: invalid POS column '+-5'"},
      {"1 rs 0 1e5", "", 0, "f.bim:7: invalid POS column '1e5'"},
      {"1 rs 0", "", 0, "f.bim:7: malformed BIM row (need >=4 columns)"},
      {"   \t ", "", 0, "f.bim:7: empty BIM row"},
  };
  for (const auto& c : cases) {
    auto r = qv::parse_bim_row(c.line, 7, "f.bim");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().msg;
      EXPECT_EQ(r->chrom, c.chrom);
      EXPECT_EQ(r->pos, c.pos);
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

TEST(LdPlinkFiles, BimSummaryAndTable) {
  TempDir dir;
  const std::string p = dir.path("s");
  dir.write("s.bim", "chr1 a 0 100\r\nchr2 b 0 50\nchr1 c 0 200\n");
  auto s = qv::read_bim_summary(p);
  ASSERT_TRUE(s.ok()) << s.error().msg;
  EXPECT_TRUE(s->positions_nondecreasing);
  EXPECT_EQ(s->n_rows, 3u);
  EXPECT_EQ(s->last_row_by_chrom.at("chr1"), 2u);
  EXPECT_EQ(s->last_row_by_chrom.at("chr2"), 1u);

  dir.write("s.bim", "chr1 a 0 100\nchr1 b 0 100\nchr2 x 0 5\nchr1 c 0 99\n");
  EXPECT_FALSE(qv::read_bim_summary(p)->positions_nondecreasing);

  // A blank line (also a second line feed at the end) fails the strict pass
  // and is skipped by the table, whose later messages still count it.
  dir.write("s.bim", "2 a 0 1\n1 b 0 2\n\n  2 c 0 3  \nX d 0 4\n\n");
  auto bad = qv::read_bim_summary(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, p + ".bim:3: empty BIM row");
  auto t = qv::read_bim_table(p);
  ASSERT_TRUE(t.ok()) << t.error().msg;
  EXPECT_EQ(t->chrom_codes, (std::vector<int32_t>{0, 1, 0, 2}));
  EXPECT_EQ(t->positions, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(t->lines[2], "2 c 0 3");
  dir.write("s.bim", "1 a 0 1\n\n1 b 0 x\n");
  EXPECT_EQ(qv::read_bim_table(p).error().msg, p + ".bim:3: invalid POS column 'x'");

  dir.write("s.bim", "");
  EXPECT_EQ(qv::read_bim_summary(p).error().msg, "no variant rows in " + p + ".bim");
  dir.write("s.bim", "\n \n");
  EXPECT_EQ(qv::read_bim_table(p).error().msg, "no variant rows in " + p + ".bim");
}

TEST(LdPlinkFiles, BedPayloadChecks) {
  TempDir dir;
  const std::string p = dir.path("b");
  dir.write("b.bed", std::string("\x6c\x1b", 2));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg, p + ".bed: invalid BED header");
  dir.write("b.bed", std::string("\x6c\x1b\x00\x00", 4));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg,
            p + ".bed: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
  dir.write("b.bed", std::string("\x6c\x1b\x01", 3) + std::string(7, '\x12'));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg,
            p + ".bed: payload size mismatch, got 7, expected 6 (n_snps=3, n_samples=5)");
  dir.write("b.bed", std::string("\x6c\x1b\x01", 3) + "abcdef");
  auto ok = qv::load_bed_payload(p, 5, 3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "abcdef");
}

TEST(LdPlinkFiles, ChromKeyAndRanges) {
  EXPECT_EQ(qv::ld_chrom_key("  Chr1 "), "1");
  EXPECT_EQ(qv::ld_chrom_key("chrX"), "X");
  EXPECT_EQ(qv::ld_chrom_key("x"), "x");
  EXPECT_EQ(qv::ld_chrom_key("chr"), "");
  EXPECT_EQ(qv::ld_chrom_key("CHRchr2"), "chr2");

  const std::vector<std::string> c = {"chr1", "1", "2"};
  const std::vector<int64_t> s = {100, 500, 0}, e = {200, 100, 10};
  auto map = qv::build_ld_range_map(c, s, e);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("1"), (std::vector<std::pair<int64_t, int64_t>>{{100, 200}, {100, 500}}));
  const std::vector<int64_t> neg = {0, 0, -1};
  EXPECT_EQ(qv::build_ld_range_map(c, s, neg).error().msg, "bimrange[2] start/end must be >= 0, got (0, -1)");
  EXPECT_EQ(qv::build_ld_range_map(c, s, std::span<const int64_t>(e).first(2)).error().msg,
            "bimrange length mismatch: chrom_ranges=3, start_bp=3, end_bp=2");
  EXPECT_EQ(qv::build_ld_range_map({}, {}, {}).error().msg, "bimrange list must not be empty");
}

}  // namespace
