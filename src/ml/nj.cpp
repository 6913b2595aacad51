/*
 * Builds neighbour-joining trees and returns them as Newick text, either from a given distance
 * matrix or from JC69 distances of an alignment. Each join round picks the active pair with the
 * least Q = (m − 2)·d_ij − r_i − r_j, where m is the active count and r holds row sums. It then
 * adds a row and column for the new node with nj_add_node, records the join, and puts the new id
 * in place of the pair in the active list; the last two ids form the root. Node ids double as
 * matrix row indices. nj_full_matrix finds each pair by exact scan, top-hit lists or a rapid-NJ
 * bound queue, and the other methods go to separate builders.
 */
#include "ml/nj.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "ml/bound_heap.h"
#include "ml/nj_methods.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }
}  // namespace

// Entries for inactive ids stay 0. Each task writes only its own r[i], so rows can be summed in
// parallel.
std::vector<double> nj_row_sums(const std::vector<size_t>& active, const DistRows& d, tbb::task_arena* pool) {
  std::vector<double> r(d.size(), 0.0);
  tree_for_each(pool, active.size(), [&](size_t p) {
    const size_t i = active[p];
    const double* row = d[i].data();
    double s = 0.0;
    for (size_t j : active)
      if (j != i) s += row[j];
    r[i] = s;
  });
  return r;
}

// Only partners after position p are scanned, so across all p each unordered pair is seen once. It
// returns q = +inf with j = i when no partner gives a usable value. Example: m = 4, d = 3, r_i =
// 10, r_j = 8 gives 3 × 2 − 10 − 8 = −12.
NjPick nj_row_minimum(size_t p, const std::vector<size_t>& active, const DistRows& d,
                      const std::vector<double>& r, size_t m) {
  const size_t i = active[p];
  const double f = static_cast<double>(m) - 2.0;
  const double* row = d[i].data();
  const double ri = r[i];
  NjPick best{kInf, i, i};
  bool have = false;
  for (size_t q = p + 1; q < active.size(); ++q) {
    const size_t j = active[q];
    const double v = row[j] * f - ri - r[j];
    if (!have) {
      if (v < kInf) {  // neither +inf nor NaN
        best = {v, i, j};
        have = true;
      }
    } else if (v < best.q) {
      best = {v, i, j};
    }
  }
  return best;
}

// Needs at least two active ids. Both paths keep the first row in active order among equal minima,
// so the pick does not depend on whether a pool is used.
NjPick nj_best_pair(const std::vector<size_t>& active, const DistRows& d, const std::vector<double>& r,
                    size_t m, tbb::task_arena* pool) {
  NjPick best{kInf, active[0], active[1]};
  const size_t rows = active.size() - 1;
  if (!pool) {
    for (size_t p = 0; p < rows; ++p) {
      const NjPick c = nj_row_minimum(p, active, d, r, m);
      if (c.q < best.q) best = c;
    }
    return best;
  }
  std::vector<NjPick> per_row(rows);
  tree_for_each(pool, rows, [&](size_t p) { per_row[p] = nj_row_minimum(p, active, d, r, m); });
  for (const NjPick& c : per_row)
    if (c.q < best.q) best = c;
  return best;
}

// Keeps d square: every row gains a zero column for the new id u, and a zero row of length u + 1
// is appended. The new row reserves the first row's capacity, so its later column appends need not
// reallocate until that is used.
size_t nj_add_node(DistRows& d) {
  const size_t u = d.size();
  for (auto& row : d) row.push_back(0.0);
  d.emplace_back();
  d.back().reserve(d.front().capacity());
  d.back().assign(u + 1, 0.0);
  return u;
}

