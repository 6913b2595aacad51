#include "math/aireml.h"

#include <cmath>
#include <fmt/format.h>

#include "math/linalg.h"

namespace qv {

namespace {

constexpr double kXtwxRidge = 1e-8;
constexpr double kDetFloor = 1e-18;

// n*p, or the largest value when the product overflows.
size_t saturating_product(size_t a, size_t b) {
  size_t out;
  return __builtin_mul_overflow(a, b, &out) ? SIZE_MAX : out;
}

}  // namespace

std::optional<AiRemlSpectralState> aireml_spectral_state(std::span<const double> s,
                                                         std::span<const double> xcov,
                                                         std::span<const double> y, double theta_g,
                                                         double theta_e, size_t n, size_t p) {
  if (!aireml_positive_finite(theta_g) || !aireml_positive_finite(theta_e) || n <= p) return std::nullopt;
  AiRemlSpectralState st;
  st.w.resize(n);
  double logdet_v = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = theta_g * s[i] + theta_e;
    if (!aireml_positive_finite(v)) return std::nullopt;
    st.w[i] = 1.0 / v;
    logdet_v += std::log(v);
  }
  // A = X'WX and b = X'Wy, lower triangle, samples in order.
  std::vector<double> a(p * p, 0.0), b(p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double* xi = xcov.data() + i * p;
    for (size_t l = 0; l < p; ++l) {
      const double xw = xi[l] * st.w[i];
      for (size_t m = 0; m <= l; ++m) a[l * p + m] += xi[m] * xw;
      b[l] += y[i] * xw;
    }
  }
  for (size_t l = 0; l < p; ++l) {
    a[l * p + l] += kXtwxRidge;
    for (size_t m = 0; m < l; ++m) a[m * p + l] = a[l * p + m];
  }
  std::vector<double> fac = a;
  if (!cholesky_in_place(fac, p)) return std::nullopt;
  double logdet_a = 0;
  for (size_t j = 0; j < p; ++j) logdet_a += std::log(fac[j * p + j]);
  logdet_a *= 2;

  st.beta.resize(p);
  cholesky_solve(fac, p, b, st.beta);
  st.py.resize(n);
  double ypy = 0, ywy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double* xi = xcov.data() + i * p;
    double fit = 0;
    for (size_t l = 0; l < p; ++l) fit += xi[l] * st.beta[l];
    const double r = y[i] - fit;
    st.py[i] = st.w[i] * r;
    ypy += st.py[i] * r;
    ywy += st.w[i] * y[i] * y[i];
  }
  if (!aireml_positive_finite(ypy)) return std::nullopt;
  // A phenotype that the covariates fit exactly leaves only the ridge's
  // residual (or rounding): y'Py is 0 then, and there is no state.
  if (least_squares_fit_is_exact(fac, p, st.beta, kXtwxRidge, ypy, ywy)) return std::nullopt;
  st.ypy = ypy;

  st.xtwx_inv.assign(p * p, 0.0);
  std::vector<double> e(p, 0.0), col(p);
  for (size_t l = 0; l < p; ++l) {
    e[l] = 1.0;
    cholesky_solve(fac, p, e, col);
    e[l] = 0.0;
    for (size_t m = 0; m < p; ++m) st.xtwx_inv[m * p + l] = col[m];
  }

  const double nd = static_cast<double>(n), pd = static_cast<double>(p), df = nd - pd;
  st.reml = 0.5 * df * (std::log(df) - 1.0 - kAiRemlLn2Pi) -
            0.5 * (logdet_a + df * std::log(ypy) + logdet_v);
  st.ml = 0.5 * nd * (std::log(nd) - 1.0 - kAiRemlLn2Pi) - 0.5 * (logdet_v + nd * std::log(ypy));
  return st;
}

