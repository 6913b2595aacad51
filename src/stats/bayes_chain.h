// The Gibbs chain shared by the dense and the packed samplers (internal to
// stats/bayes*.cpp). The chain owns the state; marker rows reach it block by
// block through a sweep, so one chain serves a dense matrix and rows decoded
// in every iteration alike.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "math/random.h"
#include "stats/bayes.h"
#include "stats/glm.h"

namespace qv::bayes_detail {

const char* method_name(BayesMethod method);

// n < 2, then (BayesB, BayesCpi) prob_in and counts.
Status check_chain_inputs(BayesMethod method, uint64_t n, const BayesPriorInputs& pr);

// The chain's marker units for rows whose sums of squares leave the double
// range's safe middle (MarkerMoments::add_rows): the rows times 2^-exp, exp
// the binary exponent of their largest magnitude `max_abs` (within [-1000,
// 1000]; 0 for 0), so that the markers' sums of squares and the variances of
// their effects stay inside the double range for rows of any size. An exact
// factor: the chain's draws are those on the rows as given.
int marker_exponent(double max_abs);

// Per-marker statistics of the rows in the chain's marker units (times
// 2^-exp), taken block by block in row order.
struct MarkerMoments {
  int exp = 0;
  std::vector<double> sumsq;    // sum of squares of the row
  std::vector<double> means;    // mean of the row
  std::vector<double> centred;  // sum of squares about the row's mean
  MarkerMoments(uint64_t p, int exponent) : exp(exponent), sumsq(p), means(p), centred(p) {}
  // Rows [j0, j1), held in `rows` ((j1 - j0) rows of n values, as given), in
  // sample order. False when a row's sum of squares in these units is
  // neither 0 nor within [2^-900, 2^900]: the rows need other units.
  bool add_rows(const double* rows, uint64_t j0, uint64_t j1, uint64_t n);
};

// The data in the chain's units. y's least-squares fit on the covariates is
// taken out and what is left divided by y_scale = 2^y_exp, a power of two
// near its root mean square; the covariates become an orthonormal basis of
// their span times sqrt(n) (glm_unit_model: a column that adds nothing is
// dropped). So no constant of the chain (the fixed-effect step's 1e-10) meets
// the units or the offsets of y and of the covariates, and the fixed effects,
// drawn one after another on orthogonal columns, are drawn jointly from their
// exact conditional: a covariate far from 0 beside the intercept mixes as
// well as a centred one. The model is the caller's (same span, flat prior),
// so its posterior is: effects and variances go back times 2^y_exp and
// 4^y_exp, the fixed effects through the covariate map.
//
// When the constant vector lies in the covariates' span (an intercept, or
// every level of a factor), the markers are taken about their means
// (Chain): a reparametrisation of the same model (the offsets go to the
// intercept, whose prior is flat), so a marker coded 0/1/2 or far from 0
// mixes as a centred one; `one` holds the constant vector's coordinates on
// the basis for the way back, and is empty otherwise.
struct ChainUnits {
  GlmUnitModel unit;
  int y_exp = 0;
  double var_y = 0.0;  // y's sample variance (divisor n - 1) in the chain's units
  std::vector<double> one;
  uint64_t rank() const { return unit.covariates.rank; }
};
// Errors: y fitted exactly by x (exact_fit_error; the entry points refuse it
// first), y too large or too small for variances in its units
// (unit_scale_in_range). Requires n >= 2, finite y and x.
Result<ChainUnits> chain_units(BayesMethod method, std::span<const double> y, std::span<const double> x,
                               uint64_t n, uint64_t q);

// Whether the marker effects' variances, at unit size in the chain, are
// normal doubles in units of y over the markers, squared (4^(y_exp -
// marker_exp) within [2^-1000, 2^1000], as unit_scale_in_range asks of y's):
// ValueError naming m otherwise.
Status marker_units_in_range(const ChainUnits& units, int marker_exp);

// The posterior in the caller's units: marker effects times 2^(y_exp -
// marker_exp), their variances times 4^(y_exp - marker_exp), var_e times
// 4^y_exp, each of the caller's q covariates from the basis (NaN where the
// data do not fix its coefficient). Error when a value leaves the double
// range on the way.
Status posterior_in_caller_units(BayesPosterior& post, const ChainUnits& units, int marker_exp);

struct DerivedPriors {
  double var_y = 0, s0_b = 0, rate0 = 0, var_e0 = 0, s0_e = 0;
};
// s0_b (derived from msx, the sum of the markers' variances about their
// means, divisor n, when not given), rate0 (BayesA, BayesB), var_e0 and s0_e
// in the chain's units, with their checks in order: the given s0_b (in
// units of y over the markers, squared), s0_e (y's units squared) and rate0
// (s0_b's inverse) are carried there exactly.
Result<DerivedPriors> derive_priors(BayesMethod method, const ChainUnits& units, const MarkerMoments& moments,
                                    const BayesPriorInputs& pr);

struct ChainData {
  std::span<const double> y;
  std::span<const double> x;  // n x q, row-major
  uint64_t n = 0, p = 0, q = 0;
  // The constant vector's coordinates on x (q values) when the markers are
  // taken about their means, else empty.
  std::span<const double> one;
};

class Chain {
 public:
  // `packed` names the chain "BayesA packed" (etc.) in its messages.
  // The marker step works on the rows times 2^-moments.exp, with data.one
  // about their means (moments.means; sums of squares moments.centred), else
  // as they are (moments.sumsq).
  Chain(BayesMethod method, bool packed, const ChainData& data, const BayesPriorInputs& pr,
        const DerivedPriors& d, MarkerMoments moments, ChaChaRng rng);
  // State, the fixed distributions and, with `block_fixed`, the covariate
  // cross-product for the fixed-effect step of the row-block road.
  Status init(bool block_fixed);

