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

namespace qv::bayes_detail {

const char* method_name(BayesMethod method);

// n < 2, then (BayesB, BayesCpi) prob_in and counts.
Status check_chain_inputs(BayesMethod method, uint64_t n, const BayesPriorInputs& pr);

// Sums of squares and means of marker rows [j0, j1) held in `rows` ((j1 - j0)
// rows of n values), one pass over each row in sample order.
void marker_moments(const double* rows, uint64_t j0, uint64_t j1, uint64_t n, std::vector<double>& sumsq,
                    std::vector<double>& means);

struct DerivedPriors {
  double var_y = 0, s0_b = 0, rate0 = 0, var_e0 = 0, s0_e = 0;
};
// var_y, s0_b (derived from the markers' sums of squares and means when not
// given), rate0 (BayesA, BayesB), var_e0 and s0_e, with their checks in order.
Result<DerivedPriors> derive_priors(BayesMethod method, std::span<const double> y, uint64_t n,
                                    std::span<const double> sumsq, std::span<const double> means,
                                    const BayesPriorInputs& pr);

struct ChainData {
  std::span<const double> y;
  std::span<const double> x;  // n x q, row-major
  uint64_t n = 0, p = 0, q = 0;
};

class Chain {
 public:
  // `packed` names the chain "BayesA packed" (etc.) in its messages.
  Chain(BayesMethod method, bool packed, const ChainData& data, const BayesPriorInputs& pr,
        const DerivedPriors& d, std::vector<double> sumsq, ChaChaRng rng);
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
  std::vector<double> sumsq_;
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

}  // namespace qv::bayes_detail
