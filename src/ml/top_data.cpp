// Ranking-model training data, standardiser, linear calibration, modes and the
// model record.
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "io/textio.h"
#include "ml/top.h"

namespace qv {

namespace {

constexpr double kVarFloor = 1e-12;

std::string not_finite_msg(std::string_view what, uint64_t index) {
  return fmt::format("{}[{}] is not finite.", what, index);
}

// Trimmed of Unicode white space and lower-cased. ASCII lower-casing gives
// the same matches as Unicode lower-casing here: no option name holds a
// letter that a non-ASCII capital lowers to.
std::string option_key(std::string_view text) { return ascii_lower(trim_unicode(text)); }

}  // namespace

uint64_t top_checked_cells(uint64_t rows, uint64_t cols) {
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) return std::numeric_limits<uint64_t>::max();
  return cells;
}

std::string top_length_mismatch(std::string_view what, size_t len, uint64_t rows, uint64_t cols) {
  return fmt::format("{} length mismatch: len={} expected={}", what, len, top_checked_cells(rows, cols));
}

Status validate_top_data(const TopData& d) {
  if (d.sample_ids.size() != d.n)
    return err(fmt::format("TopData sample_ids length mismatch: {} vs n={}", d.sample_ids.size(), d.n));
  if (d.trait_names.size() != d.k)
    return err(fmt::format("TopData trait_names length mismatch: {} vs k={}", d.trait_names.size(), d.k));
  const uint64_t cells = top_checked_cells(d.n, d.k);
  if (d.y_true.size() != cells) return err(top_length_mismatch("y_true_raw", d.y_true.size(), d.n, d.k));
  if (d.y_pred.size() != cells) return err(top_length_mismatch("y_pred_oof_raw", d.y_pred.size(), d.n, d.k));
  for (size_t i = 0; i < d.y_pred.size(); ++i)
    if (!std::isfinite(d.y_pred[i])) return err(not_finite_msg("y_pred_oof_raw", i));
  return ok_status();
}

Result<TopData> make_top_data(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                              std::vector<double> y_true, std::vector<double> y_pred, uint64_t n, uint64_t k) {
  if (sample_ids.empty() || trait_names.empty())
    return err("TopData requires non-empty sample_ids and trait_names.");
  TopData d{std::move(sample_ids), std::move(trait_names), std::move(y_true), std::move(y_pred), n, k};
  const uint64_t cells = top_checked_cells(n, k);
  if (d.y_true.size() != cells) return err(top_length_mismatch("y_true_raw", d.y_true.size(), n, k));
  if (d.y_pred.size() != cells) return err(top_length_mismatch("y_pred_oof_raw", d.y_pred.size(), n, k));
  for (size_t i = 0; i < d.y_pred.size(); ++i)
    if (!std::isfinite(d.y_pred[i])) return err(not_finite_msg("y_pred_oof_raw", i));
  return d;
}

ObservedTraits observed_traits(const TopData& d) {
  ObservedTraits o;
  o.mask.assign(d.y_true.size(), 0);
  for (uint64_t i = 0; i < d.n; ++i) {
    bool any = false;
    for (uint64_t t = 0; t < d.k; ++t) {
      const size_t at = i * d.k + t;
      if (std::isfinite(d.y_true[at])) {
        o.mask[at] = 1;
        any = true;
      } else {
        o.has_missing = true;
      }
    }
    if (any) o.rows.push_back(i);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Standardiser.

Result<Standardizer> Standardizer::fit(std::span<const double> values, uint64_t rows, uint64_t cols) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("standardizer input", values.size(), rows, cols));
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return err(not_finite_msg("standardizer input", i));
  Standardizer s;
  s.mean.assign(cols, 0.0);
  s.std.assign(cols, 1.0);
  for (uint64_t t = 0; t < cols; ++t) {
    double sum = 0.0, sq = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double x = values[i * cols + t];
      sum += x;
      sq += x * x;
    }
    const double mean = sum / static_cast<double>(rows);
    const double var = sq / static_cast<double>(rows) - mean * mean;
    s.mean[t] = mean;
    s.std[t] = std::isfinite(var) && var > kVarFloor ? std::sqrt(var) : 1.0;
  }
  return s;
}

Result<Standardizer> Standardizer::fit_observed(std::span<const double> values,
                                                std::span<const uint8_t> observed_mask, uint64_t rows,
                                                uint64_t cols) {
  const uint64_t cells = top_checked_cells(rows, cols);
  if (values.size() != cells) return err(top_length_mismatch("standardizer input", values.size(), rows, cols));
  if (observed_mask.size() != cells) return err("standardizer observed_mask length mismatch.");
  Standardizer s;
  s.mean.assign(cols, 0.0);
  s.std.assign(cols, 1.0);
  for (uint64_t t = 0; t < cols; ++t) {
    uint64_t c = 0;
    double sum = 0.0, sq = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const size_t at = i * cols + t;
      const double x = values[at];
      if (!observed_mask[at] || !std::isfinite(x)) continue;
      ++c;
      sum += x;
      sq += x * x;
    }
    if (c == 0) continue;
    const double mean = sum / static_cast<double>(c);
    const double var = sq / static_cast<double>(c) - mean * mean;
    s.mean[t] = mean;
    s.std[t] = std::isfinite(var) && var > kVarFloor ? std::sqrt(var) : 1.0;
  }
  return s;
}

