#include "ml/univariate.h"

#include <algorithm>
#include <cmath>

#include "stats/score.h"

namespace qv {

namespace {

// Group 1's size and sum over one row (entries 0 or 1), in sample order.
// Group 0's samples add 0 x y, which leaves the sum as it is: no branch per
// sample (the entries of a feature are as unpredictable as coin flips).
struct GroupSum {
  double n1 = 0, s1 = 0;
};
GroupSum group_sum(const uint8_t* x, std::span<const double> y) {
  double s1 = 0.0;
  size_t n1 = 0;
  for (size_t s = 0; s < y.size(); ++s) {
    n1 += x[s];
    s1 += static_cast<double>(x[s]) * y[s];
  }
  return {static_cast<double>(n1), s1};
}

}  // namespace

std::vector<double> univariate_corr(const FeatureRows& rows, std::span<const double> y) {
  std::vector<double> out(rows.size(), 0.0);
  const size_t n_samples = y.size();
  if (n_samples == 0) return out;
  const ContinuousTrait t = continuous_trait(y, n_samples);
  const double n = static_cast<double>(n_samples);
  const double ybar = t.sum / n;
  const double var = t.unit_variance();
  if (!(var > 0.0 && std::isfinite(var))) return out;
  for (size_t f = 0; f < rows.size(); ++f) {
    const GroupSum g = group_sum(rows[f].data(), t.unit);
    const double s1 = g.s1;
    const double p = g.n1 / n;
    const double fp = (1.0 - p) * p;
    if (fp <= 0.0) continue;
    out[f] = std::fabs((s1 / n - p * ybar) / std::sqrt(fp * var));
  }
  return out;
}

std::vector<double> univariate_mcc(const FeatureRows& rows, std::span<const double> y) {
  std::vector<double> out(rows.size(), 0.0);
  const size_t n_samples = y.size();
  std::vector<uint8_t> label(n_samples);
  size_t n_pos = 0;
  for (size_t s = 0; s < n_samples; ++s) {
    label[s] = y[s] > 0.5 ? 1 : 0;
    n_pos += label[s];
  }
  const size_t n_neg = n_samples - n_pos;
  for (size_t f = 0; f < rows.size(); ++f) {
    const uint8_t* x = rows[f].data();
    size_t n1 = 0, tp_count = 0;
    for (size_t s = 0; s < n_samples; ++s) {
      n1 += x[s];
      tp_count += static_cast<size_t>(x[s] & label[s]);
    }
    const double tp = static_cast<double>(tp_count);
    const double fp = static_cast<double>(n1 - tp_count);
    const double fn = static_cast<double>(n_pos - tp_count);
    const double tn = static_cast<double>(n_neg - (n1 - tp_count));
    const double d = (tn + fn) * ((tn + fp) * ((tp + fp) * (tp + fn)));
    if (d <= 0.0) continue;
    out[f] = std::fabs(tp * tn - fn * fp) / std::sqrt(d);
  }
  return out;
}

std::vector<double> univariate_mean_diff(const FeatureRows& rows, std::span<const double> y) {
  std::vector<double> out(rows.size(), 0.0);
  const ContinuousTrait t = continuous_trait(y, y.size());
  const double n = static_cast<double>(y.size());
  for (size_t f = 0; f < rows.size(); ++f) {
    const GroupSum g = group_sum(rows[f].data(), t.unit);
    const double n0 = n - g.n1;
    if (n0 == 0 || g.n1 == 0) continue;
    out[f] = std::fabs(g.s1 / g.n1 - (t.sum - g.s1) / n0) * t.scale;
  }
  return out;
}

std::vector<double> univariate_fisher(const FeatureRows& rows, std::span<const double> y, ResponseKind kind) {
  if (kind == ResponseKind::Binary) return univariate_mean_diff(rows, y);
  std::vector<double> out(rows.size(), 0.0);
  const ContinuousTrait t = continuous_trait(y, y.size());
  // The floor of the denominator, in the trait's own units: a trait of unit
  // variance adds 1e-12. A constant trait has no difference to score.
  if (t.constant) return out;
  const double floor = 1e-12 * t.unit_variance();
  const std::span<const double> u = t.unit;
  const double n = static_cast<double>(u.size());
  for (size_t f = 0; f < rows.size(); ++f) {
    const uint8_t* x = rows[f].data();
    const GroupSum g = group_sum(x, u);
    const double n0 = n - g.n1;
    if (n0 == 0 || g.n1 == 0) continue;
    const double m1 = g.s1 / g.n1, m0 = (t.sum - g.s1) / n0;
    // Each group's variance about its own mean: a second pass, without a
    // branch (the mean by the entry's index; the other group's samples add 0).
    const double mean_of[2] = {m0, m1};
    double ss1 = 0.0, ss0 = 0.0;
    for (size_t s = 0; s < u.size(); ++s) {
      const double in1 = static_cast<double>(x[s]);
      const double d = u[s] - mean_of[x[s]];
      ss1 += in1 * (d * d);
      ss0 += (1.0 - in1) * (d * d);
    }
    const double d = m1 - m0;
    out[f] = d * d / ((ss0 / n0 + ss1 / g.n1) + floor);
  }
  return out;
}

}  // namespace qv
