/*
 * Gibbs chains for BayesA, BayesB and BayesCpi, with the steps around them: argument and phenotype
 * checks, unit scaling of y, covariates and markers, default priors, and mapping the posterior
 * back to the caller's units. chain_units and MarkerMoments give the binary exponents that put y
 * and the marker rows near unit size, derive_priors turns the caller's priors into those units,
 * and posterior_in_caller_units undoes the scaling. A Chain keeps one residual vector e_ that
 * every update reads and writes. begin_iteration updates the fixed effects and returns 1/var_e,
 * which markers takes as `inv` for each block of rows; end_iteration then samples the variances,
 * pi and the residual variance, and adds the state to the running sums that finish averages. With
 * centred markers, the part of each residual change that is common to all samples is held in
 * shift_ and e_sum_ rather than applied to every entry at once.
 */
#include "stats/bayes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>

#include "math/blas.h"
#include "math/linalg.h"
#include "math/random.h"
#include "stats/bayes_chain.h"

namespace qv {

Status bayes_check_arguments(BayesMethod method, const BayesChainSettings& settings,
                             const BayesPriorInputs& pr, std::optional<double> min_abs_beta) {
  // Checks run in a fixed order and the first failure is returned; BayesA returns after shape0, so
  // prob_in and counts are never checked for it.
  const bool a = method == BayesMethod::A;
  if (settings.n_iter <= settings.burnin) return err("n_iter must be > burnin");
  if (settings.thin == 0) return err("thin must be >= 1");
  if (a && min_abs_beta && !(std::isfinite(*min_abs_beta) && *min_abs_beta >= 0))
    return err("min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility");
  // Written as a negation so that NaN fails too.
  if (!(pr.r2 > 0 && pr.r2 < 1)) return err("R2 must be in (0, 1)");
  if (pr.df0_b <= 0 || pr.df0_e <= 0) return err("df0_b and df0_e must be > 0");
  if (method != BayesMethod::Cpi && pr.shape0 <= 0) return err("shape0 must be > 0");
  if (a) return ok_status();
  if (!(pr.prob_in > 0 && pr.prob_in < 1)) return err("prob_in must be in (0, 1)");
  if (pr.counts < 0) return err("counts must be >= 0");
  if (method == BayesMethod::Cpi) {
    if (pr.s0_b && *pr.s0_b <= 0) return err("s0_b must be > 0");
    if (pr.s0_e && *pr.s0_e <= 0) return err("s0_e must be > 0");
  }
  return ok_status();
}

namespace {

// Whether y lies in the span of x (n x q, row-major) to within its own
// rounding.
bool exactly_fitted(std::span<const double> y, std::span<const double> x, uint64_t n, uint64_t q) {
  // Delegates to unit_scale_phenotype's exact_fit flag on the unit-scaled basis of x.
  const UnitScaledDesign design =
      unit_scale_design_basis(x, n, q, static_cast<double>(n), DesignValues::Exact);
  return unit_scale_phenotype(design, y).exact_fit;
}

}  // namespace

Status bayes_check_phenotype(BayesMethod method, std::span<const double> y, std::span<const double> x,
                             uint64_t n, uint64_t q, bool x_given) {
  // For n < 2 the chain's own check reports "n must be > 1".
  if (n < 2) return ok_status();
  const char* fit = bayes_detail::method_name(method);
  if (exactly_fitted(y, x, n, q))
    return exact_fit_error("y", x_given ? kExactFitCovariates : kExactFitIntercept, fit);
  // When covariates are given but do not span the constant, a constant y is not fitted by x; this
  // second test on an intercept-only design catches it and reports it as an intercept fit.
  if (x_given && exactly_fitted(y, std::vector<double>(n, 1.0), n, 1))
    return exact_fit_error("y", kExactFitIntercept, fit);
  return ok_status();
}

Result<ChaChaRng> bayes_make_rng(std::optional<uint64_t> seed) {
  // The 12 passed here is the cipher's round count (ChaCha12), the same in both branches.
  if (seed) return ChaChaRng::from_u64_seed(*seed, 12);
  auto rng = chacha_from_os_entropy(12);
  if (!rng)
    return err(fmt::format("could not read operating-system entropy for an unseeded chain: {}; pass a seed",
                           rng.error().msg));
  return rng;
}

double bayes_genetic_variance(std::span<const double> y, std::span<const double> e,
                              std::span<const double> x, std::span<const double> b, uint64_t n,
                              uint64_t q) {
  // Welford's one-pass variance: delta is taken against the old mean and multiplied by the
  // distance to the new one. For g = 1, 3: after i=0 mean=1, ss=0; at i=1 delta=2, mean=2,
  // ss=(3-2)*2=2, so the result is 2/1 = 2.
  double mean = 0, ss = 0;
  for (uint64_t i = 0; i < n; ++i) {
    double xb = 0;
    for (uint64_t k = 0; k < q; ++k) xb += x[i * q + k] * b[k];
    const double g = y[i] - e[i] - xb;
    const double delta = g - mean;
    mean += delta / static_cast<double>(i + 1);
    ss += (g - mean) * delta;
  }
  // Needs n >= 2; n = 1 divides 0 by 0.
  return ss / static_cast<double>(n - 1);
}

namespace bayes_detail {

const char* method_name(BayesMethod method) {
  switch (method) {
    case BayesMethod::A: return "BayesA";
    case BayesMethod::B: return "BayesB";
    case BayesMethod::Cpi: return "BayesCpi";
  }
  // Reached only for a value outside the enum.
  return "";
}

Status check_chain_inputs(BayesMethod method, uint64_t n, const BayesPriorInputs& pr) {
  if (n < 2) return err("n must be > 1");
  if (method == BayesMethod::A) return ok_status();
  if (!(pr.prob_in > 0 && pr.prob_in < 1)) return err("prob_in must be in (0, 1)");
  if (pr.counts < 0) return err("counts must be >= 0");
  return ok_status();
}

int marker_exponent(double max_abs) {
  // Zero, NaN and infinity give exponent 0, which leaves the rows unscaled.
  if (!(max_abs > 0) || !std::isfinite(max_abs)) return 0;
  int e = 0;
  // frexp gives max_abs = f * 2^e with f in [0.5, 1), so scaling by 2^-e puts the largest entry in
  // that interval: 6 = 0.75 * 2^3 gives e = 3.
  std::frexp(max_abs, &e);
  return std::clamp(e, -1000, 1000);
}

// rows points at the block's first row (row j0), but sumsq, means and centred are indexed by the
// absolute marker j. Returns false when some row's scaled sum of squares falls outside [2^-900,
// 2^900], or underflows to zero while the row holds a nonzero entry; the caller then retries with
// a marker exponent.
bool MarkerMoments::add_rows(const double* rows, uint64_t j0, uint64_t j1, uint64_t n) {
  const double nd = static_cast<double>(n), f = std::ldexp(1.0, -exp);
  bool in_range = true;
  for (uint64_t j = j0; j < j1; ++j) {
    const double* row = rows + (j - j0) * n;
    double s = 0, ss = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const double v = row[i] * f;
      s += v;
      ss += v * v;
    }
    if (ss == 0)  // a row of zeros, or of values whose squares underflow
      in_range = in_range && std::all_of(row, row + n, [](double v) { return v == 0; });
    else
      in_range = in_range && ss >= 0x1p-900 && ss <= 0x1p900;
    const double mean = s / nd;
    // ss - s mean loses the share of ss that the mean takes: a second pass
    // about the mean once that share passes 1 - 2^-10 (a marker far from 0).
    double dd = ss - s * mean;
    // The negated test also takes a negative or NaN difference to the second pass. For row (1, 1,
    // 1): s = 3, ss = 3, mean = 1, and dd = 0 is recomputed about the mean.
    if (!(dd > ss * 0x1p-10)) {
      dd = 0;
      for (uint64_t i = 0; i < n; ++i) dd += (row[i] * f - mean) * (row[i] * f - mean);
    }
    sumsq[j] = ss;
    means[j] = mean;
    centred[j] = dd;
  }
  return in_range;
}

namespace {

// The constant vector lies in the covariates' span when its part outside it
// is at most this share of its sum of squares: the cut at which a design
// column adds nothing (1e-12 of its norm).
constexpr double kConstantInSpan = 1e-24;

// The constant vector's coordinates on the basis x (n x r, x'x = n I), or
// empty when the basis does not span it (two passes, as the basis was made).
std::vector<double> constant_coordinates(std::span<const double> x, uint64_t n, uint64_t r) {
  // Because x'x = n I, the projection coefficients are simply x'res / n. The second pass projects
  // what rounding left after the first, and both passes add into c. For x = one column of ones:
  // pass 1 gives d = 1 and res = 0; pass 2 gives d = 0, so c = {1}.
  if (r == 0) return {};
  const double nd = static_cast<double>(n);
  std::vector<double> res(n, 1.0), c(r, 0.0), d(r);
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(d.begin(), d.end(), 0.0);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t k = 0; k < r; ++k) d[k] += x[i * r + k] * res[i];
    for (uint64_t k = 0; k < r; ++k) d[k] /= nd;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t k = 0; k < r; ++k) res[i] -= x[i * r + k] * d[k];
    for (uint64_t k = 0; k < r; ++k) c[k] += d[k];
  }
  double rr = 0;
  for (const double v : res) rr += v * v;
  // The constant vector's own sum of squares is n, so the cut is relative to it; the negation also
  // rejects NaN.
  if (!(rr <= kConstantInSpan * nd)) return {};
  return c;
}