Status transform_inplace(const Standardizer& s, std::span<double> values, uint64_t rows, uint64_t cols) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("transform_inplace input", values.size(), rows, cols));
  if (cols != s.mean.size() || cols != s.std.size()) return err("Standardizer dimension mismatch.");
  for (uint64_t t = 0; t < cols; ++t) {
    // max() with the floor first turns a NaN deviation into the floor.
    const double div = std::max(kVarFloor, s.std[t]);
    for (uint64_t i = 0; i < rows; ++i) {
      double& x = values[i * cols + t];
      if (std::isfinite(x)) x = (x - s.mean[t]) / div;
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Calibration.

Result<CalibrationMode> parse_calibration_mode(std::string_view text) {
  const std::string key = option_key(text);
  if (key.empty() || key == "linear") return CalibrationMode::Linear;
  if (key == "none") return CalibrationMode::None;
  if (key == "addmean" || key == "add_mean" || key == "add-mean") return CalibrationMode::AddMean;
  return err(fmt::format("invalid calibration_mode '{}', expected one of: linear, none, addmean", text));
}

Result<std::pair<double, double>> LinearCalibration::fit(std::span<const double> truth,
                                                         std::span<const double> pred) {
  if (truth.size() != pred.size()) return err("LinearCalibration::fit length mismatch.");
  uint64_t c = 0;
  double st = 0.0, sp = 0.0, spp = 0.0, stp = 0.0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const double t = truth[i], p = pred[i];
    if (!std::isfinite(t) || !std::isfinite(p)) continue;
    ++c;
    st += t;
    sp += p;
    spp += p * p;
    stp += t * p;
  }
  if (c == 0) return err("LinearCalibration::fit found no finite samples.");
  const double cn = static_cast<double>(c);
  const double mean_p = sp / cn;
  const double var_p = spp / cn - mean_p * mean_p;
  const double mean_t = st / cn;
  if (!(std::isfinite(var_p) && var_p > kVarFloor)) return std::pair{mean_t, 0.0};
  const double slope = (stp / cn - mean_p * mean_t) / var_p;
  return std::pair{mean_t - mean_p * slope, slope};
}

std::vector<std::pair<double, double>> fit_trait_calibrations(CalibrationMode mode, const TopData& data,
                                                              std::span<const uint8_t> observed_mask,
                                                              std::span<const double> mean) {
  std::vector<std::pair<double, double>> out;
  out.reserve(data.k);
  std::vector<double> tv, pv;
  for (uint64_t t = 0; t < data.k; ++t) {
    const double mean_t = t < mean.size() ? mean[t] : 0.0;
    if (mode == CalibrationMode::None) {
      out.emplace_back(0.0, 1.0);
      continue;
    }
    if (mode == CalibrationMode::AddMean) {
      out.emplace_back(mean_t, 1.0);
      continue;
    }
    tv.clear();
    pv.clear();
    for (uint64_t i = 0; i < data.n; ++i) {
      const size_t at = i * data.k + t;
      if (!observed_mask[at] || !std::isfinite(data.y_true[at]) || !std::isfinite(data.y_pred[at])) continue;
      tv.push_back(data.y_true[at]);
      pv.push_back(data.y_pred[at]);
    }
    if (tv.size() < 3) {
      out.emplace_back(mean_t, 1.0);
      continue;
    }
    auto line = LinearCalibration::fit(tv, pv);
    out.push_back(line ? line.value() : std::pair{mean_t, 1.0});
  }
  return out;
}

Status calibrate_matrix_by_trait_inplace(std::span<double> values, uint64_t rows, uint64_t cols,
                                         const std::vector<LinearCalibration>& calibrations) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("calibrate_matrix_by_trait_inplace", values.size(), rows, cols));
  if (calibrations.size() != cols) return err("calibration length mismatch.");
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t t = 0; t < cols; ++t) {
      double& x = values[i * cols + t];
      const double scaled = x * calibrations[t].slope;  // a product, then a sum (no fused form)
      x = scaled + calibrations[t].intercept;
    }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Modes and the model record.

const char* top_mode_text(TopMode mode) {
  switch (mode) {
    case TopMode::ExactNewton: return "exact-newton";
    case TopMode::ExactBfgs: return "exact-bfgs";
    case TopMode::MinibatchAdam: return "minibatch-adam";
    case TopMode::Auto: break;
  }
  return "auto";
}

Result<TopMode> parse_top_mode(std::string_view text) {
  const std::string key = option_key(text);
  if (key.empty() || key == "auto") return TopMode::Auto;
  if (key == "newton" || key == "exact-newton" || key == "exact_newton") return TopMode::ExactNewton;
  if (key == "bfgs" || key == "exact-bfgs" || key == "exact_bfgs" || key == "quasinewton" ||
      key == "quasi-newton" || key == "quasi_newton")
    return TopMode::ExactBfgs;
  if (key == "adam" || key == "minibatch-adam" || key == "minibatch_adam" || key == "mini-batch-adam")
    return TopMode::MinibatchAdam;
  return err(fmt::format(
      "invalid top mode '{}', expected one of: auto, exact-newton, exact-bfgs(quasi-newton), minibatch-adam", text));
}

Result<TopModel> make_top_model(std::vector<std::string> trait_names, std::vector<double> weights,
                                Standardizer standardizer, std::vector<LinearCalibration> calibrations,
                                uint64_t n_train, double train_loss, TopMode mode) {
  if (trait_names.empty()) return err("TopModel requires at least one trait.");
  if (weights.size() != trait_names.size() || calibrations.size() != trait_names.size())
    return err("TopModel dimension mismatch.");
  TopModel m;
  m.selected_gs_model.reserve(calibrations.size());
  for (const auto& c : calibrations) m.selected_gs_model.push_back(c.selected_gs_model);
  m.trait_names = std::move(trait_names);
  m.weights = std::move(weights);
  m.standardizer = std::move(standardizer);
  m.calibrations = std::move(calibrations);
  m.train_loss = train_loss;
  m.n_train = n_train;
  m.mode = mode;
  return m;
}

}  // namespace qv