double aireml_trace_term(std::span<const double> s, std::span<const double> xcov,
                         const AiRemlSpectralState& state, AiRemlComponent component) {
  const size_t n = state.w.size(), p = state.beta.size();
  const bool genetic = component == AiRemlComponent::Genetic;
  double t = 0;
  std::vector<double> m(p * p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double d = genetic ? s[i] : 1.0;
    const double dw = d * state.w[i];
    t += dw;
    const double dw2 = dw * state.w[i];
    const double* xi = xcov.data() + i * p;
    for (size_t l = 0; l < p; ++l)
      for (size_t k = 0; k <= l; ++k) m[l * p + k] += dw2 * xi[l] * xi[k];
  }
  for (size_t l = 0; l < p; ++l)
    for (size_t k = 0; k < l; ++k) m[k * p + l] = m[l * p + k];
  double corr = 0;
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < p; ++k) corr += state.xtwx_inv[j * p + k] * m[k * p + j];
  return t - corr;
}

std::vector<double> aireml_apply_projection(std::span<const double> xcov,
                                            const AiRemlSpectralState& state,
                                            std::span<const double> v) {
  const size_t n = state.w.size(), p = state.beta.size();
  std::vector<double> b(n), c(p, 0.0), e(p, 0.0);
  for (size_t i = 0; i < n; ++i) b[i] = state.w[i] * v[i];
  for (size_t i = 0; i < n; ++i)
    for (size_t l = 0; l < p; ++l) c[l] += xcov[i * p + l] * b[i];
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < p; ++k) e[j] += state.xtwx_inv[j * p + k] * c[k];
  for (size_t i = 0; i < n; ++i) {
    double xe = 0;
    for (size_t l = 0; l < p; ++l) xe += xcov[i * p + l] * e[l];
    b[i] -= state.w[i] * xe;
  }
  return b;
}

double aireml_sample_variance(std::span<const double> y) {
  const size_t n = y.size();
  double mean = 0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(n);
  double ss = 0;
  for (double v : y) ss += (v - mean) * (v - mean);
  return ss / (n < 2 ? 1.0 : static_cast<double>(n - 1));
}

int aireml_kernel_exponent(std::span<const double> diag, std::span<const double> values) {
  for (const double d : diag)
    if (!std::isfinite(d)) return 0;
  if (diag.empty()) return 0;
  // Sums taken on values divided by the power of two of the largest one,
  // so that a kernel near the ends of the double range neither overflows nor
  // underflows them.
  const int ed = max_abs_exponent(diag);
  double sum = 0.0;
  for (const double d : diag) sum += std::ldexp(d, -ed);
  const double mean = sum / static_cast<double>(diag.size());
  if (mean > 0.0) return unit_power_exponent(std::log2(mean) + ed);
  double largest = 0.0;
  for (const double v : values) {
    if (!std::isfinite(v)) return 0;
    largest = std::max(largest, std::fabs(v));
  }
  if (largest == 0.0) return 0;
  int ev = 0;
  const double f = std::frexp(largest, &ev);
  return unit_power_exponent(std::log2(f) + ev);
}

Status aireml_kernel_units_in_range(double c2, int e, std::string_view name) {
  const long total = static_cast<long>(std::ilogb(c2)) - e;
  if (total >= -1000 && total <= 1000) return ok_status();
  return scale_out_of_range_error(name, e, "variance components");
}

