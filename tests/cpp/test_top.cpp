// Ranking-model kernels: the exact objective against a direct transcription
// and finite differences, weight normalisation, the damped Newton solve, the
// missing-aware distance, batch draws and the order of ranked records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "math/chacha.h"
#include "math/random.h"
#include "ml/top.h"

namespace {

// Shared by the weight, rank and standardiser tests to feed non-finite values into each routine.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row-major n by k: entry (i, c) sits at i * k + c, the layout direct_objective and
// top_exact_objective both index; each entry is one standard normal draw from a ChaCha generator
// seeded with `seed`.
std::vector<double> random_matrix(size_t n, size_t k, uint64_t seed) {
  auto rng = qv::ChaChaRng::from_u64_seed(seed, 12);
  std::vector<double> out(n * k);
  for (double& x : out) x = qv::standard_normal(rng);
  return out;
}

// Loss, gradient and Hessian of the softmax ranking loss, written out pair by
// pair with the probabilities formed first.
qv::ObjectiveEval direct_objective(const std::vector<double>& p, const std::vector<double>& t, size_t n, size_t k,
                                   const std::vector<double>& w, double l2) {
  qv::ObjectiveEval ev;
  ev.gradient.assign(k, 0.0);
  ev.hessian.assign(k * k, 0.0);
  // For each anchor i, s[j] is minus the weighted L1 distance from prediction row i to truth row
  // j, so the closest truth row gets the largest score.
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> s(n);
    for (size_t j = 0; j < n; ++j) {
      double d = 0;
      for (size_t c = 0; c < k; ++c) d += w[c] * std::fabs(p[i * k + c] - t[j * k + c]);
      s[j] = -d;
    }
    double z = 0;
    for (size_t j = 0; j < n; ++j) z += std::exp(s[j]);
    // The loss of anchor i is minus the log softmax probability of its own truth row j == i.
    ev.loss += -std::log(std::exp(s[i]) / z);
    // e[a] collects the softmax-weighted mean distance in trait a, while the Hessian first
    // collects the weighted mean of the products da * db.
    std::vector<double> e(k, 0.0);
    for (size_t j = 0; j < n; ++j) {
      const double pj = std::exp(s[j]) / z;
      for (size_t a = 0; a < k; ++a) {
        const double da = std::fabs(p[i * k + a] - t[j * k + a]);
        e[a] += pj * da;
        for (size_t b = 0; b < k; ++b) ev.hessian[a * k + b] += pj * da * std::fabs(p[i * k + b] - t[j * k + b]);
      }
    }
    // Gradient term d_ii,a - E[d_a]; subtracting e[a] * e[b] turns the product means into the
    // covariance of the distances under the softmax.
    for (size_t a = 0; a < k; ++a) {
      ev.gradient[a] += std::fabs(p[i * k + a] - t[i * k + a]) - e[a];
      for (size_t b = 0; b < k; ++b) ev.hessian[a * k + b] -= e[a] * e[b];
    }
  }
  // The penalty 0.5 * l2 * |w|^2 adds l2 * w[a] to the gradient and l2 to each diagonal Hessian
  // entry.
  for (size_t a = 0; a < k; ++a) {
    ev.gradient[a] += l2 * w[a];
    ev.loss += 0.5 * l2 * w[a] * w[a];
    ev.hessian[a * k + a] += l2;
  }
  return ev;
}