  // n_iter iterations. `sweep(on_rows)` calls on_rows(j0, j1, rows) for
  // consecutive blocks of markers in order, rows holding (j1 - j0) * n values,
  // and returns the first error.
  template <class Sweep>
  Result<BayesPosterior> run(const BayesChainSettings& settings, Sweep&& sweep) {
    if (settings.n_iter == 0) return err("No posterior samples kept (check burnin/thin)");
    for (uint64_t it = 0; it < settings.n_iter; ++it) {
      const double inv = begin_iteration();
      QV_TRY(sweep([&](uint64_t j0, uint64_t j1, const double* rows) { return markers(j0, j1, rows, inv); }));
      unshift_residual();
      QV_TRY(end_iteration(it, settings));
    }
    return finish();
  }

 private:
  static void gemm_xtx(std::span<const double> x, uint64_t n, uint64_t q, std::vector<double>& xx);
  void gemm_xt_vec(const double* v, double* out) const;
  void gemm_x_vec(const double* v, double* out) const;
  // inv = 1/var_e, the fixed effects and (BayesB, BayesCpi) the log-odds of pi.
  double begin_iteration();
  void update_fixed(double inv);
  Status markers(uint64_t j0, uint64_t j1, const double* rows, double inv);
  // Markers about their means: the residual is held as e_ = e + shift 1,
  // e_sum_ its sum; e += d (m_j - mean_j) is e_ += d m_j and shift += d mean_j.
  // x_j'(e) is then m_j'e_ - mean_j e_sum_. The shift is taken out of e_
  // once it passes the residual's spread, and at the end of every sweep.
  void shift_residual(double d, uint64_t j);
  void unshift_residual();
  Status variances();
  Status update_pi();
  Status residual_variance();
  void keep(uint64_t it, const BayesChainSettings& settings);
  Status end_iteration(uint64_t it, const BayesChainSettings& settings);
  Result<BayesPosterior> finish();

  BayesMethod method_;
  std::string label_;
  ChainData data_;
  BayesPriorInputs pr_;
  DerivedPriors d_;
  std::vector<double> sumsq_, mean_;
  double row_factor_ = 1;  // 2^-moments.exp
  bool centred_ = false;
  double e_sum_ = 0, shift_ = 0;
  ChaChaRng rng_;
  bool block_fixed_ = false;

  std::vector<double> beta_, var_b_, b_, e_, xtx_;
  std::vector<uint8_t> included_;
  double var_e_ = 0, s_ = 0, pi_ = 0, a_pi_ = 0, b_pi_ = 0, logit_ = 0, gamma_shape_a_ = 0;
  uint64_t n_in_ = 0;
  std::optional<ChiSquaredDist> chi_b_, chi_e_;
  std::unordered_map<uint64_t, ChiSquaredDist> chi_cpi_;
  // Row-block fixed-effect step: X'X (q x q), right-hand sides, changes, X d.
  std::vector<double> xx_, rhs_, change_, prod_;

  std::vector<double> sum_beta_, sum_var_b_, sum_b_;
  double sum_var_e_ = 0, sum_h2_ = 0, sum_h2_sq_ = 0, sum_pi_ = 0, sum_n_in_ = 0;
  uint64_t kept_ = 0;
};

// The chain of `method` on data in the chain's units: priors, state (with
// `block_fixed`, the row-block fixed-effect step), n_iter iterations over the
// marker rows `sweep` hands out (Chain::run) and the posterior in the
// caller's units. `units` must outlive the call; moments.sumsq, means and
// centred hold p values.
template <class Sweep>
Result<BayesPosterior> run_in_units(BayesMethod method, bool packed, const ChainUnits& units, uint64_t p,
                                    MarkerMoments moments, const BayesPriorInputs& pr,
                                    const BayesChainSettings& settings, ChaChaRng rng, bool block_fixed,
                                    Sweep&& sweep) {
  QV_TRY(marker_units_in_range(units, moments.exp));
  auto d = derive_priors(method, units, moments, pr);
  if (!d) return d.take_error();
  const ChainData data{units.unit.y, units.unit.x, units.unit.n, p, units.rank(), units.one};
  const int marker_exp = moments.exp;
  Chain chain(method, packed, data, pr, *d, std::move(moments), rng);
  QV_TRY(chain.init(block_fixed));
  auto post = chain.run(settings, std::forward<Sweep>(sweep));
  if (!post) return post;
  QV_TRY(posterior_in_caller_units(*post, units, marker_exp));
  return post;
}

}  // namespace qv::bayes_detail
