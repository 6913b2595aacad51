// Genotype sites encoded into bit rows: each mode's rule against a plain
// reference, the row-length refusal, the batch and BED jobs, row slicing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "io/bedsource.h"
#include "tmpfiles.h"
#include "tulvane/encode.h"

namespace {

using qv::BinEncodeMode;
using qv::BinEncodeSettings;
using qv::GenotypeRow;

// Every test row sits at chromosome "2" and position -5. PartsExamples checks that the negative
// position is carried through unchanged.
GenotypeRow row_of(std::vector<float> v, std::string ref = "A", std::string alt = "G") {
  return GenotypeRow{std::move(v), qv::SiteInfo{"2", -5, std::move(ref), std::move(alt)}};
}
// The parameters come in het, maf, miss order, but the struct takes maf, miss, het. The row length
// in bytes is ceil(n/8), e.g. n = 10 gives 2.
BinEncodeSettings settings(BinEncodeMode mode, size_t n, bool impute = false, float het = 1.0f, float maf = 0.0f,
                           float miss = 1.0f) {
  return BinEncodeSettings{mode, (n + 7) / 8, impute, maf, miss, het};
}
// Sample i is bit i%8 of byte i/8, lowest bit first. Marking the first two samples gives the byte
// 0x03.
std::vector<int> bits_of(const qv::BinSiteRow& r, size_t n) {
  std::vector<int> b;
  for (size_t i = 0; i < n; ++i) b.push_back((r.bits[i / 8] >> (i % 8)) & 1);
  return b;
}

// The whole rule written plainly in double precision: QC (missing rate, turn
// to the minor allele, MAF, mean fill), classes by rounding, then the rows.
struct RefRows {
  // Stays true when the row is skipped. rows and alt are filled only for encoded rows.
  bool skipped = true;
  std::vector<std::vector<int>> rows;
  std::string alt;
};
// v is taken by value because the turn and the fill rewrite it.
RefRows reference(std::vector<double> v, BinEncodeMode mode, bool impute, double maf, double miss, double het) {
  RefRows out;
  const size_t n = v.size();
  auto called = [](double x) { return std::isfinite(x) && x >= 0; };
  double c = 0, sum = 0;
  for (double x : v)
    if (x >= 0) c += 1, sum += x;  // QC counts +inf as called
  // A row is skipped only when the missing rate is strictly above miss, so miss = 1.0 lets an
  // all-missing row through to the next step.
  if (n == 0 || 1.0 - c / n > miss) return out;
  std::string alt = "G";
  // With no called sample, any maf above zero skips the row. Imputation fills every sample with 0,
  // so each is then called as class 0.
  if (c == 0) {
    if (maf > 0) return out;
    if (impute) v.assign(n, 0.0);
  } else {
    double p = sum / (2 * c);
    // If the alt frequency is above one half, every called dosage becomes 2 - x. The label allele
    // becomes "A", and the frequency becomes the minor one. Exactly 0.5 is not turned.
    if (p > 0.5) {
      for (double& x : v)
        if (x >= 0) x = 2 - x;
      alt = "A";
      p = 1 - p;
    }
    // A NaN frequency is not rejected by the MAF check.
    if (!(std::min(p, 1 - p) >= maf) && !std::isnan(p)) return out;
    if (impute) {
      double s = 0;
      for (double x : v)
        if (x >= 0) s += x;
      for (double& x : v)
        if (x < 0) x = float(s / c);  // NaN stays missing
    }
  }
  auto cls = [](double x) { return x < 0.5 ? 0 : (x < 1.5 ? 1 : 2); };
  int k[3] = {0, 0, 0};
  int nc = 0;
  for (double x : v)
    if (called(x)) ++nc, ++k[cls(x)];
  out.alt = alt;
  // Mbin emits DOM, REC and HET rows with no heterozygote filter. Missing samples are 0 in all
  // three.
  if (mode == BinEncodeMode::Mbin) {
    std::vector<int> dom(n), rec(n), h(n);
    for (size_t i = 0; i < n; ++i)
      if (called(v[i])) dom[i] = cls(v[i]) >= 1, rec[i] = cls(v[i]) == 2, h[i] = cls(v[i]) == 1;
    out.rows = {dom, rec, h};
    out.skipped = false;
    return out;
  }
  // The rate is compared in float to match the encoder. One heterozygote in 10 called gives 0.1f >
  // 0.1f, which is false, so het = 0.1 keeps the row.
  if (nc == 0 || float(k[1]) / float(nc) > float(het)) return out;
  std::vector<int> b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = k[2] <= k[0] ? (called(v[i]) && cls(v[i]) == 2) : !(called(v[i]) && cls(v[i]) == 0);
  out.rows = {b};
  out.skipped = false;
  return out;
}

TEST(Encode, PartsExamples) {
  // turned row: 2, 2, 1, 0, 0, 0 marks the first two samples, label "A|BIN"
  auto r = qv::encode_bin_site_rows(row_of({0, 0, 1, 2, 2, 2}), settings(BinEncodeMode::Bin, 6, false, 0.2f));
  ASSERT_TRUE(r.ok() && r->has_value());
  ASSERT_EQ((*r)->size(), 1u);
  const auto& b = (**r)[0];
  EXPECT_EQ(b.bits, (std::vector<uint8_t>{0x03}));
  EXPECT_EQ(b.label, "A|BIN");
  EXPECT_EQ(b.ref_allele, "G");
  EXPECT_EQ(b.chrom, "2");
  EXPECT_EQ(b.pos, -5);
  // heterozygote rate 0.1: skipped above het 0.05, kept at het 0.1
  std::vector<float> v = {0, 0, 0, 0, 0, 0, 0, 1, 2, 2};
  // The frequency is 5/20 = 0.25, so the row is not turned. k2 = 2 ≤ k0 = 7, so the last two
  // samples are marked.
  auto skip = qv::encode_bin_site_rows(row_of(v), settings(BinEncodeMode::Bin, 10, false, 0.05f));
  ASSERT_TRUE(skip.ok());
  EXPECT_FALSE(skip->has_value());
  auto keep = qv::encode_bin_site_rows(row_of(v), settings(BinEncodeMode::Bin, 10, false, 0.1f));
  ASSERT_TRUE(keep.ok() && keep->has_value());
  EXPECT_EQ(bits_of((**keep)[0], 10), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // class boundaries in Mbin: 1.5 -> REC and DOM, 0.5 -> HET and DOM, 0.49 -> none; -9 never
  auto m = qv::encode_bin_site_rows(row_of({1.5f, 0.5f, 0.49f, -9, 0}), settings(BinEncodeMode::Mbin, 5));
  ASSERT_TRUE(m.ok() && m->has_value());
  ASSERT_EQ((*m)->size(), 3u);
  EXPECT_EQ((**m)[0].label, "G|DOM");
  EXPECT_EQ((**m)[1].label, "G|REC");
  EXPECT_EQ((**m)[2].label, "G|HET");
  EXPECT_EQ(bits_of((**m)[0], 5), (std::vector<int>{1, 1, 0, 0, 0}));
  EXPECT_EQ(bits_of((**m)[1], 5), (std::vector<int>{1, 0, 0, 0, 0}));
  EXPECT_EQ(bits_of((**m)[2], 5), (std::vector<int>{0, 1, 0, 0, 0}));
}

TEST(Encode, AllMissingRows) {
  const std::vector<float> miss(9, -9.0f);
  // The missing rate 1 is not above 1.0, so QC passes. But no sample is called, so the Bin
  // heterozygote check skips the row.
  auto bin = qv::encode_bin_site_rows(row_of(miss), settings(BinEncodeMode::Bin, 9));
  ASSERT_TRUE(bin.ok());
  EXPECT_FALSE(bin->has_value());
  // Mbin has no such check: it emits three rows, each 2 bytes of zeros for 9 samples.
  auto mbin = qv::encode_bin_site_rows(row_of(miss), settings(BinEncodeMode::Mbin, 9));
  ASSERT_TRUE(mbin.ok() && mbin->has_value());
  for (const auto& r : **mbin) EXPECT_EQ(r.bits, (std::vector<uint8_t>{0, 0}));
  // imputed: zeros, every sample called as class 0 -> an all-zero BIN row
  auto imp = qv::encode_bin_site_rows(row_of(miss), settings(BinEncodeMode::Bin, 9, true));
  ASSERT_TRUE(imp.ok() && imp->has_value());
  EXPECT_EQ((**imp)[0].bits, (std::vector<uint8_t>{0, 0}));
  // maf above 0 rejects the all-missing row in QC
  auto rej = qv::encode_bin_site_rows(row_of(miss), settings(BinEncodeMode::Mbin, 9, false, 1.0f, 0.01f));
  ASSERT_TRUE(rej.ok());
  EXPECT_FALSE(rej->has_value());
}

TEST(Encode, RandomRowsEqualThePlainRule) {
  std::mt19937_64 rng(21);
  int encoded = 0, fractional_branch = 0;
  for (int t = 0; t < 400; ++t) {
    const size_t n = 1 + rng() % 40;
    std::vector<float> v(n);
    const int kind = t % 4;
    for (auto& x : v) {
      // About one value in eight is missing, and a third of those are NaN instead of -9.
      if (rng() % 8 == 0) x = (rng() % 3 == 0) ? std::numeric_limits<float>::quiet_NaN() : -9.0f;
      else if (kind == 0) x = float(rng() % 3);
      else x = float(rng() % 2001) / 1000.0f;  // fractional dosages in [0, 2]
    }
    // Mode alternates with t and impute follows bit 1, so each mode and impute combination gets a
    // quarter of the trials.
    const auto mode = (t & 1) ? BinEncodeMode::Mbin : BinEncodeMode::Bin;
    const bool impute = (t >> 1) & 1;
    // het is one of 0, 0.25, 0.5 or 0.75, maf is one of 0, 0.1 or 0.2, and miss is one of 0.3,
    // 0.65 or 1.0.
    const float het = (rng() % 4) * 0.25f, maf = (rng() % 3) * 0.1f, miss = 0.3f + (rng() % 3) * 0.35f;
    std::vector<double> vd(v.begin(), v.end());
    const RefRows want = reference(vd, mode, impute, maf, miss, het);
    auto got = qv::encode_bin_site_rows(row_of(v), settings(mode, n, impute, het, maf, miss));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->has_value(), !want.skipped) << t << " " << ::testing::PrintToString(v) << " " << int(mode)
                                               << impute << " " << het << " " << maf << " " << miss;
    if (want.skipped) continue;
    ++encoded;
    ASSERT_EQ((*got)->size(), want.rows.size());
    for (size_t k = 0; k < want.rows.size(); ++k) {
      EXPECT_EQ(bits_of((**got)[k], n), want.rows[k]) << t << " row " << k;
      // Each label starts with the allele chosen by the turn, followed by "|".
      EXPECT_EQ((**got)[k].label.substr(0, want.alt.size() + 1), want.alt + "|") << t;
      EXPECT_EQ((**got)[k].bits.size(), (n + 7) / 8);
    }
    // The first Bin branch needs k2 ≤ k0, which caps its marks at n/2. More than half the bits set
    // therefore proves that the second branch ran on fractional dosages.
    if (mode == BinEncodeMode::Bin && kind != 0 && std::count(want.rows[0].begin(), want.rows[0].end(), 1) * 2 > int(n))
      ++fractional_branch;
  }
  // Guards against thresholds that skip nearly every row and so would test little.
  EXPECT_GT(encoded, 100);
  EXPECT_GT(fractional_branch, 0);
}

TEST(Encode, RowLongerThanItsBitsIsRefused) {
  // 10 values for row_bytes 1: refused, nothing written past the byte row
  auto r = qv::encode_bin_site_rows(row_of(std::vector<float>(10, 2.0f)), settings(BinEncodeMode::Mbin, 8));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "genotype row has 10 values, more than the 8 bits of a 1-byte BIN row");
  // the batch reports the first refused row
  std::vector<GenotypeRow> rows = {row_of({0, 2, 2, 0}), row_of(std::vector<float>(9, 0.0f)),
                                   row_of(std::vector<float>(12, 0.0f))};
  // The first row fits. The error names the 9-value row, not the 12-value one after it.
  auto b = qv::encode_bin_batch(rows, settings(BinEncodeMode::Bin, 8), nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().msg, "genotype row has 9 values, more than the 8 bits of a 1-byte BIN row");
}

