#include "ml/extra_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>

#include "math/linalg.h"
#include "math/random.h"
#include "stats/score.h"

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

// Left-side (x = 0) sums of B candidates over one node, in sample order. The
// B candidates share the pass over the samples, so their B independent
// accumulation chains overlap; each chain still adds in sample order, exactly
// as a pass of its own would.
template <int B>
void left_sums_continuous(const uint8_t* const* x, const size_t* samples, const double* yv, const double* y2v,
                          size_t n, size_t* nl, double* suml, double* sum2l) {
  size_t c[B] = {};
  double s1[B] = {}, s2[B] = {};
  for (size_t i = 0; i < n; ++i) {
    const size_t s = samples[i];
    const double v = yv[i], v2 = y2v[i];
    for (int b = 0; b < B; ++b) {
      const unsigned left = x[b][s] ^ 1u;
      const double w = static_cast<double>(left);
      c[b] += left;
      // Adding 0.0 on the x = 1 side leaves the sum exactly as the sum over
      // the left samples alone.
      s1[b] += w * v;
      s2[b] += w * v2;
    }
  }
  for (int b = 0; b < B; ++b) {
    nl[b] = c[b];
    suml[b] = s1[b];
    sum2l[b] = s2[b];
  }
}

template <int B>
void left_counts_binary(const uint8_t* const* x, const size_t* samples, const uint8_t* label, size_t n,
                        size_t* nl, size_t* posl) {
  size_t c[B] = {}, p[B] = {};
  for (size_t i = 0; i < n; ++i) {
    const size_t s = samples[i];
    const unsigned lab = label[i];
    for (int b = 0; b < B; ++b) {
      const unsigned left = x[b][s] ^ 1u;
      c[b] += left;
      p[b] += left & lab;
    }
  }
  for (int b = 0; b < B; ++b) {
    nl[b] = c[b];
    posl[b] = p[b];
  }
}

constexpr int kCandidateBlock = 4;

// A continuous split gains only what exceeds the rounding of the node's sums:
// n 2^-48 (some 16 units of rounding per sample) of the node's sum of squares
// about its mean. Below it a gain is rounding: the samples of a node that
// share one value leave, about their rounded mean, squares of some 1e-32 of
// their size whose splits would otherwise win by the rounding of the trait's
// units (y and a y + b grew different trees); two gains that close are a tie,
// the earlier candidate winning. A gain below the cut changes the node's sum
// of squares by less than the rounding of that sum.
constexpr double kGainRounding = 0x1p-48;

