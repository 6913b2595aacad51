// The beam search that never joins two rows of one group, its argument check
// and its beam order, against a brute force and a plainly written beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "stats/beam.h"
#include "tmpfiles.h"
#include "tulvane/binfile.h"
#include "tulvane/scan.h"
#include "tulvane/windows.h"
#include "tulvane/group_beam.h"

namespace {

using Bits = std::vector<uint8_t>;  // one byte per sample

// Matthews correlation of mask m against binary y from the four counts; when the denominator is
// zero, as with a constant mask or a constant y, the score is 0.
double mcc_ref(const Bits& m, const Bits& y) {
  double tp = 0, fp = 0, fn = 0, tn = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] && y[i]) ++tp;
    else if (m[i]) ++fp;
    else if (y[i]) ++fn;
    else ++tn;
  }
  const double d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn);
  return d > 0 ? (tp * tn - fp * fn) / std::sqrt(d) : 0.0;
}
// Absolute Pearson correlation of the 0/1 mask with y from population moments; when either
// variance is zero, or below zero through rounding, the result is 0.
double abs_corr_ref(const Bits& m, const std::vector<double>& y) {
  const double n = double(m.size());
  double sx = 0, sy = 0, sxy = 0, syy = 0;
  for (size_t i = 0; i < m.size(); ++i) sx += m[i], sy += y[i], sxy += m[i] * y[i], syy += y[i] * y[i];
  const double vx = sx / n - (sx / n) * (sx / n), vy = syy / n - (sy / n) * (sy / n);
  if (vx <= 0 || vy <= 0) return 0.0;
  return std::fabs(sxy / n - (sx / n) * (sy / n)) / std::sqrt(vx * vy);
}

// The same rows are held twice: as one byte per sample for the reference scorers, and packed 64
// samples per word, row_words words per row, for the search under test.
struct Case {
  std::vector<Bits> rows;  // rows x samples
  Bits yb;
  std::vector<double> yc;
  std::vector<uint64_t> groups;
  std::vector<uint64_t> words;
  uint64_t row_words = 0;
};

// Bits are set with probability 0.65, so ANDs of several rows stay non-empty. Unused bits in each
// row's padding words are set to ones. For example, with n=70 and row_words=2, bits 6..63 of word
// 1 are set, and every bit of any extra word. The function reads rows 0 to 3, so n_rows must be at
// least 4.
Case make_case(uint64_t seed, size_t n_rows, size_t n, size_t n_groups, uint64_t extra_words = 0) {
  std::mt19937_64 rng(seed);
  Case c;
  // extra_words adds whole padding words beyond ceil(n/64), which the search must ignore.
  c.row_words = (n + 63) / 64 + extra_words;
  c.words.assign(n_rows * c.row_words, 0);
  for (size_t r = 0; r < n_rows; ++r) {
    Bits b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (rng() % 100) < 65;
    for (size_t i = 0; i < n; ++i)
      if (b[i]) c.words[r * c.row_words + i / 64] |= uint64_t{1} << (i % 64);
    // garbage above n_samples must not count
    for (uint64_t w = n / 64; w < c.row_words; ++w)
      if (w * 64 + 63 >= n) c.words[r * c.row_words + w] |= ~uint64_t{0} << (w * 64 >= n ? 0 : n % 64);
    c.rows.push_back(b);
    c.groups.push_back(rng() % n_groups);
  }
  for (size_t i = 0; i < n; ++i) {
    // Plants a signal: yb is 1 with probability 0.9 where rows 1 and 2 are both set and 0.2
    // elsewhere, and yc is rows 0 AND 3 plus normal noise with standard deviation 0.7.
    c.yb.push_back(c.rows[1][i] && c.rows[2][i] ? (rng() % 10 < 9) : (rng() % 10 < 2));
    c.yc.push_back(double(c.rows[0][i] & c.rows[3][i]) + std::normal_distribution<double>(0, 0.7)(rng));
  }
  return c;
}

