/*
 * Tests the PLINK .bed/.bim/.fam readers by writing small sets to a temporary directory and
 * checking each reader's result against the codes that were written. The whole-file, windowed and
 * streamed sources are read side by side, and must agree on values, site fields and error
 * messages. Further tests cover the .bim text scanner against the record reader, with and without
 * a thread pool. They also cover sample selection rules, prefix normalisation, run lists and
 * byte-size formatting. Each test builds its own TempDir, so no files are shared between tests.
 */
#include <cstring>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/bedsource.h"
#include "io/plink_common.h"
#include "math/bedmath.h"

namespace fs = std::filesystem;

namespace {

// Per-test scratch directory, named from the process id and this object's address so that two live
// instances do not collide; the destructor removes the directory and everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qv_bedsrc_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string prefix(const std::string& name) const { return (path / name).string(); }
};

// Writes in binary mode, so "\r\n" in the tests' text reaches the file unchanged.
void write_text(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Codes (row-major, n per row) -> a PLINK set with padding codes 11.
void write_set(const std::string& prefix, const std::vector<std::vector<uint8_t>>& codes, uint64_t n,
               const std::string& extra_bim = "", const std::string& trailing = "") {
  // The .bed starts with a three-byte header; the OpenErrors cases show a two-byte file is "too
  // small" and a different third byte is refused as not SNP-major.
  std::string fam, bim, bed = "\x6c\x1b\x01";
  // Sample j gets FID "f<j>" and IID "s<j>"; the readers report the IID, so sample 2 is "s2".
  for (uint64_t j = 0; j < n; ++j) fam += "f" + std::to_string(j) + " s" + std::to_string(j) + " 0 0 0 -9\n";
  for (size_t i = 0; i < codes.size(); ++i) {
    // Site i sits on chromosome 1 at position 100*(i+1), with ref A and alt C.
    bim += "1\trs" + std::to_string(i) + "\t0\t" + std::to_string(100 * (i + 1)) + "\tA\tC\n";
    // Each row starts as all-ones bytes, so the unused slots after the last sample in the final
    // byte hold code 3.
    std::string row(qv::bed_bytes_per_snp(n), static_cast<char>(0xFF));
    for (uint64_t j = 0; j < n; ++j) {
      uint8_t& b = reinterpret_cast<uint8_t&>(row[j / 4]);
      // Sample j takes the two bits at 2*(j%4) in byte j/4, cleared first. For example, j=5 lands
      // in byte 1, bits 2..3.
      b = static_cast<uint8_t>((b & ~(3u << (2 * (j % 4)))) | (codes[i][j] << (2 * (j % 4))));
    }
    bed += row;
  }
  write_text(prefix + ".fam", fam);
  write_text(prefix + ".bim", bim + extra_bim);
  write_text(prefix + ".bed", bed + trailing);
}

// One row of m rows per SNP, each of n codes drawn uniformly from 0..3 with a fixed seed, so runs
// repeat exactly.
std::vector<std::vector<uint8_t>> random_codes(uint64_t m, uint64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<std::vector<uint8_t>> c(m, std::vector<uint8_t>(n));
  for (auto& r : c)
    for (auto& x : r) x = static_cast<uint8_t>(g() % 4);
  return c;
}

// The float each reader is expected to return for a two-bit code: code 1 reads as -9, code 0 as 0,
// code 2 as 1 and code 3 as 2.
float value_of(uint8_t code) { return code == 1 ? -9.0f : (code == 0 ? 0.0f : static_cast<float>(code - 1)); }

TEST(BedSource, SequentialRandomAndWindowedReadsAgree) {
  TempDir d;
  // 4099 samples need ceil(4099/4) = 1025 bytes per row, which is not a multiple of 4096.
  const uint64_t n = 4099;  // bytes_per_snp 1025: windows cross page boundaries
  const auto codes = random_codes(37, n, 1);
  const std::string p = d.prefix("s");
  write_set(p, codes, n);
  auto whole = qv::open_bed_source(p, false, false, 0, 1, 0.02f);
  auto win = qv::open_bed_source_windowed(p, false, false, 1, 0, 1, 0.02f);
  ASSERT_TRUE(whole.ok()) << whole.error().msg;
  ASSERT_TRUE(win.ok()) << win.error().msg;
  // A 1 MiB window holds floor(1048576/1025) = 1023 rows, so all 37 rows fit in the first window.
  EXPECT_EQ(*win->window_snps(), 1048576u / 1025u);
  EXPECT_EQ(whole->sample_ids()[2], "s2");
  qv::GenotypeRow a, b, c;
  for (uint64_t i = 0; i < codes.size(); ++i) {
    ASSERT_TRUE(qv::bed_source_next_row(*whole, a));
    ASSERT_TRUE(win->next_row(b));
    ASSERT_TRUE(qv::bed_source_row_at(*whole, i, c));
    ASSERT_EQ(a.values.size(), n);
    for (uint64_t j = 0; j < n; ++j) ASSERT_EQ(a.values[j], value_of(codes[i][j])) << i << " " << j;
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.values, c.values);
    EXPECT_EQ(b.site.pos, static_cast<int32_t>(100 * (i + 1)));
    EXPECT_EQ(b.site.alt_allele, "C");
  }
  EXPECT_FALSE(qv::bed_source_next_row(*whole, a));
  EXPECT_EQ(whole->cursor(), codes.size());
  // Index 37 is one past the last row, so the lookup reports no row instead of failing.
  EXPECT_FALSE(qv::bed_source_row_at(*win, 37, a));
  // On the windowed source, going back to row 0 after the rows were read raises
  // SourceInternalFailure rather than returning a value.
  EXPECT_THROW(qv::bed_source_row_at(*win, 0, a), qv::SourceInternalFailure);
}