// The best admissible split of samples[0, n) among the candidates; the
// earlier candidate wins a tie.
BestSplit best_split(const size_t* samples, size_t n, std::span<const size_t> candidates,
                     const ForestContext& ctx, TreeScratch& scratch) {
  const FeatureRows& rows = *ctx.rows;
  const double* y = ctx.y.data();
  const uint64_t msl = ctx.params.min_samples_leaf;
  BestSplit best;
  // Gains within `tie` of 0 or of the best are rounding (binary: 0).
  double tie = 0.0;
  auto consider = [&](size_t j, double gain) {
    if (gain > tie && std::isfinite(gain) && (!best.found || gain > best.gain + tie)) {
      best.feature = j;
      best.gain = gain;
      best.found = true;
    }
  };
  const size_t n_cand = candidates.size();
  const uint8_t* x[kCandidateBlock];
  size_t nl[kCandidateBlock];
  if (ctx.continuous) {
    double* yv = scratch.y_node.data();
    double* y2v = scratch.y2_node.data();
    // The node's values about their own mean (two passes), so that no sum of
    // squares carries the node's mean.
    const double dn = static_cast<double>(n);
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) {
      yv[i] = y[samples[i]];
      mean += yv[i];
    }
    mean /= dn;
    double sum = 0.0, sum2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double v = yv[i] - mean;
      yv[i] = v;
      y2v[i] = v * v;
      sum += v;
      sum2 += y2v[i];
    }
    const double impurity = sum2 - sum * sum / dn;
    tie = kGainRounding * dn * sum2;
    double suml[kCandidateBlock], sum2l[kCandidateBlock];
    for (size_t k = 0; k < n_cand; k += kCandidateBlock) {
      const size_t block = std::min<size_t>(kCandidateBlock, n_cand - k);
      for (size_t b = 0; b < block; ++b) x[b] = rows[candidates[k + b]].data();
      if (block == kCandidateBlock) {
        left_sums_continuous<kCandidateBlock>(x, samples, yv, y2v, n, nl, suml, sum2l);
      } else {
        for (size_t b = 0; b < block; ++b)
          left_sums_continuous<1>(x + b, samples, yv, y2v, n, nl + b, suml + b, sum2l + b);
      }
      for (size_t b = 0; b < block; ++b) {
        const size_t nr = n - nl[b];
        if (nl[b] < msl || nr < msl) continue;
        const double impl = sum2l[b] - suml[b] * suml[b] / static_cast<double>(nl[b]);
        const double sumr = sum - suml[b];
        const double impr = (sum2 - sum2l[b]) - sumr * sumr / static_cast<double>(nr);
        consider(candidates[k + b], impurity - (impl + impr));
      }
    }
  } else {
    uint8_t* label = scratch.label_node.data();
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      label[i] = y[samples[i]] > 0.5 ? 1 : 0;
      pos += label[i];
    }
    const double impurity = gini_weighted(n, pos);
    size_t posl[kCandidateBlock];
    for (size_t k = 0; k < n_cand; k += kCandidateBlock) {
      const size_t block = std::min<size_t>(kCandidateBlock, n_cand - k);
      for (size_t b = 0; b < block; ++b) x[b] = rows[candidates[k + b]].data();
      if (block == kCandidateBlock) {
        left_counts_binary<kCandidateBlock>(x, samples, label, n, nl, posl);
      } else {
        for (size_t b = 0; b < block; ++b) left_counts_binary<1>(x + b, samples, label, n, nl + b, posl + b);
      }
      for (size_t b = 0; b < block; ++b) {
        const size_t nr = n - nl[b];
        if (nl[b] < msl || nr < msl) continue;
        consider(candidates[k + b], impurity - (gini_weighted(nl[b], posl[b]) + gini_weighted(nr, pos - posl[b])));
      }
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
      static_assert(std::is_same_v<size_t, uint64_t>);
      draw_distinct_to_front(rng, std::span<uint64_t>(scratch.perm.data(), ctx.n_features), ctx.mtry);
      candidates = {scratch.perm.data(), ctx.mtry};
    } else {
      candidates = all_features;
    }
    size_t* samples = scratch.samples.data() + node.begin;
    const BestSplit best = best_split(samples, n, candidates, ctx, scratch);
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
  if (ctx.continuous) {
    scratch.y_node.resize(n);
    scratch.y2_node.resize(n);
  } else {
    scratch.label_node.resize(n);
  }
  if (ctx.params.bootstrap) {
    for (size_t i = 0; i < n; ++i) scratch.samples[i] = static_cast<size_t>(uniform_below(rng, n));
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
  // A continuous y divided by the power of two of its largest value (exact),
  // so that its squares neither overflow nor underflow; each node then takes
  // its values about its own mean, so the trait's offset never enters a sum
  // of squares, and the importances, shares of their total, need no mapping
  // back. A trait without spread beyond the rounding of its values (the rule
  // of continuous_trait) is constant: no split gains, all importances 0.
  std::vector<double> y_sized;
  if (continuous) {
    if (continuous_trait(y, n_samples).constant) return std::vector<double>(n_features, 0.0);
    const int e = max_abs_exponent(y.first(n_samples));
    y_sized.resize(n_samples);
    for (size_t i = 0; i < n_samples; ++i) y_sized[i] = std::ldexp(y[i], -e);
  }
  ForestContext ctx;
  ctx.rows = &rows;
  ctx.n_features = n_features;
  ctx.y = continuous ? std::span<const double>(y_sized) : y;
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
