// The PLINK file layer of the LD functions: BIM row parsing, the strict
// summary and the tolerant table, BED payload checks, and the chromosome key
// and ranges of the r2 block.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "io/ld_plink.h"
#include "io/plink_write.h"
#include "math/bedmath.h"
#include "math/blas.h"
#include "stats/ld.h"
#include "stats/ld_block.h"
#include "stats/ld_prune_plink.h"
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
  // INT64_MAX and INT64_MIN parse, and one step past either fails. The 23-character "+0000…42"
  // still parses, so overflow depends on the value, not the digit count. '/' and ':' are the ASCII
  // neighbours of '0' and '9'. \v, \f and \r split columns like spaces do, but \x01 stays inside
  // the POS token.
  const std::vector<Case> cases = {
      {"1\trs1\t0\t+100\tA\tC", "1", 100, ""},
      {"  chr2 rs2 0\t-5 A C  ", "chr2", -5, ""},
      {"1 rs 0 9223372036854775807", "1", INT64_MAX, ""},
      {"1 rs 0 -9223372036854775808", "1", INT64_MIN, ""},
      {"1 rs 0 9223372036854775808", "", 0, "f.bim:7: invalid POS column '9223372036854775808'"},
      {"1 rs 0 -9223372036854775809", "", 0, "f.bim:7: invalid POS column '-9223372036854775809'"},
      {"1 rs 0 184467440737095516170", "", 0, "f.bim:7: invalid POS column '184467440737095516170'"},
      {"1 rs 0 -007", "1", -7, ""},
      {"1 rs 0 999999999999999999", "1", 999999999999999999, ""},
      {"1 rs 0 -999999999999999999", "1", -999999999999999999, ""},
      {"1 rs 0 +0000000000000000000042", "1", 42, ""},
      {"1 rs 0 12/", "", 0, "f.bim:7: invalid POS column '12/'"},
      {"1 rs 0 4:", "", 0, "f.bim:7: invalid POS column '4:'"},
      {"1\vrs\f0\r9\x01", "", 0, "f.bim:7: invalid POS column '9\x01'"},
      {"1\vrs\f0\r9", "1", 9, ""},
      // Rows with other Unicode white space take the general split.
      {"x\xC2\xA0rs 0 12\xE2\x80\x83" "A", "x", 12, ""},
      {"\xC2\xA0 \t\xE3\x80\x80", "", 0, "f.bim:7: empty BIM row"},
      {"\xC2\xA0" "1 rs 5", "", 0, "f.bim:7: malformed BIM row (need >=4 columns)"},
      {"1 rs 0 +", "", 0, "f.bim:7: invalid POS column '+'"},
      {"1 rs 0 -", "", 0, "f.bim:7: invalid POS column '-'"},
      {"1 rs 0 +-5", "", 0, "f.bim:7: invalid POS column '+-5'"},
      {"1 rs 0 1e5", "", 0, "f.bim:7: invalid POS column '1e5'"},
      {"1 rs 0", "", 0, "f.bim:7: malformed BIM row (need >=4 columns)"},
      {"   \t ", "", 0, "f.bim:7: empty BIM row"},
  };
  for (const auto& c : cases) {
    // Each case passes line number 7 and file name "f.bim", which is why every expected error
    // starts with "f.bim:7:".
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
  // A CRLF ending is accepted. last_row_by_chrom holds the zero-based index of each chromosome's
  // last row, so chr1 (rows 0 and 2) maps to 2 and chr2 maps to 1. The order check passes although
  // 50 follows 100, because those rows are on different chromosomes.
  dir.write("s.bim", "chr1 a 0 100\r\nchr2 b 0 50\nchr1 c 0 200\n");
  auto s = qv::read_bim_summary(p);
  ASSERT_TRUE(s.ok()) << s.error().msg;
  EXPECT_TRUE(s->positions_nondecreasing);
  EXPECT_EQ(s->n_rows, 3u);
  EXPECT_EQ(s->last_row_by_chrom.at("chr1"), 2u);
  EXPECT_EQ(s->last_row_by_chrom.at("chr2"), 1u);

  // Equal positions (100, 100) are allowed. chr1 then falls from 100 to 99, with a chr2 row
  // between, and that clears positions_nondecreasing.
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
  // Chromosome codes follow the order of first appearance: "2"→0, "1"→1, "X"→2. Stored lines are
  // trimmed, as the next check shows.
  EXPECT_EQ(t->chrom_codes, (std::vector<int32_t>{0, 1, 0, 2}));
  EXPECT_EQ(t->positions, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(t->lines[2], "2 c 0 3");
  dir.write("s.bim", "1 a 0 1\n\n1 b 0 x\n");
  EXPECT_EQ(qv::read_bim_table(p).error().msg, p + ".bim:3: invalid POS column 'x'");

  // An empty file and one holding only blank or space-filled lines both report that there are no
  // variant rows.
  dir.write("s.bim", "");
  EXPECT_EQ(qv::read_bim_summary(p).error().msg, "no variant rows in " + p + ".bim");
  dir.write("s.bim", "\n \n");
  EXPECT_EQ(qv::read_bim_table(p).error().msg, "no variant rows in " + p + ".bim");
}

TEST(LdPlinkFiles, BedPayloadChecks) {
  TempDir dir;
  const std::string p = dir.path("b");
  // Two bytes are shorter than the three-byte header.
  dir.write("b.bed", std::string("\x6c\x1b", 2));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg, p + ".bed: invalid BED header");
  // The third header byte is 0, not the SNP-major 1.
  dir.write("b.bed", std::string("\x6c\x1b\x00\x00", 4));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg,
            p + ".bed: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
  // Five samples take two bytes per SNP (four per byte, rounded up). Three SNPs therefore need 6
  // payload bytes, and 7 are given.
  dir.write("b.bed", std::string("\x6c\x1b\x01", 3) + std::string(7, '\x12'));
  EXPECT_EQ(qv::load_bed_payload(p, 5, 3).error().msg,
            p + ".bed: payload size mismatch, got 7, expected 6 (n_snps=3, n_samples=5)");
  dir.write("b.bed", std::string("\x6c\x1b\x01", 3) + "abcdef");
  auto ok = qv::load_bed_payload(p, 5, 3);
  ASSERT_TRUE(ok.ok());
  // The payload comes back without the three header bytes.
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "abcdef");
}

