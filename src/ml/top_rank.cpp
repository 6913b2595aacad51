// Candidate ranking: calibrated, standardised predictions against a target
// profile by a weighted mean absolute difference over the target's traits.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "ml/top.h"

namespace qv {

namespace {

constexpr double kFloor = 1e-12;

// Strict weak order of distances: ascending, every NaN after +inf and equal
// to the other NaNs (a comparator false for every NaN pair would not be an
// order, and the sort could then lose records).
bool distance_before(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

}  // namespace

Result<std::vector<TopRankRecord>> top_rank_candidates(const TopModel& model,
                                                       const std::vector<std::string>& candidate_ids,
                                                       std::span<const double> candidate_values, uint64_t rows,
                                                       uint64_t k, std::span<const double> target) {
  if (candidate_ids.size() != rows) return err("candidate_ids length mismatch.");
  if (candidate_values.size() != top_checked_cells(rows, k))
    return err(top_length_mismatch("candidate raw predictions", candidate_values.size(), rows, k));
  if (k != model.weights.size()) return err("TopModel weight dimension mismatch.");
  if (k != model.calibrations.size()) return err("TopModel calibration dimension mismatch.");
  if (k != model.standardizer.mean.size() || k != model.standardizer.std.size())
    return err("TopModel standardizer dimension mismatch.");
  if (target.size() != k) return err("Standardizer row dimension mismatch.");

  // Each trait at unit size (TraitScale): targets and predictions near the
  // top of the double range standardise without overflow.
  std::vector<TraitScale> scale;
  scale.reserve(k);
  std::vector<double> z_target(k);
  std::vector<uint8_t> observed(k, 0);
  double den = kFloor;
  bool any = false;
  for (uint64_t j = 0; j < k; ++j) {
    scale.emplace_back(model.standardizer.mean[j], model.standardizer.std[j], model.calibrations[j].slope,
                       model.calibrations[j].intercept);
    z_target[j] = std::isfinite(target[j]) ? scale[j].value(target[j]) : target[j];
    if (std::isfinite(z_target[j])) {
      observed[j] = 1;
      den += model.weights[j];
      any = true;
    }
  }
  if (!(den >= kFloor)) den = kFloor;
  if (!any) return err("target values are all missing/non-finite after standardization.");

  std::vector<TopRankRecord> records;
  records.reserve(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    TopRankRecord r;
    r.sample_id = candidate_ids[i];
    r.pred_traits_raw.assign(candidate_values.begin() + i * k, candidate_values.begin() + (i + 1) * k);
    r.pred_traits_calibrated.resize(k);
    double sum = 0.0;
    for (uint64_t j = 0; j < k; ++j) {
      const double scaled = r.pred_traits_raw[j] * model.calibrations[j].slope;  // product, then sum
      const double c = scaled + model.calibrations[j].intercept;
      r.pred_traits_calibrated[j] = c;
      if (!observed[j]) continue;
      const double z = scale[j].prediction(r.pred_traits_raw[j]);
      sum += std::fabs(z - z_target[j]) * model.weights[j];
    }
    r.distance = sum / den;
    r.similarity = std::exp(-r.distance);
    records.push_back(std::move(r));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const TopRankRecord& a, const TopRankRecord& b) { return distance_before(a.distance, b.distance); });
  for (size_t i = 0; i < records.size(); ++i) records[i].rank = i + 1;
  return records;
}

Result<std::vector<TopRankRecord>> top_target_row_from_sample(const TopModel& model,
                                                              const std::vector<std::string>& candidate_ids,
                                                              std::span<const double> candidate_values,
                                                              uint64_t rows, uint64_t k, const TopData& training,
                                                              std::string_view target_sample_id) {
  const auto& ids = training.sample_ids;
  const auto it = std::find(ids.begin(), ids.end(), target_sample_id);
  if (it == ids.end()) return err(fmt::format("target sample not found: {}", target_sample_id));
  // An ID held by two training rows names no one sample.
  if (const auto count = std::count(it, ids.end(), target_sample_id); count > 1)
    return err(fmt::format("target_sample_id '{}' appears {} times in train_sample_ids; it must name one training "
                           "sample",
                           target_sample_id, count));
  const size_t r = static_cast<size_t>(it - ids.begin());
  const uint64_t tk = training.k;
  if (training.y_true.size() < (r + 1) * tk) return err(top_length_mismatch("y_true_raw", training.y_true.size(), training.n, tk));
  std::vector<double> target(training.y_true.begin() + r * tk, training.y_true.begin() + (r + 1) * tk);
  return top_rank_candidates(model, candidate_ids, candidate_values, rows, k, target);
}

}  // namespace qv
