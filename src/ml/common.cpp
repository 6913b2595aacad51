/*
 * Turns the strided int8 matrix into 0/1 byte rows, copies y into a contiguous vector, checks the
 * rows and y against each other, ranks scores, and sums per-tree importance vectors in parallel.
 * binarize_feature_matrix and collect_response_values feed validate_feature_inputs, and the
 * scorers then use the FeatureShape it returns. select_topk_indices ranks their output.
 * sum_tree_importances drives TreeSumBody through a TBB reduce: each piece keeps its own sum
 * vector, and join folds it into its neighbour.
 */
#include "ml/common.h"
#include "stats/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include "tulvane/response.h"

namespace qv {

Result<BinarizedFeatures> binarize_feature_matrix(const Int8MatrixView& x) {
  if (x.rows == 0 || x.cols == 0) return err("x must be non-empty in both dimensions");
  // The check is one byte per entry, rows times cols, so an oversized matrix is reported as a
  // MemoryError before any row is resized.
  if (!can_allocate(x.rows, x.cols, 1))
    return err(ErrKind::Memory, fmt::format("cannot allocate {} x {} feature bytes", x.rows, x.cols));
  BinarizedFeatures out;
  out.n_features = x.rows;
  out.n_samples = x.cols;
  out.rows.resize(x.rows);
  for (size_t f = 0; f < x.rows; ++f) {
    auto& row = out.rows[f];
    row.resize(x.cols);
    const int8_t* src = x.data + static_cast<ptrdiff_t>(f) * x.row_stride;
    if (x.col_stride == 1) {
      // The test is signed, so -1 or any negative int8 becomes 0, not 1. The contiguous case skips
      // the stride multiply.
      for (size_t s = 0; s < x.cols; ++s) row[s] = src[s] > 0 ? 1 : 0;
    } else {
      for (size_t s = 0; s < x.cols; ++s) row[s] = src[static_cast<ptrdiff_t>(s) * x.col_stride] > 0 ? 1 : 0;
    }
  }
  return out;
}

Result<std::vector<double>> collect_response_values(const F64VectorView& y) {
  auto out = try_make_vector<double>(y.len);
  if (!out) return err(ErrKind::Memory, fmt::format("cannot allocate {} values of y", y.len));
  // The stride is in elements and is signed, so the product is formed as ptrdiff_t.
  for (size_t i = 0; i < y.len; ++i) (*out)[i] = y.data[static_cast<ptrdiff_t>(i) * y.stride];
  return std::move(*out);
}

Result<FeatureShape> validate_feature_inputs(const FeatureRows& rows, size_t n_features,
                                             std::span<const double> y, size_t y_len, ResponseKind kind) {
  // A caller's n_features larger than the row count is cut to rows.size(), so rows[f] below stays
  // in range.
  n_features = std::min(n_features, rows.size());
  if (n_features == 0) return err("x must contain at least one SNP row");
  const size_t n_samples = rows[0].size();
  if (n_samples == 0) return err("x must contain at least one sample");
  // Both lengths are compared, so a span shorter than the claimed y_len fails here as well.
  if (y_len != n_samples || y.size() != y_len)
    return err(fmt::format("y length ({}) must match x n_samples ({})", y_len, n_samples));
  for (size_t f = 0; f < n_features; ++f) {
    if (rows[f].size() != n_samples)
      return err(fmt::format("x row {} length ({}) != n_samples ({})", f, rows[f].size(), n_samples));
  }
  for (size_t s = 0; s < y.size(); ++s) {
    if (!std::isfinite(y[s])) return err(fmt::format("y contains non-finite value at index {}", s));
  }
  if (kind == ResponseKind::Binary) {
    for (size_t s = 0; s < y.size(); ++s) {
      // -0.0 compares equal to 0.0 and passes, while 0.5 or 2.0 fails with its index.
      if (y[s] != 0.0 && y[s] != 1.0) return err(binary_y_range_message(s, y[s]));
    }
  }
  return FeatureShape{n_features, n_samples};
}

std::vector<size_t> select_topk_indices(std::span<const double> scores, size_t k) {
  if (scores.empty() || k == 0) return {};
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  // Non-finite scores map to -inf, so NaN cannot break the ordering the sort relies on.
  auto key = [&](size_t i) { return std::isfinite(scores[i]) ? scores[i] : kNegInf; };
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The stable sort keeps equal keys in index order. For example, scores {0.5, NaN, 0.5, 0.9} with
  // k = 2 give {3, 0}.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
  order.resize(std::min(k, order.size()));
  return order;
}

namespace {

// One piece of the tree range: the sum of its trees' vectors.
struct TreeSumBody {
  size_t n_features;
  const std::function<std::vector<double>(size_t)>* tree_importance;
  std::vector<double> sum;

  TreeSumBody(size_t nf, const std::function<std::vector<double>(size_t)>* f)
      : n_features(nf), tree_importance(f), sum(nf, 0.0) {}
  // The split body starts from a zero vector, and its trees reach the total only through join, so
  // no tree is counted twice.
  TreeSumBody(TreeSumBody& other, tbb::split)
      : n_features(other.n_features), tree_importance(other.tree_importance), sum(other.n_features, 0.0) {}

  void operator()(const tbb::blocked_range<size_t>& r) {
    for (size_t t = r.begin(); t != r.end(); ++t) {
      const std::vector<double> v = (*tree_importance)(t);
      const size_t m = std::min(v.size(), n_features);
      // A tree vector shorter than n_features fills only its prefix, and entries past n_features
      // are dropped.
      for (size_t j = 0; j < m; ++j) sum[j] += v[j];
    }
  }
  void join(TreeSumBody& right) {
    for (size_t j = 0; j < n_features; ++j) sum[j] += right.sum[j];
  }
};

}  // namespace

std::vector<double> sum_tree_importances(size_t n_trees, size_t n_features,
                                         const std::function<std::vector<double>(size_t)>& tree_importance) {
  TreeSumBody body(n_features, &tree_importance);
  // With no trees, the result is n_features zeros and no pool is started.
  if (n_trees == 0) return std::move(body.sum);
  // Pieces of at most n_trees / 64 trees (at least one): enough pieces to keep
  // every worker busy, one sum vector per piece, and a cut that depends on
  // n_trees alone so the total does not change with the pool size.
  const size_t grain = std::max<size_t>(1, n_trees / 64);
  auto run = [&] {
    pool_deterministic_reduce(tbb::blocked_range<size_t>(0, n_trees, grain), body,
                              tbb::simple_partitioner());
  };
  if (in_pool_worker()) {
    run();
  } else {
    run_in_global_pool(run);
  }
  // This is the root body's sum, into which every piece has been joined.
  return std::move(body.sum);
}

}  // namespace qv
