// Haseman-Elston variance components over packed genotypes.
//
// Model y = Xb + g + e with Var(g) = sg2 K and Var(e) = se2 I, K = S'S/m_used
// the relationship matrix of the training samples built from standardised
// genotypes (S is m x n: (g - row_mean) * row_inv_sd, 0 for a missing call).
// With P the projection onto the complement of the intercept and covariate
// columns, the moment equations are
//   [Tr((PKP)^2)  Tr(PKP)] [sg2]   [y'PKPy]
//   [Tr(PKP)      df     ] [se2] = [y'Py  ],   df = n - q.
// K is never formed: K Z goes block by block through the packed rows, each
// decoded block serving both single-precision products (S_block Z, then
// S_block' U) for a whole batch of vectors. The traces come from Rademacher
// probes (Hutchinson), a batch of B probes per genotype pass, or exactly
// from unit vectors on small problems.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "math/chacha.h"
#include "stats/common.h"
#include "stats/gs_native.h"

namespace qv {

// ---------------------------------------------------------------------------
// Per-SNP scaling.

struct RowStandardization {
  std::vector<float> row_mean;    // 2p per SNP row
  std::vector<float> row_inv_sd;  // 1/sqrt(2p(1-p)), 0 when the variance is <= eps
  uint64_t m_used = 0;            // rows with row_inv_sd > 0
};

// p from row_maf (a flipped row with maf > 0.5 reads 1 - maf), or with
// use_train_maf from the called training genotypes of the row (the maf is
// kept when none is called); p is not folded to 0.5. All arithmetic f32.
// sample_idx entries must lie inside a packed row. Rows in parallel on
// `pool`, serially without one. Errors: "build_row_standardization_stats:
// length mismatch", "... packed length mismatch", "... row index length
// mismatch", "... row index out of bounds", "row_maf contains non-finite values".
Result<RowStandardization> build_row_standardization_stats(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                                           std::span<const bool> row_flip, float eps,
                                                           std::span<const float> row_maf,
                                                           std::span<const uint64_t> sample_idx,
                                                           const std::vector<uint64_t>* row_index,
                                                           bool use_train_maf, Pool* pool);

// ---------------------------------------------------------------------------
// Covariate projection P = I - D D'/n, D (n x q) an orthogonal basis of the
// span of [1 | x_cov] with D'D = n I: the columns orthonormalised in order
// (intercept first, so column 0 is all ones) and scaled by sqrt(n), each
// covariate first divided by the power of two of its largest value. A column
// that adds nothing to the span of those before it (a second intercept, every
// level of a factor, a sum of others, a column of zeros) is left out, so q is
// the design's rank and P, df = n - q and every answer are those of the
// design of full rank with the same span, in any units of the covariates.

struct HeCovariateProjection {
  std::vector<double> design;  // n x q row-major, column 0 all ones, D'D = n I
  uint64_t n = 0;
  uint64_t q = 0;
};

struct HeProjectionWorkspace {
  std::vector<double> t;     // D'v
  std::vector<double> beta;  // D'v / n
};

// x_cov: n x p_cov row-major, one row per training sample (absent: intercept
// only). Errors: "x_cov provided but p_cov == 0", "x_cov length mismatch: got
// {}, expected {}", "x_cov contains non-finite values", "p_cov > 0 but x_cov is
// None", "HE projection requires n > rank(X): n={}, p(with intercept)={}" (the
// rank).
Result<HeCovariateProjection> he_covariate_projection(uint64_t n, const std::vector<double>* x_cov,
                                                      uint64_t p_cov);
// v <- Pv in double precision.
Status project_vec_f64_in_place(const HeCovariateProjection& proj, std::span<double> v, HeProjectionWorkspace& ws);
// Every column of the n x cols row-major block z <- P z (sums in f64, the
// subtraction in f32).
Status project_mat_f32_in_place(const HeCovariateProjection& proj, std::span<float> z, uint64_t cols,
                                HeProjectionWorkspace& ws);

// ---------------------------------------------------------------------------
// K times a block of vectors.

// Decode, xmul and xtmul seconds.
struct HeStageTimes {
  double decode = 0.0;
  double xmul = 0.0;
  double xtmul = 0.0;
};

// Decode buffer (rows x n) and product buffer (rows x cols); grown with zero
// fill, never shrunk, reused across calls.
struct GrmApplyWorkspace {
  std::vector<float> decode;
  std::vector<float> product;
};

// The genotype side of K: the source's n_kept SNP rows for its selected
// (training) samples, and the divisor of K.
struct HeGenotypeOperator {
  StandardizedRowSource src;
  float m_used = 0.0f;      // max(m_used, 1) divides K
  uint64_t block_rows = 1;  // SNP rows per decoded block; 0 is read as 1
  Pool* pool = nullptr;     // decoding and the parallel product form
};

// w <- K z for an n x cols row-major block. Each product is one BLAS call, or,
// when rowmajor_f32_kernel_is_parallel says so for the pool, chunks of output
// rows on the pool (64 SNP rows for S z, 256 samples for S'U). Errors:
// "apply_grm_to_mat_f32_with_workspace RHS length mismatch: got {}, expected
// {}", "... out length mismatch: got {}, expected {}", the decoder's.
Status apply_grm_to_mat_f32_with_workspace(const HeGenotypeOperator& op, std::span<const float> z, uint64_t cols,
                                           GrmApplyWorkspace& ws, HeStageTimes* times, std::span<float> w);
// K v for one vector of n values.
Result<std::vector<float>> apply_grm_to_vec_f32_with_workspace(const HeGenotypeOperator& op,
                                                               std::span<const float> v, GrmApplyWorkspace& ws,
                                                               HeStageTimes* times);

// ---------------------------------------------------------------------------
// The regression.

// Solves [[a, b], [b, c]] (x_g, x_e) = (d, e). Errors: "HE 2x2 solve received
// non-finite inputs", "HE 2x2 solve is singular/ill-conditioned: det={},
// floor={}", "HE 2x2 solve produced non-finite outputs".
struct He2x2Solution {
  double x_g = 0.0;
  double x_e = 0.0;
};
Result<He2x2Solution> he_solve_2x2(double a, double b, double c, double d, double e);

// Least-squares refit of the same system with both components >= 0.
// support: 0 both free, 1 x_g = 0, 2 x_e = 0, 3 both 0.
struct HeNonnegFit {
  double x_g = 0.0;
  double x_e = 0.0;
  bool clipped = false;
  uint8_t support = 0;
};
HeNonnegFit he_nonneg_fit_2x2(double a, double b, double c, double d, double e, double x_g, double x_e);

// Rademacher probe signs tied to the samples, not to their places in the
// training list: sample s (its position in the packed row) of probe j is -1
// when bit s % 64 of the 64-bit word s / 64 (two 32-bit words, the low one
// first) of the ChaCha12 key stream keyed by `seed` (PCG32 expansion) with
// stream (nonce) j is set, else +1. So the same samples listed in any order
// give the same probes, and so the same traces up to rounding. Each probe
// computes only the 512-sample blocks that hold a training sample.
class HeProbeSigns {
 public:
  HeProbeSigns(uint64_t seed, std::span<const uint64_t> samples);
  // Probe j's sign of training sample i into out[i * stride].
  // Requires out.size() > (n - 1) * stride.
  void fill(uint64_t probe, std::span<float> out, uint64_t stride);