struct Ref {
  std::vector<uint64_t> picked;
  double score;
};
// Beam order: a higher score comes first, and NaN ranks below every number; then fewer rows; then
// the lexicographically smaller index list.
bool ref_before(const Ref& a, const Ref& b) {
  auto k = [](double s) { return std::isnan(s) ? -INFINITY : s; };
  if (k(a.score) != k(b.score)) return k(a.score) > k(b.score);
  if (a.picked.size() != b.picked.size()) return a.picked.size() < b.picked.size();
  return a.picked < b.picked;
}
// The mask starts as all ones, so each picked row narrows it by AND.
double ref_score(const Case& c, const std::vector<uint64_t>& picked, bool continuous) {
  Bits m(c.yb.size(), 1);
  for (uint64_t r : picked)
    for (size_t i = 0; i < m.size(); ++i) m[i] &= c.rows[r][i];
  return continuous ? abs_corr_ref(m, c.yc) : mcc_ref(m, c.yb);
}
// True when row j shares a group id with any row already picked.
bool clashes(const Case& c, const std::vector<uint64_t>& p, uint64_t j) {
  return std::any_of(p.begin(), p.end(), [&](uint64_t q) { return c.groups[q] == c.groups[j]; });
}

// The search written plainly: every extension scored from the sample bytes.
Ref reference_beam(const Case& c, bool continuous, uint64_t max_pick, uint64_t width) {
  // keep caps the width at the row count. Each state is extended only by rows with a larger index
  // than its last, so every set is built once and in increasing order. best changes only when a
  // state ranks strictly before it, so a longer rule with an equal score never replaces a shorter
  // one, and the loop stops early when no state can be extended.
  const uint64_t n_rows = c.rows.size(), keep = std::min<uint64_t>(width, n_rows);
  std::vector<Ref> beam;
  for (uint64_t r = 0; r < n_rows; ++r) beam.push_back({{r}, ref_score(c, {r}, continuous)});
  std::stable_sort(beam.begin(), beam.end(), ref_before);
  beam.resize(std::min<size_t>(beam.size(), keep));
  // The beam holds at least one single row here, as long as the case has any rows.
  Ref best = beam[0];
  for (uint64_t d = 2; d <= std::min(max_pick, n_rows); ++d) {
    std::vector<Ref> next;
    for (const Ref& s : beam)
      for (uint64_t j = s.picked.back() + 1; j < n_rows; ++j) {
        if (clashes(c, s.picked, j)) continue;
        auto p = s.picked;
        p.push_back(j);
        next.push_back({p, ref_score(c, p, continuous)});
      }
    if (next.empty()) break;
    std::stable_sort(next.begin(), next.end(), ref_before);
    next.resize(std::min<size_t>(next.size(), keep));
    beam = next;
    if (ref_before(beam[0], best)) best = beam[0];
  }
  return best;
}

// Every allowed set of at most two rows.
Ref brute_force_pairs(const Case& c, bool continuous) {
  // best starts empty, so the first single row is taken even if its score is NaN; after that a set
  // replaces it only by ranking strictly before it.
  Ref best{{}, -INFINITY};
  for (uint64_t a = 0; a < c.rows.size(); ++a) {
    Ref one{{a}, ref_score(c, {a}, continuous)};
    if (best.picked.empty() || ref_before(one, best)) best = one;
    for (uint64_t b = a + 1; b < c.rows.size(); ++b) {
      if (c.groups[a] == c.groups[b]) continue;
      Ref two{{a, b}, ref_score(c, {a, b}, continuous)};
      if (ref_before(two, best)) best = two;
    }
  }
  return best;
}

// Binary runs pass yb as the flags, and continuous runs pass no flags and score against yc;
// with_groups false passes no group ids at all.
qv::Result<qv::BeamSearchResult> run(const Case& c, bool continuous, uint64_t max_pick, uint64_t width,
                                     bool with_groups = true) {
  std::optional<std::span<const uint8_t>> flags;
  if (!continuous) flags = std::span<const uint8_t>(c.yb);
  std::optional<std::span<const uint64_t>> g;
  if (with_groups) g = std::span<const uint64_t>(c.groups);
  return qv::beam_search_and_with_group_exclusion(c.words, c.row_words, c.rows.size(), c.yb.size(), continuous,
                                                  c.yc, flags, max_pick, width, g);
}