// Turns a binary exponent into a decimal one for messages: y_exp = 100 prints as about 1e30.
constexpr double kLog10Of2 = 0.3010299956639812;

// ValueError: the marker effects or their variances in the units of y over
// those of the markers pass the double range.
Error marker_effects_out_of_range_error(int y_exp, int marker_exp) {
  return err(ErrKind::Value,
             fmt::format("m: the marker effects and their variances, in units of y (about 1e{:.0f}) over "
                         "those of the markers (about 1e{:.0f}), lie outside the double range; rescale "
                         "the markers",
                         static_cast<double>(y_exp) * kLog10Of2, static_cast<double>(marker_exp) * kLog10Of2));
}

// ValueError: covariate column j's effect in the units of y over those of
// the column passes the double range.
Error fixed_effect_out_of_range_error(size_t j) {
  return err(ErrKind::Value,
             fmt::format("x: the fixed effect of column {}, in units of y over those of the column, lies "
                         "outside the double range; rescale that column",
                         j));
}

}  // namespace

Status marker_units_in_range(const ChainUnits& units, int marker_exp) {
  // Marker-effect variances scale by 2^(2 (y_exp - marker_exp)). The bound of 1000 keeps that
  // within the double exponent range: y_exp = 10 and marker_exp = -500 give e = 1020, which is
  // refused.
  const long e = 2L * (static_cast<long>(units.y_exp) - marker_exp);
  if (e >= -1000 && e <= 1000) return ok_status();
  return marker_effects_out_of_range_error(units.y_exp, marker_exp);
}

