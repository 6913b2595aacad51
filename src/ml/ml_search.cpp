/*
 * Builds a start tree by neighbour joining on a JC or p-distance matrix. Outside compat mode it
 * then hill-climbs by NNI. Each round scores both swaps of the screened edges on the quick site
 * subset through a cached JC likelihood. It rechecks the top moves on all sites and applies at
 * most one. It then retunes the nearby branches and keeps the move only if the full log-likelihood
 * clears the threshold. Search limits come from environment variables chosen by mode, and compat
 * mode hands the whole search to ml_compat_search.
 */
#include "ml/ml_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/ml_compat.h"
#include "ml/ml_nni.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

// Finite and >= 0, else 0.
double nonneg_or_zero(double x) { return std::isfinite(x) && x > 0.0 ? x : 0.0; }

// Join number i creates node n + i from two ids with their branch lengths; the last entry pairs
// the final two nodes under the root.
struct StartJoin {
  size_t left = 0, right = 0;
  double left_len = 0.0, right_len = 0.0;
};

// The smallest of the pairs seen so far by Q, then the smaller first id, then
// the smaller second id; a NaN Q is never taken.
struct BestPair {
  double q = std::numeric_limits<double>::infinity();
  size_t i = 0, j = 0;
  void consider(double cq, size_t ci, size_t cj) {
    // The id tie-break makes the winner independent of scan order, which is what lets the parallel
    // per-row results reduce to the serial answer.
    if (cq < q || (cq == q && (ci < i || (ci == i && cj < j)))) {
      q = cq;
      i = ci;
      j = cj;
    }
  }
};

// Below this many active nodes a join is scanned on the calling thread.
constexpr size_t kParallelJoinMin = 256;

// Neighbour joining on `d` (n x n, symmetric). A joined node takes over the
// matrix slot of its first child; ids grow as in a matrix grown per join.
// With a pool, the row sums and the pair scan of large joins run one row per
// task; each row sum adds its row in list order and the rows' best pairs are
// reduced by the same order as the serial scan, so the joins are the same.
Result<std::vector<StartJoin>> start_joins(DistRows d, size_t n, tbb::task_arena* pool) {
  std::vector<StartJoin> joins;
  joins.reserve(n > 1 ? n - 1 : 0);
  // slot maps a node id to its matrix row; 2n covers every id up to the root at 2n - 2, and r is
  // indexed by id.
  std::vector<size_t> active(n), slot(2 * n, 0);
  for (size_t i = 0; i < n; ++i) active[i] = i, slot[i] = i;
  std::vector<double> r(2 * n, 0.0);
  std::vector<BestPair> row_best;
  auto D = [&](size_t a, size_t b) -> double& { return d[slot[a]][slot[b]]; };
  size_t next_id = n;
  while (active.size() > 2) {
    const size_t m = active.size();
    // The usual NJ criterion Q(i, j) = (m - 2) * d(i, j) - r(i) - r(j) uses this factor.
    const double m2 = static_cast<double>(m) + -2.0;
    // Row a's sum over the other active nodes in list order, and its best
    // pair (a, b > a).
    auto row_sum = [&](size_t a) {
      const double* row = d[slot[active[a]]].data();
      double sum = 0.0;
      for (size_t b = 0; b < m; ++b)
        if (b != a) sum += row[slot[active[b]]];
      r[active[a]] = sum;
    };
    auto scan_row = [&](size_t a, BestPair& best) {
      const size_t i = active[a];
      const double ri = r[i];
      const double* row = d[slot[i]].data();
      for (size_t b = a + 1; b < m; ++b) {
        const size_t j = active[b];
        best.consider(row[slot[j]] * m2 - ri - r[j], i, j);
      }
    };
    // This seed pair is joined if every Q is NaN.
    BestPair best{std::numeric_limits<double>::infinity(), active[0], active[1]};
    if (pool && m >= kParallelJoinMin) {
      row_best.assign(m, BestPair{std::numeric_limits<double>::infinity(), kNoSlot, kNoSlot});
      // Row sums run to completion before the scan, since each scan reads r of other rows.
      tree_for_each(pool, m, row_sum);
      tree_for_each(pool, m, [&](size_t a) { scan_row(a, row_best[a]); });
      for (const BestPair& rb : row_best) best.consider(rb.q, rb.i, rb.j);
    } else {
      for (size_t a = 0; a < m; ++a) row_sum(a);
      for (size_t a = 0; a < m; ++a) scan_row(a, best);
    }
    const size_t bi = best.i, bj = best.j;
    const double dij = D(bi, bj);
    // Example: m = 3, dij = 4, r(bi) = 10, r(bj) = 8 gives b_i = 2 + 2/2 = 3 and b_j = 1. b_j
    // comes from the unclamped b_i.
    const double b_i = 0.5 * dij + (r[bi] - r[bj]) / (2.0 * std::max(m2, 1.0));
    const double b_j = dij - b_i;
    const size_t u = next_id++;
    if (u != n + joins.size()) return err("NJ initializer internal index mismatch");
    joins.push_back({bi, bj, nonneg_or_zero(b_i), nonneg_or_zero(b_j)});
    // u takes bi's slot; its distances are written after all are computed.
    std::vector<double> du(m);
    for (size_t a = 0; a < m; ++a) {
      const size_t k = active[a];
      if (k == bi || k == bj) continue;
      du[a] = nonneg_or_zero(0.5 * (D(bi, k) + D(bj, k) - dij));
    }
    slot[u] = slot[bi];
    for (size_t a = 0; a < m; ++a) {
      const size_t k = active[a];
      if (k == bi || k == bj) continue;
      d[slot[u]][slot[k]] = du[a];
      d[slot[k]][slot[u]] = du[a];
    }
    d[slot[u]][slot[u]] = 0.0;
    // u goes to the end of the list, and list order fixes the order in which later row sums add.
    std::erase_if(active, [&](size_t k) { return k == bi || k == bj; });
    active.push_back(u);
  }
  if (active.size() != 2) return err("NJ initializer failed to end with exactly 2 active nodes");
  // The last two nodes split their distance equally under the root.
  const double half = nonneg_or_zero(0.5 * D(active[0], active[1]));
  joins.push_back({active[0], active[1], half, half});
  return joins;
}

