// The neighbour-joining methods that own their whole run (BIONJ, lazy-Q,
// rapid-core): each takes the alignment, the n sample ids (taken over), a
// min_overlap of at least 1 and the call's optional pool, and returns the
// Newick text with ';' or an error (ValueError; MemoryError for storage).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "ml/distance.h"
#include "stats/common.h"

namespace qv {

// BIONJ variance modes; Env reads QORVEL_BIONJ_VAR_MODE.
enum class BionjVarMode : uint8_t { Binom = 0, Dist = 1, Jc = 2, Auto = 3, Env = 4 };

Result<std::string> bionj_newick(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                 tbb::task_arena* pool, BionjVarMode mode);
// Distance and variance matrices (variance code 0 binom, 1 dist, 2 or 3 jc);
// rows reserve room for the 2n - 1 nodes of the tree.
Result<std::pair<DistRows, DistRows>> bionj_distance_variance(const AlnView& aln, uint64_t min_overlap,
                                                              tbb::task_arena* pool, uint8_t code);
// BIONJ joins of (D, V): Newick text with ';' and the total branch length.
Result<std::pair<std::string, double>> bionj_tree(DistRows d, DistRows v, std::vector<std::string> labels,
                                                  tbb::task_arena* pool);

Result<std::string> lazy_q_nj(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                              tbb::task_arena* pool);

Result<std::string> rapid_core_nj(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                  tbb::task_arena* pool);

}  // namespace qv