// With a width of 1000 and only 9 rows the beam keeps every state, so depth 2 is exhaustive and
// must match the brute force exactly, including ties.
TEST(GroupBeam, PairsEqualBruteForceAndNeverJoinOneGroup) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    for (size_t n : {30, 70, 130}) {
      const Case c = make_case(seed * 17 + n, 9, n, 4);
      for (bool continuous : {false, true}) {
        auto r = run(c, continuous, 2, 1000);
        ASSERT_TRUE(r.ok()) << r.error().msg;
        const Ref want = brute_force_pairs(c, continuous);
        EXPECT_EQ(r->picked, want.picked) << seed << " " << n << " " << continuous;
        EXPECT_NEAR(r->score, want.score, 1e-12);
        if (r->picked.size() == 2) EXPECT_NE(c.groups[r->picked[0]], c.groups[r->picked[1]]);
      }
    }
  }
}

// With extra_words=1 each row has 4 words for 150 samples, while the returned mask has only
// ceil(150/64)=3. Bits 150 to 191 must read 0 even though the input padding was all ones.
TEST(GroupBeam, DeeperSearchesEqualThePlainBeamAndReturnTheirMask) {
  for (uint64_t seed : {5, 6, 7}) {
    const Case c = make_case(seed, 14, 150, 6, /*extra_words=*/1);
    for (bool continuous : {false, true})
      for (uint64_t width : {1, 3, 50}) {
        auto r = run(c, continuous, 4, width);
        ASSERT_TRUE(r.ok()) << r.error().msg;
        const Ref want = reference_beam(c, continuous, 4, width);
        EXPECT_EQ(r->picked, want.picked) << seed << " " << continuous << " " << width;
        EXPECT_NEAR(r->score, want.score, 1e-12);
        for (size_t a = 0; a < r->picked.size(); ++a)
          for (size_t b = a + 1; b < r->picked.size(); ++b)
            EXPECT_NE(c.groups[r->picked[a]], c.groups[r->picked[b]]);
        ASSERT_EQ(r->mask.size(), 3u);  // ceil(150 / 64) words, tail cleared
        // Every bit of the three mask words is checked: the AND of the picked rows below 150 and
        // zero above.
        for (size_t i = 0; i < 192; ++i) {
          bool bit = i < 150;
          for (uint64_t p : r->picked) bit = bit && c.rows[p][i];
          EXPECT_EQ((r->mask[i / 64] >> (i % 64)) & 1, uint64_t(bit)) << i;
        }
      }
  }
}

TEST(GroupBeam, OneSharedGroupStopsAfterSingleRowsAndTiesKeepTheShorterRule) {
  // With every row in one group no pair is allowed, so the search must stop at one row and match a
  // depth-1 reference.
  Case c = make_case(9, 6, 70, 1);  // every row in group 0
  auto r = run(c, false, 3, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->picked.size(), 1u);
  EXPECT_EQ(r->picked, reference_beam(c, false, 1, 10).picked);
  // row 1 equals y and row 0 is all ones: {0, 1} ties with {1} and loses
  Case t;
  t.yb = {1, 0, 1, 0, 1, 1, 0, 0};
  t.yc.assign(t.yb.begin(), t.yb.end());
  t.rows = {Bits(8, 1), t.yb, Bits(8, 0)};
  t.groups = {0, 1, 2};
  t.row_words = 1;
  // Row 0 sets all 8 sample bits and row 2 none; row 1 is packed from yb in the next line.
  t.words = {0xff, 0, 0};
  for (int i = 0; i < 8; ++i) t.words[1] |= uint64_t(t.yb[i]) << i;
  for (bool continuous : {false, true}) {
    auto s = run(t, continuous, 3, 5);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->picked, (std::vector<uint64_t>{1})) << continuous;
    // Both scores are exactly 1 because the chosen mask equals y: MCC is 1 and the absolute
    // correlation is 1.
    EXPECT_NEAR(s->score, 1.0, 1e-12);
  }
}