// The start tree as MlTree (ids kept).
Result<MlTree> convert_start(const std::vector<StartJoin>& joins, const std::vector<std::string>& sample_ids,
                             size_t n) {
  MlTree tree;
  // The last join is the root; ids below n are leaves and the others index joins by id - n.
  const size_t root = n + joins.size() - 1;
  tree.nodes.resize(root + 1);
  tree.root = root;
  std::vector<uint8_t> seen(root + 1, 0);
  struct Entry {
    std::optional<size_t> parent;
    size_t id;
    double len;
  };
  std::vector<Entry> stack{{std::nullopt, root, 0.0}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    if (e.id > root) return err("tree conversion encountered invalid node id");
    // The seen marks stop a malformed join list from looping or sharing a subtree.
    if (seen[e.id]) return err("tree conversion detected repeated node visit");
    seen[e.id] = 1;
    MlNode& nd = tree.nodes[e.id];
    nd.parent = e.parent;
    // The root gets length 0; other lengths are floored at 1e-8, and non-finite ones become 1e-8.
    nd.blen = !e.parent ? 0.0 : (std::isfinite(e.len) ? std::max(e.len, 1e-8) : 1e-8);
    if (e.id >= n) {
      const StartJoin& j = joins[e.id - n];
      nd.left = j.left;
      nd.right = j.right;
      stack.push_back({e.id, j.left, j.left_len});
      stack.push_back({e.id, j.right, j.right_len});
    } else {
      nd.name = sample_ids[e.id];
      nd.sample = e.id;
    }
  }
  return tree;
}

// These defaults are all overwritten by read_settings.
struct SearchSettings {
  uint64_t quick_sites = 0;
  uint64_t max_iter = 1;
  uint64_t edge_budget = 1;
  uint64_t verify_topk = 1;
  double min_improve = 0.0;
  uint64_t stall_limit = 1;
  bool full_recheck = false;
  uint64_t recheck_every = 1;
  uint64_t blen_passes = 0;
  bool blen_reuse = true;
};

uint64_t at_least_one(uint64_t x) { return x == 0 ? 1 : x; }
// NaN or negative thresholds become 0, so any strict gain counts.
double improve_or_zero(double x) { return std::isnan(x) || x < 0.0 ? 0.0 : x; }

