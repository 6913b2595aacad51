// Ranking-model training data, standardiser, linear calibration, modes and the
// model record.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <numeric>

#include "io/textio.h"
#include "math/linalg.h"
#include "ml/top.h"

namespace qv {

namespace {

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

namespace {
constexpr std::string_view kPartitionFailure = " objective produced invalid partition function.";
}  // namespace

Error partition_failure(std::string_view objective) {
  return err(std::string(objective) + std::string(kPartitionFailure));
}

bool is_partition_failure(const Error& e) { return e.msg.ends_with(kPartitionFailure); }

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

Result<std::vector<uint64_t>> top_rows_in_id_order(const std::vector<std::string>& ids) {
  std::vector<uint64_t> order(ids.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return ids[a] < ids[b]; });
  // Equal IDs are neighbours, each run led by its first row; the run whose
  // first row comes first in the input is reported.
  uint64_t first = ids.size(), count = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && ids[order[j]] == ids[order[i]]) ++j;
    if (j - i > 1 && order[i] < first) {
      first = order[i];
      count = j - i;
    }
    i = j;
  }
  if (count > 0)
    return err(fmt::format("sample ID '{}' appears {} times in sample_ids; the fit needs one row per sample",
                           ids[first], count));
  return order;
}

TopData top_data_rows(const TopData& d, std::span<const uint64_t> order) {
  TopData out;
  out.n = d.n;
  out.k = d.k;
  out.trait_names = d.trait_names;
  out.sample_ids.reserve(order.size());
  out.y_true.resize(d.y_true.size());
  out.y_pred.resize(d.y_pred.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t r = order[i];
    out.sample_ids.push_back(d.sample_ids[r]);
    std::copy_n(d.y_true.begin() + r * d.k, d.k, out.y_true.begin() + i * d.k);
    std::copy_n(d.y_pred.begin() + r * d.k, d.k, out.y_pred.begin() + i * d.k);
  }
  return out;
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

namespace {

// Finite values divided by 2^exp, exp the binary exponent of their largest
// magnitude (exact, but for values 2^-1022 below the largest), so that their
// sums hold at any scale; with their mean and their sum of squares about it
// (two passes, the mean corrected by the mean of the first deviations, which
// makes a column of equal values its own mean). constant: what is
// left after centring is rounding, at most kExactFitRounding of the sum of
// squares about 0 (a spread of some 500 units of rounding of the values'
// size or less), the cut every family takes for a phenotype without spread.
// Requires at least one value.
struct UnitColumn {
  std::vector<double> x;  // the values / 2^exp
  int exp = 0;
  double mean = 0.0, ss = 0.0;
  bool constant = true;

  double mean_user() const { return std::ldexp(mean, exp); }
};

UnitColumn unit_column(std::span<const double> values) {
  UnitColumn u;
  u.exp = max_abs_exponent(values);
  u.x.resize(values.size());
  // While 2^-exp is a normal double one product is as exact as ldexp, and
  // some five times faster.
  if (u.exp > -1022 && u.exp < 1022) {
    const double to_unit = std::ldexp(1.0, -u.exp);
    for (size_t i = 0; i < values.size(); ++i) u.x[i] = values[i] * to_unit;
  } else {
    for (size_t i = 0; i < values.size(); ++i) u.x[i] = std::ldexp(values[i], -u.exp);
  }
  double sum = 0.0, yy = 0.0;
  for (const double v : u.x) {
    sum += v;
    yy += v * v;
  }
  // The corrected two-pass form: the deviations from the first mean give
  // both the correction of the mean and the sum of squares about it.
  const double c = static_cast<double>(u.x.size());
  const double mean0 = sum / c;
  double dev = 0.0, ss = 0.0;
  for (const double v : u.x) {
    const double d = v - mean0;
    dev += d;
    ss += d * d;
  }
  u.mean = mean0 + dev / c;
  u.ss = std::max(0.0, ss - dev * dev / c);
  u.constant = !(u.ss > kExactFitRounding * yy);
  return u;
}

// Mean and population deviation of each column over the values that
// keep(flat index) admits. A column without spread beyond the rounding of
// its values is constant: its deviation is the size of its value, |mean|,
// so that a value off the constant is measured relative to it in any units
// (1 when the value is 0). A column with no value: mean 0, deviation 1.
template <class Keep>
Standardizer fit_columns(std::span<const double> values, uint64_t rows, uint64_t cols, Keep keep) {
  Standardizer s;
  s.mean.assign(cols, 0.0);
  s.std.assign(cols, 1.0);
  std::vector<double> col;
  for (uint64_t t = 0; t < cols; ++t) {
    col.clear();
    for (uint64_t i = 0; i < rows; ++i)
      if (keep(i * cols + t)) col.push_back(values[i * cols + t]);
    if (col.empty()) continue;
    const UnitColumn u = unit_column(col);
    const double mean = u.mean_user();
    double sd = u.constant ? 0.0 : std::ldexp(std::sqrt(u.ss / static_cast<double>(col.size())), u.exp);
    if (!(sd > 0.0)) sd = mean != 0.0 ? std::fabs(mean) : 1.0;  // constant, or a deviation below the doubles
    s.mean[t] = mean;
    s.std[t] = sd;
  }
  return s;
}

}  // namespace

Result<Standardizer> Standardizer::fit(std::span<const double> values, uint64_t rows, uint64_t cols) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("standardizer input", values.size(), rows, cols));
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return err(not_finite_msg("standardizer input", i));
  return fit_columns(values, rows, cols, [](size_t) { return true; });
}