TEST(LdPlinkFiles, ChromKeyAndRanges) {
  // One leading "chr" is stripped in any case and surrounding space is trimmed. Only one prefix
  // goes, so "CHRchr2" keeps "chr2" and a bare "chr" becomes empty.
  EXPECT_EQ(qv::ld_chrom_key("  Chr1 "), "1");
  EXPECT_EQ(qv::ld_chrom_key("chrX"), "X");
  EXPECT_EQ(qv::ld_chrom_key("x"), "x");
  EXPECT_EQ(qv::ld_chrom_key("chr"), "");
  EXPECT_EQ(qv::ld_chrom_key("CHRchr2"), "chr2");

  const std::vector<std::string> c = {"chr1", "1", "2"};
  const std::vector<int64_t> s = {100, 500, 0}, e = {200, 100, 10};
  auto map = qv::build_ld_range_map(c, s, e);
  ASSERT_TRUE(map.ok());
  // "chr1" and "1" share the key "1". The reversed pair (500, 100) is stored as (100, 500).
  EXPECT_EQ(map->at("1"), (std::vector<std::pair<int64_t, int64_t>>{{100, 200}, {100, 500}}));
  const std::vector<int64_t> neg = {0, 0, -1};
  EXPECT_EQ(qv::build_ld_range_map(c, s, neg).error().msg, "bimrange[2] start/end must be >= 0, got (0, -1)");
  EXPECT_EQ(qv::build_ld_range_map(c, s, std::span<const int64_t>(e).first(2)).error().msg,
            "bimrange length mismatch: chrom_ranges=3, start_bp=3, end_bp=2");
  EXPECT_EQ(qv::build_ld_range_map({}, {}, {}).error().msg, "bimrange list must not be empty");
}

