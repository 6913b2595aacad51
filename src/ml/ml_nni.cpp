/*
 * Performs nearest-neighbour interchanges on the node vector and retunes the branch lengths around
 * them. nni_candidates lists the internal edges and select_nni_edges trims them to a budget.
 * nni_swap exchanges two subtrees, and a second swap with the old sibling undoes it.
 * nni_affected_nodes picks the branches to retune. The two optimize_local_branches forms run
 * grid_node trials against JC site caches built over the quick site subset. Each trial rescoring
 * only the ancestor path of the node it changes.
 */
#include "ml/ml_nni.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "ml/bound_heap.h"

namespace qv {

namespace {

// Only the child pointer is rewritten; the moved node's parent field is left for the caller to
// set. If both children equal old_child, only left changes.
Status replace_child(MlNode& v, size_t old_child, size_t new_child) {
  if (!v.internal()) return err("failed NNI swap: parent is not binary internal node");
  if (*v.left == old_child) v.left = new_child;
  else if (*v.right == old_child) v.right = new_child;
  else return err("failed NNI swap: old child not found");
  return ok_status();
}

// A NaN, infinite or tiny trial becomes 1e-8, so with x0 = 0 every multiplier trial is 1e-8.
double trial_len(double t) { return std::isfinite(t) ? std::max(t, 1e-8) : 1e-8; }

// best_t stays at the starting length when no trial beats the cache's log-likelihood.
struct GridResult {
  double best_t = 0.0;
  bool improved = false;
};

// The trials of one node against `cache`; leaves v.blen at its last trial.
Result<GridResult> grid_node(MlTree& tree, const JcSiteCache& cache, size_t v, JcEvalScratch& scratch) {
  const double ref = cache.loglik;
  // The ancestor path is computed once because trials change only v's length, never the topology.
  const std::vector<size_t> anc = ml_ancestors(tree.nodes, v);
  const double x0 = tree.nodes[v].blen;
  double best_t = x0, best_ll = ref;
  auto trial = [&](double t) -> Status {
    tree.nodes[v].blen = t;
    auto ll = jc_cache_eval_dirty(tree, cache, anc, scratch);
    if (!ll) return ll.take_error();
    if (std::isfinite(*ll) && *ll > best_ll) {
      best_ll = *ll;
      best_t = t;
    }
    return ok_status();
  };
  // Each trial writes blen, so after the grid the node holds its last trial, not its best.
  for (double m : {0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55}) QV_TRY(trial(trial_len(x0 * m)));
  const double g = best_t;
  // Example: best 0.1 gives step 0.018, so trials 0.082 and 0.118; a best of 1e-8 gives step 1e-4,
  // and g - step is floored back to 1e-8.
  const double step = std::max(0.18 * g, 1e-4);
  QV_TRY(trial(trial_len(g - step)));
  QV_TRY(trial(trial_len(g + step)));
  return GridResult{best_t, best_ll > ref + 1e-10};
}

}  // namespace

Status nni_swap(std::vector<MlNode>& nodes, size_t p, size_t c, size_t x) {
  MlNode& np = nodes[p];
  MlNode& nc = nodes[c];
  if (!np.internal() || !nc.internal()) return err("failed NNI swap: p/c must both be internal");
  size_t s;
  if (*np.left == c) s = *np.right;
  else if (*np.right == c) s = *np.left;
  else return err("failed NNI swap: c is not child of p");
  if (*nc.left != x && *nc.right != x) return err("failed NNI swap: chosen subtree is not child of c");
  QV_TRY(replace_child(np, s, x));
  QV_TRY(replace_child(nc, x, s));
  // Lengths live on the nodes, so each subtree keeps its own branch length. Only the parent links
  // need fixing so that later ancestor walks follow the new shape.
  nodes[x].parent = p;
  nodes[s].parent = c;
  return ok_status();
}

std::vector<NniCandidate> nni_candidates(const std::vector<MlNode>& nodes) {
  std::vector<NniCandidate> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const MlNode& n = nodes[i];
    if (!n.parent || !n.internal()) continue;
    const size_t p = *n.parent;
    const MlNode& np = nodes[p];
    if (!np.internal()) continue;
    size_t s;
    if (*np.left == i) s = *np.right;
    else if (*np.right == i) s = *np.left;
    else continue;
    // The child ids are copied now, so a candidate goes stale once any swap touches c or p.
    out.push_back({p, i, s, *n.left, *n.right});
  }
  return out;
}

