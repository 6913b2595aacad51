// The low-rank mixed model: the kernel K = U1 diag(s) U1' is kept as its k
// leading eigenpairs and everything outside span(U1) enters through the
// projections (I - U1 U1')X and (I - U1 U1')y, so that
//   V^-1 = U1 diag(1/(s_i + lambda)) U1' + (I - U1 U1') / lambda,
//   ln|V| = sum ln(s_i + lambda) + (n - k) ln lambda,   V = K + lambda I.
// Profiled REML and ML log-likelihoods, the null fit, and the per-marker
// scans (a REML search per marker, or one fixed lambda for all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/genetic_model.h"
#include "stats/lmm_scan.h"

namespace qv {

inline constexpr double kFastLmmInvalidCost = 1e100;

// Borrowed projections (row-major, float64) and the complement Gram.
struct FastLmmLowRankData {
  std::span<const double> s;     // k
  std::span<const double> u1tx;  // k x p
  std::span<const double> u2tx;  // n x p
  std::span<const double> u1ty;  // k
  std::span<const double> u2ty;  // n
  std::vector<double> xtx2;      // p x p, u2tx' u2tx
  std::vector<double> xty2;      // p, u2tx' u2ty
  size_t k = 0, n = 0, p = 0;
  // Set by fastlmm_lowrank_unit_scale, which moves the projections to unit
  // scale in `unit` (the spans then point there: move d, do not copy it).
  // Results are mapped back as for LmmRotatedData: beta and se times
  // y_scale, ML - n ln y_scale, REML - (n - p) ln y_scale - x_log_scale.
  double y_scale = 1.0;
  double x_log_scale = 0.0;
  bool unit_design = false;
  bool exact_fit = false;  // the covariates fit y exactly
  std::vector<double> unit;
};

// Fills xtx2 and xty2 of d from its u2tx and u2ty.
void fastlmm_u2_gram(FastLmmLowRankData& d);

// Moves d to unit scale, then fills its Gram (fastlmm_u2_gram): the stacked
// design [U1'X; (I - U1U1')X], whose cross-product is X'X, reduced to a basis
// of its span scaled to mean square 1 per sample (unit_scale_design_basis
// with n samples; d.p becomes the design's rank), and y's least-squares fit
// on it taken out of [U1'y; (I - U1U1')y], the rest scaled likewise
// (unit_scale_phenotype), so that the ridge and the zero tests act at unit
// scale and the degrees of freedom are those of the rank.
void fastlmm_lowrank_unit_scale(FastLmmLowRankData& d);

// The extra column of one marker: its projections and complement sums.
struct FastLmmMarkerTerms {
  std::span<const float> g1;  // k, U1'g
  std::span<const float> g2;  // n, (I - U1 U1')g
  std::span<const double> xtg2;  // p
  double gtg2 = 0.0;
  double gty2 = 0.0;
};

// Scratch of the evaluations at one lambda, e = p (+1 with a marker).
struct FastLmmWorkspace {
  std::vector<double> a, b, beta, w, unit, z;
  FastLmmWorkspace(size_t k, size_t e) : a(e * e), b(e), beta(e), w(k), unit(e), z(e) {}
};

struct FastLmmSystem {
  bool valid = false;
  double log_det_v = 0.0;
  double inv_lambda = 0.0;
};

// The normal equations at log10 lambda = x (ridge 1e-6 on the diagonal):
// fills ws.w, ws.a (symmetric) and ws.b. Invalid for lambda 0, inf or NaN or
// some s_i + lambda <= 0.
FastLmmSystem fastlmm_lowrank_system(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                                     FastLmmWorkspace& ws, double x);
// -REML at x, or 1e100 (invalid system, factorisation failure, residual sum
// of squares not finite and > 0). c_reml = 0.5 dof (ln dof - 1 - ln 2 pi).
double fastlmm_neg_reml_lowrank(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                                FastLmmWorkspace& ws, double x, double dof, double c_reml);
// ML at x, or NaN under the same failures or a non-finite result.
double fastlmm_ml_lowrank(const FastLmmLowRankData& d, const FastLmmMarkerTerms* terms,
                          FastLmmWorkspace& ws, double x, double n_f, double c_ml);

// 0.5 d (ln d - 1 - ln 2 pi), the constant of both profiles.
double fastlmm_profile_const(double d);

// Brent search of the null REML over [low, high]: (10^x*, ML at x*, -cost).
// Requires n > p >= 1.
LmmNullFit fastlmm_lowrank_null_fit(const FastLmmLowRankData& d, const LmmSearch& search);

// REML chunk: raw rows (m x n, float32), coded by `model` (not centred),
// projected by u1t (k x n), each marker fitted by its own search from the
// midpoint. out: m rows of lmm_result_cols(nullml). Parallel on the current
// pool. Requires n > p + 1.
void fastlmm_reml_chunk_scan(const FastLmmLowRankData& d, const float* snp, size_t m,
                             const float* u1t, GeneticModel model, const LmmSearch& search,
                             std::optional<double> nullml, std::span<double> out);

// The marker-independent part of the fixed-lambda tests.
struct FastLmmFixedLambdaTerms {
  std::vector<double> w;
  double inv_lambda = 0.0;
  std::vector<double> a0, b0;
  double log_det_v = 0.0;
  double n_f = 0.0, c_ml = 0.0, dof = 0.0;
  std::optional<double> nullml;
  bool exact_fit = false;  // the covariates fit y exactly: no marker is tested
};

// Errors: "invalid log10_lbd", "non-positive s[i]+lbd". Requires n > p + 1.
Result<FastLmmFixedLambdaTerms> fastlmm_fixed_lambda_terms(const FastLmmLowRankData& d, double x,
                                                           std::optional<double> nullml);

// Fixed-lambda chunk: g1 (m x k) and g2 (m x n) row-major float32, out: m
// rows of lmm_result_cols(nullml). Parallel on the current pool.
void fastlmm_assoc_chunk_scan(const FastLmmLowRankData& d, const FastLmmFixedLambdaTerms& t,
                              const float* g1, const float* g2, size_t m, std::span<double> out);

}  // namespace qv
