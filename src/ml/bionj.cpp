// BIONJ: the Q criterion picks the pair, the new node's distances are a
// variance-weighted average, and the variances are updated alongside.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "ml/newick.h"
#include "ml/nj.h"
#include "ml/nj_methods.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }

// Code 0 is binom, 1 is dist and any other value is jc, the same mapping bionj_distance_variance
// uses.
const char* mode_label(uint8_t code) { return code == 0 ? "binom" : code == 1 ? "dist" : "jc"; }

void profile_line(const char* what, const char* label, double len) {
  const std::string s = fmt::format("{}: var_mode={}, tree_len={:.6f}\n", what, label, len);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

Result<BionjVarMode> env_var_mode() {
  auto raw = env_get("QORVEL_BIONJ_VAR_MODE");
  // An unset or non-UTF-8 variable falls back to Dist; otherwise matching is case-insensitive
  // after trimming, and an empty value selects Jc.
  if (!raw || !is_valid_utf8(*raw)) return BionjVarMode::Dist;
  const std::string v = ascii_lower(trim_ws(*raw));
  if (v == "jc" || v == "jc69" || v.empty()) return BionjVarMode::Jc;
  if (v == "dist" || v == "d" || v == "vard" || v == "var-d") return BionjVarMode::Dist;
  if (v == "binom" || v == "p" || v == "mismatch") return BionjVarMode::Binom;
  if (v == "auto") return BionjVarMode::Auto;
  return value_error(
      fmt::format("invalid QORVEL_BIONJ_VAR_MODE='{}' (expected one of: jc, dist, binom, auto)", *raw));
}

Result<std::pair<std::string, double>> build_one(const AlnView& aln, const std::vector<std::string>& ids,
                                                 uint64_t min_overlap, tbb::task_arena* pool, uint8_t code) {
  auto dv = bionj_distance_variance(aln, min_overlap, pool, code);
  if (!dv) return dv.take_error();
  return bionj_tree(std::move(dv->first), std::move(dv->second), ids, pool);
}

}  // namespace

Result<std::pair<DistRows, DistRows>> bionj_distance_variance(const AlnView& aln, uint64_t min_overlap,
                                                              tbb::task_arena* pool, uint8_t code) {
  const size_t n = aln.n_taxa;
  // cap = 2n - 1 rows leaves room for the n - 2 internal nodes that bionj_tree appends with
  // nj_add_node.
  const size_t cap = 2 * n - 1;
  if (!can_allocate(cap, cap, 2 * sizeof(double))) return err(ErrKind::Memory, "cannot allocate distance matrix");
  auto d = alloc_dist_rows(n, cap, cap);
  if (!d) return d.take_error();
  auto v = alloc_dist_rows(n, cap, cap);
  if (!v) return v.take_error();
  auto planes = build_bit_planes(aln, 0, n, pool);
  if (!planes) return planes.take_error();
  const VarianceMode mode = code == 0 ? VarianceMode::Binom : code == 1 ? VarianceMode::Dist : VarianceMode::Jc;
  DistRows& D = *d;
  DistRows& V = *v;
  // Each task fills only the upper triangle of its own row i, so tasks write disjoint entries; the
  // mirror below runs sequentially.
  tree_for_each(pool, n, [&](size_t i) {
    auto [drow, vrow] = jc69_distance_variance_row(*planes, n, min_overlap, mode, i);
    for (size_t j = i + 1; j < n; ++j) {
      D[i][j] = drow[j];
      V[i][j] = vrow[j];
    }
  });
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      D[j][i] = D[i][j];
      V[j][i] = V[i][j];
    }
  return std::pair<DistRows, DistRows>(std::move(D), std::move(V));
}

