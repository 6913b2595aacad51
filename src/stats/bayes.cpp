#include "stats/bayes.h"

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
  const bool a = method == BayesMethod::A;
  if (settings.n_iter <= settings.burnin) return err("n_iter must be > burnin");
  if (settings.thin == 0) return err("thin must be >= 1");
  if (a && min_abs_beta && !(std::isfinite(*min_abs_beta) && *min_abs_beta >= 0))
    return err("min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility");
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
  const UnitScaledDesign design =
      unit_scale_design_basis(x, n, q, static_cast<double>(n), DesignValues::Exact);
  return unit_scale_phenotype(design, y).exact_fit;
}

}  // namespace

Status bayes_check_phenotype(BayesMethod method, std::span<const double> y, std::span<const double> x,
                             uint64_t n, uint64_t q, bool x_given) {
  if (n < 2) return ok_status();
  const char* fit = bayes_detail::method_name(method);
  if (exactly_fitted(y, x, n, q))
    return exact_fit_error("y", x_given ? kExactFitCovariates : kExactFitIntercept, fit);
  if (x_given && exactly_fitted(y, std::vector<double>(n, 1.0), n, 1))
    return exact_fit_error("y", kExactFitIntercept, fit);
  return ok_status();
}

Result<ChaChaRng> bayes_make_rng(std::optional<uint64_t> seed) {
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
  double mean = 0, ss = 0;
  for (uint64_t i = 0; i < n; ++i) {
    double xb = 0;
    for (uint64_t k = 0; k < q; ++k) xb += x[i * q + k] * b[k];
    const double g = y[i] - e[i] - xb;
    const double delta = g - mean;
    mean += delta / static_cast<double>(i + 1);
    ss += (g - mean) * delta;
  }
  return ss / static_cast<double>(n - 1);
}

namespace bayes_detail {

const char* method_name(BayesMethod method) {
  switch (method) {
    case BayesMethod::A: return "BayesA";
    case BayesMethod::B: return "BayesB";
    case BayesMethod::Cpi: return "BayesCpi";
  }
  return "";
}

Status check_chain_inputs(BayesMethod method, uint64_t n, const BayesPriorInputs& pr) {
  if (n < 2) return err("n must be > 1");
  if (method == BayesMethod::A) return ok_status();
  if (!(pr.prob_in > 0 && pr.prob_in < 1)) return err("prob_in must be in (0, 1)");
  if (pr.counts < 0) return err("counts must be >= 0");
  return ok_status();
}

void marker_moments(const double* rows, uint64_t j0, uint64_t j1, uint64_t n, std::vector<double>& sumsq,
                    std::vector<double>& means) {
  for (uint64_t j = j0; j < j1; ++j) {
    const double* row = rows + (j - j0) * n;
    double s = 0, ss = 0;
    for (uint64_t i = 0; i < n; ++i) {
      s += row[i];
      ss += row[i] * row[i];
    }
    sumsq[j] = ss;
    means[j] = s / static_cast<double>(n);
  }
}

Result<DerivedPriors> derive_priors(BayesMethod method, std::span<const double> y, uint64_t n,
                                    std::span<const double> sumsq, std::span<const double> means,
                                    const BayesPriorInputs& pr) {
  DerivedPriors d;
  double ysum = 0;
  for (uint64_t i = 0; i < n; ++i) ysum += y[i];
  const double ybar = ysum / static_cast<double>(n);
  double yss = 0;
  for (uint64_t i = 0; i < n; ++i) yss += (y[i] - ybar) * (y[i] - ybar);
  d.var_y = yss / static_cast<double>(n - 1);
  if (pr.s0_b) {
    d.s0_b = *pr.s0_b;
  } else {
    double ss = 0, mm = 0;
    for (size_t j = 0; j < sumsq.size(); ++j) {
      ss += sumsq[j];
      mm += means[j] * means[j];
    }
    const double msx = ss / static_cast<double>(n) - mm;
    if (msx <= 0) return err("MSx must be positive to compute S0_b");
    d.s0_b = (pr.r2 * d.var_y / msx) * (pr.df0_b + 2);
    if (method != BayesMethod::A) d.s0_b /= pr.prob_in;
  }
  if (d.s0_b <= 0) return err("S0_b must be positive");
  if (method != BayesMethod::Cpi) {
    if (pr.rate0) {
      d.rate0 = *pr.rate0;
    } else {
      if (pr.shape0 <= 1) return err("shape0 must be > 1 when rate0 is not provided");
      d.rate0 = (pr.shape0 - 1) / d.s0_b;
    }
    if (d.rate0 <= 0) return err("rate0 must be positive");
  }
  d.var_e0 = (1 - pr.r2) * d.var_y;
  if (d.var_e0 <= 0) return err("varE must be positive; check R2");
  d.s0_e = pr.s0_e ? *pr.s0_e : (pr.df0_e + 2) * d.var_e0;
  if (d.s0_e <= 0) return err("S0_e must be positive");
  return d;
}

namespace {
bool finite_positive(double v) { return v > 0 && std::isfinite(v); }
}  // namespace

Chain::Chain(BayesMethod method, bool packed, const ChainData& data, const BayesPriorInputs& pr,
             const DerivedPriors& d, std::vector<double> sumsq, ChaChaRng rng)
    : method_(method),
      label_(packed ? fmt::format("{} packed", method_name(method)) : method_name(method)),
      data_(data),
      pr_(pr),
      d_(d),
      sumsq_(std::move(sumsq)),
      rng_(rng) {}

Status Chain::init(bool block_fixed) {
  const uint64_t n = data_.n, p = data_.p, q = data_.q;
  block_fixed_ = block_fixed;
  beta_.assign(p, 0.0);
  b_.assign(q, 0.0);
  e_.assign(data_.y.begin(), data_.y.begin() + static_cast<ptrdiff_t>(n));
  var_e_ = d_.var_e0;
  s_ = d_.s0_b;
  if (method_ == BayesMethod::Cpi) {
    var_b_.assign(1, d_.s0_b);
  } else {
    var_b_.assign(p, d_.s0_b / (pr_.df0_b + 2));
  }
  if (method_ != BayesMethod::A) {
    included_.assign(p, 0);
    pi_ = pr_.prob_in;
    a_pi_ = pr_.counts * pr_.prob_in;
    b_pi_ = pr_.counts - a_pi_;
  }
  sum_beta_.assign(p, 0.0);
  sum_var_b_.assign(var_b_.size(), 0.0);
  sum_b_.assign(q, 0.0);
  xtx_.assign(q, 0.0);
  if (block_fixed) {
    xx_.assign(q * q, 0.0);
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
    auto c = ChiSquaredDist::make(pr_.df0_b + 1);
    if (!c) return c.take_error();
    chi_b_.emplace(*c);
  }
  auto c = ChiSquaredDist::make(pr_.df0_e + static_cast<double>(n));
  if (!c) return c.take_error();
  chi_e_.emplace(*c);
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
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, qi, 1, ni, data_.x.data(), qi, v, ni, out, qi);
}