Result<AiRemlNullFit> ai_reml_null_from_spectral(std::span<const double> s,
                                                 std::span<const double> xcov,
                                                 std::span<const double> y, size_t n, size_t p,
                                                 uint64_t max_iter, double tol, double min_var,
                                                 std::string_view y_name) {
  static constexpr const char* kName = "ai_reml_null_from_spectral";
  if (y.size() != n) return err(fmt::format("{}: y length mismatch: got {}, expected {}", kName, y.size(), n));
  if (s.size() != n) return err(fmt::format("{}: s length mismatch: got {}, expected {}", kName, s.size(), n));
  const size_t np = saturating_product(n, p);
  if (xcov.size() != np)
    return err(fmt::format("{}: xcov length mismatch: got {}, expected {}", kName, xcov.size(), np));
  // n against the covariates' rank, the dimension the fit counts (a column
  // that adds nothing is left out below); found only when it can fail.
  if (n <= p)
    if (const auto rank = design_rank(xcov, n, p, DesignValues::Rotated); rank && n <= *rank)
      return err(fmt::format("{}: n must be > p_cov", kName) + design_rank_note("xcov", p, *rank));
  if (max_iter == 0) return err(fmt::format("{}: max_iter must be > 0", kName));
  for (double v : y)
    if (!std::isfinite(v)) return err(fmt::format("{}: y contains non-finite values", kName));
  for (double v : s)
    if (!std::isfinite(v)) return err(fmt::format("{}: s contains non-finite values", kName));

  // The fit runs on the data brought to unit size (an orthogonal basis of
  // the covariates' span, y's residual from it, both of root mean square
  // about 1), so that the ridge, the AI guard, the floor and the start act
  // the same whatever the units; components are mapped back at the end. The
  // start is the phenotype's own variance, in those units.
  // The covariates enter as a basis of their span (a column that adds
  // nothing is left out, and the degrees of freedom are n - rank).
  const UnitScaledDesign design =
      unit_scale_design_basis(xcov, n, p, static_cast<double>(n), DesignValues::Rotated);
  const UnitScaledPhenotype unit = unit_scale_phenotype(design, y);
  if (!unit.finite) return err("AIREML init failed");
  if (unit.exact_fit) return exact_fit_error(y_name, kExactFitCovariates, "the mixed model");
  QV_TRY(unit_scale_in_range(unit.scale, 2, y_name));
  const size_t rank = design.q;
  const double c2 = unit.scale * unit.scale;
  const std::span<const double> xs = design.x, ys = unit.y;
  // The eigenvalues at unit size too (an exact power of two): the start,
  // the floor and the guards then meet the kernel in its own units.
  const int ks = aireml_kernel_exponent(s, s);
  std::vector<double> s_unit;
  if (ks != 0)
    for (const double v : s) s_unit.push_back(std::ldexp(v, -ks));
  const std::span<const double> su = ks != 0 ? std::span<const double>(s_unit) : s;
  QV_TRY(aireml_kernel_units_in_range(c2, ks, "s"));
  // var(y) / c2, taken as the variance of y / c: c is a power of two, so the
  // division is exact and the sums stay in range whatever y's size.
  std::vector<double> y_c(y.begin(), y.end());
  for (double& v : y_c) v /= unit.scale;
  const double var = aireml_sample_variance(y_c);
  const double init = aireml_positive_finite(var) ? 0.5 * var : 0.5 / c2;
  const double tol_eff = aireml_positive_or(tol, kAiRemlDefaultTol);
  const double mv = aireml_positive_or(min_var, kAiRemlDefaultMinVar);
  double theta_g = aireml_floor(mv, init), theta_e = theta_g;

  auto state = aireml_spectral_state(su, xs, ys, theta_g, theta_e, n, rank);
  if (!state) return err("AIREML init failed");
  // The likelihood is profiled over the overall scale, the scores and the AI
  // matrix are not: away from the best scale an AI step can floor both
  // components, which leaves their ratio and so the likelihood as it was, and
  // is taken. Every iterate is therefore moved onto the best scale for its
  // ratio (y'Py = n - p) first; the likelihood does not change there, and the
  // step is one of ascent.
  const double df = static_cast<double>(n) - static_cast<double>(rank);
  const auto to_best_scale = [&](double& tg, double& te, std::optional<AiRemlSpectralState>& st) {
    const double c = st->ypy / df;
    if (!aireml_positive_finite(c) || c == 1.0) return;
    const double g = aireml_floor(mv, tg * c), e = aireml_floor(mv, te * c);
    auto scaled = aireml_spectral_state(su, xs, ys, g, e, n, rank);
    if (!scaled || !std::isfinite(scaled->reml)) return;
    tg = g;
    te = e;
    st = std::move(scaled);
  };
  to_best_scale(theta_g, theta_e, state);

  uint64_t count = 0;
  bool converged = false;
  std::vector<double> ug(n);
  for (;;) {
    const AiRemlSpectralState& st = *state;
    double quad_g = 0, quad_e = 0;
    for (size_t i = 0; i < n; ++i) {
      quad_g += su[i] * st.py[i] * st.py[i];
      quad_e += st.py[i] * st.py[i];
    }
    const double sc_g = -0.5 * (aireml_trace_term(su, xs, st, AiRemlComponent::Genetic) - quad_g);
    const double sc_e = -0.5 * (aireml_trace_term(su, xs, st, AiRemlComponent::Residual) - quad_e);
    for (size_t i = 0; i < n; ++i) ug[i] = su[i] * st.py[i];
    const auto pug = aireml_apply_projection(xs, st, ug);
    const auto pue = aireml_apply_projection(xs, st, st.py);
    double ai_gg = 0, ai_ge = 0, ai_ee = 0;
    for (size_t i = 0; i < n; ++i) {
      ai_gg += ug[i] * pug[i];
      ai_ge += ug[i] * pue[i];
      ai_ee += st.py[i] * pue[i];
    }
    ai_gg = 0.5 * ai_gg + kAiRemlDiagGuard;
    ai_ge = 0.5 * ai_ge;
    ai_ee = 0.5 * ai_ee + kAiRemlDiagGuard;
    ++count;

    const double det = ai_gg * ai_ee - ai_ge * ai_ge;
    if (!std::isfinite(det) || std::fabs(det) < kDetFloor) break;
    const double d_g = (ai_ee * sc_g - ai_ge * sc_e) / det;
    const double d_e = (ai_gg * sc_e - ai_ge * sc_g) / det;
    if (!std::isfinite(d_g) || !std::isfinite(d_e)) break;

    const double threshold = st.reml - kAiRemlAcceptSlack;
    std::optional<AiRemlSpectralState> cand;
    double cg = 0, ce = 0, step = 1.0;
    for (int t = 0; t < kAiRemlStepTrials; ++t, step *= 0.5) {
      cg = aireml_floor(mv, theta_g + step * d_g);
      ce = aireml_floor(mv, theta_e + step * d_e);
      cand = aireml_spectral_state(su, xs, ys, cg, ce, n, rank);
      if (cand && std::isfinite(cand->reml) && cand->reml >= threshold) break;
      cand.reset();
    }
    if (!cand) break;
    // Iterates are compared on the best scale, where a step that changes only
    // the scale is no step at all.
    to_best_scale(cg, ce, cand);
    const double rel_g = std::fabs(cg - theta_g) / aireml_floor(mv, theta_g);
    const double rel_e = std::fabs(ce - theta_e) / aireml_floor(mv, theta_e);
    theta_g = cg;
    theta_e = ce;
    state = std::move(cand);
    if (tol_eff > std::max(rel_g, rel_e)) {
      converged = true;
      break;
    }
    if (count == max_iter) break;
  }

  // On the best scale y'Py / (n - p) is 1; it corrects an iterate that could
  // not be moved there. The components go back to the phenotype's units, the
  // likelihoods to its units and to the caller's covariates.
  AiRemlNullFit fit;
  const double scale = state->ypy / df;
  fit.vg = aireml_floor(mv, theta_g * scale);
  fit.ve = aireml_floor(mv, theta_e * scale);
  fit.lbd = aireml_floor(mv, fit.ve / fit.vg);
  fit.vg *= c2;
  fit.ve *= c2;
  // Back to the kernel's units: V = vg s + ve, so vg scales as 1 / s and the
  // ratio ve / vg as s.
  if (ks != 0) {
    fit.vg = std::ldexp(fit.vg, -ks);
    fit.lbd = std::ldexp(fit.lbd, ks);
  }
  const double ln_c = std::log(unit.scale);
  fit.ml = state->ml - static_cast<double>(n) * ln_c;
  fit.reml = state->reml - df * ln_c - design.log_scale;
  fit.n_iter = count;
  fit.converged = converged;
  return fit;
}

}  // namespace qv