Result<NjApprox> parse_nj_approx(std::string_view text) {
  // Matching uses the lowered text, so it ignores case; the error message echoes the text as
  // given. The second field set for the BioNJ spellings is passed on as a BionjVarMode.
  const std::string s = ascii_lower(text);
  auto any = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (s == n) return true;
    return false;
  };
  NjApprox a;
  if (s == "exact") {
    a.method = NjMethod::Exact;
  } else if (any({"bionj", "bio-nj", "bio_nj"})) {
    a = {NjMethod::Bionj, 4};
  } else if (any({"bionjjc", "bionj-jc", "bionj_jc", "bionj-jc69", "bionj_jc69"})) {
    a = {NjMethod::Bionj, 2};
  } else if (any({"bionjdist", "bionj-dist", "bionj_dist"})) {
    a = {NjMethod::Bionj, 1};
  } else if (any({"bionjbinom", "bionj-binom", "bionj_binom"})) {
    a = {NjMethod::Bionj, 0};
  } else if (any({"bionjauto", "bionj-auto", "bionj_auto"})) {
    a = {NjMethod::Bionj, 3};
  } else if (any({"tophits", "top-hits", "top_hits"})) {
    a.method = NjMethod::TopHits;
  } else if (any({"rapidnj", "rapid-nj", "rapid_nj"})) {
    a.method = NjMethod::RapidNj;
  } else if (any({"lazyq", "rapidlt", "lt-lazyq", "lazyq-lt", "rapid-lt", "nnc-lazyq"})) {
    a.method = NjMethod::LazyQ;
  } else if (any({"rapidcore", "rapid-core", "rapid_core", "lt-rapid-core", "rapid-lt-core"})) {
    a.method = NjMethod::RapidCore;
  } else {
    return value_error(fmt::format(
        "invalid nj_approx='{}' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', "
        "'bionj-auto', 'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')",
        text));
  }
  return a;
}

// Exact NJ on an owned copy of d, returning every node with the root join last.
Result<std::vector<NjNode>> nj_join_matrix(DistRows d, std::vector<std::string> sample_ids) {
  const size_t n = d.size();
  if (n < 2) return value_error("need at least 2 samples to build a tree");
  if (sample_ids.size() != n) return value_error("distance matrix size does not match sample_ids length");
  std::vector<NjNode> nodes = nj_leaves(sample_ids);
  std::vector<size_t> active(n);
  for (size_t i = 0; i < n; ++i) active[i] = i;
  std::vector<double> s;
  while (active.size() >= 3) {
    const size_t m = active.size();
    // s has one slot per row of d, so it grows as nodes are joined; only the active slots are
    // filled.
    s.assign(d.size(), 0.0);
    for (size_t a = 0; a < m; ++a)
      for (size_t b = a + 1; b < m; ++b) {
        const double v = d[active[a]][active[b]];
        s[active[a]] += v;
        s[active[b]] += v;
      }
    const double f = static_cast<double>(m) - 2.0;
    NjPick best{kInf, active[0], active[1]};
    for (size_t a = 0; a < m; ++a) {
      const size_t i = active[a];
      for (size_t b = a + 1; b < m; ++b) {
        const size_t j = active[b];
        const double q = d[i][j] * f - s[i] - s[j];
        // Ties on q go to the smaller i, then the smaller j, so the pick does not depend on the
        // order of the active list.
        if (q < best.q || (q == best.q && (i < best.i || (i == best.i && j < best.j)))) best = {q, i, j};
      }
    }
    const size_t i = best.i, j = best.j;
    const double dij = d[i][j];
    // Example: d_ij = 4, s_i = 10, s_j = 6, m = 4 gives f = 2, l_i = 2 + 4 / 4 = 3 and l_j = 1.
    const double li = dij * 0.5 + (s[i] - s[j]) / (std::max(f, 1.0) * 2.0);
    const double lj = dij - li;
    const size_t u = nj_add_node(d);
    // Node ids and row indices of d must stay equal, because joins name their children by row
    // index.
    if (u != nodes.size()) return value_error("distance-matrix NJ internal index mismatch");
    nodes.push_back(NjNode::make_join(i, j, clamp_len(li), clamp_len(lj)));
    for (size_t k : active) {
      if (k == i || k == j) continue;
      // Example: d_ik = 3, d_jk = 5, d_ij = 4 gives 2. Negative or non-finite results become 0.
      double x = (d[i][k] + d[j][k] - dij) * 0.5;
      if (!std::isfinite(x) || x < 0.0) x = 0.0;
      d[u][k] = x;
      d[k][u] = x;
    }
    std::erase_if(active, [&](size_t x) { return x == i || x == j; });
    active.push_back(u);
  }
  if (active.size() != 2) return value_error("distance-matrix NJ failed to end with exactly 2 active nodes");
  // The root splits the last distance evenly between its two children.
  const double h = clamp_len(d[active[0]][active[1]] * 0.5);
  nodes.push_back(NjNode::make_join(active[0], active[1], h, h));
  return nodes;
}

