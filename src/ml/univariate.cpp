#include "ml/univariate.h"

#include <algorithm>
#include <cmath>

namespace qv {

std::vector<double> univariate_corr(const FeatureRows& rows, std::span<const double> y) {
  std::vector<double> out(rows.size(), 0.0);
  const size_t n_samples = y.size();
  if (n_samples == 0) return out;
  double sy = 0.0, syy = 0.0;
  for (double v : y) {
    sy += v;
    syy += v * v;
  }
  const double n = static_cast<double>(n_samples);
  const double ybar = sy / n;
  const double var = syy / n - ybar * ybar;
  if (!(var > 0.0 && std::isfinite(var))) return out;
  for (size_t f = 0; f < rows.size(); ++f) {
    const uint8_t* x = rows[f].data();
    double s1 = 0.0;
    size_t n1 = 0;
    for (size_t s = 0; s < n_samples; ++s) {
      if (x[s]) {
        s1 += y[s];
        ++n1;
      }
    }
    const double p = static_cast<double>(n1) / n;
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

namespace {

struct GroupSums {
  double n0 = 0, n1 = 0, s0 = 0, s1 = 0, ss0 = 0, ss1 = 0;
};

GroupSums group_sums(const uint8_t* x, std::span<const double> y, bool squares) {
  GroupSums g;
  size_t n1 = 0;
  for (size_t s = 0; s < y.size(); ++s) {
    if (x[s]) {
      ++n1;
      g.s1 += y[s];
      if (squares) g.ss1 += y[s] * y[s];
    } else {
      g.s0 += y[s];
      if (squares) g.ss0 += y[s] * y[s];
    }
  }
  g.n1 = static_cast<double>(n1);
  g.n0 = static_cast<double>(y.size() - n1);
  return g;
}

}  // namespace

std::vector<double> univariate_mean_diff(const FeatureRows& rows, std::span<const double> y) {
  std::vector<double> out(rows.size(), 0.0);
  for (size_t f = 0; f < rows.size(); ++f) {
    const GroupSums g = group_sums(rows[f].data(), y, false);
    if (g.n0 == 0 || g.n1 == 0) continue;
    out[f] = std::fabs(g.s1 / g.n1 - g.s0 / g.n0);
  }
  return out;
}

std::vector<double> univariate_fisher(const FeatureRows& rows, std::span<const double> y, ResponseKind kind) {
  if (kind == ResponseKind::Binary) return univariate_mean_diff(rows, y);
  std::vector<double> out(rows.size(), 0.0);
  for (size_t f = 0; f < rows.size(); ++f) {
    const GroupSums g = group_sums(rows[f].data(), y, true);
    if (g.n0 == 0 || g.n1 == 0) continue;
    const double m1 = g.s1 / g.n1, m0 = g.s0 / g.n0;
    const double v1 = std::max(g.ss1 / g.n1 - m1 * m1, 0.0);
    const double v0 = std::max(g.ss0 / g.n0 - m0 * m0, 0.0);
    const double d = m1 - m0;
    out[f] = d * d / ((v0 + v1) + 1e-12);
  }
  return out;
}

}  // namespace qv