TEST(Encode, BatchKeepsInputOrderOnAPool) {
  std::mt19937_64 rng(4);
  std::vector<GenotypeRow> rows;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(20);
    for (auto& x : v) x = float(rng() % 3);
    rows.push_back(row_of(v));
  }
  const auto s = settings(BinEncodeMode::Bin, 20, false, 0.6f);
  // A null pool runs serially. The 4-thread arena must give the same results in the same input
  // order.
  auto serial = qv::encode_bin_batch(rows, s, nullptr);
  tbb::task_arena pool(4);
  auto parallel = qv::encode_bin_batch(rows, s, &pool);
  ASSERT_TRUE(serial.ok() && parallel.ok());
  ASSERT_EQ(serial->size(), 300u);
  ASSERT_EQ(parallel->size(), 300u);
  // Each batch slot must match encoding its row alone, both in whether it is skipped and in its
  // bits.
  for (size_t i = 0; i < 300; ++i) {
    auto one = qv::encode_bin_site_rows(rows[i], s);
    ASSERT_EQ((*serial)[i].has_value(), one->has_value());
    ASSERT_EQ((*parallel)[i].has_value(), one->has_value());
    if (one->has_value()) {
      EXPECT_EQ((*(*serial)[i])[0].bits, (**one)[0].bits);
      EXPECT_EQ((*(*parallel)[i])[0].bits, (**one)[0].bits);
    }
  }
}