double MatView::at(size_t i, size_t j) const {
  double v;
  // Element (i, j) lies i row strides plus j column strides from data, with signed offsets, and
  // its value is copied out with memcpy.
  std::memcpy(&v, data + static_cast<ptrdiff_t>(i) * row_stride + static_cast<ptrdiff_t>(j) * col_stride, sizeof v);
  return v;
}

Result<std::string> nj_newick_from_distance_matrix(const MatView& dist, std::vector<std::string> sample_ids,
                                                   uint64_t max_taxa) {
  const size_t n = dist.rows;
  if (n <= 1) return value_error("need at least 2 samples to build a tree");
  if (dist.cols != n) return value_error(fmt::format("distance matrix must be square, got {}x{}", n, dist.cols));
  if (sample_ids.size() != n)
    return value_error(fmt::format("sample_ids length mismatch: got {}, expected {}", sample_ids.size(), n));
  if (max_taxa == 0) return value_error("max_taxa must be > 0");
  if (n > max_taxa)
    return value_error(fmt::format("n_samples={} exceeds max_taxa={}; distance-NJ is O(N^3)", n, max_taxa));
  QV_TRY(check_leaf_names(sample_ids));
  // Capacity 2n − 1 holds the n leaves plus the n − 1 joins.
  auto rows = alloc_dist_rows(n, 2 * n - 1, 2 * n - 1);
  if (!rows) return rows.take_error();
  DistRows& d = *rows;
  for (size_t i = 0; i < n; ++i) {
    // The diagonal is only checked for NaN/Inf; its values are not copied.
    if (!std::isfinite(dist.at(i, i)))
      return value_error(fmt::format("distance matrix diagonal has NaN/Inf at ({},{})", i, i));
    for (size_t j = i + 1; j < n; ++j) {
      const double a = dist.at(i, j), b = dist.at(j, i);
      double v;
      if (!std::isfinite(a)) {
        if (!std::isfinite(b))
          return value_error(fmt::format(
              "distance matrix has NaN/Inf in both directions at ({}, {}) and ({}, {})", i, j, j, i));
        v = b;
      } else {
        // If both directions are finite their mean is used (0.2 and 0.4 give 0.3), if only one is
        // finite that one is used, and negative values then become 0.
        v = std::isfinite(b) ? (a + b) * 0.5 : a;
      }
      if (!std::isfinite(v))
        return value_error(fmt::format("distance matrix has invalid value after symmetrization at ({}, {})", i, j));
      if (v < 0.0) v = 0.0;
      d[i][j] = v;
      d[j][i] = v;
    }
  }
  auto nodes = nj_join_matrix(std::move(d), std::move(sample_ids));
  if (!nodes) return nodes.take_error();
  // The root is the last node that nj_join_matrix appends.
  return write_newick(*nodes, nodes->size() - 1) + ";";
}