void Chain::gemm_x_vec(const double* v, double* out) const {
  const uint64_t n = data_.n, q = data_.q;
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
  blas_dgemm(kBlasTrans, kBlasNoTrans, ni, 1, qi, data_.x.data(), qi, v, qi, out, ni);
}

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

Status Chain::markers(uint64_t j0, uint64_t j1, const double* rows, double inv) {
  const uint64_t n = data_.n;
  double* e = e_.data();
  if (method_ == BayesMethod::A) {
    for (uint64_t j = j0; j < j1; ++j) {
      const double* row = rows + (j - j0) * n;
      const double r = blas_ddot(n, row, e);
      const double z = standard_normal(rng_);
      const double ss = sumsq_[j];
      const double c = ss * inv + 1.0 / var_b_[j];
      const double mean = (r * inv + ss * beta_[j] * inv) / c;
      const double next = mean + z * std::sqrt(1.0 / c);
      const double d = beta_[j] - next;
      if (d != 0) blas_daxpy(n, d, row, e);
      beta_[j] = next;
    }
    return ok_status();
  }
  const bool cpi = method_ == BayesMethod::Cpi;
  for (uint64_t j = j0; j < j1; ++j) {
    const double* row = rows + (j - j0) * n;
    const double v = cpi ? var_b_[0] : var_b_[j];
    if (included_[j] && beta_[j] != 0) blas_daxpy(n, beta_[j], row, e);
    const double r = blas_ddot(n, e, row);
    const double c = sumsq_[j] * inv + 1.0 / v;
    if (!finite_positive(c))
      return err(fmt::format("Non-positive posterior precision in {} beta update", label_));
    const double t = r * inv;
    const double l = (t * 0.5 * t) / c - 0.5 * std::log(v * c) + logit_;
    double prob;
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
      if (beta_[j] != 0) blas_daxpy(n, -beta_[j], row, e);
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
    auto it = chi_cpi_.find(n_in_);
    if (it == chi_cpi_.end()) {
      auto c = ChiSquaredDist::make(pr_.df0_b + static_cast<double>(n_in_));
      if (!c) return c.take_error();
      it = chi_cpi_.emplace(n_in_, *c).first;
    }
    const double w = it->second.sample(rng_);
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
    const double bj = (!b_model || included_[j]) ? beta_[j] * beta_[j] : 0.0;
    var_b_[j] = (bj + s_) / w;
    if (!finite_positive(var_b_[j]))
      return err(fmt::format("{} var_b became non-finite or non-positive", label_));
    if (!b_model || included_[j]) {
      ++n_in_;
      inv_sum += 1.0 / var_b_[j];
    }
  }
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
  auto beta = BetaDist::make(a_pi_ + nin + 1, static_cast<double>(data_.p) - nin + b_pi_ + 1);
  if (!beta) return beta.take_error();
  pi_ = beta->sample(rng_);
  return ok_status();
}