Result<ChainUnits> chain_units(BayesMethod method, std::span<const double> y, std::span<const double> x,
                               uint64_t n, uint64_t q) {
  ChainUnits u;
  u.unit = glm_unit_model(x, n, q, y);
  if (u.unit.exact_fit) return exact_fit_error("y", kExactFitCovariates, method_name(method));
  QV_TRY(unit_scale_in_range(u.unit.y_scale, 2, "y"));
  // y_exp is y_scale's binary exponent; scaling y by 2^-y_exp below is exact.
  u.y_exp = std::ilogb(u.unit.y_scale);
  // y's variance about its mean (not about the covariates' fit), which sets
  // the default priors: y / 2^y_exp is exact and, y being no further from
  // its fit than the exact-fit cut allows, far from the double range's ends.
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += std::ldexp(y[i], -u.y_exp);
  const double mean = sum / static_cast<double>(n);
  double ss = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double d = std::ldexp(y[i], -u.y_exp) - mean;
    ss += d * d;
  }
  u.var_y = ss / static_cast<double>(n - 1);
  // Empty when the basis does not span the constant (or has rank 0).
  u.one = constant_coordinates(u.unit.x, n, u.rank());
  return u;
}

Status posterior_in_caller_units(BayesPosterior& post, const ChainUnits& units, int marker_exp) {
  // Effects scale by 2^(y_exp - marker_exp), their variances by twice that exponent, and the
  // residual variance by 2^(2 y_exp).
  const int e = units.y_exp, eb = e - marker_exp;
  bool beyond = false;
  // Records when a finite value overflows on the way back, so the error is raised after the whole
  // vector is mapped.
  const auto back = [&](double v, int exp) {
    const double c = std::ldexp(v, exp);
    beyond = beyond || (std::isfinite(v) && !std::isfinite(c));
    return c;
  };
  for (double& v : post.beta_mean) v = back(v, eb);
  for (double& v : post.var_b_mean) v = back(v, 2 * eb);
  post.var_e_mean = back(post.var_e_mean, 2 * e);
  if (beyond) return marker_effects_out_of_range_error(e, marker_exp);
  // Column j's coefficient: W_row (a + b) over the basis, times y's scale
  // over the column's (GlmCovariateMap).
  const GlmCovariateMap& cm = units.unit.covariates;
  const size_t r = cm.rank;
  // Original columns with basis_row < 0 keep NaN; the result has q0 entries, not rank entries.
  std::vector<double> b(cm.q0, std::nan(""));
  for (size_t j = 0; j < cm.q0; ++j) {
    const ptrdiff_t row = cm.basis_row[j];
    if (row < 0) continue;
    const double* w = cm.w.data() + static_cast<size_t>(row) * r;
    double coef = 0;
    // The sum starts at the column's basis row, reading w as upper triangular from there.
    for (size_t l = static_cast<size_t>(row); l < r; ++l) coef += w[l] * (cm.a[l] + post.b_mean[l]);
    b[j] = back(coef * cm.y_unit, cm.exp[j]);
    // Checked after each column, so the error names the first column whose coefficient overflows.
    if (beyond) return fixed_effect_out_of_range_error(j);
  }
  post.b_mean = std::move(b);
  return ok_status();
}

namespace {

// A prior in y's units carried into the chain's (times 2^exp, exact): a
// positive value the double range cannot hold there is refused by name.
Result<double> prior_in_chain_units(double v, int exp, const char* name, int y_exp) {
  // Only a positive finite value that becomes 0 or infinity is refused here; non-positive or
  // non-finite inputs pass through to the later positivity checks, such as s0_b's.
  const double c = std::ldexp(v, exp);
  if (v > 0 && std::isfinite(v) && !(c > 0 && std::isfinite(c)))
    return err(fmt::format("{} = {:g} is {} for the chain, which works with y and the markers brought to "
                           "unit size (y's spread is about 1e{:.0f}): give it in the units of the data",
                           name, v, c > 0 ? "too large" : "too small", static_cast<double>(y_exp) * kLog10Of2));
  return c;
}

}  // namespace

