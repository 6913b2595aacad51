// Impurity-decrease importances of a forest of randomised trees on dense 0/1
// features. Every feature has two values, so a node visits each candidate row
// once over its sample list and no threshold is searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "math/chacha.h"
#include "ml/common.h"

namespace qv {

struct ForestParams {
  uint64_t n_estimators = 200;    // 0 taken as 1
  uint64_t max_depth = 5;         // split levels; 0 taken as 1
  uint64_t min_samples_leaf = 1;  // 0 taken as 1
  uint64_t min_samples_split = 2; // max(2, 2 * min_samples_leaf), set by normalized()
  double feature_subsample = 0.0; // sets mtry (forest_mtry)
  bool bootstrap = true;
  uint64_t seed = 0;

  // The zero sizes raised to 1 and min_samples_split derived.
  ForestParams normalized() const;
};

// Candidate features per node: 1 for one feature; else c = feature_subsample
// (sqrt(n_features) when not positive and finite, c * n_features when below
// 1, a count otherwise), rounded half away from zero, at least 1 and at most
// n_features. Requires n_features >= 1.
size_t forest_mtry(double feature_subsample, size_t n_features);

// Importances summed over all trees and divided by their total when that is
// positive and finite (left as summed otherwise). Empty for no feature, zeros
// for no sample and for a continuous y without spread beyond its rounding.
// A continuous node's sums of squares are taken about the node's mean and a
// split counts only above their rounding, so the importances are the same
// for y and a y + b. Rows have n_samples entries; y has n_samples finite
// values (0/1 for the binary response). Runs its trees on the process-wide
// pool (or the pool the caller is in).
std::vector<double> fit_extra_trees_importance(const FeatureRows& rows, size_t n_features,
                                               std::span<const double> y, size_t n_samples, bool continuous,
                                               const ForestParams& params);

// What every tree of one forest shares.
struct ForestContext {
  const FeatureRows* rows = nullptr;
  size_t n_features = 0;
  std::span<const double> y;
  size_t n_samples = 0;
  bool continuous = true;
  ForestParams params;  // normalized
  size_t mtry = 1;
};

// Tree t of the forest: its generator is seeded from seed ^ (t * golden
// gamma); bootstrap draws first, then the candidate draws of the nodes in
// depth-first order, left child before right. Returns n_features importances.
std::vector<double> extra_tree_importance(uint64_t tree_index, const ForestContext& ctx);

// Per-tree work space of grow_extra_tree_node.
struct TreeScratch {
  std::vector<size_t> samples;    // sample lists of the nodes, each a range
  std::vector<size_t> right_tmp;  // the x = 1 side while a range is split
  std::vector<size_t> perm;       // candidate draws: a permutation of features
  std::vector<double> y_node, y2_node;  // y and y^2 of a node's samples, in its order
  std::vector<uint8_t> label_node;      // y > 0.5 of a node's samples (binary response)
};

// Grows the subtree whose root holds scratch.samples[begin, end) at `depth`
// and adds the gains of its splits to importances. The nodes are grown from an
// explicit stack (depth first, left before right), so the depth limit never
// bounds the thread's stack. Each split rewrites its range as the left list
// (x = 0) then the right list (x = 1), both in the order of the parent.
void grow_extra_tree_node(size_t begin, size_t end, uint64_t depth, ChaChaRng& rng,
                          std::span<double> importances, TreeScratch& scratch, const ForestContext& ctx);

}  // namespace qv
