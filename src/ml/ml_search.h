// Maximum-likelihood tree search under JC69: a neighbour-joining start tree
// improved by rounds of nearest-neighbour interchanges screened on a subset
// of columns with cached partials and verified on all columns.
#pragma once

#include <string>
#include <vector>

#include "ml/ml_tree.h"

namespace qv {

// The converted neighbour-joining start tree (p-distances, or JC69 distances
// when `jc_start`): 2n - 1 nodes, leaves 0..n-1, root 2n - 2.
Result<MlTree> ml_nj_start_tree(const AlnView& aln, const std::vector<std::string>& sample_ids, size_t n,
                                uint64_t min_overlap, tbb::task_arena* pool, bool jc_start);

// The whole search for ml_mode "exact", "approx" or "compat" (lower case).
Result<MlTree> ml_search_tree(const AlnView& aln, const std::vector<std::string>& sample_ids, size_t n,
                              uint64_t min_overlap, tbb::task_arena* pool, const std::string& ml_mode);

}  // namespace qv
