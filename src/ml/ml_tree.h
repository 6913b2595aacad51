// The rooted binary tree of the maximum-likelihood code and its JC69
// likelihood engine: tip vectors, pruning with per-node scaling, the per-site
// cache of conditional vectors with its incremental re-evaluation, outside
// ("up") vectors and the exact double-precision log-likelihood.
//
// Every kernel that runs sites in parallel gathers per-site values and sums
// them in site order, so a parallel run gives the serial numbers bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "ml/distance.h"
#include "stats/common.h"

namespace qv {

struct MlNode {
  std::optional<size_t> parent;
  std::optional<size_t> left;
  std::optional<size_t> right;
  std::optional<size_t> sample;  // leaves: alignment row
  std::optional<std::string> name;  // leaves: Newick label
  double blen = 0.0;  // branch up to the parent; 0 at the root
  bool internal() const { return left.has_value() && right.has_value(); }
};

struct MlTree {
  std::vector<MlNode> nodes;
  size_t root = 0;
};

inline constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();

// A site rate is used when finite and > 0, else 1.0.
inline double usable_rate(double r) { return r > 0.0 && r <= std::numeric_limits<double>::max() ? r : 1.0; }

// Transition of one branch of length b at rate r: a vector L goes up to
// d * L(s) + pd * sum(L). The length is clamped to [1e-8, 10] (1e-8 when not
// finite) inside the step only.
struct JcStep {
  double d = 1.0;
  double pd = 0.0;
};
JcStep jc_step(double blen, double rate);

// Tip vector of one alignment byte (A, C, G, T order).
const std::array<float, 4>& tip_vector_f32(uint8_t byte);
const std::array<double, 4>& tip_vector_f64(uint8_t byte);

// Every node reachable from the root, children before parents (right subtree
// before left, root last). Error: "ML tree root out of range".
Result<std::vector<size_t>> ml_postorder(const MlTree& tree);

// Node-major: the vectors of one node over all cache sites are contiguous,
// so the site loops of the incremental evaluation stream through memory
// instead of jumping between per-site blocks (the exact search on 200 taxa x
// 5000 sites went from 15.8 s to 9.5 s on a loaded machine, bench/ml_tree.py).
struct JcSiteCache {
  std::vector<uint64_t> sites;
  std::vector<double> rates;
  std::vector<float> partials;  // (node * sites + site) * 4 + state
  std::vector<float> scales;    // node * sites + site
  size_t node_count = 0;
  double loglik = 0.0;
  bool unit_rates = true;  // every rate is 1.0
  const float* partial(size_t node, size_t site) const { return partials.data() + (node * sites.size() + site) * 4; }
  float scale(size_t node, size_t site) const { return scales[node * sites.size() + site]; }
};

// Cache over `sites` (taken over). `rates` (optional) is indexed by column.
// Sites run in parallel from QORVEL_ML_CACHE_PAR_MIN_SITES (default 128) on
// `pool`, or the process-wide pool when there is none.
Result<JcSiteCache> build_jc_site_cache(const MlTree& tree, const AlnView& aln, std::vector<uint64_t> sites,
                                        tbb::task_arena* pool, const std::vector<double>* rates = nullptr);

// Reusable state of jc_cache_eval_dirty, made once per search for a tree of
// `node_count` nodes: slot table (all kNoSlot between calls), recorded ids,
// per-site values and the parallel switch (QORVEL_ML_CACHE_PAR_MIN_SITES,
// read when made). Sites run on `pool`, or the process-wide pool.
struct JcEvalScratch {
  std::vector<size_t> slot_of;
  std::vector<size_t> recorded;
  std::vector<double> site_values;
  uint64_t par_min_sites = 128;
  tbb::task_arena* pool = nullptr;
  static JcEvalScratch for_nodes(size_t node_count, tbb::task_arena* pool);
};

// Log-likelihood over the cache's sites of the current tree when only the
// `dirty` nodes (internal, each after its dirty descendants, e.g. a node and
// its ancestors up to the root) changed since the cache was built. Empty
// `dirty`: the cache's loglik. Error: "affected node is not internal in cache
// eval".
Result<double> jc_cache_eval_dirty(const MlTree& tree, const JcSiteCache& cache, const std::vector<size_t>& dirty,
                                   JcEvalScratch& scratch);

// One column in double precision with a caller-owned scratch of node_count * 4.
// Errors: "site index out of range in ML likelihood", "ML leaf node missing
// sample index", "ML leaf sample index out of range".
Result<double> ml_site_loglik(const MlTree& tree, const AlnView& aln, const std::vector<size_t>& postorder,
                              size_t n_rows, double rate, size_t n_cols, uint64_t column,
                              std::vector<double>& scratch);

// One node of the children-before-parents order of the double-precision
// kernels.
struct JcPlanItem {
  size_t v = 0;
  size_t left = 0;
  size_t right = 0;
  size_t sample = 0;
  bool internal = false;
};

// ml_site_loglik of many columns at a few fixed rates: the node order and
// each rate's branch steps are made once; the numbers are the same. Read-only
// after make, so threads may share it (each with its own scratch).
class JcRateSites {
 public:
  // Error: that of ml_postorder.
  static Result<JcRateSites> make(const MlTree& tree, const AlnView& aln, size_t n_rows,
                                  const std::vector<double>& rates);
  // ml_site_loglik at rates[rate_index], with its errors.
  Result<double> site_loglik(size_t rate_index, uint64_t column, std::vector<double>& scratch) const;

 private:
  AlnView aln_;
  std::vector<JcPlanItem> items_;
  std::vector<std::vector<JcStep>> steps_;
  std::optional<std::string> leaf_error_;
  size_t node_count_ = 0;
};

// Exact total over `columns`; in parallel from QORVEL_ML_LOGLIK_PAR_MIN_SITES
// (default 16384) columns. -inf when any column is not finite.
Result<double> ml_tree_loglik(const MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& columns,
                              tbb::task_arena* pool, const std::vector<double>* rates = nullptr);

// Outside vectors over the cache's sites (layout of `partials`, no scale);
// in parallel from QORVEL_ML_UP_PAR_MIN_SITES (default 128) sites.
Result<std::vector<float>> ml_up_vectors(const MlTree& tree, const JcSiteCache& cache, tbb::task_arena* pool);

}  // namespace qv
