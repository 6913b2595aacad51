// Single-feature scores of dense 0/1 feature rows against a response. Every
// row splits the samples into group 1 (entry 1) and group 0 (entry 0); sums
// run over the samples in ascending order, on y less its mean at unit size
// (continuous_trait), so that no score depends on y's units or offset beyond
// rounding. Rows must have y.size() entries and y must be finite
// (validate_feature_inputs); none of them fails.
#pragma once

#include <span>
#include <vector>

#include "ml/common.h"

namespace qv {

// |point-biserial correlation|; all 0 for a constant y (no spread beyond the
// rounding of its values); 0 for a constant row.
std::vector<double> univariate_corr(const FeatureRows& rows, std::span<const double> y);
// |Matthews correlation| against the labels y > 0.5; 0 when a margin is empty.
std::vector<double> univariate_mcc(const FeatureRows& rows, std::span<const double> y);
// |mean of y over group 1 - mean over group 0|, in y's units; 0 when a group
// is empty.
std::vector<double> univariate_mean_diff(const FeatureRows& rows, std::span<const double> y);
// Binary kind: the mean difference. Continuous kind: (m1 - m0)^2 /
// ((var0 + var1) + 1e-12 var(y)), each variance about its group's mean and
// var(y) the population variance of y, so that the floor scales with the
// trait (1e-12 for a trait of unit variance); 0 for a constant y.
std::vector<double> univariate_fisher(const FeatureRows& rows, std::span<const double> y, ResponseKind kind);

}  // namespace qv