Result<Standardizer> Standardizer::fit_observed(std::span<const double> values,
                                                std::span<const uint8_t> observed_mask, uint64_t rows,
                                                uint64_t cols) {
  const uint64_t cells = top_checked_cells(rows, cols);
  if (values.size() != cells) return err(top_length_mismatch("standardizer input", values.size(), rows, cols));
  if (observed_mask.size() != cells) return err("standardizer observed_mask length mismatch.");
  return fit_columns(values, rows, cols,
                     [&](size_t at) { return observed_mask[at] != 0 && std::isfinite(values[at]); });
}

double standardizer_divisor(double sd) { return sd > 0.0 ? sd : 1e-12; }

TraitScale::TraitScale(double mean_, double sd, double slope_, double intercept_) {
  const double div_ = standardizer_divisor(sd);
  const double size = std::max(std::fabs(mean_), div_);
  // A mean that is not finite (only a hand-made model holds one) keeps the
  // plain form. The exponent stays where 2^-e is a double: 2^-1024 is one
  // (a subnormal power of two, so still an exact factor).
  int e = 0;
  if (std::isfinite(size)) std::frexp(size, &e);
  e = std::max(e, -1022);
  to_unit = std::ldexp(1.0, -e);
  mean = mean_ * to_unit;
  div = div_ * to_unit;
  intercept = intercept_ * to_unit;
  // A slope of 0 takes raw * 0 as the plain form does (no raw scaled past
  // the doubles first); one that is not finite (hand-made) scales with the
  // trait.
  if (slope_ == 0.0 || !std::isfinite(slope_)) {
    slope_frac = slope_;
    raw_to_unit = slope_ == 0.0 ? 1.0 : to_unit;
    return;
  }
  int s = 0;
  slope_frac = std::frexp(slope_, &s);
  raw_exp = s - e;
  raw_by_ldexp = raw_exp < -1022 || raw_exp > 1023;
  raw_to_unit = raw_by_ldexp ? 1.0 : std::ldexp(1.0, raw_exp);
}