 private:
  ChaChaRng rng_;
  std::span<const uint64_t> samples_;
  std::vector<uint64_t> blocks_;  // distinct s / 512, ascending
  std::vector<size_t> word_;      // per sample: its word in words_
  std::vector<uint64_t> words_;   // 8 per block of blocks_
};

struct HeRunInput {
  const uint8_t* packed = nullptr;  // borrowed payload
  uint64_t packed_len = 0;          // bytes in the payload
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  std::vector<uint8_t> row_flip;    // m, 0/1
  std::vector<float> row_maf;       // m, unclamped
  std::optional<std::vector<uint64_t>> row_index;
  std::vector<uint64_t> sample_idx;  // n
  std::vector<double> y_train;       // n, not centred
  std::optional<std::vector<double>> x_cov;  // n x p_cov row-major
  uint64_t p_cov = 0;
  uint64_t trace_samples = 32;
  uint64_t trace_probe_batch = 64;
  uint64_t block_rows = 4096;
  bool use_train_maf = true;
  bool exact_trace_debug = false;
  uint64_t max_iter = 32;
  uint64_t exact_trace_max_n = 256;
  uint64_t seed = 20260512;
  Pool* pool = nullptr;
  double std_eps = 1e-12;
  double tol = 1e-6;
};

struct HeRunOutput {
  double sigma_g2 = 0.0;
  double sigma_e2 = 0.0;
  double h2 = 0.0;
  double var_ratio = 0.0;
  uint64_t n_iter = 1;
  double rel_residual = 0.0;
  uint64_t m_used = 0;
  double trace_pkp = 0.0;
  double df_resid = 0.0;
  double trace_pkp2_raw = 0.0;
  double trace_pkp2 = 0.0;
  double ypkpy = 0.0;
  double ypy = 0.0;
  uint8_t nn_support = 0;
  bool converged = false;
  bool nn_clipped = false;
  bool exact_trace = false;
};

// The whole computation (no signal checks). QV_GS_HE_STAGE_TIMING turns on
// "HE stage timing " lines on standard error, QV_GS_HE_STAGE_LOG_EVERY (8
// when unset, unparsable or 0) sets how many probe batches a line covers;
// both read per call. y_train may have any finite scale: the moments run on
// its projection brought to unit size and the components and moments are
// mapped back. ValueErrors: exact_fit_error ("y_train is fitted exactly by
// the intercept and x_cov ...: it leaves no variance for HE regression"),
// and "y_train: at its scale (about 1e{}) the variance components lie
// outside the double range; rescale y_train" when a mapped-back component
// or moment cannot be held.
Result<HeRunOutput> he_regression_run(HeRunInput in);

}  // namespace qv
