// Nearest-neighbour interchanges on the ML tree and the local branch-length
// optimiser that re-tunes the branches around a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/ml_tree.h"

namespace qv {

// The internal branch between p and its internal child c; s is c's sibling.
struct NniCandidate {
  size_t p = 0, c = 0, s = 0, c_left = 0, c_right = 0;
};

// `moved` (a child of c) takes the place of s; `score` is the log-likelihood
// the search measured for the move.
struct NniMove {
  size_t p = 0, c = 0, s = 0, moved = 0;
  double score = 0.0;
};

// Exchanges x (a child of c) with c's sibling under p; swapping p, c, s back
// restores the tree exactly. Nothing changes on error. Errors: "failed NNI
// swap: p/c must both be internal", "... c is not child of p", "... chosen
// subtree is not child of c", "... parent is not binary internal node", "...
// old child not found".
Status nni_swap(std::vector<MlNode>& nodes, size_t p, size_t c, size_t x);

// Every internal non-root node with an internal parent, in node-id order.
std::vector<NniCandidate> nni_candidates(const std::vector<MlNode>& nodes);

// All candidates when budget >= their count; else the `budget` ones with the
// shortest c branches (stable, IEEE total order), in that order.
std::vector<NniCandidate> select_nni_edges(const MlTree& tree, const std::vector<NniCandidate>& cands,
                                           size_t budget);

// floor(n * j / k) for j < k, repeated columns dropped, then n - 1; every
// column when k == 0 or k >= n.
std::vector<uint64_t> quick_site_subset(uint64_t n, uint64_t k);

// Internal nodes from v's parent up to the root (empty at the root).
std::vector<size_t> ml_ancestors(const std::vector<MlNode>& nodes, size_t v);

// c, s, moved, c's children, p: each once and only when it has a parent.
std::vector<size_t> nni_affected_nodes(const std::vector<MlNode>& nodes, const NniMove& move);

// Multiplier grid and two refinement trials for each listed node against
// caches over `quick` (no rates), for at most `passes` passes while some node
// improves by more than 1e-10. The first form rebuilds the cache per node and
// applies each length at once; the reuse form builds one cache per pass and
// applies all lengths at its end.
Status optimize_local_branches(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& quick,
                               const std::vector<size_t>& nodes, size_t passes, tbb::task_arena* pool,
                               JcEvalScratch& scratch);
Status optimize_local_branches_reuse(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& quick,
                                     const std::vector<size_t>& nodes, size_t passes, tbb::task_arena* pool,
                                     JcEvalScratch& scratch);

}  // namespace qv
