/*
 * Packs each taxon's calls into four 64-bit plane words per block of 64 sites. Per pair, popcounts
 * then count the sites both taxa call and the sites where they agree. pair_p_distance gives the
 * p-distance and overlap that jc69_distance corrects, and the row builders apply them across one
 * taxon's partners. symmetric_matrix runs an upper-row builder per taxon in parallel, then mirrors
 * the upper triangle into the lower. alloc_dist_rows sizes the rows so the tree methods can grow
 * them.
 */
#include "ml/distance.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ml/tree_settings.h"

namespace qv {

namespace {

Error memory_error(const char* what) { return err(ErrKind::Memory, std::string("cannot allocate ") + what); }

// Plane index of a byte: 0..3 for A, C, G, T in either case, 4 otherwise.
inline unsigned base_index(uint8_t c) {
  // OR with 0x20 folds ASCII upper case to lower, so 'A' (0x41) becomes 'a' (0x61). Bytes such as
  // 'N', '-' or the other IUPAC codes fall to 4.
  switch (c | 0x20) {
    case 'a': return 0;
    case 'c': return 1;
    case 'g': return 2;
    case 't': return 3;
    default: return 4;
  }
}

}  // namespace

Result<BitPlanes> build_bit_planes(const AlnView& aln, size_t first, size_t count, tbb::task_arena* pool) {
  BitPlanes bp;
  bp.n_taxa = count;
  // The word count is rounded up: 100 sites need 2 words, so one taxon takes 8 words across its
  // four planes.
  bp.n_words = aln.n_sites / 64 + (aln.n_sites % 64 != 0);
  size_t per_taxon = bp.n_words * 4;
  size_t total;
  // The product of words per taxon and taxon count is checked for overflow before allocating, and
  // an overflow is reported as a MemoryError.
  if (__builtin_mul_overflow(per_taxon, count, &total)) return memory_error("bit planes");
  auto w = try_make_vector<uint64_t>(total);
  if (!w) return memory_error("bit planes");
  bp.words = std::move(*w);
  tree_for_each(pool, count, [&](size_t t) {
    // Each task writes only its own taxon's slice, so the parallel loop shares no writes.
    uint64_t* out = bp.words.data() + t * per_taxon;
    for (size_t s = 0; s < aln.n_sites; ++s) {
      const unsigned b = base_index(aln.at(first + t, s));
      // A missing base sets no bit, so that site is uncalled in all four planes.
      if (b < 4) out[(s / 64) * 4 + b] |= uint64_t{1} << (s % 64);
    }
  });
  return bp;
}

PairDist pair_p_distance(const BitPlanes& planes, size_t a, size_t b, uint64_t min_overlap) {
  PairDist r;
  // With no sites, the pair is invalid with overlap 0.
  if (planes.n_words == 0) return r;
  const uint64_t* x = planes.taxon(a);
  const uint64_t* y = planes.taxon(b);
  uint64_t overlap = 0, matches = 0;
  for (size_t w = 0; w < planes.n_words; ++w, x += 4, y += 4) {
    // A site counts in the overlap when each taxon has some base there. A match needs the same
    // plane set in both taxa.
    overlap += std::popcount((x[0] | x[1] | x[2] | x[3]) & (y[0] | y[1] | y[2] | y[3]));
    matches += std::popcount(x[0] & y[0]) + std::popcount(x[1] & y[1]) + std::popcount(x[2] & y[2]) +
               std::popcount(x[3] & y[3]);
  }
  r.overlap = overlap;
  r.valid = overlap >= min_overlap && overlap > 0;
  if (r.valid) {
    // For example, overlap 50 and matches 45 give p = 5 / 50 = 0.1.
    const double p = static_cast<double>(overlap - matches) / static_cast<double>(overlap);
    r.p = std::min(p, 1.0);
  }
  return r;
}

double jc69_distance(const PairDist& pd) {
  if (!pd.valid) return 1.0;
  // The cap just below 0.75 keeps 1 - 4q/3 positive. For example, p = 0.1 gives x = 0.8667 and d =
  // -0.75 * ln(0.8667) = 0.1073.
  const double q = std::min(std::max(pd.p, 0.0), 0.749999999999);
  const double x = 1.0 + (q * -4.0) / 3.0;
  const double d = -0.75 * std::log(std::max(x, 1e-12));
  if (!std::isfinite(d)) return 1.0;
  // Identical rows give -0.0 here; store +0.0 so that no length prints "-0".
  return d > 0.0 ? d : 0.0;
}

std::vector<double> jc69_upper_row(const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap, size_t i) {
  std::vector<double> row(n_taxa, 0.0);
  for (size_t j = i + 1; j < n_taxa; ++j) row[j] = jc69_distance(pair_p_distance(planes, i, j, min_overlap));
  return row;
}

std::vector<double> p_distance_upper_row(const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap,
                                         size_t i) {
  std::vector<double> row(n_taxa, 0.0);
  for (size_t j = i + 1; j < n_taxa; ++j) {
    const PairDist pd = pair_p_distance(planes, i, j, min_overlap);
    // An invalid pair takes the largest p-distance, 1.0.
    row[j] = pd.valid ? pd.p : 1.0;
  }
  return row;
}

std::vector<double> jc69_lower_row(const BitPlanes& planes, uint64_t min_overlap, size_t i) {
  // The row holds only the i entries before the diagonal, so row 0 is empty.
  std::vector<double> row(i);
  for (size_t k = 0; k < i; ++k) row[k] = jc69_distance(pair_p_distance(planes, i, k, min_overlap));
  return row;
}

std::pair<std::vector<double>, std::vector<double>> jc69_distance_variance_row(
    const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap, VarianceMode mode, size_t i) {
  std::vector<double> d(n_taxa, 0.0), v(n_taxa, 0.0);
  for (size_t j = i + 1; j < n_taxa; ++j) {
    const PairDist pd = pair_p_distance(planes, i, j, min_overlap);
    // An invalid pair gets 1.0 for both distance and variance, whatever the mode.
    if (!pd.valid) {
      d[j] = 1.0;
      v[j] = 1.0;
      continue;
    }
    const double dist = jc69_distance(pd);
    const double g = std::min(std::max(pd.p, 0.0), 1.0);
    // This is the binomial variance of p over the overlap, floored at 1e-12. For example, g = 0.1
    // and overlap 100 give 0.09 / 100 = 0.0009.
    const double base = std::max((1.0 - g) * g / static_cast<double>(pd.overlap), 1e-12);
    d[j] = dist;
    switch (mode) {
      case VarianceMode::Binom: v[j] = base; break;
      case VarianceMode::Dist: v[j] = std::max(dist, 1e-12); break;
      case VarianceMode::Jc: {
        const double y = std::max(1.0 + (std::min(g, 0.749999999999) * -4.0) / 3.0, 1e-12);
        // The binomial variance is scaled by 1/y^2. With the numbers above, y = 0.8667 gives
        // 0.0009 / 0.7511 = 0.0012.
        v[j] = std::max(base / (y * y), 1e-12);
        break;
      }
    }
  }
  return {std::move(d), std::move(v)};
}

Result<DistRows> alloc_dist_rows(size_t n, size_t row_capacity, size_t n_rows_capacity) {
  // Capacities below n are raised to n, so the n initial rows always fit their reservations.
  row_capacity = std::max(row_capacity, n);
  n_rows_capacity = std::max(n_rows_capacity, n);
  // Every row that will ever exist, at its final length.
  if (!can_allocate(n_rows_capacity, row_capacity, sizeof(double))) return memory_error("distance matrix");
  try {
    DistRows rows;
    rows.reserve(n_rows_capacity);
    for (size_t i = 0; i < n; ++i) {
      rows.emplace_back();
      rows.back().reserve(row_capacity);
      // assign stays within the reserved capacity, so the n zeros do not give up the reservation
      // for later growth.
      rows.back().assign(n, 0.0);
    }
    return rows;
  } catch (const std::bad_alloc&) {
    return memory_error("distance matrix");
  }
}

namespace {

template <class RowFn>
Result<DistRows> symmetric_matrix(const AlnView& aln, uint64_t min_overlap, tbb::task_arena* pool,
                                  size_t row_capacity, RowFn row_fn) {
  const size_t n = aln.n_taxa;
  // row_capacity serves as both the per-row capacity and the row-count capacity, and both are
  // raised to at least n.
  auto rows = alloc_dist_rows(n, row_capacity, row_capacity);
  if (!rows) return rows.take_error();
  auto planes = build_bit_planes(aln, 0, n, pool);
  if (!planes) return planes.take_error();
  DistRows& d = *rows;
  tree_for_each(pool, n, [&](size_t i) {
    std::vector<double> up = row_fn(*planes, n, min_overlap, i);
    // Only entries past the diagonal are copied, so d[i][i] and the lower part stay 0.0 until
    // mirrored below. Each task writes only its own row d[i].
    std::copy(up.begin() + static_cast<ptrdiff_t>(i) + 1, up.end(), d[i].begin() + static_cast<ptrdiff_t>(i) + 1);
  });
  // Mirroring runs serially after every upper row is done, because d[j][i] lies in another task's
  // row.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) d[j][i] = d[i][j];
  return rows;
}

}  // namespace

Result<DistRows> jc69_distance_matrix(const AlnView& aln, uint64_t min_overlap, tbb::task_arena* pool,
                                      size_t row_capacity) {
  return symmetric_matrix(aln, min_overlap, pool, row_capacity, jc69_upper_row);
}

Result<DistRows> p_distance_matrix(const AlnView& aln, uint64_t min_overlap, tbb::task_arena* pool,
                                   size_t row_capacity) {
  return symmetric_matrix(aln, min_overlap, pool, row_capacity, p_distance_upper_row);
}

}  // namespace qv
