// The maximum-likelihood tree of an alignment as Newick text, with optional
// bootstrap or SH-like supports.
#pragma once

#include <string>
#include <vector>

#include "ml/distance.h"
#include "stats/common.h"

namespace qv {

struct MlRequest {
  AlnView aln;
  std::vector<std::string> sample_ids;
  uint64_t min_overlap = 1;
  uint64_t max_taxa = 2000;
  uint64_t threads = 0;
  std::string ml_mode = "exact";
  uint64_t bootstrap_niter = 0;
  std::string support_mode = "bootstrap";
};

// A copy of the alignment in which every byte other than A, C, G, T, U (either
// case) is 'N'; row-major (n_taxa, n_sites).
std::vector<uint8_t> strict_ambiguity_recode(const AlnView& aln);

// Every failure is a ValueError message (MemoryError for memory that cannot
// be had).
Result<std::string> ml_newick_from_alignment(MlRequest req);

}  // namespace qv
