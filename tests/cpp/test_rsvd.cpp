/*
 * Checks the randomized SVD building blocks. It covers the seeded Gaussian test matrix, the thin
 * SVD and sketch basis and how they handle rank deficiency, the tile-size environment rule, and
 * the streaming and packed .bed passes that form A^T·Omega and A·Q for a centred genotype matrix
 * A. A small PLINK set is written to a temporary folder, and dense products computed in the test
 * are the expected values for both backends. Error messages of the shape checks, row-count checks
 * and a .bed truncated after opening are compared word for word.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "math/eigh.h"
#include "stats/rsvd.h"
#include "stats/rsvd_passes.h"
#include "stats/rsvd_stream.h"
#include "tmpfiles.h"

namespace qv {
namespace {

TEST(GaussianTestMatrix, SeededStandardNormal) {
  const size_t rows = 400, cols = 500;
  // The same seed must give identical matrices and a different seed a different one.
  auto a = gaussian_test_matrix_f32(rows, cols, 42);
  auto b = gaussian_test_matrix_f32(rows, cols, 42);
  auto c = gaussian_test_matrix_f32(rows, cols, 43);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // For a standard normal the mean is 0, the second moment 1 and the fourth moment 3, measured
  // here over 400 × 500 = 200000 values.
  double sum = 0, sq = 0, quart = 0;
  size_t tail = 0, neg = 0;
  for (float x : *a) {
    sum += x;
    sq += double(x) * x;
    quart += double(x) * x * x * x;
    tail += std::fabs(x) > 3.654152885361009;
    neg += x < 0;
  }
  const double n = double(a->size());
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.01);
  EXPECT_NEAR(quart / n, 3.0, 0.06);
  // P(|Z| > R) = 2.58e-4: 51.6 expected of 200000.
  EXPECT_GT(tail, 25u);
  // A Poisson count with mean 51.6 has a standard deviation of about 7.2, so these bounds sit
  // several deviations away from it.
  EXPECT_LT(tail, 85u);
  // The share of negatives has a standard deviation of about 0.0011 at n = 200000, so 0.005 is a
  // wide margin.
  EXPECT_NEAR(double(neg) / n, 0.5, 0.005);
}

TEST(ThinSvd, MatchesGramEigenpairs) {
  // X (4 x 3) with known singular values: columns scaled orthogonal vectors.
  const std::vector<float> x = {1, 2, 0, 1, -2, 0, 1, 0, 3, 1, 0, -3};
  auto svd = thin_svd(x, 4, 3);
  ASSERT_TRUE(svd);
  // Columns are orthogonal with norms 2, sqrt(8), sqrt(18).
  EXPECT_NEAR(svd->s[0], std::sqrt(18.0), 1e-5);
  EXPECT_NEAR(svd->s[1], std::sqrt(8.0), 1e-5);
  EXPECT_NEAR(svd->s[2], 2.0, 1e-5);
  // U = X V / S reproduces X through U S V^T.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 3; ++j) {
      double r = 0;
      // u is 4 × 3 and v is 3 × 3, both row-major, so entry (j, c) of V is v[j * 3 + c].
      for (size_t c = 0; c < 3; ++c) r += double(svd->u[i * 3 + c]) * svd->s[c] * svd->v[j * 3 + c];
      EXPECT_NEAR(r, x[i * 3 + j], 1e-5);
    }
  // A rank-deficient matrix floors its singular values at 1e-6.
  const std::vector<float> z = {1, 1, 2, 2};
  auto d = thin_svd(z, 2, 2);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->s[1], 1e-6, 1e-9);
  // ... and its null direction gets a zero column of U, not amplified noise.
  EXPECT_EQ(d->u[1], 0.0f);
  EXPECT_EQ(d->u[3], 0.0f);
  EXPECT_NEAR(std::hypot(d->u[0], d->u[2]), 1.0, 1e-6);
  // A zero row count is refused, and 3 × 2 = 6 does not match the 4 elements given.
  EXPECT_EQ(thin_svd(z, 0, 2).error().msg, "invalid matrix shape for thin SVD");
  EXPECT_EQ(thin_svd(z, 3, 2).error().msg, "matrix buffer size mismatch in thin SVD: len=4, expected=6");
}

TEST(RsvdSketchBasis, OrthonormalOrZeroColumns) {
  // Orthonormal columns spanning the sketch; a dependent column (here a zero
  // one) becomes a zero column of the basis instead of a failure.
  const std::vector<float> y = {2, 1, 0, 1, 1, 0, 0, 3};
  auto q = rsvd_sketch_basis(y, 4, 2);
  ASSERT_TRUE(q);
  // These accumulate the dot product of the two basis columns and their squared lengths.
  double d = 0, n0 = 0, n1 = 0;
  for (size_t i = 0; i < 4; ++i) {
    d += double((*q)[i * 2]) * (*q)[i * 2 + 1];
    n0 += double((*q)[i * 2]) * (*q)[i * 2];
    n1 += double((*q)[i * 2 + 1]) * (*q)[i * 2 + 1];
  }
  EXPECT_NEAR(d, 0.0, 1e-6);
  EXPECT_NEAR(n0, 1.0, 1e-6);
  EXPECT_NEAR(n1, 1.0, 1e-6);
  // Column 0 is (1, 2, 3, 4), with norm sqrt(30), and column 1 is all zeros.
  const std::vector<float> dep = {1, 0, 2, 0, 3, 0, 4, 0};
  auto z = rsvd_sketch_basis(dep, 4, 2);
  ASSERT_TRUE(z);
  for (size_t i = 0; i < 4; ++i) {
    // The absolute value allows either sign of the normalised column.
    EXPECT_NEAR(std::fabs((*z)[i * 2]), (i + 1) / std::sqrt(30.0), 1e-6);
    EXPECT_EQ((*z)[i * 2 + 1], 0.0f);
  }
}

TEST(RsvdTile, EnvironmentRule) {
  const struct {
    const char* value;
    uint64_t want;
  } cases[] = {{"0", 1}, {"+16", 16}, {" 64 ", 64}, {"-16", 1024}, {"abc", 1024}, {"", 1024}, {"+", 1024},
               {"99999999999999999999", 1024}};
  for (const auto& c : cases) {
    // The third argument, 1, overwrites the value left by the previous case.
    setenv("QORVEL_ADMX_RSVD_TILE", c.value, 1);
    EXPECT_EQ(rsvd_tile_size(), c.want) << c.value;
  }
  unsetenv("QORVEL_ADMX_RSVD_TILE");
  EXPECT_EQ(rsvd_tile_size(), 1024u);
}

// A PLINK set of `codes` (rows of sample codes 0..3) in `dir`.
std::string write_plink_set(const qvtest::TempDir& dir, const std::vector<std::vector<uint8_t>>& codes,
                            const std::vector<std::string>& alleles) {
  // bps is the bytes per variant row: four samples per byte, rounded up, so six samples take two
  // bytes.
  const size_t n = codes[0].size(), bps = (n + 3) / 4;
  std::string fam, bim, bed = "\x6c\x1b\x01";
  for (size_t s = 0; s < n; ++s) fam += "f s" + std::to_string(s) + " 0 0 0 -9\n";
  for (size_t j = 0; j < codes.size(); ++j) {
    // The caller passes both alleles in one string separated by a space, so they fill the two
    // allele columns.
    bim += "1 rs" + std::to_string(j) + " 0 " + std::to_string(100 * (j + 1)) + " " + alleles[j] + "\n";
    std::string row(bps, '\0');
    // Sample s takes bits 2 * (s % 4) of byte s / 4, filling each byte from the low bits up.
    for (size_t s = 0; s < n; ++s) row[s / 4] = static_cast<char>(row[s / 4] | (codes[j][s] << (2 * (s % 4))));
    bed += row;
  }
  dir.write("g.fam", fam);
  dir.write("g.bim", bim);
  dir.write("g.bed", bed);
  return dir.path("g");
}

TEST(RsvdPasses, BackendsAgreeWithDenseProducts) {
  qvtest::TempDir dir;
  // Rows: a flipped one (p > 0.5), one with a missing call, one that is not
  // a SNP, one below maf 0.1, a plain one. n = 6 (a partial last byte).
  const std::vector<std::vector<uint8_t>> codes = {
      {3, 3, 2, 3, 0, 3}, {0, 2, 1, 3, 0, 2}, {0, 2, 3, 0, 2, 3}, {0, 0, 0, 0, 0, 2}, {2, 0, 0, 3, 2, 0}};
  // Rows 2 and 3 should be dropped. Row 2 has the allele "AT", and row 3 has p = 1 / 12 ≈ 0.083,
  // below the 0.1 threshold. Row 4 has lower-case alleles and is kept.
  const std::string prefix =
      write_plink_set(dir, codes, {"A G", "C T", "AT G", "A C", "g t"});
  RsvdStreamConfig cfg{prefix + ".bim", std::nullopt, 0, 0.1f, 0.2f, true};
  // Dense A of the retained rows 0, 1, 4 (stream rule: missing -> row mean).
  const double dos[4] = {0, -1, 1, 2};
  std::vector<std::vector<double>> a;
  std::vector<float> freq;
  for (size_t j : {0, 1, 4}) {
    double sum = 0, called = 0;
    for (uint8_t c : codes[j])
      if (c != 1) sum += dos[c], called += 1;
    // For row 0 the dosages are 2, 2, 1, 2, 0, 2: a sum of 9 over 6 calls gives p = 0.75. That is
    // above 0.5, so the row is flipped and its frequency is 0.25.
    const double p = sum / (2 * called);
    const bool flip = p > 0.5;
    freq.push_back(float(flip ? 1 - p : p));
    std::vector<double> row;
    // A missing entry becomes 0, which after centring is the row mean. Every other entry is
    // flipped to 2 - dosage when needed and then has 2 * freq subtracted, so flipped row 0 becomes
    // 0, 0, 1, 0, 2, 0 minus 0.5.
    for (uint8_t c : codes[j]) row.push_back(c == 1 ? 0.0 : (flip ? 2 - dos[c] : dos[c]) - 2.0 * freq.back());
    a.push_back(row);
  }
  const size_t m = 3, n = 6, kp = 2;
  // omega is m × kp (3 × 2) and q is n × kp (6 × 2), both row-major.
  const std::vector<float> omega = {0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 1.5f};
  const std::vector<float> q = {1, 0, 0, 1, 0.5f, 0.5f, -1, 2, 0, 0, 3, -1};
  // y must equal A^T·Omega (n × kp) and b must equal A·Q (m × kp), each within 1e-5.
  auto check = [&](const std::vector<float>& y, const std::vector<float>& b, const char* what) {
    for (size_t s = 0; s < n; ++s)
      for (size_t c = 0; c < kp; ++c) {
        double want = 0;
        for (size_t r = 0; r < m; ++r) want += a[r][s] * omega[r * kp + c];
        EXPECT_NEAR(y[s * kp + c], want, 1e-5) << what;
      }
    for (size_t r = 0; r < m; ++r)
      for (size_t c = 0; c < kp; ++c) {
        double want = 0;
        for (size_t s = 0; s < n; ++s) want += a[r][s] * q[s * kp + c];
        EXPECT_NEAR(b[r * kp + c], want, 1e-5) << what;
      }
  };
  std::vector<float> rf;
  auto shape = stream_row_freq_pass(cfg, rf);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->m, m);
  EXPECT_EQ(shape->n, n);
  // The first pass fills rf with the frequency of each kept row after flipping, so every value is
  // at most 0.5.
  for (size_t r = 0; r < m; ++r) EXPECT_NEAR(rf[r], freq[r], 1e-7);
  auto y = stream_at_times_omega(cfg, omega, rf, m, n, kp);
  auto b = stream_a_times_q(cfg, q, rf, m, n, kp);
  ASSERT_TRUE(y && b);
  check(*y, *b, "stream");

  auto packed = open_packed_bed_backend(prefix, cfg);
  ASSERT_TRUE(packed);
  // The packed backend keeps the original row numbers 0, 1 and 4, and only row 0 is flipped.
  EXPECT_EQ((*packed)->active_row_idx, (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ((*packed)->stats.row_flip, (std::vector<uint8_t>{1, 0, 0}));
  for (size_t r = 0; r < m; ++r) EXPECT_NEAR((*packed)->stats.row_maf[r], freq[r], 1e-7);
  // A tile of 1 gives one sample per tile, 4 leaves a partial last tile (6 = 4 + 2), and 1024
  // covers all samples in one tile.
  for (uint64_t tile : {1u, 4u, 1024u}) {
    auto py = packed_at_times_omega(**packed, omega, kp, tile);
    auto pb = packed_a_times_q(**packed, q, kp);
    ASSERT_TRUE(py && pb);
    check(*py, *pb, "packed");
  }

  // Contract messages of the passes.
  EXPECT_EQ(stream_at_times_omega(cfg, omega, rf, m + 1, n, kp).error().msg,
            "omega shape mismatch in streaming A^T*Omega");
  EXPECT_EQ(stream_at_times_omega(cfg, omega, {rf.data(), 2}, m, n, kp).error().msg,
            "row_freq length mismatch in streaming A^T*Omega");
  EXPECT_EQ(stream_a_times_q(cfg, omega, rf, m, n, kp).error().msg, "omega shape mismatch in streaming A*Omega");
  EXPECT_EQ(stream_a_times_q(cfg, q, {rf.data(), 2}, m, n, kp).error().msg,
            "row_freq length mismatch in streaming A*Omega");
  // The input holds other rows than the first pass saw.
  const std::vector<float> rf4 = {rf[0], rf[1], rf[2], 0.1f}, om4(8, 1.0f);
  // The file yields 3 kept rows while m is 4, so the pass stops with seen=3, expected=4.
  EXPECT_EQ(stream_at_times_omega(cfg, om4, rf4, 4, n, kp).error().msg,
            "A^T*Omega pass row mismatch: seen=3, expected=4, n_seen=6, n_expected=6");
  // With m = 2 the third kept row exceeds m before the pass ends.
  EXPECT_EQ(stream_at_times_omega(cfg, {omega.data(), 4}, {rf.data(), 2}, 2, n, kp).error().msg,
            "streamed row count exceeded expected m in A^T*Omega");
  EXPECT_EQ(stream_a_times_q(cfg, q, rf4, 4, n, kp).error().msg,
            "A*Omega pass row mismatch: seen=3, expected=4, n_seen=6, n_expected=6");
  EXPECT_EQ(stream_a_times_q(cfg, q, {rf.data(), 2}, 2, n, kp).error().msg,
            "streamed row count exceeded expected m in A*Omega");
  const std::vector<float> q7(14, 1.0f);
  // q7 claims 7 samples while the file holds 6, which the message reports as n_seen and
  // n_expected.
  EXPECT_EQ(stream_a_times_q(cfg, q7, rf, m, 7, kp).error().msg,
            "A*Omega pass row mismatch: seen=3, expected=3, n_seen=6, n_expected=7");
  EXPECT_EQ(packed_at_times_omega(**packed, q, kp, 4).error().msg, "omega shape mismatch in packed A^T*Omega");
  EXPECT_EQ(packed_a_times_q(**packed, omega, kp).error().msg, "omega shape mismatch in packed A*Omega");

  // The .bed shrunk under the backend (inside its one mapped page): every
  // pass is an error naming it.
  ASSERT_EQ(::truncate((prefix + ".bed").c_str(), 7), 0);
  const std::string shrunk = prefix + ".bed: file was truncated after it was opened: 7 bytes, 13 needed";
  EXPECT_EQ(packed_at_times_omega(**packed, omega, kp, 4).error().msg, shrunk);
  EXPECT_EQ(packed_a_times_q(**packed, q, kp).error().msg, shrunk);
}

TEST(RsvdPasses, PlinkPrefixAndSnpTest) {
  qvtest::TempDir dir;
  for (const char* f : {"x.v1/set.bed", "x.v1/set.bim", "x.v1/set.fam", "x.v1/two.bed", "x.v1/two.bim"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.path(f)).parent_path());
    dir.write(f, "");
  }
  const std::string base = dir.path("x.v1/set");
  // The bare prefix or any of the three extensions, in any letter case, resolves to a Bed input
  // whose prefix has the extension removed. The dot in the folder name "x.v1" is not taken as an
  // extension.
  for (const std::string& p : {base, base + ".BED", base + ".Fam", base + ".bim"}) {
    auto in = rsvd_input_of(p);
    ASSERT_TRUE(in.ok()) << p;
    EXPECT_EQ(in->kind, GenotypeSourceKind::Bed) << p;
    EXPECT_EQ(in->prefix, base) << p;
  }
  // Not a whole set: read as a genotype matrix.
  for (const std::string& p : {base + ".txt", dir.path("x.v1/two.bed"), dir.path("x")}) {
    auto in = rsvd_input_of(p);
    ASSERT_TRUE(in.ok()) << p;
    EXPECT_EQ(in->kind, std::nullopt) << p;
  }

  const struct {
    const char *a, *b;
    bool want;
  } snp[] = {{"a", "t", true}, {" C ", "g", true}, {"A", "A", true}, {"A", "AT", false},
             {"N", "A", false}, {"", "A", false}, {"A", "-", false}, {"0", "G", false}};
  for (const auto& c : snp) EXPECT_EQ(is_acgt_snp(c.a, c.b), c.want) << c.a << "/" << c.b;
}

TEST(RsvdPasses, SwitchesAndFormats) {
  const struct {
    const char* value;  // nullptr: unset
    bool want;
  } flags[] = {{nullptr, false}, {"", false}, {"  ", false}, {"0", false}, {" No ", false}, {"OFF", false},
               {"false", false}, {"1", true},  {"yes", true},  {"n", true},   {"maybe", true}};
  for (const auto& c : flags) {
    if (c.value) setenv("QV_RSVD_TEST_FLAG", c.value, 1);
    else unsetenv("QV_RSVD_TEST_FLAG");
    EXPECT_EQ(env_flag_not_false("QV_RSVD_TEST_FLAG"), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("QV_RSVD_TEST_FLAG");
  // Six digits follow the point, and the exponent has no plus sign or leading zeros.
  EXPECT_EQ(format_exp6(1234.5678), "1.234568e3");
  EXPECT_EQ(format_exp6(0.25), "2.500000e-1");
  EXPECT_EQ(format_exp6(1.0), "1.000000e0");
  EXPECT_EQ(format_exp6(3.5e-12), "3.500000e-12");
  EXPECT_EQ(format_exp6(6.02e23), "6.020000e23");
  // 256 floats × 4 bytes = 1024 bytes, shown as 1.0 KiB.
  EXPECT_EQ(format_f32_buffer_size(256), "1.0 KiB");
}

}  // namespace
}  // namespace qv
