// Inputs of the dense 0/1 feature scores: the feature matrix read into byte
// rows, the response, the checks every score relies on, the ranking of scores
// and the parallel sum of per-tree importance vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"

namespace qv {

enum class ResponseKind : uint8_t { Binary, Continuous };

inline ResponseKind response_kind_from_continuous(bool continuous) {
  return continuous ? ResponseKind::Continuous : ResponseKind::Binary;
}

// n_features rows of n_samples bytes, each 0 or 1 (1 = feature present).
using FeatureRows = std::vector<std::vector<uint8_t>>;

// The int8 feature matrix, features by samples.
using Int8MatrixView = StridedMatrixView<int8_t>;

struct BinarizedFeatures {
  FeatureRows rows;
  size_t n_features = 0;
  size_t n_samples = 0;
};

// Entry [f][s] = 1 where x[f, s] > 0 (signed), else 0.
// Errors: "x must be non-empty in both dimensions"; MemoryError when the rows
// cannot be had.
Result<BinarizedFeatures> binarize_feature_matrix(const Int8MatrixView& x);

// A read-only float64 vector through its stride, in elements.
struct F64VectorView {
  const double* data = nullptr;
  size_t len = 0;
  ptrdiff_t stride = 1;
};

// A contiguous copy of y in element order. MemoryError when it cannot be had.
Result<std::vector<double>> collect_response_values(const F64VectorView& y);

struct FeatureShape {
  size_t n_features = 0;
  size_t n_samples = 0;
};

// The checks, in this order (the first failure is returned): no row, an empty
// row 0, len(y) != n_samples, a row of another length, a non-finite y, and for
// the binary kind a y other than 0 or 1 (-0.0 counts as 0).
Result<FeatureShape> validate_feature_inputs(const FeatureRows& rows, size_t n_features,
                                             std::span<const double> y, size_t y_len, ResponseKind kind);

// Indices of the best min(k, n) scores, highest first; NaN and infinite
// scores rank as -inf; ties keep ascending index order. Empty for k == 0.
std::vector<size_t> select_topk_indices(std::span<const double> scores, size_t k);

// Element-wise sum of tree_importance(t) for t in [0, n_trees), each of
// n_features values. Runs on the pool the caller is in (the process-wide pool
// when called from outside a pool). The trees are cut into pieces by a fixed
// rule that depends on n_trees only, so the grouping of the additions, and
// the total, are the same for every pool size. tree_importance is called
// concurrently.
std::vector<double> sum_tree_importances(size_t n_trees, size_t n_features,
                                         const std::function<std::vector<double>(size_t)>& tree_importance);

}  // namespace qv
