/*
 * Tests the preconditioned conjugate gradient solver and the standardized-genotype products it
 * works with. pcg_solve is checked against Eigen solves on dense and diagonal operators and
 * through its edge cases, and pcg_report_progress on which steps it reports and when it checks for
 * interrupts. The standardized decode and the Z v and Z'u row products are checked against dense
 * double references built from the same 2-bit codes, and rrblup_pcg_run against a dual-form ridge
 * solve. The large-block test picks the Z'u loop through an environment setting and clears it at
 * the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "math/pcg.h"
#include "stats/common.h"
#include "stats/gs_native.h"

namespace {

using qv::PcgApply;
using qv::PcgPreconditioner;
using qv::PcgProgressFn;

// A dense SPD operator in single precision.
struct Dense {
  size_t n;
  std::vector<float> a;  // row-major
  // The returned function captures this, so the Dense must outlive every call to it.
  PcgApply apply() const {
    return [this](std::span<const float> v) -> qv::Result<std::vector<float>> {
      std::vector<float> out(n, 0.0f);
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) out[i] += a[i * n + j] * v[j];
      return out;
    };
  }
};

// X X' is positive semidefinite; adding ridge times the identity makes every eigenvalue at least
// ridge before the rounding to float.
Dense random_spd(size_t n, unsigned seed, double ridge) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd x(n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) x(i, j) = nd(gen);
  Eigen::MatrixXd a = x * x.transpose() + ridge * Eigen::MatrixXd::Identity(n, n);
  // Rounded to float here, and the Eigen reference below reads these rounded values, so the solver
  // and the reference see the same matrix.
  Dense d{n, std::vector<float>(n * n)};
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) d.a[i * n + j] = static_cast<float>(a(i, j));
  return d;
}

// Records every step handed to the progress function and always returns ok, so it never stops a
// solve.
struct Steps {
  std::vector<uint64_t> seen;
  PcgProgressFn fn() {
    return [this](uint64_t step, uint64_t, double) {
      seen.push_back(step);
      return qv::ok_status();
    };
  }
};

TEST(PcgSolve, SolvesAnSpdSystemAgainstEigen) {
  for (size_t n : {5u, 40u, 20000u}) {
    // n = 20000 takes the pool path of the reductions and updates; a diagonal
    // operator keeps the reference cheap.
    std::vector<float> b(n), diag(n, 1.0f);
    std::mt19937 gen(7);
    std::normal_distribution<float> nd;
    for (auto& x : b) x = nd(gen);
    Steps steps;
    qv::Result<qv::PcgResult> r = qv::err("unset");
    std::vector<double> want(n);
    if (n <= 40) {
      Dense d = random_spd(n, 3, 2.0);
      // Jacobi preconditioner: the inverse of each diagonal entry.
      for (size_t i = 0; i < n; ++i) diag[i] = 1.0f / d.a[i * n + i];
      Eigen::MatrixXd a(n, n);
      Eigen::VectorXd bb(n);
      for (size_t i = 0; i < n; ++i) {
        bb(i) = b[i];
        for (size_t j = 0; j < n; ++j) a(i, j) = d.a[i * n + j];
      }
      // Solved in double on the float matrix, so the gap left over comes from the PCG solve.
      Eigen::VectorXd x = a.ldlt().solve(bb);
      for (size_t i = 0; i < n; ++i) want[i] = x(i);
      r = qv::pcg_solve(b, 500, d.apply(), PcgPreconditioner{diag}, 1e-7, 1e-20, steps.fn());
    } else {
      std::vector<float> scale(n);
      // Scale cycles through 1 to 17, so the operator has 17 distinct eigenvalues and CG with an
      // identity preconditioner needs at most 17 steps in exact arithmetic, well under the 50
      // allowed.
      for (size_t i = 0; i < n; ++i) scale[i] = 1.0f + static_cast<float>(i % 17);
      // A diagonal operator is inverted entry by entry, giving the exact answer b / scale.
      for (size_t i = 0; i < n; ++i) want[i] = b[i] / scale[i];
      PcgApply ap = [&](std::span<const float> v) -> qv::Result<std::vector<float>> {
        std::vector<float> o(n);
        for (size_t i = 0; i < n; ++i) o[i] = scale[i] * v[i];
        return o;
      };
      auto pool_r = qv::Pool::for_threads(3);
      qv::Pool pool = std::move(pool_r.value());
      // The pool rides in the preconditioner, and with 20000 entries the solver's reductions and
      // updates run on it.
      r = qv::pcg_solve(b, 50, ap, PcgPreconditioner{diag, &pool}, 1e-7, 1e-20, steps.fn());
    }
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_TRUE(r->converged);
    EXPECT_LE(r->rel_residual, 1e-7);
    // One progress call at step 0 and one after each iteration, hence iterations + 1.
    EXPECT_EQ(steps.seen.size(), r->iterations + 1);
    double worst = 0.0, scale = 0.0;
    for (size_t i = 0; i < n; ++i) {
      worst = std::max(worst, std::abs(r->x[i] - want[i]));
      scale = std::max(scale, std::abs(want[i]));
    }
    // Max error relative to the largest entry of the answer; looser than the residual bound since
    // x is float.
    EXPECT_LT(worst / scale, 1e-4) << "n=" << n;
  }
}

TEST(PcgSolve, EdgeCases) {
  Dense d = random_spd(4, 1, 1.0);
  std::vector<float> ones(4, 1.0f);
  // Identity preconditioner for the edge cases.
  PcgPreconditioner pc{ones};
  {  // n = 0: converged at once, no progress step
    Steps s;
    // Empty right-hand side.
    auto r = qv::pcg_solve({}, 10, d.apply(), pc, 1e-6, 1e-20, s.fn());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->converged && r->x.empty() && r->iterations == 0 && r->rel_residual == 0.0);
    EXPECT_TRUE(s.seen.empty());
  }
  {  // max_iter = 0: zeros, not converged, no progress step
    Steps s;
    // No iterations allowed: x stays at its zero start and the call still succeeds.
    auto r = qv::pcg_solve(ones, 0, d.apply(), pc, 1e-6, 1e-20, s.fn());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->x, std::vector<float>(4, 0.0f));
    EXPECT_TRUE(s.seen.empty());
  }
  {  // b = 0: one progress call (step 0), converged with rel 0
    Steps s;
    std::vector<float> zero(4, 0.0f);
    // A zero right-hand side reports a relative residual of 0 instead of dividing by its zero
    // norm.
    auto r = qv::pcg_solve(zero, 10, d.apply(), pc, 1e-6, 1e-20, s.fn());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->converged && r->iterations == 0 && r->rel_residual == 0.0);
    EXPECT_EQ(s.seen, std::vector<uint64_t>{0});
  }
  {  // an infinite entry of b fails before any progress step
    Steps s;
    std::vector<float> b = {1.0f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
    auto r = qv::pcg_solve(b, 10, d.apply(), pc, 1e-6, 1e-20, s.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "PCG invalid RHS norm.");
    EXPECT_TRUE(s.seen.empty());
  }
  {  // an operator of the wrong length
    Steps s;
    PcgApply shortop = [](std::span<const float>) -> qv::Result<std::vector<float>> {
      // Returns 3 values for a 4-entry input.
      return std::vector<float>(3);
    };
    auto r = qv::pcg_solve(ones, 10, shortop, pc, 1e-6, 1e-20, s.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "PCG apply_a length mismatch: got 3, expected 4");
  }
  {  // a singular direction (p'Ap = 0) stops unconverged after 0 steps; a
     // NaN curvature likewise
    for (float v : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
      Steps s;
      PcgApply zero = [v](std::span<const float> p) -> qv::Result<std::vector<float>> {
        // Every output is v, so p'Ap is 0 for v = 0 and NaN for v = NaN.
        return std::vector<float>(p.size(), v);
      };
      auto r = qv::pcg_solve(ones, 10, zero, pc, 1e-6, 1e-20, s.fn());
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->converged);
      EXPECT_EQ(r->iterations, 0u);
      // x never moves from 0, so the residual is still b and its relative size is 1.
      EXPECT_DOUBLE_EQ(r->rel_residual, 1.0);
    }
  }
  {  // the progress step's error ends the solve with its text
    PcgProgressFn fail = [](uint64_t step, uint64_t, double) -> qv::Status {
      // Step 2 fails; the 1e-12 tolerance on a 30x30 system with a ridge of only 0.1 keeps the
      // solve running that far.
      if (step == 2) return qv::err("ValueError: stop");
      return qv::ok_status();
    };
    Dense big = random_spd(30, 2, 0.1);
    std::vector<float> b(30, 1.0f), id(30, 1.0f);
    auto r = qv::pcg_solve(b, 100, big.apply(), PcgPreconditioner{id}, 1e-12, 1e-20, fail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "ValueError: stop");
  }
  {  // max_iter reached: not converged, iterations = max_iter
    Steps s;
    Dense big = random_spd(30, 2, 0.1);
    std::vector<float> b(30, 1.0f), id(30, 1.0f);
    // A limit of 3 iterations with a 1e-12 tolerance ends by count.
    auto r = qv::pcg_solve(b, 3, big.apply(), PcgPreconditioner{id}, 1e-12, 1e-20, s.fn());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->iterations, 3u);
    EXPECT_EQ(s.seen, (std::vector<uint64_t>{0, 1, 2, 3}));
  }
}

// The progress step reports at 0, every progress_every steps and max_iter,
// and checks for Ctrl+C at every multiple of 8.
struct CountingSink final : qv::ProgressSink {
  std::vector<uint64_t> calls;
  int checks = 0;
  // Claims a callback, so pcg_report_progress sends its points here.
  bool has_callback() const override { return true; }
  qv::Status point(uint64_t d, uint64_t) override { calls.push_back(d); return qv::ok_status(); }
  qv::Status check_interrupt() override { ++checks; return qv::ok_status(); }
  qv::Status point_rel(uint64_t d, uint64_t, double) override { calls.push_back(d); return qv::ok_status(); }
};

TEST(PcgReportProgress, ReportedStepsAndChecks) {
  CountingSink sink;
  qv::PcgProgress p;
  p.progress_every = 5;
  p.sink = &sink;
  // With progress_every 5 and a last step of 12, the steps reported are 0, 5 and 10, plus 12 as
  // the final one.
  for (uint64_t step = 0; step <= 12; ++step) ASSERT_TRUE(qv::pcg_report_progress(p, step, 12, 0.5).ok());
  EXPECT_EQ(sink.calls, (std::vector<uint64_t>{0, 5, 10, 12}));
  EXPECT_EQ(sink.checks, 2);  // steps 0 and 8
  p = qv::PcgProgress{};
  // The largest uint64 as the interval: the next report step would overflow, so only step 0 and
  // the final step 4 are reported.
  p.progress_every = std::numeric_limits<uint64_t>::max();
  p.sink = &sink;
  sink.calls.clear();
  for (uint64_t step = 0; step <= 4; ++step) ASSERT_TRUE(qv::pcg_report_progress(p, step, 4, 0.5).ok());
  EXPECT_EQ(sink.calls, (std::vector<uint64_t>{0, 4}));  // the saturating sum never wraps
}

// A row whose inv_sd is 0 decodes to zeros whatever its mean holds.
TEST(StandardizedDecode, RowWithoutScaleIsZeroForAnyMean) {
  const uint64_t n = 150;  // long enough for the vector paths
  std::vector<uint8_t> packed(3 * qv::bed_bytes_per_snp(n));
  std::mt19937 gen(1);
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  const bool flip[3] = {false, true, false};
  // NaN and infinite means: a zero inv_sd must still give 0, though 0 times infinity or NaN is
  // NaN.
  const float mean[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.4f};
  const float inv_sd[3] = {0.0f, 0.0f, 0.0f};
  for (bool all : {true, false}) {
    std::vector<uint64_t> sel(n);
    // all = true takes the whole-sample path; false takes the subset path with the samples
    // reversed.
    for (uint64_t i = 0; i < n; ++i) sel[i] = all ? i : n - 1 - i;
    qv::StandardizedBlockArgs a;
    a.packed = packed.data();
    a.bytes_per_snp = qv::bed_bytes_per_snp(n);
    a.n_samples = n;
    a.row_flip = flip;
    a.row_mean = mean;
    a.row_inv_sd = inv_sd;
    a.sample_indices = sel.data();
    a.n_selected = n;
    a.use_all_samples = all;
    // Filled with 1 so any entry the decode skips would fail the check.
    std::vector<float> out(3 * n, 1.0f);
    ASSERT_TRUE(qv::decode_standardized_packed_block_f32(a, out, qv::packed_byte_lut().codes(), nullptr).ok());
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

// Products of a small Z against a dense reference, and their edge cases.
TEST(RowProducts, AgainstDenseAndEdges) {
  const uint64_t n = 9, m = 7;
  const uint64_t bps = qv::bed_bytes_per_snp(n);
  std::vector<uint8_t> packed(m * bps);
  std::mt19937 gen(5);
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  const bool flip[7] = {false, true, false, true, false, false, true};
  std::vector<float> mean(m), inv(m);
  for (uint64_t j = 0; j < m; ++j) {
    mean[j] = 0.3f + 0.1f * static_cast<float>(j);
    // Row 4 has no scale, so its Z'u entry must come out exactly 0, checked below.
    inv[j] = j == 4 ? 0.0f : 1.0f / (1.0f + static_cast<float>(j));
  }
  // Sample 3 appears twice and the order is shuffled.
  const std::vector<uint64_t> samples = {8, 0, 3, 3, 5};
  qv::StandardizedRowSource src;
  src.packed = packed.data();
  src.bytes_per_snp = bps;
  src.n_samples = n;
  src.row_flip = flip;
  src.row_mean = mean.data();
  src.row_inv_sd = inv.data();
  src.n_kept = m;
  src.samples = samples;
  src.code_table = qv::packed_byte_lut().codes();
  // Dense Z (double) from the codes.
  std::vector<double> z(samples.size() * m);
  for (uint64_t j = 0; j < m; ++j)
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint8_t c = qv::packed_code(packed.data() + j * bps, samples[i]);
      const double g = c == 0 ? 0 : c == 2 ? 1 : 2;
      // Code 1 contributes 0; codes 0, 2 and 3 give 0, 1 and 2, are flipped to 2 - g if asked,
      // then centred and scaled.
      z[i * m + j] = c == 1 ? 0.0 : ((flip[j] ? 2.0 - g : g) - mean[j]) * inv[j];
    }
  std::vector<float> v(m), u(samples.size());
  for (auto& x : v) x = std::normal_distribution<float>()(gen);
  for (auto& x : u) x = std::normal_distribution<float>()(gen);
  qv::NoProgress none;
  auto pool_r = qv::Pool::for_threads(2);
  qv::Pool pool = std::move(pool_r.value());
  // No pool (serial) and a two-thread pool must agree with the reference.
  for (qv::Pool* p : {static_cast<qv::Pool*>(nullptr), &pool}) {
    // Block sizes include 0, a size that leaves a partial block of 7 rows, and one larger than all
    // 7 rows.
    for (uint64_t block : {0u, 1u, 3u, 100u}) {
      auto zv = qv::pcg_x_mul_rows(src, v, block, p, none, nullptr);
      auto ztu = qv::pcg_xt_mul_rows(src, u, block, p, none, nullptr);
      ASSERT_TRUE(zv.ok() && ztu.ok());
      for (size_t i = 0; i < samples.size(); ++i) {
        double want = 0;
        for (uint64_t j = 0; j < m; ++j) want += z[i * m + j] * v[j];
        EXPECT_NEAR((*zv)[i], want, 1e-5);
      }
      for (uint64_t j = 0; j < m; ++j) {
        double want = 0;
        for (size_t i = 0; i < samples.size(); ++i) want += z[i * m + j] * u[i];
        EXPECT_NEAR((*ztu)[j], want, 1e-5);
      }
      EXPECT_EQ((*ztu)[4], 0.0f);
    }
  }
  // u cut to 4 entries for 5 samples.
  auto bad = qv::pcg_xt_mul_rows(src, std::span<const float>(u).first(4), 8, nullptr, none, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "pcg_xt_mul_rows length mismatch: len(u)=4 != n_samples_subset=5");
  // An empty v gives one zero per sample, 5 in all.
  auto no_rows = qv::pcg_x_mul_rows(src, {}, 8, nullptr, none, nullptr);
  ASSERT_TRUE(no_rows.ok());
  EXPECT_EQ(*no_rows, std::vector<float>(5, 0.0f));
  // No samples gives an empty result.
  src.samples = {};
  auto no_samples = qv::pcg_x_mul_rows(src, v, 8, nullptr, none, nullptr);
  ASSERT_TRUE(no_samples.ok() && no_samples->empty());
}

// The whole driver on a small set: kept rows through row_index, repeated and
// reordered training samples, local and test predictions, against a
// double-precision dual-form ridge solve.
TEST(RrblupPcgRun, MatchesDirectRidge) {
  const uint64_t n = 14, rows = 11, bps = qv::bed_bytes_per_snp(n);
  std::vector<uint8_t> packed(rows * bps);
  std::mt19937 gen(21);
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  // Kept rows reach the packed data through row_index, skipping rows 1, 4 and 9 of the 11.
  const std::vector<uint64_t> kept = {0, 2, 3, 5, 6, 7, 8, 10};
  const uint64_t m = kept.size();
  qv::RrblupPcgInput in;
  for (uint64_t j = 0; j < m; ++j) {
    const float p = 0.1f + 0.05f * static_cast<float>(j);
    in.row_mean.push_back(2 * p);
    // Row 3 gets no scale and, below, a NaN mean; its beta must still be exactly 0.
    in.row_inv_sd.push_back(j == 3 ? 0.0f : 1.0f / std::sqrt(2 * p * (1 - p)));
    in.row_flip.push_back(j % 3 == 0);
  }
  in.row_mean[3] = std::numeric_limits<float>::quiet_NaN();
  // 10 training entries, sample 2 twice, in no order.
  in.train_indices = {13, 2, 2, 7, 0, 9, 4, 11, 6, 1};
  const uint64_t nt = in.train_indices.size();
  std::normal_distribution<double> nd;
  double sum = 0;
  for (uint64_t i = 0; i < nt; ++i) {
    in.y_train.push_back(nd(gen) + 2.0);
    sum += in.y_train.back();
  }
  in.y_mean = sum / static_cast<double>(nt);
  for (double y : in.y_train) in.y_centered.push_back(static_cast<float>(y - in.y_mean));
  in.test_indices = {3, 5, 13};
  in.packed = packed.data();
  in.row_index = kept;
  // Positions into the training list: entry 4 is sample 0 and entry 1 is sample 2, matching
  // yhat(4) and yhat(1) below.
  in.train_pred_local = std::vector<uint64_t>{4, 1};
  in.n_kept = m;
  // Blocks of 3 over the 8 kept rows: 3, 3 and 2.
  in.block_rows = 3;
  in.n_train = nt;
  in.bytes_per_snp = bps;
  in.n_samples = n;
  in.code_table = qv::packed_byte_lut().codes();
  in.max_iter = 200;
  in.tol = 1e-7;
  // One fewer than kept, since row 3 has no scale; it is the row divisor of mean_diag below.
  in.n_scaled = m - 1;
  in.lambda = 2.0f;
  in.compute_trainvar = true;
  // Mirrors the standardization, with code 1 and unscaled rows giving 0.
  auto z_of = [&](uint64_t s, uint64_t j) {
    const uint8_t c = qv::packed_code(packed.data() + kept[j] * bps, s);
    if (c == 1 || in.row_inv_sd[j] == 0.0f) return 0.0;
    const double g = c == 0 ? 0 : c == 2 ? 1 : 2;
    return ((in.row_flip[j] ? 2 - g : g) - in.row_mean[j]) * in.row_inv_sd[j];
  };
  Eigen::MatrixXd zt(nt, m);
  Eigen::VectorXd yc(nt);
  for (uint64_t i = 0; i < nt; ++i) {
    yc(i) = in.y_train[i] - in.y_mean;
    for (uint64_t j = 0; j < m; ++j) zt(i, j) = z_of(in.train_indices[i], j);
  }
  // Dual form of ridge: beta = Z'(ZZ' + lambda I)^-1 y, the same as (Z'Z + lambda I)^-1 Z'y,
  // solved in the smaller 10 by 10 space.
  Eigen::MatrixXd k = zt * zt.transpose() + 2.0 * Eigen::MatrixXd::Identity(nt, nt);
  Eigen::VectorXd beta = zt.transpose() * k.ldlt().solve(yc);
  // Centred training predictions, one per training entry.
  Eigen::VectorXd yhat = zt * beta;
  qv::NoProgress none;
  const auto test = in.test_indices;
  const double y_mean = in.y_mean;
  auto r = qv::rrblup_pcg_run(qv::RrblupPcgInput(in), none);  // z_of reads `in` below
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_TRUE(r->converged);
  for (uint64_t j = 0; j < m; ++j) EXPECT_NEAR(r->beta[j], beta(j), 1e-4);
  EXPECT_EQ(r->beta[3], 0.0f);
  ASSERT_EQ(r->train_pred.size(), 2u);
  // Predictions come back with y_mean added.
  EXPECT_NEAR(r->train_pred[0], yhat(4) + y_mean, 1e-4);
  EXPECT_NEAR(r->train_pred[1], yhat(1) + y_mean, 1e-4);
  ASSERT_EQ(r->test_pred.size(), 3u);
  for (size_t t = 0; t < 3; ++t) {
    double want = y_mean;
    for (uint64_t j = 0; j < m; ++j) want += z_of(test[t], j) * beta(j);
    EXPECT_NEAR(r->test_pred[t], want, 1e-4);
  }
  // The diagonal of ZZ' sums to the squared norm of Z; over 10 training entries and 7 scaled rows
  // that is the norm divided by 70.
  const double md = zt.squaredNorm() / (static_cast<double>(nt) * static_cast<double>(m - 1));
  EXPECT_NEAR(r->mean_diag, md, 1e-6 * md);
  // Only finiteness is checked for the variance ratio.
  EXPECT_TRUE(std::isfinite(r->train_var_ratio));
}

// Every block kernel of Z v, and Z'u through the module's own loops, on one
// block of 2^20 values or more (the size from which the own loops may run).
TEST(RowProducts, KernelsAgreeOnALargeBlock) {
  // 1100 x 1000 = 1100000 values, above 2^20 = 1048576.
  const uint64_t n = 1100, m = 1000, bps = qv::bed_bytes_per_snp(n);
  std::vector<uint8_t> packed(m * bps);
  std::mt19937 gen(8);
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  std::vector<uint8_t> flip(m);
  std::vector<float> mean(m), inv(m), v(m);
  for (uint64_t j = 0; j < m; ++j) {
    flip[j] = j % 2;
    mean[j] = 0.2f + 0.001f * static_cast<float>(j % 500);
    inv[j] = 1.0f / (1.0f + 0.01f * static_cast<float>(j % 50));
    v[j] = std::normal_distribution<float>()(gen);
  }
  std::vector<uint64_t> samples(n);
  // 7 shares no factor with 1100 = 4 x 25 x 11, so i*7 mod 1100 hits each sample once.
  for (uint64_t i = 0; i < n; ++i) samples[i] = (i * 7) % n;  // a permutation: the subset decoder
  qv::StandardizedRowSource src;
  src.packed = packed.data();
  src.bytes_per_snp = bps;
  src.n_samples = n;
  // Flags kept as bytes, since std::vector<bool> has no data(), and read as a bool array.
  src.row_flip = reinterpret_cast<const bool*>(flip.data());
  src.row_mean = mean.data();
  src.row_inv_sd = inv.data();
  src.n_kept = m;
  src.samples = samples;
  src.code_table = qv::packed_byte_lut().codes();
  std::vector<double> zv(n, 0.0), ztu(m, 0.0);
  std::vector<float> u(n);
  for (auto& x : u) x = std::normal_distribution<float>()(gen);
  for (uint64_t j = 0; j < m; ++j) {
    // The reference uses the same per-row code table as the kernels, so only summation order and
    // precision differ.
    const qv::CodeValueTable t = qv::standardized_code_table(flip[j], mean[j], inv[j]);
    for (uint64_t i = 0; i < n; ++i) {
      const double z = t[qv::packed_code(packed.data() + j * bps, samples[i])];
      zv[i] += z * v[j];
      ztu[j] += z * u[i];
    }
  }
  qv::NoProgress none;
  auto pool_r = qv::Pool::for_threads(4);
  qv::Pool pool = std::move(pool_r.value());
  using K = qv::XtmulKernel;
  for (bool natural : {false, true}) {
    if (natural)
      for (uint64_t i = 0; i < n; ++i) samples[i] = i;
    src.natural_order = natural;
    if (natural) {  // the reference of the natural order
      std::fill(zv.begin(), zv.end(), 0.0);
      std::fill(ztu.begin(), ztu.end(), 0.0);
      for (uint64_t j = 0; j < m; ++j) {
        const qv::CodeValueTable t = qv::standardized_code_table(flip[j], mean[j], inv[j]);
        for (uint64_t i = 0; i < n; ++i) {
          const double z = t[qv::packed_code(packed.data() + j * bps, i)];
          zv[i] += z * v[j];
          ztu[j] += z * u[i];
        }
      }
    }
    // Every kernel choice, Auto included, must match the reference.
    for (K k : {K::Rows, K::Cols, K::Blas, K::Auto}) {
      qv::PcgTimingPair timing;
      auto out = qv::pcg_x_mul_rows_with(src, v, m, &pool, none, &timing, k);
      ASSERT_TRUE(out.ok());
      for (uint64_t i = 0; i < n; ++i) ASSERT_NEAR((*out)[i], zv[i], 1e-3) << static_cast<int>(k);
      EXPECT_GE(timing.decode, 0.0);
    }
    for (const char* mode : {"parallel", "blas"}) {
      // The environment setting picks the loop pcg_xt_mul_rows uses.
      qv::env_set("QV_ROWMAJOR_F32_KERNEL", mode);
      auto out = qv::pcg_xt_mul_rows(src, u, m, &pool, none, nullptr);
      ASSERT_TRUE(out.ok());
      for (uint64_t j = 0; j < m; ++j) ASSERT_NEAR((*out)[j], ztu[j], 1e-3) << mode;
    }
  }
  // Empties the setting so later tests see the default choice.
  qv::env_set("QV_ROWMAJOR_F32_KERNEL", "");
}

TEST(XtmulKernel, Parse) {
  using K = qv::XtmulKernel;
  // Several spellings map to each kernel.
  const std::vector<std::pair<std::string, K>> cases = {
      {"rows", K::Rows}, {"legacy", K::Rows}, {"row_reduce", K::Rows}, {"cols", K::Cols},
      {"columns", K::Cols}, {"col_chunk", K::Cols}, {"blas", K::Blas}, {"gemm", K::Blas},
      {"auto", K::Auto}, {"fast", K::Auto}};
  for (auto& [v, k] : cases) EXPECT_EQ(qv::parse_xtmul_kernel(v), k) << v;
  // No value at all means Auto.
  EXPECT_EQ(qv::parse_xtmul_kernel(std::nullopt), K::Auto);
}

}  // namespace
