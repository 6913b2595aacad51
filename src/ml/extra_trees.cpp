#include "ml/extra_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "math/random.h"

namespace qv {

ForestParams ForestParams::normalized() const {
  ForestParams p = *this;
  p.n_estimators = std::max<uint64_t>(1, n_estimators);
  p.max_depth = std::max<uint64_t>(1, max_depth);
  p.min_samples_leaf = std::max<uint64_t>(1, min_samples_leaf);
  const uint64_t twice = p.min_samples_leaf > std::numeric_limits<uint64_t>::max() / 2
                             ? std::numeric_limits<uint64_t>::max()
                             : 2 * p.min_samples_leaf;
  p.min_samples_split = std::max<uint64_t>(2, twice);
  return p;
}

size_t forest_mtry(double feature_subsample, size_t n_features) {
  if (n_features <= 1) return 1;
  const double nf = static_cast<double>(n_features);
  double c = feature_subsample;
  if (!(std::isfinite(c) && c > 0.0)) {
    c = std::sqrt(nf);
  } else if (c < 1.0) {
    c *= nf;
  }
  const double r = std::round(c);  // halves away from zero
  if (r < 1.0) return 1;
  if (r >= nf) return n_features;
  return static_cast<size_t>(r);
}

namespace {

constexpr uint64_t kTreeSeedStep = 0x9E3779B97F4A7C15ULL;

// Impurity of a binary node of m samples, q of them positive, weighted by m.
inline double gini_weighted(size_t m, size_t q) {
  if (q == 0 || q == m) return 0.0;
  return 2.0 * static_cast<double>(q) * static_cast<double>(m - q) / static_cast<double>(m);
}

struct NodeRange {
  size_t begin, end;
  uint64_t depth;
};

struct BestSplit {
  size_t feature = 0;
  double gain = 0.0;
  bool found = false;
};

// The best admissible split of samples[0, n) among the candidates.
BestSplit best_split(const size_t* samples, size_t n, std::span<const size_t> candidates,
                     const ForestContext& ctx) {
  const FeatureRows& rows = *ctx.rows;
  const double* y = ctx.y.data();
  const uint64_t msl = ctx.params.min_samples_leaf;
  BestSplit best;
  auto consider = [&](size_t j, double gain) {
    if (gain > 0.0 && std::isfinite(gain) && (!best.found || gain > best.gain)) {
      best.feature = j;
      best.gain = gain;
      best.found = true;
    }
  };
  if (ctx.continuous) {
    double sum = 0.0, sum2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double v = y[samples[i]];
      sum += v;
      sum2 += v * v;
    }
    const double nd = static_cast<double>(n);
    const double impurity = sum2 - sum * sum / nd;
    for (size_t j : candidates) {
      const uint8_t* x = rows[j].data();
      // Sums over the x = 0 side. Adding 0.0 for the x = 1 side leaves each
      // partial sum exactly as the sum over the left samples alone.
      double suml = 0.0, sum2l = 0.0;
      size_t nl = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t s = samples[i];
        const unsigned left = x[s] ^ 1u;
        const double w = static_cast<double>(left);
        const double v = y[s];
        nl += left;
        suml += w * v;
        sum2l += w * (v * v);
      }
      const size_t nr = n - nl;
      if (nl < msl || nr < msl) continue;
      const double impl = sum2l - suml * suml / static_cast<double>(nl);
      const double sumr = sum - suml;
      const double impr = (sum2 - sum2l) - sumr * sumr / static_cast<double>(nr);
      consider(j, impurity - (impl + impr));
    }
  } else {
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) pos += y[samples[i]] > 0.5 ? 1 : 0;
    const double impurity = gini_weighted(n, pos);
    for (size_t j : candidates) {
      const uint8_t* x = rows[j].data();
      size_t nl = 0, posl = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t s = samples[i];
        const unsigned left = x[s] ^ 1u;
        nl += left;
        posl += left & static_cast<unsigned>(y[s] > 0.5);
      }
      const size_t nr = n - nl;
      if (nl < msl || nr < msl) continue;
      consider(j, impurity - (gini_weighted(nl, posl) + gini_weighted(nr, pos - posl)));
    }
  }
  return best;
}

}  // namespace