namespace {

// --- Top-hits ------------------------------------------------------------------

// Nearest active partners of i with finite distance: the k smallest, sorted
// by distance (ties in active-list order where no cut was needed).
std::vector<size_t> top_hits_list(const DistRows& d, size_t i, const std::vector<size_t>& active, uint64_t k) {
  struct Cand {
    double d;
    size_t pos;
    size_t id;
  };
  std::vector<Cand> c;
  for (size_t p = 0; p < active.size(); ++p) {
    const size_t j = active[p];
    if (j != i && std::isfinite(d[i][j])) c.push_back({d[i][j], p, j});
  }
  // Ties on distance go to the earlier active position, both in the cut and, through the position
  // sort before the stable sort, in the final order. Example: k = 2 with distances 0.3, 0.1, 0.3
  // at positions 0, 1, 2 keeps positions 1 then 0.
  if (c.size() > k) {
    std::nth_element(c.begin(), c.begin() + static_cast<ptrdiff_t>(k), c.end(), [](const Cand& a, const Cand& b) {
      return a.d != b.d ? a.d < b.d : a.pos < b.pos;
    });
    c.resize(k);
    std::sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.pos < b.pos; });
  }
  std::stable_sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.d < b.d; });
  std::vector<size_t> out;
  out.reserve(c.size());
  for (const auto& x : c) out.push_back(x.id);
  return out;
}

void build_top_hits_lists(std::vector<std::vector<size_t>>& lists, const DistRows& d,
                          const std::vector<size_t>& active, uint64_t k, tbb::task_arena* pool) {
  for (auto& l : lists) l.clear();
  // Lists of inactive ids end up empty, and each task fills only its own id's list.
  tree_for_each(pool, active.size(), [&](size_t p) { lists[active[p]] = top_hits_list(d, active[p], active, k); });
}

// Only listed partners are tried, so a pair counts when either side lists the other. If none gives
// a finite q, the exact scan over all pairs is used.
NjPick top_hits_best_pair(const std::vector<size_t>& active, const std::vector<uint8_t>& flags,
                          const std::vector<std::vector<size_t>>& lists, const DistRows& d,
                          const std::vector<double>& r, size_t m, tbb::task_arena* pool) {
  const double f = static_cast<double>(m) - 2.0;
  auto row_best = [&](size_t p) {
    const size_t i = active[p];
    NjPick b{kInf, active[0], active[0]};
    for (size_t j : lists[i]) {
      if (j == i || !flags[j]) continue;
      const double q = d[i][j] * f - r[i] - r[j];
      if (q < b.q) b = {q, i, j};
    }
    return b;
  };
  NjPick best{kInf, active[0], active[0]};
  if (!pool) {
    for (size_t p = 0; p < active.size(); ++p) {
      const NjPick c = row_best(p);
      if (c.q < best.q) best = c;
    }
  } else {
    std::vector<NjPick> per(active.size());
    tree_for_each(pool, active.size(), [&](size_t p) { per[p] = row_best(p); });
    for (const NjPick& c : per)
      if (c.q < best.q) best = c;
  }
  if (!std::isfinite(best.q)) return nj_best_pair(active, d, r, m, pool);
  return best;
}

// Keeps x's list after the join that made u (flags and active list updated).
void update_top_hits(std::vector<std::vector<size_t>>& lists, const DistRows& d, const std::vector<size_t>& active,
                     const std::vector<uint8_t>& flags, size_t u, uint64_t k) {
  // The rebuild floor: k = 10 gives 2, and k = 3 gives 1.
  const size_t threshold = std::max<uint64_t>(k, 4) / 4;
  for (size_t x : active) {
    if (x == u) continue;
    auto& l = lists[x];
    // Drops joined ids, then offers u: it is appended while there is room, or else it replaces the
    // farthest entry when u is finite and strictly closer.
    std::erase_if(l, [&](size_t e) { return e == x || !flags[e]; });
    if (std::find(l.begin(), l.end(), u) == l.end()) {
      if (l.size() < k) {
        l.push_back(u);
      } else if (!l.empty()) {
        size_t worst = 0;
        for (size_t p = 1; p < l.size(); ++p)
          if (d[x][l[p]] > d[x][l[worst]]) worst = p;
        if (std::isfinite(d[x][u]) && d[x][u] < d[x][l[worst]]) l[worst] = u;
      }
    }
    std::stable_sort(l.begin(), l.end(), [&](size_t a, size_t b) { return d[x][a] < d[x][b]; });
    l.erase(std::unique(l.begin(), l.end()), l.end());
    if (l.size() > k) l.resize(k);
    // A list that has shrunk below the floor is rebuilt from the whole active set.
    if (l.size() < threshold) l = top_hits_list(d, x, active, k);
  }
  lists[u] = top_hits_list(d, u, active, k);
}

