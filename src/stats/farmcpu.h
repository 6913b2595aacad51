// The steps of FarmCPU on the packed genotype record: the marker scan with
// pseudo-QTN covariates, REM selection of lead markers per position bin,
// SUPER pruning of correlated candidates, and the p-value helpers they share.
// The iteration driver that strings them together is in stats/farmcpu_run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "stats/common.h"
#include "stats/glm_scan.h"

namespace qv {

// The packed rows a FarmCPU step reads. Selected-row position p reads packed
// row row_map[p] (or p without a map) and row_flip[p], row_maf[p]; sample
// list entry k is packed column samples[k]. Sample indices must be below
// n_samples and map entries below the packed row count (the entry points
// check both); the decoders do not check them again.
struct FarmPacked {
  std::span<const uint8_t> packed;  // packed rows of bytes_per_row bytes
  uint64_t bytes_per_row = 0;
  uint64_t n_samples = 0;
  std::span<const uint8_t> row_flip;  // per selected position; nonzero = flipped
  std::span<const float> row_maf;     // per selected position
  const std::vector<size_t>* row_map = nullptr;
  std::span<const size_t> samples;
};

// Rows `rows` (selected positions) as a dense sample-major float64 block:
// value of sample entry s at requested row j at s * rows.size() + j. A
// missing code reads 2 * row_maf[p], unclamped and never flipped.
// Errors: "invalid bytes_per_snp=0 in packed decode", "packed length is not
// divisible by bytes_per_snp in packed decode", and per row, in order, the
// metadata, row-map and packed-row bounds ("... out of bounds in packed
// decode: ...").
Result<std::vector<double>> decode_packed_rows_dense(const FarmPacked& in,
                                                     std::span<const size_t> rows);

// C = [X, decoded rows of qtn_rows] (n x (k0 + t), row-major).
// Errors: "base X shape mismatch", or the decoder's.
Result<std::vector<double>> farmcpu_covariate_design(std::span<const double> x, size_t n,
                                                     size_t k0, std::span<const size_t> qtn_rows,
                                                     const FarmPacked& in);

// A design and y brought to unit size for the scans and the likelihood,
// which depend on the design only through its span and on y only through
// its residual from that span and its units: the design's columns
// orthonormalised in order (X'X = n I) with those that add nothing to the
// span of the columns before them left out (q counts the others, the
// design's rank; unit_scale_design_basis), and y's residual from the span
// over 2^y_exp, the power of two near its root mean square (2^0 while that
// lies within a factor 4 of 1, so data at unit size keep their numbers;
// unit_scale_phenotype, which takes y of any finite scale down to subnormal
// values). exact_fit: the residual is rounding (at most kExactFitRounding of
// y'y, a constant y beside an intercept included); y is then zeros.
// Requires x.size() >= n*q, y.size() >= n.
struct FarmUnitFit {
  std::vector<double> x;  // n x q, row-major
  std::vector<double> y;  // n
  size_t q = 0;
  int y_exp = 0;
  bool exact_fit = false;
};
FarmUnitFit farmcpu_unit_fit(std::span<const double> x, size_t n, size_t q, std::span<const double> y);

// Pseudo-inverse V S+ U' of the q x q Gram matrix g (row-major), keeping the
// singular values that are finite and above max(s_max, 1) * 1e-12. ok for
// q == 0 (empty result).
Result<std::vector<double>> farmcpu_gram_pinv(std::span<const double> g, size_t q);

// Every selected row of `in` tested in y ~ [C g] (n = len(y)), C (n x q,
// row-major) with
// ixx = pinv(C'C): m rows of q + 3 values (beta, se, p of every covariate,
// p of the marker), the layout of the LM scan's coefficient rows. The
// missing code reads max(2 * row_maf, 0). Checks, in order: "empty y",
// "sample_idx length mismatch", "n_samples must be > 0", "invalid packed
// shape", "packed length is not divisible by bytes_per_snp", "row_flip/
// row_maf length mismatch", "X shape mismatch", "ixx shape mismatch",
// "n too small for LM core: require n > q+1, got n={}, q={}" (q counts C's
// columns: C is a basis of the span of the caller's design of design_cols
// columns, so q is its rank; " ([1 | x_cov | pseudo-QTNs] has {design_cols}
// columns of rank {q})" follows when they differ).
Result<std::vector<double>> farmcpu_lm_core(std::span<const double> y, std::span<const double> c,
                                            std::span<const double> ixx, const FarmPacked& in,
                                            ScanPool& pool, size_t design_cols);

// plrt of a FarmCPU table line: NaN when df or n_obs is 0 (df <= 0), beta
// is not finite or se is not a finite number above 0, and, when
// `nan_on_infinite_t2`, when (beta/se)^2 is infinite; else the chi-square(1)
// tail of n_obs * ln((beta/se)^2/df + 1).
double farmcpu_plrt(double beta, double se, double df, double n_obs, bool nan_on_infinite_t2);

// Key of a float64 under the IEEE-754 total order (-NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN), comparable as a signed integer.
int64_t total_order_key(double v);

// Lead markers of bins of size sz (> 0): the smallest p-value of every
// occupied bin (pos div_euclid sz; lowest index on ties), the n_lead most
// significant of them, returned by ascending index. Requires pos.size() >=
// pvalue.size().
std::vector<size_t> farmcpu_bin_leads(int64_t sz, uint64_t n_lead, std::span<const double> pvalue,
                                      std::span<const int64_t> pos);
// The same in two steps, so that the lead counts of one bin size share the
// sorting: every bin's lead, most significant first (bin order on ties) ...
std::vector<size_t> farmcpu_bin_lead_order(int64_t sz, std::span<const double> pvalue,
                                           std::span<const int64_t> pos);
// ... and the first n_lead of them by ascending index.
std::vector<size_t> farmcpu_take_leads(std::span<const size_t> order, uint64_t n_lead);

// -2 x the largest log-likelihood over the grid exp(x), x = start, start +
// step, ... <= end + 1e-12, of y = X b + u + e with var(u) proportional to
// G G' (G n x k, row-major) and delta the residual-to-genetic ratio.
// Errors: "invalid shape in ll score: empty y/X", "invalid y length in ll
// score", "invalid X length in ll score", "invalid snp_pool length in ll
// score", "delta_step must be positive and finite", "SVD failed to produce U
// in ll score", "failed to evaluate valid LL in farmcpu ll scorer"; ValueError
// "delta_exp_start must be finite, got {}" (the same for delta_exp_end),
// "delta_exp_start {} to delta_exp_end {} by delta_step {} gives too many grid
// points: {}" for a grid that would not end, and exact_fit_error for a y that
// X fits exactly ("y is fitted exactly by the covariates ...: it leaves no
// variance for the likelihood"). The grid runs on farmcpu_unit_fit of X and
// y (any finite scale of y; X of any rank) and the score is mapped back to
// y's units.
Result<double> farmcpu_ll_score(std::span<const double> y, std::span<const double> x, size_t n,
                                size_t q, std::span<const double> g, size_t k,
                                double delta_exp_start, double delta_exp_end, double delta_step,
                                double svd_eps);

// What every REM task of one iteration shares.
struct FarmRemShared {
  const FarmPacked* in = nullptr;
  std::span<const double> y;
  std::span<const double> c;  // the iteration's design, n x q
  size_t n = 0;
  size_t q = 0;
};
// The lead order of one bin size (the iteration's p-values over the global
// positions) with its first max_count leads decoded and factored once, for
// the tasks of every lead count of that size.
struct FarmLeadBasis;
std::shared_ptr<const FarmLeadBasis> farmcpu_lead_basis(std::vector<size_t> order,
                                                        uint64_t max_count,
                                                        const FarmRemShared& shared);
// One (bin size, lead count) task: its leads and their score on the fixed
// grid -5..5 by 0.1 (svd_eps 1e-8), the score of farmcpu_ll_score on the
// decoded leads; a decode or scorer failure scores +inf.
std::pair<double, std::vector<size_t>> farmcpu_rem_task(const FarmLeadBasis& basis,
                                                         uint64_t n_lead,
                                                         const FarmRemShared& shared);

// Keep flags (1 kept) of L candidates, G n x L sample-major: of a pair with
// |Pearson r| >= thr the one with the larger p-value goes (the earlier on
// equal p-values, the later when either is NaN). A candidate that drops a
// partner ends its own scan there.
std::vector<uint8_t> farmcpu_super_prune(std::span<const double> g, size_t n, size_t l,
                                         std::span<const double> pvalue, double thr);

}  // namespace qv
