// The fit driver of the ranking model: checks the data, puts the samples in
// the order of their IDs, fits the standardiser and the calibrations, prepares
// the standardised matrices, runs one of the four weight fits and assembles
// the model.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "ml/top.h"

namespace qv {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The largest ridge weight: the fits square the gradient, whose ridge part
// l2 * w_t reaches l2 for a weight near 1 (the Adam moments, the gradient
// norm, the steepest-descent slope), and 1e150 keeps that square some 1e8
// below the top of the doubles. A ridge far smaller already holds every
// weight at its floor (or, normalised, at 1/k).
constexpr double kMaxL2 = 1e150;

// A fit that cannot go on, or whose loss or gradient left the doubles: `what`
// happened. Its cause is, but for a settings error, calibrated predictions
// lying too far from the true values for the fit's sums (some 1e150
// deviations or more); the message then names the trait that holds the
// farthest of them.
Error fit_range_error(std::span<const double> pm, uint64_t k, const std::vector<std::string>& trait_names,
                      std::string_view what) {
  uint64_t far_t = 0;
  double far = 0.0;
  for (size_t at = 0; at < pm.size(); ++at) {
    const double z = std::isnan(pm[at]) ? kInfinity : std::fabs(pm[at]);
    if (z > far) {
      far = z;
      far_t = at % k;
    }
  }
  if (!(far > 1e100)) return err(fmt::format("{}; no model is returned", what));
  return err(fmt::format(
      "{}: the calibrated predictions of trait '{}' (column {}) in y_pred_oof_raw lie up to {:.3g} deviations of "
      "y_true_raw from its mean, too far for the ranking fit; give y_pred_oof_raw in the units of y_true_raw",
      what, trait_names[far_t], far_t, far));
}

}  // namespace

Result<TopFitResult> top_fit(const TopData& input, const TopFitConfig& cfg) {
  QV_TRY(validate_top_data(input));
  // Not finite, or beyond kMaxL2: no objective the fits can hold. At 0 or
  // below the ridge adds nothing.
  if (!std::isfinite(cfg.l2) || cfg.l2 > kMaxL2)
    return err(fmt::format("l2 must be finite and at most 1e150, got {}", cfg.l2));
  // Every sum of the fit runs over the samples in the order of their IDs,
  // and the batches are drawn over that order: the same samples in any row
  // order give the same model, bit for bit.
  auto order = top_rows_in_id_order(input.sample_ids);
  if (!order) return order.take_error();
  const bool in_order = std::is_sorted(order->begin(), order->end());
  TopData sorted;
  if (!in_order) sorted = top_data_rows(input, *order);
  const TopData& data = in_order ? input : sorted;

  const uint64_t n = data.n, k = data.k;
  const ObservedTraits obs = observed_traits(data);

  auto std_fit = obs.has_missing ? Standardizer::fit_observed(data.y_true, obs.mask, n, k)
                                 : Standardizer::fit(data.y_true, n, k);
  if (!std_fit) return std_fit.take_error();
  Standardizer standardizer = std::move(std_fit.value());

  auto lines = fit_trait_calibrations(cfg.calibration_mode, data, obs.mask, standardizer.mean);
  if (!lines) return lines.take_error();
  std::vector<LinearCalibration> calibrations(k);
  for (uint64_t t = 0; t < k; ++t) {
    calibrations[t].trait_name = data.trait_names[t];
    calibrations[t].prediction_type = "raw_oof";
    calibrations[t].intercept = (*lines)[t].first;
    calibrations[t].slope = (*lines)[t].second;
  }

  // Both matrices at unit size: no value near the top of the double range
  // overflows on its way to the standardised scale.
  std::vector<double> tm = data.y_true;
  std::vector<double> pm = data.y_pred;
  QV_TRY(standardize_predictions_inplace(standardizer, calibrations, pm, n, k));
  QV_TRY(transform_inplace(standardizer, tm, n, k));
  for (size_t at = 0; at < pm.size(); ++at)
    if (!std::isfinite(pm[at]))
      return fit_range_error(
          pm, k, data.trait_names,
          fmt::format("y_pred_oof_raw[{}] lies beyond the double range once calibrated and standardised",
                      (*order)[at / k] * k + at % k));

  TopMode mode;
  const char* optimizer;
  Result<WeightFit> fit = err("");
  if (obs.has_missing) {
    // Any missing true value sends every mode to the missing-aware fit.
    mode = TopMode::MinibatchAdam;
    optimizer = "adam-missing-aware";
    fit = fit_minibatch_adam_missing(pm, tm, obs.mask, obs.rows, n, k, cfg);
  } else {
    mode = cfg.mode;
    if (mode == TopMode::Auto) mode = n <= cfg.exact_threshold ? TopMode::ExactNewton : TopMode::MinibatchAdam;
    switch (mode) {
      case TopMode::ExactBfgs:
        optimizer = "bfgs";
        fit = fit_exact_bfgs(pm, tm, n, k, cfg);
        break;
      case TopMode::MinibatchAdam:
        optimizer = "adam";
        fit = fit_minibatch_adam(pm, tm, n, k, cfg);
        break;
      default:
        optimizer = "newton";
        fit = fit_exact_newton(pm, tm, n, k, cfg);
        break;
    }
  }
  // With every standardised value finite, only distances that overflow leave
  // a softmax without a sum, or a loss or gradient without a value: never
  // returned as a model.
  if (!fit) {
    if (is_partition_failure(fit.error())) {
      std::string_view msg = fit.error().msg;
      if (msg.ends_with('.')) msg.remove_suffix(1);
      return fit_range_error(pm, k, data.trait_names,
                             fmt::format("the ranking fit met distances beyond the double range ({})", msg));
    }
    return fit.take_error();
  }
  const bool finite_weights =
      std::all_of(fit->weights.begin(), fit->weights.end(), [](double w) { return std::isfinite(w); });
  if (!std::isfinite(fit->loss) || !std::isfinite(fit->grad_norm) || !finite_weights)
    return fit_range_error(
        pm, k, data.trait_names,
        fmt::format("the ranking fit ended with loss {} and gradient norm {}", fit->loss, fit->grad_norm));

  auto model = make_top_model(data.trait_names, fit->weights, std::move(standardizer), std::move(calibrations),
                              obs.rows.size(), fit->loss, mode);
  if (!model) return model.take_error();
  TopFitReport report{optimizer, fit->loss, fit->grad_norm, fit->iterations, fit->converged, mode};
  return TopFitResult{std::move(model.value()), std::move(report)};
}

}  // namespace qv