// --- Rapid NJ --------------------------------------------------------------------

struct RapidRow {
  // Partner ids in before() order.
  std::vector<size_t> sorted;
  // Ids created after the sort, merged in by prepare().
  std::vector<size_t> pending;
  // Position of the first entry not yet known to be dead.
  size_t cursor = 0;
  bool built = false;
  // Generation in which this row was last searched.
  uint64_t eval_gen = 0;
  // Bumped to invalidate queue entries pushed earlier for this row.
  uint64_t token = 0;
};

// Each live row has a queue entry whose key is a lower bound on the row's best q; the bound is
// recomputed when an entry's epoch is older than the current generation. Rows are searched as
// entries come off the queue until the best q found is no worse than the remaining bounds.
struct RapidNj {
  const DistRows& d;
  std::vector<RapidRow> rows;
  std::priority_queue<BoundEntry, std::vector<BoundEntry>, BoundPopsAfter> queue;
  uint64_t generation = 1;
  uint64_t pop_mult, unrefreshed, verify_every;

  // Distances are compared through total_order_key, with the id breaking ties, so the order is
  // strict.
  bool before(size_t row, size_t a, size_t b) const {
    const int64_t ka = total_order_key(d[row][a]), kb = total_order_key(d[row][b]);
    return ka != kb ? ka < kb : a < b;
  }

  // A row is sorted once, on first use, and later ids are binary-inserted from pending. This
  // relies on d[row][x] never changing once written, which the join loop keeps by filling only the
  // new node's row and column. Moving the cursor back keeps an insert made before it visible.
  void prepare(size_t row, const std::vector<size_t>& active) {
    RapidRow& rr = rows[row];
    if (!rr.built) {
      rr.sorted.clear();
      for (size_t x : active)
        if (x != row) rr.sorted.push_back(x);
      std::sort(rr.sorted.begin(), rr.sorted.end(), [&](size_t a, size_t b) { return before(row, a, b); });
      rr.cursor = 0;
      rr.built = true;
    }
    for (size_t id : rr.pending) {
      if (id == row) continue;
      auto it = std::lower_bound(rr.sorted.begin(), rr.sorted.end(), id,
                                 [&](size_t a, size_t b) { return before(row, a, b); });
      if (it != rr.sorted.end() && *it == id) continue;
      const size_t place = static_cast<size_t>(it - rr.sorted.begin());
      rr.sorted.insert(it, id);
      if (place < rr.cursor) rr.cursor = place;
    }
    rr.pending.clear();
  }

  // Moves the cursor past dead entries; false when none is left.
  bool settle(size_t row, const std::vector<size_t>& active, const std::vector<uint8_t>& flags) {
    prepare(row, active);
    RapidRow& rr = rows[row];
    while (rr.cursor < rr.sorted.size() && (rr.sorted[rr.cursor] == row || !flags[rr.sorted[rr.cursor]]))
      ++rr.cursor;
    return rr.cursor < rr.sorted.size();
  }

  // Partners are ordered by distance and every r_j is at most r_max, so for m ≥ 3 this is a lower
  // bound on any q in the row. It is +inf when no live partner is left or the nearest one is not
  // finite.
  double bound(size_t row, size_t m, const std::vector<double>& r, double r_max, const std::vector<size_t>& active,
               const std::vector<uint8_t>& flags) {
    if (!settle(row, active, flags)) return kInf;
    const double dist = d[row][rows[row].sorted[rows[row].cursor]];
    if (!std::isfinite(dist)) return kInf;
    return (static_cast<double>(m) - 2.0) * dist - r[row] - r_max;
  }