Result<DerivedPriors> derive_priors(BayesMethod method, const ChainUnits& units, const MarkerMoments& moments,
                                    const BayesPriorInputs& pr) {
  const int e = units.y_exp, eb = e - moments.exp;
  DerivedPriors d;
  d.var_y = units.var_y;
  if (pr.s0_b) {
    // Marker-variance units are y's over the markers', squared, so the caller's value is scaled by
    // 2^(-2 eb); rate0, an inverse variance, goes the other way (2 eb), and s0_e uses y's exponent
    // alone.
    auto v = prior_in_chain_units(*pr.s0_b, -2 * eb, "s0_b", e);
    if (!v) return v.take_error();
    d.s0_b = *v;
  } else {
    double msx = 0;
    for (const double v : moments.centred) msx += v;
    // msx is the markers' total centred sum of squares per sample.
    msx /= static_cast<double>(units.unit.n);
    if (msx <= 0) return err("MSx must be positive to compute S0_b");
    // For r2 = 0.5, var_y = 1, msx = 2 and df0_b = 5: s0_b = 0.25 * 7 = 1.75, and for B or Cpi
    // with prob_in = 0.5 it becomes 3.5.
    d.s0_b = (pr.r2 * d.var_y / msx) * (pr.df0_b + 2);
    if (method != BayesMethod::A) d.s0_b /= pr.prob_in;
  }
  if (d.s0_b <= 0) return err("S0_b must be positive");
  if (method != BayesMethod::Cpi) {
    if (pr.rate0) {
      auto v = prior_in_chain_units(*pr.rate0, 2 * eb, "rate0", e);
      if (!v) return v.take_error();
      d.rate0 = *v;
    } else {
      if (pr.shape0 <= 1) return err("shape0 must be > 1 when rate0 is not provided");
      // With shape0 = 1.1 and s0_b = 1.75: rate0 = 0.1 / 1.75, about 0.057.
      d.rate0 = (pr.shape0 - 1) / d.s0_b;
    }
    if (d.rate0 <= 0) return err("rate0 must be positive");
  }
  d.var_e0 = (1 - pr.r2) * d.var_y;
  if (d.var_e0 <= 0) return err("varE must be positive; check R2");
  if (pr.s0_e) {
    auto v = prior_in_chain_units(*pr.s0_e, -2 * e, "s0_e", e);
    if (!v) return v.take_error();
    d.s0_e = *v;
  } else {
    // With r2 = 0.5, var_y = 1 and df0_e = 5: var_e0 = 0.5 and s0_e = 3.5.
    d.s0_e = (pr.df0_e + 2) * d.var_e0;
  }
  if (d.s0_e <= 0) return err("S0_e must be positive");
  return d;
}

namespace {
// Rejects NaN as well as zero, negatives and infinities.
bool finite_positive(double v) { return v > 0 && std::isfinite(v); }
}  // namespace

Chain::Chain(BayesMethod method, bool packed, const ChainData& data, const BayesPriorInputs& pr,
             const DerivedPriors& d, MarkerMoments moments, ChaChaRng rng)
    : method_(method),
      label_(packed ? fmt::format("{} packed", method_name(method)) : method_name(method)),
      data_(data),
      pr_(pr),
      d_(d),
      row_factor_(std::ldexp(1.0, -moments.exp)),
      centred_(!data.one.empty()),
      rng_(rng) {
  // Centred chains use sums of squares about each marker's mean and keep the means; otherwise
  // mean_ stays empty and is read only under centred_.
  if (centred_) {
    sumsq_ = std::move(moments.centred);
    mean_ = std::move(moments.means);
  } else {
    sumsq_ = std::move(moments.sumsq);
  }
}

// A centred marker is x_j - m_j, but the axpy in markers adds d x_j. The -d m_j that every sample
// shares is held in shift_ (the true residual is e_ - shift_), and e_sum_ follows the stored e_,
// whose sum grew by d * n * m_j.
void Chain::shift_residual(double d, uint64_t j) {
  const double mj = mean_[j];
  shift_ += d * mj;
  e_sum_ += d * (mj * static_cast<double>(data_.n));
  // The dot products see e_'s shift in full: past the residual's spread, it
  // is taken out (one pass).
  if (std::fabs(shift_) * std::fabs(shift_) > var_e_) unshift_residual();
}

void Chain::unshift_residual() {
  if (!centred_) return;
  double sum = 0;
  // e_sum_ is recomputed from the entries, which also clears rounding accumulated in it.
  if (shift_ != 0)
    for (auto& v : e_) {
      v -= shift_;
      sum += v;
    }
  else
    for (const double v : e_) sum += v;
  shift_ = 0;
  e_sum_ = sum;
}

