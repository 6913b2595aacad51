#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/bedmath.h"
#include "math/blas.h"
#include "stats/he.h"

namespace {

// Solve and refit of the moment system: each support the refit can choose,
// the tie that keeps the earlier candidate, and the solver's refusals.
TEST(HeMoments, SolveAndNonNegativeRefit) {
  auto s = qv::he_solve_2x2(2, 1, 1, 1.5, 0.5);
  ASSERT_TRUE(s.ok());
  EXPECT_DOUBLE_EQ(s->x_g, 1.0);
  EXPECT_DOUBLE_EQ(s->x_e, -0.5);
  // x_e < 0: (0, s) leaves 0.5, (g, 0) with g = 0.7 leaves 0.05, (0, 0) 2.5.
  auto f = qv::he_nonneg_fit_2x2(2, 1, 1, 1.5, 0.5, s->x_g, s->x_e);
  EXPECT_EQ(f.support, 2);
  EXPECT_TRUE(f.clipped);
  EXPECT_DOUBLE_EQ(f.x_g, 0.7);
  EXPECT_DOUBLE_EQ(f.x_e, 0.0);
  // Both right-hand sides negative: every candidate floors to (0, 0) with
  // the same residual; the first one (support 1) is kept.
  f = qv::he_nonneg_fit_2x2(2, 1, 1, -1, -1, 0, -1);
  EXPECT_EQ(f.support, 1);
  EXPECT_TRUE(f.clipped);
  EXPECT_EQ(f.x_g, 0.0);
  EXPECT_EQ(f.x_e, 0.0);
  // A free solution is kept unclipped.
  f = qv::he_nonneg_fit_2x2(2, 1, 1, 3, 2, 1, 1);
  EXPECT_EQ(f.support, 0);
  EXPECT_FALSE(f.clipped);
  // Non-finite direct solution with no finite candidate: (0, 0), support 3.
  f = qv::he_nonneg_fit_2x2(0, 0, 0, 0, 0, NAN, NAN);
  EXPECT_EQ(f.support, 3);
  EXPECT_TRUE(f.clipped);

  auto bad = qv::he_solve_2x2(1, 1, 1, 1, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg.rfind("HE 2x2 solve is singular/ill-conditioned: det=0, floor=", 0), 0u);
  bad = qv::he_solve_2x2(1, NAN, 1, 1, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "HE 2x2 solve received non-finite inputs");
}

// Intercept only: P v = v - mean(v); with n = q + 1 one degree of freedom is
// left; n = q fails.
TEST(HeProjection, InterceptAndCovariates) {
  auto p = qv::he_covariate_projection(4, nullptr, 0);
  ASSERT_TRUE(p.ok());
  qv::HeProjectionWorkspace ws;
  std::vector<double> v{1, 2, 3, 6};
  ASSERT_TRUE(qv::project_vec_f64_in_place(*p, v, ws).ok());
  EXPECT_NEAR(v[0], -2, 1e-12);
  EXPECT_NEAR(v[3], 3, 1e-12);
  // Two columns of a block at once, each projected on its own.
  std::vector<float> z{1, 0, 2, 0, 3, 0, 6, 4};
  ASSERT_TRUE(qv::project_mat_f32_in_place(*p, z, 2, ws).ok());
  EXPECT_FLOAT_EQ(z[0], -2);
  EXPECT_FLOAT_EQ(z[1], -1);
  EXPECT_FLOAT_EQ(z[7], 3);
  EXPECT_EQ(qv::project_mat_f32_in_place(*p, z, 3, ws).error().msg,
            "project_mat_f32_in_place length mismatch: got 8, expected 12");

  // x = (0, 1, 2): with the intercept the design spans every linear trend.
  std::vector<double> x{0, 1, 2};
  auto p3 = qv::he_covariate_projection(3, &x, 1);
  ASSERT_TRUE(p3.ok());
  std::vector<double> w{1, 4, 7};
  ASSERT_TRUE(qv::project_vec_f64_in_place(*p3, w, ws).ok());
  for (double e : w) EXPECT_NEAR(e, 0.0, 1e-12);
  std::vector<double> x2{0, 1};
  EXPECT_EQ(qv::he_covariate_projection(2, &x2, 1).error().msg,
            "HE projection requires n > rank(X): n=2, p(with intercept)=2");
  EXPECT_EQ(qv::he_covariate_projection(3, &x, 0).error().msg, "x_cov provided but p_cov == 0");
  EXPECT_EQ(qv::he_covariate_projection(3, nullptr, 1).error().msg, "p_cov > 0 but x_cov is None");
  EXPECT_EQ(qv::he_covariate_projection(4, &x, 1).error().msg, "x_cov length mismatch: got 3, expected 4");
}

// Scaling: frequencies from the training calls (repeats counted per
// repeat), flipped rows, a monomorphic row, and the shape checks.
TEST(HeScaling, TrainingFrequencies) {
  // 5 samples, codes per row: row 0 = 0,2,3,1,3 (dosages 0,1,2,-,2);
  // row 1 all 0 (monomorphic).
  auto pack = [](std::vector<unsigned> c) {
    std::vector<uint8_t> out(2, 0);
    for (size_t i = 0; i < c.size(); ++i) out[i / 4] |= static_cast<uint8_t>(c[i] << (2 * (i % 4)));
    return out;
  };
  std::vector<uint8_t> packed = pack({0, 2, 3, 1, 3});
  auto r1 = pack({0, 0, 0, 0, 0});
  packed.insert(packed.end(), r1.begin(), r1.end());
  const bool flip[2] = {true, false};
  const std::vector<float> maf{0.9f, 0.3f};
  const std::vector<uint64_t> distinct{4, 0, 1, 3}, repeated{4, 4, 0, 1};
  auto a = qv::build_row_standardization_stats(packed, 2, flip, 1e-12f, maf, distinct, nullptr, true, nullptr);
  ASSERT_TRUE(a.ok());
  // Row 0: called 0,1,2 -> s = 3 of 3 calls, flipped: 6 - 3 = 3, p = 0.5.
  EXPECT_FLOAT_EQ(a->row_mean[0], 1.0f);
  EXPECT_FLOAT_EQ(a->row_inv_sd[0], 1.0f / std::sqrt(0.5f));
  EXPECT_EQ(a->row_inv_sd[1], 0.0f);
  EXPECT_EQ(a->m_used, 1u);
  auto b = qv::build_row_standardization_stats(packed, 2, flip, 1e-12f, maf, repeated, nullptr, true, nullptr);
  ASSERT_TRUE(b.ok());
  // Repeats: dosages 2,2,0,1 -> s = 5 of 4 calls, flipped 8 - 5 = 3, p = 3/8.
  EXPECT_FLOAT_EQ(b->row_mean[0], 0.75f);
  // Without training frequencies the flipped maf 0.9 reads 0.1.
  auto c = qv::build_row_standardization_stats(packed, 2, flip, 1e-12f, maf, distinct, nullptr, false, nullptr);
  EXPECT_FLOAT_EQ(c->row_mean[0], 0.2f);
  EXPECT_FLOAT_EQ(c->row_mean[1], 0.6f);
  EXPECT_EQ(c->m_used, 2u);

  const std::vector<uint64_t> idx{0, 2};
  EXPECT_EQ(qv::build_row_standardization_stats(packed, 2, flip, 1e-12f, maf, distinct, &idx, true, nullptr)
                .error().msg,
            "build_row_standardization_stats: row index out of bounds");
  const std::vector<float> nan_maf{NAN, 0.1f};
  EXPECT_EQ(qv::build_row_standardization_stats(packed, 2, flip, 1e-12f, nan_maf, distinct, nullptr, true, nullptr)
                .error().msg,
            "row_maf contains non-finite values");
  EXPECT_EQ(qv::build_row_standardization_stats(packed, 3, flip, 1e-12f, maf, distinct, nullptr, true, nullptr)
                .error().msg,
            "build_row_standardization_stats: packed length mismatch");
}

// K z on both back ends, any block size, equals the dense product.
TEST(HeGrmApply, BlocksAndBackEnds) {
  const uint64_t n = 9, m = 7, cols = 3;
  std::vector<uint8_t> packed(m * 3);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> flips(m, 0);
  flips[2] = 1;
  std::vector<float> mean(m), inv(m);
  for (uint64_t j = 0; j < m; ++j) {
    mean[j] = 0.2f + 0.2f * static_cast<float>(j % 4);
    inv[j] = j == 5 ? 0.0f : 1.0f + 0.1f * static_cast<float>(j);
  }
  std::vector<uint64_t> samples{8, 0, 3, 3, 5, 1, 2, 7, 6};
  std::vector<float> z(n * cols);
  for (size_t i = 0; i < z.size(); ++i) z[i] = std::sin(static_cast<float>(i));
  // Dense reference of S (m x n) from the same codes.
  std::vector<double> s(m * n);
  for (uint64_t j = 0; j < m; ++j)
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned code = (packed[j * 3 + samples[i] / 4] >> (2 * (samples[i] % 4))) & 3;
      double g = code == 0 ? 0 : code == 2 ? 1 : 2;
      if (flips[j]) g = 2 - g;
      s[j * n + i] = code == 1 ? 0.0 : (g - mean[j]) * inv[j];
    }
  std::vector<double> ref(n * cols, 0.0);
  for (uint64_t j = 0; j < m; ++j)
    for (uint64_t l = 0; l < cols; ++l) {
      double u = 0;
      for (uint64_t i = 0; i < n; ++i) u += s[j * n + i] * z[i * cols + l];
      for (uint64_t i = 0; i < n; ++i) ref[i * cols + l] += s[j * n + i] * u / 6.0;
    }
  qv::HeGenotypeOperator op;
  op.src.packed = packed.data();
  op.src.bytes_per_snp = 3;
  op.src.n_samples = 9;
  op.src.row_flip = reinterpret_cast<const bool*>(flips.data());
  op.src.row_mean = mean.data();
  op.src.row_inv_sd = inv.data();
  op.src.n_kept = m;
  op.src.samples = samples;
  op.src.code_table = qv::packed_byte_lut().codes();
  op.m_used = 6.0f;
  for (auto backend : {qv::SgemmBackend::Accelerate, qv::SgemmBackend::Native}) {
    qv::sgemm_backend_override_for_tests(backend);
    for (uint64_t block : {0, 3, 100}) {
      op.block_rows = block;
      qv::GrmApplyWorkspace ws;
      std::vector<float> w(n * cols, 5.0f);
      ASSERT_TRUE(qv::apply_grm_to_mat_f32_with_workspace(op, z, cols, ws, nullptr, w).ok());
      for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], ref[i], 1e-5) << block << " " << i;
    }
  }
  qv::sgemm_backend_override_for_tests(std::nullopt);
  qv::GrmApplyWorkspace ws;
  std::vector<float> w(n * cols);
  EXPECT_EQ(qv::apply_grm_to_mat_f32_with_workspace(op, z, 2, ws, nullptr, w).error().msg,
            "apply_grm_to_mat_f32_with_workspace RHS length mismatch: got 27, expected 18");
  EXPECT_EQ(qv::apply_grm_to_vec_f32_with_workspace(op, z, ws, nullptr).error().msg,
            "apply_grm_to_vec_f32_with_workspace length mismatch: len(vec_in)=27 != n_samples_subset=9");
}

}  // namespace

