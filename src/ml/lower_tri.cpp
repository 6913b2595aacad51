/*
 * Builds the packed lower-triangular JC69 distance store and runs the exact minimum-Q searches
 * over a list of live slots. The store has room for cap_nodes slots, but only the rows of the
 * first n_taxa slots are filled here; later slots keep their zeros until a caller sets them.
 * lt_row_sums produces the r vector that every search reads. lt_best_pair scans every pair of the
 * list, while lt_best_partner (and its pair-shaped wrapper) scans one slot's row only.
 */
#include "ml/lower_tri.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ml/tree_settings.h"

namespace qv {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

Result<LowerTriStore> build_lower_tri_store(const AlnView& aln, size_t n_taxa, uint64_t min_overlap,
                                            size_t cap_nodes, tbb::task_arena* pool) {
  if (cap_nodes < n_taxa)
    return err(ErrKind::Value,
               fmt::format("invalid lower-tri capacity: cap_nodes={} < n_taxa={}", cap_nodes, n_taxa));
  size_t prod;
  // count = cap(cap - 1) / 2, and the product is checked for overflow before halving. For example,
  // cap = 5 gives 20 / 2 = 10 entries. A cap of 0 or 1 gives 0 entries and skips the
  // multiplication.
  if (cap_nodes > 0 && __builtin_mul_overflow(cap_nodes, cap_nodes - 1, &prod))
    return err(ErrKind::Value, "distance matrix size overflow");
  const size_t count = cap_nodes > 1 ? prod / 2 : 0;
  // The size is checked before the planes are built: a store that cannot be
  // had is MemoryError, not an abort.
  auto entries = try_make_vector<double>(count);
  if (!entries) return err(ErrKind::Memory, "cannot allocate distance matrix");
  auto planes = build_bit_planes(aln, 0, n_taxa, pool);
  if (!planes) return planes.take_error();
  LowerTriStore st;
  st.cap_nodes = cap_nodes;
  st.entries = std::move(*entries);
  if (n_taxa > 1) {
    // Each row i lands in its own range [i (i - 1) / 2, + i): written in place.
    tree_for_each(pool, n_taxa - 1, [&](size_t k) {
      const size_t i = k + 1;
      // Row i starts at i(i - 1) / 2, which is LowerTriStore::index with b = i. For example, i = 3
      // fills entries 3, 4 and 5 for j = 0, 1 and 2. Rows never overlap, so the parallel writers
      // touch disjoint memory.
      double* row = st.entries.data() + i * (i - 1) / 2;
      for (size_t j = 0; j < i; ++j) row[j] = jc69_distance(pair_p_distance(*planes, i, j, min_overlap));
    });
  }
  return st;
}

LtPair lt_best_pair(const std::vector<size_t>& list, const LowerTriStore& store, const std::vector<double>& r,
                    double m) {
  // The search starts from the first two list slots at +inf, and the first finite Q replaces them.
  // Comparisons with NaN are false, so a list whose Qs are all NaN or +inf returns its first pair
  // with q = +inf.
  LtPair best{list[0], list[1], kInf};
  const double f = m - 2.0;
  for (size_t p = 0; p < list.size(); ++p) {
    const size_t a = list[p];
    const double ra = r[a];
    for (size_t q = p + 1; q < list.size(); ++q) {
      const size_t b = list[q];
      const double v = store.get(a, b) * f - ra - r[b];
      if (v < best.q || (v == best.q && (a < best.first || (a == best.first && b < best.second))))
        best = {a, b, v};
    }
  }
  return best;
}

// Slots outside the list keep 0, and each unordered pair of list positions is visited once.
std::vector<double> lt_row_sums(const std::vector<size_t>& list, const LowerTriStore& store, size_t capacity) {
  std::vector<double> r(capacity, 0.0);
  for (size_t p = 0; p < list.size(); ++p)
    for (size_t q = p + 1; q < list.size(); ++q) {
      const double d = store.get(list[p], list[q]);
      r[list[p]] += d;
      r[list[q]] += d;
    }
  return r;
}

LtPartner lt_best_partner(size_t i, const std::vector<size_t>& list, const LowerTriStore& store,
                          const std::vector<double>& r, double m) {
  LtPartner best{std::nullopt, kInf};
  const double f = m - 2.0;
  const double ri = r[i];
  for (size_t j : list) {
    if (j == i) continue;
    const double v = store.get(i, j) * f - ri - r[j];
    // The tie clause needs best.j to be set, so it only applies after a first strict improvement.
    // A slot whose Qs are all NaN or +inf gets no partner.
    if (v < best.q || (v == best.q && best.j && j < *best.j)) best = {j, v};
  }
  return best;
}

LtPair lt_best_partner_pair(size_t i, const std::vector<size_t>& list, const LowerTriStore& store,
                            const std::vector<double>& r, double m) {
  const LtPartner p = lt_best_partner(i, list, store, r, m);
  // Equal slots with +inf mark that i found no partner, which callers can test without an
  // optional.
  if (!p.j) return {i, i, kInf};
  return {std::min(i, *p.j), std::max(i, *p.j), p.q};
}

}  // namespace qv