TEST(BedSource, SmallWindowsMoveAlong) {
  TempDir d;
  const uint64_t n = 4000;  // 1000 bytes per row, 1048 rows per 1 MiB window
  const auto codes = random_codes(3000, n, 2);
  const std::string p = d.prefix("w");
  write_set(p, codes, n);
  auto src = qv::open_bed_stream_windowed(p, 1);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  // A window far smaller than the file: move it back and forth by hand.
  ASSERT_TRUE(qv::bed_source_remap_window(*src, 2500).ok());
  // The window starts exactly at the requested SNP, even though the map itself is page aligned.
  EXPECT_EQ(src->window_start(), 2500u);
  // Row 2500 begins at byte 3 + 2500*1000 = 2500003, which rounds down to the page boundary
  // 610*4096 = 2498560.
  EXPECT_EQ(src->map_offset(), (2500003u / 4096u) * 4096u);
  // Only 3000 - 2500 = 500 rows remain, fewer than the 1048 a window could hold.
  EXPECT_EQ(src->window_rows(), 500u);
  // row_bytes gives a pointer only for rows inside the current window: 2999 is the last row of
  // this one, while row 0 lies outside it and gives nullptr.
  EXPECT_NE(src->row_bytes(2999), nullptr);
  EXPECT_EQ(src->row_bytes(0), nullptr);
  // 3000 equals the row count, so there is no row to start a window on.
  auto st = qv::bed_source_remap_window(*src, 3000);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "window start SNP out of range");
  uint64_t rows = 0;
  // The stats stream still yields all 3000 rows after the manual remaps; each result carries its
  // own row index, which the loop uses to find the expected codes.
  while (auto s = qv::bed_stream_next_row_stats(*src)) {
    const auto& r = codes[s->row];
    uint64_t called = 0, sum = 0;
    for (auto c : r) {
      // Called counts every non-missing code, and the sum adds 2 for code 3 and 1 for code 2,
      // matching value_of.
      called += c != 1;
      sum += c == 3 ? 2 : (c == 2 ? 1 : 0);
    }
    ASSERT_EQ(s->called, called);
    ASSERT_EQ(s->sum, static_cast<double>(sum));
    ++rows;
  }
  EXPECT_EQ(rows, 3000u);
}

