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

}  // namespace

Result<double> lm_null_ml_loglike(std::span<const double> y, std::span<const double> x_cov,
                                  size_t n, size_t p_cov) {
  const size_t q = p_cov + 1;
  std::vector<double> xtx(q * q, 0.0), xty(q, 0.0), row(q);
  row[0] = 1.0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < p_cov; ++k) row[k + 1] = x_cov[i * p_cov + k];
    for (size_t a = 0; a < q; ++a) {
      xty[a] += y[i] * row[a];
      for (size_t b = 0; b <= a; ++b) xtx[a * q + b] += row[b] * row[a];
    }
  }
  for (size_t a = 0; a < q; ++a)
    for (size_t b = 0; b < a; ++b) xtx[b * q + a] = xtx[a * q + b];

  std::vector<double> l = xtx;
  double ridge = 0.0;
  if (!cholesky_in_place(l, q)) {
    l = xtx;
    ridge = 1e-8;
    for (size_t a = 0; a < q; ++a) l[a * q + a] += ridge;
    if (!cholesky_in_place(l, q)) return err(ErrKind::Runtime, kLmNullFailed);
  }
  std::vector<double> beta(q);
  cholesky_solve(l, q, xty, beta);

  double rss = 0.0, yy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double r = y[i] - beta[0];
    for (size_t k = 0; k < p_cov; ++k) r -= beta[k + 1] * x_cov[i * p_cov + k];
    rss += r * r;
    yy += y[i] * y[i];
  }
  if (!(std::isfinite(rss) && rss > 0.0)) return err(ErrKind::Runtime, kLmNullFailed);
  // An exact fit by the covariates leaves rounding (or the ridge's residual):
  // RSS 0.
  if (least_squares_fit_is_exact(l, q, beta, ridge, rss, yy)) return err(ErrKind::Runtime, kLmNullFailed);
  const double nd = static_cast<double>(n);
  return 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi) - 0.5 * nd * std::log(rss);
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
  if (n <= p_cov + 1)
    return err(ErrKind::Runtime, "insufficient samples: require n > p_cov + 1");
  auto lm = lm_null_ml_loglike(y, x_cov, n, p_cov);
  if (!lm) return lm.error();
  const double d = 2.0 * (lmm_ml0 - *lm);
  const double stat = (std::isfinite(d) && d >= 0.0) ? d : 0.0;
  // Under the 50:50 mixture of chi2(0) and chi2(1), P(T >= 0) is 1: only a
  // positive statistic has its chi2(1) tail halved.
  double p = chi2_df1_p(stat);
  if (boundary_mixture && stat > 0.0) p *= 0.5;
  if (!std::isfinite(p)) p = 1.0;
  p = std::clamp(p, DBL_MIN, 1.0);
  return LmNullLrt{p >= alpha, stat, p, *lm};
}

}  // namespace qv
