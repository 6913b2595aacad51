// Chromosome keys, scan windows and site groups of the rule-search scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tmpfiles.h"
#include "tulvane/binfile.h"
#include "tulvane/windows.h"

namespace {

using qv::ScanWindow;
using qv::SiteInfo;

// Builds sites on one chromosome at the given positions, all with alleles A and C.
std::vector<SiteInfo> sites_at(const std::string& chrom, std::vector<int32_t> pos) {
  std::vector<SiteInfo> s;
  for (int32_t p : pos) s.push_back(SiteInfo{chrom, p, "A", "C"});
  return s;
}

// W is a plain copy of a ScanWindow so gtest can compare it with the defaulted == and print it
// through PrintTo, which gtest finds by argument-dependent lookup.
struct W {
  std::string chrom;
  int32_t start, end;
  std::vector<size_t> rows;
  bool operator==(const W&) const = default;
};
std::vector<W> plain(const std::vector<ScanWindow>& ws) {
  std::vector<W> out;
  for (const auto& w : ws) out.push_back(W{w.chrom, w.start, w.end, w.rows});
  return out;
}
void PrintTo(const W& w, std::ostream* os) {
  *os << "(" << w.chrom << "," << w.start << "," << w.end << ",[";
  for (size_t r : w.rows) *os << r << " ";
  *os << "])";
}

TEST(ScanWindows, ChromKeyDropsOneSuffix) {
  // After trimming, at most one suffix is removed: a trailing "_digits", "+" or "-". A key that
  // would become empty is kept whole, as with "+" and "_1". Letter case is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"1_2", "1"},   {"chr5+", "chr5"}, {"a_1+", "a_1"},         {"x_1_2", "x_1"}, {"+", "+"},
      {"_1", "_1"},   {"_2", "_2"},      {" chrX_2\t", "chrX"},    {"", ""},         {" \t ", ""},
      {"chr1", "chr1"}, {"CHR1-", "CHR1"}, {"\xE3\x80\x80" "c_1", "c"}, {"ab", "ab"}};
  for (auto [in, want] : cases) EXPECT_EQ(qv::window_chrom_key(in), want) << in;
}

TEST(ScanWindows, WorkedExampleAndSingleSite) {
  // With an extension of 150 and a step of 75, centres run 100, 175, 250 and so on, and each
  // window is centre ± 150 clipped to the first and last positions. For example c = 175 gives
  // [100, 325] with rows 0, 1, 2. The window at c = 250 repeats that set and is dropped. Centres
  // from 475 to 775 find no site, and c = 850 gives [700, 1000] with row 3.
  auto ws = plain(qv::build_scan_windows(sites_at("1", {100, 200, 300, 1000}), 4, 150, 75));
  const std::vector<W> want = {{"1", 100, 250, {0, 1}},
                               {"1", 100, 325, {0, 1, 2}},
                               {"1", 175, 475, {1, 2}},
                               {"1", 250, 550, {2}},
                               {"1", 700, 1000, {3}}};
  EXPECT_EQ(ws, want);
  // A single site gives one window that starts and ends at its own position.
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("7", {-42}), 1, 10, 5)),
            (std::vector<W>{{"7", -42, -42, {0}}}));
}

TEST(ScanWindows, SpanRulesAndStepLimits) {
  // extension >= span + step: one window over the whole chromosome
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("1", {0, 40, 100}), 3, 175, 75)),
            (std::vector<W>{{"1", 0, 100, {0, 1, 2}}}));
  // a last window that lacks the first rows
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("1", {0, 100}), 2, 100, 75)),
            (std::vector<W>{{"1", 0, 100, {0, 1}}, {"1", 50, 100, {1}}}));
  // a step beyond the 32-bit positions: the first centre's window only
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("1", {-5, 10, 2000000000}), 3, 20, INT64_MAX)),
            (std::vector<W>{{"1", -5, 15, {0, 1}}}));
  // saturating arithmetic at the 32-bit ends
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("1", {INT32_MIN, INT32_MAX}), 2, INT64_MAX, int64_t{1} << 31)),
            (std::vector<W>{{"1", INT32_MIN, INT32_MAX, {0, 1}}}));
}

