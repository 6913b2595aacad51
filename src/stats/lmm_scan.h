// Linear mixed models on data rotated into the eigenbasis of a relationship
// matrix K = U diag(s) U'. In that basis the phenotype's covariance is
// proportional to diag(s_i + lambda), lambda = 10^x; every search works on x.
//
// This header holds the numeric core shared by every mixed-model scan: the
// REML and ML profile log-likelihoods, the GLS marker estimate, the Wald and
// likelihood-ratio p-value rules, the Brent minimiser, the null REML fit, the
// fixed-lambda null system with its bordered marker update, the rotations by
// U', and the scans of marker chunks (rotated, or raw rows rotated block by
// block). All of it is thread-safe: pure functions over borrowed spans.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/common.h"

#include "math/brent.h"
#include "math/linalg.h"

namespace qv {

// ---------------------------------------------------------------------------
// Rotated data and likelihoods.

// Borrowed rotated data of one model: eigenvalues s (n), U'X (n x q0,
// row-major: element (i, j) at i*q0 + j; q0 may be 0), U'y (n).
struct LmmRotatedData {
  std::span<const double> s;
  std::span<const double> xcov;
  std::span<const double> y;
  size_t n = 0;
  size_t q0 = 0;
  // The covariates fit y exactly (lmm_covariates_fit_exactly): a marker then
  // has nothing to explain and lmm_reml_marker_fit tests none.
  bool exact_fit = false;
  // Set by lmm_unit_scale, which moves y and xcov to unit scale so that the
  // ridge and the zero tests act there; the results are mapped back to the
  // caller's units: beta and se times y_scale, ML - n ln y_scale, REML -
  // (n - p) ln y_scale - x_log_scale. With unit_design the covariate columns
  // are sqrt(n) times orthonormal, and a marker in their span is not tested.
  double y_scale = 1.0;
  double x_log_scale = 0.0;
  bool unit_design = false;
};

// Rotated data moved to unit scale (lmm_unit_scale); `data` borrows s from
// the source and xcov, y from here. Not copyable: move it or keep it in place.
struct LmmUnitScaled {
  UnitScaledDesign design;
  UnitScaledPhenotype pheno;
  LmmRotatedData data;
  LmmUnitScaled() = default;
  LmmUnitScaled(const LmmUnitScaled&) = delete;
  LmmUnitScaled& operator=(const LmmUnitScaled&) = delete;
  LmmUnitScaled(LmmUnitScaled&&) = default;
  LmmUnitScaled& operator=(LmmUnitScaled&&) = default;
};

// The covariates reduced to a basis of their span and scaled to mean square
// 1 (unit_scale_design_basis; q0 becomes the design's rank, so a column that
// adds nothing changes no answer), y's least-squares fit on them taken out
// and the rest scaled to mean square 1 (unit_scale_phenotype; exact_fit when
// nothing but rounding is left). Likelihoods, estimates and p-values are
// those of d in d's units, with the 1e-6 ridge and the zero tests acting at
// unit scale and the degrees of freedom counting the rank. Data already at
// unit scale (unit_design) are borrowed as they are.
LmmUnitScaled lmm_unit_scale(const LmmRotatedData& d);

// lmm_unit_scale, refused when the covariates fit the phenotype exactly
// (exact_fit_error; with n > the design's rank: below that every phenotype
// is fitted and the likelihoods are invalid) or effects in its
// units would leave the double range (unit_scale_in_range, power 1):
// ValueErrors naming y_name.
Result<LmmUnitScaled> lmm_unit_scale_checked(const LmmRotatedData& d, std::string_view y_name);

inline constexpr double kLmmInvalidLoglike = -1e8;
inline constexpr double kLmmRidge = 1e-6;
inline constexpr double kLn2Pi = 1.8378770664093453;
inline constexpr double kSmallestPValue = 2.2250738585072014e-308;

// REML and ML log-likelihoods at log10 lambda = x, of the covariates alone
// (g absent) or with the marker column g as the last fixed effect. Every
// invalid input or numerical failure (lambda 0/inf/NaN, p >= n, g of the
// wrong length, some s_i + lambda <= 0, X'WX not positive definite after the
// 1e-6 ridge, a non-finite result; for ML also RSS not finite and > 0)
// gives kLmmInvalidLoglike. ok for q0 == 0.
double lmm_reml_loglike_rotated(const LmmRotatedData& d, double x,
                                std::optional<std::span<const double>> g);
double lmm_ml_loglike_rotated(const LmmRotatedData& d, double x,
                              std::optional<std::span<const double>> g);

// Test hook: the likelihood loops take the scalar reference instead of the
// AVX2 form (same bits) while on.
void lmm_force_scalar_for_tests(bool on);

// GLS effect of the marker column g (n entries) and its standard error at x;
// (NaN, NaN) under the invalid conditions above or a variance that is not
// finite and > 0.
std::array<double, 2> lmm_beta_se_at_lambda(const LmmRotatedData& d, double x,
                                            std::span<const double> g);

// Two-sided normal tail of beta/se, in [2.2250738585072014e-308, 1]; 1 when
// beta is not finite or se is not finite and > 0.
double lmm_wald_pvalue(double beta, double se);
// Chi-square(1) tail of 2 (ml - ml0), in [2.2250738585072014e-308, 1]; 1 when
// ml is not finite or the statistic is not finite and > 0.
double lmm_lrt_pvalue(double ml, double ml0);

// ---------------------------------------------------------------------------
// Null fits.

// A fitted null model: the variance ratio lambda, the null ML log-likelihood
// at lambda (or the caller's fixed value) and the null REML at lambda.
struct LmmNullFit {
  double lbd = 0.0;
  double ml0 = 0.0;
  double reml0 = 0.0;
};

// The cost of every null REML fit: -REML of the covariates alone at x.
inline double lmm_null_reml_cost(const LmmRotatedData& d, double x) {
  return -lmm_reml_loglike_rotated(d, x, std::nullopt);
}

// Brent search of the null REML from the midpoint of [low, high]; lbd =
// 10^x*, ml0 = ML at x*, reml0 = -cost(x*) (kLmmInvalidLoglike when the null
// model is invalid everywhere).
LmmNullFit lmm_reml_null_fit(const LmmRotatedData& d, double low, double high, double tol,
                             uint64_t max_iter);

// ---------------------------------------------------------------------------
// Per-marker REML fit.

// Whether the marker g (n values) lies in the span of d's covariates: its
// share outside it at most kMarkerSpanShare (unit_design only), or a marker
// of zeros (in every span, whatever the design: nothing to test).
bool lmm_marker_in_covariate_span(const LmmRotatedData& d, std::span<const double> g);

struct LmmSearch {
  double low = -5.0;
  double high = 5.0;
  double tol = 1e-2;
  uint64_t max_iter = 50;
};

// Result row of a marker: beta, se, pwald and, when nullml is given, plrt.
inline size_t lmm_result_cols(bool with_nullml) { return with_nullml ? 4 : 3; }

// Whether the covariates alone fit y exactly, judged at the low end of the
// search (the largest weights, where the ridge weighs least): the RSS of the
// null design is 0 there (least_squares_fit_is_exact). A marker collinear
// with the covariates can hide this from the marker's own likelihood.
bool lmm_covariates_fit_exactly(const LmmRotatedData& d, const LmmSearch& search);

// The data of a per-marker REML scan: d at unit scale (lmm_unit_scale) with
// its exact-fit flag settled once (lmm_covariates_fit_exactly).
LmmUnitScaled lmm_reml_scan_data(const LmmRotatedData& d, const LmmSearch& search);

// Fits the marker g (n doubles) by a Brent search of its REML from x0 (the
// midpoint when absent), writes beta, se, pwald (a non-finite pwald as 1) and
// with nullml the LRT p-value of the ML at the optimum into out[0..cols).
// Returns the optimum x*. With d.exact_fit, or a marker in the covariates'
// span, the row is NaN, NaN, 1 (and plrt 1) without a search, and x0 (or the
// midpoint) is returned.
double lmm_reml_marker_fit(const LmmRotatedData& d, const LmmSearch& search,
                           std::span<const double> g, std::optional<double> x0,
                           std::optional<double> nullml, double* out);

// ---------------------------------------------------------------------------
// Fixed-lambda null system and marker update.

struct LmmFixedLambdaNull {
  size_t n = 0;
  size_t q0 = 0;
  std::vector<double> xcov;      // n x q0 row-major, at unit scale (lmm_unit_scale)
  std::vector<double> y;         // n, at unit scale
  double y_scale = 1.0;          // beta and se times this are in the caller's units
  bool unit_design = false;      // xcov is at unit scale (the marker-in-span test applies)
  std::vector<float> w;          // 1/(s_i + lambda) rounded to float32
  double log_det_v = 0.0;        // sum ln(s_i + lambda), double precision
  double ml_const = 0.0;         // 0.5 n (ln n - 1 - ln 2 pi) - n ln y_scale
  std::vector<double> chol;      // lower factor of X'WX + 1e-6 I (q0 x q0)
  std::vector<double> beta0;     // null GLS coefficients
  double xwy_beta0 = 0.0;        // b0' beta0
  double ywy = 0.0;              // y'Wy
  bool exact_fit = false;        // the covariates fit y exactly (least_squares_fit_is_exact)
  size_t df = 0;                 // n - q0 - 1
  std::optional<double> nullml;
};

// Builds the null system at log10 lambda = x, on d moved to unit scale
// (lmm_unit_scale; results in d's units). Requires n > q0 + 1 (the
// callers check it). Errors: "invalid log10_lbd", "non-positive s[i]+lbd",
// "X'WX not SPD".
Result<LmmFixedLambdaNull> lmm_fixed_lambda_null_system(const LmmRotatedData& d, double x,
                                                        std::optional<double> nullml);

// The same system at lambda itself, with the caller's two messages: for some
// s_i + lambda that is not finite and > 0, and for X'WX not positive definite.
struct LmmNullSystemMessages {
  const char* non_positive;
  const char* not_spd;
};
Result<LmmFixedLambdaNull> lmm_fixed_lambda_null_at(const LmmRotatedData& d, double lambda,
                                                    std::optional<double> nullml,
                                                    const LmmNullSystemMessages& msgs);

// Scratch of one task of marker updates (three q0-vectors).
struct LmmFixedLambdaScratch {
  std::vector<double> xwg;
  std::vector<double> xg;
  std::vector<double> c;
  explicit LmmFixedLambdaScratch(size_t q0) : xwg(q0), xg(q0), c(q0) {}
};

// Bordered update of the null system by one marker g (n float32 values read
// at g[i * g_stride]): beta, se, pwald, plrt (plrt 1 without nullml; the
// caller keeps the columns it needs). A marker in the covariates' span
// (lmm_marker_in_covariate_span) or with a Schur complement that is not
// finite or <= 1e-12 g'Wg gives NaN, NaN, NaN, 1.
std::array<double, 4> lmm_fixed_lambda_marker_update(const LmmFixedLambdaNull& null,
                                                     const float* g, ptrdiff_t g_stride,
                                                     LmmFixedLambdaScratch& scratch);

// ---------------------------------------------------------------------------
// Rotations by U' (u_t: n x n float32, row-major, row a = a-th eigenvector).

// x_rot = U' x (n x q, row-major, float64) and y_rot = U' y, each entry one
// ascending double-precision sum; rows in parallel on the current pool.
// Outputs are sized n*q and n.
void lmm_rotate_design_by_ut(std::span<const float> u_t, size_t n, std::span<const double> x,
                             size_t q, std::span<double> x_rot);
void lmm_rotate_phenotype_by_ut(std::span<const float> u_t, size_t n, std::span<const double> y,
                                std::span<double> y_rot);

// Chunk width of a marker-block rotation of r rows with T threads.
size_t lmm_rotate_chunk_rows(size_t r, size_t threads);
// out (r x n) = rows (r x n) u_t^T in single precision: row i of out is U'
// applied to row i. Chunks of lmm_rotate_chunk_rows(r, threads) rows run as
// one SGEMM each, in parallel on the current pool. ok for r == 0 or n == 0.
// Requires n <= INT32_MAX and r <= INT32_MAX.
void lmm_rotate_marker_block(const float* rows, size_t r, size_t n, const float* u_t, float* out,
                             size_t threads);

// ---------------------------------------------------------------------------
// Scans of marker chunks.

// Marker rows of float32: element (j, i) at g[j*row_stride + i*col_stride].
struct LmmMarkerRows {
  const float* g = nullptr;
  size_t m = 0;
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 1;
  const float* row(size_t j) const { return g + static_cast<ptrdiff_t>(j) * row_stride; }
};

// Per-marker REML fits of rotated rows from the midpoint, in parallel on the
// current pool; out has m rows of lmm_result_cols(nullml) values.
void lmm_reml_chunk_scan(const LmmRotatedData& d, const LmmSearch& search, const LmmMarkerRows& g,
                         std::optional<double> nullml, std::span<double> out);
// Fixed-lambda updates of rotated rows, in parallel on the current pool.
void lmm_fixed_lambda_chunk_scan(const LmmFixedLambdaNull& null, const LmmMarkerRows& g,
                                 std::span<double> out);

// Raw rows (m x n, row-major) rotated block by block (block_rows >= 1 rows,
// buffer of min(block_rows, m) rows), then scanned as above; `threads` is the
// rotation's thread count (the pool size when the caller passed 0). Errors:
// MemoryError when the block buffer cannot be had.
Status lmm_reml_chunk_scan_from_snp(const LmmRotatedData& d, const LmmSearch& search,
                                    const float* snp, size_t m, const float* u_t,
                                    size_t block_rows, size_t threads,
                                    std::optional<double> nullml, std::span<double> out);
Status lmm_fixed_lambda_chunk_scan_from_snp(const LmmFixedLambdaNull& null, const float* snp,
                                            size_t m, const float* u_t, size_t block_rows,
                                            size_t threads, std::span<double> out);

// A zero-filled float32 buffer of rows x n values, or MemoryError when the
// size overflows or cannot be allocated.
Result<std::vector<float>> lmm_block_buffer(size_t rows, size_t n);

}  // namespace qv