SearchSettings read_settings(bool exact) {
  SearchSettings s;
  if (exact) {
    // quick_sites 0 means every column, through quick_site_subset.
    s.quick_sites = env_usize_or("QORVEL_ML_QUICK_SITES_EXACT", 4096);
    s.max_iter = at_least_one(env_usize_or("QORVEL_ML_EXACT_MAX_ITER", 12));
    s.edge_budget = at_least_one(env_usize_or("QORVEL_ML_EXACT_EDGE_BUDGET", 384));
    s.verify_topk = at_least_one(env_usize_or("QORVEL_ML_EXACT_VERIFY_TOPK", 5));
    s.min_improve = improve_or_zero(env_f64_or("QORVEL_ML_EXACT_MIN_IMPROVE", 1e-6));
    s.stall_limit = at_least_one(env_usize_or("QORVEL_ML_EXACT_STALL_LIMIT", 2));
    s.full_recheck = env_bool_or("QORVEL_ML_EXACT_FULL_RECHECK", true);
    s.recheck_every = at_least_one(env_usize_or("QORVEL_ML_EXACT_FULL_RECHECK_EVERY", 1));
    s.blen_passes = env_usize_or("QORVEL_ML_LOCAL_BLEN_PASSES_EXACT", 2);
  } else {
    s.quick_sites = env_usize_or("QORVEL_ML_QUICK_SITES_APPROX", 512);
    s.max_iter = at_least_one(env_usize_or("QORVEL_ML_APPROX_MAX_ITER", 4));
    s.edge_budget = at_least_one(env_usize_or("QORVEL_ML_APPROX_EDGE_BUDGET", 96));
    s.verify_topk = at_least_one(env_usize_or("QORVEL_ML_APPROX_VERIFY_TOPK", 1));
    s.min_improve = improve_or_zero(env_f64_or("QORVEL_ML_APPROX_MIN_IMPROVE", 1e-5));
    // Approx mode is fixed to stop on its first round without gain and never runs the full
    // recheck.
    s.stall_limit = 1;
    s.full_recheck = false;
    s.recheck_every = 1;
    s.blen_passes = env_usize_or("QORVEL_ML_LOCAL_BLEN_PASSES_APPROX", 1);
  }
  // blen_passes may be 0, which skips branch retuning; the reuse choice is read in both modes.
  s.blen_reuse = env_bool_or("QORVEL_ML_LOCAL_BLEN_REUSE", true);
  return s;
}

// The internal nodes from p up to the root, after c.
void dirty_path(const MlTree& tree, size_t c, size_t p, std::vector<size_t>& out) {
  out.clear();
  // c goes first because its children changed.
  out.push_back(c);
  std::optional<size_t> cur = p;
  while (cur) {
    if (tree.nodes[*cur].internal()) out.push_back(*cur);
    cur = tree.nodes[*cur].parent;
  }
}

}  // namespace

Result<MlTree> ml_nj_start_tree(const AlnView& aln, const std::vector<std::string>& sample_ids, size_t n,
                                uint64_t min_overlap, tbb::task_arena* pool, bool jc_start) {
  if (n < 2) return err("need at least 2 samples for NJ initializer");
  AlnView rows = aln;
  // Limits the distance matrix to the first n alignment rows.
  rows.n_taxa = n;
  auto d = jc_start ? jc69_distance_matrix(rows, min_overlap, pool) : p_distance_matrix(rows, min_overlap, pool);
  if (!d) return d.take_error();
  auto joins = start_joins(std::move(*d), n, pool);
  if (!joins) return joins.take_error();
  return convert_start(*joins, sample_ids, n);
}