TEST(ScanWindows, KeysMergeInFirstOccurrenceOrderAndEqualPositionsKeepRowOrder) {
  // chr2 and chr2+ share the key chr2, and chr1_1, chr1_2 and chr1 all map to chr1, but CHR1 stays
  // separate. Inside chr1 the positions 30, 10, 30 sort stably to rows 2, 1, 3.
  std::vector<SiteInfo> s = {{"chr2", 50, "A", "C"}, {"chr1_1", 30, "A", "C"}, {"chr1_2", 10, "A", "C"},
                             {"chr1", 30, "A", "C"}, {"CHR1", 10, "A", "C"},   {"chr2+", 50, "A", "C"}};
  EXPECT_EQ(plain(qv::build_scan_windows(s, 6, 100, 50)),
            (std::vector<W>{{"chr2", 50, 50, {0, 5}}, {"chr1", 10, 30, {2, 1, 3}}, {"CHR1", 10, 10, {4}}}));
  // rows past n_rows are ignored; sites past the list leave their rows out
  EXPECT_EQ(plain(qv::build_scan_windows(s, 2, 100, 50)),
            (std::vector<W>{{"chr2", 50, 50, {0}}, {"chr1", 30, 30, {1}}}));
  // Each distinct pair of key and position gets an id in first-occurrence order, and row 6, which
  // has no site, gets 0 here.
  EXPECT_EQ(qv::site_group_ids(s, 7), (std::vector<uint64_t>{0, 1, 2, 1, 3, 0, 0}));
}

TEST(ScanWindows, AllRowsWindowForNoSitesOrNoRows) {
  // With no sites, or with n_rows 0, one "ALL" window from 0 to 0 lists every row.
  EXPECT_EQ(plain(qv::build_scan_windows({}, 3, 10, 5)), (std::vector<W>{{"ALL", 0, 0, {0, 1, 2}}}));
  EXPECT_EQ(plain(qv::build_scan_windows(sites_at("1", {5}), 0, 10, 5)), (std::vector<W>{{"ALL", 0, 0, {}}}));
}

TEST(ScanWindows, SiteGroupIdsOfThePartsExample) {
  std::vector<SiteInfo> s = {{"1", 100, "A", "C"}, {"1", 100, "A", "C"}, {"1", 200, "A", "C"}, {"2", 100, "A", "C"}};
  EXPECT_EQ(qv::site_group_ids(s, 4), (std::vector<uint64_t>{0, 0, 1, 2}));
  std::vector<SiteInfo> t = {{"chr2_1", 9, "A", "C"}, {"chr2_2", 9, "A", "C"}};
  EXPECT_EQ(qv::site_group_ids(t, 2), (std::vector<uint64_t>{0, 0}));
}

// A Python-free transcription of the rule: every centre, window by position
// test, consecutive duplicates dropped.
std::vector<W> reference_windows(const std::vector<SiteInfo>& s, int64_t ext, int64_t step) {
  // Keys are kept in the order they first appear, and each collects its (position, row) pairs.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<int64_t, size_t>>> by;
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string k = qv::window_chrom_key(s[i].chrom);
    if (!by.count(k)) order.push_back(k);
    by[k].push_back({s[i].pos, i});
  }
  std::vector<W> out;
  for (const auto& k : order) {
    auto v = by[k];
    // A stable sort keeps equal positions in row order, as the builder does.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const int64_t first = v.front().first, last = v.back().first;
    std::vector<size_t> prev;
    // Centres start at the first position and advance by step, and the loop ends at the first
    // centre at or past the last position.
    for (int64_t c = first;; c += step) {
      const int64_t lo = std::max(c - ext, first), hi = std::min(c + ext, last);
      std::vector<size_t> rows;
      for (auto& [p, r] : v)
        if (p >= lo && p <= hi) rows.push_back(r);
      // An empty window is skipped without replacing prev, so a set equal to the last non-empty
      // window is still dropped.
      if (!rows.empty() && rows != prev) out.push_back(W{k, int32_t(lo), int32_t(hi), rows});
      if (!rows.empty()) prev = rows;
      if (c >= last) break;
    }
  }
  return out;
}