// Without group ids the results must match the plain binary and continuous cores exactly, scores
// compared bit for bit rather than within a tolerance.
TEST(GroupBeam, WithoutGroupIdsThePlainCoresDecide) {
  const Case c = make_case(11, 12, 100, 3);
  for (uint64_t width : {1, 4}) {
    auto a = run(c, false, 3, width, false);
    auto b = qv::beam_search_and_binary_mcc(c.yb, c.words, c.row_words, 12, 100, 3, width);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->picked, b->picked);
    EXPECT_EQ(a->score, b->score);
    auto x = run(c, true, 3, width, false);
    auto y = qv::beam_search_and_continuous_abs_corr(c.yc, c.words, c.row_words, 12, 100, 3, width);
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_EQ(x->picked, y->picked);
    EXPECT_EQ(x->score, y->score);
  }
  // the plain core's own messages pass through
  auto e = run(c, false, 0, 4, false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg, "beam_search_and_binary_mcc: max_pick must be > 0");
}

// The table rows add one valid field at a time, so each message shows the check that runs next in
// order. The last checks are the length of the group ids, row_words against ceil(n_samples/64), an
// overflow of n_rows*row_words, and then the bit buffer length.
TEST(GroupBeam, MessagesInTheirOrder) {
  const std::string L = "tulvane::beam_search_and_with_group_exclusion";
  const Case c = make_case(3, 4, 70, 2);
  std::vector<uint64_t> short_groups = {0, 1, 2};
  // binary without flags fails first, with or without group ids
  for (bool g : {false, true}) {
    std::optional<std::span<const uint64_t>> gs;
    if (g) gs = std::span<const uint64_t>(short_groups);
    // A binary search with no flags is rejected before any other argument is looked at, even with
    // every count at zero.
    auto r = qv::beam_search_and_with_group_exclusion({}, 0, 0, 0, false, {}, std::nullopt, 0, 0, gs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "binary y is not prepared");
  }
  struct Args { uint64_t words_len, row_words, n_rows, n_samples, max_pick, beam_width, groups; std::string msg; };
  const Args cases[] = {
      {0, 0, 0, 0, 0, 0, 0, L + ": n_rows must be > 0"},
      {0, 0, 1, 0, 0, 0, 0, L + ": row_words must be > 0"},
      {0, 1, 1, 0, 0, 0, 0, L + ": n_samples must be > 0"},
      {0, 1, 1, 5, 0, 0, 0, L + ": max_pick must be > 0"},
      {0, 1, 1, 5, 1, 0, 0, L + ": beam_width must be > 0"},
      {0, 1, 4, 5, 1, 1, 3, L + ": group_ids length mismatch: 3 vs n_rows=4"},
      {0, 1, 2, 65, 1, 1, 2, L + ": row_words=1 smaller than required 2"},
      {0, uint64_t{1} << 40, uint64_t{1} << 40, 5, 1, 1, uint64_t{1} << 40, L + ": n_rows*row_words overflow"},
      {7, 2, 4, 70, 1, 1, 4, L + ": bits length=7 smaller than required 8"},
  };
  for (const auto& a : cases) {
    auto r = qv::check_group_exclusion_args(a.words_len, a.row_words, a.n_rows, a.n_samples, a.max_pick,
                                            a.beam_width, a.groups);
    ASSERT_FALSE(r.ok()) << a.msg;
    EXPECT_EQ(r.error().msg, a.msg);
  }
  auto ok = qv::check_group_exclusion_args(8, 2, 4, 70, 1, 1, 4);
  ASSERT_TRUE(ok.ok());
  // On success the check returns the required words per row, ceil(70/64) = 2.
  EXPECT_EQ(*ok, 2u);
  // through the search: the length mismatch before any scoring
  std::optional<std::span<const uint64_t>> gs = std::span<const uint64_t>(short_groups);
  // Three group ids for four rows must fail in the argument check, before any row is scored.
  auto r = qv::beam_search_and_with_group_exclusion(c.words, c.row_words, 4, 70, true, c.yc, std::nullopt, 2, 2, gs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, L + ": group_ids length mismatch: 3 vs n_rows=4");
}