namespace {

// The whole run on and off a pool, exact and by probes, with covariates and a
// row subset: the same answers, whichever threads do the work.
TEST(HeRun, PoolAndModesAgree) {
  const uint64_t n_samples = 23, m = 40, bps = 6;
  std::vector<uint8_t> packed(m * bps);
  uint64_t x = 12345;
  for (auto& b : packed) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(x >> 56);
  }
  auto make = [&](bool exact, qv::Pool* pool) {
    qv::HeRunInput in;
    in.packed = packed.data();
    in.packed_len = packed.size();
    in.bytes_per_snp = bps;
    in.n_samples = n_samples;
    std::vector<uint64_t> rows;
    for (uint64_t j = 0; j < m; j += 2) rows.push_back(j);
    in.row_index = rows;
    in.row_flip.assign(rows.size(), 0);
    in.row_flip[3] = 1;
    in.row_maf.assign(rows.size(), 0.3f);
    for (uint64_t i = 0; i < 20; ++i) in.sample_idx.push_back((i * 7) % n_samples);
    for (uint64_t i = 0; i < 20; ++i) in.y_train.push_back(std::sin(0.7 * static_cast<double>(i)) * 3.0 + 1.0);
    std::vector<double> cov(20);
    for (uint64_t i = 0; i < 20; ++i) cov[i] = std::cos(static_cast<double>(i));
    in.x_cov = cov;
    in.p_cov = 1;
    in.trace_samples = 7;
    in.trace_probe_batch = 3;
    in.block_rows = 6;
    in.exact_trace_debug = exact;
    in.pool = pool;
    return in;
  };
  auto pool = qv::Pool::for_threads(4);
  ASSERT_TRUE(pool.ok());
  for (bool exact : {false, true}) {
    auto a = qv::he_regression_run(make(exact, nullptr));
    auto b = qv::he_regression_run(make(exact, &*pool));
    ASSERT_TRUE(a.ok()) << a.error().msg;
    ASSERT_TRUE(b.ok()) << b.error().msg;
    EXPECT_EQ(a->exact_trace, exact);
    EXPECT_EQ(a->df_resid, 18.0);
    EXPECT_NEAR(a->trace_pkp, b->trace_pkp, 1e-5 * std::fabs(a->trace_pkp));
    EXPECT_NEAR(a->trace_pkp2_raw, b->trace_pkp2_raw, 1e-5 * a->trace_pkp2_raw);
    EXPECT_NEAR(a->ypkpy, b->ypkpy, 1e-5 * a->ypkpy);
    EXPECT_NEAR(a->sigma_e2, b->sigma_e2, 1e-4 * (1 + std::fabs(a->sigma_e2)));
  }
}

}  // namespace