std::vector<NniCandidate> select_nni_edges(const MlTree& tree, const std::vector<NniCandidate>& cands,
                                           size_t budget) {
  if (budget >= cands.size()) return cands;
  std::vector<size_t> idx(cands.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Sorting indices with a stable sort keeps node-id order among equal lengths.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return total_order_key(tree.nodes[cands[a].c].blen) < total_order_key(tree.nodes[cands[b].c].blen);
  });
  std::vector<NniCandidate> out;
  out.reserve(budget);
  for (size_t i = 0; i < budget; ++i) out.push_back(cands[idx[i]]);
  return out;
}

std::vector<uint64_t> quick_site_subset(uint64_t n, uint64_t k) {
  std::vector<uint64_t> out;
  // Also covers n == 0, which returns empty; below, k >= 1 and n > k, so n - 1 cannot underflow.
  if (k == 0 || k >= n) {
    out.resize(n);
    std::iota(out.begin(), out.end(), uint64_t{0});
    return out;
  }
  for (uint64_t j = 0; j < k; ++j) {
    uint64_t prod;
    if (__builtin_mul_overflow(n, j, &prod)) prod = UINT64_MAX;
    const uint64_t col = prod / k;
    // Columns rise with j, so repeats are always adjacent. Example n = 10, k = 4: 0, 2, 5, 7, then
    // 9 is appended, giving five columns.
    if (out.empty() || out.back() != col) out.push_back(col);
  }
  if (out.empty() || out.back() != n - 1) out.push_back(n - 1);
  return out;
}

std::vector<size_t> ml_ancestors(const std::vector<MlNode>& nodes, size_t v) {
  std::vector<size_t> out;
  std::optional<size_t> cur = nodes[v].parent;
  while (cur) {
    // Nearest ancestor first; v itself is not included.
    if (nodes[*cur].internal()) out.push_back(*cur);
    cur = nodes[*cur].parent;
  }
  return out;
}

std::vector<size_t> nni_affected_nodes(const std::vector<MlNode>& nodes, const NniMove& move) {
  std::vector<size_t> out;
  auto add = [&](std::optional<size_t> v) {
    // The root is skipped since it has no branch of its own to tune; the linear find is enough for
    // at most six ids.
    if (!v || !nodes[*v].parent) return;
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  };
  add(move.c);
  add(move.s);
  add(move.moved);
  // c's children are read from the current tree, so after the swap one of them is `moved` and is
  // dropped as a repeat.
  add(nodes[move.c].left);
  add(nodes[move.c].right);
  add(move.p);
  return out;
}

Status optimize_local_branches(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& quick,
                               const std::vector<size_t>& nodes, size_t passes, tbb::task_arena* pool,
                               JcEvalScratch& scratch) {
  if (nodes.empty() || passes == 0) return ok_status();
  for (size_t pass = 0; pass < passes; ++pass) {
    bool any = false;
    for (size_t v : nodes) {
      if (!tree.nodes[v].parent) continue;
      // The cache is rebuilt for each node so that its trials see the lengths already applied to
      // earlier nodes in this pass.
      auto cache = build_jc_site_cache(tree, aln, quick, pool);
      if (!cache) return cache.take_error();
      // A node whose cache is not finite is skipped, and the pass goes on.
      if (!std::isfinite(cache->loglik)) continue;
      auto g = grid_node(tree, *cache, v, scratch);
      if (!g) return g.take_error();
      // Replaces the last trial length that grid_node left behind.
      tree.nodes[v].blen = g->best_t;
      any = any || g->improved;
    }
    if (!any) break;
  }
  return ok_status();
}

Status optimize_local_branches_reuse(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& quick,
                                     const std::vector<size_t>& nodes, size_t passes, tbb::task_arena* pool,
                                     JcEvalScratch& scratch) {
  if (nodes.empty() || passes == 0) return ok_status();
  std::vector<std::pair<size_t, double>> best;
  for (size_t pass = 0; pass < passes; ++pass) {
    auto cache = build_jc_site_cache(tree, aln, quick, pool);
    if (!cache) return cache.take_error();
    // A non-finite cache ends the whole optimisation, not just this pass.
    if (!std::isfinite(cache->loglik)) return ok_status();
    best.clear();
    bool any = false;
    for (size_t v : nodes) {
      if (!tree.nodes[v].parent) continue;
      const double x0 = tree.nodes[v].blen;
      auto g = grid_node(tree, *cache, v, scratch);
      if (!g) return g.take_error();
      // Restoring the length keeps the tree matching the cache, so every node in the pass is
      // scored against the lengths the cache was built from.
      tree.nodes[v].blen = x0;
      best.push_back({v, g->best_t});
      any = any || g->improved;
    }
    // The joint effect of these lengths is only seen through the next pass's cache.
    for (auto [v, t] : best) tree.nodes[v].blen = t;
    if (!any) break;
  }
  return ok_status();
}

}  // namespace qv