Status Chain::init(bool block_fixed) {
  const uint64_t n = data_.n, p = data_.p, q = data_.q;
  block_fixed_ = block_fixed;
  beta_.assign(p, 0.0);
  b_.assign(q, 0.0);
  // The residual starts as y, matching all effects at zero.
  e_.assign(data_.y.begin(), data_.y.begin() + static_cast<ptrdiff_t>(n));
  var_e_ = d_.var_e0;
  s_ = d_.s0_b;
  if (method_ == BayesMethod::Cpi) {
    var_b_.assign(1, d_.s0_b);
  } else {
    // With s0_b = 1.75 and df0_b = 5, each marker starts at 0.25; BayesCpi keeps a single common
    // variance instead.
    var_b_.assign(p, d_.s0_b / (pr_.df0_b + 2));
  }
  if (method_ != BayesMethod::A) {
    included_.assign(p, 0);
    pi_ = pr_.prob_in;
    // Beta prior on pi: counts = 10 and prob_in = 0.5 give a = b = 5.
    a_pi_ = pr_.counts * pr_.prob_in;
    b_pi_ = pr_.counts - a_pi_;
  }
  sum_beta_.assign(p, 0.0);
  sum_var_b_.assign(var_b_.size(), 0.0);
  sum_b_.assign(q, 0.0);
  xtx_.assign(q, 0.0);
  if (block_fixed) {
    xx_.assign(q * q, 0.0);
    // X'X is symmetric, so reading xx_ as row-major (k*q + l) gives the same entries as the
    // column-major result.
    gemm_xtx(data_.x, n, q, xx_);
    for (uint64_t k = 0; k < q; ++k) xtx_[k] = xx_[k * q + k];
    rhs_.assign(q, 0.0);
    change_.assign(q, 0.0);
    prod_.assign(n, 0.0);
  } else {
    for (uint64_t k = 0; k < q; ++k) {
      double s = 0;
      for (uint64_t i = 0; i < n; ++i) s += data_.x[i * q + k] * data_.x[i * q + k];
      xtx_[k] = s;
    }
  }
  if (method_ != BayesMethod::Cpi) {
    // The per-marker variance draws use df0_b + 1 degrees of freedom, one marker effect per
    // variance, and the residual draw uses df0_e + n.
    auto c = ChiSquaredDist::make(pr_.df0_b + 1);
    if (!c) return c.take_error();
    chi_b_.emplace(*c);
  }
  auto c = ChiSquaredDist::make(pr_.df0_e + static_cast<double>(n));
  if (!c) return c.take_error();
  chi_e_.emplace(*c);
  // Used only by BayesA, whose count of markers in the model is always p.
  gamma_shape_a_ = pr_.shape0 + 0.5 * pr_.df0_b * static_cast<double>(p);
  return ok_status();
}

// X'X, X'e and X d through the double-precision product. x is row-major
// n x q, so column-major it is the q x n matrix X' with leading dimension q.
// Sizes beyond 32 bits take plain loops.
void Chain::gemm_xtx(std::span<const double> x, uint64_t n, uint64_t q, std::vector<double>& xx) {
  if (q == 0 || n == 0) return;
  if (n > INT_MAX || q > INT_MAX) {
    for (uint64_t k = 0; k < q; ++k)
      for (uint64_t l = 0; l < q; ++l) {
        double s = 0;
        for (uint64_t i = 0; i < n; ++i) s += x[i * q + k] * x[i * q + l];
        xx[k + l * q] = s;
      }
    return;
  }
  const int ni = static_cast<int>(n), qi = static_cast<int>(q);
  // Computes X'X (q x q) from that q x n view times its transpose.
  blas_dgemm(kBlasNoTrans, kBlasTrans, qi, qi, ni, x.data(), qi, x.data(), qi, xx.data(), qi);
}

void Chain::gemm_xt_vec(const double* v, double* out) const {
  const uint64_t n = data_.n, q = data_.q;
  if (q == 0) return;
  if (n > INT_MAX || q > INT_MAX) {
    for (uint64_t k = 0; k < q; ++k) {
      double s = 0;
      for (uint64_t i = 0; i < n; ++i) s += data_.x[i * q + k] * v[i];
      out[k] = s;
    }
    return;
  }
  const int ni = static_cast<int>(n), qi = static_cast<int>(q);
  // out = X'v, q values.
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, qi, 1, ni, data_.x.data(), qi, v, ni, out, qi);
}