TEST(Encode, BedRowJobsAndSlices) {
  qvtest::TempDir t;
  // 5 samples, 2 rows; codes 00 10 11 01 -> 0 1 2 -9
  t.write("p.fam", "a a 0 0 0 -9\nb b 0 0 0 -9\nc c 0 0 0 -9\nd d 0 0 0 -9\ne e 0 0 0 -9\n");
  t.write("p.bim", "1\tr1\t0\t10\tA\tG\n1\tr2\t0\t20\tC\tT\n");
  // row 1: 2 2 0 0 1 (codes 11 11 00 00 | 10) ; row 2: 0 0 0 2 2
  std::string bed = "\x6C\x1B\x01";
  for (int byte : {0b00001111, 0b10, 0b11000000, 0b11}) bed += char(byte);
  t.write("p.bed", bed);
  auto src = qv::open_bed_source(t.path("p"), false, false, 0.0f, 1.0f, 0.02f);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  // A job with true and an empty index list decodes all 5 samples. The later jobs pass false with
  // an explicit list of sample indices.
  qv::BedEncodeJob job{true, &*src, {}, settings(BinEncodeMode::Mbin, 5)};
  auto r0 = qv::encode_bed_row_at(0, job);
  ASSERT_TRUE(r0.ok() && r0->has_value()) << (r0.ok() ? "" : r0.error().msg);
  // Row 1 has frequency 5/10 = 0.5, so it is not turned. The REC row marks the two samples with
  // dosage 2.
  EXPECT_EQ(bits_of((**r0)[1], 5), (std::vector<int>{1, 1, 0, 0, 0}));  // REC
  // Only rows 0 and 1 exist, so index 2 fails to decode.
  auto past = qv::encode_bed_row_at(2, job);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().msg, "BED decode failed at row 2");
  // The picked values come out in list order. With frequency 0.5 the labels keep the alt allele T.
  const std::vector<uint64_t> pick = {4, 0};  // values 2, 0: not turned
  qv::BedEncodeJob sub{false, &*src, pick, settings(BinEncodeMode::Mbin, 2)};
  auto r1 = qv::encode_bed_row_at(1, sub);
  ASSERT_TRUE(r1.ok() && r1->has_value());
  EXPECT_EQ(bits_of((**r1)[1], 2), (std::vector<int>{1, 0}));
  EXPECT_EQ((**r1)[1].label, "T|REC");
  // Index 5 is past the 5 samples, so decoding fails with the selection-specific message.
  const std::vector<uint64_t> bad = {5};
  qv::BedEncodeJob out_of_range{false, &*src, bad, settings(BinEncodeMode::Mbin, 1)};
  auto e = qv::encode_bed_row_at(0, out_of_range);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg, "BED decode with sample selection failed at row 0");

  // The output follows the order of the index list, and repeated indices are allowed.
  auto s = qv::slice_row_samples(std::vector<float>{7, 8, 9}, std::vector<uint64_t>{2, 0, 2});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (std::vector<float>{9, 7, 9}));
  EXPECT_TRUE(qv::slice_row_samples(std::vector<float>{7}, {})->empty());
  // An index equal to the row length is out of range. The message gives both numbers.
  auto f = qv::slice_row_samples(std::vector<float>{7, 8, 9}, std::vector<uint64_t>{3});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().msg, "sample index out of range while slicing row: 3 >= 3");
}

}  // namespace