TEST(TopExactObjective, MatchesDirectFormAndFiniteDifferences) {
  const size_t n = 23, k = 4;
  const auto p = random_matrix(n, k, 1), t = random_matrix(n, k, 2);
  const std::vector<double> w{0.3, 0.1, 0.45, 0.15};
  const double l2 = 0.05;
  qv::ExactWorkspace ws;
  // One workspace is reused across every call below, including the perturbed ones, so results must
  // not depend on what a previous call left in it.
  auto ev = qv::top_exact_objective(p, t, n, l2, k, w, ws);
  ASSERT_TRUE(ev.ok());
  const auto ref = direct_objective(p, t, n, k, w, l2);
  EXPECT_NEAR(ev->loss, ref.loss, 1e-11 * std::fabs(ref.loss));
  for (size_t a = 0; a < k; ++a) EXPECT_NEAR(ev->gradient[a], ref.gradient[a], 1e-11);
  for (size_t a = 0; a < k * k; ++a) EXPECT_NEAR(ev->hessian[a], ref.hessian[a], 1e-11);

  // Central differences of the loss give the gradient, of the gradient the Hessian.
  const double h = 1e-6;
  // Central differences err by O(h^2) plus rounding near 1e-16 * loss / h, a few times 1e-9 here,
  // well inside the 1e-6 tolerance.
  for (size_t a = 0; a < k; ++a) {
    auto wp = w, wm = w;
    wp[a] += h;
    wm[a] -= h;
    auto ep = qv::top_exact_objective(p, t, n, l2, k, wp, ws);
    auto em = qv::top_exact_objective(p, t, n, l2, k, wm, ws);
    EXPECT_NEAR((ep->loss - em->loss) / (2 * h), ev->gradient[a], 1e-6);
    for (size_t b = 0; b < k; ++b)
      EXPECT_NEAR((ep->gradient[b] - em->gradient[b]) / (2 * h), ev->hessian[a * k + b], 1e-6);
  }
  // Without the Hessian the loss and gradient are the same numbers.
  auto lite = qv::top_exact_objective(p, t, n, l2, k, w, ws, false);
  // Exact equality: asking for no Hessian must not change the arithmetic of the loss or the
  // gradient.
  EXPECT_EQ(lite->loss, ev->loss);
  EXPECT_EQ(lite->gradient, ev->gradient);
  EXPECT_TRUE(lite->hessian.empty());
}