Result<MlTree> ml_search_tree(const AlnView& aln, const std::vector<std::string>& sample_ids, size_t n,
                              uint64_t min_overlap, tbb::task_arena* pool, const std::string& ml_mode) {
  // The default for a JC start depends on the taxon count, and it applies only in compat mode.
  const uint64_t small_taxa = std::max<uint64_t>(env_usize_or("QORVEL_ML_COMPAT_JC_INIT_SMALL_TAXA", 256), 2);
  const bool compat = ml_mode == "compat";
  const bool jc_start = compat && env_bool_or("QORVEL_ML_COMPAT_JC_INIT", n <= small_taxa);
  auto start = ml_nj_start_tree(aln, sample_ids, n, min_overlap, pool, jc_start);
  if (!start) return start.take_error();
  MlTree tree = std::move(*start);
  // With three or fewer taxa the start tree is returned as is.
  if (n <= 3) return tree;
  if (compat) {
    QV_TRY(ml_compat_search(tree, aln, pool));
    return tree;
  }
  if (aln.n_sites == 0) return tree;

  const bool exact = ml_mode == "exact";
  const SearchSettings st = read_settings(exact);
  std::vector<uint64_t> all(aln.n_sites);
  for (size_t k = 0; k < all.size(); ++k) all[k] = k;
  const std::vector<uint64_t> quick = quick_site_subset(aln.n_sites, st.quick_sites);
  auto ll0 = ml_tree_loglik(tree, aln, all, pool);
  if (!ll0) return ll0.take_error();
  double cur_ll = *ll0;
  // A start tree with no finite full log-likelihood is returned without search.
  if (!std::isfinite(cur_ll)) return tree;
  JcEvalScratch scratch = JcEvalScratch::for_nodes(tree.nodes.size(), pool);
  std::vector<size_t> dirty;
  std::vector<NniMove> moves;

  uint64_t k = 0;
  uint64_t stall = 0;
  // A move is kept only if the full log-likelihood beats the last accepted value by min_improve.
  double threshold = cur_ll + st.min_improve;
  while (true) {
    bool improved = false;
    auto cache = build_jc_site_cache(tree, aln, quick, pool);
    if (!cache) return cache.take_error();
    if (!std::isfinite(cache->loglik)) break;
    const auto cands = nni_candidates(tree.nodes);
    if (cands.empty()) break;
    const auto screened = select_nni_edges(tree, cands, st.edge_budget);
    // The 1e-12 margin makes a move need a strict gain over the quick log-likelihood of the
    // unchanged tree.
    const double base = cache->loglik + 1e-12;
    moves.clear();
    for (const NniCandidate& cd : screened) {
      for (size_t alt : {cd.c_left, cd.c_right}) {
        QV_TRY(nni_swap(tree.nodes, cd.p, cd.c, alt));
        dirty_path(tree, cd.c, cd.p, dirty);
        auto score = jc_cache_eval_dirty(tree, *cache, dirty, scratch);
        // The tree is swapped back before the score's error is checked, so it is restored even
        // when scoring fails.
        QV_TRY(nni_swap(tree.nodes, cd.p, cd.c, cd.s));
        if (!score) return score.take_error();
        if (std::isfinite(*score) && *score > base) moves.push_back({cd.p, cd.c, cd.s, alt, *score});
      }
    }
    if (!moves.empty()) {
      // Best quick score first; equal scores keep candidate order.
      std::stable_sort(moves.begin(), moves.end(),
                       [](const NniMove& a, const NniMove& b) { return a.score > b.score; });
      // Full recheck happens only in exact mode, on rounds where k is a multiple of recheck_every;
      // otherwise only the top quick-scored move is verified.
      const bool full = exact && st.full_recheck && k % st.recheck_every == 0;
      const size_t n_verify = full ? std::min<size_t>(moves.size(), st.verify_topk) : 1;
      double best = cur_ll;
      std::optional<NniMove> chosen;
      for (size_t i = 0; i < n_verify; ++i) {
        const NniMove& mv = moves[i];
        QV_TRY(nni_swap(tree.nodes, mv.p, mv.c, mv.moved));
        auto ll = ml_tree_loglik(tree, aln, all, pool);
        QV_TRY(nni_swap(tree.nodes, mv.p, mv.c, mv.s));
        if (!ll) return ll.take_error();
        // best rises with each pick, so a later move must beat the earlier choice by min_improve
        // as well.
        if (std::isfinite(*ll) && *ll > best + st.min_improve) {
          chosen = mv;
          best = *ll;
        }
      }
      if (chosen) {
        // The copy lets a rejected move undo both the swap and the retuned lengths.
        MlTree backup = tree;
        QV_TRY(nni_swap(tree.nodes, chosen->p, chosen->c, chosen->moved));
        const auto nodes = nni_affected_nodes(tree.nodes, *chosen);
        if (st.blen_reuse)
          QV_TRY(optimize_local_branches_reuse(tree, aln, quick, nodes, st.blen_passes, pool, scratch));
        else
          QV_TRY(optimize_local_branches(tree, aln, quick, nodes, st.blen_passes, pool, scratch));
        auto new_ll = ml_tree_loglik(tree, aln, all, pool);
        if (!new_ll) return new_ll.take_error();
        if (std::isfinite(*new_ll) && *new_ll > threshold) {
          cur_ll = *new_ll;
          improved = true;
        } else {
          tree = std::move(backup);
        }
      }
    }
    if (improved) {
      ++k;
      if (k >= st.max_iter) break;
      threshold = cur_ll + st.min_improve;
      stall = 0;
      continue;
    }
    // Rounds without gain still advance k toward max_iter; exact mode allows stall_limit of them
    // in a row.
    ++stall;
    if (!exact || stall >= st.stall_limit) break;
    ++k;
    if (k >= st.max_iter) break;
  }
  return tree;
}

}  // namespace qv
