// The fit driver of the ranking model: checks the data, fits the standardiser
// and the calibrations, prepares the standardised matrices, runs one of the
// four weight fits and assembles the model.
#include "ml/top.h"

namespace qv {

Result<TopFitResult> top_fit(const TopData& data, const TopFitConfig& cfg) {
  QV_TRY(validate_top_data(data));
  const uint64_t n = data.n, k = data.k;
  const ObservedTraits obs = observed_traits(data);

  auto std_fit = obs.has_missing ? Standardizer::fit_observed(data.y_true, obs.mask, n, k)
                                 : Standardizer::fit(data.y_true, n, k);
  if (!std_fit) return std_fit.take_error();
  Standardizer standardizer = std::move(std_fit.value());

  const auto lines = fit_trait_calibrations(cfg.calibration_mode, data, obs.mask, standardizer.mean);
  std::vector<LinearCalibration> calibrations(k);
  for (uint64_t t = 0; t < k; ++t) {
    calibrations[t].trait_name = data.trait_names[t];
    calibrations[t].prediction_type = "raw_oof";
    calibrations[t].intercept = lines[t].first;
    calibrations[t].slope = lines[t].second;
  }

  std::vector<double> tm = data.y_true;
  std::vector<double> pm = data.y_pred;
  QV_TRY(calibrate_matrix_by_trait_inplace(pm, n, k, calibrations));
  QV_TRY(transform_inplace(standardizer, tm, n, k));
  QV_TRY(transform_inplace(standardizer, pm, n, k));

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
  if (!fit) return fit.take_error();

  auto model = make_top_model(data.trait_names, fit->weights, std::move(standardizer), std::move(calibrations),
                              obs.rows.size(), fit->loss, mode);
  if (!model) return model.take_error();
  TopFitReport report{optimizer, fit->loss, fit->grad_norm, fit->iterations, fit->converged, mode};
  return TopFitResult{std::move(model.value()), std::move(report)};
}

}  // namespace qv