TEST(TopExactObjective, SingleSampleNegativeL2AndErrors) {
  qv::ExactWorkspace ws;
  const std::vector<double> p{1.0, 2.0}, t{3.0, -1.0}, w{0.25, 0.75};
  auto one = qv::top_exact_objective(p, t, 1, 0.5, 2, w, ws);
  // With n = 1 the one candidate has probability 1, so the data term gives 0 and only l2 * w is
  // left: 0.5 * 0.25 = 0.125 and 0.5 * 0.75 = 0.375.
  EXPECT_EQ(one->gradient, (std::vector<double>{0.125, 0.375}));
  // A negative l2 adds no penalty at all: a plain -3 * w would give a gradient of -0.75 and -2.25,
  // yet every output is zero.
  auto neg = qv::top_exact_objective(p, t, 1, -3.0, 2, w, ws);
  EXPECT_EQ(neg->loss, 0.0);
  EXPECT_EQ(neg->gradient, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(neg->hessian, (std::vector<double>(4, 0.0)));
  EXPECT_EQ(qv::top_exact_objective(p, t, 1, 0, 2, std::vector<double>{1.0}, ws).error().msg,
            "exact objective weight length mismatch.");
  EXPECT_EQ(qv::top_exact_objective(p, t, 1, 0, 2, std::vector<double>{1.0, kNan}, ws).error().msg,
            "weights[1] is not finite.");
  // With n = 2 and k = 2 the prediction must hold 4 values; only 2 are given.
  EXPECT_EQ(qv::top_exact_objective(p, t, 2, 0, 2, w, ws).error().msg,
            "y_pred_std length mismatch: len=2 expected=4");
  // Every distance of an anchor overflows: no partition function.
  const std::vector<double> far{0.0, -1e308, 0.0, -1e308};
  // In trait 1 the gap 1e308 - (-1e308) overflows to infinity, so every score is -infinity, each
  // exponential is 0 and the partition function is 0.
  EXPECT_EQ(qv::top_exact_objective(std::vector<double>{0.0, 1e308, 0.0, 1e308}, far, 2, 0, 2,
                                    std::vector<double>{1.0, 1.0}, ws)
                .error()
                .msg,
            "exact objective produced invalid partition function.");
}

TEST(TopWeights, NormaliseFloorsAndRescales) {
  std::vector<double> a{kNan, 2.0, -1.0};
  qv::normalize_weights_inplace(a);
  // NaN and -1 are floored to 1e-12 and then all three are divided by the floored sum 2 + 2e-12.
  const double s = 2.0 + 2e-12;
  EXPECT_EQ(a, (std::vector<double>{1e-12 / s, 2.0 / s, 1e-12 / s}));
  std::vector<double> b{1e308, 1e308};
  qv::normalize_weights_inplace(b);
  // A plain sum of these two would overflow to infinity, yet each comes out exactly 0.5.
  EXPECT_EQ(b, (std::vector<double>{0.5, 0.5}));
  std::vector<double> empty;
  // An empty vector comes back empty with no error.
  qv::normalize_weights_inplace(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(TopWeights, DampedSolveFallsBackToLu) {
  // Indefinite: Cholesky refuses it, LU solves it.
  const std::vector<double> h{1.0, 2.0, 2.0, 1.0}, g{1.0, 0.0};
  // H has eigenvalues 3 and -1; solving H d = -g gives d1 + 2 d2 = -1 and 2 d1 + d2 = 0, so d =
  // (1/3, -2/3), and the 1e-12 damping moves it far less than 1e-9.
  auto d = qv::solve_damped_linear_system(h, g, 1e-12);
  ASSERT_TRUE(d.ok());
  // (H) d = -g  ->  d = (1/3, -2/3)
  EXPECT_NEAR((*d)[0], 1.0 / 3, 1e-9);
  EXPECT_NEAR((*d)[1], -2.0 / 3, 1e-9);
  // The damping is added to the diagonal: (4 + 1) d0 = -1 gives -0.2.
  auto pd = qv::solve_damped_linear_system(std::vector<double>{4.0, 0.0, 0.0, 1.0}, g, 1.0);
  EXPECT_NEAR((*pd)[0], -0.2, 1e-15);
  // An all-zero matrix with zero damping has no solution by either method.
  EXPECT_EQ(qv::solve_damped_linear_system(std::vector<double>{0.0, 0.0, 0.0, 0.0}, g, 0.0).error().msg,
            "failed to solve damped Newton system.");
  EXPECT_EQ(qv::solve_damped_linear_system(h, std::vector<double>{1.0}, 0.0).error().msg,
            "solve_damped_linear_system dimension mismatch.");
}

TEST(TopExactFit, LineSearchThatNeverLowersTheLossStops) {
  // Equal profiles leave the loss flat in w, and the normalised trials all
  // equal the uniform weights: no trial lowers the loss or meets the
  // sufficient-decrease test.
  const size_t n = 3, k = 2;
  const std::vector<double> p{0, 0, 0, 0, 0, 0}, t{1, 1, 1, 1, 1, 1};
  qv::TopFitConfig cfg;
  cfg.max_backtracking = 4;
  // The uniform start is kept: one iteration, no convergence, and weights of exactly 0.5.
  auto fit = qv::fit_exact_newton(p, t, n, k, cfg);
  ASSERT_TRUE(fit.ok());
  EXPECT_FALSE(fit->converged);
  EXPECT_EQ(fit->iterations, 1u);
  EXPECT_EQ(fit->weights, (std::vector<double>{0.5, 0.5}));
  // The BFGS fit takes the same config and also rejects n = 0.
  EXPECT_EQ(qv::fit_exact_bfgs(p, t, 0, k, cfg).error().msg, "exact TOP requires non-empty data.");
}

TEST(TopMinibatch, MissingDistanceExample) {
  const std::vector<double> w{1.0, 3.0}, a{0.0, 0.0}, b{2.0, 4.0};
  // grad starts at 9.0 so the checks show it is overwritten, not added to.
  std::vector<double> grad(2, 9.0);
  auto d = qv::missing_distance_and_grad(a, b, std::vector<uint8_t>{1, 1}, w, grad);
  // The distance is the observed weighted sum over the observed weights: (1 * 2 + 3 * 4) / (1 + 3
  // + 1e-12) = 14 / 4.
  EXPECT_EQ(*d, 14.0 / (4.0 + 1e-12));
  // Each gradient entry is (d_a - D) / W with D = 3.5 and W = 4: (2 - 3.5) / 4 and (4 - 3.5) / 4.
  EXPECT_NEAR(grad[0], (2.0 - 3.5) / 4.0, 1e-12);
  EXPECT_NEAR(grad[1], (4.0 - 3.5) / 4.0, 1e-12);
  // With only trait 0 observed, D = 2 / (1 + 1e-12) ≈ 2, so grad[0] = (2 - 2) / 1 ≈ 0, and the
  // unobserved trait's entry is exactly 0.
  auto d1 = qv::missing_distance_and_grad(a, b, std::vector<uint8_t>{1, 0}, w, grad);
  EXPECT_NEAR(*d1, 2.0, 1e-11);
  EXPECT_NEAR(grad[0], 0.0, 1e-11);
  EXPECT_EQ(grad[1], 0.0);
  EXPECT_EQ(qv::missing_distance_and_grad(a, b, std::vector<uint8_t>{0, 0}, w, grad).error().msg,
            "missing_distance_and_grad received a reference row without observed traits.");
  EXPECT_EQ(qv::missing_distance_and_grad(a, b, std::vector<uint8_t>{1}, w, grad).error().msg,
            "missing_distance_and_grad dimension mismatch.");
}

TEST(TopMinibatch, AdamStepWithBetaOneNeverMoves) {
  qv::AdamState s(3);
  std::vector<double> w{1.0 / 3, 1.0 / 3, 1.0 / 3};
  const auto w0 = w;
  // With 1.0 in the first-moment position the weights stay bitwise equal over five steps, while
  // s.t still counts every step.
  for (int i = 0; i < 5; ++i) qv::adam_step(s, w, std::vector<double>{1.0, -2.0, 3.0}, true, 0.1, 1.0, 0.999, 1e-8);
  EXPECT_EQ(w, w0);
  EXPECT_EQ(s.t, 5u);
}

TEST(TopMinibatch, BatchesAreDistinctSeededAndCoverWhenLarge) {
  // A batch larger than the data is the whole set in index order, one batch per epoch.
  qv::BatchDrawer all(5, 1000, 1);
  EXPECT_EQ(all.batches_per_epoch(), 1u);
  auto b = all.next();
  EXPECT_EQ(std::vector<uint64_t>(b.begin(), b.end()), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(qv::BatchDrawer(10, 0, 1).batch_len(), 2u);
  // Ten items in batches of four take ceil(10 / 4) = 3 batches per epoch.
  EXPECT_EQ(qv::BatchDrawer(10, 4, 1).batches_per_epoch(), 3u);

  // x and y share seed 42 and must draw identical batches; z, seeded 43, must differ from them at
  // least once.
  qv::BatchDrawer x(100, 7, 42), y(100, 7, 42), z(100, 7, 43);
  bool differs = false;
  std::vector<int> hits(100, 0);
  for (int r = 0; r < 2000; ++r) {
    auto bx = x.next();
    std::vector<uint64_t> vx(bx.begin(), bx.end());
    auto by = y.next();
    ASSERT_EQ(vx, std::vector<uint64_t>(by.begin(), by.end()));
    auto bz = z.next();
    differs = differs || vx != std::vector<uint64_t>(bz.begin(), bz.end());
    // Each batch holds 7 distinct indices, all below 100.
    ASSERT_EQ(std::set<uint64_t>(vx.begin(), vx.end()).size(), 7u);
    for (auto v : vx) {
      ASSERT_LT(v, 100u);
      ++hits[v];
    }
  }
  EXPECT_TRUE(differs);
  // 14000 draws over 100 positions: about 140 each.
  for (int h : hits) {
    EXPECT_GT(h, 80);
    EXPECT_LT(h, 200);
  }
}

TEST(TopRank, TotalOrderWithNanAndInfinity) {
  // One trait "a" with weight 1 and an identity standardiser, so each distance is the candidate's
  // value itself.
  auto model = qv::make_top_model({"a"}, {1.0}, qv::Standardizer{{0.0}, {1.0}}, {qv::LinearCalibration{}}, 0, 0,
                                  qv::TopMode::ExactNewton);
  ASSERT_TRUE(model.ok());
  // Many NaN distances mixed with finite and infinite ones.
  std::vector<double> values;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // Multiples of 3 are NaN, other multiples of 7 are infinite, and the rest, (i * 37) % 11,
    // repeat values in 0..10 to force ties.
    values.push_back(i % 3 == 0 ? kNan : i % 7 == 0 ? kInf : static_cast<double>((i * 37) % 11));
    ids.push_back(std::to_string(i));
  }
  auto recs = qv::top_rank_candidates(*model, ids, values, 200, 1, std::vector<double>{0.0});
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 200u);
  std::set<std::string> seen;
  // Checked order: ranks run from 1, non-NaN distances do not decrease, with infinity among them,
  // and equal ones keep ascending ids; once a NaN appears, every later distance is NaN, in
  // ascending id order.
  for (size_t r = 0; r < recs->size(); ++r) {
    const auto& rec = (*recs)[r];
    EXPECT_EQ(rec.rank, r + 1);
    seen.insert(rec.sample_id);
    if (r == 0) continue;
    const auto& prev = (*recs)[r - 1];
    if (std::isnan(prev.distance)) {
      EXPECT_TRUE(std::isnan(rec.distance));
      EXPECT_LT(std::stoi(prev.sample_id), std::stoi(rec.sample_id));
    } else if (!std::isnan(rec.distance)) {
      EXPECT_LE(prev.distance, rec.distance);
      if (prev.distance == rec.distance) EXPECT_LT(std::stoi(prev.sample_id), std::stoi(rec.sample_id));
    }
  }
  EXPECT_EQ(seen.size(), 200u);
  // The query row has two values but the model has one trait.
  EXPECT_EQ(qv::top_rank_candidates(*model, ids, values, 200, 1, std::vector<double>{0.0, 1.0}).error().msg,
            "Standardizer row dimension mismatch.");
  EXPECT_EQ(qv::top_rank_candidates(*model, ids, values, 199, 1, std::vector<double>{0.0}).error().msg,
            "candidate_ids length mismatch.");
}

TEST(TopData, StandardiserAndTransformRules) {
  auto s = qv::Standardizer::fit(std::vector<double>{1.0, 5.0, 3.0, 5.0}, 2, 2);
  ASSERT_TRUE(s.ok());
  // Row-major 2 by 2: column 0 is {1, 3} and column 1 is {5, 5}.
  EXPECT_EQ(s->mean, (std::vector<double>{2.0, 5.0}));
  // A constant column's deviation is the size of its value.
  EXPECT_EQ(s->std, (std::vector<double>{1.0, 5.0}));
  EXPECT_EQ(qv::Standardizer::fit(std::vector<double>{1.0, kInf}, 1, 2).error().msg,
            "standardizer input[1] is not finite.");
  std::vector<double> v{kNan, 2.0, kInf, 4.0};
  qv::Standardizer z{{0.0, 2.0}, {0.0, -1.0}};
  // Column 1's deviation of -1 acts as 1e-12, so v[3] = (4 - 2) / 1e-12; NaN and infinity pass
  // through unchanged.
  ASSERT_TRUE(qv::transform_inplace(z, v, 2, 2).ok());
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], 0.0);
  EXPECT_EQ(v[2], kInf);
  EXPECT_EQ(v[3], 2.0 / 1e-12);
  EXPECT_EQ(qv::transform_inplace(z, v, 1, 4).error().msg, "Standardizer dimension mismatch.");
  // Three rows of two columns need 6 values; v has 4.
  EXPECT_EQ(qv::transform_inplace(z, v, 3, 2).error().msg,
            "transform_inplace input length mismatch: len=4 expected=6");
  EXPECT_EQ(qv::LinearCalibration::fit(std::vector<double>{kNan}, std::vector<double>{1.0}).error().msg,
            "LinearCalibration::fit found no finite samples.");
  // true = 2 * pred at unit size; the sizes apart put the slope past either
  // end: 2^1030, 2^-1080 (no double) and 2^-1030 (subnormal). 2^-1020 holds.
  const std::vector<double> unit_pred{1.0, 2.0, 4.0};
  // e / 2 truncates toward zero and the slope comes out as 2^(e + 1); for -1021, truth = u *
  // 2^-509 and pred = u * 2^511, giving 2^-1020 with intercept 0.
  for (const int e : {1029, -1081, -1031, -1021}) {
    std::vector<double> truth(3), pred(3);
    for (size_t i = 0; i < 3; ++i) {
      truth[i] = std::ldexp(2.0 * unit_pred[i], e / 2);
      pred[i] = std::ldexp(unit_pred[i], e / 2 - e);
    }
    auto line = qv::LinearCalibration::fit(truth, pred);
    if (e == -1021) {
      ASSERT_TRUE(line.ok());
      // The fit is a pair: first is the intercept and second the slope.
      EXPECT_EQ(line->second, std::ldexp(1.0, -1020));
      EXPECT_EQ(line->first, 0.0);
    } else {
      EXPECT_EQ(line.error().msg, "LinearCalibration::fit slope out of range.") << e;
    }
  }
  // 2^33 * 2^33 overflows 64 bits, so the expected length is reported as the largest uint64_t.
  EXPECT_EQ(qv::top_length_mismatch("x", 3, uint64_t{1} << 33, uint64_t{1} << 33),
            "x length mismatch: len=3 expected=18446744073709551615");
}

