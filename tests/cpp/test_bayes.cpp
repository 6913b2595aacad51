/*
 * Checks the Bayesian marker-effect samplers and their switches. When entropy cannot be read, an
 * unseeded chain must fail with a fixed message. The packed sampler's row-block size and
 * pre-decoding limit follow environment values; the pre-decoding switches are read once per
 * process, so they are tested in re-executed child processes. The packed sampler's input checks
 * run in a fixed order, its row-block path gives the same posterior means as the dense sampler on
 * the same standardised values, and the dense sampler's native loops match BLAS to rounding.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "math/blas.h"
#include "math/random.h"
#include "stats/bayes.h"

namespace {

using qv::BayesMethod;

TEST(BayesRng, UnseededChainRefusesToRunWithoutEntropy) {
  // Makes the entropy read fail with EIO; it is switched off again before any assertion, so a
  // failed ASSERT cannot leave it on for later tests.
  qv::os_entropy_failure_for_tests(EIO);
  auto rng = qv::bayes_make_rng(std::nullopt);
  std::vector<double> y{1, 2, 3, 5}, m{0, 1, 0, 1}, x{1, 1, 1, 1};
  // Four samples, one marker column and one covariate column.
  qv::BayesDenseInputs in{y, m, x, 4, 1, 1};
  // Default settings carry no seed, so the dense sampler meets the same entropy failure and must
  // report the same text.
  auto r = qv::bayes_sample_dense(BayesMethod::A, in, {}, {});
  qv::os_entropy_failure_for_tests(0);
  ASSERT_FALSE(rng.ok());
  EXPECT_EQ(rng.error().msg,
            "could not read operating-system entropy for an unseeded chain: Input/output error (os error 5); "
            "pass a seed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, rng.error().msg);
  // Seeded chains never read entropy; unseeded keys differ.
  EXPECT_TRUE(qv::bayes_make_rng(7).ok());
  auto a = qv::bayes_make_rng(std::nullopt), b = qv::bayes_make_rng(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two unseeded generators must draw different first words.
  EXPECT_NE(a->next_u64(), b->next_u64());
}

TEST(BayesPackedSwitches, RowsPerBlock) {
  // An empty value leaves the default in force.
  qv::env_set("QV_BAYES_PACKED_ROW_BLOCK", "");
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 100000), 2048u);
  EXPECT_EQ(qv::bayes_packed_row_block(100000, 100000), 41u);
  EXPECT_EQ(qv::bayes_packed_row_block(5000000, 100000), 8u);
  // The result never exceeds the second argument: 300 caps the default of 2048, and 0 still gives
  // 1.
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 300), 300u);
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 0), 1u);
  // Only a positive decimal integer, with optional surrounding spaces and a leading plus, replaces
  // the default; zero, negatives, exponents and letters fall back to 2048, and any value is capped
  // at 300.
  const struct { const char* value; uint64_t rows; } cases[] = {
      {"0", 2048}, {"x", 2048}, {"-5", 2048}, {"1e3", 2048}, {" 7 ", 7}, {"+9", 9}, {"100000", 300}, {"1", 1}};
  for (const auto& c : cases) {
    qv::env_set("QV_BAYES_PACKED_ROW_BLOCK", c.value);
    EXPECT_EQ(qv::bayes_packed_row_block(1000, 300) , std::min<uint64_t>(c.rows, 300)) << c.value;
  }
  qv::env_set("QV_BAYES_PACKED_ROW_BLOCK", "");
}

TEST(BayesPackedSwitches, PredecodeLimits) {
  // Default limits (the switches are unset in the test environment).
  EXPECT_TRUE(qv::bayes_predecode_fits(80'000'000, 1));
  EXPECT_TRUE(qv::bayes_predecode_fits(8'000, 10'000));
  EXPECT_FALSE(qv::bayes_predecode_fits(80'000'001, 1));
  EXPECT_FALSE(qv::bayes_predecode_fits(uint64_t{1} << 40, uint64_t{1} << 40));
  EXPECT_FALSE(qv::bayes_predecode_fits(0, 5));
  EXPECT_FALSE(qv::bayes_predecode_fits(100, 0));
}

// The pre-decoding switches are read once per process: each setting runs in
// a fresh process (threadsafe death-test style re-executes the binary).
TEST(BayesPackedSwitchesDeathTest, SwitchesReadOnceSetTheLimits) {
  // Threadsafe style re-executes the test binary for each child, so every case reads the switches
  // afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A size of 1 MB admits 131072 values, which is 1048576 bytes at eight bytes each, and 512
  // admits 67108864 the same way. Unparsable or non-positive sizes and unrecognised switch values
  // keep the 80'000'000 limit, while "off" or "no", in any case and with spaces, turn pre-decoding
  // off.
  const struct { const char* predecode; const char* max_mb; uint64_t fits, fails; } cases[] = {
      {nullptr, "1", 131072, 131073},
      {nullptr, "+512", 67108864, 67108865},
      {nullptr, "0", 80000000, 80000001},
      {nullptr, "-5", 80000000, 80000001},
      {nullptr, "1e3", 80000000, 80000001},
      {nullptr, "abc", 80000000, 80000001},
      {"2", nullptr, 80000000, 80000001},
      {"maybe", nullptr, 80000000, 80000001},
      {"", nullptr, 80000000, 80000001},
      {" OFF ", nullptr, 0, 2},
      {"No", nullptr, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.predecode) qv::env_set("QV_BAYES_PACKED_PREDECODE", c.predecode);
          if (c.max_mb) qv::env_set("QV_BAYES_PACKED_PREDECODE_MAX_MB", c.max_mb);
          const bool ok = (c.fits == 0 || qv::bayes_predecode_fits(c.fits, 1)) && !qv::bayes_predecode_fits(c.fails, 1);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.predecode ? c.predecode : "-") << " " << (c.max_mb ? c.max_mb : "-");
  }
}

TEST(BayesChain, GeneticVarianceOfFittedValues) {
  // g = y - e - X b with q = 2; sample variance with divisor n - 1.
  std::vector<double> y{3, 1, 4, 1, 5}, e{0.5, -0.5, 0.25, 0, 1}, x{1, 2, 1, 0, 1, 1, 1, 3, 1, -1}, b{0.5, 0.25};
  std::vector<double> g(5);
  double mean = 0;
  for (int i = 0; i < 5; ++i) {
    // x is row-major n by q: for i = 0, g = 3 - 0.5 - (1 * 0.5 + 2 * 0.25) = 1.5.
    g[i] = y[i] - e[i] - x[2 * i] * b[0] - x[2 * i + 1] * b[1];
    mean += g[i] / 5;
  }
  double ss = 0;
  for (double v : g) ss += (v - mean) * (v - mean);
  EXPECT_NEAR(qv::bayes_genetic_variance(y, e, x, b, 5, 2), ss / 4, 1e-14);
}

// Six samples need twelve bits, so each of the three rows takes two bytes.
struct PackedFixture {
  // 3 rows of 6 samples, two bytes per row.
  std::vector<uint8_t> packed{0x1B, 0x0E, 0xE4, 0x03, 0x93, 0x0B};
  std::vector<double> y{1, 2, 0, 3, 5, 4};
  std::vector<double> x = std::vector<double>(6, 1.0);
  bool flip[3] = {false, true, false};
  std::vector<float> maf{0.2f, 0.3f, 0.4f}, mean{1.0f, 0.8f, 1.2f}, inv_sd{1.0f, 1.5f, 0.9f};
  std::vector<uint64_t> samples{0, 1, 2, 3, 4, 5};
  qv::BayesPackedInputs in() {
    qv::BayesPackedInputs r;
    r.y = y;
    r.packed = packed;
    r.bytes_per_snp = 2;
    r.n_samples = 6;
    r.row_flip = {flip, 3};
    r.row_maf = maf;
    r.row_mean = mean;
    r.row_inv_sd = inv_sd;
    r.sample_indices = samples;
    r.x = x;
    r.n = 6;
    r.m = 3;
    r.q = 1;
    return r;
  }
};

TEST(BayesPackedSampler, DirectCallChecksInOrder) {
  PackedFixture f;
  qv::BayesChainSettings s{20, 5, 1, 3};
  auto msg = [&](BayesMethod method, qv::BayesPackedInputs in, qv::BayesPriorInputs pr = {}) {
    auto r = qv::bayes_sample_packed(method, in, s, pr, nullptr);
    return r.ok() ? std::string("ok") : r.error().msg;
  };
  // Earlier broken inputs stay in place where the messages show the order: with short maf rows and
  // n = 1 the n check reports first, and a short row_mean still loses to the bad prob_in.
  auto in = f.in();
  in.row_maf = in.row_maf.first(2);
  EXPECT_EQ(msg(BayesMethod::A, in), "row metadata length mismatch with packed rows");
  in.n = 1;
  EXPECT_EQ(msg(BayesMethod::A, in), "n must be > 1");
  in = f.in();
  in.row_mean = in.row_mean.first(1);
  qv::BayesPriorInputs pr;
  pr.prob_in = 1.0;
  EXPECT_EQ(msg(BayesMethod::B, in, pr), "prob_in must be in (0, 1)");
  in = f.in();
  in.y = in.y.first(5);
  EXPECT_EQ(msg(BayesMethod::Cpi, in), "y length mismatch with sample_indices");
  in = f.in();
  in.x = in.x.first(5);
  EXPECT_EQ(msg(BayesMethod::Cpi, in), "X has incompatible dimensions");
  EXPECT_EQ(msg(BayesMethod::Cpi, f.in()), "ok");
  // With zero iterations and zero burn-in no sample is kept, even though every input is valid.
  s.n_iter = 0;
  s.burnin = 0;
  EXPECT_EQ(msg(BayesMethod::A, f.in()), "No posterior samples kept (check burnin/thin)");
}

// Standardised values of the fixture's rows, computed here in float32.
std::vector<double> decoded_fixture(const PackedFixture& f) {
  std::vector<double> out;
  for (int j = 0; j < 3; ++j) {
    const float d00 = f.flip[j] ? 2.0f : 0.0f, d11 = f.flip[j] ? 0.0f : 2.0f;
    const float table[4] = {(d00 - f.mean[j]) * f.inv_sd[j], 0.0f, (1.0f - f.mean[j]) * f.inv_sd[j],
                            (d11 - f.mean[j]) * f.inv_sd[j]};
    for (uint64_t i = 0; i < 6; ++i)
      out.push_back(table[(f.packed[2 * j + i / 4] >> (2 * (i % 4))) & 3]);
  }
  return out;
}

// Runs in its own process: the row-block road (pre-decoding off, two rows per
// block) against the dense chain on the same values. Returns the number of
// mismatches (2 when a chain fails).
int row_block_child() {
  // Set before anything reads the switches, since they are read once per process.
  qv::env_set("QV_BAYES_PACKED_PREDECODE", "off");
  qv::env_set("QV_BAYES_PACKED_ROW_BLOCK", "2");
  PackedFixture f;
  // X is 6 by 2, row-major, with a first column of ones.
  f.x = {1, 0.5, 1, -1, 1, 2, 1, 0, 1, 1.5, 1, -0.5};
  auto in = f.in();
  in.q = 2;
  const auto m = decoded_fixture(f);
  qv::BayesDenseInputs dense{f.y, m, f.x, 6, 3, 2};
  qv::BayesChainSettings s{60, 10, 1, 17};
  int bad = 0;
  for (auto method : {BayesMethod::A, BayesMethod::B, BayesMethod::Cpi}) {
    auto r = qv::bayes_sample_packed(method, in, s, {}, nullptr);
    auto d = qv::bayes_sample_dense(method, dense, s, {});
    if (!r.ok() || !d.ok()) return 2;
    if (method != BayesMethod::A) continue;  // an inclusion may flip on rounding
    // Each summary differing by more than 1e-9 adds one mismatch: h2, three marker effects and two
    // covariate effects.
    bad += std::abs(r->h2_mean - d->h2_mean) > 1e-9;
    for (int j = 0; j < 3; ++j) bad += std::abs(r->beta_mean[j] - d->beta_mean[j]) > 1e-9;
    for (int k = 0; k < 2; ++k) bad += std::abs(r->b_mean[k] - d->b_mean[k]) > 1e-9;
  }
  return bad;
}

TEST(BayesPackedSamplerDeathTest, RowBlockRoadAgreesWithDenseChain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is its mismatch count, so only full agreement passes.
  EXPECT_EXIT(std::exit(row_block_child()), ::testing::ExitedWithCode(0), "");
}

TEST(BayesDenseSampler, NativeLoopsAgreeWithBlasToRounding) {
  const uint64_t n = 50, p = 9;
  std::vector<double> y(n), m(n * p), x(n, 1.0);
  uint64_t st = 12345;
  // A 64-bit linear congruential step whose top 53 bits give a uniform value in [-0.5, 0.5).
  auto next = [&] {
    st = st * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(st >> 11) * 0x1.0p-53 - 0.5;
  };
  for (auto& v : m) v = next();
  // y follows the first two markers plus noise, so the chain has signal to find.
  for (uint64_t i = 0; i < n; ++i) y[i] = m[i] + m[n + i] + next();
  qv::BayesDenseInputs in{y, m, x, n, p, 1};
  qv::BayesChainSettings s{40, 10, 1, 5};
  for (auto method : {BayesMethod::A, BayesMethod::B, BayesMethod::Cpi}) {
    auto blas = qv::bayes_sample_dense(method, in, s, {});
    // The override is cleared before the assertions, so a failure cannot leave later tests on the
    // native path.
    qv::sgemm_backend_override_for_tests(qv::SgemmBackend::Native);
    auto native = qv::bayes_sample_dense(method, in, s, {});
    qv::sgemm_backend_override_for_tests(std::nullopt);
    ASSERT_TRUE(blas.ok() && native.ok());
    EXPECT_NEAR(blas->h2_mean, native->h2_mean, 1e-9);
    // The residual variance is checked relative to its own size.
    EXPECT_NEAR(blas->var_e_mean, native->var_e_mean, 1e-9 * blas->var_e_mean);
    for (uint64_t j = 0; j < p; ++j) EXPECT_NEAR(blas->beta_mean[j], native->beta_mean[j], 1e-9);
  }
}

}  // namespace
