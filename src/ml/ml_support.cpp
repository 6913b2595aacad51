/*
 * Computes canonical bipartitions of the ML tree and uses them for bootstrap support. Each
 * replicate resamples columns with one shared generator, reruns the whole search and counts which
 * reference splits reappear. Also renders the tree as Newick with optional support labels.
 */
#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "ml/ml_search.h"
#include "ml/ml_support.h"
#include "ml/newick.h"
#include "ml/tree_rng.h"

namespace qv {

namespace {

// Folds the split's words in order into one 64-bit state, so equal word sequences always hash
// alike.
struct SplitHash {
  size_t operator()(const SplitBits& s) const {
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (uint64_t w : s) {
      h ^= w + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
      h *= 0xBF58476D1CE4E5B9ULL;
    }
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

}  // namespace

// Builds each node's taxon bitset in postorder as the union of its children. Nodes off the
// postorder keep an empty set and get no split.
Result<std::vector<std::optional<SplitBits>>> ml_tree_splits(const MlTree& tree, size_t n_taxa) {
  const size_t W = (n_taxa + 63) / 64;
  const size_t nn = tree.nodes.size();
  std::vector<SplitBits> clade(nn, SplitBits(W, 0));
  auto post = ml_postorder(tree);
  if (!post) return post.take_error();
  for (size_t v : *post) {
    const MlNode& n = tree.nodes[v];
    if (n.internal()) {
      for (size_t w = 0; w < W; ++w) clade[v][w] = clade[*n.left][w] | clade[*n.right][w];
      continue;
    }
    if (!n.sample) return err("leaf node missing index in split extraction");
    if (*n.sample >= n_taxa) return err("leaf index out of range in split extraction");
    clade[v][*n.sample / 64] |= uint64_t{1} << (*n.sample % 64);
  }
  std::vector<std::optional<SplitBits>> out(nn);
  for (size_t v = 0; v < nn; ++v) {
    const MlNode& n = tree.nodes[v];
    if (!n.parent || !n.internal()) continue;
    size_t p = 0;
    for (uint64_t w : clade[v]) p += static_cast<size_t>(std::popcount(w));
    // Empty and all-taxa sets are trivial and omitted.
    if (p == 0 || p == n_taxa) continue;
    SplitBits comp(W);
    for (size_t w = 0; w < W; ++w) comp[w] = ~clade[v][w];
    // The complement's unused high bits are cleared, so equal splits compare and hash equal.
    if (n_taxa % 64 != 0) comp[W - 1] &= (uint64_t{1} << (n_taxa % 64)) - 1;
    const size_t q = n_taxa - p;
    bool take_comp;
    // Example: 5 taxa with clade {0,1,2} store the complement {3,4}. With 4 taxa, clade {0,1}
    // (word 3) is kept over {2,3} (word 12).
    if (q != p) take_comp = q < p;
    else take_comp = std::lexicographical_compare(comp.begin(), comp.end(), clade[v].begin(), clade[v].end());
    out[v] = take_comp ? std::move(comp) : clade[v];
  }
  return out;
}

Result<SupportVec> bootstrap_supports(const MlTree& tree, const AlnView& aln,
                                      const std::vector<std::string>& names, size_t n_taxa, uint64_t min_overlap,
                                      tbb::task_arena* pool, const std::string& ml_mode, uint64_t niter) {
  auto ref = ml_tree_splits(tree, n_taxa);
  if (!ref) return ref.take_error();
  // Only the reference tree's splits are counted; replicate splits outside them are ignored.
  std::unordered_map<SplitBits, uint64_t, SplitHash> counts;
  for (const auto& s : *ref)
    if (s) counts.emplace(*s, 0);
  auto rng = TreeRng::from_seed(ml_bootstrap_seed());
  const size_t n_sites = aln.n_sites;
  if (!can_allocate(n_taxa, n_sites, 1)) return err(ErrKind::Memory, "cannot allocate a bootstrap replicate");
  // The buffer is reused by every replicate. It is taxon-major with row stride n_sites, and each
  // column c copies one randomly drawn source column for all taxa.
  std::vector<uint8_t> rep(n_taxa * n_sites);
  std::unordered_set<SplitBits, SplitHash> seen;
  for (uint64_t it = 0; it < niter; ++it) {
    for (size_t c = 0; c < n_sites; ++c) {
      const auto j = static_cast<size_t>(rng.uniform_below(n_sites));
      for (size_t t = 0; t < n_taxa; ++t) rep[t * n_sites + c] = aln.at(t, j);
    }
    AlnView rv;
    rv.data = rep.data();
    rv.n_taxa = n_taxa;
    rv.n_sites = n_sites;
    rv.taxon_stride = static_cast<ptrdiff_t>(n_sites);
    rv.site_stride = 1;
    auto rt = ml_search_tree(rv, names, n_taxa, min_overlap, pool, ml_mode);
    if (!rt) return rt.take_error();
    auto rs = ml_tree_splits(*rt, n_taxa);
    if (!rs) return rs.take_error();
    // The set counts a split at most once per replicate tree.
    seen.clear();
    for (const auto& s : *rs)
      if (s && counts.count(*s)) seen.insert(*s);
    for (const auto& s : seen) ++counts[s];
  }
  SupportVec sup(tree.nodes.size());
  for (size_t v = 0; v < sup.size(); ++v)
    if ((*ref)[v]) sup[v] = static_cast<double>(counts[*(*ref)[v]]) / static_cast<double>(niter);
  return sup;
}

// Recursive, so stack depth follows tree height. Each child's branch length follows that child's
// text.
Result<std::string> write_ml_newick(const std::vector<MlNode>& nodes, size_t id, const SupportVec* supports) {
  if (id >= nodes.size()) return err("ML render encountered invalid node id");
  const MlNode& n = nodes[id];
  if (n.internal()) {
    auto l = write_ml_newick(nodes, *n.left, supports);
    if (!l) return l.take_error();
    auto r = write_ml_newick(nodes, *n.right, supports);
    if (!r) return r.take_error();
    std::string out;
    out.reserve(l->size() + r->size() + 40);
    out += '(';
    out += *l;
    out += ':';
    append_len10(out, nodes[*n.left].blen);
    out += ',';
    out += *r;
    out += ':';
    append_len10(out, nodes[*n.right].blen);
    out += ')';
    // Only nodes with a parent and a present support value get a label; the root never does.
    if (n.parent && supports && id < supports->size() && (*supports)[id]) out += format_fixed3(*(*supports)[id]);
    return out;
  }
  if (!n.name) return err("ML render leaf missing name");
  return newick_label(*n.name);
}

}  // namespace qv
