// Likelihood-ratio test of a mixed model's null fit against the ordinary
// linear model with an intercept and the same covariates.
#pragma once

#include <cstddef>
#include <span>

#include "stats/common.h"

namespace qv {

struct LmNullLrt {
  bool prefer_lm;  // p >= alpha: the variance component is not significant
  double stat;     // 2 (lmm_ml0 - lm_ml0), 0 when negative or not finite
  double p;        // chi2(1) tail of stat (1 at 0), halved under the boundary mixture; in [DBL_MIN, 1]
  double lm_ml0;   // maximised log-likelihood of the linear null model
};

// Maximum-likelihood log-likelihood of y on [1 | x_cov] (x_cov row-major,
// n x p_cov), from the residual of y on the orthonormalised design
// (unit_scale_design, unit_scale_phenotype). Errors: an exact fit
// (exact_fit_error naming y), "failed to compute LM null log-likelihood" for
// a likelihood that is not finite.
// Requires y.size() == n, x_cov.size() == n * p_cov.
Result<double> lm_null_ml_loglike(std::span<const double> y, std::span<const double> x_cov,
                                  size_t n, size_t p_cov);

// The option checks, first of all: "lmm_ml0 must be finite", then
// "alpha must be in (0,1)".
Status lm_null_lrt_check_options(double lmm_ml0, double alpha);

// The decision for one trait. Validates lmm_ml0 and alpha first, then n
// against the rank of [1 | x_cov], as the callers' messages require; inputs
// as lm_null_ml_loglike.
Result<LmNullLrt> lm_null_lrt_decision(std::span<const double> y, std::span<const double> x_cov,
                                       size_t n, size_t p_cov, double lmm_ml0, double alpha,
                                       bool boundary_mixture);

}  // namespace qv
