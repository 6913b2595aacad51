#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "math/blas.h"
#include "math/random.h"
#include "stats/bayes.h"

namespace {

using qv::BayesMethod;

TEST(BayesRng, UnseededChainRefusesToRunWithoutEntropy) {
  qv::os_entropy_failure_for_tests(EIO);
  auto rng = qv::bayes_make_rng(std::nullopt);
  std::vector<double> y{1, 2, 3, 5}, m{0, 1, 0, 1}, x{1, 1, 1, 1};
  qv::BayesDenseInputs in{y, m, x, 4, 1, 1};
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
  EXPECT_NE(a->next_u64(), b->next_u64());
}

TEST(BayesPackedSwitches, RowsPerBlock) {
  qv::env_set("QV_BAYES_PACKED_ROW_BLOCK", "");
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 100000), 2048u);
  EXPECT_EQ(qv::bayes_packed_row_block(100000, 100000), 41u);
  EXPECT_EQ(qv::bayes_packed_row_block(5000000, 100000), 8u);
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 300), 300u);
  EXPECT_EQ(qv::bayes_packed_row_block(1000, 0), 1u);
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

TEST(BayesChain, GeneticVarianceOfFittedValues) {
  // g = y - e - X b with q = 2; sample variance with divisor n - 1.
  std::vector<double> y{3, 1, 4, 1, 5}, e{0.5, -0.5, 0.25, 0, 1}, x{1, 2, 1, 0, 1, 1, 1, 3, 1, -1}, b{0.5, 0.25};
  std::vector<double> g(5);
  double mean = 0;
  for (int i = 0; i < 5; ++i) {
    g[i] = y[i] - e[i] - x[2 * i] * b[0] - x[2 * i + 1] * b[1];
    mean += g[i] / 5;
  }
  double ss = 0;
  for (double v : g) ss += (v - mean) * (v - mean);
  EXPECT_NEAR(qv::bayes_genetic_variance(y, e, x, b, 5, 2), ss / 4, 1e-14);
}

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
  s.n_iter = 0;
  s.burnin = 0;
  EXPECT_EQ(msg(BayesMethod::A, f.in()), "No posterior samples kept (check burnin/thin)");
}

TEST(BayesDenseSampler, NativeLoopsAgreeWithBlasToRounding) {
  const uint64_t n = 50, p = 9;
  std::vector<double> y(n), m(n * p), x(n, 1.0);
  uint64_t st = 12345;
  auto next = [&] {
    st = st * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(st >> 11) * 0x1.0p-53 - 0.5;
  };
  for (auto& v : m) v = next();
  for (uint64_t i = 0; i < n; ++i) y[i] = m[i] + m[n + i] + next();
  qv::BayesDenseInputs in{y, m, x, n, p, 1};
  qv::BayesChainSettings s{40, 10, 1, 5};
  for (auto method : {BayesMethod::A, BayesMethod::B, BayesMethod::Cpi}) {
    auto blas = qv::bayes_sample_dense(method, in, s, {});
    qv::sgemm_backend_override_for_tests(qv::SgemmBackend::Native);
    auto native = qv::bayes_sample_dense(method, in, s, {});
    qv::sgemm_backend_override_for_tests(std::nullopt);
    ASSERT_TRUE(blas.ok() && native.ok());
    EXPECT_NEAR(blas->h2_mean, native->h2_mean, 1e-9);
    EXPECT_NEAR(blas->var_e_mean, native->var_e_mean, 1e-9 * blas->var_e_mean);
    for (uint64_t j = 0; j < p; ++j) EXPECT_NEAR(blas->beta_mean[j], native->beta_mean[j], 1e-9);
  }
}

}  // namespace