void Chain::gemm_x_vec(const double* v, double* out) const {
  const uint64_t n = data_.n, q = data_.q;
  // Zero output, so update_fixed adds nothing to the residual.
  if (q == 0 || n == 0) {
    for (uint64_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  if (n > INT_MAX || q > INT_MAX) {
    for (uint64_t i = 0; i < n; ++i) {
      double s = 0;
      for (uint64_t k = 0; k < q; ++k) s += data_.x[i * q + k] * v[k];
      out[i] = s;
    }
    return;
  }
  const int ni = static_cast<int>(n), qi = static_cast<int>(q);
  // out = X v, n values, by transposing the q x n view.
  blas_dgemm(kBlasTrans, kBlasNoTrans, ni, 1, qi, data_.x.data(), qi, v, qi, out, ni);
}

// Each fixed effect has a flat prior. Precision c = x_k'x_k / var_e; the 1e-10 keeps c positive
// for an all-zero column. Since e already holds -x_k b_k, x_k'e + x_k'x_k b_k is the dot product
// with the partial residual, and a new value is drawn from N(mean, 1/c).
void Chain::update_fixed(double inv) {
  const uint64_t n = data_.n, q = data_.q;
  const double* x = data_.x.data();
  double* e = e_.data();
  if (!block_fixed_) {
    // One pass over the samples per covariate, the residual updated at once.
    for (uint64_t k = 0; k < q; ++k) {
      double r = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const double t = x[i * q + k] * e[i];
        r += t;
      }
      const double z = standard_normal(rng_);
      const double c = xtx_[k] * inv + 1e-10;
      const double mean = (r * inv + b_[k] * xtx_[k] * inv) / c;
      const double next = mean + z * std::sqrt(1.0 / c);
      // d = old - new, so adding x_k d to e takes the new effect out and puts the old one back.
      const double d = b_[k] - next;
      for (uint64_t i = 0; i < n; ++i) {
        const double t = x[i * q + k] * d;
        e[i] += t;
      }
      b_[k] = next;
    }
    return;
  }
  // Right-hand sides X'e once, corrected through X'X as effects move; the
  // residual takes all changes in one product at the end.
  gemm_xt_vec(e, rhs_.data());
  std::fill(change_.begin(), change_.end(), 0.0);
  // rhs_ must be corrected for effect k before effect k+1 reads it, so that it always equals X'
  // applied to the current residual.
  for (uint64_t k = 0; k < q; ++k) {
    const double z = standard_normal(rng_);
    const double mean_num = std::fma(rhs_[k], inv, (xtx_[k] * b_[k]) * inv);
    const double c = std::fma(xtx_[k], inv, 1e-10);
    const double next = std::sqrt(1.0 / c) * z + mean_num / c;
    const double d = b_[k] - next;
    change_[k] = d;
    b_[k] = next;
    if (d != 0)
      for (uint64_t l = 0; l < q; ++l) rhs_[l] += xx_[k * q + l] * d;
  }
  gemm_x_vec(change_.data(), prod_.data());
  for (uint64_t i = 0; i < n; ++i) e[i] += prod_[i];
}

// `rows` holds rows j0 to j1 - 1, n values each, and `inv` is 1/var_e from begin_iteration.
Status Chain::markers(uint64_t j0, uint64_t j1, const double* rows, double inv) {
  const uint64_t n = data_.n;
  double* e = e_.data();
  if (method_ == BayesMethod::A) {
    for (uint64_t j = j0; j < j1; ++j) {
      const double* row = rows + (j - j0) * n;
      // With centring, the dot product with x_j - m_j is the raw dot product minus m_j times the
      // residual sum.
      double r = row_factor_ * blas_ddot(n, row, e);
      if (centred_) r -= mean_[j] * e_sum_;
      const double z = standard_normal(rng_);
      const double ss = sumsq_[j];
      // As in update_fixed, but with prior precision 1/var_b_j on the effect.
      const double c = ss * inv + 1.0 / var_b_[j];
      const double mean = (r * inv + ss * beta_[j] * inv) / c;
      const double next = mean + z * std::sqrt(1.0 / c);
      const double d = beta_[j] - next;
      // Skips the length-n update when the draw leaves the effect unchanged.
      if (d != 0) {
        blas_daxpy(n, d * row_factor_, row, e);
        if (centred_) shift_residual(d, j);
      }
      beta_[j] = next;
    }
    return ok_status();
  }
  const bool cpi = method_ == BayesMethod::Cpi;
  for (uint64_t j = j0; j < j1; ++j) {
    const double* row = rows + (j - j0) * n;
    const double v = cpi ? var_b_[0] : var_b_[j];
    // Adding the current effect back makes e the partial residual without marker j, so the
    // inclusion draw and the effect's mean (t/c) need no beta term.
    if (included_[j] && beta_[j] != 0) {
      blas_daxpy(n, beta_[j] * row_factor_, row, e);
      if (centred_) shift_residual(beta_[j], j);
    }
    double r = row_factor_ * blas_ddot(n, e, row);
    if (centred_) r -= mean_[j] * e_sum_;
    const double c = sumsq_[j] * inv + 1.0 / v;
    if (!finite_positive(c))
      return err(fmt::format("Non-positive posterior precision in {} beta update", label_));
    const double t = r * inv;
    // t^2/(2c) - 0.5 log(v c) is the log ratio of y's marginal likelihood with the effect
    // integrated over N(0, v) to that without it; logit_ adds the prior log odds. With no signal
    // (t = 0), v c > 1 makes this term negative.
    const double l = (t * 0.5 * t) / c - 0.5 * std::log(v * c) + logit_;
    double prob;
    // The branch keeps the logistic from overflowing: for l = 800, exp(800) is infinite and
    // inf/inf would give NaN, whereas 1/(exp(-800) + 1) gives 1.
    if (l >= 0) {
      prob = 1.0 / (std::exp(-l) + 1.0);
    } else {
      const double el = std::exp(l);
      prob = el / (el + 1.0);
    }
    const double u = uniform01(rng_);
    if (prob > u) {
      included_[j] = 1;
      const double z = standard_normal(rng_);
      beta_[j] = t / c + z * std::sqrt(1.0 / c);
      if (beta_[j] != 0) {
        blas_daxpy(n, -beta_[j] * row_factor_, row, e);
        if (centred_) shift_residual(-beta_[j], j);
      }
    } else {
      included_[j] = 0;
      beta_[j] = 0;
    }
  }
  return ok_status();
}

Status Chain::variances() {
  const uint64_t p = data_.p;
  if (method_ == BayesMethod::Cpi) {
    double sum = 0;
    n_in_ = 0;
    for (uint64_t j = 0; j < p; ++j)
      if (included_[j]) {
        ++n_in_;
        sum += beta_[j] * beta_[j];
      }
    // Chi-squared distributions are cached by the count of markers in the model, so each count
    // builds its distribution once.
    auto it = chi_cpi_.find(n_in_);
    if (it == chi_cpi_.end()) {
      auto c = ChiSquaredDist::make(pr_.df0_b + static_cast<double>(n_in_));
      if (!c) return c.take_error();
      it = chi_cpi_.emplace(n_in_, *c).first;
    }
    const double w = it->second.sample(rng_);
    // Scaled inverse chi-squared draw: (sum of squared effects in the model + s0_b) / chi2(df0_b +
    // n_in).
    var_b_[0] = (sum + d_.s0_b) / w;
    if (!finite_positive(var_b_[0]))
      return err(fmt::format("{} var_b became non-finite or non-positive", label_));
    return ok_status();
  }
  const bool b_model = method_ == BayesMethod::B;
  double inv_sum = 0;
  n_in_ = 0;
  for (uint64_t j = 0; j < p; ++j) {
    const double w = chi_b_->sample(rng_);
    // In BayesB an excluded marker's variance is drawn from the prior alone (effect term 0).
    const double bj = (!b_model || included_[j]) ? beta_[j] * beta_[j] : 0.0;
    var_b_[j] = (bj + s_) / w;
    if (!finite_positive(var_b_[j]))
      return err(fmt::format("{} var_b became non-finite or non-positive", label_));
    if (!b_model || included_[j]) {
      ++n_in_;
      inv_sum += 1.0 / var_b_[j];
    }
  }
  // The scale S has a Gamma posterior with rate rate0 + half the summed precisions of markers in
  // the model, and a shape that grows by df0_b/2 for each of them; GammaDist takes the scale
  // 1/rate.
  const double rate = d_.rate0 + 0.5 * inv_sum;
  if (rate <= 0) return err("Gamma rate became non-positive while updating S");
  const double shape =
      b_model ? static_cast<double>(n_in_) * pr_.df0_b * 0.5 + pr_.shape0 : gamma_shape_a_;
  auto g = GammaDist::make(shape, 1.0 / rate);
  if (!g) return g.take_error();
  s_ = g->sample(rng_);
  if (!finite_positive(s_)) return err(fmt::format("{} S became non-finite or non-positive", label_));
  return ok_status();
}

Status Chain::update_pi() {
  const double nin = static_cast<double>(n_in_);
  // Reads n_in_ as left by variances() in the same iteration: p = 100, n_in = 10 and a = b = 5
  // give Beta(16, 96).
  auto beta = BetaDist::make(a_pi_ + nin + 1, static_cast<double>(data_.p) - nin + b_pi_ + 1);
  if (!beta) return beta.take_error();
  pi_ = beta->sample(rng_);
  return ok_status();
}

Status Chain::residual_variance() {
  const double ee = blas_ddot(data_.n, e_.data(), e_.data());
  const double c = chi_e_->sample(rng_);
  // (e'e + s0_e) / chi2(df0_e + n).
  var_e_ = (ee + d_.s0_e) / c;
  if (!finite_positive(var_e_)) return err(fmt::format("{} var_e became non-finite or non-positive", label_));
  return ok_status();
}

void Chain::keep(uint64_t it, const BayesChainSettings& settings) {
  // Burn-in 100 and thin 5 keep iterations 100, 105, 110 and so on.
  if (it < settings.burnin || (it - settings.burnin) % settings.thin != 0) return;
  for (size_t j = 0; j < beta_.size(); ++j) sum_beta_[j] += beta_[j];
  for (size_t j = 0; j < var_b_.size(); ++j) sum_var_b_[j] += var_b_[j];
  for (size_t k = 0; k < b_.size(); ++k) sum_b_[k] += b_[k];
  // y - e - X b is the marker part of the fit, in the chain's units.
  const double var_g = bayes_genetic_variance(data_.y, e_, data_.x, b_, data_.n, data_.q);
  const double h2 = var_g / (var_g + var_e_);
  sum_var_e_ += var_e_;
  sum_h2_ += h2;
  // Sums of h2 and h2^2 give the posterior variance of h2 in finish.
  sum_h2_sq_ += h2 * h2;
  if (method_ != BayesMethod::A) {
    sum_pi_ += pi_;
    sum_n_in_ += static_cast<double>(n_in_);
  }
  ++kept_;
}

double Chain::begin_iteration() {
  // The same inv serves every marker block until residual_variance updates var_e_ in
  // end_iteration.
  const double inv = 1.0 / var_e_;
  update_fixed(inv);
  unshift_residual();
  // The prior log odds are computed once per iteration from the current pi.
  if (method_ != BayesMethod::A) logit_ = std::log(pi_ / (1.0 - pi_));
  return inv;
}

Status Chain::end_iteration(uint64_t it, const BayesChainSettings& settings) {
  // variances must run before update_pi, which reads the n_in_ it sets.
  QV_TRY(variances());
  if (method_ != BayesMethod::A) QV_TRY(update_pi());
  QV_TRY(residual_variance());
  keep(it, settings);
  return ok_status();
}

Result<BayesPosterior> Chain::finish() {
  // Happens when n_iter <= burnin.
  if (kept_ == 0) return err("No posterior samples kept (check burnin/thin)");
  const double f = 1.0 / static_cast<double>(kept_);
  BayesPosterior out;
  // The running sums are scaled in place and moved into the result, so they cannot be reused after
  // this call.
  for (auto& v : sum_beta_) v *= f;
  for (auto& v : sum_var_b_) v *= f;
  for (auto& v : sum_b_) v *= f;
  if (centred_) {
    // The chain's fixed effects hold the markers' offsets (mean_j beta_j):
    // the caller's are b - (mean' beta) one, and so are their means.
    double offset = 0;
    for (size_t j = 0; j < sum_beta_.size(); ++j) offset += mean_[j] * sum_beta_[j];
    for (size_t k = 0; k < sum_b_.size(); ++k) sum_b_[k] -= offset * data_.one[k];
  }
  out.beta_mean = std::move(sum_beta_);
  out.var_b_mean = std::move(sum_var_b_);
  out.b_mean = std::move(sum_b_);
  out.var_e_mean = sum_var_e_ * f;
  out.h2_mean = sum_h2_ * f;
  const double h2_var = sum_h2_sq_ * f - out.h2_mean * out.h2_mean;
  // E[h2^2] - E[h2]^2 can round to slightly below zero, so it is clamped.
  out.h2_var = h2_var < 0 ? 0.0 : h2_var;
  if (method_ == BayesMethod::A) {
    out.pi_mean = std::nan("");
    out.n_in_mean = std::nan("");
  } else {
    out.pi_mean = sum_pi_ * f;
    out.n_in_mean = sum_n_in_ * f;
  }
  return out;
}

}  // namespace bayes_detail