TEST(TopData, TraitScaleKeepsThePlainBitsAndReachesTheTop) {
  // Against the same sums in long double (15 exponent bits: nothing
  // overflows or goes subnormal there), to the rounding of the terms.
  const auto check_long_double = [](const qv::TraitScale& t, double mean, double sd, double slope, double intercept,
                                    double raw) {
    // The tolerance scales with the size of the terms summed, so cancellation among large terms is
    // not held to a relative error of the small result.
    const long double terms = std::fabs(static_cast<long double>(raw) * slope) + std::fabs(intercept) + std::fabs(mean);
    const double tol = static_cast<double>(4e-16L * terms / sd);
    const long double want = (static_cast<long double>(raw) * slope + intercept - mean) / sd;
    EXPECT_NEAR(t.prediction(raw), static_cast<double>(want), tol) << mean << " " << raw;
    const long double want_value = (static_cast<long double>(raw) - mean) / sd;
    EXPECT_NEAR(t.value(raw), static_cast<double>(want_value),
                static_cast<double>(4e-16L * (std::fabs(raw) + std::fabs(mean)) / sd));
  };
  // Within the range of the plain form: its bits, whatever the sizes of the
  // trait and of its slope (a slope scaled with a trait of size 2^1020 would
  // lose bits as a subnormal). Subnormal data: the plain products lose bits
  // there, the unit-size ones do not.
  auto rng = qv::ChaChaRng::from_u64_seed(5, 12);
  for (const double size : {1.0, 1e-6, 3e7, 0x1p1020, 0x1p-1000, 1e-310}) {
    for (int rep = 0; rep < 200; ++rep) {
      const double mean = size * qv::standard_normal(rng), sd = size * (0.1 + std::fabs(qv::standard_normal(rng)));
      const double slope = 0.3 * qv::standard_normal(rng), intercept = size * qv::standard_normal(rng);
      const double raw = size * qv::standard_normal(rng);
      const qv::TraitScale t(mean, sd, slope, intercept);
      check_long_double(t, mean, sd, slope, intercept, raw);
      // For subnormal data only the long-double check applies, since the plain products lose bits
      // there.
      if (size < 1e-300) continue;
      const double scaled = raw * slope;
      const double calibrated = scaled + intercept;
      // Within range the result must equal the plain form bit for bit, evaluated in this order.
      EXPECT_EQ(t.prediction(raw), (calibrated - mean) / sd) << size;
      EXPECT_EQ(t.value(raw), (raw - mean) / sd) << size;
    }
  }
  // Where the plain form overflows on the way to a finite value.
  struct Case {
    double mean, sd, slope, intercept, raw;
  };
  // In the first case raw - mean = -2.8e308 overflows in the plain form, though the result is
  // finite.
  const Case cases[] = {
      {1.3e308, 2e307, 1.0, 0.0, -1.5e308},  {-1.4e308, 1.2e308, 0.7, 1.1e308, 1.6e308},
      {1.4e308, 1.4e308, 1.0, 1.4e308, 1.4e308},  // AddMean: the calibrated value is 2.8e308
      {1e300, 3e299, 1e-300, 1e300, 2e300},       // the raw value scaled by ldexp
      {1e-300, 1e200, 1e300, 0.0, 1e10},          // raw * slope is 1e310
  };
  for (const Case& c : cases)
    check_long_double(qv::TraitScale(c.mean, c.sd, c.slope, c.intercept), c.mean, c.sd, c.slope, c.intercept, c.raw);
  // A slope of 0 gives the intercept whatever the raw value, as the plain form.
  EXPECT_EQ(qv::TraitScale(1e-300, 1e-300, 0.0, 1e-300).prediction(1e308), 0.0);
}

TEST(TopData, RowsInIdOrderAndRepeatedIds) {
  auto order = qv::top_rows_in_id_order({"b", "a10", "a2", "c", "a1"});
  ASSERT_TRUE(order.ok());
  // Plain byte order, not numeric: "a1" (row 4), "a10" (row 1), "a2" (row 2), then "b" and "c".
  EXPECT_EQ(*order, (std::vector<uint64_t>{4, 1, 2, 0, 3}));
  // 'b' repeats too, but the message names 'x' with its count of 3.
  EXPECT_EQ(qv::top_rows_in_id_order({"x", "b", "a", "b", "x", "x"}).error().msg,
            "sample ID 'x' appears 3 times in sample_ids; the fit needs one row per sample");
}

}  // namespace