// Rows in LD (each row copies the previous one with some samples redrawn),
// a share of them with missing calls; packed with random spare codes.
std::vector<uint8_t> ld_rows(std::mt19937_64& rng, uint64_t m, uint64_t n, double p_missing) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<uint8_t> codes(m * n);
  for (uint64_t r = 0; r < m; ++r) {
    // f is the row's allele frequency in [0.05, 0.95]. redraw is the row's chance of drawing a
    // sample afresh instead of copying the previous row.
    const double f = 0.05 + 0.9 * u(rng), redraw = u(rng);
    const bool holes = u(rng) < 0.5;
    for (uint64_t j = 0; j < n; ++j) {
      uint8_t c;
      if (r > 0 && u(rng) > redraw) {
        c = codes[(r - 1) * n + j];
      } else {
        // d counts how many of two draws fall below f. Codes 0, 2 and 3 stand for zero, one and
        // two, and code 1 is kept for missing calls.
        const int d = (u(rng) < f) + (u(rng) < f);
        c = d == 0 ? 0 : d == 1 ? 2 : 3;
      }
      // Only about half the rows get missing calls; p_missing 0 gives none.
      if (holes && u(rng) < p_missing) c = 1;
      codes[r * n + j] = c;
    }
  }
  const uint64_t bps = qv::bed_bytes_per_snp(n);
  std::vector<uint8_t> packed(m * bps, 0);
  for (uint64_t r = 0; r < m; ++r)
    for (uint64_t j = 0; j < bps * 4; ++j) {
      const uint8_t c = j < n ? codes[r * n + j] : static_cast<uint8_t>(rng() & 3);
      // Sample j sits in byte j/4, at bits 2*(j%4), starting from the low bits. For example, j=5
      // lands in byte 1, bits 2–3.
      packed[r * bps + j / 4] |= static_cast<uint8_t>(c << (2 * (j % 4)));
    }
  return packed;
}

TEST(LdPlinkPrune, StreamedKeepsTheInMemoryRows) {
  std::mt19937_64 rng(11);
  const uint64_t m = 150, n = 37, bps = qv::bed_bytes_per_snp(n);
  const auto packed = ld_rows(rng, m, n, 0.1);
  TempDir dir;
  std::string bim, fam;
  std::vector<int32_t> chrom(m);
  std::vector<int64_t> pos(m);
  int64_t p1 = 0, p2 = 0;
  for (uint64_t r = 0; r < m; ++r) {
    // Rows 0–24 are c0, 25–49 are c1, 50–74 are c0 again, and so on.
    chrom[r] = (r / 25) % 2;  // blocks c0, c1, c0, ...
    // Each chromosome has its own counter stepping by 1–200. Positions therefore rise within each
    // chromosome across its interleaved blocks.
    pos[r] = chrom[r] ? (p2 += 1 + static_cast<int64_t>(rng() % 200)) : (p1 += 1 + static_cast<int64_t>(rng() % 200));
    bim += "c" + std::to_string(chrom[r]) + " r" + std::to_string(r) + " 0 " + std::to_string(pos[r]) + " A G\n";
  }
  for (uint64_t j = 0; j < n; ++j) fam += "f s" + std::to_string(j) + " 0 0 0 -9\n";
  dir.write("s.bim", bim);
  dir.write("s.fam", fam);
  dir.write("s.bed", std::string("\x6c\x1b\x01", 3) + std::string(packed.begin(), packed.end()));
  const std::vector<qv::LdPruneWindow> windows = {
      {std::nullopt, 10, 3, 0.2}, {std::nullopt, 4, 9, 0.1}, {1500, std::nullopt, 1, 0.3}, {600, 5, 2, 0.05}};
  for (const auto& w : windows) {
    auto want = qv::ld_prune_in_memory(packed, m, bps, n, chrom, pos, w, 2);
    ASSERT_TRUE(want.ok());
    qv::NoProgress progress;
    // got holds the kept row count and the total row count, checked against kept and m below.
    auto got = qv::stream_prune_plink(dir.path("s"), dir.path("out/p"), w, progress, 0);
    ASSERT_TRUE(got.ok()) << got.error().msg;
    std::string expect_bed("\x6c\x1b\x01", 3);
    uint64_t kept = 0;
    for (uint64_t r = 0; r < m; ++r)
      if ((*want)[r]) {
        expect_bed.append(reinterpret_cast<const char*>(packed.data() + r * bps), bps);
        // The input carries random padding codes, but the output bed must have them cleared. With
        // n=37 there are 10 bytes and 40 slots, so the top 3 slots of the last byte are zeroed.
        expect_bed.back() = static_cast<char>(expect_bed.back() & qv::bed_last_byte_mask(n));  // spare codes 00
        ++kept;
      }
    EXPECT_EQ(got->first, kept);
    EXPECT_EQ(got->second, m);
    std::ifstream f(dir.path("out/p.bed"), std::ios::binary);
    const std::string bed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bed, expect_bed);
  }
}

