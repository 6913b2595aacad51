// Bayesian marker regression: BayesA, BayesB and BayesCpi Gibbs chains over a
// dense marker matrix or over 2-bit packed genotype rows, with fixed
// covariates. Every chain fits y = X b + M' beta + e on the calling thread and
// returns posterior means over the kept iterations, or an error message. The
// chains run on y, X and M brought to unit size (stats/bayes_chain.h,
// ChainUnits), so the posterior is the same in any units and at any offset
// of each, over the double range.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "math/chacha.h"
#include "stats/common.h"

namespace qv {

enum class BayesMethod : uint8_t { A, B, Cpi };

struct BayesChainSettings {
  uint64_t n_iter = 200;
  uint64_t burnin = 100;
  uint64_t thin = 1;  // >= 1 (the entry points check it)
  std::optional<uint64_t> seed;
};

// The prior inputs as the caller gave them; shape0 and rate0 are not used by
// BayesCpi, prob_in and counts not by BayesA.
struct BayesPriorInputs {
  double r2 = 0.5;
  double df0_b = 5.0;
  double shape0 = 1.1;
  std::optional<double> rate0;
  std::optional<double> s0_b;
  double prob_in = 0.5;
  double counts = 10.0;
  double df0_e = 5.0;
  std::optional<double> s0_e;
};

// Posterior means. var_b_mean holds one value per marker (BayesA, BayesB) or
// the common variance alone (BayesCpi); pi_mean and n_in_mean are NaN for
// BayesA.
struct BayesPosterior {
  std::vector<double> beta_mean;
  std::vector<double> b_mean;
  std::vector<double> var_b_mean;
  double var_e_mean = 0;
  double h2_mean = 0;
  double h2_var = 0;
  double pi_mean = 0;
  double n_in_mean = 0;
};

// Dense inputs: y (n), m (p rows of n values, marker-major), x (n rows of q
// values, row-major).
struct BayesDenseInputs {
  std::span<const double> y;
  std::span<const double> m;
  std::span<const double> x;
  uint64_t n = 0, p = 0, q = 0;
};

// Packed inputs: m rows of bytes_per_snp bytes in PLINK BED coding, the four
// row arrays, the packed column of each phenotype (every entry below
// n_samples), x as above.
struct BayesPackedInputs {
  std::span<const double> y;
  std::span<const uint8_t> packed;
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  std::span<const bool> row_flip;
  std::span<const float> row_maf;
  std::span<const float> row_mean;
  std::span<const float> row_inv_sd;
  std::span<const uint64_t> sample_indices;
  std::span<const double> x;
  uint64_t n = 0, m = 0, q = 0;
};

// The scalar checks of the Python entry points, in their order (ValueError
// texts). s0_b and s0_e are checked here for BayesCpi only; BayesA and
// BayesB leave them to the chain.
Status bayes_check_arguments(BayesMethod method, const BayesChainSettings& settings,
                             const BayesPriorInputs& priors, std::optional<double> min_abs_beta);

// A phenotype the chain can fit: one that its fixed effects (x, n rows of q
// values; x_given false: the intercept column the entry points put in its
// place) do not fit exactly and whose variance about its mean, which sets
// the default priors and the residual variance's start, is not rounding
// (unit_scale_phenotype's exact fit on each design). ValueError
// exact_fit_error naming y and the method ("y is fitted exactly by the
// covariates (...): it leaves no variance for BayesA"). ok for n < 2 (the
// chain's own "n must be > 1"). Requires finite y and x.
Status bayes_check_phenotype(BayesMethod method, std::span<const double> y, std::span<const double> x,
                             uint64_t n, uint64_t q, bool x_given);

// The chain on a dense marker matrix.
Result<BayesPosterior> bayes_sample_dense(BayesMethod method, const BayesDenseInputs& in,
                                          const BayesChainSettings& settings,
                                          const BayesPriorInputs& priors);

// The chain on packed rows: on the matrix decoded up front when it fits the
// pre-decoding limits (then exactly the dense chain), else on rows decoded
// block by block in every iteration. `pool` (may be null) decodes in parallel.
Result<BayesPosterior> bayes_sample_packed(BayesMethod method, const BayesPackedInputs& in,
                                           const BayesChainSettings& settings,
                                           const BayesPriorInputs& priors, tbb::task_arena* pool);

// ---------------------------------------------------------------------------
// Pieces exposed for tests.

// The chain's generator: ChaCha12 keyed by the seed's PCG32 expansion, or by
// operating-system entropy. Error: "could not read operating-system entropy
// for an unseeded chain: {}; pass a seed".
Result<ChaChaRng> bayes_make_rng(std::optional<uint64_t> seed);

// Sample variance (divisor n - 1, n >= 2) of g = y - e - X b.
double bayes_genetic_variance(std::span<const double> y, std::span<const double> e,
                              std::span<const double> x, std::span<const double> b, uint64_t n,
                              uint64_t q);

// Rows per decode block: clamp(33554432 / (8 n), 8, 2048), or
// QV_BAYES_PACKED_ROW_BLOCK (read per call) when it is a positive unsigned
// decimal; at most m; 1 when m == 0.
uint64_t bayes_packed_row_block(uint64_t n, uint64_t m);

// Whether an n x m decoded matrix is decoded up front: QV_BAYES_PACKED_PREDECODE
// on, 0 < n*m <= 80,000,000 and 8*n*m <= QV_BAYES_PACKED_PREDECODE_MAX_MB MiB
// (768 by default); both switches read once per process.
bool bayes_predecode_fits(uint64_t n, uint64_t m);

}  // namespace qv
