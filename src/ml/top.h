// Multi-trait ranking model: per-trait standardiser and linear calibration of
// out-of-fold predictions, non-negative trait weights learnt by a contrastive
// ranking loss (exact Newton or BFGS, or mini-batch Adam), and the ranking of
// candidates by their weighted distance to a target profile.
//
// Matrices are flat row-major n x k sequences of doubles: sample i, trait t at
// i*k + t. Everything runs on the calling thread; nothing here is parallel.
// Every failure is a message (the Python functions raise it as ValueError).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "math/chacha.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// Training data and per-trait transforms (top_data.cpp).

// n samples x k traits of true values (not finite = not observed) and
// out-of-fold predictions (all finite).
struct TopData {
  std::vector<std::string> sample_ids;
  std::vector<std::string> trait_names;
  std::vector<double> y_true;
  std::vector<double> y_pred;
  uint64_t n = 0;
  uint64_t k = 0;
};

// "{} length mismatch: len={} expected={}"; an expected count that overflows
// prints as 2^64 - 1.
std::string top_length_mismatch(std::string_view what, size_t len, uint64_t rows, uint64_t cols);

// A softmax of an objective without a finite positive sum: "{objective}
// objective produced invalid partition function." (objective "exact",
// "minibatch", "minibatch missing-aware"); is_partition_failure tells it.
Error partition_failure(std::string_view objective);
bool is_partition_failure(const Error& e);
// rows * cols, or 2^64 - 1 when the product overflows.
uint64_t top_checked_cells(uint64_t rows, uint64_t cols);

// The rows in the order of their sample IDs (byte order): the order in which
// the fit takes its samples, so that it does not depend on the order of the
// input rows. Error, naming the first ID in row order that repeats: "sample ID
// '{}' appears {} times in sample_ids; the fit needs one row per sample".
Result<std::vector<uint64_t>> top_rows_in_id_order(const std::vector<std::string>& sample_ids);
// The record with its rows (ids, true values, predictions) in `order`.
TopData top_data_rows(const TopData& data, std::span<const uint64_t> order);

// Builds the record from its parts; requires at least one sample and one
// trait, the matrices of n * k values and every prediction finite.
Result<TopData> make_top_data(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                              std::vector<double> y_true, std::vector<double> y_pred, uint64_t n, uint64_t k);
// The record's own checks, in order (first step of top_fit).
Status validate_top_data(const TopData& data);

// observed_mask: 1 where y_true is finite; observed_rows: samples with at least
// one observed value, in increasing order.
struct ObservedTraits {
  std::vector<uint8_t> mask;
  std::vector<uint64_t> rows;
  bool has_missing = false;
};
ObservedTraits observed_traits(const TopData& data);

struct Standardizer {
  std::vector<double> mean;
  std::vector<double> std;  // positive when fitted

  // Population mean and deviation per column of a matrix with no missing
  // value, about the mean and at any scale. A column without spread beyond
  // the rounding of its values (at most 1e-26 of its sum of squares left
  // about the mean) is constant: deviation |mean|, or 1 when it is 0. A
  // column with no value: mean 0, deviation 1.
  static Result<Standardizer> fit(std::span<const double> values, uint64_t rows, uint64_t cols);
  // The same over the finite values marked 1 in `observed_mask`.
  static Result<Standardizer> fit_observed(std::span<const double> values, std::span<const uint8_t> observed_mask,
                                           uint64_t rows, uint64_t cols);
};

// What a standardised value is divided by: the deviation when it is
// positive, else (0, negative or NaN, never fitted) 1e-12.
double standardizer_divisor(double sd);