TEST(GroupBeam, SortAndTruncateOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The three states scoring 0.3 come first: {2} before {4} by index, and {2, 5} after both
  // because it is longer. The NaN state ranks last and is cut by the truncation to 3.
  std::vector<qv::GroupBeamState> s = {{{4}, {}, 0.3, 4}, {{1}, {}, nan, 1}, {{2, 5}, {}, 0.3, 5}, {{2}, {}, 0.3, 2}};
  auto out = qv::sort_and_truncate_beam(s, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].picked, (std::vector<uint64_t>{2}));
  EXPECT_EQ(out[1].picked, (std::vector<uint64_t>{4}));
  EXPECT_EQ(out[2].picked, (std::vector<uint64_t>{2, 5}));
  // more than 20 states (the merge path) in the same order as a plain sort
  std::vector<qv::GroupBeamState> many;
  // Scores (i%5)*0.1 and picks {i%7, 10+i%3} repeat every 21 states, so equal scores and even
  // equal picks occur; the check therefore allows a.picked == b.picked.
  for (uint64_t i = 0; i < 40; ++i) many.push_back({{i % 7, 10 + i % 3}, {}, (i % 5) * 0.1, 0});
  auto sorted = qv::sort_and_truncate_beam(many, 100);
  for (size_t i = 1; i < sorted.size(); ++i) {
    const auto& a = sorted[i - 1];
    const auto& b = sorted[i];
    EXPECT_TRUE(a.score > b.score || (a.score == b.score && a.picked <= b.picked)) << i;
  }
}