Result<BayesPosterior> bayes_sample_dense(BayesMethod method, const BayesDenseInputs& in,
                                          const BayesChainSettings& settings,
                                          const BayesPriorInputs& priors) {
  using namespace bayes_detail;
  const uint64_t n = in.n, p = in.p, q = in.q;
  QV_TRY(check_chain_inputs(method, n, priors));
  uint64_t pn, qn;
  // The overflow check keeps a wrapped product from matching the span size.
  if (__builtin_mul_overflow(p, n, &pn) || in.m.size() != pn) return err("M has incompatible dimensions");
  if (__builtin_mul_overflow(q, n, &qn) || in.x.size() != qn) return err("X has incompatible dimensions");
  auto rng = bayes_make_rng(settings.seed);
  if (!rng) return rng.take_error();
  auto units = chain_units(method, in.y, in.x, n, q);
  if (!units) return units.take_error();
  // Rows as given unless their size asks for other units (then two more passes).
  MarkerMoments moments(p, 0);
  // Rows are tried at exponent 0 first; only when a row's sum of squares is out of range are all
  // rows rescanned with the exponent of the largest magnitude.
  if (!moments.add_rows(in.m.data(), 0, p, n)) {
    double max_abs = 0;
    for (const double v : in.m) max_abs = std::max(max_abs, std::fabs(v));
    moments = MarkerMoments(p, marker_exponent(max_abs));
    moments.add_rows(in.m.data(), 0, p, n);
  }
  // All p rows are handed over as one block starting at row 0.
  return run_in_units(method, false, *units, p, std::move(moments), priors, settings, *rng, false,
                      [&](auto&& on_rows) { return on_rows(0, p, in.m.data()); });
}

}  // namespace qv