TEST(ScanWindows, RandomSiteListsEqualTheReferenceSweep) {
  // A fixed seed gives 50 repeatable trials of up to 40 sites. Positions range from -1000 to 1999,
  // and the six names fall into the keys 1, 2, chrX and 3.
  std::mt19937_64 rng(7);
  const char* names[] = {"1", "1_1", "2+", "chrX", "chrX_2", "3"};
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<SiteInfo> s;
    const int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i)
      s.push_back(SiteInfo{names[rng() % 6], int32_t(int64_t(rng() % 3000) - 1000), "A", "C"});
    const int64_t ext = 1 + int64_t(rng() % 400), step = 1 + int64_t(rng() % 300);
    EXPECT_EQ(plain(qv::build_scan_windows(s, n, ext, step)), reference_windows(s, ext, step)) << trial;
  }
}

TEST(ScanWindows, LoadGateBySiteSidecar) {
  qvtest::TempDir t;
  // Writes a .bin of the given row count through a committed AtomicOutputSet and adds a four-line
  // .bin.id.
  auto make = [&](const std::string& name, uint64_t rows) {
    qv::AtomicOutputSet files;
    auto w = qv::create_bin_writer(files, t.path(name + ".bin"), 4);
    std::vector<qv::BinSiteRow> r;
    for (uint64_t i = 0; i < rows; ++i) r.push_back({"1", "A", "C|BIN", int32_t(100 * (i + 1)), {0x5}});
    EXPECT_TRUE(qv::write_bin_rows(*w, r).ok());
    EXPECT_TRUE(qv::finish_bin_writer(std::move(*w), 4).ok());
    EXPECT_TRUE(files.commit().ok());
    t.write(name + ".bin.id", "a\nb\nc\nd\n");
    return t.path(name + ".bin");
  };
  // only x.bin.site: the "ALL" window
  const std::string x = make("x", 3);
  auto only_bin_site = qv::load_bin_scan_windows(x, 3, 50, 25);
  ASSERT_TRUE(only_bin_site.ok()) << only_bin_site.error().msg;
  EXPECT_EQ(plain(*only_bin_site), (std::vector<W>{{"ALL", 0, 0, {0, 1, 2}}}));
  // x.site present: real windows (from x.site once x.bin.site, which the
  // reader would take first, is gone)
  std::remove(t.path("x.bin.site").c_str());
  t.write("x.site", "chr\tpos\tref\talt\n1\t100\tA\tC\n1\t200\tA\tC\n2\t5\tA\tC\n");
  auto real = qv::load_bin_scan_windows(x, 3, 50, 25);
  ASSERT_TRUE(real.ok()) << real.error().msg;
  // On chromosome 1 with extension 50 and step 25: c = 100 gives [100, 150] with row 0, c = 150
  // gives [100, 200] with rows 0 and 1, and c = 175 gives [125, 200] with row 1. The single site
  // on chromosome 2 gives [5, 5].
  EXPECT_EQ(plain(*real), (std::vector<W>{{"1", 100, 150, {0}}, {"1", 100, 200, {0, 1}}, {"1", 125, 200, {1}}, {"2", 5, 5, {2}}}));
  // a site table of the wrong length: the reader's message
  t.write("x.site", "chr\tpos\tref\talt\n1\t100\tA\tC\n");
  auto bad = qv::load_bin_scan_windows(x, 3, 50, 25);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().msg.find("site row count mismatch"), std::string::npos) << bad.error().msg;
  // no sidecar at all
  auto none = qv::load_bin_scan_windows(t.path("nothing.bin"), 2, 50, 25);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(plain(*none), (std::vector<W>{{"ALL", 0, 0, {0, 1}}}));
  // no rows but a site table: no window at all
  const std::string e = make("e", 0);
  // a binary site table of no record
  t.write("e.bsite", std::string("QVBSITE1") + std::string(16, '\0'));
  // With e.bin.site removed, e.bsite is the table left to read.
  std::remove(t.path("e.bin.site").c_str());
  auto empty = qv::load_bin_scan_windows(e, 0, 50, 25);
  ASSERT_TRUE(empty.ok()) << empty.error().msg;
  // With no rows and a site table, the result has no windows at all, not the "ALL" window used
  // when no sidecar exists.
  EXPECT_TRUE(empty->empty());
}

}  // namespace