// One trait's standardisation, its calibration included, at unit size: a
// value is multiplied by 2^-e before the mean is taken off, e the binary
// exponent of the larger of |mean| and the divisor, so that no step (a
// prediction plus its intercept, a value less the mean) overflows while the
// standardised value is finite. A raw prediction is brought to unit size by
// the power of two of its slope as well (slope = f 2^s, f in [1/2, 1): raw
// 2^(s-e), then times f), which leaves the slope itself out of the scaling.
// Scaling by powers of two is exact: wherever the plain
// (raw * slope + intercept - mean) / divisor holds, these are its bits.
struct TraitScale {
  double to_unit = 1.0;                          // 2^-e
  double mean = 0.0, div = 1.0, intercept = 0.0;  // times 2^-e
  double slope_frac = 1.0;                       // f
  double raw_to_unit = 1.0;                      // 2^(s-e), when a normal double
  int raw_exp = 0;                               // s - e, used by ldexp otherwise
  bool raw_by_ldexp = false;
  TraitScale(double mean, double sd, double slope = 1.0, double intercept = 0.0);
  // (x - mean) / divisor.
  double value(double x) const { return (x * to_unit - mean) / div; }
  // (raw * slope + intercept - mean) / divisor: a product, then the sums.
  double prediction(double raw) const {
    const double unit = raw_by_ldexp ? std::ldexp(raw, raw_exp) : raw * raw_to_unit;
    const double scaled = unit * slope_frac;
    const double calibrated = scaled + intercept;
    return (calibrated - mean) / div;
  }
};

// Finite values of column t become (x - mean_t) / standardizer_divisor(std_t)
// (TraitScale::value); others stay. Checks first, writes after.
Status transform_inplace(const Standardizer& s, std::span<double> values, uint64_t rows, uint64_t cols);

enum class CalibrationMode : uint8_t { None = 0, AddMean = 1, Linear = 2 };
// Trimmed, lower-cased: "" / "linear", "none", "addmean" / "add_mean" / "add-mean".
Result<CalibrationMode> parse_calibration_mode(std::string_view text);

struct LinearCalibration {
  std::string trait_name;
  std::string selected_gs_model;
  std::string prediction_type;
  double intercept = 0.0;
  double slope = 1.0;

  // Least-squares line true = intercept + slope * pred through the positions
  // where both are finite: (intercept, slope), the same in any units and at
  // any offset of either side. Predictions or true values without spread
  // beyond their rounding (the standardiser's rule) give slope 0 and the
  // mean of the true values. Error "LinearCalibration::fit slope out of
  // range." for a slope that is not 0 but no normal double holds.
  static Result<std::pair<double, double>> fit(std::span<const double> truth, std::span<const double> pred);
};

// (intercept, slope) per trait in order (Linear with fewer than 3 pairs:
// (mean_t, 1)). Error: a line whose slope or intercept no double holds (true
// values and predictions some 2^1024 apart in size or offset, either way; a
// slope that is not 0 at unit size must be a normal double, since a
// subnormal one has lost its bits and 0 would say the predictions carry
// nothing), naming the trait, y_pred_oof_raw and y_true_raw and their sizes.
Result<std::vector<std::pair<double, double>>> fit_trait_calibrations(CalibrationMode mode, const TopData& data,
                                                                      std::span<const uint8_t> observed_mask,
                                                                      std::span<const double> mean);

// Every value x of column t becomes its calibrated, standardised value
// (x * slope_t + intercept_t - mean_t) / divisor_t, at unit size
// (TraitScale::prediction).
Status standardize_predictions_inplace(const Standardizer& s, const std::vector<LinearCalibration>& calibrations,
                                       std::span<double> values, uint64_t rows, uint64_t cols);

// ---------------------------------------------------------------------------
// The model record (top_data.cpp).

enum class TopMode : uint8_t { Auto = 0, ExactNewton = 1, ExactBfgs = 2, MinibatchAdam = 3 };
const char* top_mode_text(TopMode mode);  // "auto", "exact-newton", ...
// Trimmed (Unicode white space) and lower-cased; the message quotes the text
// as passed.
Result<TopMode> parse_top_mode(std::string_view text);

struct TopModel {
  std::vector<std::string> trait_names;
  std::vector<double> weights;
  Standardizer standardizer;
  std::vector<LinearCalibration> calibrations;
  std::vector<std::string> selected_gs_model;  // the calibrations' values, in order
  double train_loss = 0.0;
  uint64_t n_train = 0;
  TopMode mode = TopMode::Auto;
};