// A file whose rows come in site triplets (as the three-row encoding writes
// them): rows 3k, 3k+1, 3k+2 share chromosome and position.
struct ScanFile {
  qvtest::TempDir dir;
  std::string path;
  std::vector<qv::SiteInfo> sites;
  Case all;  // every row, groups from the sites
};
// Sites cycle through four chromosome names with positions from -100 to 499. Each site is written
// three times, so the rows for a site share one group id from site_group_ids, which replaces the
// single group make_case assigned. The bit rows go through an AtomicOutputSet that must commit
// before the file exists. A matching .id file with one sample id per line is written next to it.
std::unique_ptr<ScanFile> make_scan_file(uint64_t seed, size_t n_sites, size_t n) {
  auto f = std::make_unique<ScanFile>();
  f->path = f->dir.path("g.bin");
  std::mt19937_64 rng(seed);
  const char* chroms[] = {"chr3", "chr3_2", "chr3_1", "chr4+"};
  for (size_t k = 0; k < n_sites; ++k) {
    const qv::SiteInfo s{chroms[k % 4], int32_t(rng() % 600) - 100, "A", "C"};
    for (int j = 0; j < 3; ++j) f->sites.push_back(s);
  }
  // make_case reads rows 0 to 3, so n_sites must be at least 2 to give it four rows.
  f->all = make_case(seed, f->sites.size(), n, 1);
  f->all.groups = qv::site_group_ids(f->sites, f->sites.size());
  qv::AtomicOutputSet files;
  auto w = qv::create_bin_writer(files, f->path, n);
  std::vector<qv::BinSiteRow> rows;
  for (size_t r = 0; r < f->sites.size(); ++r) {
    // Each row is packed 8 samples per byte, lowest bit first.
    std::vector<uint8_t> bytes((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i)
      if (f->all.rows[r][i]) bytes[i / 8] |= uint8_t(1u << (i % 8));
    rows.push_back({f->sites[r].chrom, "A", "C|DOM", f->sites[r].pos, bytes});
  }
  EXPECT_TRUE(qv::write_bin_rows(*w, rows).ok());
  EXPECT_TRUE(qv::finish_bin_writer(std::move(*w), n).ok());
  EXPECT_TRUE(files.commit().ok());
  std::string ids;
  for (size_t i = 0; i < n; ++i) ids += "s" + std::to_string(i) + "\n";
  f->dir.write("g.bin.id", ids);
  return f;
}
// Without exclusion every row gets its own id, so no pair clashes and the reference beam acts as a
// plain beam on the window's rows.
Case sub_case(const Case& c, const std::vector<size_t>& rows, bool exclusion) {
  Case s;
  s.yb = c.yb;
  s.yc = c.yc;
  for (size_t r : rows) {
    s.rows.push_back(c.rows[r]);
    s.groups.push_back(exclusion ? c.groups[r] : r);
  }
  return s;
}

// For each window, built here with extension 120 and step 60, the scan's result must match a
// search run only on that window's rows, with indices mapped back to file rows. The response names
// " Cont" and "BIN" are accepted, so spacing and case do not matter.
TEST(GroupScans, WindowScanEqualsTheReferenceBeamPerWindow) {
  auto f = make_scan_file(31, 12, 90);
  const auto windows = qv::build_scan_windows(f->sites, f->sites.size(), 120, 60);
  ASSERT_GT(windows.size(), 3u);
  for (bool continuous : {false, true})
    for (bool exclusion : {false, true}) {
      std::vector<double> y = continuous ? f->all.yc : std::vector<double>(f->all.yb.begin(), f->all.yb.end());
      // The step is left unset here, yet the results must line up with windows built with step 60,
      // so the default step must give the same windows for extension 120.
      auto r = qv::scan_windows_with_group_exclusion(f->path, y, continuous ? " Cont" : "BIN", 3, 4, 120,
                                                     std::nullopt, exclusion);
      ASSERT_TRUE(r.ok()) << r.error().msg;
      ASSERT_EQ(r->size(), windows.size());
      for (size_t k = 0; k < windows.size(); ++k) {
        const auto& got = (*r)[k];
        EXPECT_EQ(got.ordinal, k + 1);
        EXPECT_EQ(got.chrom, windows[k].chrom);
        EXPECT_EQ(got.start, windows[k].start);
        EXPECT_EQ(got.n_candidates, windows[k].rows.size());
        std::vector<uint64_t> want;
        double want_score;
        if (exclusion) {
          const Ref ref = reference_beam(sub_case(f->all, windows[k].rows, true), continuous, 3, 4);
          for (uint64_t p : ref.picked) want.push_back(windows[k].rows[p]);
          want_score = ref.score;
        } else {  // the plain cores decide
          const Case sc = sub_case(f->all, windows[k].rows, false);
          // The plain cores take the window's rows gathered into one contiguous block of words, in
          // window order.
          std::vector<uint64_t> words;
          for (size_t r2 : windows[k].rows)
            words.insert(words.end(), f->all.words.begin() + r2 * f->all.row_words,
                         f->all.words.begin() + (r2 + 1) * f->all.row_words);
          auto plain = continuous ? qv::beam_search_and_continuous_abs_corr(sc.yc, words, f->all.row_words,
                                                                            sc.rows.size(), 90, 3, 4)
                                  : qv::beam_search_and_binary_mcc(sc.yb, words, f->all.row_words,
                                                                   sc.rows.size(), 90, 3, 4);
          ASSERT_TRUE(plain.ok());
          for (uint64_t p : plain->picked) want.push_back(windows[k].rows[p]);
          want_score = plain->score;
        }
        EXPECT_EQ(got.indices, want) << k << " " << continuous << exclusion;
        EXPECT_NEAR(got.score, want_score, 1e-12);
        if (exclusion)
          for (size_t a = 0; a < got.indices.size(); ++a)
            for (size_t b = a + 1; b < got.indices.size(); ++b)
              EXPECT_NE(f->all.groups[got.indices[a]], f->all.groups[got.indices[b]]);
      }
    }
}

TEST(GroupScans, GroupScanRegionsAndResults) {
  auto f = make_scan_file(8, 10, 80);
  std::vector<double> y = f->all.yc;
  using G = std::vector<qv::GroupRegion>;
  // A site belongs to a group when its window_chrom_key equals the region's and its position lies
  // between the smaller and larger bound inclusive, so reversed bounds still match. The break
  // counts a site once even when several regions of the group contain it.
  const std::vector<G> groups = {
      G{{"chr3_1", 500, -100}},                       // every chr3 key site, bounds reversed
      G{{"nowhere", 0, 1000}},                        // no site
      G{{"chr4", -100, 100}, {"chr4-", 0, 300}},      // overlapping regions
      G{{"chr3", 0, 0}, {"chr4+", -1000, 1000}},
  };
  auto r = qv::scan_groups_with_group_exclusion(f->path, y, groups, "continuous", 2, 3, true);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  ASSERT_EQ(r->size(), 4u);
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < f->sites.size(); ++i)
      for (const auto& reg : groups[g])
        if (qv::window_chrom_key(f->sites[i].chrom) == qv::window_chrom_key(reg.chrom) &&
            f->sites[i].pos >= std::min(reg.start, reg.end) && f->sites[i].pos <= std::max(reg.start, reg.end)) {
          rows.push_back(i);
          break;
        }
    const auto& got = (*r)[g];
    EXPECT_EQ(got.group_index, g);
    EXPECT_EQ(got.n_candidates, rows.size()) << g;
    // A group with no candidate rows still gets a result, with score -infinity and no indices.
    if (rows.empty()) {
      EXPECT_EQ(got.score, -INFINITY);
      EXPECT_TRUE(got.indices.empty());
      continue;
    }
    const Ref ref = reference_beam(sub_case(f->all, rows, true), true, 2, 3);
    std::vector<uint64_t> want;
    for (uint64_t p : ref.picked) want.push_back(rows[p]);
    EXPECT_EQ(got.indices, want) << g;
    EXPECT_NEAR(got.score, ref.score, 1e-12);
  }
  EXPECT_EQ((*r)[1].n_candidates, 0u);
  EXPECT_GT((*r)[0].n_candidates, 0u);
  // no group: nothing is read or checked
  auto none = qv::scan_groups_with_group_exclusion("/no/such.bin", y, {}, "neither", 0, 0, true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each case must fail the window scan, and unless windows_only is set also the group scan, with
// the given message prefix and error kind. Bad arguments are Value errors, while search and read
// failures are Runtime errors. A message beginning with {} gets the scan's own name put there.
TEST(GroupScans, MessagesAndTheirKinds) {
  auto f = make_scan_file(2, 3, 20);
  std::vector<double> y(f->all.yb.begin(), f->all.yb.end());
  const std::vector<std::vector<qv::GroupRegion>> groups = {{{"chr3", 0, 1000}}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using K = qv::ErrKind;
  struct C { std::string path; std::vector<double> y; std::string resp; uint64_t ext; std::optional<uint64_t> step;
             uint64_t max_pick; K kind; std::string msg; bool windows_only; };
  std::vector<double> y_nan_tail = f->all.yc;
  y_nan_tail.push_back(nan);
  std::vector<double> y_two = y;
  y_two[5] = 2;
  const std::vector<C> cases = {
      {f->path, y, "both", 10, std::nullopt, 3, K::Value, "response must be 'binary' or 'continuous'", false},
      {f->path, y, "bin", 0, std::nullopt, 3, K::Value, "tulvane_scan_windows_bin: extension must be > 0", true},
      {f->path, y, "bin", 10, 0, 3, K::Value, "tulvane_scan_windows_bin: step must be > 0", true},
      {f->path, y_nan_tail, "c", 10, std::nullopt, 3, K::Value, "continuous y contains non-finite value at index 20",
       false},
      {f->path, y_two, "b", 10, std::nullopt, 3, K::Value, "binary response requires y in {0,1}; got y[5]=2", false},
      {f->path, std::vector<double>(y.begin(), y.begin() + 19), "b", 10, std::nullopt, 3, K::Value,
       "{}: y length=19 smaller than n_samples=20", false},
      {f->path, y, "b", 10, std::nullopt, 0, K::Runtime,
       "tulvane::beam_search_and_with_group_exclusion: max_pick must be > 0", false},
      {f->dir.path("none.bin"), y, "b", 10, std::nullopt, 3, K::Runtime,
       "tulvane::load_bin01_as_u64_words: failed to read", false},
  };
  for (const auto& c : cases) {
    auto w = qv::scan_windows_with_group_exclusion(c.path, c.y, c.resp, c.max_pick, 3, c.ext, c.step, true);
    ASSERT_FALSE(w.ok()) << c.msg;
    std::string want = c.msg;
    if (want.starts_with("{}")) want = "tulvane_scan_windows_bin" + want.substr(2);
    // Only a prefix of the message is compared, so extra detail after the expected text, as from a
    // failed read, does not fail the test.
    EXPECT_EQ(w.error().msg.substr(0, want.size()), want);
    EXPECT_EQ(w.error().kind, c.kind) << c.msg;
    if (c.windows_only) continue;
    auto g = qv::scan_groups_with_group_exclusion(c.path, c.y, groups, c.resp, c.max_pick, 3, true);
    ASSERT_FALSE(g.ok()) << c.msg;
    want = c.msg;
    if (want.starts_with("{}")) want = "tulvane_scan_groups_bin" + want.substr(2);
    EXPECT_EQ(g.error().msg.substr(0, want.size()), want);
    EXPECT_EQ(g.error().kind, c.kind) << c.msg;
  }
  // a file of no rows and no site table: the "ALL" window has no rows, so no result
  qv::AtomicOutputSet files;
  auto w = qv::create_bin_writer(files, f->dir.path("e.bin"), 20);
  ASSERT_TRUE(qv::finish_bin_writer(std::move(*w), 20).ok());
  ASSERT_TRUE(files.commit().ok());
  std::remove(f->dir.path("e.bin.site").c_str());  // an empty table fails in the reader
  std::string ids;
  for (int i = 0; i < 20; ++i) ids += "s" + std::to_string(i) + "\n";
  f->dir.write("e.bin.id", ids);
  // A file with no rows gives an empty result, not an error.
  auto e = qv::scan_windows_with_group_exclusion(f->dir.path("e.bin"), y, "b", 3, 3, 10, std::nullopt, true);
  ASSERT_TRUE(e.ok()) << e.error().msg;
  EXPECT_TRUE(e->empty());
}

TEST(GroupScans, GatherMessages) {
  const std::vector<uint64_t> words = {1, 2, 3, 4, 5, 6};
  // Each index copies row_words words, and an index may repeat; the six words form 3 rows of 2.
  auto ok = qv::gather_rows_by_indices(words, 2, std::vector<size_t>{2, 0, 2});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<uint64_t>{5, 6, 1, 2, 5, 6}));
  auto a = qv::gather_rows_by_indices(words, 2, std::vector<size_t>{0, 3});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().msg, "gather_rows_by_indices: row index out of range: 3 (n_rows=3)");
  // The GroupScan label changes the message prefix and writes the range as "3 >= 3" instead of
  // giving n_rows.
  auto b = qv::gather_rows_by_indices(words, 2, std::vector<size_t>{3}, qv::GatherLabel::GroupScan);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().msg, "tulvane::gather_rows_by_indices: row index out of range: 3 >= 3");
  auto c = qv::gather_rows_by_indices(words, 0, std::vector<size_t>{0});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().msg, "gather_rows_by_indices: row_words must be > 0");
}

}  // namespace