  std::pair<size_t, double> search(size_t row, size_t m, const std::vector<double>& r, double r_max,
                                   const std::vector<size_t>& active, const std::vector<uint8_t>& flags) {
    if (!settle(row, active, flags)) return {row, kInf};
    const RapidRow& rr = rows[row];
    const double f = static_cast<double>(m) - 2.0;
    size_t bj = row;
    double bq = kInf;
    for (size_t p = rr.cursor; p < rr.sorted.size(); ++p) {
      const size_t j = rr.sorted[p];
      if (j == row || !flags[j] || !std::isfinite(d[row][j])) continue;
      const double a = d[row][j] * f - r[row];
      // Later partners are at least as far away, so once bq ≤ a − r_max no remaining j can improve
      // on bq.
      if (bq <= a - r_max) break;
      const double q = a - r[j];
      if (q < bq || (q == bq && j < bj)) {
        bq = q;
        bj = j;
      }
    }
    return {bj, bq};
  }

  NjPick best_pair(const std::vector<size_t>& active, const std::vector<uint8_t>& flags, const std::vector<double>& r,
                   uint64_t join_counter, tbb::task_arena* pool) {
    const size_t m = active.size();
    // A new generation per call makes every older queue entry and row search stale; on wraparound
    // the search marks are reset so that none matches by accident.
    if (++generation == 0) {
      for (auto& rr : rows) rr.eval_gen = 0;
      generation = 1;
    }
    double r_max = -kInf;
    for (size_t x : active)
      if (r[x] > r_max) r_max = r[x];
    NjPick best{kInf, active[0], active[0]};
    uint64_t evals = 0;
    uint64_t cap = pop_mult;
    // cap = max(64, m · pop_mult), saturating at the uint64 maximum; for example m = 100 and
    // pop_mult = 8 give 800.
    if (__builtin_mul_overflow(static_cast<uint64_t>(m), pop_mult, &cap)) cap = std::numeric_limits<uint64_t>::max();
    cap = std::max<uint64_t>(64, cap);
    const uint64_t allowed = std::min<uint64_t>(m, unrefreshed);
    uint64_t left = m;
    std::vector<BoundEntry> aside;
    while (!queue.empty()) {
      const BoundEntry e = queue.top();
      queue.pop();
      // Entries for inactive rows or with an outdated token are dropped.
      if (e.row >= flags.size() || !flags[e.row] || e.token != rows[e.row].token) continue;
      RapidRow& rr = rows[e.row];
      // A stale entry gets a bound from the current r and r_max and goes back into the queue; left
      // counts how many refreshes remain before the stop test below may apply.
      if (e.epoch != generation) {
        const double key = bound(e.row, m, r, r_max, active, flags);
        left = left > 0 ? left - 1 : 0;
        rr.token += 1;
        queue.push({key, e.row, generation, rr.token});
        continue;
      }
      // The search stops once at most `allowed` rows remain unrefreshed and the best q is no worse
      // than this entry's bound. With unrefreshed at its default of 0, m refreshes must happen
      // first.
      if (left <= allowed && best.q <= e.key) {
        aside.push_back(e);
        break;
      }
      // A row already searched in this call is set aside, so each row is searched at most once per
      // call. Set-aside entries are pushed back after the loop.
      if (rr.eval_gen == generation) {
        aside.push_back(e);
        continue;
      }
      const auto [j, q] = search(e.row, m, r, r_max, active, flags);
      rr.eval_gen = generation;
      const double key = bound(e.row, m, r, r_max, active, flags);
      rr.token += 1;
      queue.push({key, e.row, generation, rr.token});
      // Ties go to the smaller row id, then to the smaller partner.
      if (q < best.q || (q == best.q && (e.row < best.i || (e.row == best.i && j < best.j)))) best = {q, e.row, j};
      evals += 1;
      if (left <= allowed && evals >= cap && std::isfinite(best.q)) break;
    }
    for (const auto& e : aside) queue.push(e);
    // Falls back to the exact scan when nothing finite was found, or whenever join_counter is
    // divisible by verify_every. With a nonzero verify_every the first join (counter 0) always
    // uses the exact scan.
    if (!std::isfinite(best.q) || (verify_every != 0 && join_counter % verify_every == 0))
      return nj_best_pair(active, d, r, m, pool);
    return best;
  }
};

