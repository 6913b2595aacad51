#include "ml/nj.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ml/tree_settings.h"

namespace qv {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }
}  // namespace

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

size_t nj_add_node(DistRows& d) {
  const size_t u = d.size();
  for (auto& row : d) row.push_back(0.0);
  d.emplace_back();
  d.back().reserve(d.front().capacity());
  d.back().assign(u + 1, 0.0);
  return u;
}

Result<NjApprox> parse_nj_approx(std::string_view text) {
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
        if (q < best.q || (q == best.q && (i < best.i || (i == best.i && j < best.j)))) best = {q, i, j};
      }
    }
    const size_t i = best.i, j = best.j;
    const double dij = d[i][j];
    const double li = dij * 0.5 + (s[i] - s[j]) / (std::max(f, 1.0) * 2.0);
    const double lj = dij - li;
    const size_t u = nj_add_node(d);
    if (u != nodes.size()) return value_error("distance-matrix NJ internal index mismatch");
    nodes.push_back(NjNode::make_join(i, j, clamp_len(li), clamp_len(lj)));
    for (size_t k : active) {
      if (k == i || k == j) continue;
      double x = (d[i][k] + d[j][k] - dij) * 0.5;
      if (!std::isfinite(x) || x < 0.0) x = 0.0;
      d[u][k] = x;
      d[k][u] = x;
    }
    std::erase_if(active, [&](size_t x) { return x == i || x == j; });
    active.push_back(u);
  }
  if (active.size() != 2) return value_error("distance-matrix NJ failed to end with exactly 2 active nodes");
  const double h = clamp_len(d[active[0]][active[1]] * 0.5);
  nodes.push_back(NjNode::make_join(active[0], active[1], h, h));
  return nodes;
}

double MatView::at(size_t i, size_t j) const {
  double v;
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
  auto rows = alloc_dist_rows(n, 2 * n - 1, 2 * n - 1);
  if (!rows) return rows.take_error();
  DistRows& d = *rows;
  for (size_t i = 0; i < n; ++i) {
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
  return write_newick(*nodes, nodes->size() - 1) + ";";
}

namespace {

// The final join of the last two active ids.
void append_root(std::vector<NjNode>& nodes, const DistRows& d, size_t a, size_t b) {
  const double dab = d[a][b];
  const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
  nodes.push_back(NjNode::make_join(a, b, clamp_len(h), clamp_len(h)));
}

}  // namespace

Result<std::string> nj_full_matrix(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                   tbb::task_arena* pool, NjMethod method, uint64_t top_hits_k) {
  const size_t n = aln.n_taxa;
  auto dm = jc69_distance_matrix(aln, min_overlap, pool, 2 * n - 1);
  if (!dm) return dm.take_error();
  DistRows& d = *dm;
  std::vector<NjNode> nodes = nj_leaves(sample_ids);
  std::vector<size_t> active(n);
  for (size_t i = 0; i < n; ++i) active[i] = i;
  std::vector<double> r;
  (void)method;
  (void)top_hits_k;
  while (active.size() >= 3) {
    const size_t m = active.size();
    r = nj_row_sums(active, d, pool);
    const NjPick pick = nj_best_pair(active, d, r, m, pool);
    if (!std::isfinite(pick.q)) return value_error("failed to build NJ tree: no valid pair found");
    const size_t i = pick.i, j = pick.j;
    const double f = static_cast<double>(m) - 2.0;
    const double dij = d[i][j];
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
    std::erase_if(active, [&](size_t x) { return x == i || x == j; });
    active.push_back(u);
  }
  append_root(nodes, d, active[0], active[1]);
  return write_newick(nodes, nodes.size() - 1) + ";";
}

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
  auto approx = parse_nj_approx(req.nj_approx);
  if (!approx) return approx.take_error();
  if (approx->method == NjMethod::TopHits && req.top_hits_k == 0)
    return value_error("top_hits_k must be > 0 when nj_approx='top-hits'");
  auto pool = make_tree_pool(tree_thread_count(req.threads));
  if (!pool) return pool.take_error();
  tbb::task_arena* arena = pool->get();
  const uint64_t min_overlap = std::max<uint64_t>(req.min_overlap, 1);
  switch (approx->method) {
    case NjMethod::Exact:
    case NjMethod::TopHits:
    case NjMethod::RapidNj:
      return nj_full_matrix(req.aln, std::move(req.sample_ids), min_overlap, arena, approx->method,
                            req.top_hits_k);
    default:
      return value_error("nj_approx method not available");
  }
}

}  // namespace qv
