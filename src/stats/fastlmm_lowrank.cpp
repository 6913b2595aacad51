/*
 * Low-rank FaST-LMM likelihoods and marker tests. The data hold the covariates and phenotype
 * rotated onto k eigenvectors (the u1 parts, with eigenvalues s) and their n-row remainder outside
 * that basis (the u2 parts). At a log10 variance ratio x, the code builds weighted normal
 * equations: weight 1/(s_i + lambda) on the k rotated rows, 1/lambda on the remainder, plus a
 * ridge. A Brent search over x minimises the negative REML for the null fit, and again per marker
 * in fastlmm_reml_chunk_scan. fastlmm_assoc_chunk_scan instead reuses terms fixed at one x by
 * fastlmm_fixed_lambda_terms. Unit scaling folds y_scale and x_log_scale back into every
 * likelihood and effect.
 */
#include "stats/fastlmm_lowrank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/linalg.h"

namespace qv {

namespace {

// Reported for effects and standard errors that cannot be estimated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weighted residual sum of squares at the solution beta (p entries, then the
// marker's coefficient when g1/g2 are given).
double lowrank_rss(const FastLmmLowRankData& d, const double* w, double inv_lambda,
                   const double* beta, const float* g1, const float* g2) {
  const size_t p = d.p;
  // The marker's coefficient is read from slot p only when marker projections are passed; g1 and
  // g2 are expected to be given together.
  const double bg = g1 ? beta[p] : 0.0;
  double r1 = 0.0;
  for (size_t i = 0; i < d.k; ++i) {
    double r = d.u1ty[i];
    const double* xi = d.u1tx.data() + i * p;
    for (size_t j = 0; j < p; ++j) r -= xi[j] * beta[j];
    if (g1) r -= static_cast<double>(g1[i]) * bg;
    r1 += w[i] * r * r;
  }
  double r2 = 0.0;
  for (size_t i = 0; i < d.n; ++i) {
    double r = d.u2ty[i];
    const double* xi = d.u2tx.data() + i * p;
    for (size_t j = 0; j < p; ++j) r -= xi[j] * beta[j];
    if (g2) r -= static_cast<double>(g2[i]) * bg;
    r2 += r * r;
  }
  // The rotated rows carry their own weights, while the remainder rows share the weight 1/lambda,
  // applied once to their plain sum of squares.
  return r1 + inv_lambda * r2;
}

// System, factorisation, solution and rss at x; nullopt on any failure.
struct Solved {
  FastLmmSystem sys;
  double rss;
};
std::optional<Solved> solve_at(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                               FastLmmWorkspace& ws, double x) {
  const FastLmmSystem sys = fastlmm_lowrank_system(d, terms, ws, x);
  if (!sys.valid) return std::nullopt;
  const size_t e = d.p + (terms ? 1 : 0);
  // The factor overwrites ws.a in place, so after a successful call ws.a holds the Cholesky
  // factor. fastlmm_neg_reml_lowrank reads its diagonal for the log determinant.
  if (!cholesky_in_place(ws.a, e)) return std::nullopt;
  cholesky_solve(ws.a, e, ws.b, ws.beta);
  const double rss = lowrank_rss(d, ws.w.data(), sys.inv_lambda, ws.beta.data(),
                                 terms ? terms->g1.data() : nullptr,
                                 terms ? terms->g2.data() : nullptr);
  // A zero, negative or non-finite RSS would make log(rss) in the likelihoods undefined, so that
  // point is rejected as invalid.
  if (!(std::isfinite(rss) && rss > 0.0)) return std::nullopt;
  // A phenotype the design fits exactly leaves only the ridge's residual:
  // RSS 0, no likelihood.
  if (least_squares_fit_is_exact(ws.a, e, ws.beta, kLmmRidge, rss, 0.0)) return std::nullopt;
  return Solved{sys, rss};
}

// Whether the covariates alone fit y exactly, judged at the low end of the
// search (the largest weights, where the ridge weighs least).
bool covariates_fit_exactly(const FastLmmLowRankData& d, const LmmSearch& search) {
  if (d.exact_fit) return true;
  FastLmmWorkspace ws(d.k, d.p);
  // The smallest log10 lambda gives the largest weights 1/(s + lambda), where the fixed ridge
  // matters least relative to the system.
  const FastLmmSystem sys = fastlmm_lowrank_system(d, nullptr, ws, std::min(search.low, search.high));
  if (!sys.valid || !cholesky_in_place(ws.a, d.p)) return false;
  cholesky_solve(ws.a, d.p, ws.b, ws.beta);
  const double rss = lowrank_rss(d, ws.w.data(), sys.inv_lambda, ws.beta.data(), nullptr, nullptr);
  return least_squares_fit_is_exact(ws.a, d.p, ws.beta, kLmmRidge, rss, 0.0);
}

// Whether a marker with xg = X_s'g and gg = g'g lies in the span of the
// unit-scaled covariates: its share outside it at most kMarkerSpanShare, or a
// marker of zeros (in every span: nothing to test).
bool in_span(const FastLmmLowRankData& d, std::span<const double> xg, double gg) {
  if (gg == 0.0) return true;
  // Only a unit-scaled design with at least one column can be judged; otherwise a nonzero marker
  // is never treated as lying in the span.
  return d.unit_design && d.p > 0 &&
         unit_design_residual_share(xg, gg, static_cast<double>(d.n)) <= kMarkerSpanShare;
}

// The same from the marker's projections g1 = U1'g (k values) and
// g2 = (I - U1U1')g (n values).
bool marker_in_span(const FastLmmLowRankData& d, const float* g1, const float* g2) {
  // Without a unit design, p is 0 and only g'g is gathered, which in_span needs only for its zero
  // test.
  const size_t p = d.unit_design ? d.p : 0;
  std::vector<double> xg(p, 0.0);
  double gg = 0.0;
  for (size_t r = 0; r < d.k; ++r) {
    const double g = static_cast<double>(g1[r]);
    // X'g is assembled from both parts as (U1'X)'(U1'g) + (U2'X)'g2, the same split the system
    // uses.
    for (size_t c = 0; c < p; ++c) xg[c] += d.u1tx[r * p + c] * g;
    gg += g * g;
  }
  for (size_t r = 0; r < d.n; ++r) {
    const double g = static_cast<double>(g2[r]);
    for (size_t c = 0; c < p; ++c) xg[c] += d.u2tx[r * p + c] * g;
    gg += g * g;
  }
  return in_span(d, xg, gg);
}

}  // namespace

// Caches X2'X2 and X2'y2 over the remainder rows. fastlmm_lowrank_system and
// fastlmm_fixed_lambda_terms read these, so the cache must be rebuilt whenever u2tx, u2ty or p
// change.
void fastlmm_u2_gram(FastLmmLowRankData& d) {
  const size_t p = d.p;
  d.xtx2.assign(p * p, 0.0);
  d.xty2.assign(p, 0.0);
  for (size_t r = 0; r < d.n; ++r) {
    const double* xr = d.u2tx.data() + r * p;
    const double yr = d.u2ty[r];
    for (size_t j = 0; j < p; ++j) {
      d.xty2[j] += yr * xr[j];
      // Only the lower triangle is accumulated here; the loop below mirrors it into the upper one.
      for (size_t c = 0; c <= j; ++c) d.xtx2[j * p + c] += xr[c] * xr[j];
    }
  }
  for (size_t j = 0; j < p; ++j)
    for (size_t c = 0; c < j; ++c) d.xtx2[c * p + j] = d.xtx2[j * p + c];
}

void fastlmm_lowrank_unit_scale(FastLmmLowRankData& d) {
  // The rotated and remainder rows are stacked into one (k + n)-row design, so both parts are
  // scaled by the same basis.
  const size_t k = d.k, n = d.n, p = d.p, rows = k + n;
  std::vector<double> x(rows * p), y(rows);
  std::copy(d.u1tx.begin(), d.u1tx.begin() + static_cast<ptrdiff_t>(k * p), x.begin());
  std::copy(d.u2tx.begin(), d.u2tx.begin() + static_cast<ptrdiff_t>(n * p),
            x.begin() + static_cast<ptrdiff_t>(k * p));
  std::copy(d.u1ty.begin(), d.u1ty.begin() + static_cast<ptrdiff_t>(k), y.begin());
  std::copy(d.u2ty.begin(), d.u2ty.begin() + static_cast<ptrdiff_t>(n),
            y.begin() + static_cast<ptrdiff_t>(k));
  // A basis of the covariates' span: the columns that add nothing are left
  // out, and the model has the degrees of freedom of the design's rank.
  const UnitScaledDesign design =
      unit_scale_design_basis(x, rows, p, static_cast<double>(n), DesignValues::Rotated);
  const UnitScaledPhenotype pheno = unit_scale_phenotype(design, y);
  if (!pheno.finite) {
    // Values that are not finite: the data stay as given (and fail there).
    fastlmm_u2_gram(d);
    return;
  }
  // The basis has q columns, the design's rank, which can be fewer than p when columns add
  // nothing.
  const size_t r = design.q;
  // d.unit owns the scaled values, and the spans below point into it. Resizing or reallocating
  // d.unit afterwards would leave them dangling.
  d.unit.resize(rows * (r + 1));
  std::copy(design.x.begin(), design.x.end(), d.unit.begin());
  std::copy(pheno.y.begin(), pheno.y.end(), d.unit.begin() + static_cast<ptrdiff_t>(rows * r));
  const double* u = d.unit.data();
  d.p = r;
  d.u1tx = {u, k * r};
  d.u2tx = {u + k * r, n * r};
  d.u1ty = {u + rows * r, k};
  d.u2ty = {u + rows * r + k, n};
  // The scales accumulate multiplicatively and logarithmically, so repeated scaling stays
  // consistent. The likelihoods and effects use them to return to the original units.
  d.y_scale *= pheno.scale;
  d.x_log_scale += design.log_scale;
  d.unit_design = true;
  d.exact_fit = pheno.exact_fit;
  fastlmm_u2_gram(d);
}

// Constant of the profiled Gaussian likelihood with dd degrees of freedom: 0.5 dd (log dd - 1 -
// log 2 pi).
double fastlmm_profile_const(double dd) { return 0.5 * dd * (std::log(dd) - 1.0 - kLn2Pi); }

FastLmmSystem fastlmm_lowrank_system(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                                     FastLmmWorkspace& ws, double x) {
  FastLmmSystem out;
  // x is log10 of the variance ratio: x = -2 gives lambda = 0.01. An underflow to 0 or an overflow
  // to infinity leaves the system invalid.
  const double lambda = std::pow(10.0, x);
  if (lambda == 0.0 || !std::isfinite(lambda)) return out;
  const size_t p = d.p, k = d.k, e = p + (terms ? 1 : 0);
  std::fill(ws.a.begin(), ws.a.begin() + static_cast<ptrdiff_t>(e * e), 0.0);
  std::fill(ws.b.begin(), ws.b.begin() + static_cast<ptrdiff_t>(e), 0.0);
  double log_det = 0.0;
  for (size_t i = 0; i < k; ++i) {
    const double v = d.s[i] + lambda;
    // A non-positive or NaN s_i + lambda has no weight or logarithm, so the whole system is
    // refused.
    if (!(v > 0.0)) return out;
    ws.w[i] = 1.0 / v;
    log_det += std::log(v);
  }
  const double il = 1.0 / lambda;
  // A = X1'WX1 + X2'X2/lambda and b = X1'Wy1 + X2'y2/lambda, lower triangle only. A uses stride e,
  // so a marker's row and column fit after the p covariates.
  for (size_t i = 0; i < p; ++i) {
    double bi = 0.0;
    for (size_t j = 0; j < k; ++j) bi += ws.w[j] * d.u1tx[j * p + i] * d.u1ty[j];
    ws.b[i] = bi + d.xty2[i] * il;
    for (size_t o = 0; o <= i; ++o) {
      double aio = 0.0;
      for (size_t j = 0; j < k; ++j) aio += ws.w[j] * d.u1tx[j * p + i] * d.u1tx[j * p + o];
      ws.a[i * e + o] = aio + d.xtx2[i * p + o] * il;
    }
  }
  // The marker occupies the last row of A and the last entry of b, with its remainder terms
  // precomputed in FastLmmMarkerTerms.
  if (terms) {
    double bp = 0.0, app = 0.0;
    for (size_t j = 0; j < k; ++j) {
      const double g = static_cast<double>(terms->g1[j]);
      bp += g * ws.w[j] * d.u1ty[j];
      app += ws.w[j] * g * g;
    }
    ws.b[p] = bp + terms->gty2 * il;
    for (size_t i = 0; i < p; ++i) {
      double api = 0.0;
      for (size_t j = 0; j < k; ++j)
        api += static_cast<double>(terms->g1[j]) * ws.w[j] * d.u1tx[j * p + i];
      ws.a[p * e + i] = api + terms->xtg2[i] * il;
    }
    ws.a[p * e + p] = app + terms->gtg2 * il;
  }
  for (size_t i = 0; i < e; ++i) {
    // The ridge is added to every diagonal entry, including the marker's, before the mirror fills
    // the upper triangle.
    ws.a[i * e + i] += kLmmRidge;
    for (size_t o = 0; o < i; ++o) ws.a[o * e + i] = ws.a[i * e + o];
  }
  out.valid = true;
  out.inv_lambda = il;
  // log det V = sum of log(s_i + lambda) over the k rotated rows, plus (n - k) log lambda for the
  // remainder.
  out.log_det_v = log_det + (static_cast<double>(d.n) - static_cast<double>(k)) * std::log(lambda);
  return out;
}

double fastlmm_neg_reml_lowrank(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                                FastLmmWorkspace& ws, double x, double dof, double c_reml) {
  const auto sol = solve_at(d, terms, ws, x);
  if (!sol) return kFastLmmInvalidCost;
  const size_t e = d.p + (terms ? 1 : 0);
  double log_det_xwx = 0.0;
  // After solve_at, ws.a holds the factor L, so twice the sum of log L_ii is log det(X'V^-1X +
  // ridge).
  for (size_t i = 0; i < e; ++i) log_det_xwx += std::log(ws.a[i * e + i]);
  log_det_xwx *= 2.0;
  // The dof log y_scale and x_log_scale terms undo the unit scaling, so the costs compare with
  // those in the data's own units.
  return 0.5 * (log_det_xwx + sol->sys.log_det_v + dof * std::log(sol->rss)) - c_reml +
         dof * std::log(d.y_scale) + d.x_log_scale;
}

double fastlmm_ml_lowrank(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                          FastLmmWorkspace& ws, double x, double n_f, double c_ml) {
  const auto sol = solve_at(d, terms, ws, x);
  if (!sol) return kNaN;
  // Non-finite values become NaN rather than an invalid cost, so callers comparing ML values see
  // them as missing.
  const double ml =
      c_ml - 0.5 * (sol->sys.log_det_v + n_f * std::log(sol->rss)) - n_f * std::log(d.y_scale);
  return std::isfinite(ml) ? ml : kNaN;
}

LmmNullFit fastlmm_lowrank_null_fit(const FastLmmLowRankData& d, const LmmSearch& search) {
  // The null model has n - p residual degrees of freedom; a marker model drops one more.
  const double dof = static_cast<double>(d.n - d.p);
  const double c_reml = fastlmm_profile_const(dof);
  const double n_f = static_cast<double>(d.n);
  FastLmmWorkspace ws(d.k, d.p);
  const BrentResult best = brent_minimize(
      [&](double x) { return fastlmm_neg_reml_lowrank(d, nullptr, ws, x, dof, c_reml); },
      search.low, search.high, search.tol, search.max_iter);
  // The ML is evaluated at the REML optimum, so the null and marker likelihoods in the LRT are
  // taken the same way.
  const double ml = fastlmm_ml_lowrank(d, nullptr, ws, best.x, n_f, fastlmm_profile_const(n_f));
  // Returns lambda = 10^x at the minimum, the ML there, and the negated minimum cost as the REML
  // log likelihood.
  return {std::pow(10.0, best.x), ml, -best.fx};
}

void fastlmm_reml_chunk_scan(const FastLmmLowRankData& d, const float* snp, size_t m,
                             const float* u1t, GeneticModel model, const LmmSearch& search,
                             std::optional<double> nullml, std::span<double> out) {
  const size_t k = d.k, n = d.n, p = d.p;
  const double dof = static_cast<double>(n - p - 1);
  const double c_reml = fastlmm_profile_const(dof);
  const double n_f = static_cast<double>(n);
  const double c_ml = fastlmm_profile_const(n_f);
  const size_t cols = lmm_result_cols(nullml.has_value());
  // When y is already fitted exactly, every marker gets NaN effect and error and p-values of 1,
  // without any search.
  if (covariates_fit_exactly(d, search)) {
    // Nothing for a marker to explain.
    for (size_t i = 0; i < m; ++i) {
      double* o = out.data() + i * cols;
      o[0] = o[1] = kNaN;
      o[2] = 1.0;
      if (nullml) o[3] = 1.0;
    }
    return;
  }
  pool_for(tbb::blocked_range<size_t>(0, m), [&](const tbb::blocked_range<size_t>& range) {
    // Each range has its own workspace sized for p + 1 unknowns, so parallel ranges share no
    // mutable state.
    FastLmmWorkspace ws(k, p + 1);
    std::vector<double> xtg2(p);
    std::vector<float> g(n), g1(k), g2(n);
    for (size_t i = range.begin(); i < range.end(); ++i) {
      const float* row = snp + i * n;
      for (size_t j = 0; j < n; ++j) g[j] = lmm_genetic_model_code<float>(model, row[j]);
      // g1 = U1'g is accumulated in float, the precision of the stored rows.
      for (size_t l = 0; l < k; ++l) {
        const float* ul = u1t + l * n;
        float acc = 0.0f;
        for (size_t j = 0; j < n; ++j) acc += g[j] * ul[j];
        g1[l] = acc;
      }
      std::copy(g.begin(), g.end(), g2.begin());
      for (size_t l = 0; l < k; ++l) {
        const float* ul = u1t + l * n;
        // g2 = g - U1 g1 is the marker's remainder outside the rotated basis, matching the u2 rows
        // of the data.
        for (size_t j = 0; j < n; ++j) g2[j] -= ul[j] * g1[l];
      }
      FastLmmMarkerTerms t;
      std::fill(xtg2.begin(), xtg2.end(), 0.0);
      for (size_t r = 0; r < n; ++r) {
        const double gr = static_cast<double>(g2[r]);
        const double* xr = d.u2tx.data() + r * p;
        for (size_t c = 0; c < p; ++c) xtg2[c] += xr[c] * gr;
        // gtg2, gty2 and xtg2 are the marker's remainder terms the system adds with weight
        // 1/lambda; t starts them at zero.
        t.gtg2 += gr * gr;
        t.gty2 += d.u2ty[r] * gr;
      }
      t.g1 = g1;
      t.g2 = g2;
      t.xtg2 = xtg2;
      double* o = out.data() + i * cols;
      // A marker inside the covariates' span has no coefficient of its own, so it is reported like
      // an exact fit.
      if (marker_in_span(d, g1.data(), g2.data())) {
        o[0] = o[1] = kNaN;
        o[2] = 1.0;
        if (nullml) o[3] = 1.0;
        continue;
      }
      const BrentResult best = brent_minimize(
          [&](double x) { return fastlmm_neg_reml_lowrank(d, &t, ws, x, dof, c_reml); },
          search.low, search.high, search.tol, search.max_iter);
      double beta = kNaN, se = kNaN;
      // The workspace still holds the last point Brent evaluated, which need not be best.x, so the
      // system is rebuilt and refactored at the optimum.
      const FastLmmSystem sys = fastlmm_lowrank_system(d, &t, ws, best.x);
      const size_t e = p + 1;
      if (sys.valid && cholesky_in_place(ws.a, e)) {
        cholesky_solve(ws.a, e, ws.b, ws.beta);
        beta = ws.beta[p];
        const double rss = lowrank_rss(d, ws.w.data(), sys.inv_lambda, ws.beta.data(), g1.data(),
                                       g2.data());
        const double sigma2 = rss / dof;
        if (std::isfinite(sigma2) && sigma2 > 0.0) {
          std::fill(ws.unit.begin(), ws.unit.end(), 0.0);
          ws.unit[p] = 1.0;
          // z = A^-1 e_p, so the marker's sampling variance is sigma2 times the last diagonal
          // entry of the inverse.
          cholesky_solve(ws.a, e, ws.unit, ws.z);
          const double v = sigma2 * ws.z[p];
          if (std::isfinite(v) && v > 0.0) se = std::sqrt(v);
        }
      }
      // Effects and errors go back to y's units. The Wald p-value uses the unit-scale pair, whose
      // ratio is the same.
      o[0] = beta * d.y_scale;
      o[1] = se * d.y_scale;
      o[2] = lmm_wald_pvalue(beta, se);
      if (nullml)
        o[3] = lmm_lrt_pvalue(fastlmm_ml_lowrank(d, &t, ws, best.x, n_f, c_ml), *nullml);
    }
  });
}

// Precomputes everything at one fixed x that does not depend on the marker: weights, log det V,
// the covariate block a0 and the right side b0. The per-marker scan then only adds one row and
// column.
Result<FastLmmFixedLambdaTerms> fastlmm_fixed_lambda_terms(const FastLmmLowRankData& d, double x,
                                                           std::optional<double> nullml) {
  const double lambda = std::pow(10.0, x);
  if (lambda == 0.0 || !std::isfinite(lambda)) return err("invalid log10_lbd");
  const size_t k = d.k, p = d.p;
  FastLmmFixedLambdaTerms t;
  t.inv_lambda = 1.0 / lambda;
  t.w.resize(k);
  double log_det = 0.0;
  for (size_t i = 0; i < k; ++i) {
    const double v = d.s[i] + lambda;
    if (!(v > 0.0)) return err("non-positive s[i]+lbd");
    t.w[i] = 1.0 / v;
    log_det += std::log(v);
  }
  t.a0.assign(p * p, 0.0);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j <= i; ++j) t.a0[i * p + j] = d.xtx2[i * p + j] * t.inv_lambda;
  for (size_t r = 0; r < k; ++r) {
    const double* xr = d.u1tx.data() + r * p;
    for (size_t i = 0; i < p; ++i) {
      const double xw = xr[i] * t.w[r];
      for (size_t j = 0; j <= i; ++j) t.a0[i * p + j] += xr[j] * xw;
    }
  }
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < i; ++j) t.a0[j * p + i] = t.a0[i * p + j];
  t.b0.resize(p);
  for (size_t c = 0; c < p; ++c) t.b0[c] = d.xty2[c] * t.inv_lambda;
  for (size_t r = 0; r < k; ++r)
    for (size_t c = 0; c < p; ++c) t.b0[c] += d.u1tx[r * p + c] * t.w[r] * d.u1ty[r];
  t.log_det_v = log_det + (static_cast<double>(d.n) - static_cast<double>(k)) * std::log(lambda);
  t.n_f = static_cast<double>(d.n);
  // The ML constant already includes -n log y_scale, so the scan's LRT needs no further scale
  // term.
  t.c_ml = fastlmm_profile_const(t.n_f) - t.n_f * std::log(d.y_scale);
  t.dof = static_cast<double>(d.n - p - 1);
  t.nullml = nullml;
  t.exact_fit = d.exact_fit;
  // The null fit is rechecked with the same ridge the marker systems use; if it is exact, every
  // marker's RSS is treated as 0.
  if (!t.exact_fit) {
    // The null fit with the ridge of the marker systems: an exact one leaves
    // every marker's RSS at 0.
    std::vector<double> a = t.a0, beta(p);
    for (size_t i = 0; i < p; ++i) a[i * p + i] += kLmmRidge;
    if (cholesky_in_place(a, p)) {
      cholesky_solve(a, p, t.b0, beta);
      const double rss = lowrank_rss(d, t.w.data(), t.inv_lambda, beta.data(), nullptr, nullptr);
      t.exact_fit = least_squares_fit_is_exact(a, p, beta, kLmmRidge, rss, 0.0);
    }
  }
  return t;
}