// The final join of the last two active ids.
void append_root(std::vector<NjNode>& nodes, const DistRows& d, size_t a, size_t b) {
  const double dab = d[a][b];
  // A non-finite distance gives root branches of length 0, and a negative one becomes 0 before it
  // is halved.
  const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
  nodes.push_back(NjNode::make_join(a, b, clamp_len(h), clamp_len(h)));
}

}  // namespace

// JC69 distances are computed once with room for 2n − 1 rows, and the chosen method then picks the
// pair in each round.
Result<std::string> nj_full_matrix(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                   tbb::task_arena* pool, NjMethod method, uint64_t top_hits_k) {
  const size_t n = aln.n_taxa;
  const size_t cap = 2 * n - 1;
  auto dm = jc69_distance_matrix(aln, min_overlap, pool, cap);
  if (!dm) return dm.take_error();
  DistRows& d = *dm;
  std::vector<NjNode> nodes = nj_leaves(sample_ids);
  std::vector<size_t> active(n);
  for (size_t i = 0; i < n; ++i) active[i] = i;
  // Marks active ids by index; it is rebuilt in every round.
  std::vector<uint8_t> flags(cap, 0);
  // Read in every full-matrix mode, used by rapid NJ only.
  const uint64_t pop_mult = std::max<uint64_t>(env_usize_or("QORVEL_RAPID_POP_MULT", 8), 1);
  const uint64_t unrefreshed = env_usize_or("QORVEL_RAPID_UNREFRESHED", 0);
  const uint64_t verify_every = env_usize_or("QORVEL_RAPID_VERIFY_EVERY", 0);
  std::vector<std::vector<size_t>> lists;
  std::vector<double> r;
  RapidNj rapid{d, {}, {}, 1, pop_mult, unrefreshed, verify_every};
  if (method == NjMethod::TopHits) {
    lists.resize(cap);
    build_top_hits_lists(lists, d, active, top_hits_k, pool);
  } else if (method == NjMethod::RapidNj) {
    // Rapid NJ keeps r current across joins with the updates below, while the other methods
    // recompute it each round.
    r = nj_row_sums(active, d, pool);
    r.resize(cap, 0.0);
    rapid.rows.resize(cap);
    for (size_t i : active) {
      rapid.rows[i].token = 1;
      // Each starting row gets key −inf and epoch 0, so its first pop computes a real bound.
      rapid.queue.push({-kInf, i, 0, 1});
    }
  }
  uint64_t joins = 0;
  while (active.size() >= 3) {
    const size_t m = active.size();
    if (method != NjMethod::RapidNj) {
      r = nj_row_sums(active, d, pool);
      r.resize(cap, 0.0);
    }
    std::fill(flags.begin(), flags.end(), 0);
    for (size_t x : active) flags[x] = 1;
    // Top-hit lists are also rebuilt from scratch every 64 joins, on top of the per-join updates.
    if (method == NjMethod::TopHits && joins > 0 && joins % 64 == 0)
      build_top_hits_lists(lists, d, active, top_hits_k, pool);
    NjPick pick;
    if (method == NjMethod::TopHits) pick = top_hits_best_pair(active, flags, lists, d, r, m, pool);
    else if (method == NjMethod::RapidNj) pick = rapid.best_pair(active, flags, r, joins, pool);
    else pick = nj_best_pair(active, d, r, m, pool);
    if (!std::isfinite(pick.q)) return value_error("failed to build NJ tree: no valid pair found");
    const size_t i = pick.i, j = pick.j;
    const double f = static_cast<double>(m) - 2.0;
    const double dij = d[i][j];
    // Example: d_ij = 4, r_i = 10, r_j = 6, m = 4 gives l_i = (4 + 4 / 2) / 2 = 3 and l_j = 1. f
    // is at least 1 because m ≥ 3.
    const double li = (dij + (r[i] - r[j]) / f) * 0.5;
    const double lj = dij - li;
    const size_t u = nj_add_node(d);
    for (size_t k : active) {
      if (k == i || k == j) continue;
      const double x = clamp_len((d[i][k] + d[j][k] - dij) * 0.5);
      d[u][k] = x;
      d[k][u] = x;
    }
    nodes.push_back(NjNode::make_join(i, j, clamp_len(li), clamp_len(lj)));
    if (method == NjMethod::RapidNj) {
      double ru = 0.0;
      for (size_t x : active) {
        if (x == i || x == j) continue;
        // Subtracting i and j and adding u keeps r_x equal to x's sum over the new active set.
        r[x] = r[x] - d[x][i] - d[x][j] + d[u][x];
        ru += d[u][x];
      }
      r[u] = ru;
      r[i] = r[j] = 0.0;
    }
    std::erase_if(active, [&](size_t x) { return x == i || x == j; });
    active.push_back(u);
    if (method == NjMethod::TopHits) {
      // The flags must show the join before update_top_hits, which filters the lists by them.
      flags[i] = flags[j] = 0;
      flags[u] = 1;
      update_top_hits(lists, d, active, flags, u, top_hits_k);
    } else if (method == NjMethod::RapidNj) {
      // Only rows that are already sorted need u queued; an unsorted row picks u up from active
      // when it is first prepared.
      for (size_t x : active)
        if (x != u && rapid.rows[x].built) rapid.rows[x].pending.push_back(u);
      // Bumping the tokens drops the queued entries of i and j and any earlier entry for u.
      rapid.rows[i].token += 1;
      rapid.rows[j].token += 1;
      rapid.rows[u].token += 1;
      rapid.queue.push({-kInf, u, 0, rapid.rows[u].token});
    }
    ++joins;
  }
  // Each join removes two ids and adds one, so starting from n ≥ 2 the loop ends with exactly two.
  append_root(nodes, d, active[0], active[1]);
  return write_newick(nodes, nodes.size() - 1) + ";";
}

