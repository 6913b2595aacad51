// Lower-triangular distance store: each unordered pair of node slots held
// once, and the exact minimum-Q searches over an active list of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tbb/task_arena.h>

#include "ml/distance.h"
#include "stats/common.h"

namespace qv {

struct LowerTriStore {
  size_t cap_nodes = 0;
  std::vector<double> entries;  // cap_nodes * (cap_nodes - 1) / 2, zero-initialised

  // Index of the pair (x, y), x != y: a + b (b - 1) / 2 with a < b.
  static size_t index(size_t x, size_t y) {
    const size_t a = x < y ? x : y, b = x < y ? y : x;
    return a + b * (b - 1) / 2;
  }
  // d(x, y); 0.0 for x == y.
  double get(size_t x, size_t y) const { return x == y ? 0.0 : entries[index(x, y)]; }
  void set(size_t x, size_t y, double v) { entries[index(x, y)] = v; }
};

// JC69 distances of taxa 0 .. n_taxa - 1 into a store of cap_nodes slots
// (rows in parallel with a pool). Errors: "invalid lower-tri capacity:
// cap_nodes={} < n_taxa={}", "distance matrix size overflow" (ValueError);
// MemoryError when the entries cannot be allocated.
Result<LowerTriStore> build_lower_tri_store(const AlnView& aln, size_t n_taxa, uint64_t min_overlap,
                                            size_t cap_nodes, tbb::task_arena* pool);

struct LtPair {
  size_t first;
  size_t second;
  double q;
};

// Exact minimum-Q pair over positions p < q of `list` (size >= 2), Q =
// d f - r_a - r_b with f = m - 2; ties to the smaller (first, second), the
// two slots in list order; NaN never wins.
LtPair lt_best_pair(const std::vector<size_t>& list, const LowerTriStore& store, const std::vector<double>& r,
                    double m);
// `capacity` zeros; each pair of list positions adds its distance to both.
std::vector<double> lt_row_sums(const std::vector<size_t>& list, const LowerTriStore& store, size_t capacity);

struct LtPartner {
  std::optional<size_t> j;  // none when i has no partner in the list
  double q;
};
// Partner of slot i in `list` with the smallest Q; ties to the smaller slot.
LtPartner lt_best_partner(size_t i, const std::vector<size_t>& list, const LowerTriStore& store,
                          const std::vector<double>& r, double m);
// The same as (min(i, j), max(i, j), Q), or (i, i, +inf) without a partner.
LtPair lt_best_partner_pair(size_t i, const std::vector<size_t>& list, const LowerTriStore& store,
                            const std::vector<double>& r, double m);

}  // namespace qv