void fastlmm_assoc_chunk_scan(const FastLmmLowRankData& d, const FastLmmFixedLambdaTerms& t,
                              const float* g1s, const float* g2s, size_t m,
                              std::span<double> out) {
  const size_t k = d.k, n = d.n, p = d.p, e = p + 1;
  const size_t cols = lmm_result_cols(t.nullml.has_value());
  pool_for(tbb::blocked_range<size_t>(0, m), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<double> mat(e * e), rhs(e), beta(e), unit(e), z(e), a1(p), a2(p), xg(p);
    for (size_t i = range.begin(); i < range.end(); ++i) {
      // The marker projections are precomputed, with row strides k for g1 and n for g2.
      const float* g1 = g1s + i * k;
      const float* g2 = g2s + i * n;
      double* o = out.data() + i * cols;
      std::fill(a1.begin(), a1.end(), 0.0);
      std::fill(a2.begin(), a2.end(), 0.0);
      std::fill(xg.begin(), xg.end(), 0.0);
      // t1 = y1'Wg1, q1 = g1'Wg1 and gg1 = g1'g1. a1 = X1'Wg1, while xg gathers X1'g1 for the span
      // test.
      double t1 = 0.0, q1 = 0.0, t2 = 0.0, q2 = 0.0, gg1 = 0.0;
      for (size_t r = 0; r < k; ++r) {
        const double g = static_cast<double>(g1[r]);
        const double wg = t.w[r] * g;
        const double* xr = d.u1tx.data() + r * p;
        for (size_t c = 0; c < p; ++c) {
          a1[c] += wg * xr[c];
          xg[c] += g * xr[c];
        }
        t1 += d.u1ty[r] * wg;
        q1 += wg * g;
        gg1 += g * g;
      }
      for (size_t r = 0; r < n; ++r) {
        const double gr = static_cast<double>(g2[r]);
        const double* xr = d.u2tx.data() + r * p;
        for (size_t c = 0; c < p; ++c) a2[c] += xr[c] * gr;
        t2 += d.u2ty[r] * gr;
        q2 += gr * gr;
      }
      for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) mat[a * e + b] = t.a0[a * p + b];
      for (size_t c = 0; c < p; ++c) {
        mat[p * e + c] = mat[c * e + p] = a1[c] + t.inv_lambda * a2[c];
        rhs[c] = t.b0[c];
      }
      mat[p * e + p] = q1 + t.inv_lambda * q2;
      rhs[p] = t1 + t.inv_lambda * t2;
      for (size_t a = 0; a < e; ++a) mat[a * e + a] += kLmmRidge;
      // o[3] is set to 1 first, so every early exit below leaves an LRT p-value of 1.
      if (t.nullml) o[3] = 1.0;
      // Adding a2 = X2'g2 completes xg = X'g, while gg1 + q2 is g'g.
      for (size_t c = 0; c < p; ++c) xg[c] += a2[c];
      // The span test is skipped when the null fit is exact; then rss is 0 and the check below
      // reports NaN errors instead.
      if (!t.exact_fit && in_span(d, xg, gg1 + q2)) {
        o[0] = o[1] = o[2] = kNaN;
        continue;
      }
      if (!cholesky_in_place(mat, e)) {
        o[0] = o[1] = o[2] = kNaN;
        continue;
      }
      cholesky_solve(mat, e, rhs, beta);
      const double rss =
          t.exact_fit ? 0.0 : lowrank_rss(d, t.w.data(), t.inv_lambda, beta.data(), g1, g2);
      const double sigma2 = rss / t.dof;
      // The effect is written before the RSS check, so a marker with no usable error still reports
      // its coefficient.
      o[0] = beta[p] * d.y_scale;
      if (!(std::isfinite(rss) && rss > 0.0) || !(std::isfinite(sigma2) && sigma2 > 0.0)) {
        o[1] = o[2] = kNaN;
        continue;
      }
      std::fill(unit.begin(), unit.end(), 0.0);
      unit[p] = 1.0;
      cholesky_solve(mat, e, unit, z);
      const double v = sigma2 * z[p];
      const double se = std::isfinite(v) && v > 0.0 ? std::sqrt(v) : kNaN;
      o[1] = se * d.y_scale;
      o[2] = lmm_wald_pvalue(beta[p], se);
      if (t.nullml)
        o[3] = lmm_lrt_pvalue(t.c_ml - 0.5 * (t.log_det_v + t.n_f * std::log(rss)), *t.nullml);
    }
  });
}

}  // namespace qv