TEST(BedSource, AMapTheShrunkFileNoLongerHoldsIsAReadErrorNamingIt) {
  TempDir d;
  const uint64_t n = 4000;  // 1000 bytes per row, 1048 rows per 1 MiB window
  const std::string p = d.prefix("t");
  write_set(p, random_codes(1100, n, 3), n);
  auto win = qv::open_bed_stream_windowed(p, 1);
  auto whole = qv::open_bed_source(p, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(win.ok() && whole.ok());
  qv::GenotypeRow row;
  ASSERT_TRUE(qv::bed_source_next_row(*win, row));
  // The first window stays whole; the second (and the whole map) end at the
  // file's old end, past the new one.
  const uint64_t size = 3 + 1048 * 1000 + 500;
  // The new size is 1048503 bytes. The first window ends at byte 3 + 1048*1000 = 1048003, so it
  // stays inside the file, but row 1048 needs bytes up to 1049003.
  ASSERT_EQ(::truncate((p + ".bed").c_str(), static_cast<off_t>(size)), 0);
  const std::string msg =
      p + ".bed: file was truncated after it was opened: " + std::to_string(size) + " bytes, 1100003 needed";
  // The window source checks only its current window, which is still whole; the whole-file map
  // needs all 1100003 bytes and fails.
  EXPECT_TRUE(win->check_mapped().ok());
  EXPECT_EQ(whole->check_mapped().error().msg, msg);
  // Rows 1..1047 still come from the intact first window.
  for (uint64_t i = 1; i < 1048; ++i) ASSERT_TRUE(qv::bed_source_next_row(*win, row));
  try {
    qv::bed_source_next_row(*win, row);
    ADD_FAILURE() << "row 1048 was read";
  } catch (const qv::SourceReadError& e) {
    EXPECT_EQ(e.what(), msg);
  }
  // Remapping onto the cut region reports the same message as a status instead of throwing.
  EXPECT_EQ(qv::bed_source_remap_window(*win, 1048).error().msg, msg);
}

TEST(BedSource, WindowFormula) {
  // The first argument is the window size in MiB and the second the bytes per row. A row larger
  // than the window still yields one row per window.
  EXPECT_EQ(qv::bed_window_snps(1, 2000000), 1u);
  // 2^44 MiB is 2^64 bytes, which does not fit in 64 bits, so the count saturates at UINT64_MAX.
  EXPECT_EQ(qv::bed_window_snps(uint64_t{1} << 44, 1), UINT64_MAX);
  // 2*1048576/1000 = 2097.15, which truncates to 2097.
  EXPECT_EQ(qv::bed_window_snps(2, 1000), 2097u);
}

TEST(BedSource, SubsetReadsKeepRequestOrder) {
  TempDir d;
  const std::vector<std::vector<uint8_t>> codes{{0, 2, 3}, {3, 1, 0}, {2, 2, 0}};
  const std::string p = d.prefix("sub");
  write_set(p, codes, 3);
  auto src = qv::open_bed_source(p, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(src.ok());
  qv::GenotypeRow r;
  // In the file, row 0 reads {0,1,2}, row 1 reads {2,-9,0} and row 2 reads {1,1,0}; bad holds
  // index 3, which is past the last of the 3 samples.
  const std::vector<uint64_t> two_zero{2, 0}, bad{0, 3}, perm{2, 0, 1}, ident{0, 1, 2};
  // The values come back in the order of the requested indices, here samples 2 then 0 of row 0.
  ASSERT_TRUE(qv::bed_source_next_row_subset(*src, two_zero, r));
  EXPECT_EQ(r.values, (std::vector<float>{2, 0}));
  EXPECT_FALSE(qv::bed_source_next_row_subset(*src, bad, r));  // row 1 is skipped
  ASSERT_TRUE(qv::bed_source_next_row_subset(*src, perm, r));  // a permutation keeps its order
  EXPECT_EQ(r.values, (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(r.site.pos, 300);
  // Random access by row index does not depend on the cursor, which is already past the last row
  // here.
  ASSERT_TRUE(qv::bed_source_row_at_subset(*src, 1, perm, r));
  EXPECT_EQ(r.values, (std::vector<float>{0, 2, -9}));
  ASSERT_TRUE(qv::bed_source_row_at_subset(*src, 1, ident, r));
  EXPECT_EQ(r.values, (std::vector<float>{2, -9, 0}));
  EXPECT_FALSE(qv::bed_source_row_at_subset(*src, 1, bad, r));
  // An empty index list is accepted and gives an empty row.
  ASSERT_TRUE(qv::bed_source_row_at_subset(*src, 0, {}, r));
  EXPECT_TRUE(r.values.empty());
}

TEST(BedSource, FillKeptRowsUsesSampleCount) {
  TempDir d;
  // 3 samples: all missing; monomorphic; p = 5/6 (turned); p = 1/4.
  const std::vector<std::vector<uint8_t>> codes{{1, 1, 1}, {0, 0, 0}, {3, 3, 2}, {0, 2, 1}};
  const std::string p = d.prefix("fill");
  write_set(p, codes, 3);
  auto src = qv::open_bed_stream(p);
  ASSERT_TRUE(src.ok());
  // A buffer longer than n: the entries past n are the caller's and the
  // missing-rate test divides by n.
  std::vector<float> buf(5, 42.0f);
  // Each call here handles one row in turn. Row 0 is all missing yet kept at a missing limit of
  // 1.0, because a rate of 3/3 does not exceed it; it gives variance 0 and zeros in the first n
  // entries only.
  auto k = qv::bed_source_fill_kept_rows(*src, buf, 1, 0.0f, 1.0f, 1e-12);
  ASSERT_TRUE(k.kept);
  EXPECT_EQ(k.variance, 0.0);
  EXPECT_EQ(buf, (std::vector<float>{0, 0, 0, 42, 42}));
  // Row 1 is all code 0; with no spread, the filled values are all zero.
  k = qv::bed_source_fill_kept_rows(*src, buf, 2, 0.0f, 1.0f, 1e-12);
  ASSERT_TRUE(k.kept);  // monomorphic: scale 0
  EXPECT_EQ(buf, (std::vector<float>{0, 0, 0, 42, 42}));
  // Row 2 holds values 2, 2, 1 (sum 5 of 6). The filled values are 2 minus each value, 0, 0, 1,
  // with mean 1/3 taken off, so buf[0] = -1/3 and buf[2] = 2/3.
  k = qv::bed_source_fill_kept_rows(*src, buf, 1, 0.0f, 1.0f, 1e-12);
  ASSERT_TRUE(k.kept);
  const float mean = static_cast<float>(1.0 / 3.0);
  EXPECT_EQ(buf[0], (2.0f - 2.0f - mean));
  EXPECT_EQ(buf[2], (2.0f - 1.0f - mean));
  EXPECT_DOUBLE_EQ(k.variance, 2.0 * (1.0 / 6.0) * (5.0 / 6.0));
  // Row 3 has 1 of 3 missing: rejected at 0.3, and the scan ends.
  k = qv::bed_source_fill_kept_rows(*src, buf, 1, 0.0f, 0.3f, 1e-12);
  // 1/3 ≈ 0.333 exceeds 0.3. Divided by the buffer length of 5 instead, the rate would be 0.2 and
  // the row would be kept.
  EXPECT_FALSE(k.kept);
  EXPECT_TRUE(k.exhausted);
  EXPECT_EQ(k.scanned, 1u);
  // A buffer shorter than n reads nothing.
  auto again = qv::open_bed_stream(p);
  // A fresh stream is used so that the cursor starts at row 0 and the check can show it did not
  // move.
  std::vector<float> small(2);
  k = qv::bed_source_fill_kept_rows(*again, small, 1, 0.0f, 1.0f, 1e-12);
  EXPECT_TRUE(k.exhausted);
  EXPECT_EQ(again->cursor(), 0u);
}

// Each case spoils one file of a valid 5-sample, 2-row set and checks the exact open error,
// including the file prefix.
TEST(BedSource, OpenErrors) {
  TempDir d;
  const auto codes = random_codes(2, 5, 3);
  struct Case {
    std::string name, want;
    std::function<void(const std::string&)> make;
    bool windowed = false;
  };
  // With 5 samples a row is ceil(5/4) = 2 bytes, which is the bytes_per_snp in the payload
  // message.
  const std::vector<Case> cases{
      {"extra_bim", "BED/BIM SNP count mismatch: bed=2, bim=3",
       [&](auto& p) { write_set(p, codes, 5, "1\tx\t0\t9\tA\tC\n"); }},
      {"payload", "BED payload size mismatch: data_len=7 not divisible by bytes_per_snp=2",
       [&](auto& p) {
         write_set(p, codes, 5);
         write_text(p + ".bed", std::string("\x6c\x1b\x01", 3) + std::string(7, '\0'));
       }},
      {"small", "BED too small", [&](auto& p) {
         write_set(p, codes, 5);
         write_text(p + ".bed", "\x6c\x1b");
       }},
      {"magic", "Only SNP-major BED supported", [&](auto& p) {
         write_set(p, codes, 5);
         write_text(p + ".bed", std::string("\x6c\x1b\x00", 3) + std::string(4, '\0'));
       }},
      {"fam", "Malformed FAM line: only", [&](auto& p) {
         write_set(p, codes, 5);
         write_text(p + ".fam", "only\n");
       }},
      {"empty_fam", "BED sample count is zero", [&](auto& p) {
         write_set(p, codes, 5);
         write_text(p + ".fam", "");
       }},
      {"no_bed", "No such file or directory (os error 2)", [&](auto& p) {
         write_set(p, codes, 5);
         fs::remove(p + ".bed");
       }},
      {"empty_window", "window start SNP out of range", [&](auto& p) { write_set(p, {}, 5); }, true},
  };
  for (const auto& c : cases) {
    const std::string p = d.prefix(c.name);
    c.make(p);
    // The windowed open uses a 4 MiB window, so only the empty_window case can fail on its window.
    auto r = c.windowed ? qv::open_bed_source_windowed(p, false, false, 4, 0, 1, 0.02f)
                        : qv::open_bed_source(p, false, false, 0, 1, 0.02f);
    ASSERT_FALSE(r.ok()) << c.name;
    // File errors name the file (and the line of a text file) first.
    const std::string where = c.name == "fam"                                   ? p + ".fam:1: "
                              : c.name == "empty_window" || c.name == "empty_fam" ? ""
                                                                              : p + ".bed: ";
    // Only the .fam error carries a line number. The count and window errors have no file prefix,
    // and every other case is prefixed with the .bed path, including the BED/BIM count mismatch.
    EXPECT_EQ(r.error().msg, where + c.want) << c.name;
  }
  // A header-only .bed with an empty .bim opens whole with no rows.
  const std::string p = d.prefix("header_only");
  // This set has no rows; the whole-file open accepts it, whereas the windowed open in
  // empty_window refuses it.
  write_set(p, {}, 5);
  auto r = qv::open_bed_source(p, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_snps(), 0u);
  // A window size of 0 is rejected before the path is opened, so the message concerns the window
  // and not the missing file.
  EXPECT_EQ(qv::open_bed_source_windowed("/nonexistent", false, false, 0, 0, 1, 0.02f).error().msg,
            "mmap_window_mb must be > 0");
  EXPECT_EQ(qv::open_bed_stream_windowed("/nonexistent", 0).error().msg, "mmap_window_mb must be > 0");
  // The streamed reader opens a set exactly as the others do.
  write_text(p + ".fam", " \n\t\n");
  // The .fam now holds only blank and whitespace lines; whatever error that gives, the stream and
  // the whole-file source must give the same one.
  EXPECT_EQ(qv::open_bed_stream(p).error().msg,
            qv::open_bed_source(p, false, false, 0, 1, 0.02f).error().msg);
}

TEST(BimFam, Readers) {
  TempDir d;
  const std::string p = d.prefix("bim");
  write_text(p + ".bim", "1 rs1 0 1e6 A C\r\nchr2\trs2\t0\t-5\tG\tT\textra\n");
  EXPECT_EQ(qv::read_bim_sites(p + ".bim").error().msg, p + ".bim:1: invalid POS column '1e6'");
  // A leading "+" and a negative number are accepted, "\r\n" endings are allowed, spaces and tabs
  // both separate fields, and a seventh column is ignored.
  write_text(p + ".bim", "1 rs1 0 +0 A C\r\nchr2\trs2\t0\t-5\tG\tT\textra\n");
  auto sites = qv::read_bim_sites(p + ".bim");
  ASSERT_TRUE(sites.ok());
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].pos, 0);
  EXPECT_EQ((*sites)[0].alt_allele, "C");
  EXPECT_EQ((*sites)[1].chrom, "chr2");
  EXPECT_EQ((*sites)[1].pos, -5);
  // A line with five fields is malformed, and the message quotes the line's text.
  write_text(p + ".bim", "1 rs1 0 10 A C\n1 rs2 0 20 A\n");
  EXPECT_EQ(qv::read_bim_sites(p + ".bim").error().msg,
            "Malformed BIM line at " + p + ".bim:2: 1 rs2 0 20 A");
  write_text(p + ".bim", "1 rs1 0 10 A C\n\xff\xfe 1 0 1 A C\n");
  EXPECT_EQ(qv::read_bim_sites(p + ".bim").error().msg, p + ".bim:2: stream did not contain valid UTF-8");
  fs::create_directories(p + "_dir.bim");  // refused before it is opened
  EXPECT_EQ(qv::read_bim_sites(p + "_dir.bim").error().msg, p + "_dir.bim: not a regular file");
  EXPECT_EQ(qv::read_bim_sites(p + "_none.bim").error().msg, p + "_none.bim: No such file or directory (os error 2)");
  // A blank second line is malformed, and the quoted text after the colon is empty.
  write_text(p + ".fam", "a b\n\n");
  EXPECT_EQ(qv::read_fam_sample_ids(p).error().msg, p + ".fam:2: Malformed FAM line: ");
  // The second whitespace-separated field is the sample id, so "b" and "y" are returned.
  write_text(p + ".fam", "a\xC2\xA0" "b c\nx y\n");  // a no-break space separates fields too
  auto ids = qv::read_fam_sample_ids(p);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "y"}));
}