void grow_extra_tree_node(size_t begin, size_t end, uint64_t depth, ChaChaRng& rng,
                          std::span<double> importances, TreeScratch& scratch, const ForestContext& ctx) {
  const ForestParams& p = ctx.params;
  const bool draw = ctx.mtry < ctx.n_features;
  std::vector<size_t> all_features;
  if (!draw) {
    all_features.resize(ctx.n_features);
    std::iota(all_features.begin(), all_features.end(), size_t{0});
  }
  std::vector<NodeRange> stack;
  stack.push_back({begin, end, depth});
  while (!stack.empty()) {
    const NodeRange node = stack.back();
    stack.pop_back();
    const size_t n = node.end - node.begin;
    if (n < p.min_samples_split || node.depth >= p.max_depth) continue;
    std::span<const size_t> candidates;
    if (draw) {
      // Partial Fisher-Yates over the tree's feature permutation: the first
      // mtry entries become distinct uniform picks, in draw order. The
      // permutation carries over between nodes; it stays a permutation.
      size_t* perm = scratch.perm.data();
      const size_t nf = ctx.n_features;
      for (size_t i = 0; i < ctx.mtry; ++i) {
        const size_t k = i + static_cast<size_t>(uniform_index(rng, nf - i));
        std::swap(perm[i], perm[k]);
      }
      candidates = {perm, ctx.mtry};
    } else {
      candidates = all_features;
    }
    size_t* samples = scratch.samples.data() + node.begin;
    const BestSplit best = best_split(samples, n, candidates, ctx);
    if (!best.found) continue;
    importances[best.feature] += best.gain;
    // Stable split of the range: x = 0 first, then x = 1.
    const uint8_t* x = (*ctx.rows)[best.feature].data();
    size_t n_left = 0, n_right = 0;
    size_t* right = scratch.right_tmp.data();
    for (size_t i = 0; i < n; ++i) {
      const size_t s = samples[i];
      if (x[s]) {
        right[n_right++] = s;
      } else {
        samples[n_left++] = s;
      }
    }
    std::copy(right, right + n_right, samples + n_left);
    const size_t mid = node.begin + n_left;
    // Right pushed first so that the whole left subtree is grown before it.
    stack.push_back({mid, node.end, node.depth + 1});
    stack.push_back({node.begin, mid, node.depth + 1});
  }
}

std::vector<double> extra_tree_importance(uint64_t tree_index, const ForestContext& ctx) {
  std::vector<double> importances(ctx.n_features, 0.0);
  ChaChaRng rng = ChaChaRng::from_u64_seed(ctx.params.seed ^ (tree_index * kTreeSeedStep), 12);
  TreeScratch scratch;
  const size_t n = ctx.n_samples;
  scratch.samples.resize(n);
  scratch.right_tmp.resize(n);
  if (ctx.params.bootstrap) {
    for (size_t i = 0; i < n; ++i) scratch.samples[i] = static_cast<size_t>(uniform_index(rng, n));
  } else {
    std::iota(scratch.samples.begin(), scratch.samples.end(), size_t{0});
  }
  if (ctx.mtry < ctx.n_features) {
    scratch.perm.resize(ctx.n_features);
    std::iota(scratch.perm.begin(), scratch.perm.end(), size_t{0});
  }
  grow_extra_tree_node(0, n, 0, rng, importances, scratch, ctx);
  return importances;
}

std::vector<double> fit_extra_trees_importance(const FeatureRows& rows, size_t n_features,
                                               std::span<const double> y, size_t n_samples, bool continuous,
                                               const ForestParams& params) {
  if (n_features == 0) return {};
  if (n_samples == 0) return std::vector<double>(n_features, 0.0);
  ForestContext ctx;
  ctx.rows = &rows;
  ctx.n_features = n_features;
  ctx.y = y;
  ctx.n_samples = n_samples;
  ctx.continuous = continuous;
  ctx.params = params.normalized();
  ctx.mtry = forest_mtry(ctx.params.feature_subsample, n_features);
  std::vector<double> sums = sum_tree_importances(
      ctx.params.n_estimators, n_features, [&](size_t t) { return extra_tree_importance(t, ctx); });
  double total = 0.0;
  for (double v : sums) total += v;
  if (total > 0.0 && std::isfinite(total)) {
    for (double& v : sums) v /= total;
  }
  return sums;
}

}  // namespace qv