// Checks run in this order: size, sites, ids, max_taxa, leaf names, method and top_hits_k. A
// thread pool is then made for the builder that the method selects.
Result<std::string> nj_newick_from_alignment(NjRequest req) {
  const size_t n = req.aln.n_taxa;
  if (n < 2) return value_error("need at least 2 samples to build a tree");
  if (req.aln.n_sites == 0) return value_error("alignment has zero sites");
  if (req.sample_ids.size() != n)
    return value_error(fmt::format("sample_ids length mismatch: got {}, expected {}", req.sample_ids.size(), n));
  if (req.max_taxa == 0) return value_error("max_taxa must be > 0");
  if (n > req.max_taxa)
    return value_error(
        fmt::format("n_samples={} exceeds max_taxa={}; NJ in phase-1 is O(N^3)", n, req.max_taxa));
  QV_TRY(check_leaf_names(req.sample_ids));
  auto approx = parse_nj_approx(req.nj_approx);
  if (!approx) return approx.take_error();
  if (approx->method == NjMethod::TopHits && req.top_hits_k == 0)
    return value_error("top_hits_k must be > 0 when nj_approx='top-hits'");
  auto pool = make_tree_pool(tree_thread_count(req.threads));
  if (!pool) return pool.take_error();
  tbb::task_arena* arena = pool->get();
  // A min_overlap of 0 is treated as 1.
  const uint64_t min_overlap = std::max<uint64_t>(req.min_overlap, 1);
  switch (approx->method) {
    case NjMethod::Exact:
    case NjMethod::TopHits:
    case NjMethod::RapidNj:
      return nj_full_matrix(req.aln, std::move(req.sample_ids), min_overlap, arena, approx->method,
                            req.top_hits_k);
    case NjMethod::Bionj:
      return bionj_newick(req.aln, std::move(req.sample_ids), min_overlap, arena,
                          static_cast<BionjVarMode>(approx->bionj_code));
    case NjMethod::LazyQ:
      return lazy_q_nj(req.aln, std::move(req.sample_ids), min_overlap, arena);
    case NjMethod::RapidCore:
      return rapid_core_nj(req.aln, std::move(req.sample_ids), min_overlap, arena);
  }
  // Reached only for a method value outside the enumerators handled above.
  return value_error("invalid nj_approx");
}

}  // namespace qv