// The checked .bim text gives the fields and the errors of the records
// reader, for the block scan of ASCII files and the line split of others.
TEST(BimFam, TextSitesAgreeWithRecords) {
  TempDir d;
  const std::string p = d.prefix("text") + ".bim";
  // A 100-character id makes a field span more than one of the 64-byte blocks.
  const std::string long_id(100, 'r');  // fields across the scan's 64-byte blocks
  const std::vector<std::string> files = {
      "1 rs1 0 1e6 A C\r\nchr2\trs2\t0\t-5\tG\tT\textra\n",    // refused: not an integer
      "1 rs1 0 6 A C\r\nchr2\trs2\t0\t-5\tG\tT\textra\n",
      " \t1\t" + long_id + "\t0\t+7\tAC\tG  \r\n2 x 0 2147483648 A C",  // no last line end
      "1 a 0 5 A C\n1 b 0 6 A C\r",                                     // a last "\r" without "\n"
      "1 a\xC2\xA0x 0 5 A C\n\xC2\xA0" "1 b 0 6 A\xE2\x80\x83" "C\n",  // Unicode blanks split too
      "",
      "1 rs1 0 10 A C\n1 rs2 0 20 A\n",
      "1 rs1 0 10 A C\n\n1 rs3 0 30 A C\n",
      std::string(200, ' ') + "\n",
      "1 rs1 0 10 A C\n\xff\xfe 1 0 1 A C\n",
      "1 rs1 0 10 A C\n1 rs2 0 20 A C\n \r\n",
  };
  // The two readers must agree on success or failure, on the error text, and on every field of
  // every row.
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    write_text(p, text);
    auto records = qv::read_bim_sites(p);
    auto bim = qv::BimText::read(p);
    ASSERT_EQ(bim.ok(), records.ok());
    if (!records.ok()) {
      EXPECT_EQ(bim.error().msg, records.error().msg);
      continue;
    }
    ASSERT_EQ(bim->size(), records->size());
    for (uint64_t i = 0; i < bim->size(); ++i) {
      const qv::BimSiteFields f = bim->fields(i);
      const qv::SiteInfo& s = (*records)[i];
      EXPECT_EQ(f.chrom, s.chrom);
      // Both the free parser applied to the raw field and BimText's own position() must match the
      // record reader.
      EXPECT_EQ(qv::parse_site_position(f.pos), s.pos);
      EXPECT_EQ(bim->position(i), s.pos);
      EXPECT_EQ(f.ref, s.ref_allele);
      EXPECT_EQ(f.alt, s.alt_allele);
    }
  }
  // A short line after many good ones: the block scan finds it, the split words it.
  std::string text;
  for (int i = 0; i < 50; ++i) text += "1 rs" + std::to_string(i) + " 0 " + std::to_string(i) + " A C\n";
  write_text(p, text + "1 short 0 9 A\r\n" + text);
  EXPECT_EQ(qv::BimText::read(p).error().msg, "Malformed BIM line at " + p + ":51: 1 short 0 9 A");
  // A file of several pieces checked on a pool: the same rows, and the line
  // number of a short line counted across the pieces.
  auto pool = qv::make_thread_pool(3).value();
  // The 120000 lines mix tab and double-space separators and "\n" and "\r\n" endings, and are
  // large enough to be split into several pieces on the pool.
  std::string big;
  for (int i = 0; i < 120000; ++i)
    big += std::to_string(1 + i % 22) + (i % 7 ? "\t" : "  ") + "rs" + std::to_string(i) + "\t0\t" +
           std::to_string(i) + "\tA\tG" + (i % 5 ? "\n" : "\r\n");
  write_text(p, big);
  auto records = qv::read_bim_sites(p);
  auto bim = qv::BimText::read(p, pool.get());
  ASSERT_TRUE(records.ok() && bim.ok());
  ASSERT_EQ(bim->size(), records->size());
  // Only every 997th row is compared, to keep the check quick on 120000 rows.
  for (uint64_t i = 0; i < bim->size(); i += 997) {
    EXPECT_EQ(bim->fields(i).chrom, (*records)[i].chrom);
    EXPECT_EQ(qv::parse_site_position(bim->fields(i).pos), (*records)[i].pos);
    EXPECT_EQ(bim->fields(i).alt, (*records)[i].alt_allele);
  }
  EXPECT_EQ(bim->fields(bim->size() - 1).alt, "G");
  // Every position is read when the file is; the first bad one is named,
  // in whichever piece it lies, and one before a short line comes first.
  for (uint64_t i = 0; i < bim->size(); i += 997) EXPECT_EQ(bim->position(i), (*records)[i].pos);
  std::string bad = big;
  for (const char* at : {"\t0\t110000\t", "\t0\t99999\t"})
    bad.replace(bad.find(at), std::strlen(at), std::string(at).insert(std::strlen(at) - 1, ".0"));
  write_text(p, bad);
  EXPECT_EQ(qv::BimText::read(p, pool.get()).error().msg, p + ":100000: invalid POS column '99999.0'");
  EXPECT_EQ(qv::read_bim_sites(p, pool.get()).error().msg, p + ":100000: invalid POS column '99999.0'");
  EXPECT_EQ(qv::read_bim_sites(p).error().msg, p + ":100000: invalid POS column '99999.0'");
  write_text(p, bad + "1 short 0 9 A\n");
  EXPECT_EQ(qv::BimText::read(p, pool.get()).error().msg, p + ":100000: invalid POS column '99999.0'");
  write_text(p, big + "1 short 0 9 A\n" + big);
  EXPECT_EQ(qv::BimText::read(p, pool.get()).error().msg, "Malformed BIM line at " + p + ":120001: 1 short 0 9 A");
  fs::create_directories(d.prefix("dir.bim"));
  EXPECT_EQ(qv::BimText::read(d.prefix("dir.bim")).error().msg,
            qv::read_bim_sites(d.prefix("dir.bim")).error().msg);
  EXPECT_EQ(qv::BimText::read(d.prefix("none.bim")).error().msg,
            d.prefix("none.bim") + ": No such file or directory (os error 2)");
}