// Requires at least one trait and one weight and one calibration per trait;
// the standardiser's lengths are checked only by the ranking.
Result<TopModel> make_top_model(std::vector<std::string> trait_names, std::vector<double> weights,
                                Standardizer standardizer, std::vector<LinearCalibration> calibrations,
                                uint64_t n_train, double train_loss, TopMode mode);

struct TopFitReport {
  std::string optimizer;
  double loss = 0.0;
  double grad_norm = 0.0;
  uint64_t iterations = 0;
  bool converged = false;
  TopMode mode = TopMode::Auto;
};

// ---------------------------------------------------------------------------
// Fit settings and the weight fits (top_exact.cpp, top_minibatch.cpp).

struct TopFitConfig {
  uint64_t exact_threshold = 20000;
  uint64_t max_iter = 50;
  double tol = 1e-6;
  double l2 = 1e-4;
  double damping = 1e-6;
  uint64_t max_backtracking = 12;
  double line_search_shrink = 0.5;
  double line_search_c1 = 1e-4;
  uint64_t batch_size = 1024;
  uint64_t epochs = 20;
  double learning_rate = 1e-2;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
  uint64_t seed = 2026;
  bool normalize_weights = true;
  TopMode mode = TopMode::Auto;
  CalibrationMode calibration_mode = CalibrationMode::Linear;
};

// What a weight fit returns beside the weights.
struct WeightFit {
  std::vector<double> weights;
  double loss = 0.0;
  double grad_norm = 0.0;
  uint64_t iterations = 0;
  bool converged = false;
};

// Weights below 1e-12 or not finite become 1e-12, then all are divided by
// their sum (1/k each when the sum overflows). Empty: left alone.
void normalize_weights_inplace(std::span<double> w);

// Sums over the n anchors of the softmax loss, its gradient and its Hessian
// (k x k, row-major).
struct ObjectiveEval {
  std::vector<double> gradient;
  std::vector<double> hessian;  // empty when not asked for
  double loss = 0.0;
};

// Scratch of one exact fit, reused by every evaluation.
struct ExactWorkspace {
  std::vector<double> diff;      // n x k, trait-major: |P_it - T_jt| at t*n + j
  std::vector<double> t_major;   // T by trait
  std::vector<double> weighted;  // exp(s_ij - max) * diff, by trait (Hessian)
  std::vector<double> scores;    // n
  std::vector<double> own, expected;
};

// Exact contrastive objective: for each anchor i a softmax over all n true
// profiles of s_ij = -sum_t w_t |P_it - T_jt|. The Hessian is formed only when
// `with_hessian`; loss and gradient do not depend on it.
Result<ObjectiveEval> top_exact_objective(std::span<const double> p, std::span<const double> t, uint64_t n,
                                          double l2, uint64_t k, std::span<const double> w, ExactWorkspace& ws,
                                          bool with_hessian = true);

// Solves (H + lambda I) d = -g by Cholesky, or LU when not positive definite.
// Errors: "solve_damped_linear_system dimension mismatch.", "failed to solve
// damped Newton system."
Result<std::vector<double>> solve_damped_linear_system(std::span<const double> hessian,
                                                       std::span<const double> gradient, double lambda);

// Damped Newton and BFGS on the exact objective, from uniform weights.
// Requires k >= 1; error for n == 0: "exact TOP requires non-empty data."
Result<WeightFit> fit_exact_newton(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                   const TopFitConfig& cfg);
Result<WeightFit> fit_exact_bfgs(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                 const TopFitConfig& cfg);

struct AdamState {
  std::vector<double> m, v;
  uint64_t t = 0;
  explicit AdamState(uint64_t k) : m(k, 0.0), v(k, 0.0) {}
};
void adam_step(AdamState& s, std::span<double> w, std::span<const double> g, bool normalize_weights,
               double learning_rate, double beta1, double beta2, double eps);