Status transform_inplace(const Standardizer& s, std::span<double> values, uint64_t rows, uint64_t cols) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("transform_inplace input", values.size(), rows, cols));
  if (cols != s.mean.size() || cols != s.std.size()) return err("Standardizer dimension mismatch.");
  for (uint64_t t = 0; t < cols; ++t) {
    const TraitScale scale(s.mean[t], s.std[t]);
    for (uint64_t i = 0; i < rows; ++i) {
      double& x = values[i * cols + t];
      if (std::isfinite(x)) x = scale.value(x);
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

namespace {

// The least-squares line through paired finite values, each side at unit
// size about its mean; `slope_out` / `intercept_out` when the line holds in
// the unit sizes but not in the doubles of the user's units, `slope_under`
// when its slope in those units is not 0 at unit size but falls below the
// normal doubles there (0, or subnormal with bits lost): the line of
// predictions that carry no information, or a slope that no longer says how
// much they do.
struct UnitLine {
  double intercept = 0.0, slope = 0.0;
  bool slope_out = false, slope_under = false, intercept_out = false;
};

UnitLine unit_line(std::span<const double> truth, std::span<const double> pred) {
  const UnitColumn t = unit_column(truth);
  const UnitColumn p = unit_column(pred);
  UnitLine line;
  // Predictions without spread calibrate to the mean true value; true
  // values without spread leave nothing for a slope to follow.
  if (p.constant || t.constant) {
    line.intercept = t.mean_user();
    return line;
  }
  double cov = 0.0;
  for (size_t i = 0; i < t.x.size(); ++i) cov += (t.x[i] - t.mean) * (p.x[i] - p.mean);
  const double slope_unit = cov / p.ss;
  line.slope = std::ldexp(slope_unit, t.exp - p.exp);
  if (!std::isfinite(line.slope)) {
    line.slope_out = true;
    return line;
  }
  if (slope_unit == 0.0) {
    line.intercept = t.mean_user();
    return line;
  }
  if (std::fabs(line.slope) < std::numeric_limits<double>::min()) {
    line.slope_under = true;
    return line;
  }
  line.intercept = std::ldexp(t.mean - p.mean * slope_unit, t.exp);
  line.intercept_out = !std::isfinite(line.intercept);
  return line;
}

}  // namespace

Result<std::pair<double, double>> LinearCalibration::fit(std::span<const double> truth,
                                                         std::span<const double> pred) {
  if (truth.size() != pred.size()) return err("LinearCalibration::fit length mismatch.");
  std::vector<double> tv, pv;
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(truth.begin(), truth.end(), finite) || !std::all_of(pred.begin(), pred.end(), finite)) {
    for (size_t i = 0; i < truth.size(); ++i) {
      if (!std::isfinite(truth[i]) || !std::isfinite(pred[i])) continue;
      tv.push_back(truth[i]);
      pv.push_back(pred[i]);
    }
    truth = tv;
    pred = pv;
  }
  if (truth.empty()) return err("LinearCalibration::fit found no finite samples.");
  // Each side at unit size, about its mean: the line is the same in any
  // units and at any offset of either.
  const UnitLine line = unit_line(truth, pred);
  if (line.slope_out || line.slope_under) return err("LinearCalibration::fit slope out of range.");
  if (line.intercept_out) return err("LinearCalibration::fit intercept out of range.");
  return std::pair{line.intercept, line.slope};
}

Result<std::vector<std::pair<double, double>>> fit_trait_calibrations(CalibrationMode mode, const TopData& data,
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
    // The pairs are finite (the mask marks finite true values, predictions
    // are all finite), so the line always has its values.
    const UnitLine line = unit_line(tv, pv);
    if (line.slope_out || line.slope_under || line.intercept_out)
      return err(fmt::format(
          "trait '{}' (column {}): the least-squares line from y_pred_oof_raw (values up to about 2^{}) to "
          "y_true_raw (values up to about 2^{}) has {}; give the two in nearer units",
          data.trait_names[t], t, max_abs_exponent(pv), max_abs_exponent(tv),
          line.slope_out     ? "a slope beyond the double range"
          : line.slope_under ? "a slope below the normal doubles (under 2^-1022)"
                             : "an intercept beyond the double range"));
    out.emplace_back(line.intercept, line.slope);
  }
  return out;
}

Status standardize_predictions_inplace(const Standardizer& s, const std::vector<LinearCalibration>& calibrations,
                                       std::span<double> values, uint64_t rows, uint64_t cols) {
  if (values.size() != top_checked_cells(rows, cols))
    return err(top_length_mismatch("standardize_predictions_inplace", values.size(), rows, cols));
  if (calibrations.size() != cols) return err("calibration length mismatch.");
  if (cols != s.mean.size() || cols != s.std.size()) return err("Standardizer dimension mismatch.");
  for (uint64_t t = 0; t < cols; ++t) {
    const TraitScale scale(s.mean[t], s.std[t], calibrations[t].slope, calibrations[t].intercept);
    for (uint64_t i = 0; i < rows; ++i) {
      double& x = values[i * cols + t];
      x = scale.prediction(x);
    }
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