// The source ids hold "X" twice, at positions 1 and 4, to test ids that are not unique.
TEST(SampleSelection, RulesAndMessages) {
  const std::vector<std::string> src{"a", "X", "b", "c", "X"};
  using Ids = std::optional<std::vector<std::string>>;
  using Idx = std::optional<std::vector<uint64_t>>;
  // The second field of the origin changes the advice given in the duplicate-id message, as the
  // last check shows.
  const qv::SampleIdOrigin fam{"d/set.fam"}, no_indices{"d/set.fam", false};
  auto all = qv::resolve_sample_selection(src, std::nullopt, std::nullopt, fam);
  EXPECT_EQ(all->indices, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  auto r = qv::resolve_sample_selection(src, std::nullopt, Idx{{2, 0}}, fam);
  EXPECT_EQ(r->indices, (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(r->ids, (std::vector<std::string>{"b", "a"}));
  // An ID two samples share selects neither; their positions reach both.
  auto shared = qv::resolve_sample_selection(src, std::nullopt, Idx{{4, 1}}, fam);
  // Selecting by position reaches both samples with the shared id, and keeps the requested order.
  EXPECT_EQ(shared->indices, (std::vector<uint64_t>{4, 1}));
  EXPECT_EQ(shared->ids, (std::vector<std::string>{"X", "X"}));
  EXPECT_EQ(qv::resolve_sample_selection(src, Ids{{"c", "a"}}, std::nullopt, fam)->indices,
            (std::vector<uint64_t>{3, 0}));
  struct Case { Ids ids; Idx idx; std::string msg; };
  // Giving both lists is refused even when both are empty. In {1, 1, 9}, 9 is also out of range,
  // but the duplicate 1 is reported.
  const std::vector<Case> cases{
      {Ids{std::vector<std::string>{}}, Idx{std::vector<uint64_t>{}}, "Provide only one of sample_ids or sample_indices"},
      {std::nullopt, Idx{std::vector<uint64_t>{}}, "sample_indices is empty"},
      {std::nullopt, Idx{{1, 1, 9}}, "duplicate sample index: 1"},
      {std::nullopt, Idx{{5}}, "sample index out of range: 5"},
      {Ids{std::vector<std::string>{}}, std::nullopt, "sample_ids is empty"},
      {Ids{{"b", "b"}}, std::nullopt, "duplicate sample id: b"},
      {Ids{{"A"}}, std::nullopt, "sample id not found: A"},
      {Ids{{"a", "X"}}, std::nullopt, "sample id 'X' names 2 samples of d/set.fam: select one by its position in sample_indices"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::resolve_sample_selection(src, c.ids, c.idx, fam).error().msg, c.msg);
  EXPECT_EQ(qv::resolve_sample_selection(src, Ids{{"X"}}, std::nullopt, no_indices).error().msg,
            "sample id 'X' names 2 samples of d/set.fam: an ID selects a sample only when no other sample has it; "
            "write the samples first with convert_genotypes(sample_indices=…)");
}

TEST(PlinkCommon, PrefixesRunsOrderAndSizes) {
  // Surrounding whitespace is trimmed, and a final extension is removed whatever its case.
  EXPECT_EQ(qv::normalize_plink_prefix("  /d/x.Fam \t"), "/d/x");
  // Only the last extension is removed, and a bare "bed" with no dot stays as it is.
  EXPECT_EQ(qv::normalize_plink_prefix("x.bed.bed"), "x.bed");
  EXPECT_EQ(qv::normalize_plink_prefix("bed"), "bed");
  EXPECT_EQ(qv::normalize_plink_prefix("   "), "");
  // The loader form does not trim, so the leading space stays, and ".bed" leaves an empty prefix.
  EXPECT_EQ(qv::loader_plink_prefix(" data.bed"), " data");
  EXPECT_EQ(qv::loader_plink_prefix("data.BED"), "data");
  EXPECT_EQ(qv::loader_plink_prefix(".bed"), "");
  // Runs are split into groups of 32 samples, so 64 set bits become two full runs, the second in
  // group 1.
  auto runs = qv::build_sample_run_list(std::vector<uint64_t>{~uint64_t{0}});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].group, 1u);
  EXPECT_EQ(runs[1].length, 32u);
  // Bits 1, 2 and 5 are set, giving a run of 2 starting at sample 1 and a run of 1 starting at
  // sample 5.
  runs = qv::build_sample_run_list(std::vector<uint64_t>{0b100110, 0});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 1u);
  EXPECT_EQ(runs[0].length, 2u);
  EXPECT_EQ(runs[1].first, 5u);
  // Bits 30..33 cross the boundary at 32, so they give a run of 2 in group 0 and another of 2 in
  // group 1.
  runs = qv::build_sample_run_list(std::vector<uint64_t>{uint64_t{0xF} << 30});
  ASSERT_EQ(runs.size(), 2u);  // samples 30..33 split at the group boundary
  EXPECT_EQ(runs[0].first, 30u);
  EXPECT_EQ(runs[1].group, 1u);
  EXPECT_EQ(runs[1].length, 2u);
  EXPECT_TRUE(qv::build_sample_run_list(std::vector<uint64_t>{0}).empty());
  // Only adjacent pairs are compared, and equal neighbours count as non-increasing.
  EXPECT_FALSE(qv::has_non_increasing_pair(std::vector<uint64_t>{}));
  EXPECT_FALSE(qv::has_non_increasing_pair(std::vector<uint64_t>{7}));
  EXPECT_TRUE(qv::has_non_increasing_pair(std::vector<uint64_t>{1, 1}));
  EXPECT_TRUE(qv::has_non_increasing_pair(std::vector<uint64_t>{1, 3, 2}));
  // Sizes below 1024 print as whole bytes. KiB and MiB print with one decimal, and GiB with two.
  EXPECT_EQ(qv::format_byte_size(1023), "1023 B");
  EXPECT_EQ(qv::format_byte_size(1024), "1.0 KiB");
  EXPECT_EQ(qv::format_byte_size(1073741824), "1.00 GiB");
  EXPECT_EQ(qv::format_byte_size(5 * 1048576 + 524288), "5.5 MiB");
}

}  // namespace