TEST(LdPlinkBlock, BothPathsGiveThePearsonR2OfCompleteRows) {
  std::mt19937_64 rng(12);
  // Sample counts of 1, 5, 64, 65 and 203 hit partial last bytes and both sides of 64.
  for (const uint64_t n : {1u, 5u, 64u, 65u, 203u}) {
    const uint64_t k = 9, bps = qv::bed_bytes_per_snp(n);
    const auto packed = ld_rows(rng, k, n, 0.0);
    // Filling with -1 makes any entry left unwritten fail the range checks.
    std::vector<float> blas(k * k, -1.0f), bits(k * k, -1.0f);
    ASSERT_TRUE(qv::ld_r2_block_blas(packed, k, bps, n, 2, blas).ok());
    ASSERT_TRUE(qv::ld_r2_block_bitwise(packed, k, bps, n, 2, bits).ok());
    std::vector<float> native(k * k, -1.0f);
    // This forces the native sgemm backend for one call; the override is reset straight after so
    // later tests are not affected.
    qv::sgemm_backend_override_for_tests(qv::SgemmBackend::Native);
    ASSERT_TRUE(qv::ld_r2_block_blas(packed, k, bps, n, 2, native).ok());
    qv::sgemm_backend_override_for_tests(std::nullopt);
    for (uint64_t i = 0; i < k; ++i)
      for (uint64_t j = 0; j < k; ++j) {
        EXPECT_NEAR(blas[i * k + j], bits[i * k + j], 2e-4) << n << " " << i << " " << j;
        EXPECT_NEAR(native[i * k + j], blas[i * k + j], 1e-5);
        // The bitwise path must be exactly symmetric, while BLAS is only compared within
        // tolerance.
        EXPECT_EQ(bits[i * k + j], bits[j * k + i]);
        EXPECT_GE(blas[i * k + j], 0.0f);
        EXPECT_LE(blas[i * k + j], 1.0f);
      }
  }
  // 0x1b read from the low bits gives codes 3, 2, 1, 0: one row over four samples with one missing
  // call. Its r2 with itself is 1.
  const std::vector<uint8_t> one = {0x1b};
  std::vector<float> out(1, 0.0f);
  EXPECT_TRUE(qv::ld_r2_block_blas(one, 1, 1, 4, 0, out).ok());
  EXPECT_EQ(out[0], 1.0f);
  std::vector<float> two(4);
  // k=2 rows of 1 byte need 2 bytes, but only 1 is given.
  EXPECT_EQ(qv::ld_r2_block_blas(one, 2, 1, 4, 0, two).error().msg,
            "packed row length mismatch: got 1, expected 2");
  // ld_r2_block tries BLAS and then bitwise. When both fail, the message joins both errors.
  auto both = qv::ld_r2_block(one, 2, 1, 4, 0);
  EXPECT_EQ(both.error().msg,
            "LD BLAS path failed: packed row length mismatch: got 1, expected 2; bitwise fallback failed: "
            "packed row length mismatch: got 1, expected 2");
}

}  // namespace
