#include "stats/lm_null_lrt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "math/linalg.h"
#include "stats/glm.h"

namespace qv {

namespace {

constexpr const char* kLmNullFailed = "failed to compute LM null log-likelihood";
constexpr double kLn2Pi = 1.8378770664093453;

// [1 | x_cov], n x (p_cov + 1), row-major.
std::vector<double> lm_null_design(std::span<const double> x_cov, size_t n, size_t p_cov) {
  const size_t q = p_cov + 1;
  std::vector<double> x(n * q);
  for (size_t i = 0; i < n; ++i) {
    x[i * q] = 1.0;
    for (size_t k = 0; k < p_cov; ++k) x[i * q + k + 1] = x_cov[i * p_cov + k];
  }
  return x;
}

}  // namespace

Result<double> lm_null_ml_loglike(std::span<const double> y, std::span<const double> x_cov,
                                  size_t n, size_t p_cov) {
  const size_t q = p_cov + 1;
  const std::vector<double> x = lm_null_design(x_cov, n, p_cov);
  // The residual of y on the orthonormalised design, at unit scale: the
  // covariates' units do not enter, and an exact fit by the covariates
  // (only rounding left) has no likelihood.
  const UnitScaledDesign design = unit_scale_design(x, n, q, static_cast<double>(n));
  const UnitScaledPhenotype r = unit_scale_phenotype(design, y);
  if (!r.finite) return err(ErrKind::Runtime, kLmNullFailed);
  if (r.exact_fit) return exact_fit_error("y", kExactFitInterceptAndXcov, "the linear model");
  double rss = 0.0;
  for (const double v : r.y) rss += v * v;
  const double nd = static_cast<double>(n);
  const double ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi) -
                    0.5 * nd * (std::log(rss) + 2.0 * std::log(r.scale));
  if (!std::isfinite(ml)) return err(ErrKind::Runtime, kLmNullFailed);
  return ml;
}

Status lm_null_lrt_check_options(double lmm_ml0, double alpha) {
  if (!std::isfinite(lmm_ml0)) return err(ErrKind::Runtime, "lmm_ml0 must be finite");
  if (!(alpha > 0.0 && alpha < 1.0)) return err(ErrKind::Runtime, "alpha must be in (0,1)");
  return ok_status();
}

Result<LmNullLrt> lm_null_lrt_decision(std::span<const double> y, std::span<const double> x_cov,
                                       size_t n, size_t p_cov, double lmm_ml0, double alpha,
                                       bool boundary_mixture) {
  if (auto st = lm_null_lrt_check_options(lmm_ml0, alpha); !st) return st.error();
  // n against the rank of [1 | x_cov], the dimension the fit counts (a
  // column that adds nothing to the span of the others is left out); found
  // only when it can fail.
  if (n <= p_cov + 1) {
    const std::vector<double> x = lm_null_design(x_cov, n, p_cov);
    if (const auto rank = design_rank(x, n, p_cov + 1, DesignValues::Exact); rank && n <= *rank)
      return err(ErrKind::Runtime, "insufficient samples: require n > p_cov + 1" +
                                       design_rank_note("[1 | x_cov]", p_cov + 1, *rank));
  }
  auto lm = lm_null_ml_loglike(y, x_cov, n, p_cov);
  if (!lm) return lm.error();
  const double d = 2.0 * (lmm_ml0 - *lm);
  const double stat = (std::isfinite(d) && d >= 0.0) ? d : 0.0;
  // The boundary mixture halves the chi2(1) tail at every statistic, 0
  // included (p 0.5 there), so that p does not jump from 0.5 to 1 as the
  // statistic falls to 0.
  double p = chi2_df1_p(stat);
  if (boundary_mixture) p *= 0.5;
  if (!std::isfinite(p)) p = 1.0;
  p = std::clamp(p, DBL_MIN, 1.0);
  return LmNullLrt{p >= alpha, stat, p, *lm};
}

}  // namespace qv
