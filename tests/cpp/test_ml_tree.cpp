/*
 * Checks the maximum-likelihood tree code against small hand computations on the fixed five-leaf
 * fixture tree, where nodes 5 to 7 are internal and 8 is the root. JC69 log-likelihoods, the float
 * site cache, its re-evaluation of dirty nodes and the up (outside) vectors are compared with
 * brute_site, which sums over every state of the four internal nodes. NNI tests build a cache,
 * change the tree with nni_swap or a new length, and then evaluate only the nodes on the path to
 * the root. A rebuilt cache must agree with that evaluation. Further tests pin the SH-like
 * counting rules, site weights, split words, Newick text, the ChaCha stream and seed parsing,
 * several run once on each side of a QORVEL_*_PAR_MIN_SITES threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ml/ml_nni.h"
#include "ml/ml_quartet.h"
#include "ml/ml_support.h"
#include "ml/ml_tree.h"
#include "ml/tree_rng.h"
#include "ml_fixtures.h"

namespace qv {
namespace {

using namespace mltest;

// Transition probability of JC69 for a branch (length clamped as the model
// does), from the closed form.
double jc_p(double t, int a, int b) {
  // A zero or negative length becomes 1e-8, anything past 10 becomes 10, and NaN or infinity
  // become 1e-8.
  t = std::isfinite(t) ? std::min(std::max(t, 1e-8), 10.0) : 1e-8;
  const double e = std::exp(-4.0 * t / 3.0);
  // At t = 0.3, e = exp(-0.4) ≈ 0.670, so P(same) ≈ 0.753 and each of the three other states ≈
  // 0.082, and the row sums to 1.
  return a == b ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
}

// Likelihood of one column of the five-leaf tree by summing over the states
// of the four internal nodes (no pruning). `fix_node`/`fix_state` force one
// node's state (a leaf's tip becomes that state's indicator).
// With `ones_below` (a bit per leaf) those leaves count as all-ones tips:
// with the state of their ancestor fixed that gives the outside likelihood.
double brute_site(const MlTree& t, const AlnView& aln, size_t col, double rate, int fix_node = -1, int fix_state = 0,
                  unsigned ones_below = 0) {
  double total = 0.0;
  int st[9];
  // Each code packs the four internal states two bits apiece, node 5 in the lowest bits: 228 =
  // 0b11100100 gives nodes 5, 6, 7, 8 the states 0, 1, 2, 3.
  for (int code = 0; code < 256; ++code) {
    for (int i = 0; i < 4; ++i) st[5 + i] = (code >> (2 * i)) & 3;
    // A forced internal node drops every assignment that disagrees with it; a forced leaf leaves
    // all 256 in play.
    if (fix_node >= 5 && st[fix_node] != fix_state) continue;
    // The root's 1/4 prior is left out when the root itself is forced, so the sum is conditional
    // on its state.
    double p = fix_node == 8 ? 1.0 : 0.25;
    // Only nodes 5 to 7 have branches to a parent here; node 8 is the root.
    for (size_t v = 5; v < 8; ++v) p *= jc_p(t.nodes[v].blen * rate, st[*t.nodes[v].parent], st[v]);
    for (size_t leaf = 0; leaf < 5; ++leaf) {
      const int ps = st[*t.nodes[leaf].parent];
      double s = 0.0;
      for (int x = 0; x < 4; ++x) {
        // A leaf in ones_below contributes a sum over x of P(ps, x) equal to 1, so its subtree
        // adds nothing and what remains is the likelihood outside that subtree.
        const double tip = static_cast<int>(leaf) == fix_node ? (x == fix_state ? 1.0 : 0.0)
                           : (ones_below >> leaf) & 1u     ? 1.0
                                                           : tip_vector_f64(aln.at(leaf, col))[x];
        s += jc_p(t.nodes[leaf].blen * rate, ps, x) * tip;
      }
      p *= s;
    }
    total += p;
  }
  return total;
}


TEST(MlLikelihood, TreeAndSiteLogliksEqualBruteForce) {
  const MlTree t = five_leaf_tree();
  const Aln a = random_aln(5, 60, 3);
  std::vector<double> rates(60, 1.0);
  rates[1] = 2.5;
  rates[2] = 0.0;  // unusable rates count as 1
  rates[3] = -1.0;
  rates[4] = INFINITY;
  rates[5] = NAN;
  double expect = 0.0, expect_rated = 0.0;
  auto post = ml_postorder(t);
  ASSERT_TRUE(post.ok());
  std::vector<double> scratch;
  for (size_t c = 0; c < 60; ++c) {
    const double ref = std::log(brute_site(t, a.view, c, 1.0));
    expect += ref;
    // Only site 1 has a usable rate other than 1 (2.5), so the rated reference differs only there.
    expect_rated += std::log(brute_site(t, a.view, c, c == 1 ? 2.5 : 1.0));
    // Per-site evaluation over the postorder must match brute force to about 1e-12 relative.
    auto v = ml_site_loglik(t, a.view, *post, 5, 1.0, 60, c, scratch);
    ASSERT_TRUE(v.ok());
    EXPECT_NEAR(*v, ref, 1e-12 * std::fabs(ref) + 1e-13);
  }
  // 16384 lies above and 0 below the 60 sites, so both sides of the threshold must reach the same
  // total.
  for (const char* par : {"16384", "0"}) {
    ScopedEnv e("QORVEL_ML_LOGLIK_PAR_MIN_SITES", par);
    auto ll = ml_tree_loglik(t, a.view, iota_cols(60), nullptr);
    ASSERT_TRUE(ll.ok());
    EXPECT_NEAR(*ll, expect, 1e-10);
    auto lr = ml_tree_loglik(t, a.view, iota_cols(60), nullptr, &rates);
    ASSERT_TRUE(lr.ok());
    EXPECT_NEAR(*lr, expect_rated, 1e-10);
  }
  for (const char* par : {"128", "0"}) {
    ScopedEnv e("QORVEL_ML_CACHE_PAR_MIN_SITES", par);
    auto cache = build_jc_site_cache(t, a.view, iota_cols(60), nullptr);
    ASSERT_TRUE(cache.ok());
    // The cache keeps float partials, so only 1e-5 relative agreement is asked for.
    EXPECT_NEAR(cache->loglik, expect, 1e-5 * std::fabs(expect));
    auto rc = build_jc_site_cache(t, a.view, iota_cols(60), nullptr, &rates);
    ASSERT_TRUE(rc.ok());
    // Passing a rate vector marks the cache as not unit-rate, even though most entries fall back
    // to 1.
    EXPECT_FALSE(rc->unit_rates);
    EXPECT_NEAR(rc->loglik, expect_rated, 1e-5 * std::fabs(expect));
  }
}

TEST(MlLikelihood, EdgeCases) {
  MlTree t = five_leaf_tree();
  // A column of N and '-' only; lower case, U and gaps against upper case.
  Aln a = random_aln(5, 3, 1);
  const char* cols[5] = {"NaU", "-cT", "NgG", "?AA", "Ntt"};
  const char* same[5] = {"NAT", "NCT", "NGG", "NAA", "NTT"};
  Aln b = a;
  // The copy's view still points into a's buffer; repointing it makes b read its own bytes.
  b.view.data = b.bytes.data();
  for (size_t i = 0; i < 5; ++i)
    for (size_t s = 0; s < 3; ++s) {
      a.bytes[i * 3 + s] = static_cast<uint8_t>(cols[i][s]);
      b.bytes[i * 3 + s] = static_cast<uint8_t>(same[i][s]);
    }
  // Column 1 differs only in case, column 2 has U where b has T, and column 0 mixes '-' and '?'
  // with N, so equal logliks show each pair is read alike.
  auto la = ml_tree_loglik(t, a.view, {0, 1, 2}, nullptr);
  auto lb = ml_tree_loglik(t, b.view, {0, 1, 2}, nullptr);
  ASSERT_TRUE(la.ok() && lb.ok());
  EXPECT_EQ(*la, *lb);
  auto l0 = ml_tree_loglik(t, a.view, {0}, nullptr);
  // A column with no called base has likelihood 1, log 0.
  EXPECT_NEAR(*l0, 0.0, 1e-14);
  // Lengths 0, negative and NaN act as 1e-8; 25 acts as 10. Stored lengths stay.
  MlTree u = t, w = t;
  u.nodes[0].blen = 0.0;
  u.nodes[1].blen = -3.0;
  u.nodes[2].blen = NAN;
  u.nodes[3].blen = 25.0;
  w.nodes[0].blen = w.nodes[1].blen = w.nodes[2].blen = 1e-8;
  w.nodes[3].blen = 10.0;
  // Exact equality: the out-of-range lengths must give bit-identical results to their clamped
  // values written out.
  EXPECT_EQ(val(ml_tree_loglik(u, a.view, {1, 2}, nullptr)), val(ml_tree_loglik(w, a.view, {1, 2}, nullptr)));
  EXPECT_EQ(u.nodes[3].blen, 25.0);
  // Empty column list: loglik 0.
  auto empty = build_jc_site_cache(t, a.view, {}, nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->loglik, 0.0);
  // Root out of range, and the site range checks.
  MlTree bad = t;
  // The tree has nine nodes, so 9 is one past the last id.
  bad.root = 9;
  EXPECT_EQ(ml_postorder(bad).error().msg, "ML tree root out of range");
  EXPECT_EQ(build_jc_site_cache(bad, a.view, {0}, nullptr).error().msg, "ML tree root out of range");
  EXPECT_EQ(ml_up_vectors(bad, *empty, nullptr).error().msg, "ML tree root out of range");
  // The alignment has three columns, 0 to 2.
  EXPECT_EQ(build_jc_site_cache(t, a.view, {3}, nullptr).error().msg, "site index out of range when building JC cache");
  std::vector<double> short_rates(2, 1.0);
  // Two rates cover sites 0 and 1 only.
  EXPECT_EQ(build_jc_site_cache(t, a.view, {2}, nullptr, &short_rates).error().msg,
            "site index out of range for CAT-lite site rates");
  EXPECT_EQ(ml_tree_loglik(t, a.view, {5}, nullptr).error().msg, "site index out of range in ML likelihood");
  MlTree noname = t;
  noname.nodes[4].sample.reset();
  EXPECT_EQ(build_jc_site_cache(noname, a.view, {0}, nullptr).error().msg,
            "ML leaf node missing sample index in JC cache");
  EXPECT_EQ(ml_tree_loglik(noname, a.view, {0}, nullptr).error().msg, "ML leaf node missing sample index");
  // Sample 7 is beyond the five alignment rows.
  noname.nodes[4].sample = 7;
  EXPECT_EQ(ml_tree_loglik(noname, a.view, {0}, nullptr).error().msg, "ML leaf sample index out of range");
  EXPECT_EQ(build_jc_site_cache(MlTree{}, a.view, {0}, nullptr).error().msg, "empty tree in JC site cache");
}

TEST(MlLikelihood, DirtyEvaluationEqualsFreshCache) {
  MlTree t = five_leaf_tree();
  const Aln a = random_aln(5, 300, 11);
  for (const char* par : {"128", "100000"}) {
    ScopedEnv e("QORVEL_ML_CACHE_PAR_MIN_SITES", par);
    auto cache = build_jc_site_cache(t, a.view, iota_cols(300), nullptr);
    ASSERT_TRUE(cache.ok());
    // Scratch sized for the nine nodes is reused by every dirty evaluation below.
    JcEvalScratch scratch = JcEvalScratch::for_nodes(9, nullptr);
    // Nothing dirty: the cache's own value.
    EXPECT_EQ(val(jc_cache_eval_dirty(t, *cache, {}, scratch)), cache->loglik);
    // Swap 2 (sibling of 5 under 6) with 0 (child of 5): dirty 5, 6, 8.
    ASSERT_TRUE(nni_swap(t.nodes, 6, 5, 0).ok());
    // The cache still holds the pre-swap tree; only the nodes from the swap up to the root are
    // recomputed.
    auto ll = jc_cache_eval_dirty(t, *cache, {5, 6, 8}, scratch);
    auto fresh = build_jc_site_cache(t, a.view, iota_cols(300), nullptr);
    ASSERT_TRUE(ll.ok() && fresh.ok());
    EXPECT_NEAR(*ll, fresh->loglik, 1e-5 * std::fabs(fresh->loglik));
    EXPECT_NEAR(*ll, val(ml_tree_loglik(t, a.view, iota_cols(300), nullptr)), 1e-5 * std::fabs(*ll));
    // 2 now sits under 5, so swapping it back restores the original topology and the old cache
    // fits again.
    ASSERT_TRUE(nni_swap(t.nodes, 6, 5, 2).ok());
    // A length change: the ancestors of the node are dirty.
    t.nodes[3].blen = 0.5;
    // The ancestors of 3 are 7 and 8, the only partials that the new length changes.
    auto l2 = jc_cache_eval_dirty(t, *cache, ml_ancestors(t.nodes, 3), scratch);
    EXPECT_NEAR(*l2, val(ml_tree_loglik(t, a.view, iota_cols(300), nullptr)), 1e-5 * std::fabs(*l2));
    t.nodes[3].blen = 0.02;
    // Every slot must be back at kNoSlot after the evaluations, so the scratch can be handed to
    // the next call as new.
    for (size_t s : scratch.slot_of) EXPECT_EQ(s, kNoSlot);
    // Leaf 2 has no cached partial to recompute.
    EXPECT_EQ(jc_cache_eval_dirty(t, *cache, {2}, scratch).error().msg,
              "affected node is not internal in cache eval");
  }
}

TEST(MlLikelihood, UpVectorsAreTheOutsideLikelihoods) {
  const MlTree t = five_leaf_tree();
  const Aln a = random_aln(5, 40, 5);
  // Leaf bits under each node: 5 over 0 and 1, 6 over 0 to 2, 7 over 3 and 4, the root over all
  // five.
  const unsigned below[9] = {0, 0, 0, 0, 0, 0b00011, 0b00111, 0b11000, 0b11111};
  for (const char* par : {"128", "0"}) {
    ScopedEnv e("QORVEL_ML_UP_PAR_MIN_SITES", par);
    auto cache = build_jc_site_cache(t, a.view, iota_cols(40), nullptr);
    auto up = ml_up_vectors(t, *cache, nullptr);
    ASSERT_TRUE(cache.ok() && up.ok());
    for (size_t k = 0; k < 40; ++k) {
      const double site = brute_site(t, a.view, k, 1.0);
      for (int v = 0; v < 9; ++v) {
        double out[4], mx = 0.0;
        for (int s = 0; s < 4; ++s) {
          // For the root the outside part is just the 1/4 prior. For a leaf, brute force fixes its
          // tip; for an internal node it fixes the state and makes the leaves below all-ones.
          out[s] = v == 8 ? 0.25 : brute_site(t, a.view, k, 1.0, v, s, below[v]);
          mx = std::max(mx, out[s]);
        }
        // Up vectors are laid out by node, then site, then four states.
        const float* u = up->data() + (static_cast<size_t>(v) * 40 + k) * 4;
        const float* p = cache->partial(v, k);
        // Stored up vectors carry a per-site scale, so shapes are compared after dividing each by
        // its largest entry.
        const double umax = std::max({u[0], u[1], u[2], u[3]});
        double combined = 0.0;
        for (int s = 0; s < 4; ++s) {
          EXPECT_NEAR(u[s] / umax, out[s] / mx, 2e-6) << v << " " << k;
          combined += static_cast<double>(u[s]) / umax * p[s];
        }
        // Up vector and partial together give the site likelihood.
        EXPECT_NEAR(combined * mx * std::exp(static_cast<double>(cache->scale(v, k))) / site, 1.0, 1e-5);
      }
    }
  }
}

TEST(MlNni, SwapRoundTripAndErrors) {
  MlTree t = five_leaf_tree();
  const MlTree orig = t;
  // 1, a child of 5, trades places with 2, the sibling of 5 under 6.
  ASSERT_TRUE(nni_swap(t.nodes, 6, 5, 1).ok());
  EXPECT_EQ(*t.nodes[6].right, 1u);  // 1 takes 2's slot, 2 takes 1's
  EXPECT_EQ(*t.nodes[5].right, 2u);
  EXPECT_EQ(*t.nodes[2].parent, 5u);
  // 2 is now a child of 5, so swapping it again restores every link.
  ASSERT_TRUE(nni_swap(t.nodes, 6, 5, 2).ok());
  for (size_t v = 0; v < 9; ++v) {
    EXPECT_EQ(t.nodes[v].left, orig.nodes[v].left);
    EXPECT_EQ(t.nodes[v].right, orig.nodes[v].right);
    EXPECT_EQ(t.nodes[v].parent, orig.nodes[v].parent);
  }
  struct Case { size_t p, c, x; const char* msg; };
  // 5's parent is 6, not 8; 3 lies under 7, not 5; and 2 is a leaf.
  const Case cases[] = {
      {8, 5, 0, "failed NNI swap: c is not child of p"},
      {6, 5, 3, "failed NNI swap: chosen subtree is not child of c"},
      {6, 2, 0, "failed NNI swap: p/c must both be internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nni_swap(t.nodes, c.p, c.c, c.x).error().msg, c.msg);
    // A refused swap must leave the children as they were.
    for (size_t v = 0; v < 9; ++v) EXPECT_EQ(t.nodes[v].left, orig.nodes[v].left);
  }
}

TEST(MlNni, CandidatesBudgetQuickSitesAffected) {
  const MlTree t = five_leaf_tree();
  auto cands = nni_candidates(t.nodes);
  ASSERT_EQ(cands.size(), 3u);  // 5 under 6, 6 and 7 under the root
  EXPECT_EQ(cands[0].c, 5u);
  EXPECT_EQ(cands[0].s, 2u);
  EXPECT_EQ(cands[1].c, 6u);
  EXPECT_EQ(cands[1].s, 7u);
  // Three leaves: one candidate; a root over two leaves: none.
  MlTree three;
  three.nodes.resize(5);
  three.nodes[3].left = 0, three.nodes[3].right = 1, three.nodes[4].left = 3, three.nodes[4].right = 2;
  three.nodes[0].parent = three.nodes[1].parent = 3;
  three.nodes[3].parent = three.nodes[2].parent = 4;
  three.root = 4;
  // Node 3 is the only internal non-root node, so only its edge is a candidate.
  EXPECT_EQ(nni_candidates(three.nodes).size(), 1u);
  MlTree two;
  two.nodes.resize(3);
  two.nodes[2].left = 0, two.nodes[2].right = 1, two.nodes[0].parent = two.nodes[1].parent = 2;
  two.root = 2;
  // The root's only children are leaves, so no edge qualifies.
  EXPECT_TRUE(nni_candidates(two.nodes).empty());
  // Budget 1 takes the shortest c branch (5: 0.07); equal lengths keep id order.
  EXPECT_EQ(select_nni_edges(t, cands, 1)[0].c, 5u);
  MlTree tie = t;
  // Branches 5 (0.07), 6 (0.09) and 7 (0.15) already rank in id order, so equal lengths test the
  // tie rule on its own.
  tie.nodes[5].blen = tie.nodes[6].blen = tie.nodes[7].blen = 0.1;
  auto sel = select_nni_edges(tie, cands, 2);
  EXPECT_EQ(sel[0].c, 5u);
  EXPECT_EQ(sel[1].c, 6u);
  // A budget above the candidate count returns every candidate.
  EXPECT_EQ(select_nni_edges(t, cands, 9).size(), 3u);
  struct Q { uint64_t n, k; std::vector<uint64_t> cols; };
  // k of 0, or k of 4 or more against 3 to 5 sites, gives every column; 10 sites with k 4 give
  // five spread columns from 0 to 9.
  const Q qs[] = {{10, 4, {0, 2, 5, 7, 9}}, {5, 4, {0, 1, 2, 3, 4}}, {3, 0, {0, 1, 2}}, {4, 9, {0, 1, 2, 3}}};
  for (const auto& q : qs) EXPECT_EQ(quick_site_subset(q.n, q.k), q.cols);
  // k of 0 means all 1000 sites.
  EXPECT_EQ(quick_site_subset(1000, 0).size(), 1000u);
  // Parents are listed upward from the node, ending at the root, which has none.
  EXPECT_EQ(ml_ancestors(t.nodes, 0), (std::vector<size_t>{5, 6, 8}));
  EXPECT_TRUE(ml_ancestors(t.nodes, 8).empty());
  MlTree m = t;
  ASSERT_TRUE(nni_swap(m.nodes, 6, 5, 0).ok());
  // After the swap the list holds c (5), the two exchanged subtrees (2 and 0), c's remaining child
  // 1 and p (6).
  EXPECT_EQ(nni_affected_nodes(m.nodes, NniMove{6, 5, 2, 0, 0.0}), (std::vector<size_t>{5, 2, 0, 1, 6}));
}

TEST(MlNni, LocalBranchOptimisers) {
  Aln a = random_aln(5, 200, 21, "ACGT");
  // Rows are 200 bytes, so this copies row 4 onto row 3, making the two leaves identical and the
  // path between them best kept short.
  std::copy_n(a.bytes.begin() + 4 * 200, 200, a.bytes.begin() + 3 * 200);  // leaf 3 = leaf 4
  for (bool reuse : {false, true}) {
    MlTree t = five_leaf_tree();
    // Leaf 3's branch starts far too long for a leaf identical to leaf 4.
    t.nodes[3].blen = 5.0;  // far too long
    t.nodes[4].blen = 1e-8;
    const auto quick = iota_cols(200);
    const double before = val(build_jc_site_cache(t, a.view, quick, nullptr)).loglik;
    JcEvalScratch scratch = JcEvalScratch::for_nodes(9, nullptr);
    const std::vector<size_t> nodes{3, 4, 8};
    auto st = reuse ? optimize_local_branches_reuse(t, a.view, quick, nodes, 3, nullptr, scratch)
                    : optimize_local_branches(t, a.view, quick, nodes, 3, nullptr, scratch);
    ASSERT_TRUE(st.ok());
    EXPECT_LT(t.nodes[3].blen, 5.0);
    // Optimisation never takes a length below the 1e-8 floor.
    EXPECT_GE(t.nodes[4].blen, 1e-8);
    EXPECT_EQ(t.nodes[8].blen, 0.0);  // the root is skipped
    // The likelihood over all 200 columns must rise.
    EXPECT_GT(val(build_jc_site_cache(t, a.view, quick, nullptr)).loglik, before);
    // Zero passes or no nodes: nothing changes.
    const MlTree keep = t;
    ASSERT_TRUE(optimize_local_branches(t, a.view, quick, nodes, 0, nullptr, scratch).ok());
    ASSERT_TRUE(optimize_local_branches_reuse(t, a.view, quick, {}, 2, nullptr, scratch).ok());
    for (size_t v = 0; v < 9; ++v) EXPECT_EQ(t.nodes[v].blen, keep.nodes[v].blen);
  }
}

TEST(MlQuartet, TopologiesAndDecisions) {
  const MlTree t = five_leaf_tree();
  // Four equal vectors at every site: the three topologies tie.
  QuartetVectors q;
  for (int k = 0; k < 5; ++k) {
    // Vectors differ between sites, but all four leaves share each site's vector.
    const Vec4 v{0.1 * (k + 1), 1.0, 0.3, 0.05 * k};
    q.a.push_back(v), q.b.push_back(v), q.c.push_back(v), q.d.push_back(v);
  }
  const double l0 = quartet_loglik(q, 0, 0.1, 1e-300, {});
  EXPECT_EQ(quartet_loglik(q, 1, 0.1, 1e-300, {}), l0);
  EXPECT_EQ(quartet_loglik(q, 2, 0.1, 1e-300, {}), l0);
  // No sites give a log-likelihood of 0.
  EXPECT_EQ(quartet_loglik({}, 0, 0.1, 1e-300, {}), 0.0);
  // Scaling one cached vector at one site changes no topology's value.
  const Aln a = random_aln(5, 30, 9, "ACGT");
  auto c2 = build_jc_site_cache(t, a.view, iota_cols(30), nullptr);
  auto u2 = ml_up_vectors(t, *c2, nullptr);
  auto q2 = build_quartet_vectors(t, *c2, *u2, 0, 1, 2, 6);
  JcSiteCache scaled = *c2;
  std::vector<float> upx = *u2;
  for (int s = 0; s < 4; ++s) {
    // The partial of node 0 at site 4 and the up vector of node 6 at site 7 are rescaled; the
    // logliks must not move, so each vector's per-site scale cancels.
    scaled.partials[(0 * 30 + 4) * 4 + s] *= 3.0f;
    upx[(6 * 30 + 7) * 4 + s] *= 0.5f;
  }
  auto q3 = build_quartet_vectors(t, scaled, upx, 0, 1, 2, 6);
  for (int topo = 0; topo < 3; ++topo)
    EXPECT_NEAR(quartet_loglik(q3, topo, 0.2, 1e-300, {}), quartet_loglik(q2, topo, 0.2, 1e-300, {}), 1e-9);
  // Rates: zero, negative or past the end count as 1.
  EXPECT_EQ(quartet_rate({0.0, -2.0}, 0), 1.0);
  EXPECT_EQ(quartet_rate({0.0, -2.0}, 1), 1.0);
  EXPECT_EQ(quartet_rate({0.0, -2.0}, 5), 1.0);
  // The optimised centre never does worse than the start.
  const double t0 = 0.05;
  for (int topo = 0; topo < 3; ++topo) {
    const double tb = optimize_quartet_center(q2, topo, t0, 1e-300, {});
    EXPECT_GE(quartet_loglik(q2, topo, tb, 1e-300, {}), quartet_loglik(q2, topo, t0, 1e-300, {}));
    // A non-finite start acts like 0.001 and 50 like 10, so both starts are brought into range
    // before the search.
    EXPECT_EQ(optimize_quartet_center(q2, topo, INFINITY, 1e-300, {}),
              optimize_quartet_center(q2, topo, 0.001, 1e-300, {}));
    EXPECT_EQ(optimize_quartet_center(q2, topo, 50.0, 1e-300, {}), optimize_quartet_center(q2, topo, 10.0, 1e-300, {}));
  }
}

TEST(MlShLike, CountingRulesAndWinsorisation) {
  // Replicates draw sites 0..3 in turn.
  const std::vector<uint32_t> draws{0, 1, 2, 3, 1, 1, 2, 2, 0, 0, 2, 3};
  const std::vector<double> l0{-1.0, -2.0, -1.5, -3.0};
  const std::vector<double> zero(4, 0.0), pos{0.1, 0.2, 0.3, 0.4}, mixed{0.5, -0.4, 0.1, -0.3};
  // With zero deltas every replicate ties; the plain rule counts all three ties as support, the
  // FastTree rule none.
  EXPECT_EQ(count_supporting_replicates(false, 4, draws, l0, zero, zero, 0, 3, 0), 3u);
  EXPECT_EQ(count_supporting_replicates(true, 4, draws, l0, zero, zero, 0, 3, 0), 0u);
  // All deltas are positive: three supporting replicates plus the last argument, 7, give 10.
  EXPECT_EQ(count_supporting_replicates(false, 4, draws, l0, pos, pos, 0, 3, 7), 10u);
  // Replicate sums of `mixed`: -0.1, -0.6, 0.8 (replicates 0 and 1 fail).
  EXPECT_EQ(count_supporting_replicates(false, 4, draws, l0, mixed, pos, 0, 3, 0), 1u);
  // Changing the seventh argument from 0 to 2 leaves this count at 1.
  EXPECT_EQ(count_supporting_replicates(false, 4, draws, l0, mixed, pos, 2, 3, 0), 1u);
  // FastTree rule by hand: D = min(T0 - T1, T0 - T2) against each gap.
  {
    double T1 = 0, T2 = 0, T0 = 0;
    // Site l0 minus a delta gives that alternative's site log-likelihood; T0, T1 and T2 are
    // full-data totals.
    for (int k = 0; k < 4; ++k) T0 += l0[k], T1 += l0[k] - mixed[k], T2 += l0[k] - pos[k];
    // D is the smaller margin by which the first topology beats the other two on the full data.
    const double D = std::min(T0 - T1, T0 - T2);
    uint64_t expect = 0;
    for (int r = 0; r < 3; ++r) {
      double s0 = 0, s1 = 0, s2 = 0;
      for (int i = 0; i < 4; ++i) {
        const int k = static_cast<int>(draws[r * 4 + i]);
        s0 += l0[k], s1 += l0[k] - mixed[k], s2 += l0[k] - pos[k];
      }
      // Each replicate's totals are centred on the full-data totals before the best and runner-up
      // are found.
      double z[3] = {s0 - T0, s1 - T1, s2 - T2};
      const int best = (z[0] >= z[1] && z[0] >= z[2]) ? 0 : (z[1] >= z[2] ? 1 : 2);
      double other = -INFINITY;
      for (int j = 0; j < 3; ++j)
        if (j != best) other = std::max(other, z[j]);
      // A replicate supports when the full-data margin exceeds the centred replicate's gap between
      // best and runner-up.
      if (D > z[best] - other) ++expect;
    }
    EXPECT_EQ(count_supporting_replicates(true, 4, draws, l0, mixed, pos, 0, 3, 0), expect);
  }
  // Winsorisation: fewer than 8 values, or the full range, change nothing.
  std::vector<double> seven{9, 1, 2, 3, 4, 5, -9};
  winsorize_deltas(seven, 0.2, 0.8);
  EXPECT_EQ(seven, (std::vector<double>{9, 1, 2, 3, 4, 5, -9}));
  std::vector<double> ten{100, 1, 2, 3, 4, 5, 6, 7, 8, -100};
  auto full = ten;
  winsorize_deltas(full, 0.0, 1.0);
  EXPECT_EQ(full, ten);
  // 10 values, quantiles 0.1 / 0.9: positions floor(0.9) = 0 and ceil(8.1) = 9 keep
  // everything; 0.2 / 0.8: positions 1 and 8 clamp to 1 and 8.
  auto w = ten;
  winsorize_deltas(w, 0.2, 0.8);
  // So 100 drops to 8 and -100 rises to 1 while the rest stay put.
  EXPECT_EQ(w, (std::vector<double>{8, 1, 2, 3, 4, 5, 6, 7, 8, 1}));
  auto nan_q = ten;
  winsorize_deltas(nan_q, NAN, NAN);  // non-finite quantiles mean no clamp
  EXPECT_EQ(nan_q, ten);
}

TEST(MlShLike, EdgeTestErrorsAndClearEdges) {
  const MlTree t = five_leaf_tree();
  const Aln a = random_aln(5, 40, 13, "ACGT");
  auto cache = build_jc_site_cache(t, a.view, iota_cols(40), nullptr);
  auto up = ml_up_vectors(t, *cache, nullptr);
  const auto draws = uniform_site_draws(40, 20, 40, 7);
  ShLikeEdgeParams prm;
  prm.tree = &t;
  prm.cache = &*cache;
  prm.up = &*up;
  prm.node_count = 9;
  prm.draw_sites = 40;
  prm.draws = &draws;
  prm.niter = 20;
  prm.winsor = false;
  // 8 is the root and 3 is a leaf.
  EXPECT_EQ(shlike_edge_support(prm, 8).error().msg, "SH-like support target missing parent");
  EXPECT_EQ(shlike_edge_support(prm, 3).error().msg, "SH-like support target must be internal");
  MlTree broken = t;
  // 5 now names 7 as parent, though 7's children are 3 and 4.
  broken.nodes[5].parent = 7;
  prm.tree = &broken;
  EXPECT_EQ(shlike_edge_support(prm, 5).error().msg, "SH-like support found inconsistent parent-child linkage");
  prm.tree = &t;
  // The result pairs the node id with a support in [0, 1].
  auto r = shlike_edge_support(prm, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 5u);
  EXPECT_GE(r->second, 0.0);
  EXPECT_LE(r->second, 1.0);
  // Count of supporting replicates is a whole number out of niter.
  EXPECT_DOUBLE_EQ(r->second * 20, std::round(r->second * 20));
  // Adaptive counts: niter 32 gives R between 16 and 43 replicates.
  const auto d64 = uniform_site_draws(40, 43, 40, 7);
  prm.draws = &d64;
  prm.adaptive = true;
  prm.niter = 32;
  prm.pilot = 12;
  prm.min_reps = 8;
  prm.max_reps = 43;
  auto ad = shlike_edge_support(prm, 5);
  ASSERT_TRUE(ad.ok());
  bool whole = false;
  // The replicate count used is not returned, so any R in range that makes the support a whole
  // count is accepted.
  for (int R = 16; R <= 43; ++R) whole = whole || std::fabs(ad->second * R - std::round(ad->second * R)) < 1e-9;
  EXPECT_TRUE(whole);
}

TEST(MlShLike, SiteWeights) {
  Aln a = random_aln(4, 3, 1);
  const char* rows[4] = {"AAN", "ACN", "CGA", "CTN"};
  for (size_t i = 0; i < 4; ++i)
    for (size_t s = 0; s < 3; ++s) a.bytes[i * 3 + s] = static_cast<uint8_t>(rows[i][s]);
  auto w = shlike_site_weights(a.view, {0, 1, 2});
  // Column 0: A A C C, two letters twice each: (1 - 0.5) * 1 * 1.25.
  EXPECT_DOUBLE_EQ(w[0], 0.625);
  // Column 1: A C G T: 0.75 * 1.
  EXPECT_DOUBLE_EQ(w[1], 0.75);
  // Column 2: one called base.
  EXPECT_DOUBLE_EQ(w[2], 1e-8);
  std::vector<double> sw{1.0, 4.0};
  shape_site_weights(sw, 0.5, 0.0);
  // A 0.5 power turns 4 into 2 here while 1 stays 1.
  EXPECT_EQ(sw, (std::vector<double>{1.0, 2.0}));
  shape_site_weights(sw, 1.0, 1.0);
  // Power 1 keeps 1 and 2, and the second argument at 1.0 pulls both fully to their mean, 1.5.
  EXPECT_EQ(sw, (std::vector<double>{1.5, 1.5}));
}

TEST(MlSplits, CanonicalSidesAndNewick) {
  const MlTree t = five_leaf_tree();
  auto sp = ml_tree_splits(t, 5);
  ASSERT_TRUE(sp.ok());
  // 5 = {0, 1}; 6 = {0, 1, 2} -> {3, 4}; 7 = {3, 4}: both root children equal.
  EXPECT_EQ(*(*sp)[5], (SplitBits{0b00011}));
  EXPECT_EQ(*(*sp)[6], (SplitBits{0b11000}));
  EXPECT_EQ((*sp)[6], (*sp)[7]);
  // The root and the leaves carry no split.
  EXPECT_FALSE((*sp)[8].has_value());
  EXPECT_FALSE((*sp)[0].has_value());
  // Four taxa, halves {0, 1} | {2, 3}: the smaller word (0b0011) from either side.
  MlTree q;
  q.nodes.resize(7);
  // Node 4 joins leaves 0 and 2 and node 5 joins 1 and 3 under root 6. Both give {0, 2} | {1, 3},
  // whose words are 0b0101 and 0b1010, and each keeps the smaller.
  const size_t kids[3][3] = {{4, 0, 2}, {5, 1, 3}, {6, 4, 5}};
  for (const auto& k : kids) {
    q.nodes[k[0]].left = k[1], q.nodes[k[0]].right = k[2];
    q.nodes[k[1]].parent = q.nodes[k[2]].parent = k[0];
  }
  for (size_t i = 0; i < 4; ++i) q.nodes[i].sample = i;
  q.root = 6;
  auto qs = ml_tree_splits(q, 4);
  EXPECT_EQ(*(*qs)[4], (SplitBits{0b0101}));
  EXPECT_EQ(*(*qs)[5], (SplitBits{0b0101}));
  // 9 is past the four leaves.
  q.nodes[3].sample = 9;
  EXPECT_EQ(ml_tree_splits(q, 4).error().msg, "leaf index out of range in split extraction");
  q.nodes[3].sample.reset();
  EXPECT_EQ(ml_tree_splits(q, 4).error().msg, "leaf node missing index in split extraction");

  SupportVec sup(9);
  sup[5] = 0.87654;
  sup[8] = 0.5;  // the root never prints one
  auto text = write_ml_newick(t.nodes, t.root, &sup);
  ASSERT_TRUE(text.ok());
  // Lengths print with ten decimals, support rounds to three (0.87654 becomes 0.877), and the root
  // gets neither a length nor a support.
  EXPECT_EQ(*text,
            "(((s0:0.0500000000,s1:0.1200000000)0.877:0.0700000000,s2:0.3000000000):0.0900000000,"
            "(s3:0.0200000000,s4:0.4000000000):0.1500000000)");
  // 9 is not a node of the nine-node tree.
  EXPECT_EQ(write_ml_newick(t.nodes, 9, nullptr).error().msg, "ML render encountered invalid node id");
  MlTree nn = t;
  nn.nodes[2].name.reset();
  EXPECT_EQ(write_ml_newick(nn.nodes, 8, nullptr).error().msg, "ML render leaf missing name");
}

// Draws of the Python ChaCha12 reference (tests/ml_ref.py) for seed 42.
TEST(TreeRng, DrawsEqualTheReferenceStream) {
  auto r = TreeRng::from_seed(42);
  const uint64_t ub10[8] = {1, 5, 2, 5, 8, 6, 9, 4};
  for (uint64_t x : ub10) EXPECT_EQ(r.uniform_below(10), x);
  auto r64 = TreeRng::from_seed(42);
  const uint64_t ub64[4] = {578955993893ULL, 596732678979ULL, 699800777186ULL, 446293702912ULL};
  for (uint64_t x : ub64) EXPECT_EQ(r64.uniform_below((uint64_t{1} << 40) + 7), x);
  // A 64-bit draw across the end of a buffer: low word last of the old one.
  auto rs = TreeRng::from_seed(42);
  for (int i = 0; i < 63; ++i) rs.next_u32();
  EXPECT_EQ(rs.next_u64(), 17178619768944704768ULL);
  auto rb = TreeRng::from_seed(42);
  for (int i = 0; i < 63; ++i) rb.next_u32();
  EXPECT_EQ(rb.uniform_below((uint64_t{1} << 33) + 1), 7999418196ULL);
  auto rr = TreeRng::from_seed(42);
  EXPECT_DOUBLE_EQ(rr.uniform_real_below(2.5), 1.3163935225069345);
  // Columns come back sorted and distinct; a count at or above n gives every column.
  EXPECT_EQ(sample_columns(10, 5, 42), (std::vector<uint64_t>{0, 3, 4, 7, 9}));
  EXPECT_EQ(sample_columns(1000, 7, 9), (std::vector<uint64_t>{84, 234, 400, 433, 680, 821, 949}));
  EXPECT_EQ(sample_columns(10, 10, 1), iota_cols(10));
  EXPECT_EQ(sample_columns(10, 99, 1), iota_cols(10));
}

TEST(TreeRng, SeedSetting) {
  struct Case { const char* v; uint64_t seed; };
  // Unset, negative, inner-blank and hex values all yield the same default as unset; a leading
  // plus and surrounding blanks are accepted.
  const Case cases[] = {{nullptr, 20260321}, {"20260321", 20260321}, {"+20260321", 20260321},
                        {"-5", 20260321}, {" 42 ", 42}, {"4 2", 20260321}, {"0x10", 20260321}};
  for (const auto& c : cases) {
    // The overwrite flag 1 replaces the previous case's value.
    if (c.v) setenv("QORVEL_ML_BOOTSTRAP_SEED", c.v, 1);
    else unsetenv("QORVEL_ML_BOOTSTRAP_SEED");
    EXPECT_EQ(ml_bootstrap_seed(), c.seed) << (c.v ? c.v : "unset");
  }
  // Unset again so later tests see the default seed.
  unsetenv("QORVEL_ML_BOOTSTRAP_SEED");
}

}  // namespace
}  // namespace qv