Status Chain::residual_variance() {
  const double ee = blas_ddot(data_.n, e_.data(), e_.data());
  const double c = chi_e_->sample(rng_);
  var_e_ = (ee + d_.s0_e) / c;
  if (!finite_positive(var_e_)) return err(fmt::format("{} var_e became non-finite or non-positive", label_));
  return ok_status();
}

void Chain::keep(uint64_t it, const BayesChainSettings& settings) {
  if (it < settings.burnin || (it - settings.burnin) % settings.thin != 0) return;
  for (size_t j = 0; j < beta_.size(); ++j) sum_beta_[j] += beta_[j];
  for (size_t j = 0; j < var_b_.size(); ++j) sum_var_b_[j] += var_b_[j];
  for (size_t k = 0; k < b_.size(); ++k) sum_b_[k] += b_[k];
  const double var_g = bayes_genetic_variance(data_.y, e_, data_.x, b_, data_.n, data_.q);
  const double h2 = var_g / (var_g + var_e_);
  sum_var_e_ += var_e_;
  sum_h2_ += h2;
  sum_h2_sq_ += h2 * h2;
  if (method_ != BayesMethod::A) {
    sum_pi_ += pi_;
    sum_n_in_ += static_cast<double>(n_in_);
  }
  ++kept_;
}

double Chain::begin_iteration() {
  const double inv = 1.0 / var_e_;
  update_fixed(inv);
  if (method_ != BayesMethod::A) logit_ = std::log(pi_ / (1.0 - pi_));
  return inv;
}

Status Chain::end_iteration(uint64_t it, const BayesChainSettings& settings) {
  QV_TRY(variances());
  if (method_ != BayesMethod::A) QV_TRY(update_pi());
  QV_TRY(residual_variance());
  keep(it, settings);
  return ok_status();
}

Result<BayesPosterior> Chain::finish() {
  if (kept_ == 0) return err("No posterior samples kept (check burnin/thin)");
  const double f = 1.0 / static_cast<double>(kept_);
  BayesPosterior out;
  for (auto& v : sum_beta_) v *= f;
  for (auto& v : sum_var_b_) v *= f;
  for (auto& v : sum_b_) v *= f;
  out.beta_mean = std::move(sum_beta_);
  out.var_b_mean = std::move(sum_var_b_);
  out.b_mean = std::move(sum_b_);
  out.var_e_mean = sum_var_e_ * f;
  out.h2_mean = sum_h2_ * f;
  const double h2_var = sum_h2_sq_ * f - out.h2_mean * out.h2_mean;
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
  if (__builtin_mul_overflow(p, n, &pn) || in.m.size() != pn) return err("M has incompatible dimensions");
  if (__builtin_mul_overflow(q, n, &qn) || in.x.size() != qn) return err("X has incompatible dimensions");
  auto rng = bayes_make_rng(settings.seed);
  if (!rng) return rng.take_error();
  std::vector<double> sumsq(p), means(p);
  marker_moments(in.m.data(), 0, p, n, sumsq, means);
  auto d = derive_priors(method, in.y, n, sumsq, means, priors);
  if (!d) return d.take_error();
  Chain chain(method, false, ChainData{in.y, in.x, n, p, q}, priors, *d, std::move(sumsq), *rng);
  QV_TRY(chain.init(false));
  return chain.run(settings, [&](auto&& on_rows) { return on_rows(0, p, in.m.data()); });
}

}  // namespace qv
