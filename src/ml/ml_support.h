// Branch supports of the final ML tree (one optional fraction per node):
// bootstrap over column-resampled replicates and SH-like local supports, and
// the Newick text of the tree with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/ml_tree.h"

namespace qv {

using SupportVec = std::vector<std::optional<double>>;
using SplitBits = std::vector<uint64_t>;

// Canonical bipartition of every node with a parent and two children
// (the side with fewer taxa; on equal halves the smaller word sequence).
// Errors: "leaf node missing index in split extraction", "leaf index out of
// range in split extraction", "ML tree root out of range".
Result<std::vector<std::optional<SplitBits>>> ml_tree_splits(const MlTree& tree, size_t n_taxa);

// Fraction of `niter` replicate searches whose tree holds each split of
// `tree`; replicates resample columns with TreeRng(ml_bootstrap_seed()).
Result<SupportVec> bootstrap_supports(const MlTree& tree, const AlnView& aln,
                                      const std::vector<std::string>& names, size_t n_taxa, uint64_t min_overlap,
                                      tbb::task_arena* pool, const std::string& ml_mode, uint64_t niter);

// ---------------------------------------------------------------------------
// SH-like supports.

// Per-site diversity x coverage weights of the sampled columns.
std::vector<double> shlike_site_weights(const AlnView& aln, const std::vector<uint64_t>& sample);
void shape_site_weights(std::vector<double>& w, double power, double mix);
std::vector<uint32_t> uniform_site_draws(size_t n, uint64_t reps, uint64_t draw, uint64_t seed);

// The per-edge test's shared read-only context.
struct ShLikeEdgeParams {
  const MlTree* tree = nullptr;
  const JcSiteCache* cache = nullptr;
  const std::vector<float>* up = nullptr;
  size_t node_count = 0;
  double eps = 1e-300;
  bool opt_t = false;
  bool fasttree_formula = false;
  size_t draw_sites = 1;
  const std::vector<uint32_t>* draws = nullptr;
  bool winsor = true, winsor_continuous = false, winsor_lowconf_only = false;
  double winsor_low = 0.01, winsor_high = 0.99, winsor_margin_lo = 0.005, winsor_margin_hi = 0.05;
  double winsor_gamma = 1.0, winsor_margin_max = 0.005;
  bool adaptive = false;
  uint64_t pilot = 0;
  double margin_k = 8.0, blend = 0.65;
  uint64_t niter = 0;
  double min_mult = 0.5, max_mult = 1.35;
  uint64_t min_reps = 0, max_reps = 0;
};

// Count of replicates in [first, end) that favour the current topology,
// added to `count`.
uint64_t count_supporting_replicates(bool fasttree, size_t draw_sites, const std::vector<uint32_t>& draws,
                                     const std::vector<double>& l0, const std::vector<double>& d1,
                                     const std::vector<double>& d2, uint64_t first, uint64_t end, uint64_t count);
void winsorize_deltas(std::vector<double>& values, double lo, double hi);

Result<std::pair<size_t, double>> shlike_edge_support(const ShLikeEdgeParams& prm, size_t c);

Result<std::vector<std::pair<size_t, double>>> shlike_edge_supports(
    const MlTree& tree, const JcSiteCache& cache, const std::vector<float>& up, const std::vector<size_t>& edges,
    double eps, uint64_t niter, size_t draw_sites, uint64_t seed, const std::vector<double>* weights, bool opt_t,
    tbb::task_arena* pool);

Result<SupportVec> shlike_supports(const MlTree& tree, const AlnView& aln, tbb::task_arena* pool, uint64_t niter);

// Newick text of the subtree of `id`; internal nodes below the root carry
// their support ("{:.3}") when given. Errors: "ML render encountered invalid
// node id", "ML render leaf missing name".
Result<std::string> write_ml_newick(const std::vector<MlNode>& nodes, size_t id, const SupportVec* supports);

}  // namespace qv