// Gradient and loss of a batch: means over its anchors.
struct BatchEval {
  std::vector<double> gradient;
  double loss = 0.0;
};
struct MinibatchWorkspace {
  std::vector<double> scores;
  std::vector<double> own, cur, expected;
};
Result<BatchEval> top_minibatch_objective(std::span<const double> p, std::span<const double> t, uint64_t n,
                                          uint64_t k, double l2, std::span<const double> w,
                                          std::span<const uint64_t> batch, MinibatchWorkspace& ws);
// Weighted mean absolute difference of a and b over the traits marked in
// `mask`, and its derivative in w (written to grad).
Result<double> missing_distance_and_grad(std::span<const double> a, std::span<const double> b,
                                         std::span<const uint8_t> mask, std::span<const double> w,
                                         std::span<double> grad);
Result<BatchEval> top_minibatch_missing_objective(std::span<const double> p, std::span<const double> t,
                                                  std::span<const uint8_t> observed_mask, uint64_t n, uint64_t k,
                                                  double l2, std::span<const double> w,
                                                  std::span<const uint64_t> batch, MinibatchWorkspace& ws);

// Draws the batches of a mini-batch fit: all positions in order when the batch
// covers the population, else `size` distinct positions uniformly at random
// (the same seed always gives the same sequence of batches).
class BatchDrawer {
 public:
  BatchDrawer(uint64_t population, uint64_t batch_size, uint64_t seed);
  uint64_t batch_len() const { return m_; }
  uint64_t batches_per_epoch() const { return m_ == 0 ? 0 : (population_ + m_ - 1) / m_; }
  // The next batch of positions 0 .. population-1.
  std::span<const uint64_t> next();

 private:
  uint64_t population_, m_;
  ChaChaRng rng_;
  std::vector<uint64_t> pool_;  // a permutation of the positions, reshuffled in part per batch
};

Result<WeightFit> fit_minibatch_adam(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                     const TopFitConfig& cfg);
Result<WeightFit> fit_minibatch_adam_missing(std::span<const double> p, std::span<const double> t,
                                             std::span<const uint8_t> observed_mask,
                                             std::span<const uint64_t> observed_rows, uint64_t n, uint64_t k,
                                             const TopFitConfig& cfg);

// ---------------------------------------------------------------------------
// The fit driver (top_fit.cpp).

struct TopFitResult {
  TopModel model;
  TopFitReport report;
};
// The fit takes the samples in the order of their IDs (top_rows_in_id_order),
// so the same samples in any row order give the same model, bit for bit. A
// model whose loss or gradient norm left the doubles is refused, never
// returned. Error for an l2 that is not finite or above 1e150: "l2 must be
// finite and at most 1e150, got {}". Requires data.k >= 1.
Result<TopFitResult> top_fit(const TopData& data, const TopFitConfig& cfg);

// ---------------------------------------------------------------------------
// Candidate ranking (top_rank.cpp).

struct TopRankRecord {
  std::string sample_id;
  std::vector<double> pred_traits_raw;
  std::vector<double> pred_traits_calibrated;
  double distance = 0.0;
  double similarity = 0.0;
  uint64_t rank = 0;
};

// Records sorted by distance (ascending; NaN after +inf; input order among
// equals) with ranks 1 .. rows.
Result<std::vector<TopRankRecord>> top_rank_candidates(const TopModel& model,
                                                       const std::vector<std::string>& candidate_ids,
                                                       std::span<const double> candidate_values, uint64_t rows,
                                                       uint64_t k, std::span<const double> target);
// The target is the true-value row of the training sample named
// `target_sample_id` (exact match). Errors: "target sample not found: {}",
// "target_sample_id '{}' appears {} times in train_sample_ids; it must name
// one training sample".
Result<std::vector<TopRankRecord>> top_target_row_from_sample(const TopModel& model,
                                                              const std::vector<std::string>& candidate_ids,
                                                              std::span<const double> candidate_values,
                                                              uint64_t rows, uint64_t k, const TopData& training,
                                                              std::string_view target_sample_id);

}  // namespace qv
