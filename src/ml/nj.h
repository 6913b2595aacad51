// Neighbour joining on a full distance matrix (one row vector per node id,
// grown by one row and column per join): row sums, the minimum-Q pair search,
// the exact, top-hits and rapid pair choices, and the driver of
// nj_newick_from_alignment_u8.
//
// Tie rules compare exact values, so this file is compiled without
// floating-point contraction: every thread count gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/task_arena.h>

#include "ml/distance.h"
#include "ml/newick.h"
#include "stats/common.h"

namespace qv {

// The pair to join: Q and its two node ids.
struct NjPick {
  double q;
  size_t i;
  size_t j;
};

// r[i] = sum of D[i][j] over active j != i, in active order, for every active
// i; zero for other ids. One entry per row of D.
std::vector<double> nj_row_sums(const std::vector<size_t>& active, const DistRows& d, tbb::task_arena* pool);
// Best partner after list position p (strictly smaller Q wins);
// (+inf, i, i) when there is none.
NjPick nj_row_minimum(size_t p, const std::vector<size_t>& active, const DistRows& d,
                      const std::vector<double>& r, size_t m);
// Pair of smallest Q = D[i][j] (m - 2) - r[i] - r[j]; ties keep the earliest
// row position, then the earliest partner; starts at (+inf, a[0], a[1]).
// Requires m >= 2.
NjPick nj_best_pair(const std::vector<size_t>& active, const DistRows& d, const std::vector<double>& r,
                    size_t m, tbb::task_arena* pool);
// Appends 0.0 to every row and a new zero row; returns the new id.
size_t nj_add_node(DistRows& d);

// Methods of nj_newick_from_alignment_u8.
enum class NjMethod : uint8_t { Exact, TopHits, RapidNj, RapidCore, LazyQ, Bionj };
struct NjApprox {
  NjMethod method = NjMethod::Exact;
  // Bionj: 0 binom, 1 dist, 2 jc, 3 auto, 4 from QORVEL_BIONJ_VAR_MODE.
  uint8_t bionj_code = 4;
};
// ASCII letters lower-cased, nothing trimmed. Error (ValueError):
// "invalid nj_approx='{}' (expected ...)".
Result<NjApprox> parse_nj_approx(std::string_view text);

// Exact, top-hits or rapid NJ of the taxa of `aln` (n >= 2, min_overlap >= 1):
// Newick text with ';'.
Result<std::string> nj_full_matrix(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                   tbb::task_arena* pool, NjMethod method, uint64_t top_hits_k);

// Neighbour joining of a matrix the caller built (n x n rows, symmetric,
// diagonal 0.0, entries finite and >= 0; n >= 2) with pair-by-pair row sums,
// ties to the smaller ids and the lengths
// D*0.5 + (s_i - s_j) / (max(m - 2, 1) * 2). Single-threaded. Returns the
// nodes; the root is the last one.
Result<std::vector<NjNode>> nj_join_matrix(DistRows d, std::vector<std::string> sample_ids);

// A float64 matrix read through byte strides.
struct MatView {
  const char* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 0;
  double at(size_t i, size_t j) const;
};
// Checks, symmetrisation and nj_join_matrix of a caller's matrix: Newick
// text with ';'. Every error is ValueError (MemoryError for storage).
Result<std::string> nj_newick_from_distance_matrix(const MatView& dist, std::vector<std::string> sample_ids,
                                                   uint64_t max_taxa);

struct NjRequest {
  AlnView aln;
  std::vector<std::string> sample_ids;
  uint64_t min_overlap = 1;
  uint64_t max_taxa = 2000;
  uint64_t threads = 0;
  std::string nj_approx = "exact";
  uint64_t top_hits_k = 64;
};
// The whole call: checks, method, pool, dispatch. Every error is ValueError
// (MemoryError for storage that cannot be had).
Result<std::string> nj_newick_from_alignment(NjRequest req);

}  // namespace qv