Result<std::pair<std::string, double>> bionj_tree(DistRows D, DistRows V, std::vector<std::string> labels,
                                                  tbb::task_arena* pool) {
  const size_t n = labels.size();
  std::vector<NjNode> nodes = nj_leaves(labels);
  std::vector<size_t> active(n);
  for (size_t i = 0; i < n; ++i) active[i] = i;
  while (active.size() > 2) {
    const size_t m = active.size();
    const std::vector<double> r = nj_row_sums(active, D, pool);
    const NjPick pick = nj_best_pair(active, D, r, m, pool);
    if (!std::isfinite(pick.q)) return value_error("failed to build BIONJ tree: no valid pair found");
    const size_t i = pick.i, j = pick.j;
    // f = m - 2 divides row sums in the NJ branch formula and scales lambda's denominator.
    const double f = static_cast<double>(m) - 2.0;
    const double dij = D[i][j];
    double lambda = 0.5;
    // lambda = 1/2 + sum_k (V_jk - V_ik) / (2 (m - 2) V_ij), clamped to [0, 1]. With three taxa
    // left it stays 0.5, as does a tiny denominator or a non-finite result.
    if (m >= 4) {
      const double vij = std::max(V[i][j], 1e-12);
      double s = 0.0;
      for (size_t k : active)
        if (k != i && k != j) s += V[j][k] - V[i][k];
      const double den = 2.0 * f * vij;
      lambda = den > 1e-18 ? s / den + 0.5 : 0.5;
      if (!std::isfinite(lambda)) lambda = 0.5;
      lambda = std::clamp(lambda, 0.0, 1.0);
    }
    const size_t u = nj_add_node(D);
    // D and V grow together, so the new node must land at the same index in both.
    if (nj_add_node(V) != u) return value_error("failed to build BIONJ tree: variance/distance index mismatch");
    // li = (d_ij + (r_i - r_j)/(m - 2)) / 2, and lj is taken from the unclamped li so the two sum
    // to d_ij before clamp_len. Example: d_ij = 1, r_i = 5, r_j = 3, m = 4 gives li = 1 and lj =
    // 0.
    const double li_raw = ((r[i] - r[j]) / f + dij) * 0.5;
    const double li = clamp_len(li_raw);
    const double lj = clamp_len(dij - li_raw);
    const double vij_raw = V[i][j];
    for (size_t k : active) {
      if (k == i || k == j) continue;
      // The lambda-weighted average of d_ik - li and d_jk - lj; a negative or non-finite result
      // falls back to the plain reduction (d_ik + d_jk - d_ij)/2, and then to at least 0.
      double b = lambda * (D[i][k] - li) + (1.0 - lambda) * (D[j][k] - lj);
      if (!(std::isfinite(b) && b >= 0.0)) b = (D[i][k] + D[j][k] - dij) * 0.5;
      b = std::isfinite(b) ? std::max(b, 0.0) : 0.0;
      D[u][k] = D[k][u] = b;
      // v_uk = lambda v_ik + (1 - lambda) v_jk - lambda (1 - lambda) v_ij. Invalid values fall
      // back to the mean of v_ik and v_jk, and all are kept at least 1e-12 so later variances stay
      // positive.
      double c = lambda * V[i][k] + (1.0 - lambda) * V[j][k] - lambda * (1.0 - lambda) * vij_raw;
      if (!(std::isfinite(c) && c >= 0.0)) c = (V[i][k] + V[j][k]) * 0.5;
      c = std::isfinite(c) ? std::max(c, 1e-12) : 1e-12;
      V[u][k] = V[k][u] = c;
    }
    nodes.push_back(NjNode::make_join(i, j, li, lj));
    // The joined pair leaves the active set and the new node joins it, so each pass shrinks the
    // set by one.
    std::erase_if(active, [&](size_t x) { return x == i || x == j; });
    active.push_back(u);
  }
  size_t root = active[0];
  // The last two nodes are joined at the midpoint of their distance, which becomes the root.
  if (active.size() == 2) {
    const double dab = D[active[0]][active[1]];
    const double h = (std::isfinite(dab) && dab >= 0.0) ? dab * 0.5 : 0.0;
    nodes.push_back(NjNode::make_join(active[0], active[1], h, h));
    root = nodes.size() - 1;
  }
  // Only internal nodes, from index n on, carry branch lengths; negatives count as 0. Auto mode
  // compares these totals.
  double total = 0.0;
  for (size_t k = n; k < nodes.size(); ++k) {
    const double a = nodes[k].left_len, b = nodes[k].right_len;
    total += (a > 0.0 ? a : 0.0) + (b > 0.0 ? b : 0.0);
  }
  return std::pair<std::string, double>(write_newick(nodes, root) + ";", total);
}

Result<std::string> bionj_newick(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                 tbb::task_arena* pool, BionjVarMode mode) {
  if (aln.n_taxa < 2) return value_error("need at least 2 samples to build a tree");
  // Env mode is resolved first, so an invalid variable fails before any distances are computed.
  if (mode == BionjVarMode::Env) {
    auto m = env_var_mode();
    if (!m) return m.take_error();
    mode = *m;
  }
  const bool profile = env_bool_or("QORVEL_BIONJ_PROFILE", false);
  if (mode != BionjVarMode::Auto) {
    const uint8_t code = static_cast<uint8_t>(mode);
    auto t = build_one(aln, sample_ids, min_overlap, pool, code);
    if (!t) return t.take_error();
    if (profile) profile_line("bionj run", mode_label(code), t->second);
    return std::move(t->first);
  }
  // Auto builds both the dist and jc trees and keeps the one with the smaller total length; a tie
  // keeps dist.
  auto dist = build_one(aln, sample_ids, min_overlap, pool, 1);
  if (!dist) return dist.take_error();
  if (profile) profile_line("bionj auto candidate", "dist", dist->second);
  auto jc = build_one(aln, sample_ids, min_overlap, pool, 2);
  if (!jc) return jc.take_error();
  if (profile) profile_line("bionj auto candidate", "jc", jc->second);
  const bool keep_jc = jc->second < dist->second;
  auto& kept = keep_jc ? *jc : *dist;
  if (profile) profile_line("bionj auto selected", keep_jc ? "jc" : "dist", kept.second);
  return std::move(kept.first);
}

}  // namespace qv
